/*
 * Implements the value operations on points, sizes, rectangles and affine transforms. Most
 * rectangle results are built from standardized edges, so a negative size in an input does not
 * carry through. A null rectangle passes through most operations as null, while a union treats it
 * as nothing and returns the other side. Transforms use the row-vector form x' = a x + c y + tx,
 * y' = b x + d y + ty, and concatenating applies this transform first, then the other.
 */
#include "platform/graphics/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace plat {

Point Point::applying(const AffineTransform& t) const {
    return {t.a * x + t.c * y + t.tx, t.b * x + t.d * y + t.ty};
}

// Translation is left out because a size is a displacement; components may come out negative, for
// example under a half-turn rotation.
Size Size::applying(const AffineTransform& t) const {
    return {t.a * width + t.c * height, t.b * width + t.d * height};
}

Rect Rect::standardized() const {
    if (isNull()) return null();
    return {minX(), minY(), width(), height()};
}

// Works on the standardized rectangle, so a negative dx or dy grows it; an inset that drives a
// side below zero gives null (width 10 inset by 6 leaves -2).
Rect Rect::insetBy(double dx, double dy) const {
    if (isNull()) return null();
    Rect r = standardized();
    r.origin.x += dx;
    r.origin.y += dy;
    r.size.width -= 2 * dx;
    r.size.height -= 2 * dy;
    if (r.size.width < 0 || r.size.height < 0) return null();
    return r;
}

Rect Rect::offsetBy(double dx, double dy) const {
    if (isNull()) return null();
    Rect r = standardized();
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

Rect Rect::unionWith(const Rect& other) const {
    if (isNull()) return other.standardized();
    if (other.isNull()) return standardized();
    double x0 = std::min(minX(), other.minX());
    double y0 = std::min(minY(), other.minY());
    double x1 = std::max(maxX(), other.maxX());
    double y1 = std::max(maxY(), other.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::intersection(const Rect& other) const {
    if (isNull() || other.isNull()) return null();
    double x0 = std::max(minX(), other.minX());
    double y0 = std::max(minY(), other.minY());
    double x1 = std::min(maxX(), other.maxX());
    double y1 = std::min(maxY(), other.maxY());
    // Rectangles that only touch, such as (0, 0, 1, 1) and (1, 0, 1, 1), give x0 == x1 and so
    // null, not a zero-width rectangle.
    if (!(x0 < x1) || !(y0 < y1)) return null();
    return {x0, y0, x1 - x0, y1 - y0};
}

bool Rect::intersects(const Rect& other) const {
    return !intersection(other).isNull();
}

bool Rect::contains(Point p) const {
    if (isEmpty()) return false;
    // Half-open test: a point on the max edge is outside, so each point of the plane lies in at
    // most one pixel square.
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& other) const {
    // min and max pass a NaN through on one side only, so the union test
    // alone would let such a rectangle in.
    if (other.isNull() || !std::isfinite(other.origin.x) || !std::isfinite(other.origin.y) ||
        !std::isfinite(other.size.width) || !std::isfinite(other.size.height))
        return false;
    if (std::isnan(origin.x) || std::isnan(origin.y) || std::isnan(size.width) || std::isnan(size.height))
        return false;
    // Contains exactly when the union adds nothing to this rectangle.
    return unionWith(other) == *this;
}

// Rounds outwards: (0.5, 0.2, 1, 1) spans 0.5...1.5 by 0.2...1.2 and becomes (0, 0, 2, 2).
Rect Rect::integral() const {
    if (isNull()) return null();
    double x0 = std::floor(minX());
    double y0 = std::floor(minY());
    double x1 = std::ceil(maxX());
    double y1 = std::ceil(maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

// Bounding box of the four mapped corners; under a rotation it is larger than the mapped rectangle
// itself.
Rect Rect::applying(const AffineTransform& t) const {
    if (isNull()) return null();
    const Point corners[4] = {Point(minX(), minY()).applying(t), Point(maxX(), minY()).applying(t),
                              Point(minX(), maxY()).applying(t), Point(maxX(), maxY()).applying(t)};
    double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
    for (const Point& p : corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

bool operator==(const Rect& a, const Rect& b) {
    bool an = a.isNull(), bn = b.isNull();
    // Two nulls are equal whatever their stored values; otherwise the standardized edges are
    // compared, so (0, 0, -2, 2) equals (-2, 0, 2, 2).
    if (an || bn) return an && bn;
    return a.minX() == b.minX() && a.minY() == b.minY() && a.width() == b.width() && a.height() == b.height();
}

AffineTransform AffineTransform::rotation(double angle) {
    double s = std::sin(angle), c = std::cos(angle);
    // Maps (1, 0) to (cos, sin) with the row-vector form above.
    return {c, s, -s, c, 0, 0};
}

AffineTransform AffineTransform::concatenating(const AffineTransform& o) const {
    return {a * o.a + b * o.c, a * o.b + b * o.d,          c * o.a + d * o.c,
            c * o.b + d * o.d, tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
}

AffineTransform AffineTransform::inverted() const {
    double det = a * d - b * c;
    // A singular or non-finite matrix returns the transform unchanged.
    if (det == 0 || !std::isfinite(det)) return *this;
    return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

} // namespace plat
