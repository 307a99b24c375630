#pragma once
// Shared immutable images. An image is compared by identity: two images are
// "the same image" only when they are the same object.
//
// Pixel formats:
// - rgba8Premultiplied: the format every drawing here produces.
// - bgra8Premultiplied: Cairo's ARGB32 on a little-endian machine (bytes
//   blue, green, red, alpha), the layout of decoded video frames and
//   IOSurfaces. Colour is premultiplied by alpha as Cairo expects; opaque
//   content such as a video frame simply has alpha 255 everywhere. The
//   compositor and filters::FilterImage read these pixels in place; use
//   rgbaImage() where RGBA8 bytes are needed.
// - gray8: one opaque grey byte per pixel.
//
// An image's pixels are never written once it exists. They are either owned
// by the image (make) or adopted from a shared buffer that the image keeps
// alive (makeShared, makeBGRA); whoever made such a buffer must not write to
// it again while any image refers to it.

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
    bgra8Premultiplied, // 4 bytes per pixel: blue, green, red, alpha; colour premultiplied by alpha
};

inline constexpr std::size_t bytesPerPixel(PixelFormat f) {
    return f == PixelFormat::gray8 ? 1 : 4;
}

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

    // Adopts pixels that stay where they are: `pixels` lies in memory kept
    // alive by `owner` (a buffer, a pool slot, a mapping), which the image
    // holds for as long as it lives. Same checks as make(); a null owner or
    // a null data pointer fails too.
    static Result<ImageRef> makeShared(std::size_t width, std::size_t height, PixelFormat format,
                                       std::shared_ptr<const void> owner,
                                       std::span<const std::uint8_t> pixels, std::size_t bytesPerRow = 0,
                                       ColorSpace space = ColorSpace::sRGB);

    // A BGRA8 premultiplied image over a whole shared buffer, without a copy.
    static Result<ImageRef> makeBGRA(std::size_t width, std::size_t height,
                                     std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                     std::size_t bytesPerRow = 0, ColorSpace space = ColorSpace::sRGB);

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
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> pixels_;
};

// The image as RGBA8 premultiplied: the image itself when it already is one,
// otherwise a converted copy (grey becomes opaque grey, BGRA has red and blue
// exchanged). A null image fails.
Result<ImageRef> rgbaImage(const ImageRef& image);

} // namespace plat
