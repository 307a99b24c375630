/*
 * Tests for the compositor: each test builds a layer tree with the render_support helpers, renders
 * it to an image, and samples pixels in the root's y-up point space. The tests cover placement and
 * rounding, masks, shadows, group opacity, gradients, image contents, shape and text layers. A
 * reused plat::Compositor reports through lastStats() what it rasterized or kept from earlier
 * frames. The incremental test checks that redrawing only the damage matches a fresh full render
 * byte for byte. Other tests cover unusable targets, absurd geometry, drawing into a caller's
 * cairo context, and a compositing thread that must only see whole transactions.
 */
#include "platform/graphics/compositor.hpp"

#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/graphics/transaction.hpp"
#include "render_support.hpp"

namespace {

using namespace render_support;
using plat::AffineTransform;
using plat::Color;
using plat::ContentsGravity;
using plat::Layer;
using plat::Path;
using plat::Point;
using plat::Rect;
using plat::Size;

// The colours the layers are filled with; kRed, kGreen and kBlue are the pixel values these fills
// are expected to produce.
const Color red = Color::rgb(1, 0, 0);
const Color green = Color::rgb(0, 1, 0);
const Color blue = Color::rgb(0, 0, 1);

// The block spans x 0..10 and y 0..5, so (1, 6) just above it and (11, 1) just right of it must
// stay clear, which places it in the lower-left corner.
TEST(Compositor, OriginIsAtTheLowerLeftAndYGrowsUp) {
    auto root = makeRoot(20, 20);
    root->addSublayer(solid({0, 0, 10, 5}, red));
    auto image = render(root, 20, 20);
    ASSERT_TRUE(image);
    EXPECT_EQ(at(*image, 1, 1), kRed);
    EXPECT_EQ(at(*image, 9, 4), kRed);
    EXPECT_EQ(at(*image, 1, 6), kClear);
    EXPECT_EQ(at(*image, 11, 1), kClear);
    // Row 0 of the buffer is the top: the red block sits in its last rows.
    EXPECT_EQ(image->row(19)[0], 255);
    // The first pixel of the top buffer row holds zero there, because the block reaches only 5 of
    // the 20 rows and they are at the bottom.
    EXPECT_EQ(image->row(0)[3], 0);
}

// The 40 x 20 pixel image at scale 2 is 20 x 10 points. The green sublayer at (0, 0, 5, 5) inside
// a root whose frame starts at (10, 0) covers points 10..15 by 0..5, which is pixels 20..30 by
// 0..10. The samples at x 21 and 29 are therefore inside it, and those at 19 and 31 fall just
// outside.
TEST(Compositor, RenderScaleAndRootGeometryApply) {
    auto root = makeRoot(10, 10);
    root->setPosition({15, 5}); // root frame now (10, 0, 10, 10)
    root->addSublayer(solid({0, 0, 5, 5}, green));
    auto image = render(root, 40, 20, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(at(*image, 21, 1), kGreen);
    EXPECT_EQ(at(*image, 29, 9), kGreen);
    EXPECT_EQ(at(*image, 19, 1), kClear);
    EXPECT_EQ(at(*image, 31, 1), kClear);
}

// Worked case with anchor (0, 0.5): the bar's left end sits at (10, 10) and it spans x 10..20. A
// quarter turn counter-clockwise about that end sends it up along x 9..11, y 10..20, so (10, 18)
// is red and (10, 2) is clear.
TEST(Compositor, TransformRotatesAboutTheAnchorPoint) {
    struct Case {
        Point anchor;
        Point inside;
        Point outside;
    };
    // A 10 x 2 bar at position (10, 10), turned a quarter counter-clockwise.
    const Case cases[] = {
        {{0.5, 0.5}, {10, 14}, {14, 10}}, // about its centre: vertical through (10, 10)
        {{0, 0.5}, {10, 18}, {10, 2}},    // about its left end: points up from (10, 10)
        {{1, 0.5}, {10, 2}, {10, 18}},    // about its right end: points down
    };
    // Each case builds its own root, so bars from earlier cases cannot show up in later images.
    for (const auto& c : cases) {
        auto root = makeRoot(20, 20);
        auto bar = solid({0, 0, 10, 2}, red);
        bar->setAnchorPoint(c.anchor);
        bar->setPosition({10, 10});
        bar->setAffineTransform(AffineTransform::rotation(std::numbers::pi / 2));
        root->addSublayer(bar);
        auto image = render(root, 20, 20);
        ASSERT_TRUE(image);
        // The cases differ only in the anchor's x, so that value is enough to tell them apart in a
        // failure message.
        SCOPED_TRACE(testing::Message() << "anchor " << c.anchor.x);
        // The sample points are whole numbers, and at scale 1 they serve directly as pixel
        // indices.
        EXPECT_EQ(at(*image, std::size_t(c.inside.x), std::size_t(c.inside.y)), kRed);
        EXPECT_EQ(at(*image, std::size_t(c.outside.x), std::size_t(c.outside.y)), kClear);
    }
}

// The blue sublayer overhangs the box by 10 on every side. Pixel (0, 0) lies about 22.6 from the
// corner arc's centre at (16, 16), which is more than the radius 16, so the rounded clip removes
// it. The edge middle at (20, 0) stays inside.
TEST(Compositor, MasksToBoundsClipsSublayersAndContentsToTheRoundedBounds) {
    auto root = makeRoot(40, 40);
    auto box = Layer::make();
    box->setFrame({0, 0, 40, 40});
    box->setCornerRadius(16);
    box->setMasksToBounds(true);
    box->addSublayer(solid({-10, -10, 60, 60}, blue));
    root->addSublayer(box);
    auto image = render(root, 40, 40);
    ASSERT_TRUE(image);
    EXPECT_EQ(at(*image, 0, 0), kClear);
    EXPECT_EQ(at(*image, 39, 39), kClear);
    EXPECT_EQ(at(*image, 20, 20), kBlue);
    EXPECT_EQ(at(*image, 20, 0), kBlue); // edge middle is inside
    // Without clipping the sublayer covers the corners too.
    box->setMasksToBounds(false);
    image = render(root, 40, 40);
    EXPECT_EQ(at(*image, 0, 0), kBlue);
}

// The corner radius alone rounds the red background: (0, 39) is in the cut-off top-left corner,
// while (20, 39), the middle of the top edge, is still filled.
TEST(Compositor, BackgroundIsRoundedByTheCornerRadiusEvenWithoutClipping) {
    auto root = makeRoot(40, 40);
    auto box = solid({0, 0, 40, 40}, red);
    box->setCornerRadius(16);
    root->addSublayer(box);
    auto image = render(root, 40, 40);
    EXPECT_EQ(at(*image, 0, 39), kClear);
    EXPECT_EQ(at(*image, 20, 39), kRed);
}

// The mask's opaque black half covers x 0..10, and its half-alpha black part covers the
// upper-right quarter, x 10..20 and y 5..10 in y-up space. The lower-right quarter has no mask at
// all.
TEST(Compositor, MaskKeepsOnlyWhereTheMaskSubtreeHasAlpha) {
    auto root = makeRoot(20, 10);
    auto layer = solid({0, 0, 20, 10}, red);
    auto mask = Layer::make();
    mask->setFrame({0, 0, 20, 10});
    mask->addSublayer(solid({0, 0, 10, 10}, Color::black(1)));
    mask->addSublayer(solid({10, 5, 10, 5}, Color::black(0.5)));
    layer->setMask(mask);
    root->addSublayer(layer);
    auto image = render(root, 20, 10);
    ASSERT_TRUE(image);
    EXPECT_EQ(at(*image, 3, 3), kRed);                                           // full mask
    EXPECT_EQ(at(*image, 15, 2), kClear);                                        // no mask
    // Half alpha applied to opaque red gives premultiplied (127.5, 0, 0, 127.5), which near()
    // accepts as 128.
    EXPECT_TRUE(near(at(*image, 15, 8), {128, 0, 0, 128})) << at(*image, 15, 8); // half mask
    // The mask is not inserted into the tree as a sublayer, so it has no superlayer.
    EXPECT_EQ(mask->superlayer(), nullptr);
}

TEST(Compositor, ShadowFollowsTheOffsetWithPositiveYUp) {
    // Layer in the middle; a negative y offset puts the shadow below it.
    for (double dy : {-6.0, 6.0}) {
        auto root = makeRoot(40, 40);
        auto box = solid({15, 15, 10, 10}, red);
        box->setShadowOpacity(1);
        // A zero radius leaves the shadow edges hard, so opaque blue can be compared exactly.
        box->setShadowRadius(0);
        box->setShadowOffset({0, dy});
        box->setShadowColor(Color::rgb(0, 0, 1));
        root->addSublayer(box);
        auto image = render(root, 40, 40);
        ASSERT_TRUE(image);
        SCOPED_TRACE(dy);
        const Rgba below = at(*image, 20, 12), above = at(*image, 20, 27);
        if (dy < 0) {
            EXPECT_EQ(below, kBlue);
            EXPECT_EQ(above, kClear);
        } else {
            EXPECT_EQ(above, kBlue);
            EXPECT_EQ(below, kClear);
        }
        EXPECT_EQ(at(*image, 20, 20), kRed); // the layer covers its own shadow
    }
}

// The shadow path matches the bounds, x 20..40. Blurring that step leaves about half alpha right
// at its edge (x 20), less 5 points outside it (x 15), full alpha in the middle, and none 18
// points away (x 2).
TEST(Compositor, ShadowIsBlurredAndAShadowPathReplacesTheLayerShape) {
    auto root = makeRoot(60, 60);
    auto box = Layer::make(); // draws nothing itself
    box->setFrame({20, 20, 20, 20});
    box->setShadowOpacity(1);
    box->setShadowRadius(6);
    box->setShadowOffset({0, 0});
    box->setShadowPath(Path::rect({0, 0, 20, 20}));
    root->addSublayer(box);
    auto image = render(root, 60, 60);
    ASSERT_TRUE(image);
    const int centre = at(*image, 30, 30).a;
    const int edge = at(*image, 20, 30).a;
    const int outside = at(*image, 15, 30).a;
    EXPECT_GT(centre, 240);
    EXPECT_NEAR(edge, 128, 20);
    EXPECT_GT(outside, 0);
    EXPECT_LT(outside, edge);
    EXPECT_EQ(at(*image, 2, 30).a, 0);
    // Without a path (and with nothing drawn) there is no shadow.
    box->setShadowPath(std::nullopt);
    image = render(root, 60, 60);
    EXPECT_EQ(at(*image, 30, 30), kClear);
}

// The parent has half opacity. Its red child spans x 0..15 and its blue child x 5..20, so they
// overlap on x 5..15.
TEST(Compositor, GroupOpacityCompositesTheSubtreeAsOne) {
    auto build = [](bool group) {
        auto root = makeRoot(20, 10);
        auto parent = Layer::make();
        parent->setFrame({0, 0, 20, 10});
        parent->setOpacity(0.5f);
        parent->setAllowsGroupOpacity(group);
        parent->addSublayer(solid({0, 0, 15, 10}, red));
        parent->addSublayer(solid({5, 0, 15, 10}, blue));
        root->addSublayer(parent);
        return root;
    };
    auto grouped = render(build(true), 20, 10);
    auto separate = render(build(false), 20, 10);
    ASSERT_TRUE(grouped && separate);
    // Overlap: as a group only the top (blue) shows at half alpha; separately
    // the red underneath shows through.
    EXPECT_TRUE(near(at(*grouped, 10, 5), {0, 0, 128, 128})) << at(*grouped, 10, 5);
    // Without grouping, each child gets alpha 0.5 on its own. Blue gives b 128, red shows through
    // beneath it at 0.5 × 0.5 for r 64, and the total alpha is 1 − 0.5 × 0.5 = 0.75, which is 191.
    EXPECT_TRUE(near(at(*separate, 10, 5), {64, 0, 128, 191})) << at(*separate, 10, 5);
    // Where only red lies, grouping makes no difference: both images show red at half alpha.
    EXPECT_TRUE(near(at(*grouped, 2, 5), {128, 0, 0, 128}));
}

// Start and end points are unit-square fractions of the bounds, with y up. The probes lie one
// pixel inside the corresponding edge, so the thresholds allow the small blend present at pixel
// centres.
TEST(Compositor, GradientRunsFromStartToEndInTheUnitSquareWithYUp) {
    struct Case {
        Point start, end;
        Point nearStart, nearEnd;
    };
    const Case cases[] = {
        {{0.5, 0}, {0.5, 1}, {10, 0}, {10, 19}}, // bottom to top (the default)
        {{0, 0.5}, {1, 0.5}, {0, 10}, {19, 10}}, // left to right
        {{1, 1}, {0, 0}, {19, 19}, {0, 0}},      // top right to bottom left
    };
    for (const auto& c : cases) {
        auto root = makeRoot(20, 20);
        auto g = plat::GradientLayer::make();
        g->setFrame({0, 0, 20, 20});
        g->setColors({red, blue});
        g->setStartPoint(c.start);
        g->setEndPoint(c.end);
        root->addSublayer(g);
        auto image = render(root, 20, 20);
        ASSERT_TRUE(image);
        const Rgba s = at(*image, std::size_t(c.nearStart.x), std::size_t(c.nearStart.y));
        const Rgba e = at(*image, std::size_t(c.nearEnd.x), std::size_t(c.nearEnd.y));
        EXPECT_GT(s.r, 220) << s;
        EXPECT_LT(s.b, 35) << s;
        EXPECT_GT(e.b, 220) << e;
        EXPECT_LT(e.r, 35) << e;
    }
}

// The red stops at 0 and 0.8 hold the first 80 points pure red, so x = 70 matches red within 3. At
// x = 90, halfway from 0.8 to 1, about half the blue is reached.
TEST(Compositor, GradientLocationsPlaceTheStops) {
    auto root = makeRoot(100, 4);
    auto g = plat::GradientLayer::make();
    g->setFrame({0, 0, 100, 4});
    g->setStartPoint({0, 0.5});
    g->setEndPoint({1, 0.5});
    g->setColors({red, red, blue});
    g->setLocations({0, 0.8, 1});
    root->addSublayer(g);
    auto image = render(root, 100, 4);
    EXPECT_TRUE(near(at(*image, 70, 2), kRed, 3)) << at(*image, 70, 2);
    EXPECT_GT(at(*image, 90, 2).b, 100);
}

// A 4 x 2 image: left half red, right half blue.
plat::ImageRef twoColourImage() {
    // Four bytes per pixel, zero-initialised, so green stays 0 and only red, blue and alpha are
    // written.
    std::vector<std::uint8_t> px(4 * 2 * 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // Rows are packed with no padding, so the pixel offset is (y × 4 + x) × 4.
            std::uint8_t* p = px.data() + (y * 4 + x) * 4;
            p[0] = x < 2 ? 255 : 0;
            p[2] = x < 2 ? 0 : 255;
            p[3] = 255;
        }
    // Dereferences the result of Image::make, so the test assumes creation succeeds.
    return *plat::Image::make(4, 2, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

// Worked case resizeAspectFill: the 2:1 image is scaled to 40 x 20 so that it covers the 20 x 20
// bounds. Centred, it spans x 0..40 and y 10..30. Red appears at x 2 and blue at x 38, both
// outside the bounds, because nothing clips the contents here. (20, 35) lies above the image and
// stays clear.
TEST(Compositor, ContentsGravityPlacesTheImage) {
    struct Case {
        ContentsGravity gravity;
        Point red, blue, clear; // sample points (clear: outside the image)
    };
    // Bounds (10, 10, 20, 20) in a 40 x 40 root; the image is 2:1.
    const Case cases[] = {
        {ContentsGravity::resize, {12, 28}, {28, 12}, {5, 20}},
        {ContentsGravity::resizeAspect, {12, 20}, {28, 20}, {20, 27}},    // 20 x 10, centred
        {ContentsGravity::resizeAspectFill, {2, 20}, {38, 20}, {20, 35}}, // 40 x 20 overflowing sideways
        {ContentsGravity::center, {19, 20}, {21, 20}, {17, 20}},          // 4 x 2 points at scale 1
    };
    for (const auto& c : cases) {
        auto root = makeRoot(40, 40);
        auto l = Layer::make();
        l->setFrame({10, 10, 20, 20});
        l->setContents(twoColourImage());
        l->setContentsGravity(c.gravity);
        // Nearest filtering keeps the sampled pixels pure red or pure blue, so exact equality
        // holds.
        l->setMagnificationFilter(plat::ContentsFilter::nearest);
        root->addSublayer(l);
        auto image = render(root, 40, 40);
        ASSERT_TRUE(image);
        SCOPED_TRACE(int(c.gravity));
        EXPECT_EQ(at(*image, std::size_t(c.red.x), std::size_t(c.red.y)), kRed);
        EXPECT_EQ(at(*image, std::size_t(c.blue.x), std::size_t(c.blue.y)), kBlue);
        EXPECT_EQ(at(*image, std::size_t(c.clear.x), std::size_t(c.clear.y)), kClear);
    }
}

// The 2 x 2 image at contents scale 2 is one point square, centred at (5, 5). At render scale 2
// that is pixels 9..11 in each direction. Pixel row 10, the upper one in y-up space, must hold the
// image's top row, which is green; this shows the image is not drawn upside down.
TEST(Compositor, ContentsImageIsUprightAndHonoursContentsScale) {
    // 2 x 2 image: top row green, bottom row red.
    std::vector<std::uint8_t> px = {0, 255, 0, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    auto img = *plat::Image::make(2, 2, plat::PixelFormat::rgba8Premultiplied, std::move(px));
    auto root = makeRoot(10, 10);
    auto l = Layer::make();
    l->setFrame({0, 0, 10, 10});
    l->setContents(img);
    l->setContentsScale(2); // 1 x 1 point at the centre
    l->setContentsGravity(ContentsGravity::center);
    l->setMagnificationFilter(plat::ContentsFilter::nearest);
    root->addSublayer(l);
    auto image = render(root, 20, 20, 2);
    EXPECT_EQ(at(*image, 9, 10), kGreen);
    EXPECT_EQ(at(*image, 9, 9), kRed);
    EXPECT_EQ(at(*image, 9, 11), kClear);
}

// Both squares are wound the same way, so the inner one, x 10..20, has winding number 2. Non-zero
// fills it, while even-odd leaves it empty but keeps the outer ring, where (7, 7) lies.
TEST(Compositor, ShapeLayerFillsWithNonZeroWindingAndStrokesWithCaps) {
    auto root = makeRoot(40, 40);
    auto shape = plat::ShapeLayer::make();
    shape->setFrame({0, 0, 40, 40});
    // Two nested squares wound the same way: non-zero fills the inner one too.
    plat::MutablePath p;
    p.addRect({5, 5, 20, 20});
    p.addRect({10, 10, 10, 10});
    shape->setPath(p.path());
    shape->setFillColor(red);
    root->addSublayer(shape);
    auto line = plat::ShapeLayer::make();
    line->setFrame({0, 0, 40, 40});
    line->setPath(plat::MutablePath().moveTo({30, 10}).lineTo({30, 20}).path());
    line->setFillColor(std::nullopt);
    line->setStrokeColor(blue);
    // With a width of 4, a square cap extends the stroke 2 past each end. The stroke therefore
    // covers y 8..22, which puts (30, 21) in it and (30, 23) outside.
    line->setLineWidth(4);
    line->setLineCap(plat::LineCap::square);
    root->addSublayer(line);
    auto image = render(root, 40, 40);
    EXPECT_EQ(at(*image, 15, 15), kRed);
    EXPECT_EQ(at(*image, 7, 7), kRed);
    EXPECT_EQ(at(*image, 30, 15), kBlue);
    EXPECT_EQ(at(*image, 30, 21), kBlue); // square cap reaches 2 past the end
    EXPECT_EQ(at(*image, 30, 23), kClear);
    shape->setFillRule(plat::FillRule::evenOdd);
    image = render(root, 40, 40);
    EXPECT_EQ(at(*image, 15, 15), kClear);
    EXPECT_EQ(at(*image, 7, 7), kRed);
}

TEST(Compositor, TextLayerDrawsItsStringFromTheTopInItsColour) {
    auto root = makeRoot(200, 60);
    auto text = plat::TextLayer::make();
    text->setFrame({0, 0, 200, 60});
    text->setString("HELLO");
    text->setFontSize(20);
    text->setForegroundColor(red);
    root->addSublayer(text);
    auto image = render(root, 200, 60);
    ASSERT_TRUE(image);
    // lowest starts at the image height, so it ends as the smallest row index that has any ink.
    int inked = 0, lowest = 60, wrongHue = 0;
    for (std::size_t y = 0; y < 60; ++y)
        for (std::size_t x = 0; x < 200; ++x) {
            const Rgba p = at(*image, x, y);
            if (p.a == 0) continue;
            ++inked;
            lowest = std::min(lowest, int(y));
            // Premultiplied pure red has g and b at 0 and r equal to a. Any other pixel counts as
            // a wrong hue, which would reveal swapped channels.
            if (p.b > 0 || p.g > 0 || p.r != p.a) ++wrongHue;
        }
    EXPECT_GT(inked, 50);
    EXPECT_EQ(wrongHue, 0); // premultiplied pure red: the channel order holds
    EXPECT_GT(lowest, 25);  // set at the top of the bounds
}

// The two halves test a hidden layer and a layer with opacity 0; both must leave their half of the
// image clear.
TEST(Compositor, HiddenAndTransparentLayersDrawNothing) {
    auto root = makeRoot(10, 10);
    auto a = solid({0, 0, 5, 10}, red);
    a->setHidden(true);
    auto b = solid({5, 0, 5, 10}, red);
    b->setOpacity(0);
    root->addSublayer(a);
    root->addSublayer(b);
    auto image = render(root, 10, 10);
    EXPECT_EQ(at(*image, 2, 5), kClear);
    EXPECT_EQ(at(*image, 7, 5), kClear);
}

TEST(Compositor, UnchangedTreesAndLayersComeFromTheCaches) {
    // The same compositor is used for every render, so its caches and lastStats() carry over from
    // one frame to the next.
    plat::Compositor c;
    auto root = makeRoot(40, 40);
    auto g = plat::GradientLayer::make();
    g->setFrame({0, 0, 20, 20});
    g->setColors({red, blue});
    auto shape = plat::ShapeLayer::make();
    shape->setFrame({20, 20, 20, 20});
    shape->setPath(Path::ellipse({0, 0, 20, 20}));
    root->addSublayer(g);
    root->addSublayer(shape);

    // On the first frame nothing is cached, so both the gradient and the shape are rasterized.
    auto first = render(c, root, 40, 40);
    EXPECT_FALSE(c.lastStats().frameReused);
    EXPECT_EQ(c.lastStats().contentRasterized, 2u);

    auto second = render(c, root, 40, 40);
    EXPECT_TRUE(c.lastStats().frameReused);
    // The reused frame has to be identical byte for byte to the one that was drawn.
    EXPECT_EQ(std::memcmp(first->pixels().data(), second->pixels().data(), first->pixels().size()), 0);

    // Moving a layer reuses both rasters.
    g->setPosition({12, 12});
    render(c, root, 40, 40);
    EXPECT_FALSE(c.lastStats().frameReused);
    EXPECT_EQ(c.lastStats().contentRasterized, 0u);
    EXPECT_EQ(c.lastStats().contentReused, 2u);

    // A new path redraws that shape only.
    shape->setPath(Path::rect({0, 0, 10, 10}));
    render(c, root, 40, 40);
    EXPECT_EQ(c.lastStats().contentRasterized, 1u);
    EXPECT_EQ(c.lastStats().contentReused, 1u);

    // Setting equal values changes nothing, so the frame is reused.
    shape->setPath(Path::rect({0, 0, 10, 10}));
    g->setColors({red, blue});
    render(c, root, 40, 40);
    EXPECT_TRUE(c.lastStats().frameReused);
}

TEST(Compositor, ShadowsAreKeptWhileTheSubtreeIsUnchanged) {
    plat::Compositor c;
    auto root = makeRoot(40, 40);
    auto box = solid({10, 10, 10, 10}, red);
    box->setShadowOpacity(0.5f);
    box->setShadowRadius(3);
    root->addSublayer(box);
    auto other = solid({30, 30, 5, 5}, blue);
    root->addSublayer(other);
    render(c, root, 40, 40);
    EXPECT_EQ(c.lastStats().shadowsRendered, 1u);
    other->setPosition({31, 31});
    render(c, root, 40, 40);
    EXPECT_EQ(c.lastStats().shadowsRendered, 0u);
    EXPECT_EQ(c.lastStats().shadowsReused, 1u);
    box->setBackgroundColor(green);
    render(c, root, 40, 40);
    EXPECT_EQ(c.lastStats().shadowsRendered, 1u);
}

// After each mutation, the long-lived compositor redraws only the damage, and a fresh render draws
// everything. The two images must match exactly, while the redrawn pixel count stays above zero
// and below the full 120 × 80.
TEST(Compositor, RedrawingOnlyTheDamageGivesTheSameFrameAsAFullRender) {
    auto root = makeRoot(120, 80);
    root->setBackgroundColor(Color::rgb(0.1, 0.1, 0.2));
    auto group = Layer::make();
    group->setFrame({10, 10, 60, 60});
    group->setOpacity(0.7f);
    auto a = solid({0, 0, 30, 30}, red);
    a->setShadowOpacity(0.8f);
    a->setShadowRadius(4);
    a->setShadowOffset({2, -3});
    auto b = solid({20, 20, 30, 30}, blue);
    b->setCornerRadius(8);
    group->addSublayer(a);
    group->addSublayer(b);
    auto spinner = plat::ShapeLayer::make();
    spinner->setFrame({80, 20, 30, 30});
    spinner->setPath(Path::rect({0, 10, 30, 10}));
    spinner->setFillColor(green);
    auto masked = solid({70, 55, 40, 20}, Color::rgb(1, 1, 0));
    auto mask = plat::ShapeLayer::make();
    mask->setFrame({0, 0, 40, 20});
    mask->setPath(Path::ellipse({0, 0, 40, 20}));
    masked->setMask(mask);
    root->addSublayer(group);
    root->addSublayer(spinner);
    root->addSublayer(masked);

    plat::Compositor incremental;
    const std::size_t w = 120, h = 80;
    // This first frame only fills the incremental compositor's caches; its stats are not checked.
    render(incremental, root, w, h);
    const std::function<void()> steps[] = {
        [&] { spinner->setAffineTransform(AffineTransform::rotation(0.4)); },
        [&] {
            b->setPosition({40, 40});
        },
        [&] { a->setBackgroundColor(green); }, // the shadow follows
        [&] {
            mask->setPath(Path::rect({0, 0, 20, 20}));
        },
        [&] { group->setOpacity(1); },
        [&] { spinner->setHidden(true); },
        [&] { b->removeFromSuperlayer(); },
        [&] {
            group->addSublayer(b);
            b->setAffineTransform(AffineTransform::scale(0.5, 0.5));
        },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i]();
        auto partial = render(incremental, root, w, h);
        // The stats are read right after the partial render so that they describe that frame.
        const std::size_t redrawn = incremental.lastStats().pixelsRedrawn;
        auto full = render(root, w, h);
        ASSERT_TRUE(partial && full);
        EXPECT_EQ(std::memcmp(partial->pixels().data(), full->pixels().data(), full->pixels().size()), 0)
            << "step " << i;
        EXPECT_GT(redrawn, 0u) << "step " << i;
        EXPECT_LT(redrawn, w * h) << "step " << i;
    }
}

TEST(Compositor, RejectsUnusableTargets) {
    plat::Compositor c;
    std::vector<std::uint8_t> px(16);
    // Null pixel data is refused.
    EXPECT_FALSE(c.render(nullptr, 1, plat::PixelBuffer{nullptr, 2, 2, 8}).ok());
    // A last field of 4 is refused for a 2-pixel-wide buffer, while 8, which is 2 pixels of 4
    // bytes, is accepted below.
    EXPECT_FALSE(c.render(nullptr, 1, plat::PixelBuffer{px.data(), 2, 2, 4}).ok());
    // A NaN scale is refused, as is a zero scale on the next line.
    EXPECT_FALSE(c.render(nullptr, NAN, plat::PixelBuffer{px.data(), 2, 2, 8}).ok());
    EXPECT_FALSE(c.render(nullptr, 0, plat::PixelBuffer{px.data(), 2, 2, 8}).ok());
    // A null tree with a usable target succeeds.
    EXPECT_TRUE(c.render(nullptr, 1, plat::PixelBuffer{px.data(), 2, 2, 8}).ok());
    EXPECT_FALSE(c.renderImage(nullptr, 0, 5, 1).ok());
}

// Each layer is extreme in one way: a 1e9 gradient, a NaN position, a transform that collapses x,
// and a 1e12-wide layer with a 1e9 shadow radius. The only requirement is that the render returns
// an image.
TEST(Compositor, UnboundedSizesAndNonFiniteGeometryDoNotAllocateOrCrash) {
    auto root = makeRoot(20, 20);
    auto huge = plat::GradientLayer::make();
    huge->setFrame({0, 0, 1e9, 1e9});
    huge->setColors({red, blue});
    auto broken = solid({0, 0, 10, 10}, red);
    broken->setPosition({NAN, 3});
    auto singular = solid({0, 0, 10, 10}, red);
    singular->setAffineTransform(AffineTransform::scale(0, 1));
    auto shadowed = solid({0, 0, 1e12, 5}, green);
    shadowed->setShadowOpacity(1);
    shadowed->setShadowRadius(1e9);
    root->addSublayer(huge);
    root->addSublayer(broken);
    root->addSublayer(singular);
    root->addSublayer(shadowed);
    auto image = render(root, 20, 20);
    ASSERT_TRUE(image);
}

TEST(Compositor, RenderInContextDrawsInTheLayerSpaceInCairoOrder) {
    auto layer = solid({0, 0, 10, 10}, red);
    layer->setPosition({100, 100}); // ignored: the layer's own space is drawn
    layer->addSublayer(solid({0, 0, 5, 5}, blue));
    // Flushing commits the pending changes, so committedTree() reflects them.
    plat::Transaction::flush();

    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
    cairo_t* cr = cairo_create(s);
    // Together with the flip on the next line, this gives y-up points, matching the layer space.
    cairo_translate(cr, 0, 10); // y-up points
    cairo_scale(cr, 1, -1);
    plat::Compositor c;
    c.renderInContext(cr, layer->committedTree());
    // The context is destroyed and the surface flushed before its bytes are read.
    cairo_destroy(cr);
    cairo_surface_flush(s);
    auto pixel = [&](int x, int yFromBottom) {
        const auto* row =
            cairo_image_surface_get_data(s) + (9 - yFromBottom) * cairo_image_surface_get_stride(s);
        std::uint32_t v;
        // ARGB32 stores each pixel as a native-endian 32-bit value, so memcpy into a uint32_t
        // yields the 0xAARRGGBB form.
        std::memcpy(&v, row + x * 4, 4);
        return v;
    };
    EXPECT_EQ(pixel(8, 8), 0xffff0000u); // cairo's native ARGB red
    // The blue 5 x 5 sublayer lies at the lower left of the layer's own space.
    EXPECT_EQ(pixel(1, 1), 0xff0000ffu); // blue at the lower left
    cairo_surface_destroy(s);
}

TEST(Compositor, AnotherThreadOnlyEverSeesWholeTransactions) {
    // The owner sets both halves to the same colour inside each transaction;
    // the compositing thread must never see two different halves.
    auto root = makeRoot(20, 10);
    auto left = solid({0, 0, 10, 10}, red);
    auto right = solid({10, 0, 10, 10}, red);
    root->addSublayer(left);
    root->addSublayer(right);
    // The initial tree is committed before the thread starts, so its first frames have something
    // to draw.
    plat::Transaction::flush();

    std::atomic<bool> done{false};
    std::atomic<int> frames{0}, torn{0};
    std::thread compositor([&] {
        plat::Compositor c;
        while (!done.load()) {
            auto image = c.renderImage(root->committedTree(), 20, 10, 1);
            // Failed renders are skipped without being counted.
            if (!image.ok()) continue;
            // The two halves differ only if a frame mixed states from two transactions.
            if (!(at(**image, 5, 5) == at(**image, 15, 5))) ++torn;
            ++frames;
        }
    });
    const Color colours[] = {red, green, blue};
    // The loop runs at least 3000 transactions and continues until the other thread has produced
    // 20 frames, so the check is not vacuous.
    for (int i = 0; i < 3000 || frames.load() < 20; ++i) {
        plat::TransactionScope t(true);
        left->setBackgroundColor(colours[i % 3]);
        // Yielding between the two setters widens the window in which a torn frame could be seen.
        std::this_thread::yield();
        right->setBackgroundColor(colours[i % 3]);
    }
    done = true;
    // The thread is joined before the counters are read, so their values are final.
    compositor.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(frames.load(), 0);
}

} // namespace
