/*
 * Pins the card and wallpaper geometry with fixed figures. MusicWallpaperLayout is built from a
 * display size, presentation mode, display role, spectrum scale and optional reference size, and
 * the tests check the unit, density, spectrum band, cover and text sizes it derives, then the
 * metrics and card frames computed from those. DesktopCardLayout is checked for parsing seven
 * normalized values and for turning them into a scale-and-translate transform that keeps a card
 * extent inside the usable area. Most expectations are exact numbers, so a change to any layout
 * constant shows up here.
 */
#include "extension/card/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "extension/card/card_values.hpp"

namespace {

using cantovela::WallpaperDisplayRole;
using cantovela::WallpaperPresentationMode;
using cantovela::card::CardFrames;
using cantovela::card::DesktopCardLayout;
using cantovela::card::fnv1a64;
using cantovela::card::MediaControlPlacement;
using cantovela::card::MusicWallpaperLayout;
using plat::AffineTransform;
using plat::Rect;
using plat::Size;
using Density = MusicWallpaperLayout::Density;

using cantovela::testing::card_values::kDesktop;
using cantovela::testing::card_values::kLocked;
constexpr auto kIdle = WallpaperPresentationMode::idle;
constexpr auto kUnknownMode = WallpaperPresentationMode::unknown;
using cantovela::testing::card_values::kInf;
using cantovela::testing::card_values::kNaN;
using cantovela::testing::card_values::kPrimary;
using cantovela::testing::card_values::kSecondary;

// Wraps the constructor so most tests name only size and mode; the defaults are the primary
// display, spectrum scale 1 and no reference size.
MusicWallpaperLayout make(double w, double h, WallpaperPresentationMode mode,
                          WallpaperDisplayRole role = kPrimary, double scale = 1,
                          std::optional<Size> reference = std::nullopt) {
    return MusicWallpaperLayout(Size(w, h), mode, role, scale, reference);
}

// Compares each component separately, so figures written to two decimals can be matched against
// unrounded results.
void expectRectNear(const Rect& actual, const Rect& expected, double tolerance) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, tolerance);
    EXPECT_NEAR(actual.origin.y, expected.origin.y, tolerance);
    EXPECT_NEAR(actual.size.width, expected.size.width, tolerance);
    EXPECT_NEAR(actual.size.height, expected.size.height, tolerance);
}

// The figures below are given to two decimals.
constexpr double kTwoDecimals = 0.005;

// At 2560 x 1440 the unit is 1.16, and sizes are multiples of it: the cover 180.96 is 156 u and
// the text column 389.76 is 336 u. The band starts at 0.16 of the height (230.4) and is about
// 0.466 of it tall; at scale 1 the spectrum equals the reference band.
TEST(MusicWallpaperLayout, DesktopOnTheMainDisplay) {
    const auto l = make(2560, 1440, kDesktop);
    expectRectNear(l.referenceSpectrum, Rect(0, 230.4, 2560, 671.41), kTwoDecimals);
    EXPECT_EQ(l.spectrum, l.referenceSpectrum);
    EXPECT_NEAR(l.spectrumUnit, 1.5403, 0.00005);
    EXPECT_EQ(l.unit, 1.16);
    EXPECT_EQ(l.density, Density::regular);
    EXPECT_NEAR(l.coverSize, 180.96, 1e-9);
    EXPECT_NEAR(l.textWidth, 389.76, 1e-9);
    EXPECT_FALSE(l.defaultModeCoverSize);
    EXPECT_EQ(l.cardScale, 1);
    EXPECT_EQ(l.edge, 16);
    EXPECT_EQ(l.size, Size(2560, 1440));
    EXPECT_EQ(l.presentationMode, kDesktop);
    EXPECT_EQ(l.displayRole, kPrimary);
}

