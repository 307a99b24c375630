/*
 * Builds immutable Image objects and converts them to RGBA8. Every constructor ends in makeShared,
 * which checks the dimensions and row layout through checkLayout and then keeps both the pixel
 * span and the shared owner that keeps those bytes alive; make and makeBGRA first wrap their
 * buffer in a shared owner. rgbaImage reads rows through Image::row, honouring the source stride,
 * and writes a packed copy that goes back through make.
 */
#include "platform/graphics/image.hpp"

#include <limits>
#include <string>

namespace plat {

namespace {

// bytesPerRow is in-out: 0 becomes the packed row length, so the caller sees the resolved stride.
// The buffer only has to reach the end of the last row's pixels, not a full stride: width 3 RGBA
// with bytesPerRow 16 and height 2 needs 16 * 1 + 12 = 28 bytes.
Result<void> checkLayout(std::size_t width, std::size_t height, PixelFormat format, std::size_t& bytesPerRow,
                         std::size_t available) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return Error("plat.graphics", 1,
                     "Image size " + std::to_string(width) + "x" + std::to_string(height) +
                         " is not allowed");
    const std::size_t minRow = width * bytesPerPixel(format);
    if (bytesPerRow == 0) bytesPerRow = minRow;
    // Bounding bytesPerRow by max / height keeps bytesPerRow * height, and so the smaller sum
    // after it, from overflowing. width * bytesPerPixel cannot overflow because width is at most
    // kMaxImageSide by then.
    if (bytesPerRow < minRow || bytesPerRow > std::numeric_limits<std::size_t>::max() / height ||
        available < bytesPerRow * (height - 1) + minRow)
        return Error("plat.graphics", 2, "Image pixel buffer is too small");
    return success();
}

} // namespace

Result<ImageRef> Image::makeShared(std::size_t width, std::size_t height, PixelFormat format,
                                   std::shared_ptr<const void> owner, std::span<const std::uint8_t> pixels,
                                   std::size_t bytesPerRow, ColorSpace space) {
    if (!owner || !pixels.data()) return Error("plat.graphics", 2, "Image pixel buffer is missing");
    // When called from make, checkLayout runs here a second time; bytesPerRow is already resolved
    // then, so it is checked as given.
    if (auto ok = checkLayout(width, height, format, bytesPerRow, pixels.size()); !ok) return ok.error();
    // The constructor is private, so the image is built with new rather than std::make_shared.
    auto image = std::shared_ptr<Image>(new Image());
    image->width_ = width;
    image->height_ = height;
    image->bytesPerRow_ = bytesPerRow;
    image->format_ = format;
    image->space_ = space;
    image->owner_ = std::move(owner);
    image->pixels_ = pixels;
    return ImageRef(std::move(image));
}

Result<ImageRef> Image::make(std::size_t width, std::size_t height, PixelFormat format,
                             std::vector<std::uint8_t> pixels, std::size_t bytesPerRow, ColorSpace space) {
    if (auto ok = checkLayout(width, height, format, bytesPerRow, pixels.size()); !ok) return ok.error();
    // Moving the vector into the shared buffer keeps its heap storage, so the span taken next
    // points at the bytes the image will keep alive. An empty vector never gets here, because
    // checkLayout rejects it as too small.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
    const std::span<const std::uint8_t> bytes(*buffer);
    return makeShared(width, height, format, std::move(buffer), bytes, bytesPerRow, space);
}

Result<ImageRef> Image::makeBGRA(std::size_t width, std::size_t height,
                                 std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                 std::size_t bytesPerRow, ColorSpace space) {
    if (!buffer) return Error("plat.graphics", 2, "Image pixel buffer is missing");
    // The span is taken before the call because buffer is moved in the same argument list, whose
    // evaluation order is unspecified.
    const std::span<const std::uint8_t> bytes(*buffer);
    return makeShared(width, height, PixelFormat::bgra8Premultiplied, std::move(buffer), bytes, bytesPerRow,
                      space);
}

Result<ImageRef> rgbaImage(const ImageRef& image) {
    if (!image) return Error("plat.graphics", 3, "No image to convert");
    // An image that is already RGBA comes back as the same object, with no copy.
    if (image->format() == PixelFormat::rgba8Premultiplied) return image;
    const std::size_t w = image->width(), h = image->height(), stride = w * 4;
    std::vector<std::uint8_t> out(stride * h);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* src = image->row(y);
        std::uint8_t* dst = out.data() + y * stride;
        // gray8 and bgra8Premultiplied are the only other formats, so the else branch handles
        // BGRA.
        if (image->format() == PixelFormat::gray8) {
            for (std::size_t x = 0; x < w; ++x, dst += 4) {
                dst[0] = dst[1] = dst[2] = src[x];
                dst[3] = 255;
            }
        } else {
            for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = src[3];
            }
        }
    }
    // bytesPerRow 0 lets make take the packed stride used above.
    return Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(out), 0, image->colorSpace());
}

} // namespace plat
