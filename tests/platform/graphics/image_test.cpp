/*
 * Tests that Image construction checks size, buffer length and row stride for each pixel format,
 * and that a BGRA image shares and keeps alive the buffer it is given. They also check that a BGRA
 * picture behaves like its RGBA twin through rgbaImage conversion, layer and frame-slot
 * compositing, filter rendering and PNG encoding. twinImages builds the matching pair of pictures
 * that the later tests compare. expectSamePixels then compares any two images channel by channel,
 * allowing a given tolerance.
 */
#include "platform/graphics/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/filters.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "platform/graphics/png.hpp"
#include "render_support.hpp"

namespace {

using namespace render_support;
using plat::Image;
using plat::ImageRef;
using plat::PixelFormat;

// A w x h picture with a different premultiplied colour per pixel, some of
// it translucent, in RGBA and in BGRA byte order (rows `pad` bytes longer
// than needed).
struct TwinImages {
    // rgba owns its bytes through Image::make, while bgra is built by makeBGRA from the shared
    // vector that bgraBuffer also points at.
    ImageRef rgba, bgra;
    std::shared_ptr<const std::vector<std::uint8_t>> bgraBuffer;
};

// With w = 5 and pad = 8, stride is 28 bytes: 20 bytes of pixels, then 8 padding bytes that stay
// zero in both buffers.
TwinImages twinImages(std::size_t w, std::size_t h, std::size_t pad = 0) {
    const std::size_t stride = w * 4 + pad;
    std::vector<std::uint8_t> rgba(stride * h, 0), bgra(stride * h, 0);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // Pixels where x + y is a multiple of 3, such as (0,0) and (1,2), get alpha 128, so
            // translucent pixels form a fixed diagonal pattern.
            const int a = (x + y) % 3 == 0 ? 128 : 255;
            // Each channel is scaled by a/255 so the stored values are premultiplied; at (2,1), a
            // = 128 and r = 85 * 128 / 255 = 42.
            const int r = int((x * 37 + y * 11) % 256) * a / 255, g = int((x * 5 + y * 53) % 256) * a / 255,
                      b = int((x * 91 + y * 7) % 256) * a / 255;
            std::uint8_t* p = rgba.data() + y * stride + x * 4;
            std::uint8_t* q = bgra.data() + y * stride + x * 4;
            p[0] = std::uint8_t(r), p[1] = std::uint8_t(g), p[2] = std::uint8_t(b), p[3] = std::uint8_t(a);
            // The BGRA buffer holds the same values with blue and red swapped, so both images
            // describe one picture.
            q[0] = std::uint8_t(b), q[1] = std::uint8_t(g), q[2] = std::uint8_t(r), q[3] = std::uint8_t(a);
        }
    TwinImages t;
    // The dereference assumes make succeeds, which holds because the sizes here always fit the
    // buffer.
    t.rgba = *Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(rgba), stride);
    t.bgraBuffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(bgra));
    t.bgra = *Image::makeBGRA(w, h, t.bgraBuffer, stride);
    return t;
}

