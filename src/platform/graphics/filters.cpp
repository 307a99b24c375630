#include "platform/graphics/filters.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace plat::filters {

namespace {

constexpr const char* kDomain = "plat.filters";
// Pixel coordinates beyond this are refused before any integer conversion.
constexpr double kMaxCoordinate = 1e12;
// Reach of a blur or a distortion, in pixels, beyond which rendering fails.
constexpr std::int64_t kMaxReach = 8192;
// Most samples per axis and output pixel of a high-quality downsample.
constexpr int kMaxSupersample = 128;

using Pixel = std::array<float, 4>;

// An integer pixel box: pixels x .. x + w - 1 and y .. y + h - 1.
struct Box {
    std::int64_t x = 0, y = 0, w = 0, h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    Box grown(std::int64_t d) const { return {x - d, y - d, w + 2 * d, h + 2 * d}; }
    Box intersect(const Box& o) const {
        std::int64_t x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        std::int64_t x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
        if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    Rect rect() const {
        return Rect(static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                    static_cast<double>(h));
    }
};

Error workTooLarge() {
    return Error(kDomain, 2, "Rendering needs a buffer above the work limit");
}

// The smallest box holding `r`; fails for rectangles that are not finite or
// lie too far out.
Result<Box> boxCovering(const Rect& r) {
    if (r.isNull()) return Box{};
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    const double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
    for (double v : {x0, y0, x1, y1})
        if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate)
            return Error(kDomain, 1, "Rectangle out of range");
    return Box{static_cast<std::int64_t>(x0), static_cast<std::int64_t>(y0),
               static_cast<std::int64_t>(x1 - x0), static_cast<std::int64_t>(y1 - y0)};
}

// Pixels of a box, bottom row first, premultiplied RGBA floats.
struct Plane {
    Box box;
    std::vector<float> data;

    static Result<Plane> make(const Box& box) {
        Plane p;
        p.box = box;
        if (box.empty()) return p;
        if (static_cast<std::uint64_t>(box.w) > kMaxWorkPixels ||
            static_cast<std::uint64_t>(box.h) > kMaxWorkPixels ||
            static_cast<std::uint64_t>(box.w) * static_cast<std::uint64_t>(box.h) > kMaxWorkPixels)
            return workTooLarge();
        p.data.assign(static_cast<std::size_t>(box.w * box.h) * 4, 0.0f);
        return p;
    }

    // Absolute pixel coordinates; must lie inside the box.
    float* at(std::int64_t x, std::int64_t y) {
        return data.data() + static_cast<std::size_t>(((y - box.y) * box.w + (x - box.x)) * 4);
    }
    const float* at(std::int64_t x, std::int64_t y) const {
        return data.data() + static_cast<std::size_t>(((y - box.y) * box.w + (x - box.x)) * 4);
    }
    bool holds(std::int64_t x, std::int64_t y) const {
        return x >= box.x && y >= box.y && x < box.x + box.w && y < box.y + box.h;
    }

