// Keyed archiver and unarchiver: the settings-choice round trip, the archive
// layout, shared objects, failures while archiving, malformed archives,
// secure coding and the decoding caps.

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/plist.hpp"

namespace plat::plist {
namespace {

// ---------------------------------------------------------------------------
// Test objects and classes

// An object whose encode hook is a function.
class TestObject final : public Object {
  public:
    using EncodeFn = std::function<void(Coder&)>;
    TestObject(std::string name, EncodeFn encode, bool secure = true,
               std::vector<std::string> superclasses = {"NSObject"})
        : name_(std::move(name)), encode_(std::move(encode)), secure_(secure),
          superclasses_(std::move(superclasses)) {}
    std::string className() const override { return name_; }
    std::vector<std::string> superclassNames() const override { return superclasses_; }
    bool supportsSecureCoding() const override { return secure_; }
    void encode(Coder& coder) const override {
        if (encode_) encode_(coder);
    }

  private:
    std::string name_;
    EncodeFn encode_;
    bool secure_;
    std::vector<std::string> superclasses_;
};

// A class whose make hook is a function; counts the objects it was asked
// to make.
class TestClass final : public DecodableClass {
  public:
    using MakeFn = std::function<ObjectPtr(KeyedUnarchiver&)>;
    TestClass(std::string name, MakeFn make, bool secure = true,
              std::vector<std::string> superclasses = {"NSObject"})
        : name_(std::move(name)), make_(std::move(make)), secure_(secure),
          superclasses_(std::move(superclasses)) {}
    std::string name() const override { return name_; }
    std::vector<std::string> superclassNames() const override { return superclasses_; }
    bool supportsSecureCoding() const override { return secure_; }
    ObjectPtr make(KeyedUnarchiver& coder) const override {
        ++made;
        return make_(coder);
    }
    mutable int made = 0;

  private:
    std::string name_;
    MakeFn make_;
    bool secure_;
    std::vector<std::string> superclasses_;
};

class TestResolver final : public ClassResolver {
  public:
    void add(std::shared_ptr<const DecodableClass> cls) { classes_[cls->name()] = std::move(cls); }
    ClassPtr lookUp(std::string_view name) const override {
        auto found = classes_.find(std::string(name));
        return found == classes_.end() ? nullptr : found->second;
    }

  private:
    std::map<std::string, ClassPtr> classes_;
};

// An object of a decoded test class: its class name and what it decoded.
class Decoded final : public Object {
  public:
    Decoded(std::string name, Value fields, std::vector<std::string> superclasses = {"NSObject"})
        : name_(std::move(name)), fields_(std::move(fields)), superclasses_(std::move(superclasses)) {}
    std::string className() const override { return name_; }
    std::vector<std::string> superclassNames() const override { return superclasses_; }
    const Value& fields() const { return fields_; }

