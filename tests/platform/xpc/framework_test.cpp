// The wallpaper framework's classes: their table and layouts, the wrappers'
// mirrors and archives, the two reply classes (the snapshot's IOSurface
// travelling as an attachment), the settings view models' schema check,
// and loading the real framework library from a machine root.

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/graphics/io_surface.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/attachments.hpp"
#include "platform/plist/plist.hpp"
#include "platform/xpc/runtime.hpp"
#include "support/temp_dir.hpp"

namespace plat::xpc {
namespace {

using plist::Dictionary;
using plist::KeyedArchiver;
using plist::KeyedUnarchiver;
using plist::Value;

// The twelve wrapper classes that makeWrapped accepts; each one is archived and decoded in
// EveryWrapperRoundTripsThroughAnArchive. The class table has fifteen names, and the remote
// context, snapshot and settings view model classes are left out here because makeWrapped refuses
// them.
const std::vector<std::string> kWrapperNames{
    "WallpaperIDXPC",
    "WallpaperCreationRequestXPC",
    "WallpaperUpdateRequestXPC",
    "WallpaperContentTypeSetXPC",
    "WallpaperChoiceIDXPC",
    "WallpaperChoiceIDsXPC",
    "WallpaperExtensionChoiceRequestXPC",
    "WallpaperChoiceRequestAdditionResultXPC",
    "WallpaperDebugRequestXPC",
    "WallpaperDebugResponseXPC",
    "WallpaperMigrationVersionXPC",
    "AuditTokenXPC",
};

// Every malformed archive in these tests is expected to end in this one error, whatever field is
// wrong, so checks compare the domain and code and never the message text.
bool isReadCorrupt(const Error& error) {
    return error.is(kCocoaErrorDomain, plist::kCoderReadCorruptError);
}

// Each test gets a fresh runtime, so classes registered in one test never leak into another.
// EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed registration is still reported, and later lookups in the test then fail on their
// own.
std::shared_ptr<Runtime> frameworkRuntime() {
    auto runtime = Runtime::make();
    Result<void> registered = registerWallpaperFrameworkClasses(*runtime);
    EXPECT_TRUE(registered.ok()) << registered.error().debugDescription();
    return runtime;
}

// The unarchiver resolves class names through this runtime's resolver, so only classes registered
// in that runtime can come out of a decode.
plist::UnarchiverOptions withClasses(const Runtime& runtime) {
    plist::UnarchiverOptions options;
    options.classes = runtime.resolver();
    return options;
}

// An object archived under any class name, with fields written by a
// function: stands in for what another process may send.
class Forged final : public plist::Object {
  public:
    // The callback decides which keys are written and with what types, so one class covers every
    // malformed or well-formed case below.
    Forged(std::string name, std::function<void(KeyedArchiver&)> fields)
        : name_(std::move(name)), fields_(std::move(fields)) {}
    std::string className() const override { return name_; }
    bool supportsSecureCoding() const override { return true; }
    // Only a keyed archiver receives the fields; any other coder gets an object with nothing
    // encoded.
    void encode(plist::Coder& coder) const override {
        if (KeyedArchiver* archiver = coder.asKeyedArchiver()) fields_(*archiver);
    }