// 1920 x 1080 on the lock screen gives unit 0.95 and compact density. The cover is 156 u scaled by
// the card scale: 156 x 0.95 x 1.1882 = 176.09.
TEST(MusicWallpaperLayout, LockScreenOnTheMainDisplay) {
    const auto l = make(1920, 1080, kLocked);
    EXPECT_EQ(l.unit, 0.95);
    EXPECT_EQ(l.density, Density::compact);
    EXPECT_NEAR(l.cardScale, 1.1882, 0.00005);
    EXPECT_NEAR(l.coverSize, 176.09, kTwoDecimals);
    EXPECT_NEAR(l.textWidth, 399, 1e-9); // the 420 u limit
    // room 203.18 over 180 u gives the card scale
    EXPECT_NEAR(l.cardScale * 180 * l.unit, 203.18, kTwoDecimals);
}

// A secondary desktop with a reference size takes its unit from the reference, so 1920 x 1080
// gives 0.95 and the cover is 156 x 0.95 = 148.2, although the display is 2560 x 1440.
TEST(MusicWallpaperLayout, SecondaryDesktopWithReferenceSize) {
    const auto l = make(2560, 1440, kDesktop, kSecondary, 1, Size(1920, 1080));
    EXPECT_EQ(l.unit, 0.95);
    EXPECT_EQ(l.density, Density::regular);
    EXPECT_NEAR(l.coverSize, 148.2, 1e-9);
    ASSERT_TRUE(l.defaultModeCoverSize);
    EXPECT_NEAR(*l.defaultModeCoverSize, 148.2, 1e-9);
    // The spectrum itself follows the display, not the reference.
    expectRectNear(l.referenceSpectrum, Rect(0, 230.4, 2560, 671.41), kTwoDecimals);
    // A reference equal to the display size is no reference.
    EXPECT_FALSE(make(2560, 1440, kDesktop, kSecondary, 1, Size(2560, 1440)).defaultModeCoverSize);
}

// The spectrum scale stretches the band about a fixed line: at 1.2 the height 373.01 becomes
// 447.61, and minY moves from 128 to 112.07. Scales are clamped to 0.5..1.5 (0.2 matches 0.5, 2
// matches 1.5, 1.49 still differs), and non-finite scales give the unscaled band.
TEST(MusicWallpaperLayout, SpectrumScale) {
    const auto scaled = make(1280, 800, kDesktop, kPrimary, 1.2);
    expectRectNear(scaled.spectrum, Rect(0, 112.07, 1280, 447.61), kTwoDecimals);
    expectRectNear(scaled.referenceSpectrum, Rect(0, 128, 1280, 373.01), kTwoDecimals);
    // The line 0.213525 of the band above its bottom stays put.
    EXPECT_NEAR(scaled.spectrum.minY() + 0.213525 * scaled.spectrum.height(),
                scaled.referenceSpectrum.minY() + 0.213525 * scaled.referenceSpectrum.height(), 1e-9);

    const auto reference = make(1280, 800, kDesktop).spectrum;
    EXPECT_EQ(make(1280, 800, kDesktop, kPrimary, 0.2).spectrum,
              make(1280, 800, kDesktop, kPrimary, 0.5).spectrum);
    EXPECT_EQ(make(1280, 800, kDesktop, kPrimary, 2).spectrum,
              make(1280, 800, kDesktop, kPrimary, 1.5).spectrum);
    EXPECT_NE(make(1280, 800, kDesktop, kPrimary, 1.49).spectrum,
              make(1280, 800, kDesktop, kPrimary, 1.5).spectrum);
    for (double g : {kNaN, kInf, -kInf})
        EXPECT_EQ(make(1280, 800, kDesktop, kPrimary, g).spectrum, reference) << g;
    // The scale moves nothing else.
    EXPECT_EQ(make(1280, 800, kDesktop, kPrimary, 1.4).coverSize, make(1280, 800, kDesktop).coverSize);
}