  private:
    std::string name_;
    Value fields_;
    std::vector<std::string> superclasses_;
};

bool isReadCorrupt(const Error& error) {
    return error.is(kCocoaErrorDomain, kCoderReadCorruptError);
}

// ---------------------------------------------------------------------------
// The settings choice: its tree, the archive class and a stand-in for the
// system class that decodes it strictly.

constexpr std::string_view kArchiveClassName = "CantovelaWallpaperSettingsArchive";
constexpr std::string_view kSystemClassName = "WallpaperSettingsViewModelsXPC";
constexpr std::string_view kModelsKey = "WallpaperSettingsViewModels";

Value emptyCase(std::string_view name) {
    return Dictionary{{std::string(name), Dictionary{}}};
}

Value settingsTree(const std::string& bundleId, const std::string& title, const std::string& iconUrl) {
    const std::string choiceId = "cantovela-live-wallpaper";
    Value url = Dictionary{{"relative", iconUrl}};
    Value thumbnail = Dictionary{{"image", Dictionary{{"url", url}}}};
    Value choiceID = Dictionary{
        {"id", choiceId},
        {"descriptor", Dictionary{{"provider", bundleId},
                                  {"identifier", choiceId},
                                  {"files", Array{}},
                                  {"configuration", Bytes(choiceId.begin(), choiceId.end())}}},
    };
    Value choice = Dictionary{
        {"id", choiceID},
        {"provider", bundleId},
        {"identifier", choiceId},
        {"name", title},
        {"localizedDescription", title},
        {"thumbnail", thumbnail},
        {"isDownloaded", true},
        {"options", Array{}},
    };
    Value item = Dictionary{
        {"id", choiceID},
        {"localizedName", title},
        {"thumbnail", thumbnail},
        {"choice", choice},
        {"contentBadge", emptyCase("dynamic")},
        {"showInTopLevel", false},
        {"sortOrder", std::int64_t{0}},
        {"disposability", emptyCase("none")},
    };
    Value group = Dictionary{
        {"id", Dictionary{{"id", bundleId}}}, {"items", Array{item}},
        {"localizedName", "Cantovela"},       {"disposability", emptyCase("none")},
        {"sortOrder", std::int64_t{0}},       {"sortID", Dictionary{{"id", "com.apple.wallpaper.aerials"}}},
        {"shouldHideItemLabels", false},
    };
    Value model = Dictionary{
        {"groups", Array{group}},
        {"refreshPolicy", emptyCase("default")},
        {"isModificationDisabled", true},
    };
    return Dictionary{{"desktop", model}};
}

Value defaultSettingsTree() {
    return settingsTree("com.orelin.Cantovela.LiveWallpaper.Extension", "Cantovela Live Wallpaper",
                        "file:///Applications/Cantovela.app/Contents/Resources/AppIcon-ui-256.png");
}

// Strict shape check of the tree: every record has exactly its fields, each
// of its type.
bool isRecord(const Value& v, std::initializer_list<std::string_view> keys) {
    const Dictionary* d = v.asDictionary();
    if (!d || d->size() != keys.size()) return false;
    for (std::string_view key : keys)
        if (!d->contains(key)) return false;
    return true;
}
bool isCase(const Value& v, std::string_view name) {
    return isRecord(v, {name}) && v.find(name)->isDictionary() && v.find(name)->asDictionary()->empty();
}
bool isStr(const Value* v) {
    return v && v->isString();
}
bool isInt(const Value* v) {
    return v && v->isInteger() && !v->isBool();
}
bool isUrl(const Value& v) {
    return isRecord(v, {"relative"}) && isStr(v.find("relative"));
}
bool isThumbnail(const Value& v) {
    return isRecord(v, {"image"}) && isRecord(*v.find("image"), {"url"}) &&
           isUrl(*v.find("image")->find("url"));
}
template <class F> bool allOf(const Value* v, F&& check) {
    if (!v || !v->isArray()) return false;
    for (const Value& e : *v->asArray())
        if (!check(e)) return false;
    return true;
}
bool isChoiceID(const Value& v) {
    if (!isRecord(v, {"id", "descriptor"}) || !isStr(v.find("id"))) return false;
    const Value& d = *v.find("descriptor");
    return isRecord(d, {"provider", "identifier", "files", "configuration"}) && isStr(d.find("provider")) &&
           isStr(d.find("identifier")) && allOf(d.find("files"), isUrl) && d.find("configuration")->isData();
}
bool isChoice(const Value& v) {
    return isRecord(v, {"id", "provider", "identifier", "name", "localizedDescription", "thumbnail",
                        "isDownloaded", "options"}) &&
           isChoiceID(*v.find("id")) && isStr(v.find("provider")) && isStr(v.find("identifier")) &&
           isStr(v.find("name")) && isStr(v.find("localizedDescription")) &&
           isThumbnail(*v.find("thumbnail")) && v.find("isDownloaded")->isBool() &&
           allOf(v.find("options"), [](const Value& e) { return e.isString(); });
}
bool isItem(const Value& v) {
    return isRecord(v, {"id", "localizedName", "thumbnail", "choice", "contentBadge", "showInTopLevel",
                        "sortOrder", "disposability"}) &&
           isChoiceID(*v.find("id")) && isStr(v.find("localizedName")) && isThumbnail(*v.find("thumbnail")) &&
           isChoice(*v.find("choice")) && isCase(*v.find("contentBadge"), "dynamic") &&
           v.find("showInTopLevel")->isBool() && isInt(v.find("sortOrder")) &&
           isCase(*v.find("disposability"), "none");
}
bool isGroupID(const Value& v) {
    return isRecord(v, {"id"}) && isStr(v.find("id"));
}
bool isGroup(const Value& v) {
    return isRecord(v, {"id", "items", "localizedName", "disposability", "sortOrder", "sortID",
                        "shouldHideItemLabels"}) &&
           isGroupID(*v.find("id")) && allOf(v.find("items"), isItem) && isStr(v.find("localizedName")) &&
           isCase(*v.find("disposability"), "none") && isInt(v.find("sortOrder")) &&
           isGroupID(*v.find("sortID")) && v.find("shouldHideItemLabels")->isBool();
}
bool isModels(const Value& v) {
    if (!isRecord(v, {"desktop"})) return false;
    const Value& m = *v.find("desktop");
    return isRecord(m, {"groups", "refreshPolicy", "isModificationDisabled"}) &&
           allOf(m.find("groups"), isGroup) && isCase(*m.find("refreshPolicy"), "default") &&
           m.find("isModificationDisabled")->isBool();
}

// The archive class: encodes its tree under the models key with
// encodeEncodable; never decodes (its class yields no object).
ObjectPtr settingsArchive(Value tree) {
    return std::make_shared<TestObject>(
        std::string(kArchiveClassName),
        [tree = std::move(tree)](Coder& coder) {
            KeyedArchiver* archiver = coder.asKeyedArchiver();
            if (!archiver) return;
            if (Result<void> r = archiver->encodeEncodable(tree, kModelsKey); !r)
                archiver->failWithError(r.error());
        },
        /*secure=*/false);
}

std::shared_ptr<TestClass> settingsArchiveClass() {
    return std::make_shared<TestClass>(
        std::string(kArchiveClassName), [](KeyedUnarchiver&) { return nullptr; },
        /*secure=*/false);
}

// Stand-in for the system class: decodes the tree strictly, failing on a
// wrong key or type. returnOnFailure makes it hand back an object anyway.
std::shared_ptr<TestClass> systemClass(bool returnOnFailure = false) {
    return std::make_shared<TestClass>(
        std::string(kSystemClassName),
        [returnOnFailure](KeyedUnarchiver& coder) -> ObjectPtr {
            std::optional<Value> tree = coder.decodeDecodable(kModelsKey);
            if (!tree || !isModels(*tree)) {
                if (!coder.error())
                    coder.failWithError(Error(std::string(kCocoaErrorDomain), kCoderReadCorruptError,
                                              "settings view models missing or malformed"));
                if (!returnOnFailure) return nullptr;
            }
            return std::make_shared<Decoded>(std::string(kSystemClassName), tree.value_or(Value()));
        },
        /*secure=*/true);
}

struct SettingsDecode {
    ObjectPtr root;
    std::optional<Error> error;
};

// The decoding steps of the settings choice, with or without the mapping.
SettingsDecode decodeSettings(const Bytes& data, bool mapped, ClassPtr system = systemClass(),
                              DecodingFailurePolicy policy = DecodingFailurePolicy::setErrorAndReturn) {
    auto resolver = std::make_shared<TestResolver>();
    resolver->add(settingsArchiveClass());
    resolver->add(system);
    UnarchiverOptions options;
    options.classes = resolver;
    Result<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReading(data, options);
    EXPECT_TRUE(unarchiver.ok()) << unarchiver.error().debugDescription();
    if (!unarchiver) return {};
    unarchiver->setRequiresSecureCoding(false);
    unarchiver->setDecodingFailurePolicy(policy);
    if (mapped) unarchiver->setClass(system, kArchiveClassName);
    SettingsDecode out;
    out.root = unarchiver->decodeObject(kRootObjectKey);
    out.error = unarchiver->error();
    unarchiver->finishDecoding();
    return out;
}

Bytes archiveOrDie(const ObjectPtr& root, bool secure = false) {
    Result<Bytes> data = KeyedArchiver::archivedData(root, secure);
    EXPECT_TRUE(data.ok()) << data.error().debugDescription();
    return data.ok() ? *data : Bytes{};
}

Value readOrDie(const Bytes& data) {
    Result<Value> value = read(data);
    EXPECT_TRUE(value.ok()) << value.error().debugDescription();
    return value.ok() ? *value : Value();
}

// Entry of "$objects" that a UID value points at.
const Value& deref(const Value& archive, const Value& uid) {
    static const Value none;
    const Array& objects = *archive.find("$objects")->asArray();
    if (!uid.isUid() || uid.asUid()->value >= objects.size()) return none;
    return objects[uid.asUid()->value];
}

std::string classNameOf(const Value& archive, const Value& record) {
    const Value* cls = record.find("$class");
    if (!cls) return {};
    const Value* name = deref(archive, *cls).find("$classname");
    return name && name->isString() ? *name->asString() : std::string();
}

// ---------------------------------------------------------------------------
// Settings choice round trip

TEST(KeyedArchiveSettings, RoundTripMapsTheArchiveClassToTheSystemClass) {
    const Value tree = defaultSettingsTree();
    ASSERT_TRUE(isModels(tree));
    Bytes data = archiveOrDie(settingsArchive(tree));
    ASSERT_GE(data.size(), 8u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "bplist00");

    SettingsDecode mapped = decodeSettings(data, /*mapped=*/true);
    EXPECT_FALSE(mapped.error) << mapped.error->debugDescription();
    ASSERT_TRUE(mapped.root);
    EXPECT_TRUE(isKindOf(*mapped.root, kSystemClassName));
    const auto* decoded = dynamic_cast<const Decoded*>(mapped.root.get());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->fields(), tree);
    // Key order survives too.
    const Value& group = (*decoded->fields().find("desktop")->find("groups")->asArray())[0];
    std::vector<std::string> keys;
    for (const auto& entry : *group.asDictionary())
        keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "items", "localizedName", "disposability", "sortOrder",
                                              "sortID", "shouldHideItemLabels"}));

    // Without the mapping the archive's own class decodes the root, and it
    // yields no object: no root, no error.
    SettingsDecode unmapped = decodeSettings(data, /*mapped=*/false);
    EXPECT_FALSE(unmapped.root);
    EXPECT_FALSE(unmapped.error);
}

