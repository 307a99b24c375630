/*
 * Tests KaraokeInk. It lays lyric text out in centred rows inside a frame, renders a glyph mask
 * for that layout, and builds a highlight path that grows across the current word as its step
 * rises. The tests expect step 32 to cover half the word and step 64 the whole word. Each test
 * calls update with an optional window, a font, a dark flag, a frame and a scale. It then inspects
 * the rows, the kept layout, the glyph layer's contents, the highlight path and the render
 * counter. Path and row coordinates are frame-local with y growing upward, so the first row sits
 * at the top of the frame.
 */
#include "extension/card/karaoke_ink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "extension/card/card_values.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/text.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using cantovela::card::KaraokeInk;
using cantovela::card::TimedLyrics;
using plat::Rect;
using plat::TextRange;

using cantovela::testing::card_values::kInf;
using cantovela::testing::card_values::kNaN;

// A right-to-left line. The highlight word(5, 4) picks its second word, after four units and a
// space.
const char* const kHebrew = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"; // two words, 4 + 1 + 4 units

// A karaoke flag of false stands for a window without word timing, which hides the ink.
TimedLyrics::Window window(std::string text, std::optional<TimedLyrics::Highlight> highlight = std::nullopt,
                           bool karaoke = true) {
    return TimedLyrics::Window{std::move(text), std::nullopt, karaoke, highlight};
}

// The step sets how far the highlight has moved across the range.
TimedLyrics::Highlight word(std::size_t location, std::size_t length, int step) {
    return TimedLyrics::Highlight{TextRange{location, length}, step};
}

class KaraokeTest : public ::testing::Test {
  protected:
    // The font configuration is resolved next to this source file and must load before any system
    // font is asked for in SetUp.
    static void SetUpTestSuite() {
        const auto conf =
            std::filesystem::path(__FILE__).parent_path() / "../../platform/graphics/fonts.conf";
        ASSERT_TRUE(plat::useFontConfiguration(conf).ok());
    }

    void SetUp() override {
        font = plat::Font::system(20);
        // Rounded up to a whole point. Row checks below expect each row to be exactly this tall.
        lineHeight = std::ceil(font->ascender() - font->descender() + font->leading());
    }

    // Horizontal extent of the highlight path inside the row band at `rowTop`
    // (measured down from the top of the frame), by sampling the path.
    struct Span {
        // Starts inverted so that empty() holds until some sample hits the path, and width() is
        // then 0.
        double minX = kInf, maxX = -kInf;
        bool empty() const { return maxX < minX; }
        double width() const { return empty() ? 0 : maxX - minX; }
    };
    // Samples the centres of quarter-point cells (0.125, 0.375, …) along y = rowMidY. It then
    // widens the hit range by 0.125 on each side to reach the cell edges. For example, hits from
    // 10.125 to 19.875 give the span 10 to 20, width 10. The result is accurate to about a quarter
    // point, which the 0.3 tolerances allow for.
    Span filled(const plat::Path& path, double frameWidth, double rowMidY) const {
        Span s;
        for (double x = 0.125; x < frameWidth; x += 0.25)
            if (path.contains(plat::Point(x, rowMidY)))
                s.minX = std::min(s.minX, x), s.maxX = std::max(s.maxX, x);
        if (!s.empty()) s.minX -= 0.125, s.maxX += 0.125;
        return s;
    }

    plat::FontRef font;
    double lineHeight = 0;
    KaraokeInk ink;
};

