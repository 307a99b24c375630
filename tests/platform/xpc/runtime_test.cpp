// The class runtime: the class table (NSObject, registration and its
// checks), instance layout, ivar lookup, isKindOfClass, coding hooks through
// real keyed archives with the runtime as the unarchiver's resolver, the
// destroy hooks, and mirrors of runtime and Foundation objects.

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/runtime.hpp"

namespace plat::xpc {
namespace {

using plist::KeyedArchiver;
using plist::KeyedUnarchiver;

// Copies the first pointer-sized bytes of an instance's storage. The tests expect createInstance
// to write the class pointer at offset 0, which is why an NSObject instance is 8 bytes and why
// registration rejects ivars that reach into bytes 0 to 7.
const ClassObject* readIsa(const Instance& instance) {
    const ClassObject* isa = nullptr;
    std::memcpy(&isa, instance.storage().data(), sizeof isa);
    return isa;
}

// True only for an error in kCocoaErrorDomain with exactly this code. The tests expect every
// registration failure to carry 3328, and refused decodes to carry plist::kCoderReadCorruptError.
bool isCoderError(const Error& error, std::int64_t code) {
    return error.is(kCocoaErrorDomain, code);
}

// A fresh runtime holds NSObject alone: 8 bytes, just room for the class pointer, with no
// superclass, no ivars and no ancestor names.
TEST(Runtime, StartsWithNSObjectOnly) {
    auto runtime = Runtime::make();
    const ClassObject* object = runtime->getClass("NSObject");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object, &runtime->nsObject());
    EXPECT_EQ(object->instanceSize(), 8u);
    EXPECT_EQ(object->superclass(), nullptr);
    EXPECT_TRUE(object->ivars().empty());
    EXPECT_TRUE(object->superclassNames().empty());

    // Lookup is exact and case-sensitive, so "nsobject" misses. The empty name finds nothing.
    // Foundation names such as NSString are absent until someone registers them.
    for (const char* unknown : {"", "WallpaperIDXPC", "NSString", "nsobject"}) {
        EXPECT_EQ(runtime->getClass(unknown), nullptr) << unknown;
        EXPECT_EQ(runtime->lookUp(unknown), nullptr) << unknown;
    }
    EXPECT_NE(runtime->resolver(), nullptr);

    // The process's runtime is one object with NSObject in it.
    EXPECT_EQ(&Runtime::shared(), &Runtime::shared());
    EXPECT_NE(Runtime::shared().getClass("NSObject"), nullptr);
    EXPECT_NE(Runtime::shared().resolver(), nullptr);
}

TEST(Runtime, InstanceLayoutAndIvars) {
    auto runtime = Runtime::make();
    // Base is 16 bytes: the class pointer at 0 to 7, a 4-byte "box" at 8 to 11, and bytes 12 to 15
    // unused.
    auto base = runtime->registerClass("Base", "NSObject", 16, {Ivar{"box", 8, 4}}, {});
    ASSERT_TRUE(base.ok()) << base.error().debugDescription();
    // Derived grows to 32 bytes. rawValue fills 16 to 23 and flag sits at 24, all past the 16
    // bytes Base already lays out.
    auto derived =
        runtime->registerClass("Derived", "Base", 32, {Ivar{"rawValue", 16, 8}, Ivar{"flag", 24, 1}}, {});
    ASSERT_TRUE(derived.ok()) << derived.error().debugDescription();

    const ClassObject& cls = **derived;
    EXPECT_EQ(runtime->getClass("Derived"), &cls);
    EXPECT_EQ(cls.superclass(), *base);
    EXPECT_EQ(cls.superclass()->superclass(), &runtime->nsObject());
    // superclassNames lists ancestors nearest first and ends at NSObject. The class's own name is
    // not included.
    EXPECT_EQ(cls.superclassNames(), (std::vector<std::string>{"Base", "NSObject"}));

    // class_getInstanceVariable: the class's own variables only.
    const Ivar* raw = cls.instanceVariable("rawValue");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->offset, 16u);
    EXPECT_EQ(raw->size, 8u);
    EXPECT_EQ(cls.instanceVariable("box"), nullptr);
    EXPECT_NE((*base)->instanceVariable("box"), nullptr);
    EXPECT_EQ(cls.instanceVariable("missing"), nullptr);

