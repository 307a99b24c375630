// The wallpaper framework's classes: the wrappers of the agent's values, the
// two reply classes with their fixed layout, and the settings view models
// with their schema check.

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/graphics/io_surface.hpp"
#include "platform/plist/plist.hpp"
#include "platform/xpc/attachments.hpp"
#include "platform/xpc/runtime.hpp"

namespace plat::xpc {

namespace {

// Error code in the Cocoa domain that unsupported() attaches, used when a class name is not in the
// framework's list, is not registered, or is not a wrapper.
constexpr std::int64_t kFeatureUnsupportedError = 3328;
// Archive key of a wrapper's encoded value; reflect also uses it as the label of the one child it
// reports.
constexpr std::string_view kValueKey = "value";
// The wrapped value of one object, in bytes.
constexpr std::size_t kMaxWrappedValueBytes = 256 * 1024;
// Archive key of the settings tree, and also the root of every path that checkShape puts into its
// fault messages.
constexpr std::string_view kSettingsKey = "WallpaperSettingsViewModels";

// The three classes that get their own hooks; isWrapperName treats every other name as a wrapper,
// and those are archived through wrapperHooks.
constexpr std::string_view kRemoteContextClass = "WallpaperRemoteContextXPC";
constexpr std::string_view kSnapshotClass = "WallpaperSnapshotXPC";
constexpr std::string_view kSettingsClass = "WallpaperSettingsViewModelsXPC";

// The reply classes: NSObject's 8 bytes, then one slot.
constexpr std::size_t kReplyInstanceSize = 16;
// The slot begins right after NSObject's 8 bytes, so 8 + 8 = 16 bytes holds the 8-byte raw value;
// the 4-byte box uses only the first half of the slot.
constexpr std::size_t kSlotOffset = 8;
constexpr std::size_t kBoxSize = 4;
constexpr std::size_t kRawValueSize = 8;
// The settings class and the wrappers keep their state in the Instance's tree or wrapped value, so
// their storage needs nothing past NSObject's 8 bytes and declares no ivars.
constexpr std::size_t kPlainInstanceSize = 8;

Error unsupported(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kFeatureUnsupportedError, std::move(description));
}

// Used by the decode hooks: every bad or missing archived value is reported with the coder's
// read-corrupt code.
Error readCorrupt(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderReadCorruptError, std::move(description));
}

// Used by the encode hooks when an instance has nothing that can be archived or attached.
Error invalidValue(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderInvalidValueError, std::move(description));
}

// Checks only against the three special names, so any other string is true; makeWrapped checks
// membership in the class list before relying on this.
bool isWrapperName(std::string_view name) {
    return name != kRemoteContextClass && name != kSnapshotClass && name != kSettingsClass;
}

// Builds the description from the children's own descriptions, with a label and ": " before a
// child only when it has one. For example, class "X" with children labelled "a" ("1") and
// unlabelled ("2") gives "X(a: 1, 2)".
std::string describedChildren(const std::string& className, const std::vector<Reflection>& children) {
    std::string out = className + "(";
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ", ";
        if (children[i].label) out += *children[i].label + ": ";
        out += children[i].description;
    }
    return out + ")";
}

// ---- Wrappers ----