TEST(KeyedArchiveSettings, ArchiveLayout) {
    const Value tree = defaultSettingsTree();
    Value archive = readOrDie(archiveOrDie(settingsArchive(tree)));
    ASSERT_TRUE(isStr(archive.find("$archiver")));
    EXPECT_EQ(*archive.find("$archiver")->asString(), "NSKeyedArchiver");
    EXPECT_EQ(archive.find("$version")->asInt64(), 100000);
    ASSERT_TRUE(isRecord(*archive.find("$top"), {"root"}));
    EXPECT_EQ(archive.find("$top")->find("root")->asUid(), Uid{1});
    const Array& objects = *archive.find("$objects")->asArray();
    EXPECT_EQ(objects[0], Value("$null"));

    // The root: its class record, then the models as an NSDictionary.
    const Value& root = objects[1];
    const Value& rootClass = deref(archive, *root.find("$class"));
    EXPECT_TRUE(isRecord(rootClass, {"$classname", "$classes"}));
    EXPECT_EQ(*rootClass.find("$classname"), Value(std::string(kArchiveClassName)));
    EXPECT_EQ(*rootClass.find("$classes"), Value(Array{std::string(kArchiveClassName), "NSObject"}));
    ASSERT_TRUE(isRecord(root, {"$class", std::string(kModelsKey)}));
    const Value& models = deref(archive, *root.find(kModelsKey));
    EXPECT_EQ(classNameOf(archive, models), "NSDictionary");
    ASSERT_TRUE(isRecord(models, {"$class", "NS.keys", "NS.objects"}));
    ASSERT_EQ(models.find("NS.keys")->asArray()->size(), 1u);
    EXPECT_EQ(deref(archive, (*models.find("NS.keys")->asArray())[0]), Value("desktop"));

    // Class records once per class; strings, booleans, integers and data as
    // plain entries; equal strings once.
    std::map<std::string, int> classRecords;
    int dataEntries = 0;
    int trueEntries = 0;
    int bundleIdEntries = 0;
    for (const Value& entry : objects) {
        if (const Value* name = entry.find("$classname")) ++classRecords[*name->asString()];
        if (entry.isData()) {
            ++dataEntries;
            EXPECT_EQ(*entry.asData(), Bytes(std::string_view("cantovela-live-wallpaper").begin(),
                                             std::string_view("cantovela-live-wallpaper").end()));
        }
        if (entry == Value(true)) ++trueEntries;
        if (entry == Value("com.orelin.Cantovela.LiveWallpaper.Extension")) ++bundleIdEntries;
    }
    EXPECT_EQ(classRecords, (std::map<std::string, int>{
                                {std::string(kArchiveClassName), 1}, {"NSDictionary", 1}, {"NSArray", 1}}));
    // The choice id appears twice in the tree (item and choice), each with
    // its configuration bytes.
    EXPECT_EQ(dataEntries, 2);
    EXPECT_EQ(trueEntries, 1);
    EXPECT_EQ(bundleIdEntries, 1);
}

