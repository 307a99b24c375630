#pragma once
// Cached renders: the wallpaper agent keeps rendered copies of desktop
// pictures in its cache folder, named
//   <sha256 hex of the picture URL's path>-<width>-<height>-0-<16 hex>.bmp
// The lookup finds the one render of a picture at a pixel size and proves it
// is a usable bitmap of that shape. Every failure gives nothing; nothing is
// logged or written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/machine/url.hpp"

namespace cantovela::staging {

using plat::machine::Url;

// Entries of the cache folder looked at before giving up.
inline constexpr std::size_t kMaxCacheFolderEntries = 20'000;
// Size of a render file in bytes.
inline constexpr std::uint64_t kMaxCachedRenderBytes = 268'435'456;
// Pixel size of a render: each side, and the pixel count.
inline constexpr std::int64_t kMaxCachedRenderSide = 16'384;
inline constexpr std::int64_t kMaxCachedRenderPixels = 32'000'000;
// Largest difference between the render's width / height and the request's.
inline constexpr double kCachedRenderAspectTolerance = 0.002;

// The name prefix of renders of picture at width x height pixels: the
// lower-case hex SHA-256 of the UTF-8 path of picture (taken as given),
// then "-<width>-<height>-0-". Empty when hashing fails.
std::string cachedRenderPrefix(const Url& picture, std::int64_t width, std::int64_t height);

// The URL of the render of picture at width x height in cacheFolder (a file
// URL of the folder, a real path under the machine root or a macOS path),
// or nothing: when width or height is below 1 (the folder is not touched),
// the folder is missing, not a folder or a symbolic link, cannot be listed
// or holds more than kMaxCacheFolderEntries visible entries; when no or
// several entries have the render's name; when the render is not a regular
// file of 1 to kMaxCachedRenderBytes bytes (links are not followed and
// FIFOs are never waited on), not a BMP, outside the pixel limits, of
// another aspect ratio, or not decodable. The result is cacheFolder with
// the render's name appended.
std::optional<Url> cachedImageRender(const Url& cacheFolder, const Url& picture, std::int64_t width,
                                     std::int64_t height);

// The lookup bound to one cache folder, as the stager takes it.
using CachedRenderLookup =
    std::function<std::optional<Url>(const Url& picture, std::int64_t width, std::int64_t height)>;
CachedRenderLookup cachedRenderLookup(Url cacheFolder);

} // namespace cantovela::staging