// Locked, idle and unknown modes ignore a reference size: every size metric matches the layout
// built without one, and no default-mode cover size is reported.
TEST(MusicWallpaperLayout, ReferenceSizeOnlyOnTheDesktop) {
    for (auto mode : {kLocked, kIdle, kUnknownMode}) {
        const auto with = make(2560, 1440, mode, kPrimary, 1, Size(800, 600));
        const auto without = make(2560, 1440, mode);
        EXPECT_EQ(with.unit, without.unit);
        EXPECT_EQ(with.density, without.density);
        EXPECT_EQ(with.coverSize, without.coverSize);
        EXPECT_EQ(with.textWidth, without.textWidth);
        EXPECT_FALSE(with.defaultModeCoverSize);
    }
}

// Zero, NaN and negative widths must still give a text width of at least 0; a 100-wide display
// leaves no room and yields exactly 0.
TEST(MusicWallpaperLayout, TextWidthNeverNegative) {
    for (Size s : {Size(100, 1000), Size(1, 1), Size(0, 0), Size(kNaN, 800), Size(-500, 800)}) {
        const auto l = MusicWallpaperLayout(s, kDesktop, kPrimary, 1, std::nullopt);
        EXPECT_GE(l.textWidth, 0) << s.width;
    }
    EXPECT_EQ(make(100, 1000, kDesktop).textWidth, 0);
}

// Padding values are unit multiples: 20.88 is 18 x 1.16, 11.4 is 12 x 0.95, 7.6 is 8 x 0.95. In
// the expanded locked card the title 28 and the padding 17.1 are both multiplied by the card scale
// 1.1882. The card top limit is the height less the 16 pt edge, except on the primary lock screen,
// where it is 0.82 of the height (885.6 of 1080, 656 of 800, 328 of 400). Media controls appear
// only in the desktop rows.
TEST(MusicWallpaperLayout, DerivedMetrics) {
    struct Row {
        const char* name;
        MusicWallpaperLayout layout;
        Density density;
        bool expands;
        double titleFontSize;
        double verticalPadding;
        bool mediaControls;
        double lyricHeight;
        double lyricAreaHeight;
        double cardTopLimit;
    };
    const Row rows[] = {
        {"desktop regular", make(2560, 1440, kDesktop), Density::regular, false, 28, 20.88, true, 58.928,
         123.424, 1424},
        {"locked compact, expanded", make(1920, 1080, kLocked), Density::compact, true,
         28 * 1.1881971800667315, 20.318171779141107, false, 30.97, 68.97, 885.6},
        {"idle compact", make(1280, 800, kIdle), Density::compact, false, 24, 11.4, false, 30.97, 68.97, 784},
        {"desktop compact", make(1280, 800, kDesktop), Density::compact, false, 24, 11.4, true, 26.03, 59.09,
         784},
        {"locked compact, not expanded", make(1280, 800, kLocked), Density::compact, false, 24, 7.6, false,
         30.97, 68.97, 656},
        {"desktop minimal", make(300, 1000, kDesktop), Density::minimal, false, 20, 7.6, true, 26.03, 26.03,
         984},
        {"locked minimal", make(1280, 400, kLocked), Density::minimal, false, 22, 7.6, false, 26.03, 26.03,
         328},
        {"locked secondary", make(1920, 1080, kLocked, kSecondary), Density::regular, false, 28, 17.1, false,
         58.14, 120.84, 1064},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& l = row.layout;
        EXPECT_EQ(l.density, row.density);
        EXPECT_EQ(l.expandsLockedCard(), row.expands);
        EXPECT_NEAR(l.titleFontSize(), row.titleFontSize, 1e-9);
        EXPECT_NEAR(l.verticalPadding(), row.verticalPadding, 1e-9);
        EXPECT_EQ(l.showsMediaControls(), row.mediaControls);
        EXPECT_NEAR(l.lyricHeight(), row.lyricHeight, 1e-9);
        EXPECT_NEAR(l.lyricAreaHeight(), row.lyricAreaHeight, 1e-9);
        EXPECT_NEAR(l.cardTopLimit(), row.cardTopLimit, 1e-9);
    }
}

