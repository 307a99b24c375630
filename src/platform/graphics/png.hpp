#pragma once
// PNG writing. Premultiplied RGBA8 images are written as 8-bit RGBA with
// straight alpha (a PNG file never holds premultiplied colour); Gray8 images
// as 8-bit grey. Decoding the file again gives back the same premultiplied
// pixels.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/core/result.hpp"
#include "platform/graphics/image.hpp"

namespace plat {

inline constexpr std::string_view kPngErrorDomain = "plat.graphics.PNG";
enum class PngError : std::int64_t {
    encodingFailed = 1,
};

// The PNG file of an image. Both functions fail with the loader's error when
// libpng cannot be loaded.
Result<std::vector<std::uint8_t>> pngData(const Image& image);

// Writes the PNG file of an image to `path` atomically: the file is written
// and flushed under a temporary name in the same folder, given `mode`, and
// renamed over `path`. On failure nothing is left behind and an existing
// file at `path` is untouched. File errors are reported as Cocoa file errors
// (write side).
Result<void> writePng(const Image& image, const std::filesystem::path& path, mode_t mode = 0644);

} // namespace plat