    // Extra bytes go after instanceSize. With extra 5, storage is 32 + 5 = 37 bytes, and every
    // byte after the class pointer starts at zero.
    for (std::size_t extra : {std::size_t{0}, std::size_t{5}}) {
        std::shared_ptr<Instance> instance = createInstance(cls, extra);
        ASSERT_EQ(instance->storage().size(), 32u + extra);
        EXPECT_EQ(readIsa(*instance), &cls);
        // Starts at 8 because bytes 0 to 7 hold the class pointer, which readIsa checks
        // separately.
        for (std::size_t i = 8; i < instance->storage().size(); ++i)
            ASSERT_EQ(instance->storage()[i], 0) << "byte " << i;
        EXPECT_EQ(&instance->objectClass(), &cls);
        EXPECT_EQ(instance->className(), "Derived");
        EXPECT_EQ(instance->superclassNames(), (std::vector<std::string>{"Base", "NSObject"}));
        EXPECT_FALSE(instance->wrapped().has_value());
        EXPECT_FALSE(instance->tree().has_value());
    }
    // Called without an extra count, an NSObject instance is only its 8-byte class pointer.
    std::shared_ptr<Instance> root = createInstance(runtime->nsObject());
    EXPECT_EQ(root->storage().size(), 8u);
    EXPECT_EQ(readIsa(*root), &runtime->nsObject());
}

TEST(Runtime, RegistrationChecks) {
    auto runtime = Runtime::make();
    // Sixteen serves both as the taken name and as the 16-byte superclass for the "Shrunk" case
    // below.
    ASSERT_TRUE(runtime->registerClass("Sixteen", "NSObject", 16, {Ivar{"box", 8, 8}}, {}).ok());
    // A root class of its own.
    EXPECT_TRUE(runtime->registerClass("Root", "", 8, {}, {}).ok());
    EXPECT_EQ(runtime->getClass("Root")->superclass(), nullptr);

    struct Case {
        const char* name;
        std::string className;
        std::string superclass;
        std::size_t size;
        std::vector<Ivar> ivars;
    };
    // Each case breaks one rule, for example: Tiny's 4 bytes cannot hold the 8-byte pointer;
    // Shrunk's 8 is below Sixteen's 16; Spill's box ends at 12 + 8 = 20, past 16; Overlap's box
    // covers bytes 4 to 7. Huge's 8 + (SIZE_MAX - 3) wraps to 4 in a 64-bit size_t, which fits
    // under 16, yet registration must still fail.
    const std::vector<Case> cases{
        {"taken name", "Sixteen", "NSObject", 16, {}},
        {"NSObject again", "NSObject", "", 8, {}},
        {"empty name", "", "NSObject", 8, {}},
        {"unknown superclass", "Orphan", "Missing", 16, {}},
        {"no room for the class pointer", "Tiny", "NSObject", 4, {}},
        {"smaller than its superclass", "Shrunk", "Sixteen", 8, {}},
        {"ivar past the end", "Spill", "NSObject", 16, {Ivar{"box", 12, 8}}},
        {"ivar over the class pointer", "Overlap", "NSObject", 16, {Ivar{"box", 4, 4}}},
        {"ivar larger than the instance", "Huge", "NSObject", 16, {Ivar{"box", 8, std::size_t(-4)}}},
        {"ivar without name", "Nameless", "NSObject", 16, {Ivar{"", 8, 4}}},
        {"ivar twice", "Twice", "NSObject", 16, {Ivar{"box", 8, 4}, Ivar{"box", 12, 4}}},
    };
    // Every rejection must fail the same way: Cocoa domain, code 3328.
    for (const Case& c : cases) {
        auto registered = runtime->registerClass(c.className, c.superclass, c.size, c.ivars, {});
        ASSERT_FALSE(registered.ok()) << c.name;
        EXPECT_TRUE(isCoderError(registered.error(), 3328))
            << c.name << ": " << registered.error().debugDescription();
    }
    // A rejected registration leaves no class behind. A rejected duplicate leaves the existing
    // Sixteen at its original 16 bytes.
    EXPECT_EQ(runtime->getClass("Orphan"), nullptr);
    EXPECT_EQ(runtime->getClass("Spill"), nullptr);
    EXPECT_EQ(runtime->getClass("Sixteen")->instanceSize(), 16u);
}

