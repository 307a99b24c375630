/*
 * Implements three kinds of layer content behind the LayerContent interface: text drawn inside the
 * layer's bounds, a vector shape that is filled and stroked from its own path, and a linear
 * gradient that spans the bounds. Each kind copies its values at construction, and its make
 * function hands it out as a shared pointer to const, so draw only reads state. extent reports the
 * area a content may paint. For text and gradients this is the standardized bounds. For shapes it
 * is the path's box grown by the stroke.
 */
#include "platform/graphics/layer_content.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/graphics/compositor.hpp"

namespace plat::detail {

namespace {

bool finite(double v) {
    return std::isfinite(v);
}

class TextContent final : public LayerContent {
  public:
    explicit TextContent(TextContentValues v) : v_(std::move(v)) {
        // A NaN, infinite, zero or negative size falls back to Font::kDefaultSize, so the struct's
        // default fontSize of 0 gets the default size.
        const double size = finite(v_.fontSize) && v_.fontSize > 0 ? v_.fontSize : Font::kDefaultSize;
        // The font is resolved once here and draw reuses it. With no font given, the system font
        // at that size is used.
        font_ = v_.font ? v_.font->withSize(size) : Font::system(size);
    }
    Rect extent(const LayerProperties& p) const override { return p.bounds.standardized(); }
    void draw(cairo_t* cr, const LayerProperties& p) const override {
        // If no font could be made, nothing is drawn.
        if (!font_) return;
        const Rect b = p.bounds.standardized();
        if (b.isEmpty()) return;
        // Only TruncationMode::end asks for truncation; every other mode draws as if untruncated.
        drawTextInRect(cr, v_.string, *font_, contextColor(cr, v_.color), b, v_.alignment, v_.wrapped,
                       v_.truncation == TruncationMode::end);
    }

  private:
    TextContentValues v_;
    FontRef font_;
};

class ShapeContent final : public LayerContent {
  public:
    explicit ShapeContent(ShapeContentValues v) : v_(std::move(v)) {}
    // The layer's properties are ignored because the shape paints in its path's own coordinates.
    // boundingBox includes control points, so the box can be larger than the curve itself.
    Rect extent(const LayerProperties&) const override {
        Rect box = v_.path.boundingBox();
        // An empty path yields a null box, which is returned without any stroke growth.
        if (box.isNull()) return box;
        if (v_.stroke && finite(v_.lineWidth) && v_.lineWidth > 0) {
            double reach = v_.lineWidth / 2;
            // The sqrt(2) factor covers a square cap's corner. For example, lineWidth 4 gives
            // reach 2 and an outset of about 2.83, while a miter join with limit 10 gives an
            // outset of 20.
            double factor = std::sqrt(2.0);
            if (v_.lineJoin == LineJoin::miter && finite(v_.miterLimit))
                factor = std::max(factor, v_.miterLimit);
            box = box.insetBy(-reach * factor, -reach * factor);
        }
        return box;
    }
    void draw(cairo_t* cr, const LayerProperties&) const override {
        // The fill is skipped when it is absent or fully transparent.
        if (v_.fill && v_.fill->alpha > 0) {
            appendPathToContext(cr, v_.path);
            cairo_set_fill_rule(cr, v_.fillRule == FillRule::evenOdd ? CAIRO_FILL_RULE_EVEN_ODD
                                                                     : CAIRO_FILL_RULE_WINDING);
            setContextSourceColor(cr, *v_.fill);
            cairo_fill(cr);
        }
        if (v_.stroke && v_.stroke->alpha > 0 && finite(v_.lineWidth) && v_.lineWidth > 0) {
            // The path is appended again because cairo_fill consumed it.
            appendPathToContext(cr, v_.path);
            cairo_set_line_width(cr, v_.lineWidth);
            cairo_set_line_cap(cr, v_.lineCap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                                   : v_.lineCap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                                   : CAIRO_LINE_CAP_BUTT);
            cairo_set_line_join(cr, v_.lineJoin == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                                    : v_.lineJoin == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                     : CAIRO_LINE_JOIN_MITER);
            // A limit below 1 or a non-finite limit leaves the context's current miter limit in
            // place.
            if (finite(v_.miterLimit) && v_.miterLimit >= 1) cairo_set_miter_limit(cr, v_.miterLimit);
            setContextSourceColor(cr, *v_.stroke);
            cairo_stroke(cr);
        }
        // The context is left with no current path, whichever branches ran.
        cairo_new_path(cr);
    }

  private:
    ShapeContentValues v_;
};

class GradientContent final : public LayerContent {
  public:
    explicit GradientContent(GradientContentValues v) : v_(std::move(v)) {
        // A location count that differs from the colour count drops all locations, so the stops
        // are then spaced evenly.
        if (v_.locations.size() != v_.colors.size()) v_.locations.clear();
    }
    Rect extent(const LayerProperties& p) const override { return p.bounds.standardized(); }
    void draw(cairo_t* cr, const LayerProperties& p) const override {
        const Rect b = p.bounds.standardized();
        if (b.isEmpty() || v_.colors.empty()) return;
        // start and end are unit coordinates within the bounds. For example, bounds (10, 20, 100,
        // 50) with start (0, 0.5) give (10, 45).
        const double x0 = b.minX() + v_.start.x * b.width(), y0 = b.minY() + v_.start.y * b.height();
        const double x1 = b.minX() + v_.end.x * b.width(), y1 = b.minY() + v_.end.y * b.height();
        // Both branches below fill this rectangle.
        cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
        if (v_.colors.size() == 1 || !(finite(x0) && finite(y0) && finite(x1) && finite(y1)) ||
            (x0 == x1 && y0 == y1)) {
            // No direction: the first colour (a single colour fills evenly).
            setContextSourceColor(cr, v_.colors.front());
            cairo_fill(cr);
            return;
        }
        cairo_pattern_t* pattern = cairo_pattern_create_linear(x0, y0, x1, y1);
        const std::size_t n = v_.colors.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Evenly spaced stops: three colours give 0, 0.5 and 1. Here n is at least 2, so n - 1
            // is never zero.
            double at = v_.locations.empty() ? double(i) / double(n - 1) : v_.locations[i];
            if (!finite(at)) at = 0;
            const Color c = contextColor(cr, v_.colors[i]);
            cairo_pattern_add_color_stop_rgba(pattern, std::clamp(at, 0.0, 1.0), c.red, c.green, c.blue,
                                              c.alpha);
        }
        // PAD repeats the end colours past the first and last stops.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, pattern);
        cairo_fill(cr);
        // The context keeps its own reference to the source, so the pattern can be released after
        // the fill.
        cairo_pattern_destroy(pattern);
    }

  private:
    GradientContentValues v_;
};

} // namespace

std::shared_ptr<const LayerContent> makeTextContent(TextContentValues v) {
    return std::make_shared<TextContent>(std::move(v));
}
std::shared_ptr<const LayerContent> makeShapeContent(ShapeContentValues v) {
    return std::make_shared<ShapeContent>(std::move(v));
}
std::shared_ptr<const LayerContent> makeGradientContent(GradientContentValues v) {
    return std::make_shared<GradientContent>(std::move(v));
}

} // namespace plat::detail