// A tolerance of 0 demands identical pixels; worst tracks the largest single-channel difference
// over every pixel. The ASSERTs stop the comparison early when the sizes differ.
void expectSamePixels(const Image& a, const Image& b, int tolerance = 0) {
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    int worst = 0;
    for (std::size_t y = 0; y < a.height(); ++y)
        for (std::size_t x = 0; x < a.width(); ++x) {
            const auto p = cantovela::testing::pixel(a, x, y), q = cantovela::testing::pixel(b, x, y);
            worst = std::max(
                {worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
        }
    EXPECT_LE(worst, tolerance);
}

TEST(Image, MakeChecksSizeAndBufferForEveryFormat) {
    struct Case {
        std::size_t w, h, bufferBytes, bytesPerRow;
        PixelFormat format;
        bool ok;
    };
    const std::size_t huge = std::size_t(1) << 62;
    // A bytesPerRow of 0 means tightly packed rows; a 4x3 picture needs 48 bytes in 4-byte formats
    // and 12 in gray8. With 20-byte rows, the last row needs only its 16 pixel bytes, so 56 bytes
    // are enough and 55 are not.
    const Case cases[] = {
        {4, 3, 48, 0, PixelFormat::rgba8Premultiplied, true},
        {4, 3, 48, 0, PixelFormat::bgra8Premultiplied, true},
        {4, 3, 12, 0, PixelFormat::gray8, true},
        {4, 3, 47, 0, PixelFormat::bgra8Premultiplied, false},          // short by one byte
        {4, 3, 20 * 2 + 16, 20, PixelFormat::bgra8Premultiplied, true}, // last row without its padding
        {4, 3, 20 * 2 + 16 - 1, 20, PixelFormat::bgra8Premultiplied, false},
        {4, 3, 48, 12, PixelFormat::bgra8Premultiplied, false},   // row shorter than a line of pixels
        {4, 3, 48, huge, PixelFormat::bgra8Premultiplied, false}, // rows so far apart the size overflows
        {0, 3, 48, 0, PixelFormat::bgra8Premultiplied, false},
        {plat::kMaxImageSide + 1, 1, (plat::kMaxImageSide + 1) * 4, 0, PixelFormat::bgra8Premultiplied,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.bufferBytes << " bytes, rows "
                                        << c.bytesPerRow << " apart, format " << int(c.format));
        // Each case goes through both factories, one taking ownership of a vector and one
        // borrowing a shared buffer, and both must accept or refuse alike.
        auto made = Image::make(c.w, c.h, c.format, std::vector<std::uint8_t>(c.bufferBytes), c.bytesPerRow);
        EXPECT_EQ(made.ok(), c.ok);
        auto buffer = std::make_shared<const std::vector<std::uint8_t>>(c.bufferBytes);
        auto shared = Image::makeShared(c.w, c.h, c.format, buffer, *buffer, c.bytesPerRow);
        EXPECT_EQ(shared.ok(), c.ok);
        if (made.ok()) {
            EXPECT_EQ((*made)->format(), c.format);
            // The stored stride is the given one, or width times bytes per pixel when 0 was
            // passed.
            EXPECT_EQ((*made)->bytesPerRow(), c.bytesPerRow ? c.bytesPerRow : c.w * bytesPerPixel(c.format));
        }
    }
    // A null owner is refused by makeBGRA and by makeShared, even when a valid byte range is
    // passed.
    EXPECT_FALSE(Image::makeBGRA(1, 1, nullptr).ok());
    const std::uint8_t bytes[4] = {};
    EXPECT_FALSE(Image::makeShared(1, 1, PixelFormat::bgra8Premultiplied, nullptr, bytes).ok());
}

TEST(Image, BgraImageAdoptsTheSharedBufferAndKeepsItAlive) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{10, 20, 30, 255});
    const std::uint8_t* data = buffer->data();
    std::weak_ptr<std::vector<std::uint8_t>> watch = buffer;
    auto image = Image::makeBGRA(1, 1, std::move(buffer));
    ASSERT_TRUE(image.ok());
    // The same data pointer shows that the image reads the adopted vector in place.
    EXPECT_EQ((*image)->pixels().data(), data);
    EXPECT_FALSE(watch.expired());
    // The stored bytes 10, 20, 30 are read as blue, green and red, giving r = 30.
    EXPECT_EQ(cantovela::testing::pixel(**image, 0, 0), (Rgba{30, 20, 10, 255}));

    // Any owner works, a pool slot for example, through an aliasing pointer.
    struct Slot {
        std::uint8_t pixels[8] = {1, 2, 3, 255, 4, 5, 6, 255};
    };
    auto slot = std::make_shared<Slot>();
    std::weak_ptr<Slot> slotWatch = slot;
    // The Slot is the owner, and its pixels array is the byte range. Pixel 1 holds bytes 4, 5, 6,
    // which read back as r = 6.
    auto pooled = Image::makeShared(2, 1, PixelFormat::bgra8Premultiplied, slot, slot->pixels);
    ASSERT_TRUE(pooled.ok());
    slot.reset();
    EXPECT_FALSE(slotWatch.expired());
    EXPECT_EQ(cantovela::testing::pixel(**pooled, 1, 0), (Rgba{6, 5, 4, 255}));
    // Releasing both images lets both watched owners expire, which shows the images held the last
    // references.
    image->reset();
    pooled->reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(slotWatch.expired());
}