TEST(Runtime, IsKindOfClass) {
    auto runtime = Runtime::make();
    // Dereferencing a Result assumes success. These registrations are valid, so the test does not
    // check them.
    const ClassObject* a = *runtime->registerClass("A", "NSObject", 8, {}, {});
    const ClassObject* b = *runtime->registerClass("B", "A", 8, {}, {});
    const ClassObject* c = *runtime->registerClass("C", "NSObject", 8, {}, {});
    std::shared_ptr<Instance> instance = createInstance(*b);
    EXPECT_TRUE(isKindOfClass(*instance, *b));
    EXPECT_TRUE(isKindOfClass(*instance, *a));
    EXPECT_TRUE(isKindOfClass(*instance, runtime->nsObject()));
    EXPECT_FALSE(isKindOfClass(*instance, *c));
    EXPECT_FALSE(isKindOfClass(*createInstance(*a), *b));
    EXPECT_TRUE(b->isSubclassOf(*a));
    EXPECT_FALSE(a->isSubclassOf(*b));

    // A class of the same name in another runtime is another class.
    auto other = Runtime::make();
    const ClassObject* otherB = *other->registerClass("B", "NSObject", 8, {}, {});
    // isKindOfClass compares class objects, not names. A "B" from another runtime does not match
    // even though the names are equal.
    EXPECT_FALSE(isKindOfClass(*instance, *otherB));

    // Foundation objects answer by the names they report.
    plist::StringObject string("x");
    // Foundation objects count as NSObject kinds without any registration. Registering "NSString"
    // then makes a StringObject match it by the name it reports, while a NumberObject still does
    // not.
    EXPECT_TRUE(isKindOfClass(string, runtime->nsObject()));
    EXPECT_FALSE(isKindOfClass(string, *a));
    const ClassObject* nsString = *runtime->registerClass("NSString", "NSObject", 8, {}, {});
    EXPECT_TRUE(isKindOfClass(string, *nsString));
    EXPECT_FALSE(isKindOfClass(*plist::NumberObject::make(plist::Value(1)), *nsString));
}

// A class whose instances keep a 64-bit number at offset 8, archived under
// "n"; decoding refuses negative numbers.
ClassObject::Hooks numberHooks() {
    // Hooks left unset fall back to whatever ClassObject inherits. This class sets only encode and
    // decode.
    ClassObject::Hooks hooks;
    // Reads the 8 bytes at offset 8, where the "n" ivar lives, and archives them under key "n".
    // The class must therefore be at least 16 bytes.
    hooks.encode = [](const Instance& instance, KeyedArchiver& archiver) {
        std::int64_t n;
        std::memcpy(&n, instance.storage().data() + 8, sizeof n);
        archiver.encodeInt64(n, "n");
    };
    // For a negative value, decode reports the error on the coder and returns false. The refusal
    // test below expects that same code to come out of unarchivedObject.
    hooks.decode = [](Instance& instance, KeyedUnarchiver& coder) {
        std::int64_t n = coder.decodeInt64("n");
        if (n < 0) {
            coder.failWithError(
                Error(std::string(kCocoaErrorDomain), plist::kCoderReadCorruptError, "negative"));
            return false;
        }
        // The value reaches storage only after the sign check passes.
        std::memcpy(instance.storage().data() + 8, &n, sizeof n);
        return true;
    };
    return hooks;
}

// Writes n at offset 8, matching numberHooks. It needs a class of at least 16 bytes.
std::shared_ptr<Instance> numberInstance(const ClassObject& cls, std::int64_t n) {
    std::shared_ptr<Instance> instance = createInstance(cls);
    std::memcpy(instance->storage().data() + 8, &n, sizeof n);
    return instance;
}

// dynamic_cast on a reference throws std::bad_cast if the decoded object is not a runtime
// Instance. A wrong type therefore aborts the test instead of reading stray bytes.
std::int64_t numberOf(const plist::Object& object) {
    const auto& instance = dynamic_cast<const Instance&>(object);
    std::int64_t n;
    std::memcpy(&n, instance.storage().data() + 8, sizeof n);
    return n;
}

