#pragma once
// The staging's view of a wallpaper store snapshot: which choice and which
// slot value are in force for a display, whether a choice is a shuffling
// picture folder or a picture this process cannot find, whether its provider
// can be staged, the picture a choice names, the strings inside a choice and
// how the picture is fitted. Source identities are in source_identity.hpp.
//
// The store is a snapshot dictionary; nothing here writes or keeps state.
// Keys are exact and case-sensitive, display keys included. A value of the
// wrong type anywhere along a key path counts as absent; nothing raises.
// Choices and slot values come back as copies, so they outlive the store.
//
// URLs from the store and the workspace name macOS paths: every look at the
// file system goes through staging_paths.hpp (links resolved inside the
// machine root).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using plat::machine::Url;
using Scaling = cantovela::background::WallpaperBackground::Scaling;

namespace provider {
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kImage = "com.apple.wallpaper.choice.image";
inline constexpr std::string_view kAerials = "com.apple.wallpaper.choice.aerials";
inline constexpr std::string_view kDynamic = "com.apple.wallpaper.choice.dynamic";
inline constexpr std::string_view kTahoe = "com.apple.NeptuneOneExtension";
} // namespace provider

// The providers the stager can stage, in this order.
inline constexpr std::string_view kImportableProviders[] = {
    provider::kDefault, provider::kImage, provider::kAerials, provider::kDynamic, provider::kTahoe};

// The system's default desktop picture, a macOS path.
inline constexpr std::string_view kDefaultDesktopPath = "/System/Library/CoreServices/DefaultDesktop.heic";

// Caps of decodeConfiguration, per call: data decoded inside decoded data at
// most this deep, bytes of data decoded and of strings collected together,
// values visited (decoded ones included), strings collected.
inline constexpr std::size_t kMaxConfigurationNesting = 8;
inline constexpr std::size_t kMaxConfigurationBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxConfigurationValues = std::size_t{1} << 22;
inline constexpr std::size_t kMaxConfigurationStrings = 65536;

// Property lists inside a choice ("Configuration", "EncodedOptionValues")
// are read with at most this many bytes.
inline constexpr std::size_t kMaxEmbeddedPlistBytes = std::size_t{32} << 20;

// A pointer for an optional dictionary: nullptr when absent.
inline const plat::plist::Dictionary* orNull(const std::optional<plat::plist::Dictionary>& d) {
    return d ? &*d : nullptr;
}

// The first dictionary of the entry's "Desktop" (else "Linked") slot value's
// "Content" / "Choices". A "Desktop" key of the wrong type gives absent; it
// does not fall back to "Linked".
std::optional<plat::plist::Dictionary> firstChoice(const plat::plist::Dictionary& entry);

// The display's choice in force: from its "Displays" entry, else
// "AllSpacesAndDisplays", else "SystemDefault". "Displays" counts only when
// every one of its values is a dictionary.
std::optional<plat::plist::Dictionary> currentChoice(const plat::plist::Dictionary& store,
                                                     std::string_view display);

// The slot value in force for the desktop ("Desktop", else "Linked") in the
// same three places; an entry whose slot value is missing or no dictionary
// passes on to the next place.
std::optional<plat::plist::Dictionary> desktopEntry(const plat::plist::Dictionary& store,
                                                    std::string_view display);

// An image-provider choice whose configuration has "type" "imageFolder".
bool isImageFolderChoice(const plat::plist::Dictionary* choice);

// The picture URL of an image-file choice when no file is at its place (not
// found, or a path component that is no folder); absent when the item exists
// (even where this process may not read it), the choice is no image-file
// choice, its URL text is no file URL, or the look fails otherwise.
std::optional<Url> unreadableImageFileURL(const plat::plist::Dictionary* choice);

// The symlink-resolved picture of a slot value's single, non-shuffling
// choice ("Shuffle" absent or "$null", exactly one element in "Choices")
// whose provider is in providers; else absent.
std::optional<Url> singleChoiceFileURL(const plat::plist::Dictionary* entry,
                                       const std::vector<std::string_view>& providers);

// True when the screen shows the display's own image-provider picture and
// not the linked all-Spaces one.
bool isVerifiedLinkedSpace(const plat::plist::Dictionary* desktopEntry,
                           const plat::plist::Dictionary* linkedEntry,
                           const std::optional<Url>& workspaceURL);

// The pictures a restore may show for a "Content" dictionary and a "Linked"
// slot value: standardized, links resolved, each once (zero to two URLs).
std::vector<Url> restoredBackgroundURLs(const plat::plist::Dictionary& content,
                                        const plat::plist::Dictionary* linkedEntry);

// The workspace's desktop image URL of a screen; absent when none is set or
// the state cannot be read.
std::optional<Url> desktopImageURL(const plat::machine::Display& screen);

// The workspace's desktop image options of a screen; absent when no picture
// is set or the state cannot be read.
std::optional<plat::plist::Dictionary> desktopImageOptions(const plat::machine::Display& screen);

// The choice's "Provider" when it is a string; nullptr for no choice or
// another type.
const std::string* providerOf(const plat::plist::Dictionary* choice);
inline const std::string* providerOf(const std::optional<plat::plist::Dictionary>& choice) {
    return providerOf(orNull(choice));
}
// Whether the choice's "Provider" is the string provider (compared exactly).
inline bool hasProvider(const plat::plist::Dictionary* choice, std::string_view provider) {
    const std::string* text = providerOf(choice);
    return text && *text == provider;
}
inline bool hasProvider(const std::optional<plat::plist::Dictionary>& choice, std::string_view provider) {
    return hasProvider(orNull(choice), provider);
}

// The choice's "Provider" is one of kImportableProviders.
bool isImportableProvider(const plat::plist::Dictionary* choice);

// The picture file a choice names: the default desktop picture for provider
// "default" (unchecked), else the first string in the choice that parses as
// a file URL whose file opens and starts like an image.
std::optional<Url> choiceFileURL(const plat::plist::Dictionary& choice);

// Every string inside a value, depth first: a string itself; data decoded as
// a property list, else as JSON (an object or array), else as UTF-8 text
// (one string; none when not UTF-8), a decoded value searched in turn;
// dictionary values in their order (keys not included) and array elements.
// Bounded by the kMaxConfiguration caps: what lies beyond them is not
// searched.
std::vector<std::string> decodeConfiguration(const plat::plist::Value& value);

// The fitting a slot value's "Content" / "EncodedOptionValues" names
// ("values" / "placement" / "picker" / "_0" / "id", any letter case): crop
// and fill, fit, stretch, center and centre. Absent otherwise.
std::optional<Scaling> scalingFromOptionValues(const plat::plist::Dictionary* slotValue);

// The fitting the workspace's desktop image options give: fill without
// options; scaling 1 stretch, 2 center; else clipping allowed fill, refused
// fit, unset fill.
Scaling scalingFromDesktopImageOptions(const plat::plist::Dictionary* options);

} // namespace cantovela::staging