// The stand-in decodes strictly: a wrong key or type anywhere is an error.
TEST(KeyedArchiveSettings, SystemClassRefusesWrongKeysAndTypes) {
    struct Case {
        const char* name;
        std::function<void(Value&)> mutate;
    };
    auto group = [](Value& t) -> Dictionary& {
        return *(*t.asDictionary()->find("desktop")->asDictionary()->find("groups")->asArray())[0]
                    .asDictionary();
    };
    const std::vector<Case> cases = {
        {"sortOrder as a string", [&](Value& t) { group(t).set("sortOrder", "0"); }},
        {"isModificationDisabled as an integer",
         [](Value& t) {
             t.asDictionary()->find("desktop")->asDictionary()->set("isModificationDisabled", 1);
         }},
        {"a missing field", [&](Value& t) { group(t).erase("sortID"); }},
        {"an extra field", [&](Value& t) { group(t).set("extra", true); }},
        {"a renamed case", [&](Value& t) { group(t).set("disposability", emptyCase("never")); }},
        {"configuration as a string",
         [&](Value& t) {
             Dictionary& item = *(*group(t).find("items")->asArray())[0].asDictionary();
             item.find("id")->asDictionary()->find("descriptor")->asDictionary()->set("configuration", "x");
         }},
        {"a date where the tree has none", [&](Value& t) { group(t).set("localizedName", Date{1.5}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value tree = defaultSettingsTree();
        c.mutate(tree);
        SettingsDecode decoded = decodeSettings(archiveOrDie(settingsArchive(tree)), true);
        EXPECT_FALSE(decoded.root);
        ASSERT_TRUE(decoded.error);
        EXPECT_TRUE(isReadCorrupt(*decoded.error)) << decoded.error->debugDescription();
    }

    // The models under another key.
    ObjectPtr renamed = std::make_shared<TestObject>(
        std::string(kArchiveClassName),
        [](Coder& coder) {
            (void)coder.asKeyedArchiver()->encodeEncodable(defaultSettingsTree(), "ViewModels");
        },
        false);
    SettingsDecode decoded = decodeSettings(archiveOrDie(renamed), true);
    EXPECT_FALSE(decoded.root);
    ASSERT_TRUE(decoded.error);
    EXPECT_TRUE(isReadCorrupt(*decoded.error));
}

// A class that records an error yet makes an object: set-error-and-return
// hands the object back (the caller must look at error()); raise unwinds, so
// no object comes back. Neither throws, and later decodes return nothing.
TEST(KeyedArchiveSettings, FailurePolicies) {
    Value tree = defaultSettingsTree();
    tree.asDictionary()->set("unexpected", true);
    Bytes data = archiveOrDie(settingsArchive(tree));

    SettingsDecode kept = decodeSettings(data, true, systemClass(/*returnOnFailure=*/true),
                                         DecodingFailurePolicy::setErrorAndReturn);
    ASSERT_TRUE(kept.root);
    EXPECT_TRUE(isKindOf(*kept.root, kSystemClassName));
    ASSERT_TRUE(kept.error);
    EXPECT_TRUE(isReadCorrupt(*kept.error));

    SettingsDecode raised = decodeSettings(data, true, systemClass(/*returnOnFailure=*/true),
                                           DecodingFailurePolicy::raiseException);
    EXPECT_FALSE(raised.root);
    ASSERT_TRUE(raised.error);
    EXPECT_TRUE(isReadCorrupt(*raised.error));

    auto resolver = std::make_shared<TestResolver>();
    resolver->add(systemClass(true));
    UnarchiverOptions options;
    options.classes = resolver;
    Result<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReading(data, options);
    ASSERT_TRUE(unarchiver.ok());
    unarchiver->setRequiresSecureCoding(false);
    unarchiver->setClass(resolver->lookUp(kSystemClassName), kArchiveClassName);
    EXPECT_EQ(unarchiver->decodingFailurePolicy(), DecodingFailurePolicy::raiseException);
    EXPECT_FALSE(unarchiver->decodeObject(kRootObjectKey));
    EXPECT_TRUE(unarchiver->error());
    EXPECT_FALSE(unarchiver->decodeObject(kRootObjectKey));
}

// encodeWithCoder with a coder that is not a keyed archiver writes nothing.
TEST(KeyedArchiveSettings, NonKeyedCoderGetsNothing) {
    class PlainCoder final : public Coder {
      public:
        bool allowsKeyedCoding() const override { return false; }
    } coder;
    ObjectPtr archive = settingsArchive(defaultSettingsTree());
    archive->encode(coder); // must neither write nor fail
    EXPECT_EQ(coder.asKeyedArchiver(), nullptr);
}

// ---------------------------------------------------------------------------
// Archiving

TEST(KeyedArchiver, FailWithErrorReturnsNoDataAndThatError) {
    // The archive class hands the encodeEncodable error to failWithError.
    Value badTree = Dictionary{{"id", Uid{3}}};
    Result<Bytes> data = KeyedArchiver::archivedData(settingsArchive(badTree), false);
    ASSERT_FALSE(data.ok());
    EXPECT_TRUE(data.error().is(kCocoaErrorDomain, kCoderInvalidValueError))
        << data.error().debugDescription();

    // Any error given to failWithError, first one kept.
    Error mine("com.example.test", 77, "refused");
    ObjectPtr failing = std::make_shared<TestObject>("Failing", [&](Coder& coder) {
        coder.asKeyedArchiver()->encodeInt64(5, "before");
        coder.asKeyedArchiver()->failWithError(mine);
        coder.asKeyedArchiver()->failWithError(Error("other", 1));
    });
    Result<Bytes> failed =
        KeyedArchiver::archivedData(std::make_shared<ArrayObject>(std::vector{failing}), true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), mine);

    // encodeEncodable itself writes nothing on failure.
    KeyedArchiver archiver(false);
    Result<void> encoded = archiver.encodeEncodable(Array{1, Array{Uid{1}}}, "tree");
    EXPECT_FALSE(encoded.ok());
    EXPECT_FALSE(archiver.error());
    Result<Value> plist = archiver.encodedPlist();
    ASSERT_TRUE(plist.ok());
    EXPECT_TRUE(plist->find("$top")->asDictionary()->empty());
    EXPECT_EQ(plist->find("$objects")->asArray()->size(), 1u);
}

TEST(KeyedArchiver, SharedObjectsShareOneUid) {
    auto shared = std::make_shared<DictionaryObject>(
        std::vector<DictionaryObject::Entry>{{"k", std::make_shared<StringObject>("v")}});
    auto twin = std::make_shared<DictionaryObject>(shared->entries()); // equal, not the same
    ObjectPtr root = std::make_shared<ArrayObject>(std::vector<ObjectPtr>{shared, shared, twin, shared});

    Value archive = readOrDie(archiveOrDie(root, true));
    const Value& rootRecord = deref(archive, *archive.find("$top")->find("root"));
    const Array& refs = *rootRecord.find("NS.objects")->asArray();
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(refs[0], refs[1]);
    EXPECT_EQ(refs[0], refs[3]);
    EXPECT_NE(refs[0], refs[2]);
    // Both dictionaries use the same key and value entries and one class record.
    EXPECT_EQ(*deref(archive, refs[0]).find("NS.keys"), *deref(archive, refs[2]).find("NS.keys"));
    EXPECT_EQ(*deref(archive, refs[0]).find("$class"), *deref(archive, refs[2]).find("$class"));

    Result<ObjectPtr> decoded =
        KeyedUnarchiver::unarchivedObject({"NSArray", "NSDictionary", "NSString"}, archiveOrDie(root, true));
    ASSERT_TRUE(decoded.ok()) << decoded.error().debugDescription();
    const auto* array = dynamic_cast<const ArrayObject*>(decoded->get());
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->elements().size(), 4u);
    EXPECT_EQ(array->elements()[0], array->elements()[1]);
    EXPECT_EQ(array->elements()[0], array->elements()[3]);
    EXPECT_NE(array->elements()[0], array->elements()[2]);
}

TEST(KeyedArchiver, ObjectsThatEncodeThemselvesTerminate) {
    // An object encoding itself gets its own UID back: the archive holds a
    // cycle, which the unarchiver then refuses.
    std::shared_ptr<TestObject> self;
    std::weak_ptr<TestObject> weak;
    self = std::make_shared<TestObject>(
        "Loop", [&weak](Coder& coder) { coder.asKeyedArchiver()->encodeObject(weak.lock(), "me"); });
    weak = self;
    Result<Value> archive = KeyedArchiver::archivedPlist(self, true);
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(*deref(*archive, Uid{1}).find("me"), Value(Uid{1}));

    // A chain of fresh objects is cut by the depth cap.
    std::function<void(Coder&)> grow = [&grow](Coder& coder) {
        coder.asKeyedArchiver()->encodeObject(std::make_shared<TestObject>("Chain", grow), "next");
    };
    Result<Bytes> chain = KeyedArchiver::archivedData(std::make_shared<TestObject>("Chain", grow), true);
    ASSERT_FALSE(chain.ok());
    EXPECT_TRUE(chain.error().is(kCocoaErrorDomain, kCoderInvalidValueError));
}

TEST(KeyedArchiver, SecureCodingRefusesClassesWithoutIt) {
    ObjectPtr plain = std::make_shared<TestObject>("Plain", nullptr, /*secure=*/false);
    Result<Bytes> refused = KeyedArchiver::archivedData(plain, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(kCocoaErrorDomain, kCoderInvalidValueError));
    EXPECT_TRUE(KeyedArchiver::archivedData(plain, false).ok());
}

// ---------------------------------------------------------------------------
// Foundation objects and typed values

TEST(KeyedUnarchiver, FoundationValuesRoundTrip) {
    Value tree = Dictionary{
        {"zero", 0},
        {"minusOne", -1},
        {"min", INT64_MIN},
        {"max", UINT64_MAX},
        {"real", 0.1},
        {"negativeZero", -0.0},
        {"one", 1},
        {"oneReal", 1.0},
        {"yes", true},
        {"no", false},
        {"text", std::string("a\0b \xF0\x9F\x8E\xB5", 8)},
        {"$dollar", "escaped key"},
        {"empty", Bytes{}},
        {"bytes", Bytes{0, 1, 2, 255}},
        {"date", Date{-0.5}},
        {"nested", Array{Array{}, Dictionary{}, Array{"x", "x", 2}}},
    };
    Bytes data = archiveOrDie(std::make_shared<TestObject>(
        "Holder", [&](Coder& c) { ASSERT_TRUE(c.asKeyedArchiver()->encodeEncodable(tree, "tree").ok()); }));
    auto resolver = std::make_shared<TestResolver>();
    resolver->add(std::make_shared<TestClass>("Holder", [](KeyedUnarchiver& coder) -> ObjectPtr {
        std::optional<Value> value = coder.decodeDecodable("tree");
        return value ? std::make_shared<Decoded>("Holder", *value) : nullptr;
    }));
    UnarchiverOptions options;
    options.classes = resolver;
    Result<ObjectPtr> root = KeyedUnarchiver::unarchivedObject({"Holder"}, data, options);
    ASSERT_TRUE(root.ok()) << root.error().debugDescription();
    const Value& back = dynamic_cast<const Decoded&>(**root).fields();
    EXPECT_EQ(back, tree);
    // Integers and reals stay apart, -0.0 keeps its sign, the key its "$".
    EXPECT_TRUE(back.find("one")->isInteger());
    EXPECT_TRUE(back.find("oneReal")->isReal());
    EXPECT_TRUE(std::signbit(*back.find("negativeZero")->asReal()));
    EXPECT_TRUE(back.find("max")->isUnsignedInteger());
    EXPECT_TRUE(back.find("$dollar"));
    EXPECT_EQ(back.find("date")->asDate()->seconds, -0.5);
}

// Archives from elsewhere hold the mutable classes, strings and data as
// records; they decode into the same objects.
TEST(KeyedUnarchiver, MutableClassesDecode) {
    auto cls = [](const char* name, const char* super) {
        return Value(Dictionary{{"$classname", name}, {"$classes", Array{name, super, "NSObject"}}});
    };
    Value archive = Dictionary{
        {"$version", 100000},
        {"$objects",
         Array{
             "$null",
             Dictionary{{"$class", Uid{2}},
                        {"NS.keys", Array{Uid{3}, Uid{4}}},
                        {"NS.objects", Array{Uid{5}, Uid{7}}}},
             cls("NSMutableDictionary", "NSDictionary"),
             "text",
             "bytes",
             Dictionary{{"$class", Uid{6}}, {"NS.string", "mutable"}},
             cls("NSMutableString", "NSString"),
             Dictionary{{"$class", Uid{8}}, {"NS.bytes", Bytes{1, 2}}},
             cls("NSMutableData", "NSData"),
         }},
        {"$archiver", "NSKeyedArchiver"},
        {"$top", Dictionary{{"root", Uid{1}}}},
    };
    Result<Bytes> data = write(archive, Format::binary);
    ASSERT_TRUE(data.ok());
    // Allowed as their immutable superclasses.
    Result<ObjectPtr> root = KeyedUnarchiver::unarchivedObject({"NSDictionary", "NSString", "NSData"}, *data);
    ASSERT_TRUE(root.ok()) << root.error().debugDescription();
    Result<Value> value = valueFromObject(**root);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, Value(Dictionary{{"text", "mutable"}, {"bytes", Bytes{1, 2}}}));
}

