#pragma once
// Paths in the plane, y growing upwards: an immutable value whose elements are
// shared between copies, built with `MutablePath`. Copying a path is cheap;
// two paths are equal when their elements are equal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/graphics/geometry.hpp"

namespace plat {

enum class PathElementType : std::uint8_t { moveTo, lineTo, quadCurveTo, curveTo, closeSubpath };

struct PathElement {
    PathElementType type = PathElementType::moveTo;
    // moveTo, lineTo: points[0]; quadCurveTo: control points[0], end points[1];
    // curveTo: controls points[0], points[1], end points[2]; closeSubpath: none.
    std::array<Point, 3> points{};

    std::size_t pointCount() const;
    friend bool operator==(const PathElement& a, const PathElement& b);
};

class Path {
  public:
    // The empty path.
    Path() = default;

    static Path rect(const Rect& r, const AffineTransform* t = nullptr);
    // A rounded rectangle; the corner sizes are clamped to half the rectangle's
    // sides (negative or non-finite corner sizes give square corners).
    static Path roundedRect(const Rect& r, double cornerWidth, double cornerHeight,
                            const AffineTransform* t = nullptr);
    static Path ellipse(const Rect& r, const AffineTransform* t = nullptr);

    std::span<const PathElement> elements() const;
    // No elements.
    bool isEmpty() const { return !elements_ || elements_->empty(); }
    // Smallest rectangle holding every point, control points included; null for
    // an empty path.
    Rect boundingBox() const;
    // Smallest rectangle holding the curves themselves (control points off the
    // curve excluded); null for an empty path.
    Rect pathBoundingBox() const;
    // The end point of the last element, or nothing for an empty path.
    std::optional<Point> currentPoint() const;
    // Every point mapped through `t`.
    Path transformed(const AffineTransform& t) const;
    // Non-zero winding (or even-odd) containment of a point; curves are
    // flattened finely enough for pixel tests.
    bool contains(Point p, bool evenOdd = false) const;

    friend bool operator==(const Path& a, const Path& b);

  private:
    friend class MutablePath;
    explicit Path(std::shared_ptr<const std::vector<PathElement>> e) : elements_(std::move(e)) {}
    std::shared_ptr<const std::vector<PathElement>> elements_;
};

// Builds a path. Each add takes an optional transform applied to its points.
// A lineTo or curve without a current point starts a subpath at its first
// point (a moveTo is inserted), so a path is always well formed.
class MutablePath {
  public:
    MutablePath() = default;
    explicit MutablePath(const Path& start);

    MutablePath& moveTo(Point p, const AffineTransform* t = nullptr);
    MutablePath& lineTo(Point p, const AffineTransform* t = nullptr);
    MutablePath& quadCurveTo(Point control, Point end, const AffineTransform* t = nullptr);
    MutablePath& curveTo(Point control1, Point control2, Point end, const AffineTransform* t = nullptr);
    MutablePath& closeSubpath();
    // A closed subpath running counter-clockwise (y up) from the lower left.
    MutablePath& addRect(const Rect& r, const AffineTransform* t = nullptr);
    MutablePath& addRoundedRect(const Rect& r, double cornerWidth, double cornerHeight,
                                const AffineTransform* t = nullptr);
    MutablePath& addEllipse(const Rect& r, const AffineTransform* t = nullptr);
    MutablePath& addLines(std::span<const Point> points, const AffineTransform* t = nullptr);
    MutablePath& addPath(const Path& path, const AffineTransform* t = nullptr);

    bool isEmpty() const { return elements_.empty(); }
    std::optional<Point> currentPoint() const;

    // The path built so far; the builder can go on adding afterwards.
    Path path() const;

  private:
    // Opens a subpath when none is open: at the current point, else at `p`.
    void ensureStarted(Point p);
    std::vector<PathElement> elements_;
    std::optional<Point> subpathStart_;
    bool open_ = false; // a subpath is open (moveTo seen since the last close)
};

} // namespace plat