// Archives with the second argument true, which the Insecure case shows demands secure coding. It
// then unarchives with the runtime's resolver and only the given class names allowed.
Result<plist::ObjectPtr> roundTrip(const Runtime& runtime, const plist::ObjectPtr& object,
                                   const plist::ClassSet& classes) {
    Result<Bytes> data = KeyedArchiver::archivedData(object, true);
    // An archiving failure is returned unchanged, so callers see the archiver's own error code.
    if (!data) return data.error();
    plist::UnarchiverOptions options;
    options.classes = runtime.resolver();
    return KeyedUnarchiver::unarchivedObject(classes, *data, options);
}

TEST(Runtime, CodingHooksThroughKeyedArchives) {
    auto runtime = Runtime::make();
    const ClassObject* number =
        *runtime->registerClass("Number", "NSObject", 16, {Ivar{"n", 8, 8}}, numberHooks());
    // Inherits encodeWithCoder: and initWithCoder: from Number.
    const ClassObject* child = *runtime->registerClass("ChildNumber", "Number", 16, {}, {});
    const ClassObject* plain = *runtime->registerClass("Plain", "NSObject", 8, {}, {});
    // The trailing false registers Insecure without secure-coding support; the other classes use
    // the default.
    const ClassObject* insecure =
        *runtime->registerClass("Insecure", "NSObject", 16, {Ivar{"n", 8, 8}}, numberHooks(), false);

    // Round trip, through the class and through a subclass.
    for (const ClassObject* cls : {number, child}) {
        // Only "Number" is allowed, yet ChildNumber must come back too. A subclass of an allowed
        // class passes, and it decodes through the hooks it inherits.
        Result<plist::ObjectPtr> back = roundTrip(*runtime, numberInstance(*cls, 1234567890123), {"Number"});
        ASSERT_TRUE(back.ok()) << cls->name() << ": " << back.error().debugDescription();
        ASSERT_NE(*back, nullptr);
        EXPECT_EQ((*back)->className(), cls->name());
        EXPECT_EQ(numberOf(**back), 1234567890123);
        // The decoded instance carries the archived class's pointer, ChildNumber's in the second
        // pass, not the allowed superclass's.
        EXPECT_EQ(readIsa(dynamic_cast<const Instance&>(**back)), cls);
    }

    // Inside a Foundation collection, with the class allowed alongside.
    auto array = std::make_shared<plist::ArrayObject>(
        std::vector<plist::ObjectPtr>{numberInstance(*number, 1), numberInstance(*number, 2)});
    // The unarchiver checks each object against the set, so both the NSArray container and its
    // Number elements need to be listed.
    Result<plist::ObjectPtr> arrayBack = roundTrip(*runtime, array, {"NSArray", "Number"});
    ASSERT_TRUE(arrayBack.ok()) << arrayBack.error().debugDescription();
    const auto& elements = dynamic_cast<const plist::ArrayObject&>(**arrayBack).elements();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(numberOf(*elements[1]), 2);

    // A hook that finds its fields wrong fails the unarchiver.
    Result<plist::ObjectPtr> refused = roundTrip(*runtime, numberInstance(*number, -1), {"Number"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isCoderError(refused.error(), plist::kCoderReadCorruptError));

    // A class without initWithCoder: cannot come out of an archive.
    Result<plist::ObjectPtr> noDecoder = roundTrip(*runtime, createInstance(*plain), {"Plain"});
    // Plain has no decode hook. Unarchiving it fails with the same corrupt-data code as a hook
    // that refuses.
    ASSERT_FALSE(noDecoder.ok());
    EXPECT_TRUE(isCoderError(noDecoder.error(), plist::kCoderReadCorruptError));

    // Secure coding: a class that does not adopt it is refused both ways.
    Result<Bytes> insecureData = KeyedArchiver::archivedData(numberInstance(*insecure, 1), true);
    // Secure archiving rejects a class without secure coding as an invalid value. Lenient
    // archiving accepts it, but unarchiving the result still fails.
    ASSERT_FALSE(insecureData.ok());
    EXPECT_TRUE(isCoderError(insecureData.error(), plist::kCoderInvalidValueError));
    Result<Bytes> lenient = KeyedArchiver::archivedData(numberInstance(*insecure, 1), false);
    ASSERT_TRUE(lenient.ok());
    plist::UnarchiverOptions options;
    options.classes = runtime->resolver();
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject({"Insecure"}, *lenient, options).ok());

    // Without the runtime as resolver the class is unknown.
    Result<Bytes> data = KeyedArchiver::archivedData(numberInstance(*number, 5), true);
    ASSERT_TRUE(data.ok());
    // Without options the unarchiver has no resolver that knows runtime classes, so "Number"
    // cannot be decoded.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject({"Number"}, *data).ok());

    // decodableClass only for classes of this runtime.
    EXPECT_NE(runtime->decodableClass(*number), nullptr);
    auto other = Runtime::make();
    EXPECT_EQ(other->decodableClass(*number), nullptr);
    // lookUp wraps a class as a plist::ClassPtr. It reports the name and ancestors, and secure
    // coding by the registration default, which ChildNumber keeps.
    plist::ClassPtr adapter = runtime->lookUp("ChildNumber");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->name(), "ChildNumber");
    EXPECT_EQ(adapter->superclassNames(), (std::vector<std::string>{"Number", "NSObject"}));
    EXPECT_TRUE(adapter->supportsSecureCoding());
}