TEST(KeyedUnarchiver, UrlNullAndErrorObjects) {
    auto base = std::make_shared<UrlObject>("file:///Users/me/");
    Error inner = Error::posix(2);
    Error outer = Error(std::string(kCocoaErrorDomain), 260, "missing").withUnderlying(inner);
    ObjectPtr root = std::make_shared<ArrayObject>(std::vector<ObjectPtr>{
        std::make_shared<UrlObject>("Pictures/a%20b.png", base), std::make_shared<NullObject>(),
        std::make_shared<ErrorObject>(outer), std::make_shared<ErrorObject>(Error("d", -3))});
    Result<ObjectPtr> decoded = KeyedUnarchiver::unarchivedObject({"NSArray", "NSURL", "NSNull", "NSError"},
                                                                  archiveOrDie(root, true));
    ASSERT_TRUE(decoded.ok()) << decoded.error().debugDescription();
    const auto& elements = dynamic_cast<const ArrayObject&>(**decoded).elements();
    ASSERT_EQ(elements.size(), 4u);
    const auto& url = dynamic_cast<const UrlObject&>(*elements[0]);
    EXPECT_EQ(url.relative(), "Pictures/a%20b.png");
    ASSERT_TRUE(url.base());
    EXPECT_EQ(url.base()->relative(), "file:///Users/me/");
    EXPECT_EQ(elements[1]->className(), "NSNull");
    EXPECT_EQ(dynamic_cast<const ErrorObject&>(*elements[2]).error(), outer);
    EXPECT_EQ(dynamic_cast<const ErrorObject&>(*elements[3]).error(), Error("d", -3));
}

