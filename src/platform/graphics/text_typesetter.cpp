#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/graphics/drawing_libraries.hpp"
#include "platform/graphics/text.hpp"
#include "platform/graphics/text_pango.hpp"

namespace plat {

using namespace text_detail;

namespace {

constexpr char32_t kZeroWidthSpace = 0x200B;

bool isBreakingWhitespace(char32_t c) {
    return unicode::isWhitespaceOrNewline(c) || c == kZeroWidthSpace;
}

} // namespace

struct TextLine::Impl {
    GObjectRef<PangoLayout> layout;
    std::string utf8; // the line's text as laid out (newlines made zero-width)

    PangoLayoutLine* line() const { return pango_layout_get_line_readonly(layout.get(), 0); }
};

TextLine::~TextLine() {
    if (!impl_) return;
    // The layout is a Pango object: release it under the text lock.
    auto lock = lockText();
    impl_.reset();
}

double TextLine::penOffsetForFlush(double flushFactor, double flushWidth) const {
    double f = std::isnan(flushFactor) ? 0 : std::clamp(flushFactor, 0.0, 1.0);
    return (flushWidth - (width_ - trailingWhitespace_)) * f;
}

double TextLine::offsetForStringIndex(std::size_t index) const {
    if (!impl_) return 0;
    index = std::clamp(index, range_.location, range_.end());
    const std::string& s = impl_->utf8;
    auto lock = lockText();
    PangoLayoutLine* line = impl_->line();
    if (!line) return 0;
    int x = 0;
    if (index < range_.end()) {
        const auto byte = unicode::utf8Offset(s, index - range_.location);
        pango_layout_line_index_to_x(line, static_cast<int>(byte), FALSE, &x);
    } else if (range_.length > 0) {
        // After the last character: its trailing edge, in its own direction.
        const auto end = s.size();
        const char* last = g_utf8_find_prev_char(s.data(), s.data() + end);
        const int byte = last ? static_cast<int>(last - s.data()) : 0;
        pango_layout_line_index_to_x(line, byte, TRUE, &x);
    }
    return fromPango(x);
}

void TextLine::draw(cairo_t* cr, Point baseline, Color color) const {
    if (!cr || !impl_) return;
    auto lock = lockText();
    PangoLayoutLine* line = impl_->line();
    if (!line) return;
    cairo_save(cr);
    cairo_translate(cr, baseline.x, baseline.y);
    cairo_scale(cr, 1, -1);
    cairo_move_to(cr, 0, 0);
    setSourceColor(cr, color);
    pango_cairo_show_layout_line(cr, line);
    cairo_restore(cr);
}

TypesetterRef Typesetter::make(std::string_view text, FontRef font) {
    if (!font) font = Font::system(Font::kDefaultSize);
    auto t = std::shared_ptr<Typesetter>(new Typesetter());
    t->font_ = std::move(font);
    if (!detail::loadDrawingLibraries()) return t;
    t->text_ = sanitizedUtf8(text);
    t->length_ = unicode::utf16Length(t->text_);
    t->rightToLeft_ = paragraphIsRightToLeft(t->text_);
    return t;
}

std::size_t Typesetter::suggestLineBreak(std::size_t start, double width) const {
    if (start >= length_) return 0;
    const std::size_t from = unicode::utf8Offset(text_, start);
    const std::string rest = text_.substr(from);
    auto lock = lockText();
    auto layout = makeLayout(rest, *font_, rightToLeft_);
    if (!(std::isinf(width) && width > 0)) {
        pango_layout_set_width(layout.get(), toPango(std::isnan(width) ? 0 : std::max(width, 0.0)));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    std::size_t bytes = rest.size();
    if (pango_layout_get_line_count(layout.get()) > 1) {
        PangoLayoutLine* second = pango_layout_get_line_readonly(layout.get(), 1);
        if (second && second->start_index > 0) bytes = static_cast<std::size_t>(second->start_index);
    }
    const std::size_t count = unicode::utf16Offset(rest, bytes);
    if (count > 0) return count;
    // Always at least one cluster.
    return unicode::utf16Length(unicode::graphemePrefix(rest, 1));
}

TextLineRef Typesetter::line(TextRange range) const {
    const std::size_t location = std::min(range.location, length_);
    const std::size_t end = std::min(length_, location + std::min(range.length, length_ - location));
    const std::size_t fromByte = unicode::utf8Offset(text_, location);
    const std::size_t toByte = unicode::utf8Offset(text_, end);

    // Newlines take no room on a line: lay them out as zero-width spaces (one
    // UTF-16 unit each, like the newlines they replace).
    std::string utf8;
    const std::string_view slice(text_.data() + fromByte, toByte - fromByte);
    utf8.reserve(slice.size());
    for (std::size_t i = 0; i < slice.size();) {
        const std::size_t before = i;
        char32_t c = unicode::decodeNext(slice, i);
        if (unicode::isNewline(c))
            unicode::appendUtf8(utf8, kZeroWidthSpace);
        else
            utf8.append(slice.substr(before, i - before));
    }

    auto result = std::shared_ptr<TextLine>(new TextLine());
    TextLine& t = *result;
    t.range_ = TextRange{location, end - location};
    t.leading_ = font_->leading();

    if (!detail::loadDrawingLibraries()) return result;
    auto lock = lockText();
    t.impl_ = std::make_unique<TextLine::Impl>();
    t.impl_->utf8 = std::move(utf8);
    t.impl_->layout = makeLayout(t.impl_->utf8, *font_, rightToLeft_);
    const std::string& s = t.impl_->utf8;
    PangoLayoutLine* line = t.impl_->line();
    if (!line) return result;

    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    t.width_ = fromPango(logical.width);
    t.ascent_ = fromPango(-logical.y);
    t.descent_ = fromPango(logical.height + logical.y);

    int x = 0;
    for (GSList* node = line->runs; node; node = node->next) {
        auto* run = static_cast<PangoGlyphItem*>(node->data);
        const int w = pango_glyph_string_get_width(run->glyphs);
        if (run->item->length > 0) {
            const auto b0 = static_cast<std::size_t>(run->item->offset);
            const auto b1 = b0 + static_cast<std::size_t>(run->item->length);
            const std::size_t u0 = unicode::utf16Offset(s, b0);
            const std::size_t u1 = unicode::utf16Offset(s, b1);
            t.runs_.push_back(GlyphRun{TextRange{location + u0, u1 - u0},
                                       (run->item->analysis.level & 1) != 0, fromPango(x), fromPango(w)});
        }
        x += w;
    }

    // Trailing whitespace: the visual extent of the whitespace ending the text.
    std::size_t trailing = s.size();
    while (trailing > 0) {
        const char* prev = g_utf8_find_prev_char(s.data(), s.data() + trailing);
        if (!prev) break;
        std::size_t i = static_cast<std::size_t>(prev - s.data());
        const std::size_t at = i;
        if (!isBreakingWhitespace(unicode::decodeNext(s, i))) break;
        trailing = at;
    }
    if (trailing < s.size()) {
        int* ranges = nullptr;
        int n = 0;
        pango_layout_line_get_x_ranges(line, static_cast<int>(trailing), static_cast<int>(s.size()), &ranges,
                                       &n);
        int sum = 0;
        for (int i = 0; i < n; ++i)
            sum += ranges[2 * i + 1] - ranges[2 * i];
        g_free(ranges);
        t.trailingWhitespace_ = std::min(fromPango(sum), t.width_);
    }
    return result;
}

std::vector<TextLineRef> Typesetter::lines(double width, std::size_t start) const {
    std::vector<TextLineRef> out;
    while (start < length_) {
        const std::size_t count = suggestLineBreak(start, width);
        if (count == 0) break;
        out.push_back(line(TextRange{start, count}));
        start += count;
    }
    return out;
}

} // namespace plat