  private:
    std::string name_;
    std::function<void(KeyedArchiver&)> fields_;
};

// Archives the object and decodes it again, allowing only className at the root. An archiving
// error is returned as it is, so callers see the archiver's own error rather than a decode
// failure.
Result<plist::ObjectPtr> unarchive(const Runtime& runtime, const plist::ObjectPtr& object,
                                   const std::string& className) {
    Result<Bytes> data = KeyedArchiver::archivedData(object, true);
    if (!data) return data.error();
    return KeyedUnarchiver::unarchivedObject({className}, *data, withClasses(runtime));
}

// The UUID is parsed and dereferenced without a check, so callers must pass a well-formed UUID.
// The description shown later prints it in upper case.
Reflection wallpaperId(const std::string& uuid) {
    return Reflection::structure("WallpaperID",
                                 {Reflection::scalarValue(*Uuid::parse(uuid)).labelled("identifier")});
}

// A nested value with a size, a double, a 32-bit integer and two enumeration cases, used to
// exercise nested reflections inside an archive.
Reflection creationRequest() {
    return Reflection::structure(
        "WallpaperCreationRequest",
        {Reflection::structure("WallpaperDestination",
                               {Reflection::scalarValue(SizeValue{1920, 1080}).labelled("size"),
                                Reflection::scalarValue(2.0).labelled("scaleFactor"),
                                Reflection::scalarValue(std::uint32_t{1}).labelled("directDisplayID")})
             .labelled("destination"),
         Reflection::enumeration("WallpaperPresentationMode", "locked").labelled("presentationMode"),
         Reflection::enumeration("WallpaperActivityState", "suspended").labelled("activityState")});
}

// ---------------------------------------------------------------------------
// Table and layouts

TEST(Framework, ClassTableAndLayouts) {
    // The table holds fifteen class names; the loop below requires every one of them to be
    // registered by registerWallpaperFrameworkClasses.
    EXPECT_EQ(wallpaperFrameworkClassNames().size(), 15u);
    auto runtime = frameworkRuntime();
    for (const std::string& name : wallpaperFrameworkClassNames()) {
        // Each class must derive directly from the runtime's NSObject, support secure coding, and
        // also be reachable through lookUp.
        const ClassObject* cls = runtime->getClass(name);
        ASSERT_NE(cls, nullptr) << name;
        EXPECT_EQ(cls->superclass(), &runtime->nsObject()) << name;
        EXPECT_TRUE(cls->supportsSecureCoding()) << name;
        EXPECT_NE(runtime->lookUp(name), nullptr) << name;
    }
    // The reply classes: what the handler's slot check requires.
    struct Slot {
        const char* className;
        const char* ivar;
        std::size_t width;
    };
    // Both reply classes are 16 bytes: the 8-byte NSObject part, then one slot at offset 8. A
    // 4-byte box ends at 12 and an 8-byte rawValue ends at 16, and both fit inside 16.
    for (Slot slot :
         {Slot{"WallpaperRemoteContextXPC", "box", 4}, Slot{"WallpaperSnapshotXPC", "rawValue", 8}}) {
        const ClassObject* cls = runtime->getClass(slot.className);
        EXPECT_EQ(cls->instanceSize(), 16u) << slot.className;
        EXPECT_EQ(cls->superclass()->instanceSize(), 8u) << slot.className;
        const Ivar* ivar = cls->instanceVariable(slot.ivar);
        ASSERT_NE(ivar, nullptr) << slot.className;
        EXPECT_EQ(ivar->offset, 8u) << slot.className;
        EXPECT_GE(ivar->size, slot.width) << slot.className;
        EXPECT_LE(slot.width + 8, cls->instanceSize()) << slot.className;
    }

    // One class at a time: unknown names and names taken fail; registering
    // all again leaves the classes as they are.
    const ClassObject* before = runtime->getClass("WallpaperIDXPC");
    // A taken name (WallpaperIDXPC, NSObject), a name outside the table (WallpaperXPC) and the
    // empty name all fail with the same domain and code.
    for (const char* name : {"WallpaperIDXPC", "NSObject", "WallpaperXPC", ""}) {
        Result<void> again = registerWallpaperFrameworkClass(*runtime, name);
        ASSERT_FALSE(again.ok()) << name;
        EXPECT_TRUE(again.error().is(kCocoaErrorDomain, 3328)) << name;
    }
    // Registering the whole table again is not an error and keeps the existing class objects,
    // which the pointer comparison confirms.
    EXPECT_TRUE(registerWallpaperFrameworkClasses(*runtime).ok());
    EXPECT_EQ(runtime->getClass("WallpaperIDXPC"), before);

    // Registering a single class in an empty runtime adds only that class and nothing else from
    // the table.
    auto single = Runtime::make();
    ASSERT_TRUE(registerWallpaperFrameworkClass(*single, "WallpaperSnapshotXPC").ok());
    EXPECT_NE(single->getClass("WallpaperSnapshotXPC"), nullptr);
    EXPECT_EQ(single->getClass("WallpaperIDXPC"), nullptr);
}

// ---------------------------------------------------------------------------
// Wrappers

TEST(Framework, MakeWrappedAndItsMirror) {
    auto runtime = frameworkRuntime();
    Reflection id = wallpaperId("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    Result<std::shared_ptr<Instance>> made = makeWrapped(*runtime, "WallpaperIDXPC", id);
    ASSERT_TRUE(made.ok()) << made.error().debugDescription();
    EXPECT_EQ((*made)->className(), "WallpaperIDXPC");
    // The instance hands back exactly the reflection it was made with, compared by value.
    EXPECT_EQ((*made)->wrapped(), id);
    EXPECT_TRUE(isKindOfClass(**made, *runtime->getClass("WallpaperIDXPC")));
    EXPECT_TRUE(isKindOfClass(**made, runtime->nsObject()));

    // The mirror exposes one child labelled "value" that carries the wrapped reflection's
    // children. Its description is the inner description inside the class name's parentheses, with
    // the UUID in upper case.
    Reflection mirror = reflect(**made);
    EXPECT_EQ(mirror.kind, Reflection::Kind::classInstance);
    EXPECT_EQ(mirror.typeName, "WallpaperIDXPC");
    ASSERT_EQ(mirror.children.size(), 1u);
    EXPECT_EQ(mirror.children[0].label, "value");
    EXPECT_EQ(mirror.children[0].children, id.children);
    EXPECT_EQ(mirror.children[0].description,
              "WallpaperID(identifier: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)");
    EXPECT_EQ(mirror.description,
              "WallpaperIDXPC(WallpaperID(identifier: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0))");

    // Descriptions of their own travel as they are.
    Reflection lower =
        Reflection::structure("WallpaperID", {}).describedAs("id 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // A reflection with its own description keeps that text verbatim, lower case included, inside
    // the wrapper's parentheses.
    EXPECT_EQ(reflect(**makeWrapped(*runtime, "WallpaperIDXPC", lower)).description,
              "WallpaperIDXPC(id 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)");

    // Each refusal pairs a class name with a runtime. It covers the reply and settings classes,
    // which do not wrap values, NSObject, an unknown name, and a valid wrapper name in a runtime
    // where nothing is registered. All must fail with the same code.
    struct Refusal {
        const char* className;
        const Runtime* runtime;
    };
    auto empty = Runtime::make();
    for (Refusal r :
         {Refusal{"WallpaperRemoteContextXPC", runtime.get()}, Refusal{"WallpaperSnapshotXPC", runtime.get()},
          Refusal{"WallpaperSettingsViewModelsXPC", runtime.get()}, Refusal{"NSObject", runtime.get()},
          Refusal{"Unknown", runtime.get()}, Refusal{"WallpaperIDXPC", empty.get()}}) {
        Result<std::shared_ptr<Instance>> refused = makeWrapped(*r.runtime, r.className, id);
        ASSERT_FALSE(refused.ok()) << r.className;
        EXPECT_TRUE(refused.error().is(kCocoaErrorDomain, 3328)) << r.className;
    }

    // A zeroed instance made by class name wraps nothing.
    std::shared_ptr<Instance> bare = createInstance(*runtime->getClass("WallpaperUpdateRequestXPC"));
    Reflection bareMirror = reflect(*bare);
    EXPECT_TRUE(bareMirror.children.empty());
    EXPECT_EQ(bareMirror.description, "WallpaperUpdateRequestXPC()");
}

TEST(Framework, EveryWrapperRoundTripsThroughAnArchive) {
    auto runtime = frameworkRuntime();
    // One payload that mixes a nested structure, a UUID, a collection of a string and bytes, an
    // empty optional, a URL and a negative 64-bit integer, so a single round trip covers every
    // reflection kind used here.
    Reflection value = Reflection::structure(
        "Payload", {creationRequest().labelled("request"),
                    wallpaperId("00000000-0000-4000-8000-000000000001").labelled("id"),
                    Reflection::collection({Reflection::scalarValue(std::string("public.image")),
                                            Reflection::scalarValue(Bytes{1, 2, 3})})
                        .labelled("types"),
                    Reflection::optional(std::nullopt).labelled("none"),
                    Reflection::scalarValue(UrlValue{"file:///x"}).labelled("url"),
                    Reflection::scalarValue(std::int64_t{-3}).labelled("n")});
    for (const std::string& name : kWrapperNames) {
        Result<std::shared_ptr<Instance>> made = makeWrapped(*runtime, name, value);
        ASSERT_TRUE(made.ok()) << name;
        Result<plist::ObjectPtr> back = unarchive(*runtime, *made, name);
        ASSERT_TRUE(back.ok()) << name << ": " << back.error().debugDescription();
        // The decoded object must be an Instance whose class pointer is the runtime's own class
        // object, not just a class with the same name.
        const auto* instance = dynamic_cast<const Instance*>(back->get());
        ASSERT_NE(instance, nullptr) << name;
        EXPECT_EQ(&instance->objectClass(), runtime->getClass(name));
        EXPECT_EQ(instance->wrapped(), value) << name;
        // Comparing mirrors checks that the labels and descriptions survive the archive, not only
        // the wrapped value.
        EXPECT_EQ(reflect(*instance), reflect(**made)) << name;

        // A class outside the allowed set is refused.
        Result<Bytes> data = KeyedArchiver::archivedData(*made, true);
        ASSERT_TRUE(data.ok());
        EXPECT_FALSE(
            KeyedUnarchiver::unarchivedObject({"WallpaperRemoteContextXPC"}, *data, withClasses(*runtime))
                .ok())
            << name;
    }

    // Archiving a wrapper that holds nothing fails the archive.
    Result<Bytes> empty =
        KeyedArchiver::archivedData(createInstance(*runtime->getClass("WallpaperIDXPC")), true);
    // A zeroed wrapper has no value to write, so archiving it fails with an invalid-value error
    // instead of producing an empty archive.
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().is(kCocoaErrorDomain, plist::kCoderInvalidValueError));
}

// A value's binary property-list form, as wrappers archive it.
plat::Bytes binary(const Value& value) {
    // On a write failure this records the failure and returns empty bytes; the decode that follows
    // then also fails, so no case passes by accident.
    Result<plat::Bytes> bytes = plist::write(value, plist::Format::binary);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : plat::Bytes{};
}

TEST(Framework, MalformedWrapperArchivesFail) {
    auto runtime = frameworkRuntime();
    // The valid plist form of a WallpaperID reflection. The two corrupt forms below differ from a
    // valid form in one field each.
    Value valid = reflectionToPlist(wallpaperId("00000000-0000-4000-8000-000000000001"));
    Value badKind = valid;
    // Sets the reflection kind to a name that is not a valid kind for this value, which the
    // decoder must reject.
    badKind.asDictionary()->set("kind", "tuple");
    Value badScalar = reflectionToPlist(Reflection::scalarValue(std::uint32_t{1}));
    // 1 << 40 is 1099511627776, far above the 32-bit range of the scalar it claims to be, so the
    // decoder must range-check scalars.
    badScalar.asDictionary()->find("scalar")->asDictionary()->set("value", std::int64_t{1} << 40);

    struct Case {
        const char* name;
        std::function<void(KeyedArchiver&)> fields;
    };
    // Each case writes the "value" key wrongly: missing; a string or inline integer instead of
    // data; plist data with a bad field; bytes that are not a whole property list; the plist as
    // encoded objects instead of data; or a nested object of the wrapper class itself.
    const std::vector<Case> cases{
        {"no value", [](KeyedArchiver&) {}},
        {"value is a string", [](KeyedArchiver& a) { a.encodeString("WallpaperID", "value"); }},
        {"value is an inline integer", [](KeyedArchiver& a) { a.encodeInt64(1, "value"); }},
        {"unknown kind", [&](KeyedArchiver& a) { a.encodeData(binary(badKind), "value"); }},
        {"scalar out of range", [&](KeyedArchiver& a) { a.encodeData(binary(badScalar), "value"); }},
        {"value is no property list", [](KeyedArchiver& a) { a.encodeData(plat::asBytes("bplist00"), "value"); }},
        {"value as a dictionary of objects", [&](KeyedArchiver& a) { (void)a.encodeEncodable(valid, "value"); }},
        {"value of another class",
         [&](KeyedArchiver& a) {
             a.encodeObject(*makeWrapped(*runtime, "WallpaperIDXPC", Reflection::scalarValue(true)), "value");
         }},
    };
    for (const Case& c : cases) {
        // Both failure policies must give the same result: a null object and the read-corrupt
        // error recorded on the unarchiver, with nothing raised out of decodeObject.
        for (auto policy : {plist::DecodingFailurePolicy::raiseException,
                            plist::DecodingFailurePolicy::setErrorAndReturn}) {
            Result<Bytes> data =
                KeyedArchiver::archivedData(std::make_shared<Forged>("WallpaperIDXPC", c.fields), true);
            ASSERT_TRUE(data.ok()) << c.name;
            // A step-by-step unarchiver is used, instead of unarchivedObject, so the failure
            // policy can be set before the root is decoded.
            Result<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReading(*data, withClasses(*runtime));
            ASSERT_TRUE(unarchiver.ok());
            unarchiver->setDecodingFailurePolicy(policy);
            plist::ObjectPtr object = unarchiver->decodeObject({"WallpaperIDXPC"}, plist::kRootObjectKey);
            EXPECT_EQ(object, nullptr) << c.name;
            ASSERT_TRUE(unarchiver->error().has_value()) << c.name;
            EXPECT_TRUE(isReadCorrupt(*unarchiver->error()))
                << c.name << ": " << unarchiver->error()->debugDescription();
        }
    }
    // The same forged form with a valid value decodes.
    Result<plist::ObjectPtr> fine =
        unarchive(*runtime,
                  std::make_shared<Forged>(
                      "WallpaperIDXPC", [&](KeyedArchiver& a) { a.encodeData(binary(valid), "value"); }),
                  "WallpaperIDXPC");
    ASSERT_TRUE(fine.ok()) << fine.error().debugDescription();
}

// ---------------------------------------------------------------------------
// Reply classes

std::uint32_t boxOf(const Instance& instance) {
    // Reads the 4-byte box at offset 8, the ivar offset checked in ClassTableAndLayouts. memcpy
    // avoids alignment and aliasing problems with the raw storage.
    std::uint32_t box;
    std::memcpy(&box, instance.storage().data() + 8, sizeof box);
    return box;
}

TEST(Framework, RemoteContextKeepsItsBox) {
    auto runtime = frameworkRuntime();
    const ClassObject& cls = *runtime->getClass("WallpaperRemoteContextXPC");
    std::shared_ptr<Instance> instance = createInstance(cls);
    // The top bit is set, so the value is above the signed 32-bit maximum. It must come back as
    // unsigned 4275878552, with no sign extension and no refusal.
    const std::uint32_t id = 0xfedcba98;
    std::memcpy(instance->storage().data() + 8, &id, sizeof id);

    Result<plist::ObjectPtr> back = unarchive(*runtime, instance, "WallpaperRemoteContextXPC");
    ASSERT_TRUE(back.ok()) << back.error().debugDescription();
    const auto& decoded = dynamic_cast<const Instance&>(**back);
    EXPECT_EQ(&decoded.objectClass(), &cls);
    EXPECT_EQ(boxOf(decoded), id);
    // Bytes 12 to 15, after the box, must stay zero, so decoding writes only the 4-byte slot.
    for (std::size_t i = 12; i < 16; ++i)
        EXPECT_EQ(decoded.storage()[i], 0);

    Reflection mirror = reflect(decoded);
    ASSERT_EQ(mirror.children.size(), 1u);
    EXPECT_EQ(mirror.children[0].label, "box");
    EXPECT_EQ(mirror.children[0].scalar, Scalar(id));
    EXPECT_EQ(mirror.description, "WallpaperRemoteContextXPC(box: 4275878552)");

    struct Case {
        const char* name;
        std::function<void(KeyedArchiver&)> fields;
    };
    // The box must be an integer key in the range 0 to 4294967295. 1 << 32 is 4294967296, one past
    // the top; -1 is below the bottom; a real or a string has the wrong type.
    const std::vector<Case> cases{
        {"no box", [](KeyedArchiver&) {}},
        {"box above 32 bits", [](KeyedArchiver& a) { a.encodeInt64(std::int64_t{1} << 32, "box"); }},
        {"negative box", [](KeyedArchiver& a) { a.encodeInt64(-1, "box"); }},
        {"box as real", [](KeyedArchiver& a) { a.encodeDouble(1.0, "box"); }},
        {"box as object", [](KeyedArchiver& a) { a.encodeString("1", "box"); }},
    };
    for (const Case& c : cases) {
        Result<plist::ObjectPtr> refused =
            unarchive(*runtime, std::make_shared<Forged>("WallpaperRemoteContextXPC", c.fields),
                      "WallpaperRemoteContextXPC");
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_TRUE(isReadCorrupt(refused.error())) << c.name;
    }
}

std::shared_ptr<IOSurface> patternSurface() {
    // A 5 by 3 surface with 4 bytes per pixel, so each row's pixels take 20 bytes; bytesPerRow may
    // be larger.
    Result<std::shared_ptr<IOSurface>> surface = IOSurface::create(5, 3, 4, IOSurface::kPixelFormatBGRA);
    EXPECT_TRUE(surface.ok()) << surface.error().debugDescription();
    if (!surface) return nullptr;
    std::shared_ptr<IOSurface> s = *surface;
    // Only the 20 pixel bytes of each row are written, each with y * 31 + x. For example, row 2,
    // byte 19 gets 81, so no value needs the uint8_t wrap. Padding past byte 20 is left as it is.
    for (std::size_t y = 0; y < s->height(); ++y)
        for (std::size_t x = 0; x < s->width() * 4; ++x)
            s->baseAddress()[y * s->bytesPerRow() + x] = static_cast<std::uint8_t>(y * 31 + x);
    return s;
}

std::shared_ptr<Instance> snapshotHolding(const ClassObject& cls, const std::shared_ptr<IOSurface>& surface) {
    // Stores a retained surface reference as raw bytes at offset 8, the rawValue slot. The test
    // below shows that freeing the instance releases that reference.
    std::shared_ptr<Instance> instance = createInstance(cls);
    void* reference = IOSurface::retain(surface);
    std::memcpy(instance->storage().data() + 8, &reference, sizeof reference);
    return instance;
}

std::shared_ptr<IOSurface> surfaceOf(const Instance& instance) {
    // Rebuilds a shared pointer from the pointer stored in the slot. SnapshotTravelsWithItsSurface
    // shows that dropping the result leaves the instance's own reference in place.
    void* reference;
    std::memcpy(&reference, instance.storage().data() + 8, sizeof reference);
    return IOSurface::fromRetained(reference);
}

TEST(Framework, SnapshotTravelsWithItsSurface) {
    auto runtime = frameworkRuntime();
    const ClassObject& cls = *runtime->getClass("WallpaperSnapshotXPC");
    std::shared_ptr<IOSurface> surface = patternSurface();
    ASSERT_NE(surface, nullptr);
    std::weak_ptr<IOSurface> watch = surface;
    std::shared_ptr<Instance> instance = snapshotHolding(cls, surface);

    Attachments sent;
    // Archiving inside the scope sends the surface's descriptor to the sent list, and the archive
    // records where to find it. Exactly one descriptor must be added.
    Result<Bytes> data = [&] {
        AttachmentScope scope(sent);
        return KeyedArchiver::archivedData(instance, true);
    }();
    ASSERT_TRUE(data.ok()) << data.error().debugDescription();
    ASSERT_EQ(sent.descriptors().size(), 1u);

    // The receiving side: its own list with the descriptors it was sent.
    Attachments received;
    // Moving the descriptors into a separate list stands for their transfer to the receiving
    // process, which decodes against its own list.
    received.descriptors() = std::move(sent.descriptors());
    Result<plist::ObjectPtr> back = [&] {
        AttachmentScope scope(received);
        return KeyedUnarchiver::unarchivedObject({"WallpaperSnapshotXPC"}, *data, withClasses(*runtime));
    }();
    ASSERT_TRUE(back.ok()) << back.error().debugDescription();
    const auto& decoded = dynamic_cast<const Instance&>(**back);
    std::shared_ptr<IOSurface> mapped = surfaceOf(decoded);
    ASSERT_NE(mapped, nullptr);
    // The decoded surface is a different object from the original. Only the first 20 bytes of each
    // row are compared, since row padding is never written.
    EXPECT_NE(mapped, surface);
    EXPECT_EQ(mapped->width(), 5u);
    EXPECT_EQ(mapped->height(), 3u);
    for (std::size_t y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(mapped->baseAddress() + y * mapped->bytesPerRow(),
                              surface->baseAddress() + y * surface->bytesPerRow(), 20),
                  0)
            << "row " << y;
    // The rawValue child prints as an optional surface with its width and height.
    EXPECT_EQ(reflect(decoded).description, "WallpaperSnapshotXPC(rawValue: Optional(IOSurface(5 x 3)))");

    // The instance's reference keeps the surface alive until it is freed.
    std::weak_ptr<IOSurface> watchMapped = mapped;
    mapped.reset();
    surface.reset();
    // After both local pointers are gone, the original surface is still held by the instance's
    // retained reference.
    EXPECT_FALSE(watch.expired());
    instance.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(watchMapped.expired());
    // Assigning an error to back destroys the decoded instance, which drops the last reference to
    // the mapped surface.
    back = Error();
    EXPECT_TRUE(watchMapped.expired());
}

TEST(Framework, SnapshotFaults) {
    auto runtime = frameworkRuntime();
    const ClassObject& cls = *runtime->getClass("WallpaperSnapshotXPC");

    // Archiving: no surface, no message to attach to.
    Attachments list;
    {
        // With a scope but no surface in the slot, archiving fails with invalid value.
        AttachmentScope scope(list);
        Result<Bytes> empty = KeyedArchiver::archivedData(createInstance(cls), true);
        ASSERT_FALSE(empty.ok());
        EXPECT_TRUE(empty.error().is(kCocoaErrorDomain, plist::kCoderInvalidValueError));
    }
    std::shared_ptr<IOSurface> surface = patternSurface();
    ASSERT_NE(surface, nullptr);
    // With a surface but no active attachment scope, there is nowhere to put the descriptor, so
    // archiving fails with the same error.
    Result<Bytes> outside = KeyedArchiver::archivedData(snapshotHolding(cls, surface), true);
    ASSERT_FALSE(outside.ok());
    EXPECT_TRUE(outside.error().is(kCocoaErrorDomain, plist::kCoderInvalidValueError));

    // A descriptor that is no surface: a plain file.
    cantovela::testing::TempDir dir("xpc-snapshot");
    Attachments withFile;
    {
        // A 4096-byte regular file attached as a descriptor: decoding must refuse it because it is
        // not a surface.
        std::FILE* file = std::fopen((dir / "plain").c_str(), "w+");
        ASSERT_NE(file, nullptr);
        std::fputs(std::string(4096, 'x').c_str(), file);
        std::fflush(file);
        ASSERT_TRUE(withFile.attach(::fileno(file)).has_value());
        std::fclose(file);
    }
    // A memfd not sealed against resizing.
    Attachments withUnsealed;
    {
        // A 4096-byte memfd without seals: decoding must refuse it even though it is shared memory
        // of a usable size.
        UniqueFd memfd(::memfd_create("unsealed", MFD_CLOEXEC));
        ASSERT_TRUE(memfd);
        ASSERT_EQ(::ftruncate(memfd.get(), 4096), 0);
        ASSERT_TRUE(withUnsealed.attach(memfd.get()).has_value());
    }
    Attachments withSurface;
    // The surface's own descriptor sits at index 0 of this list, so an index of 0 is valid and 1
    // is past the end.
    ASSERT_TRUE(withSurface.attach(surface->descriptor()).has_value());

    struct Case {
        const char* name;
        Attachments* list;
        std::function<void(KeyedArchiver&)> fields;
    };
    // Decoding requires rawValue to be an integer index from 0 up to but not including the
    // descriptor count, an active scope, and a descriptor that passes the surface check. Each case
    // breaks exactly one of these.
    const std::vector<Case> cases{
        {"no rawValue", &withSurface, [](KeyedArchiver&) {}},
        {"negative index", &withSurface, [](KeyedArchiver& a) { a.encodeInt64(-1, "rawValue"); }},
        {"index past the descriptors", &withSurface, [](KeyedArchiver& a) { a.encodeInt64(1, "rawValue"); }},
        {"rawValue as string", &withSurface, [](KeyedArchiver& a) { a.encodeString("0", "rawValue"); }},
        {"no message", nullptr, [](KeyedArchiver& a) { a.encodeInt64(0, "rawValue"); }},
        {"plain file", &withFile, [](KeyedArchiver& a) { a.encodeInt64(0, "rawValue"); }},
        {"unsealed memfd", &withUnsealed, [](KeyedArchiver& a) { a.encodeInt64(0, "rawValue"); }},
    };
    for (const Case& c : cases) {
        Result<Bytes> data =
            KeyedArchiver::archivedData(std::make_shared<Forged>("WallpaperSnapshotXPC", c.fields), true);
        ASSERT_TRUE(data.ok()) << c.name;
        // The scope is optional so the no-message case decodes with no attachment list at all.
        std::optional<AttachmentScope> scope;
        if (c.list) scope.emplace(*c.list);
        Result<plist::ObjectPtr> refused =
            KeyedUnarchiver::unarchivedObject({"WallpaperSnapshotXPC"}, *data, withClasses(*runtime));
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_TRUE(isReadCorrupt(refused.error())) << c.name << ": " << refused.error().debugDescription();
    }

    // The well-formed index with the surface decodes.
    Result<Bytes> data = KeyedArchiver::archivedData(
        std::make_shared<Forged>("WallpaperSnapshotXPC",
                                 [](KeyedArchiver& a) { a.encodeInt64(0, "rawValue"); }),
        true);
    ASSERT_TRUE(data.ok());
    // A control case: an index of 0 into the list that holds a real surface decodes, and the
    // surface keeps its width of 5.
    AttachmentScope scope(withSurface);
    Result<plist::ObjectPtr> fine =
        KeyedUnarchiver::unarchivedObject({"WallpaperSnapshotXPC"}, *data, withClasses(*runtime));
    ASSERT_TRUE(fine.ok()) << fine.error().debugDescription();
    EXPECT_EQ(surfaceOf(dynamic_cast<const Instance&>(**fine))->width(), 5u);
}

// ---------------------------------------------------------------------------
// Settings view models

Value url(const std::string& text) {
    // A URL in the tree is a dictionary with a "relative" string. The refusal cases show that a
    // bare string, an empty relative or a "base" entry are rejected.
    return Value(Dictionary{{"relative", text}});
}

Value oneCase(const char* name) {
    // An enumeration case is a one-key dictionary mapping the case name to an empty dictionary.
    // Unknown names, two keys or a payload are refused.
    return Value(Dictionary{{name, Dictionary{}}});
}

// The settings tree as the extension builds it.
Value settingsTree() {
    const std::string bundleId = "com.orelin.Cantovela.LiveWallpaper.Extension";
    const std::string choice = "cantovela-live-wallpaper";
    const std::string title = "Cantovela Live Wallpaper";
    Value icon = url("file:///Applications/Cantovela.app/Contents/Extensions/x.appex/Contents/Resources/"
                     "AppIcon-ui-256.png");
    Value thumbnail(Dictionary{{"image", Dictionary{{"url", icon}}}});
    Value choiceId(
        Dictionary{{"id", choice},
                   {"descriptor", Dictionary{{"provider", bundleId},
                                             {"identifier", choice},
                                             {"files", plist::Array{}},
                                             {"configuration", Bytes(choice.begin(), choice.end())}}}});
    Value item(Dictionary{{"id", choiceId},
                          {"localizedName", title},
                          {"thumbnail", thumbnail},
                          {"choice", Dictionary{{"id", choiceId},
                                                {"provider", bundleId},
                                                {"identifier", choice},
                                                {"name", title},
                                                {"localizedDescription", title},
                                                {"thumbnail", thumbnail},
                                                {"isDownloaded", true},
                                                {"options", plist::Array{}}}},
                          {"contentBadge", oneCase("dynamic")},
                          {"showInTopLevel", false},
                          {"sortOrder", 0},
                          {"disposability", oneCase("none")}});
    Value group(Dictionary{{"id", Dictionary{{"id", bundleId}}},
                           {"items", plist::Array{item}},
                           {"localizedName", "Cantovela"},
                           {"disposability", oneCase("none")},
                           {"sortOrder", 0},
                           {"sortID", Dictionary{{"id", "com.apple.wallpaper.aerials"}}},
                           {"shouldHideItemLabels", false}});
    return Value(Dictionary{{"desktop", Dictionary{{"groups", plist::Array{group}},
                                                   {"refreshPolicy", oneCase("default")},
                                                   {"isModificationDisabled", true}}}});
}

// The value at a dotted path ("desktop.groups.0.items.0.sortOrder").
Value* at(Value& root, const std::string& path) {
    // Walks the dotted path one part at a time: arrays take the part as an index, dictionaries as
    // a key. For "desktop.groups.0.sortOrder" it goes from the root dictionary to groups, then
    // element 0, then sortOrder. A missing key, an index out of range or a scalar in the middle
    // gives null.
    Value* node = &root;
    std::stringstream parts(path);
    std::string part;
    while (node && std::getline(parts, part, '.')) {
        if (plist::Array* array = node->asArray()) {
            // std::stoul throws on a part that is not a number, so array steps need numeric parts.
            std::size_t index = std::stoul(part);
            node = index < array->size() ? &(*array)[index] : nullptr;
        } else {
            node = node->asDictionary() ? node->asDictionary()->find(part) : nullptr;
        }
    }
    return node;
}

Value settingsWith(const std::string& path, std::optional<Value> replacement) {
    Value tree = settingsTree();
    // Splits at the last dot. "desktop.groups.0.sortOrder" gives the parent "desktop.groups.0" and
    // the key "sortOrder"; a path with no dot uses the root as the parent.
    auto dot = path.rfind('.');
    Value* parent = dot == std::string::npos ? &tree : at(tree, path.substr(0, dot));
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    EXPECT_NE(parent, nullptr) << path;
    if (!parent) return tree;
    if (plist::Array* array = parent->asArray()) {
        (*array)[std::stoul(key)] = std::move(*replacement);
    } else if (replacement) {
        parent->asDictionary()->set(key, std::move(*replacement));
    } else {
        EXPECT_TRUE(parent->asDictionary()->erase(key)) << path;
    }
    return tree;
}

// The settings archive as the extension makes it: its own class holding the
// tree, mapped onto the system class when unarchived.
std::shared_ptr<Forged> settingsArchive(Value tree) {
    // The tree is encoded as property-list objects under the WallpaperSettingsViewModels key. An
    // encoding failure is reported through failWithError, so the whole archive fails instead of
    // holding a partial object.
    return std::make_shared<Forged>("CantovelaWallpaperSettingsArchive", [tree](KeyedArchiver& archiver) {
        Result<void> encoded = archiver.encodeEncodable(tree, "WallpaperSettingsViewModels");
        if (!encoded) archiver.failWithError(encoded.error());
    });
}

// The result and the error are kept apart because, under setErrorAndReturn, a failed decode
// returns null and reports through the unarchiver's error.
struct SettingsDecode {
    plist::ObjectPtr object;
    std::optional<Error> error;
};

SettingsDecode decodeSettings(const Runtime& runtime, const plist::ObjectPtr& archive) {
    // The archive is written with the flag false here, unlike unarchive(), and the unarchiver
    // below is also set not to require secure coding.
    Result<Bytes> data = KeyedArchiver::archivedData(archive, false);
    EXPECT_TRUE(data.ok()) << data.error().debugDescription();
    if (!data) return {};
    Result<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReading(*data, withClasses(runtime));
    EXPECT_TRUE(unarchiver.ok());
    if (!unarchiver) return {};
    unarchiver->setRequiresSecureCoding(false);
    unarchiver->setDecodingFailurePolicy(plist::DecodingFailurePolicy::setErrorAndReturn);
    // Maps the extension's own class name onto the framework's settings class, so the forged
    // archive decodes as a WallpaperSettingsViewModelsXPC instance.
    unarchiver->setClass(runtime.decodableClass(*runtime.getClass("WallpaperSettingsViewModelsXPC")),
                         "CantovelaWallpaperSettingsArchive");
    // The error is read before finishDecoding so the result reflects the root decode alone.
    SettingsDecode result{unarchiver->decodeObject(plist::kRootObjectKey), unarchiver->error()};
    unarchiver->finishDecoding();
    return result;
}

TEST(Framework, SettingsViewModelsAcceptTheTreeAndArchiveItAgain) {
    auto runtime = frameworkRuntime();
    const ClassObject& cls = *runtime->getClass("WallpaperSettingsViewModelsXPC");
    // An empty message from the checker means the tree is accepted.
    EXPECT_EQ(checkSettingsViewModels(settingsTree()), "");

    // Accepted variants: no groups, several items, files and options filled.
    std::vector<Value> trees{
        settingsTree(), settingsWith("desktop.groups", Value(plist::Array{})),
        settingsWith("desktop.groups.0.items.0.choice.options", Value(plist::Array{"a", "b"})),
        settingsWith("desktop.groups.0.items.0.id.descriptor.files",
                     Value(plist::Array{url("file:///a.heic"), url("https://x.invalid/b")})),
        settingsWith("desktop.groups.0.sortOrder", Value(std::int64_t{-9}))};
    for (const Value& tree : trees) {
        SettingsDecode decoded = decodeSettings(*runtime, settingsArchive(tree));
        ASSERT_FALSE(decoded.error.has_value()) << decoded.error->debugDescription();
        ASSERT_NE(decoded.object, nullptr);
        const auto* instance = dynamic_cast<const Instance*>(decoded.object.get());
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(isKindOfClass(*instance, cls));
        ASSERT_TRUE(instance->tree().has_value());
        EXPECT_EQ(*instance->tree(), tree);

        // The object archives its tree under the same key; the archive
        // reads back the same tree, types kept.
        Result<plist::ObjectPtr> again =
            unarchive(*runtime, decoded.object, "WallpaperSettingsViewModelsXPC");
        ASSERT_TRUE(again.ok()) << again.error().debugDescription();
        const auto& second = dynamic_cast<const Instance&>(**again);
        EXPECT_EQ(*second.tree(), tree);
        Value secondTree = *second.tree();
        // Equal trees are not enough on their own: the configuration must still be binary data and
        // not a string after the second round.
        if (const Value* configuration =
                at(secondTree, "desktop.groups.0.items.0.id.descriptor.configuration")) {
            EXPECT_TRUE(configuration->isData());
        }
    }

    // Archiving an instance without a tree fails.
    Result<Bytes> empty = KeyedArchiver::archivedData(createInstance(cls), true);
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().is(kCocoaErrorDomain, plist::kCoderInvalidValueError));
}

TEST(Framework, SettingsViewModelsRefuseAnyWrongKeyOrType) {
    auto runtime = frameworkRuntime();
    struct Case {
        const char* path;
        std::optional<Value> replacement; // nothing: the key is removed
    };
    // Each case changes one place. It removes a required key, adds an unknown key, gives the wrong
    // type, or gives an unknown enumeration case. Some cases test integers: 1 << 63 is
    // 9223372036854775808, one past the signed 64-bit maximum, and the booleans and dates given
    // where integers are expected must be refused too.
    const std::vector<Case> cases{
        {"desktop", std::nullopt},
        {"desktop.refreshPolicy", std::nullopt},
        {"desktop.isModificationDisabled", std::nullopt},
        {"desktop.extra", Value(1)},
        {"desktop.isModificationDisabled", Value(1)},
        {"desktop.groups", Value(Dictionary{})},
        {"desktop.groups.0", Value("group")},
        {"desktop.groups.0.id", Value("com.orelin")},
        {"desktop.groups.0.id.extra", Value("x")},
        {"desktop.groups.0.sortOrder", Value(0.5)},
        {"desktop.groups.0.sortOrder", Value("0")},
        {"desktop.groups.0.sortOrder", Value(std::uint64_t{1} << 63)},
        {"desktop.groups.0.sortOrder", Value(false)},
        {"desktop.groups.0.shouldHideItemLabels", Value(0)},
        {"desktop.groups.0.localizedName", Value(Bytes{0x43})},
        {"desktop.groups.0.disposability", oneCase("some")},
        {"desktop.groups.0.disposability",
         Value(Dictionary{{"none", Dictionary{}}, {"dynamic", Dictionary{}}})},
        {"desktop.groups.0.disposability.none", Value(Dictionary{{"x", 1}})},
        {"desktop.groups.0.disposability", Value("none")},
        {"desktop.groups.0.sortID", std::nullopt},
        {"desktop.refreshPolicy", oneCase("never")},
        {"desktop.groups.0.items.0.contentBadge", oneCase("none")},
        {"desktop.groups.0.items.0.showInTopLevel", Value("false")},
        {"desktop.groups.0.items.0.thumbnail.image.url", Value("file:///icon.png")},
        {"desktop.groups.0.items.0.thumbnail.image.url", url("")},
        {"desktop.groups.0.items.0.thumbnail.image.url",
         Value(Dictionary{{"relative", "icon.png"}, {"base", url("file:///a/")}})},
        {"desktop.groups.0.items.0.thumbnail.image.extra", Value(1)},
        {"desktop.groups.0.items.0.thumbnail", oneCase("video")},
        {"desktop.groups.0.items.0.choice.isDownloaded", Value(1)},
        {"desktop.groups.0.items.0.choice.options", Value(plist::Array{Value(1)})},
        {"desktop.groups.0.items.0.choice.options", std::nullopt},
        {"desktop.groups.0.items.0.choice.name", std::nullopt},
        {"desktop.groups.0.items.0.choice.id.descriptor", std::nullopt},
        {"desktop.groups.0.items.0.id.descriptor.configuration", Value("cantovela-live-wallpaper")},
        {"desktop.groups.0.items.0.id.descriptor.files", Value(plist::Array{Value("file:///a")})},
        {"desktop.groups.0.items.0.id.descriptor.files", std::nullopt},
        {"desktop.groups.0.items.0.id.id", Value(plist::Array{})},
        {"desktop.groups.0.items.0.sortOrder", Value(plist::Date{0})},
        {"desktop.groups.0.items.0.extra", Value("x")},
    };
    for (const Case& c : cases) {
        Value tree = settingsWith(c.path, c.replacement);
        // The checker and a full decode must both refuse each case, and the decode must report
        // read-corrupt.
        EXPECT_NE(checkSettingsViewModels(tree), "") << c.path;
        SettingsDecode decoded = decodeSettings(*runtime, settingsArchive(tree));
        EXPECT_EQ(decoded.object, nullptr) << c.path;
        ASSERT_TRUE(decoded.error.has_value()) << c.path;
        EXPECT_TRUE(isReadCorrupt(*decoded.error)) << c.path << ": " << decoded.error->debugDescription();
    }

    // What the message names: the place of the fault.
    EXPECT_EQ(checkSettingsViewModels(settingsWith("desktop.groups.0.items.0.sortOrder", Value("0"))),
              "WallpaperSettingsViewModels.desktop.groups[0].items[0].sortOrder is not a 64-bit integer");
    EXPECT_EQ(checkSettingsViewModels(settingsWith("desktop.refreshPolicy", std::nullopt)),
              "WallpaperSettingsViewModels.desktop.refreshPolicy is missing");

    // The whole key missing, or a root that is no dictionary.
    for (const auto& archive :
         {std::make_shared<Forged>("CantovelaWallpaperSettingsArchive", [](KeyedArchiver&) {}),
          settingsArchive(Value(plist::Array{})), settingsArchive(Value("desktop"))}) {
        SettingsDecode decoded = decodeSettings(*runtime, archive);
        EXPECT_EQ(decoded.object, nullptr);
        ASSERT_TRUE(decoded.error.has_value());
        EXPECT_TRUE(isReadCorrupt(*decoded.error));
    }
}

// ---------------------------------------------------------------------------
// Loading the framework library

// The framework's place under a machine root.
std::filesystem::path frameworkFile(const std::filesystem::path& root) {
    // The leading character of the path is dropped so that operator/ appends it under the root;
    // joining an absolute path would replace the root entirely.
    return root / std::string(kWallpaperFrameworkPath).substr(1);
}

void install(const std::filesystem::path& root, const std::filesystem::path& library) {
    std::filesystem::create_directories(frameworkFile(root).parent_path());
    // copy_file with default options fails if the target exists, which is why the scenario removes
    // the placeholder file before installing.
    std::filesystem::copy_file(library, frameworkFile(root));
}

// The file of a library already loaded in this process.
std::filesystem::path loadedLibrary(const char* name) {
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, so nothing new is
    // mapped. The dlclose balances the reference this dlopen took. The result is an empty path
    // when the library is not loaded.
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return {};
    link_map* map = nullptr;
    std::filesystem::path path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) path = map->l_name;
    ::dlclose(handle);
    return path;
}

// Checks of loadFramework in a process of its own: the process's runtime
// starts with NSObject alone there. Returns the failures.
std::string loadScenario() {
    // Failures are collected as text rather than reported with gtest macros, because this runs in
    // a child process; the parent sees only the exit code and what the child writes to stderr.
    std::ostringstream failures;
    auto check = [&](bool condition, const std::string& what) {
        if (!condition) failures << "FAILED: " << what << "\n";
    };
    // Looks up every table name in the process-wide runtime, in table order, giving null for names
    // that are not registered.
    auto frameworkClasses = [] {
        std::vector<const ClassObject*> classes;
        for (const std::string& name : wallpaperFrameworkClassNames())
            classes.push_back(Runtime::shared().getClass(name));
        return classes;
    };
    auto noneRegistered = [&] {
        for (const ClassObject* cls : frameworkClasses())
            if (cls) return false;
        return true;
    };
    {
        // The root stays active until the end of this block. The expected error text shows that
        // loadFramework resolves kWallpaperFrameworkPath under it.
        cantovela::testing::TempMachineRoot root("xpc-framework");
        check(noneRegistered(), "a new process knows no framework class");

        // No file: the loader's own failure.
        Result<void> missing = loadFramework(kWallpaperFrameworkPath);
        check(!missing.ok(), "loading without the file fails");
        if (!missing.ok()) {
            // A missing file gives this code, and its description must contain the full path under
            // the root together with the loader's "No such file" text.
            check(missing.error().is(kCocoaErrorDomain, 3587),
                  "missing file: " + missing.error().debugDescription());
            check(missing.error().description.find(frameworkFile(root.path()).string()) !=
                          std::string::npos &&
                      missing.error().description.find("No such file") != std::string::npos,
                  "dlerror's text names the file: " + missing.error().description);
        }
        check(noneRegistered(), "a failed load registers nothing");

        // A file that is no library.
        std::filesystem::create_directories(frameworkFile(root.path()).parent_path());
        {
            std::FILE* file = std::fopen(frameworkFile(root.path()).c_str(), "w");
            std::fputs("not a library\n", file);
            std::fclose(file);
        }
        // A file that exists but cannot be loaded as a library fails with the same code as a
        // missing file and still gives a description.
        Result<void> notLibrary = loadFramework(kWallpaperFrameworkPath);
        check(!notLibrary.ok() && notLibrary.error().is(kCocoaErrorDomain, 3587) &&
                  !notLibrary.error().description.empty(),
              "a file that is no library fails to load");
        check(noneRegistered(), "a file that is no library registers nothing");

        // A library without the entry (one this process has loaded anyway),
        // in a root of its own: the loader remembers the path as that
        // library's name.
        {
            // A second root in an inner block: while it exists, the same framework path resolves
            // to the libm symlink instead of the first root's file.
            cantovela::testing::TempMachineRoot other("xpc-framework-libm");
            std::filesystem::path libm = loadedLibrary("libm.so.6");
            check(!libm.empty(), "libm is loaded");
            std::filesystem::create_directories(frameworkFile(other.path()).parent_path());
            std::filesystem::create_symlink(libm, frameworkFile(other.path()));
            // libm loads but lacks the registration entry, so the failure uses a different code
            // from a load failure, and its description names the entry symbol.
            Result<void> noEntry = loadFramework(kWallpaperFrameworkPath);
            check(!noEntry.ok() && noEntry.error().is(kCocoaErrorDomain, 3588) &&
                      noEntry.error().description.find("wallpaper_extension_kit_register") !=
                          std::string::npos,
                  "a library without the entry fails: " +
                      (noEntry.ok() ? std::string("loaded") : noEntry.error().debugDescription()));
            check(noneRegistered(), "a library without the entry registers nothing");
        }

        // The real library.
        std::filesystem::remove(frameworkFile(root.path()));
        install(root.path(), WALLPAPER_EXTENSION_KIT);
        Result<void> loaded = loadFramework(kWallpaperFrameworkPath);
        check(loaded.ok(),
              "the framework loads: " + (loaded.ok() ? std::string() : loaded.error().debugDescription()));
        std::vector<const ClassObject*> classes = frameworkClasses();
        // Every table name must be registered after a successful load, in the process-wide runtime
        // rather than in a test runtime.
        for (std::size_t i = 0; i < classes.size(); ++i)
            check(classes[i] != nullptr, wallpaperFrameworkClassNames()[i] + " is registered");
        const ClassObject* remote = Runtime::shared().getClass("WallpaperRemoteContextXPC");
        // The reply class loaded from the library must have the same 16-byte layout and box ivar
        // as the one registered directly.
        check(remote && remote->instanceSize() == 16 && remote->instanceVariable("box"),
              "the loaded reply class has its layout");
        Result<std::shared_ptr<Instance>> made =
            makeWrapped(Runtime::shared(), "WallpaperIDXPC", Reflection::structure("WallpaperID", {}));
        check(made.ok(), "the loaded classes make instances");

        // Twice: the classes stay the ones registered first.
        check(loadFramework(kWallpaperFrameworkPath).ok(), "loading again succeeds");
        check(frameworkClasses() == classes, "loading again registers nothing new");

        // Another copy of the library in another root: registered once still.
        {
            cantovela::testing::TempMachineRoot other("xpc-framework-copy");
            install(other.path(), WALLPAPER_EXTENSION_KIT);
            // A separate copy of the library in another root also loads without error but
            // registers no new classes, so registration happens once per process.
            check(loadFramework(kWallpaperFrameworkPath).ok(), "a second copy loads");
            check(frameworkClasses() == classes, "a second copy registers nothing new");
        }
    }
    // A root without the file fails again, loaded classes or not.
    {
        // After the earlier roots are gone, a fresh empty root still fails with the missing-file
        // code, even though classes are registered.
        cantovela::testing::TempMachineRoot empty("xpc-framework-empty");
        Result<void> missing = loadFramework(kWallpaperFrameworkPath);
        check(!missing.ok() && missing.error().is(kCocoaErrorDomain, 3587),
              "a missing file fails after an earlier load");
    }
    return failures.str();
}

TEST(FrameworkLoader, LoadsFromTheMachineRootOncePerProcess) {
    // The process's runtime is shared state: the checks run in a new
    // process of this program, whatever ran here before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit ends the child without running destructors or atexit handlers. It exits with 0
    // only when no check failed, and the failure lines on stderr show up in the parent's report.
    EXPECT_EXIT(
        {
            std::string failures = loadScenario();
            std::cerr << failures << std::flush;
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace plat::xpc