TEST(Runtime, ResolverKeepsItsClassesAlive) {
    std::shared_ptr<const plist::ClassResolver> resolver;
    plist::ClassPtr cls;
    {
        auto runtime = Runtime::make();
        ASSERT_TRUE(runtime->registerClass("Number", "NSObject", 16, {}, numberHooks()).ok());
        resolver = runtime->resolver();
        cls = runtime->lookUp("Number");
    }
    // The runtime went out of scope; the resolver and the class still work.
    ASSERT_NE(resolver->lookUp("Number"), nullptr);
    EXPECT_EQ(cls->name(), "Number");
}

// A destroy hook runs only when the last owner lets go, derived hook first and then the
// superclass's, each once. The base hook sees the real class name, "Derived".
TEST(Runtime, DestroyHooksRunOnceUpTheChain) {
    auto runtime = Runtime::make();
    std::vector<std::string> calls;
    ClassObject::Hooks baseHooks;
    baseHooks.destroy = [&](Instance& instance) { calls.push_back("base:" + instance.className()); };
    ClassObject::Hooks derivedHooks;
    derivedHooks.destroy = [&](Instance&) { calls.push_back("derived"); };
    const ClassObject* base = *runtime->registerClass("Base", "NSObject", 8, {}, baseHooks);
    const ClassObject* derived = *runtime->registerClass("Derived", "Base", 8, {}, derivedHooks);

    std::shared_ptr<Instance> instance = createInstance(*derived);
    // A second owner, so resetting the first must not run any hook.
    std::shared_ptr<Instance> copy = instance;
    instance.reset();
    EXPECT_TRUE(calls.empty());
    copy.reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"derived", "base:Derived"}));

    calls.clear();
    // An instance whose class is Base runs only Base's hook, as soon as the temporary is dropped.
    createInstance(*base).reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"base:Base"}));
}

TEST(Runtime, MirrorsOfRuntimeInstances) {
    auto runtime = Runtime::make();
    const ClassObject* bare = *runtime->registerClass("Bare", "NSObject", 8, {}, {});
    // With no reflect hook, the mirror is a class instance named for its class, with no children
    // and the class name as its description.
    Reflection mirror = reflect(*createInstance(*bare));
    EXPECT_EQ(mirror.kind, Reflection::Kind::classInstance);
    EXPECT_EQ(mirror.typeName, "Bare");
    EXPECT_TRUE(mirror.children.empty());
    EXPECT_EQ(mirror.description, "Bare");

    ClassObject::Hooks hooks;
    // The hook builds its mirror from instance.className(). Below, which has no hook, inherits it
    // and reports "Below" with Mirrored's child and description.
    hooks.reflect = [](const Instance& instance) {
        return Reflection::classInstance(instance.className(),
                                         {Reflection::scalarValue(true).labelled("flag")})
            .describedAs("described");
    };
    *runtime->registerClass("Mirrored", "NSObject", 8, {}, hooks);
    const ClassObject* below = *runtime->registerClass("Below", "Mirrored", 8, {}, {});
    Reflection inherited = reflect(*createInstance(*below));
    EXPECT_EQ(inherited.typeName, "Below");
    ASSERT_EQ(inherited.children.size(), 1u);
    EXPECT_EQ(inherited.children[0].label, "flag");
    EXPECT_EQ(inherited.description, "described");
}