TEST(KeyedUnarchiver, TypedDecodes) {
    const Bytes raw{9, 8, 7};
    ObjectPtr root = std::make_shared<TestObject>("Typed", [&](Coder& c) {
        KeyedArchiver& a = *c.asKeyedArchiver();
        a.encodeBool(true, "bool");
        a.encodeInt64(INT64_MIN, "int");
        a.encodeDouble(2.5, "double");
        a.encodeBytes(raw, "bytes");
        a.encodeString("text", "string");
        a.encodeData(raw, "data");
        a.encodeObject(nullptr, "nil");
        a.encodeInt64(7, "$class"); // stored as "$$class"
    });
    Value archive = *KeyedArchiver::archivedPlist(root, true);
    const Value& record = deref(archive, Uid{1});
    EXPECT_EQ(*record.find("bool"), Value(true));
    EXPECT_EQ(*record.find("bytes"), Value(raw));
    EXPECT_EQ(*record.find("nil"), Value(Uid{0}));
    EXPECT_EQ(*record.find("$$class"), Value(7));
    EXPECT_EQ(deref(archive, *record.find("string")), Value("text"));
    EXPECT_EQ(deref(archive, *record.find("data")), Value(raw));

    using Check = std::function<void(KeyedUnarchiver&)>;
    auto decodeWith = [&](Check check) {
        auto resolver = std::make_shared<TestResolver>();
        resolver->add(std::make_shared<TestClass>("Typed", [&](KeyedUnarchiver& u) -> ObjectPtr {
            check(u);
            return std::make_shared<Decoded>("Typed", Value());
        }));
        UnarchiverOptions options;
        options.classes = resolver;
        Result<KeyedUnarchiver> u = KeyedUnarchiver::forReading(archiveOrDie(root, true), options);
        EXPECT_TRUE(u.ok());
        u->setDecodingFailurePolicy(DecodingFailurePolicy::setErrorAndReturn);
        u->decodeObject({"Typed"}, kRootObjectKey);
        return u->error();
    };

    EXPECT_FALSE(decodeWith([&](KeyedUnarchiver& u) {
        EXPECT_TRUE(u.decodeBool("bool"));
        EXPECT_EQ(u.decodeInt64("int"), INT64_MIN);
        EXPECT_EQ(u.decodeDouble("double"), 2.5);
        EXPECT_EQ(u.decodeBytes("bytes"), raw);
        EXPECT_EQ(u.decodeString("string"), "text");
        EXPECT_EQ(u.decodeData("data"), raw);
        EXPECT_EQ(u.decodeObject("nil"), nullptr);
        EXPECT_EQ(u.decodeInt64("$class"), 7);
        // Missing keys: defaults, no error.
        EXPECT_FALSE(u.containsValue("absent"));
        EXPECT_FALSE(u.decodeBool("absent"));
        EXPECT_EQ(u.decodeInt64("absent"), 0);
        EXPECT_EQ(u.decodeString("absent"), std::nullopt);
        EXPECT_EQ(u.decodeDecodable("absent"), std::nullopt);
    }));

    // Each wrong type is an error.
    const std::vector<std::pair<const char*, Check>> wrong = {
        {"bool from an integer", [](KeyedUnarchiver& u) { u.decodeBool("int"); }},
        {"int64 from a real", [](KeyedUnarchiver& u) { u.decodeInt64("double"); }},
        {"double from data", [](KeyedUnarchiver& u) { u.decodeDouble("bytes"); }},
        {"bytes from a reference", [](KeyedUnarchiver& u) { u.decodeBytes("data"); }},
        {"string from data", [](KeyedUnarchiver& u) { u.decodeString("data"); }},
        {"string from an inline value", [](KeyedUnarchiver& u) { u.decodeString("bool"); }},
        {"object from an inline value", [](KeyedUnarchiver& u) { u.decodeObject({"NSString"}, "int"); }},
        {"data from a string", [](KeyedUnarchiver& u) { u.decodeData("string"); }},
        {"objects from a reference", [](KeyedUnarchiver& u) { u.decodeObjects({"NSString"}, "string"); }},
    };
    for (const auto& [name, check] : wrong) {
        SCOPED_TRACE(name);
        std::optional<Error> error = decodeWith(check);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isReadCorrupt(*error)) << error->debugDescription();
    }
}

// ---------------------------------------------------------------------------
// Malformed archives

// A valid archive: root NSDictionary {"a": NSArray ["s", 1]}.
Value validArchive() {
    ObjectPtr root = std::make_shared<DictionaryObject>(std::vector<DictionaryObject::Entry>{
        {"a", std::make_shared<ArrayObject>(
                  std::vector<ObjectPtr>{std::make_shared<StringObject>("s"), NumberObject::make(1)})}});
    return *KeyedArchiver::archivedPlist(root, true);
}

Array& objectsOf(Value& archive) {
    return *archive.asDictionary()->find("$objects")->asArray();
}

// UID of the first entry of the given class.
std::uint64_t findClass(Value& archive, std::string_view name) {
    Array& objects = objectsOf(archive);
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (classNameOf(archive, objects[i]) == name) return i;
    ADD_FAILURE() << "no " << name;
    return 0;
}

Dictionary& recordOf(Value& archive, std::string_view name) {
    return *objectsOf(archive)[findClass(archive, name)].asDictionary();
}

const ClassSet kAllFoundation{"NSDictionary", "NSArray", "NSString", "NSNumber", "NSData",
                              "NSDate",       "NSURL",   "NSNull",   "NSError"};

TEST(KeyedUnarchiver, ValidArchiveDecodes) {
    Result<Bytes> data = write(validArchive(), Format::binary);
    ASSERT_TRUE(data.ok());
    Result<ObjectPtr> root = KeyedUnarchiver::unarchivedObject(kAllFoundation, *data);
    ASSERT_TRUE(root.ok()) << root.error().debugDescription();
    Result<Value> value = valueFromObject(**root);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, Value(Dictionary{{"a", Array{"s", 1}}}));
}