ClassObject::Hooks wrapperHooks(const std::string& className) {
    ClassObject::Hooks hooks;
    // An instance with no wrapped value cannot be archived; failWithError records the error on the
    // archiver and the hook writes no key.
    hooks.encode = [className](const Instance& instance, plist::KeyedArchiver& archiver) {
        if (!instance.wrapped()) {
            archiver.failWithError(invalidValue(className + " holds no value"));
            return;
        }
        // The wrapped value travels as one binary property list: an object
        // graph of it would cost an allocation per node each way.
        Result<Bytes> encoded = plist::write(reflectionToPlist(*instance.wrapped()), plist::Format::binary);
        if (!encoded) {
            archiver.failWithError(invalidValue(className + ": " + encoded.error().description));
            return;
        }
        archiver.encodeData(*encoded, kValueKey);
    };
    // Reverses encode: reads the data under "value", parses it as a property list within the
    // limits below, converts it back to a Reflection, and only then stores it.
    hooks.decode = [className](Instance& instance, plist::KeyedUnarchiver& coder) {
        std::optional<Bytes> bytes = coder.decodeData(kValueKey);
        if (!bytes) {
            // An error that decodeData already recorded is kept; this error is added only when the
            // coder has none.
            if (!coder.error()) coder.failWithError(readCorrupt(className + ": no value"));
            return false;
        }
        // Limits the property-list read so that oversized data cannot produce a large tree: at
        // most 256 KiB of input.
        plist::ReadOptions limits;
        limits.maxBytes = kMaxWrappedValueBytes;
        // A node nests its children two levels down (a dictionary, then an
        // array).
        limits.maxDepth = 2 * kMaxReflectionDepth + 2;
        // Allows 16 property-list nodes per reflection node, to cover the dictionaries, arrays and
        // scalars one reflection node turns into.
        limits.maxNodes = 16 * kMaxReflectionNodes;
        Result<plist::Value> tree = plist::read(*bytes, limits);
        if (!tree) {
            coder.failWithError(readCorrupt(className + ": " + tree.error().description));
            return false;
        }
        // A tree that parses but has no valid reflection shape is also reported as read-corrupt,
        // with the converter's description appended.
        Result<Reflection> value = reflectionFromPlist(*tree);
        if (!value) {
            coder.failWithError(readCorrupt(className + ": " + value.error().description));
            return false;
        }
        // The wrapped value is replaced only after every step has succeeded, so a failed decode
        // leaves it untouched.
        instance.setWrapped(std::move(*value));
        return true;
    };
    // Reports the wrapped value as one child labelled "value" and describes the instance as
    // "Class(description)", or "Class()" when it holds nothing.
    hooks.reflect = [className](const Instance& instance) {
        if (!instance.wrapped())
            return Reflection::classInstance(className, {}).describedAs(className + "()");
        std::string description = className + "(" + instance.wrapped()->description + ")";
        return Reflection::classInstance(className, {instance.wrapped()->labelled(std::string(kValueKey))})
            .describedAs(std::move(description));
    };
    return hooks;
}

// ---- WallpaperRemoteContextXPC ----

std::uint32_t readBox(const Instance& instance) {
    // memcpy reads the 4-byte box at offset 8 without alignment assumptions; the storage must be
    // at least kReplyInstanceSize bytes, which is the size the registration gives this class.
    std::uint32_t box = 0;
    std::memcpy(&box, instance.storage().data() + kSlotOffset, sizeof box);
    return box;
}

ClassObject::Hooks remoteContextHooks() {
    ClassObject::Hooks hooks;
    hooks.encode = [](const Instance& instance, plist::KeyedArchiver& archiver) {
        // The unsigned 32-bit box always fits in the int64 written here, so encoding cannot fail.
        archiver.encodeInt64(readBox(instance), "box");
    };
    hooks.decode = [](Instance& instance, plist::KeyedUnarchiver& coder) {
        // Reads the stored value directly rather than through a typed decode, so the range can be
        // checked. A missing key, a value for which asUInt64 gives nothing, or a value above
        // 4294967295 (for example 4294967296) fails the decode.
        const plist::Value* stored = coder.storedValue("box");
        std::optional<std::uint64_t> box = stored ? stored->asUInt64() : std::nullopt;
        if (!box || *box > std::numeric_limits<std::uint32_t>::max()) {
            coder.failWithError(
                readCorrupt(std::string(kRemoteContextClass) + ": \"box\" is no 32-bit context id"));
            return false;
        }
        std::uint32_t value = static_cast<std::uint32_t>(*box);
        std::memcpy(instance.storage().data() + kSlotOffset, &value, sizeof value);
        return true;
    };
    hooks.reflect = [](const Instance& instance) {
        std::vector<Reflection> children{Reflection::scalarValue(readBox(instance)).labelled("box")};
        std::string description = describedChildren(std::string(kRemoteContextClass), children);
        return Reflection::classInstance(std::string(kRemoteContextClass), std::move(children))
            .describedAs(std::move(description));
    };
    return hooks;
}