// The frame's origin (10, 20) plays no part in the expected x positions, so the path is
// frame-local.
TEST_F(KaraokeTest, HighlightWidthsOnALeftToRightLine) {
    const Rect frame(10, 20, 300, 40);
    const double line = plat::textWidth("alpha beta gamma", *font);
    const double before = plat::textWidth("alpha ", *font);
    const double current = plat::textWidth("beta", *font);
    const double left = (300 - line) / 2;
    // With y growing upward, the single row fills the top of the 40-point frame, and its middle is
    // lineHeight / 2 below 40.
    const double rowMid = 40 - lineHeight / 2;
    struct Case {
        int step;
        double width;
    };
    // The sung prefix "alpha " is always filled. Step 0 adds nothing of "beta", step 32 adds half
    // its width and step 64 adds all of it.
    for (const Case& c : {Case{0, before}, Case{32, before + current / 2}, Case{64, before + current}}) {
        ink.update(window("alpha beta gamma", word(6, 4, c.step)), font, false, frame, 2);
        ASSERT_EQ(ink.rows().size(), 1u);
        ASSERT_TRUE(ink.highlight()->path().has_value());
        const plat::Path& path = *ink.highlight()->path();
        const Span s = filled(path, 300, rowMid);
        EXPECT_NEAR(s.minX, left, 0.3) << c.step;
        EXPECT_NEAR(s.width(), c.width, 0.3) << c.step;
        // The path covers the whole row height of the single row.
        EXPECT_NEAR(path.boundingBox().minY(), 40 - lineHeight, 1e-9);
        EXPECT_NEAR(path.boundingBox().height(), lineHeight, 1e-9);
    }
}

// The fill is anchored at the right end of the centred line, (300 + line) / 2, and grows leftward.
TEST_F(KaraokeTest, HighlightWidthsOnARightToLeftLine) {
    const Rect frame(0, 0, 300, 40);
    const double line = plat::textWidth(kHebrew, *font);
    const double first = plat::textWidth("\u05E9\u05DC\u05D5\u05DD ", *font); // sung: first word and space
    const double current = line - first;
    const double right = (300 + line) / 2;
    const double rowMid = 40 - lineHeight / 2;
    // Sung text and the current word fill from the right.
    struct Case {
        int step;
        double width;
    };
    for (const Case& c : {Case{0, first}, Case{32, first + current / 2}, Case{64, line}}) {
        ink.update(window(kHebrew, word(5, 4, c.step)), font, false, frame, 1);
        ASSERT_EQ(ink.rows().size(), 1u);
        ASSERT_TRUE(ink.rows()[0].line->runs()[0].rightToLeft);
        const Span s = filled(*ink.highlight()->path(), 300, rowMid);
        EXPECT_NEAR(s.maxX, right, 0.3) << c.step;
        EXPECT_NEAR(s.width(), c.width, 0.3) << c.step;
    }
}

// The budget is step / 64 of the whole word's width (w1 + w2), spent on the first row before the
// second. At step 48 it is 0.75 × 15 letters = 11.25 letters. Ten letters fill the first row, and
// the remaining 1.25 letters' width goes to the second.
TEST_F(KaraokeTest, AWordBrokenOverTwoRowsSharesOneBudget) {
    // Ten letters fit on a row: the fifteen-letter word breaks 10 + 5.
    const double width = plat::textWidth("abcdefghij", *font) + 0.5;
    const Rect frame(0, 0, width, 2 * lineHeight);
    const double w1 = plat::textWidth("abcdefghij", *font);
    const double w2 = plat::textWidth("klmno", *font);
    // Row 1 is the upper row, so its middle is half a line below the top of the two-line frame.
    const double row1 = 2 * lineHeight - lineHeight / 2, row2 = lineHeight / 2;
    struct Case {
        int step;
        double first, second;
    };
    for (const Case& c :
         {Case{0, 0, 0}, Case{32, (w1 + w2) / 2, 0}, Case{48, w1, 0.75 * (w1 + w2) - w1}, Case{64, w1, w2}}) {
        // The word has no space, so it breaks by character once the frame runs out of width.
        ink.update(window("abcdefghijklmno", word(0, 15, c.step)), font, true, frame, 1);
        ASSERT_EQ(ink.rows().size(), 2u);
        EXPECT_EQ(ink.rows()[0].line->range(), (TextRange{0, 10}));
        const plat::Path& path = *ink.highlight()->path();
        const Span a = filled(path, width, row1), b = filled(path, width, row2);
        EXPECT_NEAR(a.width(), c.first, 0.3) << c.step;
        EXPECT_NEAR(b.width(), c.second, 0.3) << c.step;
        // Each row starts filling at its own left edge.
        if (!a.empty()) {
            EXPECT_NEAR(a.minX, (width - w1) / 2, 0.3);
        }
        if (!b.empty()) {
            EXPECT_NEAR(b.minX, (width - w2) / 2, 0.3);
        }
    }
}