    // Bilinear value at a point of the plane's coordinates; pixels outside
    // the box count as transparent.
    Pixel sample(double px, double py) const {
        const double u = px - 0.5, v = py - 0.5;
        const double fu = std::floor(u), fv = std::floor(v);
        Pixel out{0, 0, 0, 0};
        if (!std::isfinite(fu) || !std::isfinite(fv) || std::fabs(fu) > kMaxCoordinate ||
            std::fabs(fv) > kMaxCoordinate)
            return out;
        const auto i0 = static_cast<std::int64_t>(fu), j0 = static_cast<std::int64_t>(fv);
        const float tx = static_cast<float>(u - fu), ty = static_cast<float>(v - fv);
        const float w[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
        if (i0 >= box.x && j0 >= box.y && i0 + 1 < box.x + box.w && j0 + 1 < box.y + box.h) {
            const float* p0 = at(i0, j0);
            const float* p1 = p0 + box.w * 4;
            for (int c = 0; c < 4; ++c)
                out[c] = w[0] * p0[c] + w[1] * p0[4 + c] + w[2] * p1[c] + w[3] * p1[4 + c];
            return out;
        }
        const std::int64_t xs[4] = {i0, i0 + 1, i0, i0 + 1};
        const std::int64_t ys[4] = {j0, j0, j0 + 1, j0 + 1};
        for (int k = 0; k < 4; ++k) {
            if (w[k] == 0 || !holds(xs[k], ys[k])) continue;
            const float* p = at(xs[k], ys[k]);
            for (int c = 0; c < 4; ++c)
                out[c] += w[k] * p[c];
        }
        return out;
    }
};

float luma(const float* p) {
    return rec709Luma(p[0], p[1], p[2]);
}

bool isAxisAligned(const AffineTransform& t) {
    return t.b == 0 && t.c == 0;
}
bool isFinite(const AffineTransform& t) {
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
           std::isfinite(t.tx) && std::isfinite(t.ty);
}

} // namespace

Rect infiniteRect() {
    return Rect(-DBL_MAX / 2, -DBL_MAX / 2, DBL_MAX, DBL_MAX);
}

bool isInfinite(const Rect& r) {
    return !r.isNull() && r.width() >= DBL_MAX && r.height() >= DBL_MAX;
}

struct FilterImage::Node {
    virtual ~Node() = default;
    // Null for nothing, infiniteRect() for no bounds.
    Rect extent = Rect::null();
    bool infinite() const { return isInfinite(extent); }
    virtual Result<Plane> render(const Box& box) const = 0;
};

namespace {

using Node = FilterImage::Node;
using NodeRef = std::shared_ptr<const Node>;

Rect grownExtent(const Rect& e, double d) {
    if (e.isNull() || isInfinite(e)) return e;
    return Rect(e.minX() - d, e.minY() - d, e.width() + 2 * d, e.height() + 2 * d);
}

Rect unionExtent(const Node& a, const Node& b) {
    return a.infinite() || b.infinite() ? infiniteRect() : a.extent.unionWith(b.extent);
}

struct EmptyNode final : Node {
    Result<Plane> render(const Box& box) const override { return Plane::make(box); }
};

struct BitmapNode final : Node {
    ImageRef image;
    explicit BitmapNode(ImageRef img) : image(std::move(img)) {
        extent = Rect(0, 0, static_cast<double>(image->width()), static_cast<double>(image->height()));
    }
    Result<Plane> render(const Box& box) const override {
        auto plane = Plane::make(box);
        if (!plane) return plane;
        const auto W = static_cast<std::int64_t>(image->width()),
                   H = static_cast<std::int64_t>(image->height());
        const Box inside = box.intersect(Box{0, 0, W, H});
        const bool gray = image->format() == PixelFormat::gray8;
        for (std::int64_t y = inside.y; y < inside.y + inside.h; ++y) {
            const std::uint8_t* row = image->row(static_cast<std::size_t>(H - 1 - y));
            for (std::int64_t x = inside.x; x < inside.x + inside.w; ++x) {
                float* out = plane->at(x, y);
                if (gray) {
                    const float v = row[x] / 255.0f;
                    out[0] = out[1] = out[2] = v;
                    out[3] = 1;
                } else {
                    for (int c = 0; c < 4; ++c)
                        out[c] = row[x * 4 + c] / 255.0f;
                }
            }
        }
        return plane;
    }
};

struct ConstantNode final : Node {
    Pixel value;
    explicit ConstantNode(const Color& c) {
        const float a = static_cast<float>(std::clamp(c.alpha, 0.0, 1.0));
        value = {static_cast<float>(c.red) * a, static_cast<float>(c.green) * a,
                 static_cast<float>(c.blue) * a, a};
        extent = infiniteRect();
    }
    Result<Plane> render(const Box& box) const override {
        auto plane = Plane::make(box);
        if (!plane) return plane;
        for (std::size_t i = 0; i < plane->data.size(); i += 4)
            std::copy(value.begin(), value.end(), plane->data.begin() + static_cast<std::ptrdiff_t>(i));
        return plane;
    }
};

// Bilinear taps along one axis: for each output index two source indices
// (relative to the plane) and their weights; a tap outside the plane has
// weight 0 and index 0.
struct Taps {
    std::vector<std::int64_t> i0, i1;
    std::vector<float> w0, w1;
};

// Output index k samples the source at scale * (outStart + k + 0.5) + offset.
Taps axisTaps(std::int64_t outStart, std::int64_t count, double scale, double offset, std::int64_t srcStart,
              std::int64_t srcCount) {
    Taps t;
    const auto n = static_cast<std::size_t>(count);
    t.i0.resize(n);
    t.i1.resize(n);
    t.w0.resize(n);
    t.w1.resize(n);
    const double limit = double(srcCount) + 2;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = scale * (double(outStart) + double(k) + 0.5) + offset - 0.5 - double(srcStart);
        const double fu = std::floor(u);
        if (!std::isfinite(fu)) continue; // both weights stay 0
        const float f = static_cast<float>(u - fu);
        const auto i = static_cast<std::int64_t>(std::clamp(fu, -2.0, limit));
        const bool in0 = i >= 0 && i < srcCount, in1 = i + 1 >= 0 && i + 1 < srcCount;
        t.i0[k] = in0 ? i : 0;
        t.w0[k] = in0 ? 1 - f : 0;
        t.i1[k] = in1 ? i + 1 : 0;
        t.w1[k] = in1 ? f : 0;
    }
    return t;
}

// Bilinear resampling through an inverse transform without rotation or shear.
void resampleAxisAligned(const Plane& src, const AffineTransform& inv, Plane& out) {
    const Taps tx = axisTaps(out.box.x, out.box.w, inv.a, inv.tx, src.box.x, src.box.w);
    const Taps ty = axisTaps(out.box.y, out.box.h, inv.d, inv.ty, src.box.y, src.box.h);
    const std::size_t stride = static_cast<std::size_t>(src.box.w) * 4;
    float* o = out.data.data();
    for (std::size_t j = 0; j < ty.i0.size(); ++j) {
        const float* r0 = src.data.data() + static_cast<std::size_t>(ty.i0[j]) * stride;
        const float* r1 = src.data.data() + static_cast<std::size_t>(ty.i1[j]) * stride;
        const float wy0 = ty.w0[j], wy1 = ty.w1[j];
        for (std::size_t k = 0; k < tx.i0.size(); ++k, o += 4) {
            const std::size_t a = static_cast<std::size_t>(tx.i0[k]) * 4,
                              b = static_cast<std::size_t>(tx.i1[k]) * 4;
            const float wa = tx.w0[k], wb = tx.w1[k];
            for (int c = 0; c < 4; ++c)
                o[c] = wy0 * (wa * r0[a + c] + wb * r0[b + c]) + wy1 * (wa * r1[a + c] + wb * r1[b + c]);
        }
    }
}

struct TransformNode final : Node {
    NodeRef child;
    AffineTransform transform;
    bool highQuality;

