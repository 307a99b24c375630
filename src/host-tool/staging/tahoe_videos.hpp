#pragma once
// The system's Tahoe wallpaper: which of its light or dark pictures a
// display shows, and the import of the matching downloaded video.
//
// A Tahoe choice has the provider "com.apple.NeptuneOneExtension" and an
// empty "Configuration"; anything else is not supported (code 3). The
// appearance comes from the display's "EncodedOptionValues" ("values" /
// "appearance" / "picker" / "_0" / "id": "automatic", "light" or "dark").
//
// The four videos lie in the extension's container, a protected folder: it
// opens only while the user's folder grant is held (wallpaper_folder_access),
// and a refusal there is code 5. Import errors carry the failure underneath
// and the video's macOS path as the error's file path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/encoding.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using plat::machine::Url;

// The folder of the two stills, a macOS path.
inline constexpr std::string_view kTahoeResourcesPath =
    "/System/Library/ExtensionKit/Extensions/NeptuneOneWallpaper.appex/Contents/Resources";
inline constexpr std::string_view kTahoeLightStill = "TahoeLight.heic";
inline constexpr std::string_view kTahoeDarkStill = "TahoeDark.heic";

// Option values are read only up to this many bytes.
inline constexpr std::size_t kMaxTahoeOptionValuesBytes = 65'536;
// Nesting accepted in the option values' property list.
inline constexpr std::size_t kMaxTahoeOptionValuesDepth = 64;

// Code 3 of "Cantovela.Background" with the Tahoe configuration message and
// nothing else.
plat::Error tahoeConfigurationError();

// Whether the display shows the dark video or still. The choice must be a
// non-empty dictionary with the Tahoe provider (exact) and a "Configuration"
// of zero bytes; absent or empty option values mean "automatic", which
// follows systemDark. Anything else fails with tahoeConfigurationError():
// option values over kMaxTahoeOptionValuesBytes or that are no property list
// (XML or binary) holding a non-empty dictionary with a "values" dictionary;
// an "appearance" that is no dictionary, without a "picker" / "_0" / "id"
// string, or whose id is not one of the three words. A "values" without
// "appearance" (or empty) means "automatic".
plat::Result<bool> tahoeAppearanceIsDark(const plat::plist::Dictionary& choice,
                                         const std::optional<plat::Bytes>& optionValues, bool systemDark);

// "Tahoe Light Landscape.mov", "Tahoe Dark Portrait.mov", ...
std::string tahoeVideoName(bool dark, bool portrait);

// The videos folder when no grant names it: home (a folder's file URL, either
// form) + the extension's "Videos" folder in its container.
Url defaultTahoeVideosFolder(const Url& home);

// The still the display falls back to: tahoeResources + TahoeDark.heic or
// TahoeLight.heic.
Url tahoeStillURL(const Url& tahoeResources, bool dark);

// The import error for a failed read of the video at filePath: code 4 when
// the failure is Cocoa 4 or 260 (tested first, whatever lies beneath); 5
// when it is Cocoa 257 or 513, or its underlying error is POSIX EPERM or
// EACCES; 6 otherwise. The failure goes underneath.
plat::Error tahoeImportError(const plat::Error& failure, std::string filePath);

// The URL of the display's downloaded Tahoe video, once it has been opened
// and a first byte read:
// 1. The appearance as tahoeAppearanceIsDark (its error returned unchanged).
// 2. The name from the appearance and orientation, in videosFolder (the
//    granted folder) or else in defaultTahoeVideosFolder(home).
// 3. The file (links resolved inside the machine root) is opened without
//    blocking through the protected-folder check; only a regular file is
//    read (a folder fails with POSIX EISDIR, a FIFO, socket or device with
//    POSIX EINVAL, none of them read), then one byte at most. Nothing read
//    is Cocoa 259.
// 4. Any failure of step 3 becomes tahoeImportError with the video's macOS
//    path.
// The descriptor is closed before this returns.
plat::Result<Url> importTahoeVideo(const plat::plist::Dictionary& choice,
                                   const std::optional<plat::Bytes>& optionValues, const Url& home,
                                   bool systemDark, bool portrait, const std::optional<Url>& videosFolder);

} // namespace cantovela::staging