// Stepping the highlight from 0 to 64 must change only the path. The mask image stays the same
// object, and the counter ends at one render.
TEST_F(KaraokeTest, GlyphMaskIsRenderedOncePerLine) {
    const Rect frame(0, 0, 240, 30);
    plat::ImageRef mask;
    std::optional<plat::Path> previous;
    for (int step = 0; step <= 64; step += 8) {
        ink.update(window("alpha beta gamma", word(6, 4, step)), font, false, frame, 2);
        if (!mask) mask = ink.glyphs()->contents();
        EXPECT_EQ(ink.glyphs()->contents(), mask);
        EXPECT_NE(ink.highlight()->path(), previous);
        previous = ink.highlight()->path();
    }
    EXPECT_EQ(ink.glyphMaskRenders(), 1u);
    ASSERT_TRUE(mask);
    // The mask is the frame size times the scale: 240 × 2 by 30 × 2.
    EXPECT_EQ(mask->width(), 480u);
    EXPECT_EQ(mask->height(), 60u);

    // Hidden and shown again with the same inputs: still no new render. A new
    // text, size, font or scale renders again.
    ink.update(std::nullopt, font, false, frame, 2);
    // Hiding with an absent window keeps the cached mask, so re-showing the same inputs does not
    // render.
    ink.update(window("alpha beta gamma", word(6, 4, 64)), font, false, frame, 2);
    EXPECT_EQ(ink.glyphMaskRenders(), 1u);
    // The next four updates each change one input in turn: font, scale, text, then frame. That
    // adds four renders, for five in all.
    ink.update(window("alpha beta gamma", word(6, 4, 64)), plat::Font::system(21), false, frame, 2);
    ink.update(window("alpha beta gamma", word(6, 4, 64)), plat::Font::system(21), false, frame, 3);
    ink.update(window("alpha beta delta", word(6, 4, 64)), plat::Font::system(21), false, frame, 3);
    ink.update(window("alpha beta delta", word(6, 4, 64)), plat::Font::system(21), false, Rect(5, 5, 200, 30),
               3);
    EXPECT_EQ(ink.glyphMaskRenders(), 5u);
    EXPECT_NE(ink.glyphs()->contents(), mask);
}

// Each case first re-shows the ink with a valid window, so that every case starts visible.
TEST_F(KaraokeTest, WithoutAKaraokeWindowOrRoomTheInkIsHidden) {
    const Rect frame(0, 0, 240, 30);
    struct Case {
        const char* name;
        std::optional<TimedLyrics::Window> window;
        Rect frame;
    };
    const std::vector<Case> cases = {
        {"absent window", std::nullopt, frame},
        {"no word timing", window("alpha", word(0, 5, 10), false), frame},
        {"zero width", window("alpha", word(0, 5, 10)), Rect(0, 0, 0, 30)},
        {"zero height", window("alpha", word(0, 5, 10)), Rect(0, 0, 240, 0)},
        {"NaN width", window("alpha", word(0, 5, 10)), Rect(0, 0, kNaN, 30)},
        {"null frame", window("alpha", word(0, 5, 10)), Rect::null()},
    };
    EXPECT_TRUE(ink.layer()->isHidden()); // from creation
    for (const auto& c : cases) {
        ink.update(window("alpha", word(0, 5, 10)), font, false, frame, 1);
        ASSERT_FALSE(ink.layer()->isHidden());
        ink.update(c.window, font, false, c.frame, 1);
        EXPECT_TRUE(ink.layer()->isHidden()) << c.name;
        // The hidden ink still holds the last layout, which is why the re-show at the top of each
        // loop does not render again.
        EXPECT_EQ(ink.layout()->text, "alpha") << c.name; // kept while hidden
    }
    // All six hide and re-show cycles share the one mask rendered on the first update.
    EXPECT_EQ(ink.glyphMaskRenders(), 1u);
    // Unsung ink is the layer's background colour, seen through the glyph mask. The highlight is
    // its only sublayer and paints the sung part over it.
    EXPECT_EQ(ink.layer()->mask(), ink.glyphs());
    ASSERT_EQ(ink.layer()->sublayers().size(), 1u);
    EXPECT_EQ(ink.layer()->sublayers()[0], ink.highlight());
}