    TransformNode(NodeRef c, const AffineTransform& t, bool hq)
        : child(std::move(c)), transform(t), highQuality(hq) {
        if (!isFinite(t) || child->extent.isNull())
            extent = Rect::null();
        else if (child->infinite())
            extent = infiniteRect();
        else
            extent = child->extent.applying(t);
    }

    Result<Plane> render(const Box& box) const override {
        const AffineTransform& t = transform;
        const double det = t.a * t.d - t.b * t.c;
        if (box.empty() || extent.isNull() || det == 0 || !std::isfinite(det)) return Plane::make(box);

        // Whole-pixel moves copy pixels exactly.
        if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && std::trunc(t.tx) == t.tx &&
            std::trunc(t.ty) == t.ty && std::fabs(t.tx) < kMaxCoordinate &&
            std::fabs(t.ty) < kMaxCoordinate) {
            const auto dx = static_cast<std::int64_t>(t.tx), dy = static_cast<std::int64_t>(t.ty);
            auto plane = child->render(Box{box.x - dx, box.y - dy, box.w, box.h});
            if (plane) plane->box = box;
            return plane;
        }

        const AffineTransform inv = t.inverted();
        Rect need = box.rect().applying(inv).insetBy(-1, -1);
        if (!child->infinite()) need = need.intersection(grownExtent(child->extent, 1));
        auto out = Plane::make(box);
        if (!out || need.isNull()) return out;
        auto srcBox = boxCovering(need);
        if (!srcBox) return srcBox.error();
        auto src = child->render(*srcBox);
        if (!src) return src.error();