TEST(Runtime, MirrorsOfFoundationObjects) {
    using namespace plist;
    // A URL relative to a base describes itself as "relative -- base".
    auto url = std::make_shared<UrlObject>("icon.png", std::make_shared<UrlObject>("file:///Applications/"));
    struct Case {
        ObjectPtr object;
        std::string typeName;
        std::string description;
    };
    // Descriptions follow Foundation's formats. Data shows its length and hex in groups of four
    // bytes, Date{0} prints as the 2001-01-01 reference date, the largest uint64 prints unsigned,
    // and collections print their contents inline.
    const std::vector<Case> cases{
        {std::make_shared<StringObject>("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), "NSString",
         "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {NumberObject::make(Value(true)), "NSNumber", "1"},
        {NumberObject::make(Value(-7)), "NSNumber", "-7"},
        {NumberObject::make(Value(std::uint64_t{18446744073709551615u})), "NSNumber", "18446744073709551615"},
        {NumberObject::make(Value(2.5)), "NSNumber", "2.5"},
        {std::make_shared<DataObject>(Bytes{0xca, 0xfe, 0xba, 0xbe, 0x01}), "NSData",
         "{length = 5, bytes = 0xcafebabe 01}"},
        {std::make_shared<DateObject>(Date{0}), "NSDate", "2001-01-01 00:00:00 +0000"},
        {std::make_shared<NullObject>(), "NSNull", "<null>"},
        {url, "NSURL", "icon.png -- file:///Applications/"},
        {std::make_shared<ErrorObject>(Error(std::string(kCocoaErrorDomain), 3072)), "NSError",
         "Error Domain=NSCocoaErrorDomain Code=3072 \"(null)\""},
        {std::make_shared<ArrayObject>(
             std::vector<ObjectPtr>{std::make_shared<StringObject>("a"), NumberObject::make(Value(1))}),
         "NSArray", "(a, 1)"},
        {std::make_shared<DictionaryObject>(
             std::vector<DictionaryObject::Entry>{{"k", std::make_shared<StringObject>("v")}}),
         "NSDictionary", "{k = v; }"},
    };
    // Collections report their contents only in the description; every Foundation mirror has no
    // children.
    for (const Case& c : cases) {
        Reflection mirror = reflect(*c.object);
        EXPECT_EQ(mirror.kind, Reflection::Kind::classInstance) << c.typeName;
        EXPECT_EQ(mirror.typeName, c.typeName);
        EXPECT_TRUE(mirror.children.empty()) << c.typeName;
        EXPECT_EQ(mirror.description, c.description) << c.typeName;
    }
}

// Forty levels that each hold the level below twice give 2^40 leaves of 100 characters, yet only
// 41 distinct objects. reflect must stop expanding far short of that: the description must fall
// between 1 KiB and 64 KiB and take under 5 seconds.
TEST(Runtime, MirrorOfSharedFoundationGraphIsBounded) {
    // Each level holds the level below twice: 2^40 leaves when expanded.
    plist::ObjectPtr level = std::make_shared<plist::StringObject>(std::string(100, 'x'));
    // Both array slots share the same pointer, so the graph grows one object per level while its
    // expansion doubles.
    for (int i = 0; i < 40; ++i)
        level = std::make_shared<plist::ArrayObject>(std::vector<plist::ObjectPtr>{level, level});
    auto start = std::chrono::steady_clock::now();
    Reflection mirror = reflect(*level);
    EXPECT_LE(mirror.description.size(), std::size_t{64} * 1024);
    EXPECT_GT(mirror.description.size(), std::size_t{1024});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace plat::xpc
