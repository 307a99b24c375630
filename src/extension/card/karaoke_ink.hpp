#pragma once
// The current lyric line drawn word by word: the line's glyphs are rendered
// once into a mask; the unsung text shows in translucent ink and the sung
// text, up to a fraction of the current word, in solid ink.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/card/timed_lyrics.hpp"
#include "platform/core/unicode.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/path.hpp"
#include "platform/graphics/text.hpp"

namespace cantovela::card {

class KaraokeInk final {
  public:
    // Largest glyph mask side in pixels; larger (or non-finite) sizes give no
    // mask.
    static constexpr double kMaxMaskSide = 8192;

    // The inputs of the glyph mask now shown.
    struct Layout {
        std::string text;
        plat::Size size;
        plat::FontRef font;
        double scale = 1;

        // Fonts compare by identity.
        friend bool operator==(const Layout& a, const Layout& b) {
            return a.text == b.text && a.size == b.size && a.font.get() == b.font.get() && a.scale == b.scale;
        }
    };

    // One typeset row: its line, the lower left corner of its row in the ink
    // layer's coordinates (y up) and the row height.
    struct Row {
        plat::TextLineRef line;
        plat::Point origin;
        double height = 0;
    };

    KaraokeInk();
    KaraokeInk(const KaraokeInk&) = delete;
    KaraokeInk& operator=(const KaraokeInk&) = delete;

    // The ink layer the card places: its background is the unsung ink, its
    // mask the glyph layer, its one sublayer the highlight.
    const plat::LayerRef& layer() const { return layer_; }
    // Holds the glyph mask as contents; only its alpha matters.
    const plat::LayerRef& glyphs() const { return glyphs_; }
    // Filled with the solid ink over the sung text.
    const std::shared_ptr<plat::ShapeLayer>& highlight() const { return highlight_; }
    const std::optional<Layout>& layout() const { return layout_; }
    const std::vector<Row>& rows() const { return rows_; }
    // Glyph masks rendered so far (attempts included).
    std::size_t glyphMaskRenders() const { return renders_; }

    // Shows `window`'s current line in `frame` (the parent's coordinates) when
    // it has word timing, hides the ink otherwise. `scale` is the lyric text's
    // contents scale; values below 1 count as 1.
    void update(const std::optional<TimedLyrics::Window>& window, const plat::FontRef& font, bool darkInk,
                plat::Rect frame, double scale);

    // Renders the glyph mask of `layout` and refills `rows`. Nothing (and no
    // rows) when the pixel size is not finite, not positive or above
    // kMaxMaskSide a side, or the bitmap cannot be made.
    plat::ImageRef renderGlyphMask(const Layout& layout);

    // The area over the sung text: everything before `range` plus `step`/64 of
    // the width of `range` itself, filled row by row (from the right within a
    // right-to-left run).
    plat::Path highlightPath(plat::TextRange range, int step) const;

  private:
    plat::LayerRef layer_;
    plat::LayerRef glyphs_;
    std::shared_ptr<plat::ShapeLayer> highlight_;
    std::optional<Layout> layout_;
    std::vector<Row> rows_;
    std::size_t renders_ = 0;
};

} // namespace cantovela::card
