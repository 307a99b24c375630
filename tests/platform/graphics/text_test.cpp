#include "platform/graphics/text.hpp"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/unicode.hpp"

namespace {

using plat::Font;
using plat::FontRef;
using plat::FontWeight;
using plat::TextRange;
using plat::Typesetter;

// DejaVu Sans: 2048 units per em, ascender 1901, descender -483, no line gap.
constexpr double kEm = 2048;
double advance(double units, double size) {
    return units / kEm * size;
}

class TextTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto conf = std::filesystem::path(__FILE__).parent_path() / "fonts.conf";
        ASSERT_TRUE(plat::useFontConfiguration(conf).ok());
    }
};

// An ARGB surface drawn through a y-up user space (points = pixels).
struct Canvas {
    int width, height;
    cairo_surface_t* surface;
    cairo_t* cr;

    Canvas(int w, int h) : width(w), height(h) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr = cairo_create(surface);
        cairo_translate(cr, 0, h);
        cairo_scale(cr, 1, -1);
    }
    ~Canvas() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // Pixel at (x, y) with y counted upwards from the bottom row.
    std::uint32_t pixel(int x, int y) {
        cairo_surface_flush(surface);
        const auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const std::uint32_t*>(data + (height - 1 - y) * stride)[x];
    }
    // Box of the pixels with any alpha, y up; null when nothing is drawn.
    plat::Rect ink() {
        int minX = width, minY = height, maxX = -1, maxY = -1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (pixel(x, y) >> 24) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x);
                    minY = std::min(minY, y), maxY = std::max(maxY, y);
                }
        if (maxX < 0) return plat::Rect::null();
        return plat::Rect(minX, minY, maxX - minX + 1, maxY - minY + 1);
    }
};

