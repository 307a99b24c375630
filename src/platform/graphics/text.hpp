#pragma once
// Text on Pango, HarfBuzz and fontconfig: shared fonts, measuring, a
// typesetter that breaks text into lines with glyph runs, and drawing of lines
// and of text layers' strings into a Cairo context.
//
// Lengths are in points (one point is one user-space unit of the context).
// String indices and ranges are UTF-16 code units of the text, as
// `plat::unicode` counts them (ill-formed UTF-8 reads as U+FFFD).
//
// Every drawing function expects a context whose user space has y growing
// upwards (origin at the lower left, as Core Graphics contexts have); the
// functions flip locally so glyphs come out upright in a y-down device space.
// Colours are handed to Cairo as given; code drawing into a compositor's
// context converts them first (`contextColor`, compositor.hpp).
//
// All functions may be called from any thread; the text system serialises its
// own work internally.
//
// When Pango cannot be loaded (platform/lazy), text is unavailable rather
// than fatal: fonts have no face and typical proportions, text measures
// 0 x 0, a typesetter holds no text and its lines nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unicode.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoFontDescription PangoFontDescription;

namespace plat {

enum class FontWeight { regular, medium, semibold, bold };

class Font;
// Fonts are shared and immutable; two fonts are the same font only when they
// are the same object.
using FontRef = std::shared_ptr<const Font>;

class Font {
  public:
    // Point size used for sizes that are not finite or not above 0.
    static constexpr double kDefaultSize = 12;
    // Largest point size; larger requests are clamped.
    static constexpr double kMaxSize = 4096;

    // The system font (Inter, with DejaVu Sans and Noto Sans as fallbacks for
    // missing characters) at a point size and weight. The same request gives
    // the same object for as long as any holder keeps it alive.
    static FontRef system(double size, FontWeight weight = FontWeight::regular);

    // The same family and weight at another size (the cached object).
    FontRef withSize(double size) const;

    double pointSize() const { return size_; }
    FontWeight weight() const { return weight_; }
    // Family of the primary face actually found, for diagnostics.
    const std::string& familyName() const { return familyName_; }

    // Metrics of the primary face: ascender above the baseline (positive),
    // descender below it (negative), leading (the line gap, not negative) and
    // the line height ascender - descender + leading.
    double ascender() const { return ascender_; }
    double descender() const { return descender_; }
    double leading() const { return leading_; }
    double lineHeight() const { return ascender_ - descender_ + leading_; }

    // The Pango description of this font (absolute size in points). Owned by
    // the font.
    const PangoFontDescription* pangoDescription() const { return description_.get(); }

    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

  private:
    struct DescriptionDeleter {
        void operator()(PangoFontDescription* d) const;
    };
    Font() = default;
    friend struct FontFactory;

    double size_ = kDefaultSize;
    FontWeight weight_ = FontWeight::regular;
    std::string familyName_;
    double ascender_ = 0, descender_ = 0, leading_ = 0;
    std::unique_ptr<PangoFontDescription, DescriptionDeleter> description_;
};

// Replaces the font configuration with the fontconfig file `file` (tests use
// it to pin one font). Fonts made before keep their metrics but are no longer
// handed out; later requests make new fonts. Fails when the file cannot be
// loaded or names no fonts, and with the loader's error when text is
// unavailable.
Result<void> useFontConfiguration(const std::filesystem::path& file);

// --- Measuring ---

// Size of text set without a width limit: lines break only at newlines. The
// width is the widest line's typographic width (trailing spaces included),
// the height the sum of the line heights (leading included). Empty text
// measures 0 x 0.
Size textSize(std::string_view text, const Font& font);
// Width of textSize.
double textWidth(std::string_view text, const Font& font);
// Size of text wrapped at word boundaries (characters when a word alone is
// too wide) within `width`: the widest line and the sum of the line heights,
// leading included. A width that is not above 0 or not finite means no limit.
Size wrappedTextSize(std::string_view text, const Font& font, double width);
double wrappedTextHeight(std::string_view text, const Font& font, double width);
// Number of lines of text wrapped within `width`.
std::size_t wrappedLineCount(std::string_view text, const Font& font, double width);

// --- Typesetting ---

// One run of glyphs of a line: a stretch of text in one font and direction.
struct GlyphRun {
    TextRange range;          // in the typesetter's text
    bool rightToLeft = false; // the run's text reads right to left
    double x = 0;             // position of the run's first (leftmost) glyph on the line
    double width = 0;         // typographic width (sum of the advances)
};

class TextLine;
using TextLineRef = std::shared_ptr<const TextLine>;

// A typeset line. Immutable; shared.
class TextLine {
  public:
    ~TextLine();
    TextLine(const TextLine&) = delete;
    TextLine& operator=(const TextLine&) = delete;