TEST(KeyedUnarchiver, MalformedArchivesFailWith4864) {
    struct Case {
        const char* name;
        std::function<void(Value&)> mutate;
    };
    auto top = [](Value& a) -> Dictionary& { return *a.asDictionary(); };
    const std::vector<Case> cases = {
        {"not a dictionary", [](Value& a) { a = Array{validArchive()}; }},
        {"$archiver wrong", [&](Value& a) { top(a).set("$archiver", "NSArchiver"); }},
        {"$archiver missing", [&](Value& a) { top(a).erase("$archiver"); }},
        {"$version wrong", [&](Value& a) { top(a).set("$version", 99999); }},
        {"$version a string", [&](Value& a) { top(a).set("$version", "100000"); }},
        {"$top missing", [&](Value& a) { top(a).erase("$top"); }},
        {"$top an array", [&](Value& a) { top(a).set("$top", Array{Uid{1}}); }},
        {"root missing",
         [&](Value& a) {
             top(a).set("$top", Dictionary{{"other", Uid{1}}});
         }},
        {"root not a UID",
         [&](Value& a) {
             top(a).set("$top", Dictionary{{"root", 1}});
         }},
        {"$objects missing", [&](Value& a) { top(a).erase("$objects"); }},
        {"$objects empty", [&](Value& a) { top(a).set("$objects", Array{}); }},
        {"$objects without $null", [&](Value& a) { objectsOf(a)[0] = "null"; }},
        {"root UID out of range",
         [&](Value& a) {
             top(a).set("$top", Dictionary{{"root", Uid{1000}}});
         }},
        {"element UID out of range",
         [&](Value& a) { recordOf(a, "NSArray").set("NS.objects", Array{Uid{UINT64_MAX}}); }},
        {"array containing itself",
         [&](Value& a) { recordOf(a, "NSArray").set("NS.objects", Array{Uid{findClass(a, "NSArray")}}); }},
        {"cycle through two objects",
         [&](Value& a) {
             recordOf(a, "NSArray").set("NS.objects", Array{Uid{findClass(a, "NSDictionary")}});
         }},
        {"$class missing", [&](Value& a) { recordOf(a, "NSArray").erase("$class"); }},
        {"$class not a UID", [&](Value& a) { recordOf(a, "NSArray").set("$class", "NSArray"); }},
        {"$class pointing at $null", [&](Value& a) { recordOf(a, "NSArray").set("$class", Uid{0}); }},
        {"$class pointing at a string",
         [&](Value& a) {
             Array& objects = objectsOf(a);
             for (std::size_t i = 0; i < objects.size(); ++i)
                 if (objects[i] == Value("s")) recordOf(a, "NSArray").set("$class", Uid{i});
         }},
        {"$classname missing",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->erase(
                 "$classname");
         }},
        {"$classname not a string",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->set(
                 "$classname", 3);
         }},
        {"$classes missing",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->erase(
                 "$classes");
         }},
        {"$classes holding a number",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->set(
                 "$classes", Array{1});
         }},
        {"unknown class name",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->set(
                 "$classname", "NSMysteryArray");
         }},
        {"NS.keys longer than NS.objects",
         [&](Value& a) {
             Dictionary& d = recordOf(a, "NSDictionary");
             Array keys = *d.find("NS.keys")->asArray();
             keys.push_back(keys[0]);
             d.set("NS.keys", keys);
         }},
        {"NS.objects missing beside NS.keys",
         [&](Value& a) { recordOf(a, "NSDictionary").erase("NS.objects"); }},
        {"key not a string",
         [&](Value& a) {
             Dictionary& d = recordOf(a, "NSDictionary");
             d.set("NS.keys", Array{Uid{findClass(a, "NSArray")}});
         }},
        {"duplicate key",
         [&](Value& a) {
             Dictionary& d = recordOf(a, "NSDictionary");
             Array keys = *d.find("NS.keys")->asArray();
             Array values = *d.find("NS.objects")->asArray();
             keys.push_back(keys[0]);
             values.push_back(values[0]);
             d.set("NS.keys", keys);
             d.set("NS.objects", values);
         }},
        {"NS.objects not an array", [&](Value& a) { recordOf(a, "NSArray").set("NS.objects", Uid{1}); }},
        {"NS.objects holding an integer",
         [&](Value& a) { recordOf(a, "NSArray").set("NS.objects", Array{5}); }},
        {"nil element", [&](Value& a) { recordOf(a, "NSArray").set("NS.objects", Array{Uid{0}}); }},
        {"entry that is an array", [&](Value& a) { objectsOf(a)[findClass(a, "NSArray")] = Array{Uid{1}}; }},
        {"date without NS.time",
         [&](Value& a) {
             objectsOf(a)[recordOf(a, "NSArray").find("$class")->asUid()->value].asDictionary()->set(
                 "$classname", "NSDate");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value archive = validArchive();
        c.mutate(archive);
        Result<Bytes> data = write(archive, Format::binary);
        ASSERT_TRUE(data.ok()) << data.error().debugDescription();
        Result<ObjectPtr> root = KeyedUnarchiver::unarchivedObject(kAllFoundation, *data);
        ASSERT_FALSE(root.ok());
        EXPECT_TRUE(isReadCorrupt(root.error())) << root.error().debugDescription();
    }

    // Bytes that are no property list at all, or cut short.
    Bytes valid = *write(validArchive(), Format::binary);
    for (const Bytes& data : {Bytes{}, Bytes{'n', 'o', 'p', 'e'}, Bytes(valid.begin(), valid.end() - 1)}) {
        Result<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReading(data);
        ASSERT_FALSE(unarchiver.ok());
        EXPECT_TRUE(isReadCorrupt(unarchiver.error()));
    }
}

// ---------------------------------------------------------------------------
// Secure coding and allowed classes

TEST(KeyedUnarchiver, SecureCodingRefusesClassesOutsideTheSet) {
    auto secret = std::make_shared<TestClass>(
        "Secret", [](KeyedUnarchiver&) -> ObjectPtr { return std::make_shared<Decoded>("Secret", Value()); });
    auto legacy = std::make_shared<TestClass>(
        "Legacy", [](KeyedUnarchiver&) -> ObjectPtr { return std::make_shared<Decoded>("Legacy", Value()); },
        /*secure=*/false);
    auto sub = std::make_shared<TestClass>(
        "Sub",
        [](KeyedUnarchiver&) -> ObjectPtr {
            return std::make_shared<Decoded>("Sub", Value(), std::vector<std::string>{"Base", "NSObject"});
        },
        true, std::vector<std::string>{"Base", "NSObject"});
    auto resolver = std::make_shared<TestResolver>();
    resolver->add(secret);
    resolver->add(legacy);
    resolver->add(sub);
    UnarchiverOptions options;
    options.classes = resolver;

    auto wrapped = [](std::string name) {
        return archiveOrDie(std::make_shared<ArrayObject>(std::vector<ObjectPtr>{
                                std::make_shared<TestObject>(std::move(name), nullptr, false)}),
                            false);
    };

    // A class outside the set is refused before it makes anything, also
    // inside a collection.
    Result<ObjectPtr> refused = KeyedUnarchiver::unarchivedObject({"NSArray"}, wrapped("Secret"), options);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isReadCorrupt(refused.error()));
    EXPECT_EQ(secret->made, 0);
    Result<ObjectPtr> allowedSecret =
        KeyedUnarchiver::unarchivedObject({"NSArray", "Secret"}, wrapped("Secret"), options);
    ASSERT_TRUE(allowedSecret.ok()) << allowedSecret.error().debugDescription();
    EXPECT_EQ(secret->made, 1);

    // In the set but without secure coding.
    Result<ObjectPtr> insecure =
        KeyedUnarchiver::unarchivedObject({"NSArray", "Legacy"}, wrapped("Legacy"), options);
    ASSERT_FALSE(insecure.ok());
    EXPECT_EQ(legacy->made, 0);

    // Allowed through a superclass.
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject({"NSArray", "Base"}, wrapped("Sub"), options).ok());

    // Plain values are classes too.
    ObjectPtr strings =
        std::make_shared<ArrayObject>(std::vector<ObjectPtr>{std::make_shared<StringObject>("x")});
    EXPECT_FALSE(
        KeyedUnarchiver::unarchivedObject({"NSArray", "NSNumber"}, archiveOrDie(strings, true)).ok());
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject({"NSArray", "NSString"}, archiveOrDie(strings, true)).ok());

    // Secure coding on: an untyped decode at the top level fails; off, it
    // decodes any class it finds.
    Bytes data = wrapped("Legacy");
    Result<KeyedUnarchiver> secure = KeyedUnarchiver::forReading(data, options);
    ASSERT_TRUE(secure.ok());
    EXPECT_TRUE(secure->requiresSecureCoding());
    EXPECT_FALSE(secure->decodeObject(kRootObjectKey));
    ASSERT_TRUE(secure->error());
    EXPECT_TRUE(isReadCorrupt(*secure->error()));
    Result<KeyedUnarchiver> open = KeyedUnarchiver::forReading(data, options);
    ASSERT_TRUE(open.ok());
    open->setRequiresSecureCoding(false);
    EXPECT_TRUE(open->decodeObject(kRootObjectKey));
    EXPECT_FALSE(open->error());
    EXPECT_EQ(legacy->made, 1);
}