// Dropping the highlight clears the path to nullopt but leaves the ink shown, with its glyph mask.
TEST_F(KaraokeTest, AWindowWithoutHighlightShowsOnlyUnsungInk) {
    ink.update(window("alpha beta", word(6, 4, 32)), font, false, Rect(0, 0, 240, 30), 1);
    ASSERT_TRUE(ink.highlight()->path().has_value());
    ink.update(window("alpha beta"), font, false, Rect(0, 0, 240, 30), 1);
    EXPECT_FALSE(ink.layer()->isHidden());
    EXPECT_FALSE(ink.highlight()->path().has_value());
    ASSERT_TRUE(ink.glyphs()->contents());
}

// The frame is one point wider than "alpha beta", so the text wraps into two rows. How many rows
// are kept depends on the height: 0.8 of a line still gives one row. After the first row, 0.8 of a
// line left is not enough for a second row, but 0.9 is.
TEST_F(KaraokeTest, RowsStopWhenLessThanMostOfALineIsLeft) {
    const std::string text = "alpha beta alpha beta";
    const double width = plat::textWidth("alpha beta", *font) + 1;
    struct Case {
        double height;
        std::size_t rows;
    };
    for (const Case& c : {Case{0.8 * lineHeight, 1}, Case{1.8 * lineHeight, 1}, Case{1.9 * lineHeight, 2},
                          Case{5 * lineHeight, 2}}) {
        ink.update(window(text, word(0, 5, 64)), font, false, Rect(0, 0, width, c.height), 1);
        ASSERT_EQ(ink.rows().size(), c.rows) << c.height;
        // Rows run down from the top, one line height each, centred.
        for (std::size_t i = 0; i < c.rows; ++i) {
            // Rows hang from the top of the frame rather than being centred vertically. For
            // example, at 5 lines of height, row 0 starts at 4 lines and row 1 at 3 lines.
            EXPECT_NEAR(ink.rows()[i].origin.y, c.height - static_cast<double>(i + 1) * lineHeight, 1e-9);
            EXPECT_DOUBLE_EQ(ink.rows()[i].height, lineHeight);
        }
        EXPECT_NEAR(ink.rows()[0].origin.x, (width - plat::textWidth("alpha beta", *font)) / 2, 0.01);
    }
}

// Zero, negative and NaN scales all fall back to 1.
TEST_F(KaraokeTest, ScaleBelowOneCountsAsOne) {
    const Rect frame(0, 0, 100.5, 20.2);
    for (double scale : {0.5, 0.0, -2.0, kNaN, 1.0}) {
        KaraokeInk fresh;
        fresh.update(window("alpha", word(0, 5, 0)), font, false, frame, scale);
        ASSERT_TRUE(fresh.layout().has_value());
        EXPECT_EQ(fresh.layout()->scale, 1) << scale;
        ASSERT_TRUE(fresh.glyphs()->contents()) << scale;
        // The mask size is rounded up: 100.5 by 20.2 becomes 101 by 21 pixels.
        EXPECT_EQ(fresh.glyphs()->contents()->width(), 101u);
        EXPECT_EQ(fresh.glyphs()->contents()->height(), 21u);
    }
}

// Dark ink is near-black with unsung alpha 0.58, and light ink is near-white at 0.62. The
// highlight uses the same level at full alpha.
TEST_F(KaraokeTest, InkColours) {
    struct Case {
        bool dark;
        double level, unsungAlpha;
    };
    for (const Case& c : {Case{true, 0.05, 0.58}, Case{false, 0.98, 0.62}}) {
        ink.update(window("alpha", word(0, 5, 32)), font, c.dark, Rect(0, 0, 100, 30), 1);
        EXPECT_EQ(ink.layer()->backgroundColor(), plat::Color::rgb(c.level, c.level, c.level, c.unsungAlpha));
        EXPECT_EQ(ink.highlight()->fillColor(), plat::Color::rgb(c.level, c.level, c.level, 1));
    }
}