// ---- WallpaperSnapshotXPC ----

void* readRawValue(const Instance& instance) {
    // The slot holds a retained IOSurface reference, or null when none was set or destroy has
    // already run.
    void* reference = nullptr;
    std::memcpy(&reference, instance.storage().data() + kSlotOffset, sizeof reference);
    return reference;
}

ClassObject::Hooks snapshotHooks() {
    ClassObject::Hooks hooks;
    hooks.encode = [](const Instance& instance, plist::KeyedArchiver& archiver) {
        void* reference = readRawValue(instance);
        std::shared_ptr<IOSurface> surface = reference ? IOSurface::fromRetained(reference) : nullptr;
        if (!surface) {
            archiver.failWithError(invalidValue(std::string(kSnapshotClass) + " holds no IOSurface"));
            return;
        }
        // The surface does not go into the archive itself: its descriptor is attached to the
        // message currently being built, and only the index that attach returns is encoded.
        // Without a current message, encoding fails.
        Attachments* attachments = Attachments::current();
        if (!attachments) {
            archiver.failWithError(
                invalidValue(std::string(kSnapshotClass) + ": no message to attach the IOSurface to"));
            return;
        }
        std::optional<std::int64_t> index = attachments->attach(surface->descriptor());
        if (!index) {
            archiver.failWithError(
                invalidValue(std::string(kSnapshotClass) + ": the IOSurface cannot be attached"));
            return;
        }
        archiver.encodeInt64(*index, "rawValue");
    };
    hooks.decode = [](Instance& instance, plist::KeyedUnarchiver& coder) {
        const std::string prefix = std::string(kSnapshotClass) + ": ";
        const plist::Value* stored = coder.storedValue("rawValue");
        // A negative index is rejected here, before the attachments are asked for it.
        std::optional<std::int64_t> index = stored ? stored->asInt64() : std::nullopt;
        if (!index || *index < 0) {
            coder.failWithError(readCorrupt(prefix + "\"rawValue\" is no attachment index"));
            return false;
        }
        Attachments* attachments = Attachments::current();
        if (!attachments) {
            coder.failWithError(readCorrupt(prefix + "no message carries the IOSurface"));
            return false;
        }
        // Any failure to take the descriptor at this index is reported with its own description
        // after the class prefix.
        Result<UniqueFd> fd = attachments->take(*index);
        if (!fd) {
            coder.failWithError(readCorrupt(prefix + fd.error().description));
            return false;
        }
        Result<std::shared_ptr<IOSurface>> surface = IOSurface::fromDescriptor(std::move(*fd));
        if (!surface) {
            coder.failWithError(readCorrupt(prefix + surface.error().description));
            return false;
        }
        // retain produces the raw reference stored in the slot; the destroy hook balances it with
        // release.
        void* reference = IOSurface::retain(*surface);
        std::memcpy(instance.storage().data() + kSlotOffset, &reference, sizeof reference);
        return true;
    };
    // Zeroing the slot after the release means a second destroy, or a later reflect, sees null and
    // does nothing with the released reference.
    hooks.destroy = [](Instance& instance) {
        if (void* reference = readRawValue(instance)) {
            IOSurface::release(reference);
            std::memset(instance.storage().data() + kSlotOffset, 0, sizeof reference);
        }
    };
    // Shows the surface as an optional child labelled "rawValue": nil when the slot is empty,
    // otherwise an IOSurface node whose description reads, for example, "IOSurface(640 x 480)".
    hooks.reflect = [](const Instance& instance) {
        void* reference = readRawValue(instance);
        std::shared_ptr<IOSurface> surface = reference ? IOSurface::fromRetained(reference) : nullptr;
        std::optional<Reflection> value;
        if (surface) {
            Reflection node = Reflection::classInstance(
                "IOSurface",
                {Reflection::scalarValue(static_cast<std::int64_t>(surface->width())).labelled("width"),
                 Reflection::scalarValue(static_cast<std::int64_t>(surface->height())).labelled("height")});
            node.description = "IOSurface(" + std::to_string(surface->width()) + " x " +
                               std::to_string(surface->height()) + ")";
            value = std::move(node);
        }
        std::vector<Reflection> children{Reflection::optional(std::move(value)).labelled("rawValue")};
        std::string description = describedChildren(std::string(kSnapshotClass), children);
        return Reflection::classInstance(std::string(kSnapshotClass), std::move(children))
            .describedAs(std::move(description));
    };
    return hooks;
}