// Each frame is absent when it cannot be placed. In the first row the cover 180.96, a 32.48 gap
// (28 u) and the text 389.76 add up to 603.2, centred in 2560 at x = 978.4; the 100-tall text is
// centred on the cover, 40.48 below its top. A lone cover or lone text block is centred by itself
// (1189.52, 1085.12), and vinyl without artwork is laid out like plain text.
TEST(MusicWallpaperLayout, CardFrames) {
    const auto none = std::optional<Rect>();
    struct Row {
        const char* name;
        MusicWallpaperLayout layout;
        bool artwork;
        bool vinyl;
        double textHeight;
        std::optional<Rect> expectedArtwork;
        std::optional<Rect> expectedDetails;
    };
    const Row rows[] = {
        {"desktop cover and text", make(2560, 1440, kDesktop), true, false, 100,
         Rect(978.4000000000001, 956.1971762781186, 180.96, 180.96),
         Rect(1191.8400000000001, 996.6771762781186, 389.76, 100)},
        {"desktop vinyl grows with the text", make(2560, 1440, kDesktop), true, true, 200,
         Rect(923.8240000000001, 956.1971762781186, 290.11199999999997, 290.11199999999997),
         Rect(1246.4160000000002, 1001.2531762781186, 389.76, 200)},
        {"desktop text only", make(2560, 1440, kDesktop), false, false, 100, none,
         Rect(1085.12, 956.1971762781186, 389.76, 100)},
        {"desktop vinyl without cover is plain", make(2560, 1440, kDesktop), false, true, 100, none,
         Rect(1085.12, 956.1971762781186, 389.76, 100)},
        {"desktop cover only, centred", make(2560, 1440, kDesktop), true, false, 0,
         Rect(1189.52, 825.8131762781186, 180.96, 180.96), none},
        {"desktop nothing to show", make(2560, 1440, kDesktop), false, false, 0, none, none},
        {"reference desktop cover", make(2560, 1440, kDesktop, kSecondary, 1, Size(1920, 1080)), true, false,
         100, Rect(1033.0, 926.2931762781186, 148.2, 148.2), Rect(1207.8, 950.3931762781186, 319.2, 100)},
        {"idle secondary vinyl", make(1280, 800, kIdle, kSecondary), true, true, 60,
         Rect(418.03, 542.0761349693252, 107.64, 107.64), Rect(542.77, 565.8961349693252, 319.2, 60)},
        {"narrow desktop", make(700, 1000, kDesktop), true, false, 60, Rect(103.0, 520.9, 148.2, 148.2),
         Rect(277.79999999999995, 565.0, 319.2, 60)},
        {"text column too narrow", make(180, 1000, kDesktop), true, false, 40, none, none},
        {"cover only on a narrow display", make(180, 1000, kDesktop), true, false, 0,
         Rect(59.6, 564.6, 60.8, 60.8), none},
        {"too narrow for the cover", make(100, 1000, kDesktop), true, false, 0, none, none},
        {"text too tall", make(1280, 800, kDesktop), true, false, 1000, none, none},
        {"locked cover and text", make(1920, 1080, kLocked), true, false, 80,
         Rect(676.3773128834356, 627.73645398773, 151.14537423312888, 151.14537423312888),
         Rect(844.6226871165645, 663.3091411042944, 399.0, 80)},
        {"locked vinyl", make(1920, 1080, kLocked), true, true, 80,
         Rect(663.9045889570552, 615.2637300613496, 176.09082208588958, 176.09082208588958),
         Rect(857.0954110429448, 663.3091411042944, 399.0, 80)},
        {"locked text only", make(1920, 1080, kLocked), false, false, 80, none,
         Rect(760.5, 663.3091411042944, 399.0, 80)},
        {"locked cover only", make(1920, 1080, kLocked), true, false, 0,
         Rect(884.4273128834355, 627.73645398773, 151.14537423312888, 151.14537423312888), none},
        {"locked vinyl with tall text", make(1920, 1080, kLocked), true, true, 300, none, none},
        {"locked not expanded", make(1280, 800, kLocked), true, false, 40,
         Rect(371.55306748466256, 463.6061349693251, 120.79386503067484, 120.79386503067484),
         Rect(509.4469325153374, 504.00306748466255, 399.0, 40)},
        {"locked minimal cover", make(1280, 400, kLocked), true, false, 0,
         Rect(617.5515337423313, 243.5030674846626, 44.89693251533741, 44.89693251533741), none},
        {"locked cover under 32 u", make(1280, 300, kLocked), true, false, 0, none, none},
        {"locked short text only", make(1280, 350, kLocked), false, false, 30, none,
         Rect(440.5, 218.93259202453987, 399.0, 30)},
    };
    // When text does not fit beside the cover, both frames are dropped together. A lone cover can
    // still shrink to 60.8 (64 u) at 180 wide, but not at 100 wide, and on the lock screen a cover
    // under 32 u is dropped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CardFrames frames = row.layout.cardFrames(row.artwork, row.vinyl, row.textHeight);
        // Presence is asserted first, so the dereferences below run only where both sides hold a
        // rectangle.
        ASSERT_EQ(frames.artwork.has_value(), row.expectedArtwork.has_value());
        ASSERT_EQ(frames.details.has_value(), row.expectedDetails.has_value());
        if (frames.artwork) expectRectNear(*frames.artwork, *row.expectedArtwork, 1e-9);
        if (frames.details) expectRectNear(*frames.details, *row.expectedDetails, 1e-9);
    }
}