// A mask side above 8192 pixels, frame size times scale, is refused. For example, 4100 × 2 = 8200.
// A refusal leaves no rows and an empty but present highlight path.
TEST_F(KaraokeTest, OversizedGlyphMasksAreRefused) {
    struct Case {
        const char* name;
        Rect frame;
        double scale;
    };
    for (const Case& c :
         {Case{"too wide", Rect(0, 0, 8193, 30), 1}, Case{"too tall at scale", Rect(0, 0, 100, 4100), 2},
          Case{"infinite width", Rect(0, 0, kInf, 30), 1}, Case{"infinite scale", Rect(0, 0, 100, 30), kInf},
          Case{"huge", Rect(0, 0, 1e300, 1e300), 1e10}}) {
        KaraokeInk fresh;
        fresh.update(window("alpha beta", word(6, 4, 32)), font, false, c.frame, c.scale);
        EXPECT_FALSE(fresh.glyphs()->contents()) << c.name;
        EXPECT_TRUE(fresh.rows().empty()) << c.name;
        ASSERT_TRUE(fresh.highlight()->path().has_value());
        EXPECT_TRUE(fresh.highlight()->path()->isEmpty()) << c.name;
        // The refused inputs are remembered and not tried again.
        fresh.update(window("alpha beta", word(6, 4, 64)), font, false, c.frame, c.scale);
        EXPECT_EQ(fresh.glyphMaskRenders(), 1u) << c.name;
    }
    // The largest allowed side still renders.
    KaraokeInk edge;
    // At scale 1, 8192 points is exactly the largest allowed side.
    edge.update(window("alpha", word(0, 5, 0)), font, false, Rect(0, 0, 8192, 20), 1);
    ASSERT_TRUE(edge.glyphs()->contents());
    EXPECT_EQ(edge.glyphs()->contents()->width(), 8192u);
    EXPECT_EQ(edge.rows().size(), 1u);
}

TEST_F(KaraokeTest, CompositedInkIsSolidWhereSungAndTranslucentElsewhere) {
    // Full blocks give glyph pixels that are certainly covered.
    const std::string text = "\u2588\u2588 \u2588\u2588";
    auto root = plat::Layer::make();
    root->setFrame(Rect(0, 0, 200, 40));
    root->addSublayer(ink.layer());
    ink.update(window(text, word(3, 2, 32)), font, false, Rect(0, 0, 200, 40), 1);
    // Commits the layer changes so that the compositor's committed tree includes the ink.
    plat::Transaction::flush();
    plat::Compositor compositor;
    auto image = compositor.renderImage(root->committedTree(), 200, 40, 1);
    ASSERT_TRUE(image.ok());

    const double block = plat::textWidth("\u2588", *font);
    const double space = plat::textWidth(" ", *font);
    const double left = (200 - plat::textWidth(text, *font)) / 2;
    const double secondWord = left + 2 * block + space;
    // y is in the layers' upward coordinates. alphaAt flips it into the image's row order.
    const std::size_t y = 40 - static_cast<std::size_t>(lineHeight / 2); // top row
    auto alphaAt = [&](double x) {
        const auto& img = **image;
        return img.row(img.height() - 1 - y)[static_cast<std::size_t>(x) * 4 + 3];
    };
    // At step 32 on word(3, 2), the first word and the first block of the second word are sung.
    EXPECT_EQ(alphaAt(left + block / 2), 255);              // sung word
    EXPECT_EQ(alphaAt(secondWord + block / 2), 255);        // first half of the current word
    // Unsung ink at alpha 0.62 composites to about 0.62 × 255 ≈ 158.
    EXPECT_NEAR(alphaAt(secondWord + 1.5 * block), 158, 2); // second half: unsung ink at 0.62
    EXPECT_EQ(alphaAt(left + 2 * block + space / 2), 0);    // the space between shows nothing
    EXPECT_EQ(alphaAt(2), 0);                               // outside the text
}

} // namespace
