#pragma once
// The wallpaper settings choice: the one desktop choice the extension offers
// the system's wallpaper settings, handed over as an object of the wallpaper
// framework's class WallpaperSettingsViewModelsXPC.
//
// The view-model tree below mirrors what that class reads. It is encoded as a
// property-list value (records as dictionaries keyed by field name with every
// field present, cases without payload as {"<case>": {}}, a URL as
// {"relative": absolute URL text}), archived under the key
// "WallpaperSettingsViewModels" of a SettingsArchive root, and unarchived
// again with the root's class name mapped to the framework class, so the
// extension returns only an object the framework's own decoding accepted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/value.hpp"
#include "platform/xpc/runtime.hpp"

namespace cantovela::host {

namespace WallpaperSettingsChoice {

inline constexpr std::string_view SYSTEM_CLASS_NAME = "WallpaperSettingsViewModelsXPC";
inline constexpr std::string_view ARCHIVE_KEY = "WallpaperSettingsViewModels";
inline constexpr std::string_view ICON_RESOURCE = "AppIcon-ui-256";
inline constexpr std::string_view ICON_EXTENSION = "png";
inline constexpr std::string_view TITLE_KEY = "wallpaper.settings.choice.title";
inline constexpr std::string_view DEFAULT_TITLE = "Cantovela Live Wallpaper";
inline constexpr std::string_view CHOICE_IDENTIFIER = "cantovela-live-wallpaper";
inline constexpr std::string_view GROUP_NAME = "Cantovela";
inline constexpr std::string_view GROUP_SORT_ID = "com.apple.wallpaper.aerials";

// ---- Enumerations, one case each ----

// image(url:)
struct Thumbnail {
    plat::machine::Url url;
};
enum class Disposability { none };
enum class ContentBadge { dynamic };
// The case "default".
enum class RefreshPolicy { defaultPolicy };

// ---- Records, fields in declaration order ----

struct Identity {
    std::string provider;
    std::string identifier;
    std::vector<plat::machine::Url> files;
    plat::Bytes configuration;
};

struct ChoiceID {
    std::string id;
    Identity descriptor;
};

struct Choice {
    ChoiceID id;
    std::string provider;
    std::string identifier;
    std::string name;
    std::string localizedDescription;
    Thumbnail thumbnail;
    bool isDownloaded = false;
    std::vector<std::string> options;
};

struct Item {
    ChoiceID id;
    std::string localizedName;
    Thumbnail thumbnail;
    Choice choice;
    ContentBadge contentBadge = ContentBadge::dynamic;
    bool showInTopLevel = false;
    std::int64_t sortOrder = 0;
    Disposability disposability = Disposability::none;
};

struct GroupID {
    std::string id;
};

struct Group {
    GroupID id;
    std::vector<Item> items;
    std::string localizedName;
    Disposability disposability = Disposability::none;
    std::int64_t sortOrder = 0;
    GroupID sortID;
    bool shouldHideItemLabels = false;
};

struct Model {
    std::vector<Group> groups;
    RefreshPolicy refreshPolicy = RefreshPolicy::defaultPolicy;
    bool isModificationDisabled = false;
};

struct Models {
    Model desktop;
};

// ---- Encoded forms ----

// {"relative": absolute URL text}
plat::plist::Value encode(const plat::machine::Url& url);
// {"image": {"url": URL}}
plat::plist::Value encode(const Thumbnail& value);
// {"none": {}}, {"dynamic": {}}, {"default": {}}
plat::plist::Value encode(Disposability value);
plat::plist::Value encode(ContentBadge value);
plat::plist::Value encode(RefreshPolicy value);
plat::plist::Value encode(const Identity& value);
plat::plist::Value encode(const ChoiceID& value);
plat::plist::Value encode(const Choice& value);
plat::plist::Value encode(const Item& value);
plat::plist::Value encode(const GroupID& value);
plat::plist::Value encode(const Group& value);
plat::plist::Value encode(const Model& value);
plat::plist::Value encode(const Models& value);

// The one-choice tree: one group named "Cantovela" holding one item whose
// choice is "cantovela-live-wallpaper" of the provider bundleIdentifier,
// titled title, with icon as both thumbnails.
Models makeModels(const std::string& bundleIdentifier, const plat::machine::Url& icon,
                  const std::string& title);

// What makeSettingsViewModels works with besides the bundle.
struct Environment {
    // The class runtime holding the framework's classes; nullptr is
    // plat::xpc::Runtime::shared().
    plat::xpc::Runtime* runtime = nullptr;
    plat::plist::ArchiverOptions archiving;
};

// A new WallpaperSettingsViewModelsXPC object describing the choice, from the
// bundle's identifier, its "AppIcon-ui-256.png" resource and its localized
// title; nullptr (and one error line on the extension logger) when a
// prerequisite is missing, archiving fails or the framework class refuses
// the archive. Keeps no state between calls; safe from several threads.
std::shared_ptr<plat::plist::Object> makeSettingsViewModels(const plat::Bundle& bundle);
std::shared_ptr<plat::plist::Object> makeSettingsViewModels(const plat::Bundle& bundle,
                                                            const Environment& environment);

} // namespace WallpaperSettingsChoice

// The archive's root object: the view models under "WallpaperSettingsViewModels".
// Archived under the class name CantovelaWallpaperSettingsArchive; that class
// decodes to no object (initWithCoder: is not supported), so the archive only
// reads back through a mapping of the name to another class.
class SettingsArchive final : public plat::plist::Object {
  public:
    static constexpr std::string_view CLASS_NAME = "CantovelaWallpaperSettingsArchive";

    explicit SettingsArchive(WallpaperSettingsChoice::Models model) : model_(std::move(model)) {}

    const WallpaperSettingsChoice::Models& model() const { return model_; }

    std::string className() const override { return std::string(CLASS_NAME); }
    // encodeWithCoder:: nothing for a coder other than a keyed archiver;
    // otherwise the model's encoded form under "WallpaperSettingsViewModels",
    // an encoding error handed to the archiver's failWithError.
    void encode(plat::plist::Coder& coder) const override;

    // The class named CLASS_NAME in runtime, registered there on first use
    // (its decoding yields no object); nullptr when the runtime refuses it.
    static const plat::xpc::ClassObject* registerClass(plat::xpc::Runtime& runtime);

  private:
    WallpaperSettingsChoice::Models model_;
};

} // namespace cantovela::host