// A text block with the progress reserve (about 130 pt) beside a vinyl disc
// on the common lock screens: the disc is bounded by the height between the
// floor and the top margin, so the card is placed.
TEST(MusicWallpaperLayout, LockedVinylWithAFullTextBlockFits) {
    for (const auto size : {Size(1920, 1080), Size(2560, 1440)}) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        const auto l = make(size.width, size.height, kLocked);
        for (const double T : {110.0, 130.0, 150.0}) {
            SCOPED_TRACE(T);
            const CardFrames frames = l.cardFrames(true, true, T);
            ASSERT_TRUE(frames.artwork.has_value());
            ASSERT_TRUE(frames.details.has_value());
            // For 1080 the margin is 0.26 x 1080 = 280.8, so the disc must end by 799.2; the 1e-6
            // absorbs rounding.
            const double margin = std::max(l.edge, 0.26 * size.height);
            EXPECT_LE(frames.artwork->maxY(), size.height - margin + 1e-6);
            EXPECT_GE(frames.artwork->height(), 32 * l.unit);
        }
    }
}

// fromNormalized takes exactly seven values: centre x and y in 0..1, size in -1..4, then the
// usable rectangle's x, y, width and height. Origins must be non-negative and extents positive,
// and origin plus extent may exceed 1 by 0.0001 but not by 0.0002.
TEST(DesktopCardLayout, NormalizedValues) {
    struct Row {
        const char* name;
        std::vector<double> values;
        bool accepted;
    };
    const Row rows[] = {
        {"centred, full canvas", {0.5, 0.5, 1, 0, 0, 1, 1}, true},
        {"corners and size bounds", {0, 1, -1, 0, 0, 1, 1}, true},
        {"largest size", {1, 0, 4, 0, 0, 1, 1}, true},
        {"usable width 1.0001", {0.5, 0.5, 1, 0, 0, 1.0001, 1}, true},
        {"usable top at 1.0001", {0.5, 0.5, 1, 0, 0.5, 1, 0.5001}, true},
        {"six values", {0.5, 0.5, 1, 0, 0, 1}, false},
        {"eight values", {0.5, 0.5, 1, 0, 0, 1, 1, 0}, false},
        {"no values", {}, false},
        {"centre 1.01", {1.01, 0.5, 1, 0, 0, 1, 1}, false},
        {"centre below 0", {0.5, -0.01, 1, 0, 0, 1, 1}, false},
        {"size 4.5", {0.5, 0.5, 4.5, 0, 0, 1, 1}, false},
        {"size -1.1", {0.5, 0.5, -1.1, 0, 0, 1, 1}, false},
        {"negative usable x", {0.5, 0.5, 1, -0.1, 0, 1, 1}, false},
        {"negative usable y", {0.5, 0.5, 1, 0, -0.1, 1, 1}, false},
        {"zero usable width", {0.5, 0.5, 1, 0, 0, 0, 1}, false},
        {"zero usable height", {0.5, 0.5, 1, 0, 0, 1, 0}, false},
        {"usable x 0.5 with width 0.5002", {0.5, 0.5, 1, 0.5, 0, 0.5002, 1}, false},
        {"usable y 0.5 with height 0.5002", {0.5, 0.5, 1, 0, 0.5, 1, 0.5002}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DesktopCardLayout::fromNormalized(row.values).has_value(), row.accepted);
    }
    // Any value that is not finite is refused, wherever it stands.
    for (std::size_t i = 0; i < 7; ++i) {
        for (double bad : {kNaN, kInf, -kInf}) {
            std::vector<double> values{0.5, 0.5, 1, 0, 0, 1, 1};
            values[i] = bad;
            EXPECT_FALSE(DesktopCardLayout::fromNormalized(values)) << i << " " << bad;
        }
    }
    // An accepted vector maps in order onto the centre, the size and the usable rectangle.
    auto layout = DesktopCardLayout::fromNormalized(std::vector<double>{0.25, 0.75, 2, 0.1, 0.2, 0.5, 0.6});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->center, plat::Point(0.25, 0.75));
    EXPECT_EQ(layout->size, 2);
    EXPECT_EQ(layout->usable, Rect(0.1, 0.2, 0.5, 0.6));
}