TEST(KeyedUnarchiver, ClassLookupOrder) {
    // setClass beats the resolver, which beats the Foundation classes; a
    // mapping removed with nullptr no longer applies.
    auto mine = std::make_shared<TestClass>("MyArray", [](KeyedUnarchiver&) -> ObjectPtr {
        return std::make_shared<Decoded>("MyArray", Value());
    });
    Bytes data = archiveOrDie(std::make_shared<ArrayObject>(), true);
    Result<KeyedUnarchiver> u = KeyedUnarchiver::forReading(data);
    ASSERT_TRUE(u.ok());
    u->setRequiresSecureCoding(false);
    u->setClass(mine, "NSArray");
    u->setClass(nullptr, "NSArray");
    u->setClass(mine, "NSArray");
    ObjectPtr root = u->decodeObject(kRootObjectKey);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->className(), "MyArray");
    // Shared: decoding the same key again gives the same object.
    EXPECT_EQ(u->decodeObject(kRootObjectKey), root);
}

// ---------------------------------------------------------------------------
// Caps

// An archive of nested NSArrays: each level holds the level below `width`
// times (the same UID each time).
Value nestedArrays(std::size_t depth, std::size_t width) {
    Array objects{"$null"};
    Dictionary classRecord{{"$classname", "NSArray"}, {"$classes", Array{"NSArray", "NSObject"}}};
    objects.emplace_back(classRecord); // UID 1
    objects.emplace_back("leaf");      // UID 2
    std::uint64_t below = 2;
    for (std::size_t level = 0; level < depth; ++level) {
        Array refs(width, Value(Uid{below}));
        objects.emplace_back(Dictionary{{"$class", Uid{1}}, {"NS.objects", refs}});
        below = objects.size() - 1;
    }
    return Dictionary{{"$archiver", "NSKeyedArchiver"},
                      {"$version", 100000},
                      {"$top", Dictionary{{"root", Uid{below}}}},
                      {"$objects", objects}};
}

TEST(KeyedUnarchiver, DepthAndObjectCaps) {
    const ClassSet classes{"NSArray", "NSString"};
    auto decode = [&](const Value& archive, UnarchiverOptions options) {
        Result<Bytes> data = write(archive, Format::binary);
        EXPECT_TRUE(data.ok());
        return KeyedUnarchiver::unarchivedObject(classes, *data, options);
    };
    UnarchiverOptions defaults;
    EXPECT_TRUE(decode(nestedArrays(200, 1), defaults).ok());
    Result<ObjectPtr> deep = decode(nestedArrays(300, 1), defaults);
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(isReadCorrupt(deep.error()));
    UnarchiverOptions shallow;
    shallow.maxDepth = 10;
    EXPECT_FALSE(decode(nestedArrays(11, 1), shallow).ok());
    EXPECT_TRUE(decode(nestedArrays(9, 1), shallow).ok());

    // 60 levels each holding the one below twice: decoding objects shares
    // them (linear), while the expanded value tree would have 2^60 leaves and
    // hits the cap instead.
    Result<Bytes> wide = write(nestedArrays(60, 2), Format::binary);
    ASSERT_TRUE(wide.ok());
    Result<ObjectPtr> graph = KeyedUnarchiver::unarchivedObject(classes, *wide);
    ASSERT_TRUE(graph.ok()) << graph.error().debugDescription();
    ValueLimits limits;
    limits.maxNodes = 100000;
    Result<Value> expanded = valueFromObject(**graph, limits);
    ASSERT_FALSE(expanded.ok());
    EXPECT_TRUE(isReadCorrupt(expanded.error()));

    auto resolver = std::make_shared<TestResolver>();
    resolver->add(std::make_shared<TestClass>("Holder", [](KeyedUnarchiver& coder) -> ObjectPtr {
        std::optional<Value> tree = coder.decodeDecodable("tree");
        return tree ? std::make_shared<Decoded>("Holder", *tree) : nullptr;
    }));
    Value holder = nestedArrays(60, 2);
    Array& objects = *holder.asDictionary()->find("$objects")->asArray();
    objects.emplace_back(Dictionary{{"$classname", "Holder"}, {"$classes", Array{"Holder", "NSObject"}}});
    objects.emplace_back(
        Dictionary{{"$class", Uid{objects.size() - 1}}, {"tree", *holder.find("$top")->find("root")}});
    holder.asDictionary()->set("$top", Dictionary{{"root", Uid{objects.size() - 1}}});
    UnarchiverOptions withHolder;
    withHolder.classes = resolver;
    withHolder.maxObjects = 100000;
    Result<ObjectPtr> decodable = decode(holder, withHolder);
    ASSERT_FALSE(decodable.ok());
    EXPECT_TRUE(isReadCorrupt(decodable.error()));

    // Bytes: one 1 KiB string referenced 1000 times is 1 MB once expanded.
    Value strings = nestedArrays(1, 1000);
    (*strings.asDictionary()->find("$objects")->asArray())[2] = std::string(1024, 's');
    Result<Bytes> stringData = write(strings, Format::binary);
    ASSERT_TRUE(stringData.ok());
    EXPECT_LT(stringData->size(), 8000u);
    Result<ObjectPtr> stringGraph = KeyedUnarchiver::unarchivedObject(classes, *stringData);
    ASSERT_TRUE(stringGraph.ok());
    EXPECT_TRUE(valueFromObject(**stringGraph).ok());
    ValueLimits fewBytes;
    fewBytes.maxBytes = 512 * 1024;
    Result<Value> tooLarge = valueFromObject(**stringGraph, fewBytes);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_TRUE(isReadCorrupt(tooLarge.error()));

    // The object count: 1000 references with a cap of 100.
    UnarchiverOptions few;
    few.maxObjects = 100;
    EXPECT_FALSE(decode(nestedArrays(1, 1000), few).ok());
    EXPECT_TRUE(decode(nestedArrays(1, 50), few).ok());

    // The byte cap applies before parsing.
    UnarchiverOptions tiny;
    tiny.maxBytes = 16;
    Result<Bytes> data = write(validArchive(), Format::binary);
    ASSERT_TRUE(data.ok());
    Result<KeyedUnarchiver> capped = KeyedUnarchiver::forReading(*data, tiny);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(isReadCorrupt(capped.error()));
}

} // namespace
} // namespace plat::plist