TEST(Image, RgbaImageConvertsOnlyWhenNeeded) {
    const auto twins = twinImages(5, 4, 8);
    // An image already in RGBA is returned as the same reference, with no new image made.
    auto same = plat::rgbaImage(twins.rgba);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, twins.rgba);

    auto converted = plat::rgbaImage(twins.bgra);
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ((*converted)->format(), PixelFormat::rgba8Premultiplied);
    // The converted image drops the 8-byte padding: 5 pixels times 4 bytes gives 20-byte rows.
    EXPECT_EQ((*converted)->bytesPerRow(), 20u);
    expectSamePixels(**converted, *twins.rgba);
    for (std::size_t y = 0; y < 4; ++y)
        EXPECT_EQ(std::memcmp((*converted)->row(y), twins.rgba->row(y), 20), 0);

    // A gray8 value expands to equal red, green and blue with opaque alpha, so 200 becomes (200,
    // 200, 200, 255).
    auto gray = *Image::make(2, 1, PixelFormat::gray8, {7, 200});
    auto grayRgba = plat::rgbaImage(gray);
    ASSERT_TRUE(grayRgba.ok());
    EXPECT_EQ(cantovela::testing::pixel(**grayRgba, 1, 0), (Rgba{200, 200, 200, 255}));
    EXPECT_FALSE(plat::rgbaImage(nullptr).ok());
}