TEST_F(TextTest, FontsAreSharedPerRequestWithMetricsOfTheFace) {
    const FontRef a = Font::system(20, FontWeight::medium);
    EXPECT_EQ(a, Font::system(20, FontWeight::medium));
    EXPECT_EQ(a, Font::system(10, FontWeight::medium)->withSize(20));
    EXPECT_NE(a, Font::system(20, FontWeight::semibold));
    EXPECT_NE(a, Font::system(21, FontWeight::medium));

    EXPECT_EQ(a->familyName(), "DejaVu Sans");
    EXPECT_EQ(a->pointSize(), 20);
    EXPECT_NEAR(a->ascender(), advance(1901, 20), 0.01);
    EXPECT_NEAR(a->descender(), -advance(483, 20), 0.01);
    EXPECT_GE(a->leading(), 0);
    EXPECT_DOUBLE_EQ(a->lineHeight(), a->ascender() - a->descender() + a->leading());

    for (double bad :
         {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(Font::system(bad), Font::system(Font::kDefaultSize)) << bad;
}

TEST_F(TextTest, FontConfigurationThatCannotLoadFails) {
    EXPECT_FALSE(plat::useFontConfiguration("/nonexistent/fonts.conf").ok());
}

TEST_F(TextTest, WidthsFollowTheAdvancesAndGrowWithTheText) {
    const FontRef f = Font::system(20);
    // H e l l o, space, w o r l d.
    const double expected =
        advance(1540 + 1260 + 569 + 569 + 1253 + 651 + 1675 + 1253 + 842 + 569 + 1300, 20);
    EXPECT_NEAR(plat::textWidth("Hello world", *f), expected, 0.05);
    EXPECT_NEAR(plat::textWidth("Hello world", *Font::system(40)), 2 * expected, 0.1);
    EXPECT_NEAR(plat::textSize("Hello world", *f).height, f->lineHeight(), 0.01);
    EXPECT_EQ(plat::textSize("", *f), plat::Size(0, 0));

    const std::string text = "The quick brown fox jumps over the lazy dog";
    double last = 0;
    for (std::size_t n = 1; n <= text.size(); ++n) {
        const double w = plat::textWidth(text.substr(0, n), *f);
        EXPECT_GT(w, last) << n;
        last = w;
    }
    // Newlines break lines; the widest line sets the width.
    const plat::Size two = plat::textSize("Hello world\nHi", *f);
    EXPECT_NEAR(two.width, expected, 0.05);
    EXPECT_NEAR(two.height, 2 * f->lineHeight(), 0.01);
}

TEST_F(TextTest, WrappingCountsRowsAtWordBoundaries) {
    const FontRef f = Font::system(20);
    const std::string text = "alpha beta alpha beta";
    const double wordsWidth = plat::textWidth("alpha beta", *f);
    struct Case {
        double width;
        std::size_t rows;
    };
    for (const Case& c : {Case{1000, 1}, Case{wordsWidth + 1, 2}, Case{plat::textWidth("alpha", *f) + 1, 4},
                          Case{0, 1}, Case{std::numeric_limits<double>::infinity(), 1}}) {
        EXPECT_EQ(plat::wrappedLineCount(text, *f, c.width), c.rows) << c.width;
        EXPECT_NEAR(plat::wrappedTextHeight(text, *f, c.width), c.rows * f->lineHeight(), 0.01) << c.width;
        EXPECT_LE(plat::wrappedTextSize(text, *f, c.width).width,
                  std::isfinite(c.width) && c.width > 0 ? c.width : plat::textWidth(text, *f) + 0.01);
    }
}

TEST_F(TextTest, SuggestedBreaksFallAtWordsThenClusters) {
    const FontRef f = Font::system(20);
    const auto t = Typesetter::make("alpha beta gamma", f);
    ASSERT_EQ(t->length(), 16u);
    // The trailing space stays on the line.
    EXPECT_EQ(t->suggestLineBreak(0, plat::textWidth("alpha beta", *f) + 1), 11u);
    EXPECT_EQ(t->suggestLineBreak(0, plat::textWidth("alpha bet", *f)), 6u);
    EXPECT_EQ(t->suggestLineBreak(6, 1000), 10u);
    EXPECT_EQ(t->suggestLineBreak(16, 1000), 0u);
    EXPECT_EQ(t->suggestLineBreak(99, 1000), 0u);
    // A word wider than the line breaks between characters, at least one each.
    EXPECT_EQ(t->suggestLineBreak(0, plat::textWidth("alp", *f) + 0.5), 3u);
    EXPECT_EQ(t->suggestLineBreak(0, 0), 1u);
    // A newline ends the line and belongs to it.
    EXPECT_EQ(Typesetter::make("ab\ncd", f)->suggestLineBreak(0, 1000), 3u);

    // Breaks never split a surrogate pair or a base from its combining mark.
    const std::string tricky = "x\U0001F600y e\u0301\u0301z \U0001F600\U0001F600";
    const auto u = Typesetter::make(tricky, f);
    std::vector<std::size_t> boundaries{0};
    {
        std::string_view rest = tricky;
        std::size_t at = 0;
        while (!rest.empty()) {
            auto g = plat::unicode::graphemePrefix(rest, 1);
            at += plat::unicode::utf16Length(g);
            boundaries.push_back(at);
            rest.remove_prefix(g.size());
        }
    }
    for (double width : {0.0, 5.0, 20.0}) {
        std::size_t start = 0;
        while (start < u->length()) {
            const std::size_t n = u->suggestLineBreak(start, width);
            ASSERT_GE(n, 1u);
            start += n;
            EXPECT_NE(std::find(boundaries.begin(), boundaries.end(), start), boundaries.end())
                << "width " << width << " break at " << start;
        }
        EXPECT_EQ(start, u->length());
    }
}

TEST_F(TextTest, RunsCoverTheLineInUtf16Units) {
    const FontRef f = Font::system(20);
    // a, U+1F600 (two units), b, space, e + combining acute, x.
    const auto t = Typesetter::make("a\U0001F600b e\u0301x", f);
    ASSERT_EQ(t->length(), 8u);
    const auto line = t->line(TextRange{0, 8});
    EXPECT_EQ(line->range(), (TextRange{0, 8}));
    ASSERT_FALSE(line->runs().empty());
    std::size_t next = 0;
    double x = 0;
    for (const auto& run : line->runs()) {
        EXPECT_EQ(run.range.location, next);
        EXPECT_FALSE(run.rightToLeft);
        EXPECT_NEAR(run.x, x, 1e-6);
        next = run.range.end();
        x += run.width;
    }
    EXPECT_EQ(next, 8u);
    EXPECT_NEAR(x, line->width(), 1e-6);
    EXPECT_NEAR(line->ascent(), f->ascender(), 0.5);

    // Offsets grow left to right; inside the surrogate pair the offset is the
    // emoji's own start.
    for (std::size_t i = 1; i <= 8; ++i)
        EXPECT_GE(line->offsetForStringIndex(i), line->offsetForStringIndex(i - 1));
    EXPECT_DOUBLE_EQ(line->offsetForStringIndex(2), line->offsetForStringIndex(1));
    EXPECT_NEAR(line->offsetForStringIndex(1), advance(1255, 20), 0.05); // after "a"
    EXPECT_NEAR(line->offsetForStringIndex(8), line->width(), 1e-6);
    EXPECT_GT(line->offsetForStringIndex(7), line->offsetForStringIndex(5));

    // A sub-range keeps the typesetter's indices.
    const auto tail = t->line(TextRange{3, 5});
    ASSERT_FALSE(tail->runs().empty());
    EXPECT_EQ(tail->runs().front().range.location, 3u);
    EXPECT_EQ(tail->runs().back().range.end(), 8u);
    EXPECT_DOUBLE_EQ(tail->offsetForStringIndex(3), 0);
    EXPECT_DOUBLE_EQ(tail->offsetForStringIndex(0), 0); // clamped
}

TEST_F(TextTest, RightToLeftRunsAndOffsets) {
    const FontRef f = Font::system(20);
    for (const char* text : {"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", // Hebrew
                             "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"}) {
        const auto t = Typesetter::make(text, f);
        EXPECT_TRUE(t->rightToLeft()) << text;
        const auto line = t->line(TextRange{0, t->length()});
        ASSERT_EQ(line->runs().size(), 1u) << text;
        EXPECT_TRUE(line->runs()[0].rightToLeft);
        EXPECT_EQ(line->runs()[0].range, (TextRange{0, t->length()}));
        // The first character sits at the right end; offsets fall to 0.
        EXPECT_NEAR(line->offsetForStringIndex(0), line->width(), 1e-6);
        EXPECT_NEAR(line->offsetForStringIndex(t->length()), 0, 1e-6);
        for (std::size_t i = 1; i <= t->length(); ++i)
            EXPECT_LE(line->offsetForStringIndex(i), line->offsetForStringIndex(i - 1)) << text << " " << i;
    }

    // Mixed: runs come in visual order with the Hebrew word reversed inside.
    const auto t = Typesetter::make("abc \u05E9\u05DC\u05D5\u05DD def", f);
    EXPECT_FALSE(t->rightToLeft());
    const auto line = t->line(TextRange{0, t->length()});
    const auto& runs = line->runs();
    ASSERT_GE(runs.size(), 3u);
    const auto hebrew = std::find_if(runs.begin(), runs.end(), [](const auto& r) { return r.rightToLeft; });
    ASSERT_NE(hebrew, runs.end());
    EXPECT_EQ(hebrew->range, (TextRange{4, 4}));
    EXPECT_GT(hebrew->x, runs.front().x);
    EXPECT_NEAR(line->offsetForStringIndex(4), hebrew->x + hebrew->width, 1e-6);
    EXPECT_LT(line->offsetForStringIndex(6), line->offsetForStringIndex(5));
    EXPECT_NEAR(line->offsetForStringIndex(0), 0, 1e-6);
    EXPECT_NEAR(line->offsetForStringIndex(t->length()), line->width(), 1e-6);
}

TEST_F(TextTest, PenOffsetCentresWithoutTrailingSpace) {
    const FontRef f = Font::system(20);
    const auto t = Typesetter::make("alpha beta ", f);
    const auto line = t->line(TextRange{0, t->length()});
    const double space = advance(651, 20);
    EXPECT_NEAR(line->trailingWhitespaceWidth(), space, 0.01);
    const double visible = line->width() - space;
    EXPECT_NEAR(line->penOffsetForFlush(0, 300), 0, 1e-9);
    EXPECT_NEAR(line->penOffsetForFlush(0.5, 300), (300 - visible) / 2, 1e-6);
    EXPECT_NEAR(line->penOffsetForFlush(1, 300), 300 - visible, 1e-6);
    EXPECT_NEAR(line->penOffsetForFlush(7, 300), 300 - visible, 1e-6);
    EXPECT_NEAR(line->penOffsetForFlush(-1, 300), 0, 1e-9);
}

TEST_F(TextTest, LinesDrawUprightAboveTheirBaseline) {
    const FontRef f = Font::system(20);
    const auto t = Typesetter::make("Hg", f);
    Canvas canvas(60, 60);
    t->line(TextRange{0, 2})->draw(canvas.cr, plat::Point(10, 20), plat::Color::rgb(1, 0, 0));
    const plat::Rect ink = canvas.ink();
    ASSERT_FALSE(ink.isNull());
    // "H" stands on the baseline up to its cap height; "g" descends below it.
    EXPECT_NEAR(ink.maxY(), 20 + advance(1493, 20), 1.5);
    EXPECT_LT(ink.minY(), 18);
    EXPECT_GE(ink.minY(), 20 - f->ascender());
    EXPECT_NEAR(ink.minX(), 10 + advance(201, 20), 1.5);
    // Red ink in cairo's own byte order.
    EXPECT_EQ(canvas.pixel(static_cast<int>(10 + advance(300, 20)), 25) & 0x00FFFFFF, 0x00FF0000u);
}

TEST_F(TextTest, TextInRectAlignsFromTheTop) {
    const FontRef f = Font::system(20);
    const plat::Rect bounds(20, 10, 160, 80);
    const double w = plat::textWidth("Hi", *f);
    struct Case {
        plat::TextAlignment alignment;
        double left;
    };
    for (const Case& c :
         {Case{plat::TextAlignment::left, 20}, Case{plat::TextAlignment::natural, 20},
          Case{plat::TextAlignment::right, 180 - w}, Case{plat::TextAlignment::center, 100 - w / 2}}) {
        for (bool wrapped : {false, true}) {
            Canvas canvas(200, 100);
            plat::drawTextInRect(canvas.cr, "Hi", *f, plat::Color::white(), bounds, c.alignment, wrapped,
                                 false);
            const plat::Rect ink = canvas.ink();
            ASSERT_FALSE(ink.isNull());
            // "H" starts 201 units right of its origin; its top lies one
            // ascender minus the cap height below the top of the bounds.
            EXPECT_NEAR(ink.minX(), c.left + advance(201, 20), 1.5) << static_cast<int>(c.alignment);
            EXPECT_NEAR(ink.maxY(), 90 - f->ascender() + advance(1493, 20), 1.5);
        }
    }
    // A right-to-left paragraph is natural-aligned to the right.
    Canvas canvas(200, 100);
    plat::drawTextInRect(canvas.cr, "\u05E9\u05DC\u05D5\u05DD", *f, plat::Color::white(), bounds,
                         plat::TextAlignment::natural, false, false);
    EXPECT_NEAR(canvas.ink().maxX(), 180, 2.5);
}

TEST_F(TextTest, TextInRectTruncatesClipsAndTakesNoMarkup) {
    const FontRef f = Font::system(20);
    const plat::Rect bounds(0, 0, 150, 100);
    const std::string wide = "WWWWWWWWWWWWWWWWWWWW";
    {
        // Clipped at the bounds without truncation; ended by an ellipsis with.
        Canvas clipped(200, 100), truncated(200, 100);
        plat::drawTextInRect(clipped.cr, wide, *f, plat::Color::white(), bounds, plat::TextAlignment::left,
                             false, false);
        plat::drawTextInRect(truncated.cr, wide, *f, plat::Color::white(), bounds, plat::TextAlignment::left,
                             false, true);
        EXPECT_EQ(clipped.ink().maxX(), 150);
        EXPECT_LT(truncated.ink().maxX(), 150);
        // The ellipsis is three dots on the baseline, well right of the last W.
        EXPECT_GT(truncated.ink().maxX(), 150 - advance(2048, 20));
    }
    {
        // Wrapped into a height of 1.5 lines: one line, ended by an ellipsis.
        const plat::Rect shallow(0, 50, 150, 1.5 * f->lineHeight());
        Canvas canvas(200, 100), full(200, 100);
        const std::string words = "alpha beta gamma delta epsilon zeta eta theta";
        plat::drawTextInRect(canvas.cr, words, *f, plat::Color::white(), shallow, plat::TextAlignment::left,
                             true, true);
        plat::drawTextInRect(full.cr, words, *f, plat::Color::white(), plat::Rect(0, 0, 150, 100),
                             plat::TextAlignment::left, true, false);
        EXPECT_GT(canvas.ink().minY(), shallow.maxY() - f->lineHeight() - 1.5);
        EXPECT_LT(full.ink().minY(), 100 - 2 * f->lineHeight());
    }
    {
        // Markup is drawn as the characters it is made of.
        Canvas plain(400, 60), markup(400, 60);
        plat::drawTextInRect(plain.cr, "bold", *f, plat::Color::white(), plat::Rect(0, 0, 400, 60),
                             plat::TextAlignment::left, false, false);
        plat::drawTextInRect(markup.cr, "<b>bold</b> &amp;", *f, plat::Color::white(),
                             plat::Rect(0, 0, 400, 60), plat::TextAlignment::left, false, false);
        EXPECT_NEAR(markup.ink().width(), plat::textWidth("<b>bold</b> &amp;", *f), 6);
        EXPECT_GT(markup.ink().width(), plain.ink().width() * 3);
    }
    // Nothing is drawn for empty text or bounds, or a null context.
    Canvas canvas(50, 50);
    plat::drawTextInRect(canvas.cr, "", *f, plat::Color::white(), bounds, plat::TextAlignment::left, true,
                         true);
    plat::drawTextInRect(canvas.cr, "x", *f, plat::Color::white(), plat::Rect(0, 0, 0, 20),
                         plat::TextAlignment::left, true, true);
    plat::drawTextInRect(nullptr, "x", *f, plat::Color::white(), bounds, plat::TextAlignment::left, true,
                         true);
    EXPECT_TRUE(canvas.ink().isNull());
}

TEST_F(TextTest, ConcurrentUseSharesFonts) {
    std::vector<FontRef> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&seen, i] {
            for (int k = 0; k < 50; ++k) {
                auto f = Font::system(15 + k % 3, FontWeight::semibold);
                auto t = Typesetter::make("concurrent typesetting of a line", f);
                for (const auto& line : t->lines(80))
                    (void)line->offsetForStringIndex(line->range().location + 1);
                (void)plat::wrappedTextHeight("measure me across threads", *f, 70);
            }
            seen[i] = Font::system(15, FontWeight::semibold);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& f : seen)
        EXPECT_EQ(f, seen[0]);
}

} // namespace