// Usable rectangles compare by the area they cover, so a rectangle with negative width and height
// equals its positive twin; the size field still takes part.
TEST(DesktopCardLayout, EqualityComparesUsableAsRectangles) {
    const DesktopCardLayout a{plat::Point(0.5, 0.5), 1, Rect(0, 0, 0.5, 0.5)};
    DesktopCardLayout b{plat::Point(0.5, 0.5), 1, Rect(0.5, 0.5, -0.5, -0.5)};
    EXPECT_EQ(a, b);
    b.size = 1.5;
    EXPECT_NE(a, b);
}

// The scale is 1 + 0.15 x (size - 1), so -1 gives 0.7 and 4 gives 1.45, but it is capped so the
// extent fits the usable width (200 into 100 gives 0.5). The card is centred on the centre point
// measured on the whole canvas: 500 - 50 = 450, 250 - 25 = 225. The scaled extent is then shifted
// into the usable area, as the corner rows and the offset row (600, 250) show. An empty card or
// extent, or a zero, negative or NaN canvas, gives the identity.
TEST(DesktopCardLayout, Transform) {
    const DesktopCardLayout centred{plat::Point(0.5, 0.5), 1, Rect(0, 0, 1, 1)};
    const Rect card(0, 0, 100, 50);
    const Size canvas(1000, 500);
    struct Row {
        const char* name;
        DesktopCardLayout layout;
        Rect card;
        Rect extent;
        Size canvas;
        AffineTransform expected;
    };
    const Row rows[] = {
        {"size 1 keeps the scale at 1", centred, card, card, canvas, {1, 0, 0, 1, 450, 225}},
        {"size -1 scales to 0.7",
         {plat::Point(0.5, 0.5), -1, Rect(0, 0, 1, 1)},
         card,
         card,
         canvas,
         {0.7, 0, 0, 0.7, 465, 232.5}},
        {"size 4 scales to 1.45",
         {plat::Point(0.5, 0.5), 4, Rect(0, 0, 1, 1)},
         card,
         card,
         canvas,
         {1.45, 0, 0, 1.45, 427.5, 213.75}},
        {"usable width limits the scale",
         {plat::Point(0.05, 0.5), 4, Rect(0, 0, 0.1, 1)},
         card,
         Rect(0, 0, 200, 50),
         canvas,
         {0.5, 0, 0, 0.5, 0, 237.5}},
        {"pinned at the upper corner",
         {plat::Point(1, 1), 1, Rect(0, 0, 1, 1)},
         card,
         card,
         canvas,
         {1, 0, 0, 1, 900, 450}},
        {"extent kept inside at the lower corner",
         {plat::Point(0, 0), 1, Rect(0, 0, 1, 1)},
         card,
         Rect(-10, -10, 120, 70),
         canvas,
         {1, 0, 0, 1, 10, 10}},
        {"usable area offset",
         {plat::Point(0.5, 0.5), 1, Rect(0.6, 0.5, 0.4, 0.5)},
         card,
         card,
         canvas,
         {1, 0, 0, 1, 600, 250}},
        {"empty card", centred, Rect(0, 0, 0, 50), card, canvas, AffineTransform()},
        {"null card", centred, Rect::null(), card, canvas, AffineTransform()},
        {"empty extent", centred, card, Rect(0, 0, 100, 0), canvas, AffineTransform()},
        {"zero canvas", centred, card, card, Size(0, 0), AffineTransform()},
        {"negative canvas height", centred, card, card, Size(1000, -500), AffineTransform()},
        {"NaN canvas", centred, card, card, Size(kNaN, 500), AffineTransform()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AffineTransform t = row.layout.transform(row.card, row.extent, row.canvas);
        EXPECT_NEAR(t.a, row.expected.a, 1e-12);
        // Every row expects a pure scale plus translation, so b and c must be exactly zero.
        EXPECT_EQ(t.b, 0);
        EXPECT_EQ(t.c, 0);
        EXPECT_NEAR(t.d, row.expected.d, 1e-12);
        EXPECT_NEAR(t.tx, row.expected.tx, 1e-9);
        EXPECT_NEAR(t.ty, row.expected.ty, 1e-9);
    }
}

// The frame is also compared as an area, so Rect(10, 10, -5, -5) matches Rect(5, 5, 5, 5); the ink
// flag and the source hash each break equality.
TEST(MediaControlPlacement, Equality) {
    const MediaControlPlacement a{Rect(5, 5, 5, 5), Size(100, 100), fnv1a64("x"), false};
    MediaControlPlacement b{Rect(10, 10, -5, -5), Size(100, 100), fnv1a64("x"), false};
    EXPECT_EQ(a, b);
    b.darkInk = true;
    EXPECT_NE(a, b);
    b = a;
    b.source = fnv1a64("y");
    EXPECT_NE(a, b);
}

// Known FNV-1a 64-bit vectors; the empty input gives the offset basis, which pins the constants
// and the byte order.
TEST(Fnv1a64, PublishedVectors) {
    struct Row {
        const char* text;
        std::uint64_t hash;
    };
    const Row rows[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
        {"\xC3\xA9", 0x0ac21707b7181e01ULL}, // UTF-8 bytes of U+00E9
        {"com.netease.163music", 0x5a5be6c96b2d61aaULL},
    };
    for (const auto& row : rows)
        EXPECT_EQ(fnv1a64(row.text), row.hash) << row.text;
    // The seed continues a hash.
    EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
    // An empty input leaves any seed unchanged, so 42 comes back as is.
    EXPECT_EQ(fnv1a64("", 42), 42u);
    // Proves that fnv1a64 can be evaluated in a constant expression.
    static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
}

} // namespace
