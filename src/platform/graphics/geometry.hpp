#pragma once
// Plane geometry with Core Graphics semantics: double precision, origin at the
// lower left, y growing upwards. Rectangles may have negative sizes; every
// query and operation works on the standardized rectangle (non-negative size)
// and the null rectangle stands for "no rectangle" (the result of an empty
// intersection).

#include <cmath>
#include <limits>

namespace plat {

struct AffineTransform;

struct Point {
    double x = 0;
    double y = 0;

    constexpr Point() = default;
    constexpr Point(double x, double y) : x(x), y(y) {}

    Point applying(const AffineTransform& t) const;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;

    constexpr Size() = default;
    constexpr Size(double width, double height) : width(width), height(height) {}

    // Only the linear part of the transform applies to a size.
    Size applying(const AffineTransform& t) const;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point origin, Size size) : origin(origin), size(size) {}
    constexpr Rect(double x, double y, double width, double height) : origin(x, y), size(width, height) {}

    // The null rectangle: origin at positive infinity, size zero.
    static constexpr Rect null() {
        return Rect(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0, 0);
    }
    static constexpr Rect zero() { return Rect(); }

    bool isNull() const {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return origin.x == inf || origin.y == inf;
    }
    // Null, or zero width or height.
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

    // Extents of the standardized rectangle.
    double width() const { return std::fabs(size.width); }
    double height() const { return std::fabs(size.height); }
    double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
    double maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
    double midX() const { return origin.x + size.width / 2; }
    double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
    double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
    double midY() const { return origin.y + size.height / 2; }

    // The same rectangle with a non-negative size. The null rectangle stays null.
    Rect standardized() const;
    // Moves each edge inwards (outwards for negative amounts); null when the
    // result would have a negative size, and for the null rectangle.
    Rect insetBy(double dx, double dy) const;
    // The null rectangle stays null.
    Rect offsetBy(double dx, double dy) const;
    // Smallest rectangle holding both; a null rectangle adds nothing.
    Rect unionWith(const Rect& other) const;
    // The common part; null when the two do not overlap with positive area
    // (rectangles that only touch do not intersect).
    Rect intersection(const Rect& other) const;
    bool intersects(const Rect& other) const;
    // A point on the lower or left edge is inside, one on the upper or right
    // edge is not. Null and empty rectangles contain no point.
    bool contains(Point p) const;
    // True when the union with `other` is this rectangle; false for a null
    // `other`, for an `other` with a non-finite coordinate or size, and when
    // this rectangle has a NaN one.
    bool contains(const Rect& other) const;
    // Smallest rectangle with integral edges holding this one.
    Rect integral() const;
    // Bounding box of the transformed corners. The null rectangle stays null.
    Rect applying(const AffineTransform& t) const;

    // Equal as standardized rectangles; two null rectangles are equal.
    friend bool operator==(const Rect& a, const Rect& b);
};

// The matrix
//   | a  b  0 |
//   | c  d  0 |
//   | tx ty 1 |
// applied to row vectors: x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    constexpr AffineTransform() = default;
    constexpr AffineTransform(double a, double b, double c, double d, double tx, double ty)
        : a(a), b(b), c(c), d(d), tx(tx), ty(ty) {}

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static constexpr AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
    // Counter-clockwise by `angle` radians (with y up).
    static AffineTransform rotation(double angle);

    bool isIdentity() const { return *this == identity(); }

    // This transform followed by `other`.
    AffineTransform concatenating(const AffineTransform& other) const;
    // Scaling, translating or rotating first, then this transform.
    AffineTransform scaledBy(double sx, double sy) const { return scale(sx, sy).concatenating(*this); }
    AffineTransform translatedBy(double x, double y) const { return translation(x, y).concatenating(*this); }
    AffineTransform rotated(double angle) const { return rotation(angle).concatenating(*this); }
    // The inverse; a transform that cannot be inverted is returned unchanged.
    AffineTransform inverted() const;

    friend constexpr bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

} // namespace plat
