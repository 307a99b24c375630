#pragma once
// The background manifest: "manifest.json" in the shared container's
// "wallpaper-background" folder names, per display, the staged file to show
// under the card and how to fit it. The host tool writes it whole; the
// extension's background layers and the host tool read it with the same
// rules (readManifest).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace plat {
class ImageSource;
}

namespace cantovela::background {

using plat::machine::Url;

// The app group whose container holds the background folder.
inline constexpr std::string_view BACKGROUND_APP_GROUP = "ZQ8R2MV6KT.com.orelin.Cantovela";
inline constexpr std::string_view BACKGROUND_FOLDER_NAME = "wallpaper-background";
inline constexpr std::string_view MANIFEST_FILE_NAME = "manifest.json";
// Largest manifest read; a larger file counts as no manifest.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 65536;
inline constexpr std::int64_t MANIFEST_VERSION = 1;
// Longest light/dark index text looked at (UTF-8 bytes).
inline constexpr std::size_t APPEARANCE_INDEX_MAX_BYTES = 65536;
// The XMP path of the light/dark index in an image's metadata.
inline constexpr std::string_view APPEARANCE_XMP_PATH = "apple_desktop:apr";

// A display's UUID text in upper case (the key of the manifest's displays),
// from the display's numeric id; nothing when the display has no UUID.
std::optional<std::string> displayKey(std::uint32_t displayID);

// One display's entry.
struct WallpaperBackground {
    enum class Kind { image, video };
    enum class Scaling { fill, fit, stretch, center };
    enum class Appearance { automatic, light, dark };

    Kind kind = Kind::image;
    std::string file;
    Scaling scaling = Scaling::fill;
    std::optional<std::string> previewFile;
    std::optional<bool> aerialVideo;
    std::optional<bool> dynamicAppearance;
    std::optional<Appearance> appearance;

    // All seven fields equal; an absent value never equals a present one.
    friend bool operator==(const WallpaperBackground&, const WallpaperBackground&) = default;

    // The app-group container's "wallpaper-background" folder (a folder
    // URL); nothing when the process has no such container, or its URL names
    // no file system path. Not created.
    static std::optional<Url> directory();

    // The file URL of `file` inside directory (its links resolved inside the
    // machine) when the name is one plain component ("." and ".." excluded)
    // naming a regular file that is not a symbolic link; nothing otherwise.
    std::optional<Url> resolvedURL(const Url& directory) const;

    // The light (light true) or dark image index from the base64 text of a
    // property list {"l": n, "d": n}, when 0 <= index < imageCount.
    static std::optional<std::size_t> appearanceIndex(std::string_view base64, bool light,
                                                      std::size_t imageCount);
    // The image of source to show for the wanted appearance: the index from
    // image 0's XMP at APPEARANCE_XMP_PATH, 0 when there is none usable.
    static std::size_t appearanceImageIndex(const plat::ImageSource& source, bool light);
};

// Raw values: the case names, matched exactly.
std::string_view rawValue(WallpaperBackground::Kind kind);
std::string_view rawValue(WallpaperBackground::Scaling scaling);
std::string_view rawValue(WallpaperBackground::Appearance appearance);
std::optional<WallpaperBackground::Kind> kindFromRawValue(std::string_view raw);
std::optional<WallpaperBackground::Scaling> scalingFromRawValue(std::string_view raw);
std::optional<WallpaperBackground::Appearance> appearanceFromRawValue(std::string_view raw);

// One whole manifest file.
struct WallpaperBackgroundManifest {
    std::int64_t version = MANIFEST_VERSION;
    // All 64 bits, never through a floating-point number.
    std::optional<std::uint64_t> revision;
    std::map<std::string, WallpaperBackground> displays;
    std::optional<std::map<std::string, std::string>> sourceIdentities;
    std::optional<std::vector<std::string>> missingPhotos;
    std::optional<std::vector<std::string>> shuffledDisplays;
    std::optional<std::vector<std::string>> unavailableDisplays;
    std::optional<std::vector<std::string>> storageFullDisplays;
    std::optional<std::vector<std::string>> systemDisplays;
    std::optional<std::vector<std::string>> unsettledDisplays;
    std::optional<std::vector<std::string>> verifiedLinkedSpaceDisplays;
    std::optional<std::vector<std::string>> tahoeStaticDisplays;

    friend bool operator==(const WallpaperBackgroundManifest&, const WallpaperBackgroundManifest&) = default;

    // The revision reported for this manifest (0 when absent).
    std::uint64_t reportedRevision() const { return revision.value_or(0); }

    // Strict decoding: unknown keys are ignored; a missing or null required
    // key fails with Cocoa 4865, a value of the wrong type (a negative,
    // fractional or out-of-range number included) or an enumeration text
    // that does not parse with Cocoa 4864, text that is not JSON with Cocoa
    // 4864 over the JSON error. Optional keys that are null are absent. The
    // version is not checked here (readManifest does).
    static plat::Result<WallpaperBackgroundManifest> decode(std::string_view json);

    // Compact JSON, fields in declaration order, absent fields left out.
    // Fails with Cocoa 4866 for a text that is not UTF-8.
    plat::Result<std::string> encode() const;
};

// The reading rules every reader applies: directory's (its links resolved
// inside the machine) "manifest.json" read
// whole (at most MANIFEST_MAX_BYTES), decoded, version 1. Nothing otherwise.
// The file is read on every call; content identical to a recent read of the
// same file is not decoded again.
std::optional<WallpaperBackgroundManifest> readManifest(const Url& directory);

// Whether the global defaults say light: false only for a non-empty
// dictionary whose "AppleInterfaceStyle" is the string "Dark" exactly.
bool isLightInterfaceStyle(const std::optional<plat::plist::Dictionary>& globalDefaults);

// isLightInterfaceStyle of the current user's global domain
// (".GlobalPreferences"). The domain's file is read again only when its
// device, inode, size or nanosecond modification time changed (or it was
// modified within the last second), so a call costs one stat.
bool globalLightAppearance();

} // namespace cantovela::background