        if (isAxisAligned(inv) && !(highQuality && (std::fabs(inv.a) > 1 || std::fabs(inv.d) > 1))) {
            resampleAxisAligned(*src, inv, *out);
            return out;
        }

        int nx = 1, ny = 1;
        if (highQuality) {
            const double fx = std::hypot(inv.a, inv.b), fy = std::hypot(inv.c, inv.d);
            nx = static_cast<int>(std::clamp(std::ceil(fx - 1e-9), 1.0, double(kMaxSupersample)));
            ny = static_cast<int>(std::clamp(std::ceil(fy - 1e-9), 1.0, double(kMaxSupersample)));
        }
        const float weight = 1.0f / static_cast<float>(nx * ny);
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            for (std::int64_t x = box.x; x < box.x + box.w; ++x) {
                float* o = out->at(x, y);
                for (int sy = 0; sy < ny; ++sy) {
                    for (int sx = 0; sx < nx; ++sx) {
                        const Point p(static_cast<double>(x) + (sx + 0.5) / nx,
                                      static_cast<double>(y) + (sy + 0.5) / ny);
                        const Point q = p.applying(inv);
                        const Pixel v = src->sample(q.x, q.y);
                        for (int c = 0; c < 4; ++c)
                            o[c] += v[c] * weight;
                    }
                }
            }
        }
        return out;
    }
};

// The pixel indices whose centres lie inside [lo, hi); nothing when none.
std::pair<std::int64_t, std::int64_t> centreRange(double lo, double hi) {
    const double a = std::ceil(lo - 0.5), b = std::ceil(hi - 0.5) - 1;
    return {static_cast<std::int64_t>(std::clamp(a, -kMaxCoordinate, kMaxCoordinate)),
            static_cast<std::int64_t>(std::clamp(b, -kMaxCoordinate, kMaxCoordinate))};
}

struct CropNode final : Node {
    NodeRef child;
    Rect rect;
    CropNode(NodeRef c, const Rect& r) : child(std::move(c)), rect(r.standardized()) {
        extent = child->extent.intersection(rect);
    }
    Result<Plane> render(const Box& box) const override {
        auto out = Plane::make(box);
        if (!out || extent.isNull()) return out;
        const auto [x0, x1] = centreRange(extent.minX(), extent.maxX());
        const auto [y0, y1] = centreRange(extent.minY(), extent.maxY());
        const Box inner = box.intersect(Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1});
        if (inner.empty()) return out;
        auto src = child->render(inner);
        if (!src) return src.error();
        for (std::int64_t y = inner.y; y < inner.y + inner.h; ++y)
            std::copy_n(src->at(inner.x, y), inner.w * 4, out->at(inner.x, y));
        return out;
    }
};

struct ClampNode final : Node {
    NodeRef child;
    std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0; // edge pixels, inclusive

