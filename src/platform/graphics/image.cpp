#include "platform/graphics/image.hpp"

#include <string>

namespace plat {

Result<ImageRef> Image::make(std::size_t width, std::size_t height, PixelFormat format,
                             std::vector<std::uint8_t> pixels, std::size_t bytesPerRow, ColorSpace space) {
    const std::size_t minRow = width * bytesPerPixel(format);
    if (bytesPerRow == 0) bytesPerRow = minRow;
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return Error("plat.graphics", 1,
                     "Image size " + std::to_string(width) + "x" + std::to_string(height) + " is not allowed");
    if (bytesPerRow < minRow || pixels.size() < bytesPerRow * (height - 1) + minRow)
        return Error("plat.graphics", 2, "Image pixel buffer is too small");
    auto image = std::shared_ptr<Image>(new Image());
    image->width_ = width;
    image->height_ = height;
    image->bytesPerRow_ = bytesPerRow;
    image->format_ = format;
    image->space_ = space;
    image->pixels_ = std::move(pixels);
    return ImageRef(std::move(image));
}

} // namespace plat