// ---- WallpaperSettingsViewModelsXPC ----

// The shape of the settings view-model tree: records are dictionaries with
// exactly their fields; a case of a one-case enumeration is a record with
// the case's name as its one field.
struct Shape {
    // string, boolean, integer and data check a scalar; url checks {"relative": text}; record
    // checks a dictionary with exactly its fields; array checks every element against element.
    enum class Kind { string, boolean, integer, data, url, record, array };
    Kind kind;
    // Only a record uses fields (name and shape, checked in this order), and only an array uses
    // element; the pointers refer to the statics in settingsShape.
    std::vector<std::pair<std::string_view, const Shape*>> fields;
    const Shape* element = nullptr;
};

// The shapes are function-local statics that are built once and live for the whole program, so the
// pointers between them stay valid. Each one is declared after the shapes it points to.
const Shape& settingsShape() {
    using K = Shape::Kind;
    static const Shape string{K::string, {}};
    static const Shape boolean{K::boolean, {}};
    static const Shape integer{K::integer, {}};
    static const Shape data{K::data, {}};
    static const Shape url{K::url, {}};
    // The payload of a case that has no values: a dictionary that must be empty, because the
    // record check rejects any key.
    static const Shape empty{K::record, {}};
    static const Shape strings{K::array, {}, &string};
    static const Shape urls{K::array, {}, &url};

    // A one-case enumeration, for example {"image": {"url": {"relative": "a.png"}}}, following the
    // case rule stated above Shape.
    static const Shape thumbnailImage{K::record, {{"url", &url}}};
    static const Shape thumbnail{K::record, {{"image", &thumbnailImage}}};
    static const Shape disposability{K::record, {{"none", &empty}}};
    static const Shape contentBadge{K::record, {{"dynamic", &empty}}};
    static const Shape refreshPolicy{K::record, {{"default", &empty}}};

    static const Shape identity{
        K::record,
        {{"provider", &string}, {"identifier", &string}, {"files", &urls}, {"configuration", &data}}};
    static const Shape choiceID{K::record, {{"id", &string}, {"descriptor", &identity}}};
    static const Shape groupID{K::record, {{"id", &string}}};
    static const Shape choice{K::record,
                              {{"id", &choiceID},
                               {"provider", &string},
                               {"identifier", &string},
                               {"name", &string},
                               {"localizedDescription", &string},
                               {"thumbnail", &thumbnail},
                               {"isDownloaded", &boolean},
                               {"options", &strings}}};
    static const Shape item{K::record,
                            {{"id", &choiceID},
                             {"localizedName", &string},
                             {"thumbnail", &thumbnail},
                             {"choice", &choice},
                             {"contentBadge", &contentBadge},
                             {"showInTopLevel", &boolean},
                             {"sortOrder", &integer},
                             {"disposability", &disposability}}};
    static const Shape items{K::array, {}, &item};
    static const Shape group{K::record,
                             {{"id", &groupID},
                              {"items", &items},
                              {"localizedName", &string},
                              {"disposability", &disposability},
                              {"sortOrder", &integer},
                              {"sortID", &groupID},
                              {"shouldHideItemLabels", &boolean}}};
    static const Shape groups{K::array, {}, &group};
    static const Shape model{
        K::record,
        {{"groups", &groups}, {"refreshPolicy", &refreshPolicy}, {"isModificationDisabled", &boolean}}};
    // The root: a dictionary whose only key is "desktop", holding one model.
    static const Shape models{K::record, {{"desktop", &model}}};
    return models;
}

