/*
 * Builds the desktop wallpaper settings choice as a property-list model and archives it under a
 * registered private class. It then decodes that archive with its class name mapped to the
 * system's class, and returns the decoded object only when the system decoder accepts it. The
 * encode overloads turn each model type into a dictionary keyed by field name, and turn enum cases
 * into one-key dictionaries with an empty payload. The archive class must be registered before
 * archiving. SettingsArchive::encode writes the encoded model under ARCHIVE_KEY. Every failure
 * logs one error and yields null.
 */
#include "extension/host/settings_choice.hpp"

#include <optional>
#include <utility>

#include "extension/host/extension_logger.hpp"

namespace cantovela::host {

namespace WallpaperSettingsChoice {

namespace {

using plat::plist::Array;
using plat::plist::Dictionary;
using plat::plist::Value;

// A case without payload: {"<case>": {}}.
Value emptyCase(const char* name) {
    // For example, emptyCase("none") gives {"none": {}}.
    return Value(Dictionary{{name, Value(Dictionary{})}});
}

// Each element goes through its type's own encode overload, so a vector of groups becomes an array
// of group dictionaries.
template <class T> Value encodeArray(const std::vector<T>& elements) {
    Array array;
    array.reserve(elements.size());
    for (const T& element : elements)
        array.push_back(encode(element));
    return Value(std::move(array));
}

// Strings stay plain string values rather than case dictionaries.
Value encodeStrings(const std::vector<std::string>& strings) {
    Array array;
    array.reserve(strings.size());
    for (const std::string& text : strings)
        array.emplace_back(text);
    return Value(std::move(array));
}

// "nil" or "Optional(<description>)", as an optional error prints.
std::string optionalDescription(const std::optional<plat::Error>& error) {
    if (!error) return "nil";
    return "Optional(" + error->debugDescription() + ")";
}

} // namespace

Value encode(const plat::machine::Url& url) {
    // The URL is stored under "relative" even though the string written is its absolute form.
    return Value(Dictionary{{"relative", Value(url.absoluteString())}});
}

Value encode(const Thumbnail& value) {
    return Value(Dictionary{{"image", Value(Dictionary{{"url", encode(value.url)}})}});
}

Value encode(Disposability value) {
    // The switch names the only enumerator and falls through to one return, so every value encodes
    // as {"none": {}}.
    switch (value) {
    case Disposability::none:
        break;
    }
    return emptyCase("none");
}

Value encode(ContentBadge value) {
    switch (value) {
    // The only case encodes as {"dynamic": {}}.
    case ContentBadge::dynamic:
        break;
    }
    return emptyCase("dynamic");
}

Value encode(RefreshPolicy value) {
    switch (value) {
    // The only case encodes as {"default": {}}, a name that differs from the enumerator's.
    case RefreshPolicy::defaultPolicy:
        break;
    }
    return emptyCase("default");
}

// The configuration bytes are stored as a value, not as a nested dictionary.
Value encode(const Identity& value) {
    return Value(Dictionary{
        {"provider", Value(value.provider)},
        {"identifier", Value(value.identifier)},
        {"files", encodeArray(value.files)},
        {"configuration", Value(value.configuration)},
    });
}

Value encode(const ChoiceID& value) {
    return Value(Dictionary{
        {"id", Value(value.id)},
        {"descriptor", encode(value.descriptor)},
    });
}

Value encode(const Choice& value) {
    return Value(Dictionary{
        {"id", encode(value.id)},
        {"provider", Value(value.provider)},
        {"identifier", Value(value.identifier)},
        {"name", Value(value.name)},
        {"localizedDescription", Value(value.localizedDescription)},
        {"thumbnail", encode(value.thumbnail)},
        {"isDownloaded", Value(value.isDownloaded)},
        {"options", encodeStrings(value.options)},
    });
}

Value encode(const Item& value) {
    return Value(Dictionary{
        {"id", encode(value.id)},
        {"localizedName", Value(value.localizedName)},
        {"thumbnail", encode(value.thumbnail)},
        {"choice", encode(value.choice)},
        {"contentBadge", encode(value.contentBadge)},
        {"showInTopLevel", Value(value.showInTopLevel)},
        {"sortOrder", Value(value.sortOrder)},
        {"disposability", encode(value.disposability)},
    });
}

Value encode(const GroupID& value) {
    return Value(Dictionary{{"id", Value(value.id)}});
}

Value encode(const Group& value) {
    return Value(Dictionary{
        {"id", encode(value.id)},
        {"items", encodeArray(value.items)},
        {"localizedName", Value(value.localizedName)},
        {"disposability", encode(value.disposability)},
        {"sortOrder", Value(value.sortOrder)},
        {"sortID", encode(value.sortID)},
        {"shouldHideItemLabels", Value(value.shouldHideItemLabels)},
    });
}

Value encode(const Model& value) {
    return Value(Dictionary{
        {"groups", encodeArray(value.groups)},
        {"refreshPolicy", encode(value.refreshPolicy)},
        {"isModificationDisabled", Value(value.isModificationDisabled)},
    });
}

Value encode(const Models& value) {
    return Value(Dictionary{{"desktop", encode(value.desktop)}});
}

Models makeModels(const std::string& bundleIdentifier, const plat::machine::Url& icon,
                  const std::string& title) {
    // The configuration bytes are the identifier's own characters, byte for byte.
    const std::string choiceIdentifier(CHOICE_IDENTIFIER);
    // One id and one thumbnail serve both the item and its choice.
    const ChoiceID choiceID{
        .id = choiceIdentifier,
        .descriptor =
            Identity{
                .provider = bundleIdentifier,
                .identifier = choiceIdentifier,
                .files = {},
                .configuration = plat::Bytes(choiceIdentifier.begin(), choiceIdentifier.end()),
            },
    };
    const Thumbnail thumbnail{.url = icon};

    // The choice's name and description both reuse the title, and the choice is marked as already
    // downloaded.
    Item item{
        .id = choiceID,
        .localizedName = title,
        .thumbnail = thumbnail,
        .choice =
            Choice{
                .id = choiceID,
                .provider = bundleIdentifier,
                .identifier = choiceIdentifier,
                .name = title,
                .localizedDescription = title,
                .thumbnail = thumbnail,
                .isDownloaded = true,
                .options = {},
            },
        .contentBadge = ContentBadge::dynamic,
        .showInTopLevel = false,
        .sortOrder = 0,
        .disposability = Disposability::none,
    };
    // The group's id is the bundle identifier, while its sort id comes from GROUP_SORT_ID.
    Group group{
        .id = GroupID{bundleIdentifier},
        .items = {std::move(item)},
        .localizedName = std::string(GROUP_NAME),
        .disposability = Disposability::none,
        .sortOrder = 0,
        .sortID = GroupID{std::string(GROUP_SORT_ID)},
        .shouldHideItemLabels = false,
    };
    // The model disables modification and holds exactly one group with one item.
    return Models{
        .desktop =
            Model{
                .groups = {std::move(group)},
                .refreshPolicy = RefreshPolicy::defaultPolicy,
                .isModificationDisabled = true,
            },
    };
}

std::shared_ptr<plat::plist::Object> makeSettingsViewModels(const plat::Bundle& bundle) {
    // The default Environment leaves the runtime and the archiving options unset, so the shared
    // runtime is used.
    return makeSettingsViewModels(bundle, Environment{});
}

std::shared_ptr<plat::plist::Object> makeSettingsViewModels(const plat::Bundle& bundle,
                                                            const Environment& environment) {
    namespace plist = plat::plist;
    const plat::Logger& log = extensionLogger();
    // An explicit runtime in the environment takes precedence over the shared one.
    plat::xpc::Runtime& runtime = environment.runtime ? *environment.runtime : plat::xpc::Runtime::shared();

    // Identifier, icon and the framework's class, in this order; the title
    // is looked up only once all three are there.
    const std::optional<std::string> identifier = bundle.bundleIdentifier();
    std::optional<std::filesystem::path> icon;
    // Each lookup runs only if the previous one succeeded, so a missing identifier, icon, class or
    // decodable class all end in the same single error.
    if (identifier) icon = bundle.urlForResource(ICON_RESOURCE, ICON_EXTENSION);
    const plat::xpc::ClassObject* systemClass = icon ? runtime.getClass(SYSTEM_CLASS_NAME) : nullptr;
    plist::ClassPtr systemDecoding = systemClass ? runtime.decodableClass(*systemClass) : nullptr;
    if (!systemDecoding) {
        log.error("Wallpaper settings choice prerequisites unavailable");
        return nullptr;
    }
    // If the key has no localization, the title falls back to DEFAULT_TITLE.
    const std::string title = bundle.localizedString(TITLE_KEY, DEFAULT_TITLE);

    // The archive's class must be known to the runtime so that the archive,
    // read without the mapping below, yields no root rather than an error.
    SettingsArchive::registerClass(runtime);
    auto archive = std::make_shared<SettingsArchive>(
        makeModels(*identifier, plat::machine::Url::fromFileSystemPath(*icon), title));
    // The class name is read before the archive is released by reset below.
    const std::string archiveClassName = archive->className();
    plat::Result<plat::Bytes> data =
        plist::KeyedArchiver::archivedData(archive, false, environment.archiving);
    archive.reset();
    if (!data) {
        log.error("Wallpaper settings choice encoding failed: %{public}s", data.error().debugDescription());
        return nullptr;
    }

    plist::UnarchiverOptions options;
    // The runtime's resolver lets the unarchiver find classes registered with that runtime.
    options.classes = runtime.resolver();
    plat::Result<plist::KeyedUnarchiver> unarchiver = plist::KeyedUnarchiver::forReading(*data, options);
    if (!unarchiver) {
        log.error("Wallpaper settings choice encoding failed: %{public}s",
                  unarchiver.error().debugDescription());
        return nullptr;
    }
    // Secure coding is off because SettingsArchive is registered without support for it. The
    // failure policy makes errors readable through error(). The class mapping makes the root
    // decode as the system's class rather than as SettingsArchive.
    unarchiver->setRequiresSecureCoding(false);
    unarchiver->setDecodingFailurePolicy(plist::DecodingFailurePolicy::setErrorAndReturn);
    unarchiver->setClass(systemDecoding, archiveClassName);

    plist::ObjectPtr object = unarchiver->decodeObject(plist::kRootObjectKey);
    // Acceptance needs all four conditions: a non-null root, kinds of both NSObject and the system
    // class, and no pending unarchiver error.
    const bool accepted = object && plat::xpc::isKindOfClass(*object, runtime.nsObject()) &&
                          plat::xpc::isKindOfClass(*object, *systemClass) && !unarchiver->error();
    if (!accepted) {
        log.error("Wallpaper settings choice rejected by the system decoder: %{public}s",
                  optionalDescription(unarchiver->error()));
        // Decoding is finished on both the rejecting and the accepting path before returning.
        unarchiver->finishDecoding();
        return nullptr;
    }
    log.log("Providing Cantovela desktop wallpaper settings choice");
    unarchiver->finishDecoding();
    return object;
}

} // namespace WallpaperSettingsChoice

void SettingsArchive::encode(plat::plist::Coder& coder) const {
    // Coders other than a keyed archiver get nothing written.
    plat::plist::KeyedArchiver* archiver = coder.asKeyedArchiver();
    if (!archiver) return;
    // A failed encoding is recorded on the archiver instead of being dropped.
    plat::Result<void> encoded = archiver->encodeEncodable(WallpaperSettingsChoice::encode(model_),
                                                           WallpaperSettingsChoice::ARCHIVE_KEY);
    if (!encoded) archiver->failWithError(encoded.error());
}

const plat::xpc::ClassObject* SettingsArchive::registerClass(plat::xpc::Runtime& runtime) {
    // An existing class is returned as is, so repeated calls register it only once.
    if (const plat::xpc::ClassObject* found = runtime.getClass(CLASS_NAME)) return found;
    plat::xpc::ClassObject::Hooks hooks;
    // initWithCoder: is not supported.
    hooks.decode = [](plat::xpc::Instance&, plat::plist::KeyedUnarchiver&) { return false; };
    // The class is registered as an NSObject subclass with NSObject's instance size, an empty
    // fourth argument and no secure coding.
    plat::Result<const plat::xpc::ClassObject*> registered =
        runtime.registerClass(std::string(CLASS_NAME), "NSObject", runtime.nsObject().instanceSize(), {},
                              std::move(hooks), /*supportsSecureCoding=*/false);
    if (registered) return *registered;
    // Another thread may have registered it in the meantime.
    return runtime.getClass(CLASS_NAME);
}

} // namespace cantovela::host