    explicit ClampNode(NodeRef c) : child(std::move(c)) {
        const Rect& e = child->extent;
        extent = infiniteRect();
        std::tie(x0, x1) = centreRange(e.minX(), e.maxX());
        std::tie(y0, y1) = centreRange(e.minY(), e.maxY());
        if (x1 < x0) x0 = x1 = static_cast<std::int64_t>(std::floor(e.midX()));
        if (y1 < y0) y0 = y1 = static_cast<std::int64_t>(std::floor(e.midY()));
    }
    Result<Plane> render(const Box& box) const override {
        auto out = Plane::make(box);
        if (!out || box.empty()) return out;
        auto cx = [&](std::int64_t x) { return std::clamp(x, x0, x1); };
        auto cy = [&](std::int64_t y) { return std::clamp(y, y0, y1); };
        const std::int64_t sx0 = cx(box.x), sx1 = cx(box.x + box.w - 1);
        const std::int64_t sy0 = cy(box.y), sy1 = cy(box.y + box.h - 1);
        auto src = child->render(Box{sx0, sy0, sx1 - sx0 + 1, sy1 - sy0 + 1});
        if (!src) return src.error();
        for (std::int64_t y = box.y; y < box.y + box.h; ++y)
            for (std::int64_t x = box.x; x < box.x + box.w; ++x)
                std::copy_n(src->at(cx(x), cy(y)), 4, out->at(x, y));
        return out;
    }
};

struct OverNode final : Node {
    NodeRef source, background;
    OverNode(NodeRef s, NodeRef b) : source(std::move(s)), background(std::move(b)) {
        extent = unionExtent(*source, *background);
    }
    Result<Plane> render(const Box& box) const override {
        auto out = background->render(box);
        if (!out) return out;
        auto src = source->render(box);
        if (!src) return src.error();
        for (std::size_t i = 0; i < out->data.size(); i += 4) {
            const float k = 1 - src->data[i + 3];
            for (int c = 0; c < 4; ++c)
                out->data[i + c] = src->data[i + c] + out->data[i + c] * k;
        }
        return out;
    }
};

struct BlurNode final : Node {
    NodeRef child;
    double sigma;
    BlurNode(NodeRef c, double s) : child(std::move(c)), sigma(s) {
        extent = child->extent;
        if (std::isfinite(sigma) && sigma > 0 && sigma * 3 < double(kMaxReach))
            extent = grownExtent(extent, std::ceil(3 * sigma));
    }
    Result<Plane> render(const Box& box) const override {
        if (!std::isfinite(sigma) || sigma < 0) return Error(kDomain, 3, "Blur radius is not usable");
        const double reach = std::ceil(3 * sigma);
        if (reach > double(kMaxReach)) return workTooLarge();
        const auto r = static_cast<std::int64_t>(reach);
        if (r == 0 || box.empty()) return child->render(box);

        std::vector<float> kernel(static_cast<std::size_t>(2 * r + 1));
        float total = 0;
        for (std::int64_t k = -r; k <= r; ++k) {
            const float w = static_cast<float>(std::exp(-double(k * k) / (2 * sigma * sigma)));
            kernel[static_cast<std::size_t>(k + r)] = w;
            total += w;
        }
        for (float& w : kernel)
            w /= total;

        auto src = child->render(box.grown(r));
        if (!src) return src;
        // Horizontal pass over the rows the vertical pass needs.
        auto mid = Plane::make(Box{box.x, box.y - r, box.w, box.h + 2 * r});
        if (!mid) return mid;
        for (std::int64_t y = mid->box.y; y < mid->box.y + mid->box.h; ++y) {
            for (std::int64_t x = box.x; x < box.x + box.w; ++x) {
                float acc[4] = {0, 0, 0, 0};
                const float* s = src->at(x - r, y);
                for (std::size_t k = 0; k < kernel.size(); ++k)
                    for (int c = 0; c < 4; ++c)
                        acc[c] += kernel[k] * s[k * 4 + c];
                std::copy_n(acc, 4, mid->at(x, y));
            }
        }
        auto out = Plane::make(box);
        if (!out) return out;
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            for (std::int64_t x = box.x; x < box.x + box.w; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (std::int64_t k = -r; k <= r; ++k) {
                    const float* s = mid->at(x, y + k);
                    const float w = kernel[static_cast<std::size_t>(k + r)];
                    for (int c = 0; c < 4; ++c)
                        acc[c] += w * s[c];
                }
                std::copy_n(acc, 4, out->at(x, y));
            }
        }
        return out;
    }
};