// Empty when value has the shape; otherwise what is wrong, at path.
std::string checkShape(const plist::Value& value, const Shape& shape, const std::string& path) {
    using K = Shape::Kind;
    // Walks depth first and returns the first fault found, checking array elements by index and
    // record fields in declared order.
    switch (shape.kind) {
    case K::string:
        return value.isString() ? "" : path + " is not a string";
    case K::boolean:
        return value.isBool() ? "" : path + " is not a boolean";
    case K::integer:
        // A value passes only when asInt64 yields an integer; anything else, including a value
        // outside int64, fails.
        return value.asInt64() ? "" : path + " is not a 64-bit integer";
    case K::data:
        return value.isData() ? "" : path + " is not data";
    case K::url: {
        const plist::Dictionary* dict = value.asDictionary();
        const plist::Value* relative = dict ? dict->find("relative") : nullptr;
        // For example, {"relative": "x.heic"} passes, while {"relative": ""}, a non-string
        // "relative", or a second key beside it fails.
        if (!dict || dict->size() != 1 || !relative || !relative->isString() || relative->asString()->empty())
            return path + " is not a URL ({\"relative\": text})";
        return "";
    }
    case K::array: {
        const plist::Array* array = value.asArray();
        if (!array) return path + " is not an array";
        for (std::size_t i = 0; i < array->size(); ++i) {
            // Element paths grow as the walk descends, e.g.
            // "WallpaperSettingsViewModels.desktop.groups[2].items[0].id".
            std::string fault = checkShape((*array)[i], *shape.element, path + "[" + std::to_string(i) + "]");
            if (!fault.empty()) return fault;
        }
        return "";
    }
    case K::record: {
        const plist::Dictionary* dict = value.asDictionary();
        if (!dict) return path + " is not a dictionary";
        // The unknown-key pass runs first, so a dictionary with both an extra key and a missing
        // field reports the extra key.
        for (const auto& [key, member] : *dict) {
            bool known = false;
            for (const auto& field : shape.fields)
                known = known || field.first == key;
            if (!known) return path + " has an unexpected key \"" + key + "\"";
        }
        for (const auto& [name, fieldShape] : shape.fields) {
            std::string fieldPath = path + "." + std::string(name);
            const plist::Value* member = dict->find(name);
            if (!member) return fieldPath + " is missing";
            std::string fault = checkShape(*member, *fieldShape, fieldPath);
            if (!fault.empty()) return fault;
        }
        return "";
    }
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return path + " has an unknown shape";
}

ClassObject::Hooks settingsHooks() {
    ClassObject::Hooks hooks;
    hooks.encode = [](const Instance& instance, plist::KeyedArchiver& archiver) {
        // Without a tree there is nothing to encode, so the archive fails instead of writing an
        // absent key.
        if (!instance.tree()) {
            archiver.failWithError(invalidValue(std::string(kSettingsClass) + " holds no view models"));
            return;
        }
        // encodeEncodable's own error is recorded unchanged on the archiver.
        if (Result<void> encoded = archiver.encodeEncodable(*instance.tree(), kSettingsKey); !encoded)
            archiver.failWithError(encoded.error());
    };
    hooks.decode = [](Instance& instance, plist::KeyedUnarchiver& coder) {
        const std::string prefix = std::string(kSettingsClass) + ": ";
        // The tree is decoded and then checked against the schema before it is stored, so a
        // successful decode stores only a tree that passed checkShape.
        std::optional<plist::Value> tree = coder.decodeDecodable(kSettingsKey);
        if (!tree) {
            if (!coder.error())
                coder.failWithError(readCorrupt(prefix + "no \"" + std::string(kSettingsKey) + "\""));
            return false;
        }
        std::string fault = checkSettingsViewModels(*tree);
        if (!fault.empty()) {
            coder.failWithError(readCorrupt(prefix + fault));
            return false;
        }
        instance.setTree(std::move(*tree));
        return true;
    };
    return hooks;
}

} // namespace

