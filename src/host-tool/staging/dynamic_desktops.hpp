#pragma once
// Dynamic desktops: the style option of a dynamic-desktop choice, and the
// downloaded light/dark HEIC a choice stands for, found through its
// ".madesktop" descriptor and vetted without decoding any pixels.
//
// Only one kind is staged: a downloaded HEIC of exactly two top-level images
// whose image 0 carries an "apple_desktop:apr" index naming a different
// light and dark image. Solar and time-of-day desktops, and anything that
// cannot be verified, are refused with the staging's code 3; a valid
// descriptor whose picture is not there (not a regular file this process may
// open) gives code 4. Errors of the readers and decoders underneath are
// never passed on.
//
// URLs from the choice name macOS paths; the home and desktop-pictures
// folders may be given in either form (staging_paths.hpp). Every read is
// bounded and never blocks: the descriptor through plat::readFileBytes, the
// picture through one non-blocking open that must give a regular file.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using plat::machine::Url;

// The largest configuration, descriptor and style option read, in bytes
// (inclusive).
inline constexpr std::size_t kMaxDynamicPlistBytes = 65536;
// Nesting accepted in those property lists.
inline constexpr std::size_t kMaxDynamicPlistDepth = 32;
// The largest downloaded picture looked at, in bytes.
inline constexpr std::size_t kMaxDynamicPictureBytes = plat::kDefaultMaxImageSourceBytes;

// The system's desktop-pictures folder, a macOS path; the resolver passes its
// file URL as the folder descriptors must lie in.
inline constexpr std::string_view kDesktopPicturesPath = "/System/Library/Desktop Pictures";
// Where the downloaded pictures lie, below the home folder.
inline constexpr std::string_view kMobileAssetDesktopFolder =
    "Library/Application Support/com.apple.mobileAssetDesktop";
inline constexpr std::string_view kDescriptorExtension = "madesktop";

// The picture's XMP tags, as "prefix:name" paths.
inline constexpr std::string_view kSolarTag = "apple_desktop:solar";
inline constexpr std::string_view kTimeOfDayTag = "apple_desktop:h24";
inline constexpr std::string_view kAppearanceTag = "apple_desktop:apr";

// Code 3, "This dynamic wallpaper appearance is not supported."
plat::Error dynamicAppearanceError();
// Code 3, the dynamic desktop cannot keep its dynamic behaviour.
plat::Error dynamicBehaviorError();
// Code 4, the full dynamic desktop is not downloaded.
plat::Error dynamicNotDownloadedError();

// The style of a dynamic desktop from the display's "EncodedOptionValues":
// absent or empty data is automatic; otherwise a property list (any format,
// at most kMaxDynamicPlistBytes) whose "values" is a dictionary: without
// "style" automatic, else "style" / "picker" / "_0" / "id" must be exactly
// "automatic", "light" or "dark". Anything else fails with
// dynamicAppearanceError().
plat::Result<background::WallpaperBackground::Appearance>
dynamicStyle(const std::optional<plat::Bytes>& optionValues);

// The descriptor URL of a dynamic choice: its "Configuration" data (at most
// kMaxDynamicPlistBytes) is a dictionary of exactly "type"
// ("systemDesktopPicture") and "url" (a dictionary of exactly "relative", a
// string) whose text parses as a file URL with the extension "madesktop".
// Nothing otherwise.
std::optional<Url> dynamicDescriptorURL(const plat::plist::Dictionary& choice);

// The mobile asset id of a descriptor's bytes: a property-list dictionary (at
// most kMaxDynamicPlistBytes) with "isDynamic" true and "isSolar" false (both
// Booleans) and a "mobileAssetID" string equal to descriptorName (the file
// name without its extension), neither "." nor "..", without "/" (or NUL).
// Nothing otherwise.
std::optional<std::string> dynamicMobileAssetID(std::span<const std::uint8_t> descriptor,
                                                std::string_view descriptorName);

// Whether a picture of imageCount top-level images with image 0's XMP
// metadata is a light/dark pair: exactly two images, metadata present,
// neither the solar nor the time-of-day tag, and an appearance index whose
// light and dark images both exist and differ.
bool isLightDarkPicture(std::size_t imageCount, const std::optional<plat::XmpMetadata>& metadata);

// The downloaded HEIC of a dynamic choice, vetted: home (the user's home
// folder) + kMobileAssetDesktopFolder + "<mobile asset id>.heic", where the
// id comes from the descriptor that the choice names, which must lie
// directly in desktopPictures (both compared as macOS paths, "." and ".."
// resolved by text). Fails with dynamicBehaviorError() for any failed test
// of the choice, the descriptor or the picture, and with
// dynamicNotDownloadedError() when the picture is not a regular file this
// process may open.
plat::Result<Url> resolveDynamicDesktop(const plat::plist::Dictionary& choice, const Url& home,
                                        const Url& desktopPictures);

} // namespace cantovela::staging