struct ColorControlsNode final : Node {
    NodeRef child;
    float saturation;
    ColorControlsNode(NodeRef c, double s) : child(std::move(c)), saturation(static_cast<float>(s)) {
        extent = child->extent;
    }
    Result<Plane> render(const Box& box) const override {
        auto out = child->render(box);
        if (!out) return out;
        for (std::size_t i = 0; i < out->data.size(); i += 4) {
            float* p = out->data.data() + i;
            const float l = 0.2125f * p[0] + 0.7154f * p[1] + 0.0721f * p[2];
            for (int c = 0; c < 3; ++c)
                p[c] = l + saturation * (p[c] - l);
        }
        return out;
    }
};

struct GlassNode final : Node {
    NodeRef input, texture; // texture already placed at the centre
    double scale;
    GlassNode(NodeRef in, NodeRef tex, double s) : input(std::move(in)), texture(std::move(tex)), scale(s) {
        extent = input->extent;
    }
    Result<Plane> render(const Box& box) const override {
        if (!std::isfinite(scale)) return Error(kDomain, 3, "Distortion scale is not usable");
        // Central differences of values in 0...1 stay within 0.5 per axis.
        const double reach = std::ceil(std::fabs(scale) * 0.75) + 2;
        if (reach > double(kMaxReach)) return workTooLarge();
        auto out = Plane::make(box);
        if (!out || box.empty()) return out;
        auto tex = texture->render(box.grown(1));
        if (!tex) return tex.error();
        auto src = input->render(box.grown(static_cast<std::int64_t>(reach)));
        if (!src) return src.error();
        auto h = [&](std::int64_t x, std::int64_t y) { return std::clamp(luma(tex->at(x, y)), 0.0f, 1.0f); };
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            for (std::int64_t x = box.x; x < box.x + box.w; ++x) {
                const double gx = (h(x + 1, y) - h(x - 1, y)) / 2.0;
                const double gy = (h(x, y + 1) - h(x, y - 1)) / 2.0;
                const Pixel v = src->sample(double(x) + 0.5 + scale * gx, double(y) + 0.5 + scale * gy);
                std::copy(v.begin(), v.end(), out->at(x, y));
            }
        }
        return out;
    }
};

struct BlendNode final : Node {
    NodeRef input, background, mask;
    BlendNode(NodeRef in, NodeRef bg, NodeRef m)
        : input(std::move(in)), background(std::move(bg)), mask(std::move(m)) {
        extent = unionExtent(*input, *background);
    }
    Result<Plane> render(const Box& box) const override {
        auto out = background->render(box);
        if (!out) return out;
        auto in = input->render(box);
        if (!in) return in.error();
        auto m = mask->render(box);
        if (!m) return m.error();
        for (std::size_t i = 0; i < out->data.size(); i += 4) {
            const float k = std::clamp(luma(m->data.data() + i), 0.0f, 1.0f);
            for (int c = 0; c < 4; ++c)
                out->data[i + c] = k * in->data[i + c] + (1 - k) * out->data[i + c];
        }
        return out;
    }
};

template <class T> const T* as(const NodeRef& n) {
    return dynamic_cast<const T*>(n.get());
}

NodeRef transformNode(const NodeRef& node, const AffineTransform& t, bool hq) {
    if (t.isIdentity() || node->extent.isNull() || as<ConstantNode>(node)) return node;
    if (const auto* tn = as<TransformNode>(node); tn && tn->highQuality == hq) {
        const AffineTransform both = tn->transform.concatenating(t);
        if (both.isIdentity()) return tn->child;
        return std::make_shared<TransformNode>(tn->child, both, hq);
    }
    if (isFinite(t)) {
        if (const auto* cn = as<CropNode>(node); cn && isAxisAligned(t))
            return std::make_shared<CropNode>(transformNode(cn->child, t, hq), cn->rect.applying(t));
        if (const auto* on = as<OverNode>(node))
            return std::make_shared<OverNode>(transformNode(on->source, t, hq),
                                              transformNode(on->background, t, hq));
    }
    return std::make_shared<TransformNode>(node, t, hq);
}

