/*
 * Builds and queries vector paths. MutablePath appends move, line, quadratic, cubic and close
 * elements to its own vector, mapping each point through an optional affine transform before
 * storing it. path() then copies that vector into shared const storage held by a Path. Path
 * answers queries by walking its elements while tracking the current point: a box of all points,
 * an exact curve box from Bezier extrema, the current point, and point containment by flattening
 * curves into segments. Rounded rects and ellipses are built from quarter-circle cubics scaled by
 * kKappa.
 */
#include "platform/graphics/path.hpp"

#include <algorithm>
#include <cmath>

namespace plat {

namespace {

// Cubic Bezier approximation of a quarter circle.
constexpr double kKappa = 0.5522847498307936;

// A null transform stores the point unchanged.
Point mapped(Point p, const AffineTransform* t) {
    return t ? p.applying(*t) : p;
}

// closeSubpath carries no points, so it yields a default Point.
Point endPoint(const PathElement& e) {
    switch (e.type) {
    case PathElementType::moveTo:
    case PathElementType::lineTo:
        return e.points[0];
    case PathElementType::quadCurveTo:
        return e.points[1];
    case PathElementType::curveTo:
        return e.points[2];
    case PathElementType::closeSubpath:
        break;
    }
    return {};
}

// Curve extrema along one axis of a cubic with coordinates p0..p3.
void cubicExtrema(double p0, double p1, double p2, double p3, double* out, int* n) {
    // These are the coefficients of the derivative divided by 3, a·t² + b·t + c, whose roots in
    // (0,1) are where the curve turns along this axis.
    const double a = -p0 + 3 * p1 - 3 * p2 + p3;
    const double b = 2 * (p0 - 2 * p1 + p2);
    const double c = p1 - p0;
    *n = 0;
    // When a is nearly zero, the derivative is linear. For example, 0,1,1,0 gives a = 0, b = -2, c
    // = 1 and t = 0.5.
    if (std::fabs(a) < 1e-12) {
        if (std::fabs(b) > 1e-12) {
            double t = -c / b;
            // Only interior parameters are kept, because the endpoints are added to the box
            // separately. out needs room for two values.
            if (t > 0 && t < 1) out[(*n)++] = t;
        }
        return;
    }
    const double disc = b * b - 4 * a * c;
    // With no real root, the curve is monotonic along this axis.
    if (disc < 0) return;
    const double s = std::sqrt(disc);
    for (double t : {(-b + s) / (2 * a), (-b - s) / (2 * a)})
        if (t > 0 && t < 1) out[(*n)++] = t;
}

Point cubicAt(Point p0, Point p1, Point p2, Point p3, double t) {
    const double u = 1 - t;
    const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    return {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
}

Point quadAt(Point p0, Point p1, Point p2, double t) {
    const double u = 1 - t;
    return {u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y};
}

// Accumulates a min/max box. The any flag makes an empty walk return Rect::null instead of an
// inverted infinite box.
struct BoxBuilder {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    bool any = false;
    void add(Point p) {
        any = true;
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    Rect rect() const { return any ? Rect(x0, y0, x1 - x0, y1 - y0) : Rect::null(); }
};

} // namespace

// Callers read only this many points, so unused slots never affect equality, boxes or transforms.
std::size_t PathElement::pointCount() const {
    switch (type) {
    case PathElementType::moveTo:
    case PathElementType::lineTo:
        return 1;
    case PathElementType::quadCurveTo:
        return 2;
    case PathElementType::curveTo:
        return 3;
    case PathElementType::closeSubpath:
        return 0;
    }
    return 0;
}

bool operator==(const PathElement& a, const PathElement& b) {
    if (a.type != b.type) return false;
    for (std::size_t i = 0; i < a.pointCount(); ++i)
        if (!(a.points[i] == b.points[i])) return false;
    return true;
}

std::span<const PathElement> Path::elements() const {
    // A default Path has no storage and reads as zero elements.
    if (!elements_) return {};
    return {elements_->data(), elements_->size()};
}

Path Path::rect(const Rect& r, const AffineTransform* t) {
    return MutablePath().addRect(r, t).path();
}

Path Path::roundedRect(const Rect& r, double cw, double ch, const AffineTransform* t) {
    return MutablePath().addRoundedRect(r, cw, ch, t).path();
}

Path Path::ellipse(const Rect& r, const AffineTransform* t) {
    return MutablePath().addEllipse(r, t).path();
}

// Every stored point is included, control points too. A quadratic from (0,0) through control
// (5,10) to (10,0) gets height 10 here but 5 from pathBoundingBox.
Rect Path::boundingBox() const {
    BoxBuilder b;
    for (const auto& e : elements())
        for (std::size_t i = 0; i < e.pointCount(); ++i)
            b.add(e.points[i]);
    return b.rect();
}

// current starts at the origin, which is used if the path does not begin with moveTo.
Rect Path::pathBoundingBox() const {
    BoxBuilder b;
    Point current{};
    for (const auto& e : elements()) {
        switch (e.type) {
        case PathElementType::moveTo:
        case PathElementType::lineTo:
            b.add(e.points[0]);
            break;
        case PathElementType::quadCurveTo: {
            // Exact extrema of the quadratic.
            b.add(e.points[1]);
            for (int axis = 0; axis < 2; ++axis) {
                double p0 = axis ? current.y : current.x, p1 = axis ? e.points[0].y : e.points[0].x,
                       p2 = axis ? e.points[1].y : e.points[1].x;
                // The derivative is zero at t = (p0-p1)/den. In the example above, the y values
                // 0,10,0 give t = 0.5 and the point (5,5).
                double den = p0 - 2 * p1 + p2;
                if (std::fabs(den) > 1e-12) {
                    double t = (p0 - p1) / den;
                    if (t > 0 && t < 1) b.add(quadAt(current, e.points[0], e.points[1], t));
                }
            }
            break;
        }
        case PathElementType::curveTo: {
            b.add(e.points[2]);
            double ts[2];
            int n = 0;
            // Each axis gives its own turning points, but each one is evaluated in both
            // coordinates so the box gets the real point.
            cubicExtrema(current.x, e.points[0].x, e.points[1].x, e.points[2].x, ts, &n);
            for (int i = 0; i < n; ++i)
                b.add(cubicAt(current, e.points[0], e.points[1], e.points[2], ts[i]));
            cubicExtrema(current.y, e.points[0].y, e.points[1].y, e.points[2].y, ts, &n);
            for (int i = 0; i < n; ++i)
                b.add(cubicAt(current, e.points[0], e.points[1], e.points[2], ts[i]));
            break;
        }
        case PathElementType::closeSubpath:
            break;
        }
        // closeSubpath leaves current unchanged. MutablePath always puts a moveTo after a close
        // before any further drawing element.
        if (e.type != PathElementType::closeSubpath) current = endPoint(e);
    }
    return b.rect();
}

// Returns nullopt for an empty path. A close with no earlier moveTo also yields nullopt.
std::optional<Point> Path::currentPoint() const {
    auto es = elements();
    // After a close the current point is the subpath's start.
    std::optional<Point> start, cur;
    for (const auto& e : es) {
        if (e.type == PathElementType::closeSubpath) {
            cur = start;
        } else {
            if (e.type == PathElementType::moveTo) start = e.points[0];
            cur = endPoint(e);
        }
    }
    return cur;
}

Path Path::transformed(const AffineTransform& t) const {
    if (isEmpty()) return {};
    // The elements are copied, so the original Path and any copies that share its storage stay
    // unchanged.
    auto out = std::make_shared<std::vector<PathElement>>(*elements_);
    for (auto& e : *out)
        for (std::size_t i = 0; i < e.pointCount(); ++i)
            e.points[i] = e.points[i].applying(t);
    return Path(std::move(out));
}

bool Path::contains(Point p, bool evenOdd) const {
    // Flatten into line segments and count crossings of a ray to +x.
    int winding = 0;
    int crossings = 0;
    Point current{}, start{};
    auto edge = [&](Point a, Point b) {
        // An edge is skipped when both ends lie on the same side of the ray's line. This half-open
        // test counts a vertex that lies exactly on the line only once.
        if ((a.y <= p.y) == (b.y <= p.y)) return;
        double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
        // Only crossings strictly to the right of p count. Edges with increasing y add 1 to the
        // winding, others subtract 1.
        if (x > p.x) {
            ++crossings;
            winding += b.y > a.y ? 1 : -1;
        }
    };
    // Each curve is flattened into 32 chords, so points very close to a curve may be classified as
    // if the curve were straight there.
    constexpr int kSteps = 32;
    for (const auto& e : elements()) {
        switch (e.type) {
        case PathElementType::moveTo:
            // Before the first moveTo, current and start are both the origin, so this zero-length
            // edge is skipped.
            edge(current, start); // implicit close of the previous subpath
            current = start = e.points[0];
            break;
        case PathElementType::lineTo:
            edge(current, e.points[0]);
            current = e.points[0];
            break;
        case PathElementType::quadCurveTo: {
            Point prev = current;
            for (int i = 1; i <= kSteps; ++i) {
                Point q = quadAt(current, e.points[0], e.points[1], double(i) / kSteps);
                edge(prev, q);
                prev = q;
            }
            current = e.points[1];
            break;
        }
        case PathElementType::curveTo: {
            Point prev = current;
            for (int i = 1; i <= kSteps; ++i) {
                Point q = cubicAt(current, e.points[0], e.points[1], e.points[2], double(i) / kSteps);
                edge(prev, q);
                prev = q;
            }
            current = e.points[2];
            break;
        }
        case PathElementType::closeSubpath:
            edge(current, start);
            current = start;
            break;
        }
    }
    // Closes the last subpath, which may have been left open.
    edge(current, start);
    // For two nested rectangles drawn in the same direction, a point in the inner one has winding
    // 2 and 2 crossings: inside under nonzero, outside under even-odd.
    return evenOdd ? (crossings % 2) != 0 : winding != 0;
}

bool operator==(const Path& a, const Path& b) {
    // Paths sharing storage, including two empty ones, are equal without any comparison of
    // elements.
    if (a.elements_ == b.elements_) return true;
    auto ea = a.elements(), eb = b.elements();
    return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end());
}

MutablePath::MutablePath(const Path& start) {
    addPath(start);
}

// open_ means a subpath is in progress. Otherwise a moveTo is inserted at the closed subpath's
// start, or at p when there are no elements yet.
void MutablePath::ensureStarted(Point p) {
    if (open_) return;
    // After a close, continue from the subpath's start point.
    const auto c = currentPoint();
    moveTo(c ? *c : p);
}

MutablePath& MutablePath::moveTo(Point p, const AffineTransform* t) {
    p = mapped(p, t);
    // Every call appends, so consecutive moves each leave their own element.
    elements_.push_back({PathElementType::moveTo, {p, {}, {}}});
    subpathStart_ = p;
    open_ = true;
    return *this;
}

MutablePath& MutablePath::lineTo(Point p, const AffineTransform* t) {
    p = mapped(p, t);
    // Without any current point a line only starts a subpath.
    if (!open_ && !currentPoint()) return moveTo(p);
    ensureStarted(p);
    elements_.push_back({PathElementType::lineTo, {p, {}, {}}});
    return *this;
}

MutablePath& MutablePath::quadCurveTo(Point control, Point end, const AffineTransform* t) {
    control = mapped(control, t);
    end = mapped(end, t);
    // With no current point, a curve starts its subpath at the first control point.
    ensureStarted(control);
    elements_.push_back({PathElementType::quadCurveTo, {control, end, {}}});
    return *this;
}

MutablePath& MutablePath::curveTo(Point c1, Point c2, Point end, const AffineTransform* t) {
    c1 = mapped(c1, t);
    c2 = mapped(c2, t);
    end = mapped(end, t);
    ensureStarted(c1);
    elements_.push_back({PathElementType::curveTo, {c1, c2, end}});
    return *this;
}

MutablePath& MutablePath::closeSubpath() {
    // Repeated closes, or a close with no open subpath, add nothing.
    if (open_) {
        elements_.push_back({PathElementType::closeSubpath, {}});
        open_ = false;
    }
    return *this;
}

MutablePath& MutablePath::addRect(const Rect& r0, const AffineTransform* t) {
    // A null rect adds nothing. Standardizing lets rects with a negative width or height work, and
    // the corners are then visited in a fixed order from the minimum corner.
    if (r0.isNull()) return *this;
    const Rect r = r0.standardized();
    moveTo({r.minX(), r.minY()}, t);
    lineTo({r.maxX(), r.minY()}, t);
    lineTo({r.maxX(), r.maxY()}, t);
    lineTo({r.minX(), r.maxY()}, t);
    return closeSubpath();
}

MutablePath& MutablePath::addRoundedRect(const Rect& r0, double cw, double ch, const AffineTransform* t) {
    if (r0.isNull()) return *this;
    const Rect r = r0.standardized();
    // Radii that are negative or non-finite become 0. They are then capped at half a side, so a
    // 100×40 rect with radii 30 gets ch = 20.
    if (!std::isfinite(cw) || cw < 0) cw = 0;
    if (!std::isfinite(ch) || ch < 0) ch = 0;
    cw = std::min(cw, r.width() / 2);
    ch = std::min(ch, r.height() / 2);
    // A zero radius on either axis gives plain corners.
    if (cw == 0 || ch == 0) return addRect(r, t);
    const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    const double kx = cw * kKappa, ky = ch * kKappa;
    moveTo({x0 + cw, y0}, t);
    lineTo({x1 - cw, y0}, t);
    curveTo({x1 - cw + kx, y0}, {x1, y0 + ch - ky}, {x1, y0 + ch}, t);
    lineTo({x1, y1 - ch}, t);
    curveTo({x1, y1 - ch + ky}, {x1 - cw + kx, y1}, {x1 - cw, y1}, t);
    lineTo({x0 + cw, y1}, t);
    curveTo({x0 + cw - kx, y1}, {x0, y1 - ch + ky}, {x0, y1 - ch}, t);
    lineTo({x0, y0 + ch}, t);
    curveTo({x0, y0 + ch - ky}, {x0 + cw - kx, y0}, {x0 + cw, y0}, t);
    return closeSubpath();
}

MutablePath& MutablePath::addEllipse(const Rect& r0, const AffineTransform* t) {
    if (r0.isNull()) return *this;
    const Rect r = r0.standardized();
    // The ellipse starts at its rightmost point and is built from four quarter arcs.
    const double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
    const double kx = rx * kKappa, ky = ry * kKappa;
    moveTo({cx + rx, cy}, t);
    curveTo({cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry}, t);
    curveTo({cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy}, t);
    curveTo({cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry}, t);
    curveTo({cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy}, t);
    return closeSubpath();
}

MutablePath& MutablePath::addLines(std::span<const Point> points, const AffineTransform* t) {
    // The first point moves and the rest draw lines. An empty span adds nothing, and the subpath
    // is left open.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0)
            moveTo(points[i], t);
        else
            lineTo(points[i], t);
    }
    return *this;
}

MutablePath& MutablePath::addPath(const Path& path, const AffineTransform* t) {
    // Elements are replayed through the public methods, so t maps every point and the builder's
    // subpath rules apply again.
    for (const auto& e : path.elements()) {
        switch (e.type) {
        case PathElementType::moveTo:
            moveTo(e.points[0], t);
            break;
        case PathElementType::lineTo:
            lineTo(e.points[0], t);
            break;
        case PathElementType::quadCurveTo:
            quadCurveTo(e.points[0], e.points[1], t);
            break;
        case PathElementType::curveTo:
            curveTo(e.points[0], e.points[1], e.points[2], t);
            break;
        case PathElementType::closeSubpath:
            closeSubpath();
            break;
        }
    }
    return *this;
}

std::optional<Point> MutablePath::currentPoint() const {
    if (elements_.empty()) return std::nullopt;
    const auto& last = elements_.back();
    // After a close, the current point is the closed subpath's start.
    if (last.type == PathElementType::closeSubpath) return subpathStart_;
    return endPoint(last);
}

Path MutablePath::path() const {
    if (elements_.empty()) return {};
    // The builder's vector is copied, so later edits to the builder never reach the returned Path.
    return Path(std::make_shared<const std::vector<PathElement>>(elements_));
}

} // namespace plat