// A BGRA image draws exactly as the same picture in RGBA does, whichever
// way the compositor reaches it.
TEST(ImageCompositor, BgraContentsDrawAsTheirRgbaTwin) {
    struct Case {
        const char* name;
        plat::ContentsGravity gravity;
        plat::ContentsFilter filter;
        double opacity;
        double rotation;
        bool rounded;
        std::size_t pad;
    };
    const Case cases[] = {
        {"nearest, upright", plat::ContentsGravity::resize, plat::ContentsFilter::nearest, 1, 0, false, 0},
        {"bilinear, scaled", plat::ContentsGravity::resizeAspect, plat::ContentsFilter::linear, 1, 0, false,
         0},
        {"translucent, padded rows", plat::ContentsGravity::center, plat::ContentsFilter::linear, 0.6, 0,
         false, 12},
        {"rotated, rounded clip", plat::ContentsGravity::resize, plat::ContentsFilter::linear, 1, 0.3, true,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto twins = twinImages(13, 9, c.pad);
        // Each draw builds a fresh 48x40 tree over a blue backdrop, varying only the contents
        // image, so any difference comes from the pixel order.
        auto draw = [&](const ImageRef& image) {
            auto root = makeRoot(48, 40);
            root->addSublayer(solid({0, 0, 48, 40}, plat::Color::rgb(0.2, 0.4, 0.9)));
            auto l = plat::Layer::make();
            l->setFrame({6, 5, 34, 28});
            l->setContents(image);
            l->setContentsGravity(c.gravity);
            l->setMagnificationFilter(c.filter);
            l->setOpacity(c.opacity);
            l->setAffineTransform(plat::AffineTransform::rotation(c.rotation));
            if (c.rounded) {
                l->setCornerRadius(6);
                l->setMasksToBounds(true);
            }
            root->addSublayer(l);
            return render(root, 48, 40);
        };
        auto fromRgba = draw(twins.rgba), fromBgra = draw(twins.bgra);
        ASSERT_TRUE(fromRgba && fromBgra);
        // A tolerance of 1 allows for rounding differences between the two drawing paths.
        expectSamePixels(*fromBgra, *fromRgba, 1);
        // The picture really is there: the middle differs from the backdrop.
        EXPECT_NE(at(*fromBgra, 24, 20), (Rgba{51, 102, 230, 255}));
    }
}

// A frame slot's frame is drawn straight into the frame being composited,
// over what lies below it, here under a rounded clip and group opacity.
TEST(ImageCompositor, BgraFrameInAFrameSlotDrawsAsItsRgbaTwin) {
    const auto twins = twinImages(17, 11, 8);
    // The one compositor is reused for every draw, so later renders go through scratch state kept
    // from earlier ones.
    plat::Compositor compositor;
    for (const double opacity : {1.0, 0.7}) {
        SCOPED_TRACE(opacity);
        auto draw = [&](const ImageRef& frame) {
            auto root = makeRoot(40, 30);
            root->addSublayer(solid({0, 0, 40, 30}, plat::Color::rgb(0.9, 0.3, 0.1)));
            auto holder = plat::Layer::make();
            holder->setFrame({3, 2, 34, 26});
            holder->setCornerRadius(7);
            holder->setMasksToBounds(true);
            holder->setOpacity(opacity);
            auto slotLayer = plat::FrameSlotLayer::make();
            // The slot layer's frame starts at (-2, -1) and overhangs the holder, so the rounded
            // mask clips its edges.
            slotLayer->setFrame({-2, -1, 36, 28});
            slotLayer->setContentsGravity(plat::ContentsGravity::resizeAspectFill);
            holder->addSublayer(slotLayer);
            holder->addSublayer(solid({20, 10, 5, 5}, plat::Color::rgb(0, 1, 0)));
            root->addSublayer(holder);
            // The frame is presented after the tree is built and before rendering.
            slotLayer->slot()->present(frame);
            return render(compositor, root, 40, 30);
        };
        auto fromRgba = draw(twins.rgba), fromBgra = draw(twins.bgra);
        ASSERT_TRUE(fromRgba && fromBgra);
        expectSamePixels(*fromBgra, *fromRgba, 1);
        EXPECT_EQ(at(*fromBgra, 22, 12), at(*fromRgba, 22, 12));
        // Drawn twice through the kept scratch pixels: the same again.
        auto again = draw(twins.bgra);
        ASSERT_TRUE(again);
        // A repeat render of the same BGRA frame must match the first with no tolerance.
        expectSamePixels(*again, *fromBgra, 0);
    }
}

TEST(ImageFilters, BgraBitmapIsReadInPlaceAsItsRgbaTwin) {
    const auto twins = twinImages(11, 7, 4);
    const auto bgra = plat::filters::FilterImage::fromImage(twins.bgra);
    // The filter image keeps the BGRA image itself as its source, with no converted copy.
    EXPECT_EQ(bgra.sourceImage(), twins.bgra);
    const plat::filters::Context context;
    const plat::Rect rect(0, 0, 11, 7);
    auto plain = context.render(bgra, rect, plat::ColorSpace::sRGB);
    ASSERT_TRUE(plain.ok());
    expectSamePixels(**plain, *twins.rgba);

    // Through a chain of filters as the glass uses them.
    auto chain = [&](const ImageRef& image) {
        // Scale by half, clamp, blur, adjust colour, then crop to 5x3; both twins must give
        // identical results.
        return plat::filters::FilterImage::fromImage(image)
            .transformed(plat::AffineTransform::scale(0.5, 0.5), true)
            .clampedToExtent()
            .gaussianBlur(1.5)
            .colorControls(1.4)
            .cropped({0, 0, 5, 3});
    };
    auto a = context.render(chain(twins.rgba), {0, 0, 5, 3}, plat::ColorSpace::sRGB);
    auto b = context.render(chain(twins.bgra), {0, 0, 5, 3}, plat::ColorSpace::sRGB);
    ASSERT_TRUE(a.ok() && b.ok());
    expectSamePixels(**b, **a);
}

TEST(ImagePng, BgraEncodesAsItsRgbaTwin) {
    const auto twins = twinImages(6, 5, 8);
    auto a = plat::pngData(*twins.rgba), b = plat::pngData(*twins.bgra);
    ASSERT_TRUE(a.ok() && b.ok());
    // The encoded PNG bytes must be identical, not merely decode to the same pixels.
    EXPECT_EQ(*a, *b);
}

} // namespace
