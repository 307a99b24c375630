#pragma once
// Shared immutable images. An image is compared by identity: two images are
// "the same image" only when they are the same object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/graphics/color.hpp"

namespace plat {

enum class PixelFormat {
    rgba8Premultiplied, // 4 bytes per pixel: red, green, blue, alpha; colour premultiplied by alpha
    gray8,              // 1 byte per pixel, no alpha
};

inline constexpr std::size_t bytesPerPixel(PixelFormat f) { return f == PixelFormat::gray8 ? 1 : 4; }

// Largest side of any image made here, in pixels.
inline constexpr std::size_t kMaxImageSide = 32768;

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
public:
    // Takes the pixels as given. Rows are bytesPerRow apart (at least
    // width * bytesPerPixel); pixels.size() must hold height rows. Fails on
    // zero or oversized dimensions or a short buffer.
    static Result<ImageRef> make(std::size_t width, std::size_t height, PixelFormat format,
                                 std::vector<std::uint8_t> pixels, std::size_t bytesPerRow = 0,
                                 ColorSpace space = ColorSpace::sRGB);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    ColorSpace colorSpace() const { return space_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::span<const std::uint8_t> pixels() const { return pixels_; }
    const std::uint8_t* row(std::size_t y) const { return pixels_.data() + y * bytesPerRow_; }

private:
    Image() = default;
    std::size_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
    PixelFormat format_ = PixelFormat::rgba8Premultiplied;
    ColorSpace space_ = ColorSpace::sRGB;
    std::vector<std::uint8_t> pixels_;
};

} // namespace plat
