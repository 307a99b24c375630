/*
 * Draws the current lyric line as karaoke ink. A glyph mask rendered from the line's text masks a
 * layer whose background is the translucent unsung ink, and a shape sublayer fills the sung part
 * with solid ink. update re-renders the mask only when its Layout changes, and renderGlyphMask
 * records the typeset rows that highlightPath measures; after a failed render there are no rows,
 * so the path is empty.
 */
#include "extension/card/karaoke_ink.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/graphics/bitmap_context.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::card {

namespace {

// Intersection of two ranges, written to out only when it is not empty: {2,5} and {5,10} give
// {5,2}, while ranges that only touch give false.
bool overlaps(plat::TextRange a, plat::TextRange b, plat::TextRange& out) {
    const std::size_t start = std::max(a.location, b.location);
    const std::size_t end = std::min(a.end(), b.end());
    if (start >= end) return false;
    out = plat::TextRange{start, end - start};
    return true;
}

// x of string index i within a run of a row's line.
double offsetInRun(std::size_t i, const plat::GlyphRun& run, const plat::TextLine& line) {
    // At the run's own boundaries the x comes from the run's extent, so a span ends exactly at
    // this run's edge; the line's offset query is used only strictly inside. The right edge is the
    // start of a right-to-left run and the end of a left-to-right one.
    const bool atStart = i == run.range.location;
    const bool atEnd = i == run.range.end();
    if (atStart || atEnd) {
        double x = run.x;
        if ((run.rightToLeft && atStart) || (!run.rightToLeft && atEnd)) x += run.width;
        return x;
    }
    return line.offsetForStringIndex(i);
}

plat::Rect spanRect(plat::TextRange r, const plat::GlyphRun& run, const KaraokeInk::Row& row) {
    const double a = offsetInRun(r.location, run, *row.line);
    const double b = offsetInRun(r.end(), run, *row.line);
    // min and fabs keep the width positive when a right-to-left run gives b < a.
    return plat::Rect(row.origin.x + std::min(a, b), row.origin.y, std::fabs(b - a), row.height);
}

} // namespace

KaraokeInk::KaraokeInk()
    : layer_(plat::Layer::make()), glyphs_(plat::Layer::make()), highlight_(plat::ShapeLayer::make()) {
    // The glyph mask clips both the background and the highlight sublayer, so ink shows only where
    // glyphs were drawn.
    layer_->setMask(glyphs_);
    layer_->addSublayer(highlight_);
    layer_->setHidden(true);
}

void KaraokeInk::update(const std::optional<TimedLyrics::Window>& window, const plat::FontRef& font,
                        bool darkInk, plat::Rect frame, double scale) {
    // The negated comparisons also hide the ink when a frame side is NaN.
    if (!window || !window->karaoke || !(frame.width() > 0) || !(frame.height() > 0)) {
        layer_->setHidden(true);
        return;
    }
    plat::TransactionScope transaction(true);
    layer_->setFrame(frame);
    layer_->setHidden(false);

    // NaN counts as below 1.
    Layout next{window->current, frame.standardized().size, font, scale > 1 ? scale : 1};
    // Without a change in text, size, font identity or scale, the previous rows still match the
    // mask.
    if (!layout_ || *layout_ != next) {
        layout_ = next;
        glyphs_->setFrame(layer_->bounds());
        glyphs_->setContents(renderGlyphMask(*layout_));
    }

    const double level = darkInk ? 0.05 : 0.98;
    const plat::Color base = plat::Color::rgb(level, level, level, 1);
    layer_->setBackgroundColor(base.withAlpha(darkInk ? 0.58 : 0.62));
    highlight_->setFillColor(base);

    highlight_->setFrame(layer_->bounds());
    // highlightPath reads rows_, which the render above has just brought up to date.
    if (window->highlight)
        highlight_->setPath(highlightPath(window->highlight->range, window->highlight->step));
    else
        highlight_->setPath(std::nullopt);
}

plat::ImageRef KaraokeInk::renderGlyphMask(const Layout& layout) {
    // These come before the size checks, so a refused render still counts and leaves no rows;
    // 300.2 points at scale 2 make 601 pixels.
    ++renders_;
    rows_.clear();
    const double width = std::ceil(layout.size.width * layout.scale);
    const double height = std::ceil(layout.size.height * layout.scale);
    // The size comes from outside: refuse what is not a sane pixel count
    // rather than allocate without bound.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > kMaxMaskSide ||
        height > kMaxMaskSide)
        return nullptr;
    const auto bitmap =
        plat::BitmapContext::make(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    if (!bitmap) return nullptr;
    bitmap->useLowerLeftOrigin(layout.scale);

    plat::FontRef font = layout.font ? layout.font : plat::Font::system(plat::Font::kDefaultSize);
    const auto typesetter = plat::Typesetter::make(layout.text, font);
    const double lineHeight = std::ceil(font->ascender() - font->descender() + font->leading());

    // Rows go from the top down, each centred. The first row is always attempted, and a later one
    // needs 0.85 of a line height left: with height 100 and line height 40, rows start at 100 and
    // 60, then 20 < 34 stops. Text past the last row is neither drawn nor recorded.
    double y = layout.size.height;
    std::size_t index = 0;
    while (index < typesetter->length()) {
        if (!rows_.empty() && y < 0.85 * lineHeight) break;
        const std::size_t count = typesetter->suggestLineBreak(index, layout.size.width);
        // A zero count would never advance index.
        if (count < 1) break;
        auto line = typesetter->line(plat::TextRange{index, count});
        const double x = line->penOffsetForFlush(0.5, layout.size.width);
        line->draw(bitmap->context(), plat::Point(x, y - font->ascender()), plat::Color::white());
        rows_.push_back(Row{std::move(line), plat::Point(x, y - lineHeight), lineHeight});
        y -= lineHeight;
        index += count;
    }
    return bitmap->makeImage();
}

plat::Path KaraokeInk::highlightPath(plat::TextRange range, int step) const {
    struct Segment {
        plat::Rect rect;
        bool rightToLeft;
    };
    plat::MutablePath path;
    std::vector<Segment> segments;
    const plat::TextRange sung{0, range.location};
    for (const Row& row : rows_) {
        for (const plat::GlyphRun& run : row.line->runs()) {
            plat::TextRange part;
            if (overlaps(sung, run.range, part)) path.addRect(spanRect(part, run, row));
            if (overlaps(range, run.range, part))
                segments.push_back({spanRect(part, run, row), run.rightToLeft});
        }
    }
    double total = 0;
    for (const auto& s : segments)
        total += s.rect.width();
    // Only step/64 of the range's total width is filled, spent in row and run order: segments 80
    // and 40 wide with step 16 give a budget of 30, all in the first. A step of 64 or more fills
    // everything; zero or below fills nothing.
    double budget = total * step / 64.0;
    for (const auto& s : segments) {
        if (!(budget > 0)) break;
        const double w = std::min(budget, s.rect.width());
        const double x = s.rightToLeft ? s.rect.maxX() - w : s.rect.minX();
        path.addRect(plat::Rect(x, s.rect.minY(), w, s.rect.height()));
        budget -= w;
    }
    return path.path();
}

} // namespace cantovela::card