// The path root is the archive key, so faults read like "WallpaperSettingsViewModels.desktop is
// missing"; an empty result means the tree matches.
std::string checkSettingsViewModels(const plist::Value& tree) {
    return checkShape(tree, settingsShape(), std::string(kSettingsKey));
}

// Fifteen names, each of which registerWallpaperFrameworkClass accepts; three have their own hooks
// and the other twelve are wrappers.
const std::vector<std::string>& wallpaperFrameworkClassNames() {
    static const std::vector<std::string> names{
        "WallpaperIDXPC",
        "WallpaperCreationRequestXPC",
        "WallpaperUpdateRequestXPC",
        "WallpaperRemoteContextXPC",
        "WallpaperSnapshotXPC",
        "WallpaperContentTypeSetXPC",
        "WallpaperChoiceIDXPC",
        "WallpaperChoiceIDsXPC",
        "WallpaperExtensionChoiceRequestXPC",
        "WallpaperChoiceRequestAdditionResultXPC",
        "WallpaperDebugRequestXPC",
        "WallpaperDebugResponseXPC",
        "WallpaperMigrationVersionXPC",
        "WallpaperSettingsViewModelsXPC",
        "AuditTokenXPC",
    };
    return names;
}

Result<void> registerWallpaperFrameworkClass(Runtime& runtime, std::string_view name) {
    const auto& names = wallpaperFrameworkClassNames();
    // Names outside the list are refused before any registration is attempted.
    if (std::find(names.begin(), names.end(), name) == names.end())
        return unsupported("no wallpaper framework class is named " + std::string(name));
    std::string className(name);
    // Picks the layout per class: the remote context and snapshot classes get 16-byte instances
    // with one ivar at offset 8 (4 and 8 bytes wide), and the rest get 8-byte instances with no
    // ivars.
    Result<const ClassObject*> registered = [&]() -> Result<const ClassObject*> {
        if (name == kRemoteContextClass)
            return runtime.registerClass(className, "NSObject", kReplyInstanceSize,
                                         {Ivar{"box", kSlotOffset, kBoxSize}}, remoteContextHooks());
        if (name == kSnapshotClass)
            return runtime.registerClass(className, "NSObject", kReplyInstanceSize,
                                         {Ivar{"rawValue", kSlotOffset, kRawValueSize}}, snapshotHooks());
        if (name == kSettingsClass)
            return runtime.registerClass(className, "NSObject", kPlainInstanceSize, {}, settingsHooks());
        return runtime.registerClass(className, "NSObject", kPlainInstanceSize, {}, wrapperHooks(className));
    }();
    // A failure from registerClass is passed on unchanged.
    if (!registered) return registered.error();
    return success();
}

Result<void> registerWallpaperFrameworkClasses(Runtime& runtime) {
    for (const std::string& name : wallpaperFrameworkClassNames()) {
        // Names that are already registered are skipped, so calling this again registers only the
        // missing ones. The loop stops at the first failure, and classes registered before it stay
        // registered.
        if (runtime.getClass(name)) continue;
        if (Result<void> registered = registerWallpaperFrameworkClass(runtime, name); !registered)
            return registered;
    }
    return success();
}

Result<std::shared_ptr<Instance>> makeWrapped(const Runtime& runtime, std::string_view className,
                                              Reflection value) {
    // Registration is checked first, so a name that is neither registered nor in the list is
    // reported as not registered.
    const ClassObject* cls = runtime.getClass(className);
    if (!cls) return unsupported("class " + std::string(className) + " is not registered");
    const auto& names = wallpaperFrameworkClassNames();
    // Even when registered, the remote context, snapshot and settings classes are refused here,
    // since their hooks do not use a wrapped value.
    if (std::find(names.begin(), names.end(), className) == names.end() || !isWrapperName(className))
        return unsupported("class " + std::string(className) +
                           " is no wrapper class of the wallpaper framework");
    // The new instance is returned with value already stored, so it can be archived through the
    // wrapper encode hook.
    std::shared_ptr<Instance> instance = createInstance(*cls);
    instance->setWrapped(std::move(value));
    return instance;
}

} // namespace plat::xpc