const NodeRef& emptyNode() {
    static const NodeRef empty = std::make_shared<EmptyNode>();
    return empty;
}

} // namespace

FilterImage::FilterImage() : node_(emptyNode()) {}

FilterImage FilterImage::fromImage(const ImageRef& image) {
    if (!image) return FilterImage();
    return FilterImage(std::make_shared<BitmapNode>(image));
}

FilterImage FilterImage::constant(const Color& color) {
    return FilterImage(std::make_shared<ConstantNode>(color));
}

Rect FilterImage::extent() const {
    return node_->extent;
}

ImageRef FilterImage::sourceImage() const {
    const auto* b = as<BitmapNode>(node_);
    return b ? b->image : nullptr;
}

std::optional<ColorSpace> FilterImage::colorSpace() const {
    const auto* b = as<BitmapNode>(node_);
    if (!b) return std::nullopt;
    return b->image->colorSpace();
}

FilterImage FilterImage::transformed(const AffineTransform& t, bool highQualityDownsample) const {
    return FilterImage(transformNode(node_, t, highQualityDownsample));
}

FilterImage FilterImage::cropped(const Rect& rect) const {
    return FilterImage(std::make_shared<CropNode>(node_, rect));
}

FilterImage FilterImage::clampedToExtent() const {
    if (node_->extent.isEmpty() || node_->infinite()) return *this;
    return FilterImage(std::make_shared<ClampNode>(node_));
}

FilterImage FilterImage::compositedOver(const FilterImage& background) const {
    return FilterImage(std::make_shared<OverNode>(node_, background.node_));
}

FilterImage FilterImage::gaussianBlur(double radius) const {
    return FilterImage(std::make_shared<BlurNode>(node_, radius));
}

FilterImage FilterImage::colorControls(double saturation) const {
    return FilterImage(std::make_shared<ColorControlsNode>(node_, saturation));
}

FilterImage FilterImage::glassDistortion(const FilterImage& texture, Point center, double scale) const {
    const NodeRef placed =
        transformNode(texture.node_, AffineTransform::translation(center.x, center.y), false);
    return FilterImage(std::make_shared<GlassNode>(node_, placed, scale));
}

FilterImage FilterImage::blendWithMask(const FilterImage& background, const FilterImage& mask) const {
    return FilterImage(std::make_shared<BlendNode>(node_, background.node_, mask.node_));
}

Result<ImageRef> Context::render(const FilterImage& image, const Rect& rect, ColorSpace space) const {
    if (rect.isEmpty()) return Error(kDomain, 1, "Nothing to render");
    const Rect r = rect.integral();
    if (!std::isfinite(r.width()) || !std::isfinite(r.height()) || r.width() > kMaxRenderSide ||
        r.height() > kMaxRenderSide)
        return Error(kDomain, 1,
                     "Render size " + std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                         " is not allowed");
    auto box = boxCovering(r);
    if (!box) return box.error();
    auto plane = image.node()->render(*box);
    if (!plane) return plane.error();

    const auto w = static_cast<std::size_t>(box->w), h = static_cast<std::size_t>(box->h);
    std::vector<std::uint8_t> bytes(w * h * 4);
    auto toByte = [](float v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    for (std::size_t row = 0; row < h; ++row) {
        const std::int64_t y = box->y + static_cast<std::int64_t>(h - 1 - row);
        std::uint8_t* dst = bytes.data() + row * w * 4;
        for (std::size_t i = 0; i < w; ++i) {
            const float* p = plane->at(box->x + static_cast<std::int64_t>(i), y);
            const float a = std::clamp(p[3], 0.0f, 1.0f);
            for (int c = 0; c < 3; ++c)
                dst[i * 4 + c] = toByte(std::min(p[c], a));
            dst[i * 4 + 3] = toByte(a);
        }
    }
    return Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(bytes), 0, space);
}

} // namespace plat::filters