    // The range of the typesetter's text the line holds.
    TextRange range() const { return range_; }
    // Glyph runs in visual order, left to right.
    const std::vector<GlyphRun>& runs() const { return runs_; }

    // Typographic bounds: width, ascent above and descent below the baseline
    // (both positive) and the leading of the line's fonts.
    double width() const { return width_; }
    double ascent() const { return ascent_; }
    double descent() const { return descent_; }
    double leading() const { return leading_; }
    // Width of the whitespace and newlines that end the line.
    double trailingWhitespaceWidth() const { return trailingWhitespace_; }

    // Pen offset that sets the line flush within `flushWidth`: 0 is flush
    // left, 1 flush right, 0.5 centred (values are clamped to 0...1). Trailing
    // whitespace does not count. Negative when the line is wider.
    double penOffsetForFlush(double flushFactor, double flushWidth) const;
    // Primary caret offset of string index `index` (a typesetter index) from
    // the line's origin: the leading edge of the character at that index, in
    // its run's direction. Indices outside the line are clamped to it.
    double offsetForStringIndex(std::size_t index) const;

    // Draws the line with its origin (left end of the baseline) at `baseline`
    // in `color`. The context's user space has y up.
    void draw(cairo_t* cr, Point baseline, Color color) const;

  private:
    friend class Typesetter;
    struct Impl;
    TextLine() = default;

    TextRange range_;
    std::vector<GlyphRun> runs_;
    double width_ = 0, ascent_ = 0, descent_ = 0, leading_ = 0, trailingWhitespace_ = 0;
    std::unique_ptr<Impl> impl_;
};

class Typesetter;
using TypesetterRef = std::shared_ptr<const Typesetter>;

// Breaks one text in one font into lines.
class Typesetter {
  public:
    static TypesetterRef make(std::string_view text, FontRef font);

    const std::string& text() const { return text_; }
    const FontRef& font() const { return font_; }
    // Length of the text in UTF-16 code units.
    std::size_t length() const { return length_; }
    // The paragraph reads right to left (its first strong character is).
    bool rightToLeft() const { return rightToLeft_; }

    // Number of UTF-16 units, from `start`, that fit on a line `width` wide:
    // the break falls at a word boundary (trailing spaces and a newline stay on
    // the line), or between grapheme clusters when one word alone is too wide,
    // and always takes at least one cluster. 0 only when `start` is at or past
    // the end.
    std::size_t suggestLineBreak(std::size_t start, double width) const;
    // The line holding `range` (clamped to the text). Newlines in the range take
    // no room.
    TextLineRef line(TextRange range) const;
    // The text from `start` broken into lines `width` wide.
    std::vector<TextLineRef> lines(double width, std::size_t start = 0) const;

    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

  private:
    Typesetter() = default;
    std::string text_;
    FontRef font_;
    std::size_t length_ = 0;
    bool rightToLeft_ = false;
};

// --- Text layers ---

enum class TextAlignment { natural, left, right, center, justified };

// Draws a text layer's string: plain text (never markup) in `font` and
// `color` inside `bounds`, from the top of the bounds downwards, each line
// placed by `alignment` (natural: left for a left-to-right paragraph, right
// for a right-to-left one). `wrapped` breaks lines at word boundaries within
// the bounds' width; otherwise lines break only at newlines. `truncateEnd`
// ends text that does not fit with "…": a line wider than the bounds when not
// wrapped, the last line that fits in the bounds' height when wrapped. The
// drawing is clipped to `bounds`. The context's user space has y up.
void drawTextInRect(cairo_t* cr, std::string_view text, const Font& font, Color color, Rect bounds,
                    TextAlignment alignment, bool wrapped, bool truncateEnd);

} // namespace plat
