/*
 * Builds lazy filter graphs and renders them to RGBA8 images. Each FilterImage operation wraps the
 * current node in a new immutable node that holds shared references to its inputs, so nothing is
 * computed until Context::render. That call sets up a per-thread memo for nodes with more than one
 * parent, asks the root for a Plane over the integer pixel box of the requested rectangle, and
 * converts the float plane to bytes, flipping the rows. Each node renders by asking its children
 * for planes over the boxes it needs: premultiplied RGBA floats with the bottom row first. The
 * float storage of those planes is recycled through a small per-thread pool.
 */
#include "platform/graphics/filters.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat::filters {

namespace {

// Error domain of every failure raised here; the codes in use are 1 for an unusable rectangle, 2
// for the work limit and 3 for an unusable blur or distortion parameter.
constexpr const char* kDomain = "plat.filters";
// Pixel coordinates beyond this are refused before any integer conversion.
constexpr double kMaxCoordinate = 1e12;
// Reach of a blur or a distortion, in pixels, beyond which rendering fails.
constexpr std::int64_t kMaxReach = 8192;
// Most samples per axis and output pixel of a high-quality downsample.
constexpr int kMaxSupersample = 128;
// Source pixels a resampling reads at once; larger outputs are split.
constexpr std::uint64_t kTileSourcePixels = std::uint64_t{1} << 20;

using Pixel = std::array<float, 4>;

// One pixel's four floats as one vector.
typedef float Floats4 __attribute__((vector_size(16)));
// Used with Bytes4 for the float-to-byte conversion at the end of Context::render.
typedef std::int32_t Ints4 __attribute__((vector_size(16)));
typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));
// Copying through memcpy lets any float pointer, aligned or not, be read as one vector without
// breaking aliasing rules.
inline Floats4 load4(const float* p) {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, Floats4 v) {
    std::memcpy(p, &v, sizeof v);
}

// An integer pixel box: pixels x .. x + w - 1 and y .. y + h - 1.
struct Box {
    // Coordinates follow the planes: y grows upwards, so y is the bottom row of the box.
    std::int64_t x = 0, y = 0, w = 0, h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    // Grows every side by d, for example {0, 0, 4, 4}.grown(2) gives {-2, -2, 8, 8}; a negative d
    // shrinks it.
    Box grown(std::int64_t d) const { return {x - d, y - d, w + 2 * d, h + 2 * d}; }
    // Boxes that do not overlap give a zero-size box at the larger corner rather than an error, so
    // callers test empty().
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
    // A null rectangle maps to an empty box, not to an error.
    if (r.isNull()) return Box{};
    // Rounding outwards, Rect(0.5, 1.2, 2, 1) becomes columns 0 to 2 and rows 1 to 2, that is
    // Box{0, 1, 3, 2}.
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    const double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
    // The range test comes before the casts, because converting a non-finite or too large double
    // to int64 is undefined behaviour.
    for (double v : {x0, y0, x1, y1})
        if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate)
            return Error(kDomain, 1, "Rectangle out of range");
    return Box{static_cast<std::int64_t>(x0), static_cast<std::int64_t>(y0),
               static_cast<std::int64_t>(x1 - x0), static_cast<std::int64_t>(y1 - y0)};
}

// Float storage that goes back to a small pool of the thread when released:
// a rendering makes and drops many large planes, and fresh pages cost a
// fault each. Contents start undefined.
class FloatBuffer {
  public:
    FloatBuffer() = default;
    // Best fit: takes the smallest pooled buffer of at least n floats, and allocates only when
    // none is large enough. size() reports n even when the reused capacity is larger.
    explicit FloatBuffer(std::size_t n) : size_(n) {
        auto& pool = freeList();
        std::size_t best = pool.size();
        for (std::size_t i = 0; i < pool.size(); ++i)
            if (pool[i].capacity >= n && (best == pool.size() || pool[i].capacity < pool[best].capacity))
                best = i;
        if (best < pool.size()) {
            data_ = std::move(pool[best].data);
            capacity_ = pool[best].capacity;
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
        } else {
            // The new floats are left uninitialised; callers either zero them or write every one.
            data_ = std::make_unique_for_overwrite<float[]>(n);
            capacity_ = n;
        }
    }
    // The moved-from buffer is left without storage, so its destructor returns nothing to the
    // pool.
    FloatBuffer(FloatBuffer&& o) noexcept
        : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    FloatBuffer& operator=(FloatBuffer&& o) noexcept {
        if (this != &o) {
            // The buffer's own storage goes back to the pool before it takes over the other's.
            release();
            data_ = std::move(o.data_);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    // Destruction does not free the storage at once; release() offers it to the thread's pool
    // first.
    ~FloatBuffer() { release(); }

    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    float* begin() { return data_.get(); }
    float* end() { return data_.get() + size_; }
    float& operator[](std::size_t i) { return data_[i]; }
    const float& operator[](std::size_t i) const { return data_[i]; }

  private:
    struct Entry {
        std::unique_ptr<float[]> data;
        std::size_t capacity = 0;
    };
    // A thread keeps at most this many buffers, of at most kPoolFloats
    // floats together (32 MB).
    static constexpr std::size_t kPoolEntries = 12;
    static constexpr std::size_t kPoolFloats = std::size_t{1} << 23;
    // Each thread has its own pool, so there is no locking. A buffer released on a thread joins
    // that thread's pool, wherever it was allocated.
    static std::vector<Entry>& freeList() {
        thread_local std::vector<Entry> pool;
        return pool;
    }
    // Does nothing for a buffer without storage, such as a moved-from one.
    void release() {
        if (!data_) return;
        auto& pool = freeList();
        std::size_t kept = 0;
        for (const Entry& e : pool)
            kept += e.capacity;
        // Make room by dropping smaller buffers; a buffer that does not fit
        // even then is freed.
        while (!pool.empty() && (pool.size() >= kPoolEntries || kept + capacity_ > kPoolFloats)) {
            auto smallest = std::min_element(pool.begin(), pool.end(), [](const Entry& a, const Entry& b) {
                return a.capacity < b.capacity;
            });
            // A pooled buffer at least as large as the one being released is never dropped to make
            // room for it; the loop stops and the released buffer may then be freed.
            if (smallest->capacity >= capacity_) break;
            kept -= smallest->capacity;
            pool.erase(smallest);
        }
        // The buffer joins the pool only if both limits now hold; otherwise the reset below frees
        // it.
        if (pool.size() < kPoolEntries && kept + capacity_ <= kPoolFloats)
            pool.push_back(Entry{std::move(data_), capacity_});
        data_.reset();
        size_ = capacity_ = 0;
    }
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Pixels of a box, bottom row first, premultiplied RGBA floats.
struct Plane {
    // The absolute pixel box these floats cover; data holds box.w * box.h pixels of four floats,
    // rows of the box one after another.
    Box box;
    FloatBuffer data;

    // A transparent plane; with `zeroed` false the pixels are undefined and
    // the caller writes every one.
    static Result<Plane> make(const Box& box, bool zeroed = true) {
        Plane p;
        p.box = box;
        if (box.empty()) return p;
        // Each side is tested on its own before their product is compared with the work limit.
        if (static_cast<std::uint64_t>(box.w) > kMaxWorkPixels ||
            static_cast<std::uint64_t>(box.h) > kMaxWorkPixels ||
            static_cast<std::uint64_t>(box.w) * static_cast<std::uint64_t>(box.h) > kMaxWorkPixels)
            return workTooLarge();
        // Four floats per pixel, in red, green, blue, alpha order.
        p.data = FloatBuffer(static_cast<std::size_t>(box.w * box.h) * 4);
        if (zeroed) std::fill(p.data.begin(), p.data.end(), 0.0f);
        return p;
    }

    // Absolute pixel coordinates; must lie inside the box.
    float* at(std::int64_t x, std::int64_t y) {
        // Row (y - box.y) of box.w pixels, then column (x - box.x). No bounds check: a point
        // outside the box gives a pointer outside the buffer.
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
        // Pixel centres lie at i + 0.5. For example, sampling at (3.5, 2.5) gives u = 3, v = 2 and
        // zero fractions, so the weights are {1, 0, 0, 0} and the result is exactly pixel (3, 2).
        const double u = px - 0.5, v = py - 0.5;
        const double fu = std::floor(u), fv = std::floor(v);
        Pixel out{0, 0, 0, 0};
        // Points that are not finite or lie far out read as transparent, before any integer
        // conversion.
        if (!std::isfinite(fu) || !std::isfinite(fv) || std::fabs(fu) > kMaxCoordinate ||
            std::fabs(fv) > kMaxCoordinate)
            return out;
        const auto i0 = static_cast<std::int64_t>(fu), j0 = static_cast<std::int64_t>(fv);
        const float tx = static_cast<float>(u - fu), ty = static_cast<float>(v - fv);
        const float w[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
        // Fast path: all four neighbours lie inside the box, and the row above is box.w pixels
        // further on.
        if (i0 >= box.x && j0 >= box.y && i0 + 1 < box.x + box.w && j0 + 1 < box.y + box.h) {
            const float* p0 = at(i0, j0);
            const float* p1 = p0 + box.w * 4;
            for (int c = 0; c < 4; ++c)
                out[c] = w[0] * p0[c] + w[1] * p0[4 + c] + w[2] * p1[c] + w[3] * p1[4 + c];
            return out;
        }
        // Edge path: each neighbour outside the box, or with zero weight, is skipped, which counts
        // it as transparent.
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

// Used as the height of a glass texture and as the weight of a blend mask.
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

// The origin sits at -DBL_MAX / 2 with size DBL_MAX, so the maximum edge stays finite;
// isInfinite() recognises the rectangle by its size.
Rect infiniteRect() {
    return Rect(-DBL_MAX / 2, -DBL_MAX / 2, DBL_MAX, DBL_MAX);
}

bool isInfinite(const Rect& r) {
    return !r.isNull() && r.width() >= DBL_MAX && r.height() >= DBL_MAX;
}

// A node of the filter graph. Nodes are immutable after construction and shared between images, so
// one node may be rendered by several parents.
struct FilterImage::Node {
    virtual ~Node() = default;
    // Null for nothing, infiniteRect() for no bounds.
    Rect extent = Rect::null();
    bool infinite() const { return isInfinite(extent); }
    // Returns a plane whose box is exactly `box`, with transparent pixels wherever the node has no
    // content.
    virtual Result<Plane> render(const Box& box) const = 0;
    // The nodes this one renders.
    virtual void children(std::vector<const Node*>&) const {}
};

namespace {

using Node = FilterImage::Node;
using NodeRef = std::shared_ptr<const Node>;

// Null and infinite extents pass through unchanged; other extents gain d on every side.
Rect grownExtent(const Rect& e, double d) {
    if (e.isNull() || isInfinite(e)) return e;
    return Rect(e.minX() - d, e.minY() - d, e.width() + 2 * d, e.height() + 2 * d);
}

// When either input has no bounds, the union has none.
Rect unionExtent(const Node& a, const Node& b) {
    return a.infinite() || b.infinite() ? infiniteRect() : a.extent.unionWith(b.extent);
}

// Nodes that several parents render within one Context::render (the work
// image under both the blur and the refraction of the glass, for one) keep
// their last plane here, so that each is computed once. In effect only
// during a rendering, on its thread.
using PlaneRef = std::shared_ptr<const Plane>;

// Maps a node to the last plane rendered for it. Only nodes with more than one parent get an
// entry.
struct RenderMemo {
    struct Entry {
        int remaining = 0; // renders still expected, a hint for dropping the plane
        PlaneRef plane;
    };
    std::unordered_map<const Node*, Entry> shared;
};
// The memo of the rendering in progress on this thread, or null outside Context::render.
thread_local RenderMemo* activeMemo = nullptr;

// True when inner lies wholly inside outer; an equal box counts as inside.
bool holdsBox(const Box& outer, const Box& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// Copies the pixels of `box` out of `from`, which must hold the whole box.
Result<Plane> copyOf(const Plane& from, const Box& box) {
    auto out = Plane::make(box, false);
    if (!out) return out;
    for (std::int64_t y = box.y; y < box.y + box.h; ++y)
        std::copy_n(from.at(box.x, y), box.w * 4, out->at(box.x, y));
    return out;
}

// The memo entry of a shared node, counting this render; null otherwise.
RenderMemo::Entry* memoEntry(const NodeRef& node, const Box& box) {
    // Outside a rendering, or for an empty box, there is nothing to share.
    RenderMemo* memo = activeMemo;
    if (!memo || box.empty()) return nullptr;
    const auto it = memo->shared.find(node.get());
    if (it == memo->shared.end()) return nullptr;
    // Every request counts, including one that is answered by rendering afresh.
    --it->second.remaining;
    return &it->second;
}

// Renders `node` over `box`, through the memo for shared nodes. The plane
// returned is the caller's to change.
Result<Plane> renderNode(const NodeRef& node, const Box& box) {
    // Nodes without a memo entry simply render.
    RenderMemo::Entry* e = memoEntry(node, box);
    if (!e) return node->render(box);
    // A kept plane that holds the box answers with a copy, because the caller may write into the
    // plane it gets. The kept plane is dropped once no more requests are expected.
    if (e->plane && holdsBox(e->plane->box, box)) {
        auto copy = copyOf(*e->plane, box);
        if (e->remaining <= 0) e->plane.reset();
        return copy;
    }
    auto fresh = node->render(box);
    // No further request is expected, so the fresh plane goes straight to the caller and nothing
    // is kept.
    if (!fresh || e->remaining <= 0) return fresh;
    auto copy = copyOf(*fresh, box);
    // If there is no room for a copy, the fresh plane is returned and nothing is kept.
    if (!copy) return fresh;
    e->plane = std::make_shared<const Plane>(std::move(*fresh));
    return copy;
}

// Renders `node` for reading only: a plane holding at least `box` (a shared
// node's kept plane may be larger; read it through at() or sample() within
// `box`, where it has the same values).
Result<PlaneRef> readNode(const NodeRef& node, const Box& box) {
    // Unlike renderNode, no copy is made: the caller gets the kept plane itself, shared and
    // read-only.
    RenderMemo::Entry* e = memoEntry(node, box);
    if (e && e->plane && holdsBox(e->plane->box, box)) {
        PlaneRef kept = e->plane;
        if (e->remaining <= 0) e->plane.reset();
        return kept;
    }
    auto fresh = node->render(box);
    if (!fresh) return fresh.error();
    auto ref = std::make_shared<const Plane>(std::move(*fresh));
    // A fresh plane is kept only while more requests are expected.
    if (e && e->remaining > 0) e->plane = ref;
    return ref;
}

// Sets up the memo of one rendering of `root`.
class MemoScope {
  public:
    // Walks the graph once, counting for each node how many parent links lead to it; a node is
    // expanded only the first time it is reached. For example, a node under both inputs of an
    // OverNode has count 2, and the memo expects two requests for it.
    explicit MemoScope(const Node& root) {
        std::unordered_map<const Node*, int> uses;
        std::vector<const Node*> stack{&root}, kids;
        while (!stack.empty()) {
            const Node* n = stack.back();
            stack.pop_back();
            kids.clear();
            n->children(kids);
            for (const Node* k : kids)
                if (++uses[k] == 1) stack.push_back(k);
        }
        for (const auto& [n, count] : uses)
            if (count > 1) memo_.shared[n].remaining = count;
        // Installs this memo for the thread and keeps the previous one, so a rendering nested
        // inside another restores the outer memo when it ends.
        previous_ = std::exchange(activeMemo, &memo_);
    }
    ~MemoScope() { activeMemo = previous_; }
    MemoScope(const MemoScope&) = delete;
    MemoScope& operator=(const MemoScope&) = delete;

  private:
    RenderMemo memo_;
    RenderMemo* previous_ = nullptr;
};

// Byte values as floats, v / 255 exactly as a division gives them.
const std::array<float, 256>& byteValues() {
    // Built once on first use; function-local static initialisation is thread-safe in C++.
    static const std::array<float, 256> values = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v)
            t[static_cast<std::size_t>(v)] = static_cast<float>(v) / 255.0f;
        return t;
    }();
    return values;
}

struct EmptyNode final : Node {
    // Always transparent. It is the node of a default-constructed FilterImage.
    Result<Plane> render(const Box& box) const override { return Plane::make(box); }
};

struct BitmapNode final : Node {
    ImageRef image;
    // The extent is the bitmap in pixels, with its lower-left corner at the origin.
    explicit BitmapNode(ImageRef img) : image(std::move(img)) {
        extent = Rect(0, 0, static_cast<double>(image->width()), static_cast<double>(image->height()));
    }
    Result<Plane> render(const Box& box) const override {
        const auto W = static_cast<std::int64_t>(image->width()),
                   H = static_cast<std::int64_t>(image->height());
        // Only pixels inside the bitmap are read. The plane is zeroed only when the box reaches
        // outside the bitmap, because otherwise every pixel is overwritten.
        const Box inside = box.intersect(Box{0, 0, W, H});
        auto plane = Plane::make(box, inside.w != box.w || inside.h != box.h);
        if (!plane) return plane;
        const auto& unit = byteValues();
        const bool gray = image->format() == PixelFormat::gray8;
        // Byte of red and of blue within a pixel: BGRA pixels are read in place.
        const bool bgra = image->format() == PixelFormat::bgra8Premultiplied;
        // Channel indices, so that BGRA and RGBA bitmaps are read by the same loop.
        const int red = bgra ? 2 : 0, blue = bgra ? 0 : 2;
        for (std::int64_t y = inside.y; y < inside.y + inside.h; ++y) {
            // Plane row y counts from the bottom, image rows from the top: plane row 0 is image
            // row H - 1.
            const std::uint8_t* row = image->row(static_cast<std::size_t>(H - 1 - y));
            float* out = plane->at(inside.x, y);
            if (gray) {
                for (std::int64_t x = inside.x; x < inside.x + inside.w; ++x, out += 4) {
                    const float v = unit[row[x]];
                    out[0] = out[1] = out[2] = v;
                    // A gray bitmap reads as opaque gray.
                    out[3] = 1;
                }
            } else {
                for (std::int64_t x = inside.x; x < inside.x + inside.w; ++x, out += 4) {
                    const std::uint8_t* px = row + x * 4;
                    out[0] = unit[px[red]];
                    out[1] = unit[px[1]];
                    out[2] = unit[px[blue]];
                    out[3] = unit[px[3]];
                }
            }
        }
        return plane;
    }
};

struct ConstantNode final : Node {
    Pixel value;
    explicit ConstantNode(const Color& c) {
        // Premultiplies by the alpha clamped to 0...1; the colour channels themselves are not
        // clamped.
        const float a = static_cast<float>(std::clamp(c.alpha, 0.0, 1.0));
        value = {static_cast<float>(c.red) * a, static_cast<float>(c.green) * a,
                 static_cast<float>(c.blue) * a, a};
        // A constant covers the whole plane, so its extent has no bounds.
        extent = infiniteRect();
    }
    Result<Plane> render(const Box& box) const override {
        auto plane = Plane::make(box, false);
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
    // Source indices relative to the plane's start, and the weights of the lower and the upper
    // tap.
    std::vector<std::int64_t> i0, i1;
    std::vector<float> w0, w1;
};

// Output index k samples the source at scale * (outStart + k + 0.5) + offset.
Taps axisTaps(std::int64_t outStart, std::int64_t count, double scale, double offset, std::int64_t srcStart,
              std::int64_t srcCount) {
    // Each output centre is mapped into the source with the axis scale and offset, then split into
    // a whole index and a fraction.
    Taps t;
    const auto n = static_cast<std::size_t>(count);
    t.i0.resize(n);
    t.i1.resize(n);
    t.w0.resize(n);
    t.w1.resize(n);
    // The floor is clamped to -2 ... srcCount + 2 so that any finite value converts to int64
    // safely and still lands outside the plane when it should.
    const double limit = double(srcCount) + 2;
    for (std::size_t k = 0; k < n; ++k) {
        // For example, with scale 2, offset 0 and both starts 0, output 0 maps to u = 2 * 0.5 -
        // 0.5 = 0.5: taps 0 and 1 with weights 0.5 each, halving the source.
        const double u = scale * (double(outStart) + double(k) + 0.5) + offset - 0.5 - double(srcStart);
        const double fu = std::floor(u);
        if (!std::isfinite(fu)) continue; // both weights stay 0
        const float f = static_cast<float>(u - fu);
        const auto i = static_cast<std::int64_t>(std::clamp(fu, -2.0, limit));
        // Each tap is tested on its own, so at an edge one tap can keep its weight while the other
        // contributes nothing.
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
    // Separable: one set of taps per axis, computed once and shared by every row and column.
    const Taps tx = axisTaps(out.box.x, out.box.w, inv.a, inv.tx, src.box.x, src.box.w);
    const Taps ty = axisTaps(out.box.y, out.box.h, inv.d, inv.ty, src.box.y, src.box.h);
    const std::size_t stride = static_cast<std::size_t>(src.box.w) * 4;
    float* o = out.data.data();
    for (std::size_t j = 0; j < ty.i0.size(); ++j) {
        // Taps outside the plane use index 0 with weight 0, so these pointers always point into
        // the source plane.
        const float* r0 = src.data.data() + static_cast<std::size_t>(ty.i0[j]) * stride;
        const float* r1 = src.data.data() + static_cast<std::size_t>(ty.i1[j]) * stride;
        const float wy0 = ty.w0[j], wy1 = ty.w1[j];
        for (std::size_t k = 0; k < tx.i0.size(); ++k, o += 4) {
            const std::size_t a = static_cast<std::size_t>(tx.i0[k]) * 4,
                              b = static_cast<std::size_t>(tx.i1[k]) * 4;
            const float wa = tx.w0[k], wb = tx.w1[k];
            // Every output pixel is written, so the caller may give an unzeroed plane.
            store4(o, wy0 * (wa * load4(r0 + a) + wb * load4(r0 + b)) +
                          wy1 * (wa * load4(r1 + a) + wb * load4(r1 + b)));
        }
    }
}

// The same resampling straight from a bitmap's bytes (its plane would hold
// exactly these values), reading only the pixels the taps touch.
void resampleBitmapAxisAligned(const Image& image, const AffineTransform& inv, Plane& out) {
    // The bitmap is its own source plane at the origin, so the taps are relative to column 0 and
    // row 0 and run over W and H pixels.
    const auto W = static_cast<std::int64_t>(image.width()), H = static_cast<std::int64_t>(image.height());
    const Taps tx = axisTaps(out.box.x, out.box.w, inv.a, inv.tx, 0, W);
    const Taps ty = axisTaps(out.box.y, out.box.h, inv.d, inv.ty, 0, H);
    const auto& unit = byteValues();
    const bool gray = image.format() == PixelFormat::gray8;
    const bool bgra = image.format() == PixelFormat::bgra8Premultiplied;
    const int red = bgra ? 2 : 0, blue = bgra ? 0 : 2;
    // Byte offsets of the two taps of every column.
    const std::size_t bpp = gray ? 1 : 4;
    std::vector<std::size_t> a(tx.i0.size()), b(tx.i0.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        a[k] = static_cast<std::size_t>(tx.i0[k]) * bpp;
        b[k] = static_cast<std::size_t>(tx.i1[k]) * bpp;
    }
    // Converts one pixel to floats exactly as BitmapNode::render does, so both paths give the same
    // values.
    const auto fetch = [&](const std::uint8_t* row, std::size_t offset) {
        if (gray) {
            const float v = unit[row[offset]];
            return Floats4{v, v, v, 1};
        }
        const std::uint8_t* p = row + offset;
        return Floats4{unit[p[red]], unit[p[1]], unit[p[blue]], unit[p[3]]};
    };
    float* o = out.data.data();
    for (std::size_t j = 0; j < ty.i0.size(); ++j) {
        // Plane rows count from the bottom, image rows from the top.
        const std::uint8_t* r0 = image.row(static_cast<std::size_t>(H - 1 - ty.i0[j]));
        const std::uint8_t* r1 = image.row(static_cast<std::size_t>(H - 1 - ty.i1[j]));
        const float wy0 = ty.w0[j], wy1 = ty.w1[j];
        for (std::size_t k = 0; k < a.size(); ++k, o += 4) {
            const float wa = tx.w0[k], wb = tx.w1[k];
            store4(o, wy0 * (wa * fetch(r0, a[k]) + wb * fetch(r0, b[k])) +
                          wy1 * (wa * fetch(r1, a[k]) + wb * fetch(r1, b[k])));
        }
    }
}

// Draws its child through an affine transform. highQuality asks for supersampling when the
// transform shrinks the child.
struct TransformNode final : Node {
    NodeRef child;
    AffineTransform transform;
    bool highQuality;
    void children(std::vector<const Node*>& out) const override { out.push_back(child.get()); }

    TransformNode(NodeRef c, const AffineTransform& t, bool hq)
        : child(std::move(c)), transform(t), highQuality(hq) {
        // A non-finite transform or an empty child gives a null extent; a child without bounds
        // stays without bounds.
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
        // A singular or non-finite transform, or no content, gives a transparent plane.
        if (box.empty() || extent.isNull() || det == 0 || !std::isfinite(det)) return Plane::make(box);

        // Whole-pixel moves copy pixels exactly.
        if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && std::trunc(t.tx) == t.tx &&
            std::trunc(t.ty) == t.ty && std::fabs(t.tx) < kMaxCoordinate &&
            std::fabs(t.ty) < kMaxCoordinate) {
            // For example, with tx = 3 and ty = 0, output box {10, 0, 4, 1} is the child's pixels
            // {7, 0, 4, 1} relabelled; no resampling takes place.
            const auto dx = static_cast<std::int64_t>(t.tx), dy = static_cast<std::int64_t>(t.ty);
            auto plane = renderNode(child, Box{box.x - dx, box.y - dy, box.w, box.h});
            if (plane) plane->box = box;
            return plane;
        }

        // Output pixels are found by mapping them back into the child with the inverse transform.
        const AffineTransform inv = t.inverted();
        // Source area needed: the output box mapped back, with one pixel more on each side for the
        // bilinear neighbours.
        Rect need = box.rect().applying(inv).insetBy(-1, -1);
        if (!child->infinite()) need = need.intersection(grownExtent(child->extent, 1));
        // The separable path is used only without rotation or shear, and not for a high-quality
        // shrink, where |inv.a| or |inv.d| above 1 means each output pixel covers more than one
        // source pixel.
        const bool plain =
            isAxisAligned(inv) && !(highQuality && (std::fabs(inv.a) > 1 || std::fabs(inv.d) > 1));
        // The separable paths write every pixel; the supersampling loop adds into its pixels, so
        // it needs a zeroed plane, and so does an output with no source to draw.
        auto out = Plane::make(box, !plain || need.isNull());
        if (!out || need.isNull()) return out;
        if (plain) {
            // A bitmap child is resampled from its bytes, without building a plane of the bitmap.
            if (const auto* bitmap = dynamic_cast<const BitmapNode*>(child.get())) {
                resampleBitmapAxisAligned(*bitmap->image, inv, *out);
                return out;
            }
        }
        auto srcBox = boxCovering(need);
        if (!srcBox) return srcBox.error();
        // A large shrink needs a large source: render it in halves of the
        // output, each reading only its own part of the source, so that any
        // shrink whose single output pixels fit the limits can be rendered.
        if (static_cast<double>(srcBox->w) * static_cast<double>(srcBox->h) > double(kTileSourcePixels) &&
            (box.w > 1 || box.h > 1)) {
            // Splits along the longer side and renders each half by calling render() again, which
            // computes a smaller source area for it; a half may be split again.
            const bool alongX = box.w >= box.h;
            const std::int64_t half = (alongX ? box.w : box.h) / 2;
            const Box parts[2] = {alongX ? Box{box.x, box.y, half, box.h} : Box{box.x, box.y, box.w, half},
                                  alongX ? Box{box.x + half, box.y, box.w - half, box.h}
                                         : Box{box.x, box.y + half, box.w, box.h - half}};
            for (const Box& part : parts) {
                auto piece = render(part);
                if (!piece) return piece.error();
                for (std::int64_t y = part.y; y < part.y + part.h; ++y)
                    std::copy_n(piece->at(part.x, y), part.w * 4, out->at(part.x, y));
            }
            return out;
        }
        // Goes through renderNode, as a child shared with other parents may already have been
        // rendered.
        auto src = renderNode(child, *srcBox);
        if (!src) return src.error();

        if (plain) {
            resampleAxisAligned(*src, inv, *out);
            return out;
        }

        int nx = 1, ny = 1;
        if (highQuality) {
            const double fx = std::hypot(inv.a, inv.b), fy = std::hypot(inv.c, inv.d);
            // Samples per axis are the shrink factor rounded up. For example, inv = scale(3.2,
            // 3.2) gives nx = ny = 4: 16 samples of weight 1/16 each per pixel.
            nx = static_cast<int>(std::clamp(std::ceil(fx - 1e-9), 1.0, double(kMaxSupersample)));
            ny = static_cast<int>(std::clamp(std::ceil(fy - 1e-9), 1.0, double(kMaxSupersample)));
        }
        const float weight = 1.0f / static_cast<float>(nx * ny);
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            for (std::int64_t x = box.x; x < box.x + box.w; ++x) {
                float* o = out->at(x, y);
                for (int sy = 0; sy < ny; ++sy) {
                    for (int sx = 0; sx < nx; ++sx) {
                        // Sample points are spread evenly inside the output pixel, each at the
                        // centre of its own sub-cell.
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
    // Centre i + 0.5 lies inside [lo, hi). For example, lo = 0.2 and hi = 3.7 give pixels 0 to 3.
    // The second index is below the first when no centre fits. Both are clamped before conversion.
    const double a = std::ceil(lo - 0.5), b = std::ceil(hi - 0.5) - 1;
    return {static_cast<std::int64_t>(std::clamp(a, -kMaxCoordinate, kMaxCoordinate)),
            static_cast<std::int64_t>(std::clamp(b, -kMaxCoordinate, kMaxCoordinate))};
}

// Keeps the child's pixels whose centres lie inside a rectangle and makes the rest transparent.
struct CropNode final : Node {
    NodeRef child;
    Rect rect;
    void children(std::vector<const Node*>& out) const override { out.push_back(child.get()); }
    // The rectangle is standardised, so negative sizes work as their mirror images.
    CropNode(NodeRef c, const Rect& r) : child(std::move(c)), rect(r.standardized()) {
        extent = child->extent.intersection(rect);
    }
    Result<Plane> render(const Box& box) const override {
        if (extent.isNull()) return Plane::make(box);
        const auto [x0, x1] = centreRange(extent.minX(), extent.maxX());
        const auto [y0, y1] = centreRange(extent.minY(), extent.maxY());
        // The pixels the crop keeps, within the requested box.
        const Box inner = box.intersect(Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1});
        // Wholly inside: the child's pixels as they are.
        if (!box.empty() && inner.x == box.x && inner.y == box.y && inner.w == box.w && inner.h == box.h)
            return renderNode(child, box);
        // The part outside the crop stays transparent.
        auto out = Plane::make(box);
        if (!out || inner.empty()) return out;
        auto src = renderNode(child, inner);
        if (!src) return src.error();
        for (std::int64_t y = inner.y; y < inner.y + inner.h; ++y)
            std::copy_n(src->at(inner.x, y), inner.w * 4, out->at(inner.x, y));
        return out;
    }
};

// Extends the child's edge pixels outwards without end: each pixel outside takes the value of the
// nearest edge pixel.
struct ClampNode final : Node {
    NodeRef child;
    void children(std::vector<const Node*>& out) const override { out.push_back(child.get()); }
    std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0; // edge pixels, inclusive

    // The edges are the first and last pixels whose centres lie in the child's extent.
    explicit ClampNode(NodeRef c) : child(std::move(c)) {
        const Rect& e = child->extent;
        extent = infiniteRect();
        std::tie(x0, x1) = centreRange(e.minX(), e.maxX());
        std::tie(y0, y1) = centreRange(e.minY(), e.maxY());
        // An extent too thin to hold a pixel centre along an axis falls back to the single pixel
        // under its middle.
        if (x1 < x0) x0 = x1 = static_cast<std::int64_t>(std::floor(e.midX()));
        if (y1 < y0) y0 = y1 = static_cast<std::int64_t>(std::floor(e.midY()));
    }
    Result<Plane> render(const Box& box) const override {
        if (box.empty()) return Plane::make(box);
        auto cx = [&](std::int64_t x) { return std::clamp(x, x0, x1); };
        auto cy = [&](std::int64_t y) { return std::clamp(y, y0, y1); };
        // The box's corner pixels, clamped to the edges, bound the one part of the child that is
        // read.
        const std::int64_t sx0 = cx(box.x), sx1 = cx(box.x + box.w - 1);
        const std::int64_t sy0 = cy(box.y), sy1 = cy(box.y + box.h - 1);
        // At least one pixel wide and high, even when the whole box lies beyond an edge.
        const Box inner{sx0, sy0, sx1 - sx0 + 1, sy1 - sy0 + 1};
        // Wholly inside the edges: the child's pixels as they are.
        if (inner.x == box.x && inner.y == box.y && inner.w == box.w && inner.h == box.h)
            return renderNode(child, box);
        auto out = Plane::make(box, false);
        if (!out) return out;
        auto src = renderNode(child, inner);
        if (!src) return src.error();
        // Columns left of, inside and right of the edges.
        const std::int64_t left = std::clamp(sx0 - box.x, std::int64_t{0}, box.w);
        const std::int64_t right = std::clamp(box.x + box.w - 1 - sx1, std::int64_t{0}, box.w - left);
        const std::int64_t middle = box.w - left - right;
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            // Rows outside the edges reuse the nearest edge row of the source.
            const float* srow = src->at(sx0, cy(y));
            float* o = out->at(box.x, y);
            for (std::int64_t i = 0; i < left; ++i, o += 4)
                std::copy_n(srow, 4, o);
            std::copy_n(srow, middle * 4, o);
            o += middle * 4;
            const float* last = srow + (sx1 - sx0) * 4;
            for (std::int64_t i = 0; i < right; ++i, o += 4)
                std::copy_n(last, 4, o);
        }
        return out;
    }
};

// Draws source over background, both premultiplied.
struct OverNode final : Node {
    NodeRef source, background;
    void children(std::vector<const Node*>& out) const override {
        out.push_back(source.get());
        out.push_back(background.get());
    }
    OverNode(NodeRef s, NodeRef b) : source(std::move(s)), background(std::move(b)) {
        extent = unionExtent(*source, *background);
    }
    Result<Plane> render(const Box& box) const override {
        // The background plane becomes the output, so it is rendered first and the source is added
        // into it.
        auto out = renderNode(background, box);
        if (!out) return out;
        auto src = renderNode(source, box);
        if (!src) return src.error();
        // Per pixel: out = source + background * (1 - source alpha).
        float* o = out->data.data();
        const float* p = src->data.data();
        for (std::size_t i = 0; i < out->data.size(); i += 4)
            store4(o + i, load4(p + i) + load4(o + i) * (1 - p[i + 3]));
        return out;
    }
};

// Eight floats (two pixels) at a time; the compiler splits them where the
// machine's vectors are narrower.
typedef float Floats8 __attribute__((vector_size(32)));

// ThreadSanitizer runs the clone resolver before it has started itself, so
// its builds take the plain version.
#if defined(__SANITIZE_THREAD__)
#define CANTOVELA_AVX2_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CANTOVELA_AVX2_CLONES
#endif
#endif
#ifndef CANTOVELA_AVX2_CLONES
// Otherwise the compiler builds an AVX2 version and a default version of each marked function.
#define CANTOVELA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// out[j] = weights[0] c[j] + sum over k = 1..r of weights[k] (c[j - k step]
// + c[j + k step]), for j < n. The inner loops run over whole vectors; the
// AVX2 version is picked at load time where the processor has it.
CANTOVELA_AVX2_CLONES void symmetricTaps(const float* c, std::ptrdiff_t step, const float* weights,
                                         std::int64_t r, float* out, std::size_t n) {
    // The caller must make c[j - r * step] and c[j + r * step] readable for every j below n. With
    // step 4 each float meets the same channel of the neighbouring pixels; with a row stride it
    // meets the rows above and below.
    std::size_t j = 0;
    // Four independent sums at a time keep the adder busy.
    for (; j + 32 <= n; j += 32) {
        // Thirty-two floats per step, in four vectors of eight.
        const float* m = c + j;
        Floats8 a0, a1, a2, a3;
        std::memcpy(&a0, m, sizeof a0);
        std::memcpy(&a1, m + 8, sizeof a1);
        std::memcpy(&a2, m + 16, sizeof a2);
        std::memcpy(&a3, m + 24, sizeof a3);
        a0 *= weights[0];
        a1 *= weights[0];
        a2 *= weights[0];
        a3 *= weights[0];
        for (std::int64_t k = 1; k <= r; ++k) {
            const float* lo = m - k * step;
            const float* hi = m + k * step;
            const float w = weights[k];
            Floats8 l0, l1, l2, l3, h0, h1, h2, h3;
            std::memcpy(&l0, lo, sizeof l0);
            std::memcpy(&l1, lo + 8, sizeof l1);
            std::memcpy(&l2, lo + 16, sizeof l2);
            std::memcpy(&l3, lo + 24, sizeof l3);
            std::memcpy(&h0, hi, sizeof h0);
            std::memcpy(&h1, hi + 8, sizeof h1);
            std::memcpy(&h2, hi + 16, sizeof h2);
            std::memcpy(&h3, hi + 24, sizeof h3);
            a0 += (l0 + h0) * w;
            a1 += (l1 + h1) * w;
            a2 += (l2 + h2) * w;
            a3 += (l3 + h3) * w;
        }
        std::memcpy(out + j, &a0, sizeof a0);
        std::memcpy(out + j + 8, &a1, sizeof a1);
        std::memcpy(out + j + 16, &a2, sizeof a2);
        std::memcpy(out + j + 24, &a3, sizeof a3);
    }
    // The rest in steps of eight floats, and finally one float at a time.
    for (; j + 8 <= n; j += 8) {
        Floats8 centre, acc;
        std::memcpy(&centre, c + j, sizeof centre);
        acc = centre * weights[0];
        for (std::int64_t k = 1; k <= r; ++k) {
            Floats8 a, b;
            std::memcpy(&a, c + j - k * step, sizeof a);
            std::memcpy(&b, c + j + k * step, sizeof b);
            acc += (a + b) * weights[k];
        }
        std::memcpy(out + j, &acc, sizeof acc);
    }
    for (; j < n; ++j) {
        const float* m = c + j;
        float acc = *m * weights[0];
        for (std::int64_t k = 1; k <= r; ++k)
            acc += (m[-k * step] + m[k * step]) * weights[k];
        out[j] = acc;
    }
}

// Gaussian blur of standard deviation sigma, cut off at three sigma.
struct BlurNode final : Node {
    NodeRef child;
    void children(std::vector<const Node*>& out) const override { out.push_back(child.get()); }
    double sigma;
    // The extent grows by the kernel's reach, but only for a sigma that render() will accept.
    BlurNode(NodeRef c, double s) : child(std::move(c)), sigma(s) {
        extent = child->extent;
        if (std::isfinite(sigma) && sigma > 0 && sigma * 3 < double(kMaxReach))
            extent = grownExtent(extent, std::ceil(3 * sigma));
    }
    Result<Plane> render(const Box& box) const override {
        // A zero sigma is allowed and passes the child through unchanged.
        if (!std::isfinite(sigma) || sigma < 0) return Error(kDomain, 3, "Blur radius is not usable");
        // For example, sigma 1.2 gives reach ceil(3.6) = 4 and a kernel of nine taps.
        const double reach = std::ceil(3 * sigma);
        if (reach > double(kMaxReach)) return workTooLarge();
        const auto r = static_cast<std::int64_t>(reach);
        // A reach of 0 needs no blur: the child is passed through unchanged.
        if (r == 0 || box.empty()) return renderNode(child, box);

        std::vector<float> kernel(static_cast<std::size_t>(2 * r + 1));
        float total = 0;
        for (std::int64_t k = -r; k <= r; ++k) {
            const float w = static_cast<float>(std::exp(-double(k * k) / (2 * sigma * sigma)));
            kernel[static_cast<std::size_t>(k + r)] = w;
            total += w;
        }
        // The weights are normalised to sum to 1, so an area of one flat colour keeps its value.
        for (float& w : kernel)
            w /= total;

        // The kernel is symmetric: weights[k] for offsets k and -k.
        const std::vector<float> weights(kernel.begin() + r, kernel.end());

        // Reads r pixels beyond the box on every side, which is what both passes need.
        auto src = readNode(child, box.grown(r));
        if (!src) return src.error();
        const Plane& in = **src;
        // Floats per output row: four per pixel.
        const std::size_t n = static_cast<std::size_t>(box.w) * 4;
        // Horizontal pass over the rows the vertical pass needs. Its rows are
        // 16 pixels longer than needed: rows a multiple of 4 KiB apart would
        // share cache sets and evict each other in the vertical pass.
        auto mid = Plane::make(Box{box.x, box.y - r, box.w + 16, box.h + 2 * r}, false);
        if (!mid) return mid;
        const auto stride = static_cast<std::ptrdiff_t>(mid->box.w) * 4;
        // Horizontal pass over every row the vertical pass needs, r above and r below the box.
        // Only the first n floats of each padded row are written and read.
        for (std::int64_t y = mid->box.y; y < mid->box.y + mid->box.h; ++y)
            symmetricTaps(in.at(box.x, y), 4, weights.data(), r, mid->at(box.x, y), n);
        auto out = Plane::make(box, false);
        if (!out) return out;
        // Vertical pass in strips narrow enough that the rows of a strip stay
        // in the nearest caches while every output row reads 2r + 1 of them.
        constexpr std::size_t kStrip = 32;
        // The vertical pass works one strip of the columns at a time, running down all output
        // rows, and reads rows stride floats apart in the middle plane.
        for (std::size_t x0 = 0; x0 < n; x0 += kStrip)
            for (std::int64_t y = box.y; y < box.y + box.h; ++y)
                symmetricTaps(mid->at(box.x, y) + x0, stride, weights.data(), r, out->at(box.x, y) + x0,
                              std::min(kStrip, n - x0));
        return out;
    }
};

// Changes colour saturation: 1 keeps the child, 0 gives gray, larger values strengthen the
// colours.
struct ColorControlsNode final : Node {
    NodeRef child;
    void children(std::vector<const Node*>& out) const override { out.push_back(child.get()); }
    float saturation;
    ColorControlsNode(NodeRef c, double s) : child(std::move(c)), saturation(static_cast<float>(s)) {
        extent = child->extent;
    }
    Result<Plane> render(const Box& box) const override {
        auto out = renderNode(child, box);
        // Saturation 1 returns the child's plane unchanged.
        if (!out || saturation == 1) return out;
        for (std::size_t i = 0; i < out->data.size(); i += 4) {
            float* p = out->data.data() + i;
            const float l = 0.2125f * p[0] + 0.7154f * p[1] + 0.0721f * p[2];
            const float alpha = p[3];
            // Moves each colour channel away from or towards the luma weighted sum: v = l + s * (c
            // - l). Alpha is put back afterwards, so it is never changed.
            Floats4 v = l + saturation * (load4(p) - l);
            v[3] = alpha;
            store4(p, v);
        }
        return out;
    }
};

// Refracts its input through a height texture: each output pixel samples the input at an offset
// given by the slope of the texture's luma.
struct GlassNode final : Node {
    NodeRef input, texture; // texture already placed at the centre
    void children(std::vector<const Node*>& out) const override {
        out.push_back(input.get());
        out.push_back(texture.get());
    }
    double scale;
    GlassNode(NodeRef in, NodeRef tex, double s) : input(std::move(in)), texture(std::move(tex)), scale(s) {
        extent = input->extent;
    }
    Result<Plane> render(const Box& box) const override {
        // Texture pixels beyond the centre are not required to be finite; the checks here cover
        // only the scale.
        if (!std::isfinite(scale)) return Error(kDomain, 3, "Distortion scale is not usable");
        // Central differences of values in 0...1 stay within 0.5 per axis.
        const double reach = std::ceil(std::fabs(scale) * 0.75) + 2;
        if (reach > double(kMaxReach)) return workTooLarge();
        auto out = Plane::make(box, false);
        if (!out || box.empty()) return out;
        // Central differences need one texture pixel beyond the box on every side.
        const Box around = box.grown(1);
        auto readTex = readNode(texture, around);
        if (!readTex) return readTex.error();
        const Plane& tex = **readTex;
        // The input is read reach pixels beyond the box, covering every displaced sample.
        auto read = readNode(input, box.grown(static_cast<std::int64_t>(reach)));
        if (!read) return read.error();
        const Plane* src = read->get();
        // The height of every texture pixel, once.
        FloatBuffer heights(static_cast<std::size_t>(around.w * around.h));
        for (std::int64_t y = around.y, i = 0; y < around.y + around.h; ++y) {
            const float* p = tex.at(around.x, y);
            for (std::int64_t x = 0; x < around.w; ++x, ++i, p += 4)
                heights[static_cast<std::size_t>(i)] = std::clamp(luma(p), 0.0f, 1.0f);
        }
        // Points at column box.x of row y within the heights, so offsets -1 and +1 stay inside the
        // grown row.
        const auto rowOf = [&](std::int64_t y) {
            return heights.data() + (y - around.y) * around.w + (box.x - around.x);
        };
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            const float* here = rowOf(y);
            const float* below = rowOf(y - 1);
            const float* above = rowOf(y + 1);
            const float* in = src->at(box.x, y);
            float* o = out->at(box.x, y);
            for (std::int64_t i = 0; i < box.w; ++i, in += 4, o += 4) {
                // Horizontal and vertical slopes from the neighbours on either side; each lies
                // within -1...1.
                const float dx = here[i + 1] - here[i - 1], dy = above[i] - below[i];
                // Flat glass samples the pixel's own centre: the pixel itself.
                if (dx == 0 && dy == 0) {
                    store4(o, load4(in));
                    continue;
                }
                const double gx = dx / 2.0, gy = dy / 2.0;
                const double x = double(box.x + i);
                // The input at the pixel's centre, displaced by scale times half the difference
                // along each axis.
                const Pixel v = src->sample(x + 0.5 + scale * gx, double(y) + 0.5 + scale * gy);
                std::copy(v.begin(), v.end(), o);
            }
        }
        return out;
    }
};

// Mixes input and background per pixel by the mask's clamped luma: 1 gives the input, 0 the
// background.
struct BlendNode final : Node {
    NodeRef input, background, mask;
    void children(std::vector<const Node*>& out) const override {
        out.push_back(input.get());
        out.push_back(background.get());
        out.push_back(mask.get());
    }
    BlendNode(NodeRef in, NodeRef bg, NodeRef m)
        : input(std::move(in)), background(std::move(bg)), mask(std::move(m)) {
        extent = unionExtent(*input, *background);
    }
    Result<Plane> render(const Box& box) const override {
        // The input first: it usually reads more of a shared source than the
        // background does, which can then take its pixels from the memo.
        auto in = renderNode(input, box);
        if (!in) return in.error();
        // The background plane becomes the output and receives the mix.
        auto out = renderNode(background, box);
        if (!out) return out;
        // The mask is only read, so it may be a shared plane kept in the memo.
        auto read = readNode(mask, box);
        if (!read) return read.error();
        const Plane& m = **read;
        for (std::int64_t y = box.y; y < box.y + box.h; ++y) {
            const float* mp = m.at(box.x, y);
            const float* ip = in->at(box.x, y);
            float* op = out->at(box.x, y);
            for (std::int64_t x = 0; x < box.w; ++x, mp += 4, ip += 4, op += 4) {
                // out = k * input + (1 - k) * background, on premultiplied values.
                const float k = std::clamp(luma(mp), 0.0f, 1.0f);
                store4(op, k * load4(ip) + (1 - k) * load4(op));
            }
        }
        return out;
    }
};

// Returns null when the node is not of type T.
template <class T> const T* as(const NodeRef& n) {
    return dynamic_cast<const T*>(n.get());
}

// Builds the node for a transformed image, simplifying where the result does not change: an
// identity, an empty image and a constant need no transform at all.
NodeRef transformNode(const NodeRef& node, const AffineTransform& t, bool hq) {
    if (t.isIdentity() || node->extent.isNull() || as<ConstantNode>(node)) return node;
    // Two transforms of the same quality are joined into one, and vanish when together they make
    // the identity, so a transform and its inverse return the original node.
    if (const auto* tn = as<TransformNode>(node); tn && tn->highQuality == hq) {
        const AffineTransform both = tn->transform.concatenating(t);
        if (both.isIdentity()) return tn->child;
        return std::make_shared<TransformNode>(tn->child, both, hq);
    }
    // The rewrites below are used only for finite transforms.
    if (isFinite(t)) {
        // A crop moved by an axis-aligned transform stays a rectangle, so the transform goes
        // inside the crop, where it can join the child's own transform.
        if (const auto* cn = as<CropNode>(node); cn && isAxisAligned(t))
            return std::make_shared<CropNode>(transformNode(cn->child, t, hq), cn->rect.applying(t));
        // A composite is transformed by transforming each input.
        if (const auto* on = as<OverNode>(node))
            return std::make_shared<OverNode>(transformNode(on->source, t, hq),
                                              transformNode(on->background, t, hq));
    }
    // Otherwise a new transform node wraps the node.
    return std::make_shared<TransformNode>(node, t, hq);
}

// One empty node serves every default FilterImage.
const NodeRef& emptyNode() {
    static const NodeRef empty = std::make_shared<EmptyNode>();
    return empty;
}

} // namespace

FilterImage::FilterImage() : node_(emptyNode()) {}

// A null image gives the empty image rather than failing.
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

// Available only while the image is a plain bitmap; any operation on it gives null.
ImageRef FilterImage::sourceImage() const {
    const auto* b = as<BitmapNode>(node_);
    return b ? b->image : nullptr;
}

// Like sourceImage(), known only for a plain bitmap.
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

// An image without pixels or without bounds is returned unchanged.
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

// Moves the texture so that its origin lies at the centre point before the distortion reads it.
FilterImage FilterImage::glassDistortion(const FilterImage& texture, Point center, double scale) const {
    const NodeRef placed =
        transformNode(texture.node_, AffineTransform::translation(center.x, center.y), false);
    return FilterImage(std::make_shared<GlassNode>(node_, placed, scale));
}

FilterImage FilterImage::blendWithMask(const FilterImage& background, const FilterImage& mask) const {
    return FilterImage(std::make_shared<BlendNode>(node_, background.node_, mask.node_));
}

// Renders the image over the pixels of a rectangle into a new image, with the rectangle's bottom
// edge at the bottom of the image.
Result<ImageRef> Context::render(const FilterImage& image, const Rect& rect, ColorSpace space) const {
    if (rect.isEmpty()) return Error(kDomain, 1, "Nothing to render");
    // The rectangle is rounded outwards to whole pixels before the size limit is checked.
    const Rect r = rect.integral();
    if (!std::isfinite(r.width()) || !std::isfinite(r.height()) || r.width() > kMaxRenderSide ||
        r.height() > kMaxRenderSide)
        return Error(kDomain, 1,
                     "Render size " + std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                         " is not allowed");
    auto box = boxCovering(r);
    if (!box) return box.error();
    // Sets up the memo for this rendering; it is removed again when the function returns.
    const MemoScope memo(*image.node());
    // The root is called directly, without the memo, as it is requested only once.
    auto plane = image.node()->render(*box);
    if (!plane) return plane.error();

    const auto w = static_cast<std::size_t>(box->w), h = static_cast<std::size_t>(box->h);
    // Every byte is written below.
    const std::size_t size = w * h * 4;
    // Shared storage, so the image can hold on to it without another copy.
    const std::shared_ptr<std::uint8_t[]> bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    // Alpha clamped to 0...1 and colour to 0...alpha (NaN counts as 0),
    // rounded to the nearest byte, halves up.
    const Floats4 zero{0, 0, 0, 0};
    for (std::size_t row = 0; row < h; ++row) {
        // Image row 0 is the top, so it comes from the plane's highest row.
        const std::int64_t y = box->y + static_cast<std::int64_t>(h - 1 - row);
        std::uint8_t* dst = bytes.get() + row * w * 4;
        const float* p = plane->at(box->x, y);
        for (std::size_t i = 0; i < w; ++i, p += 4) {
            // A NaN alpha fails the comparison and becomes 0.
            const float a = p[3] > 0 ? std::min(p[3], 1.0f) : 0.0f;
            const Floats4 limit{a, a, a, a};
            Floats4 v = load4(p);
            // Comparisons with NaN are false, so NaN channels become 0 here; the next step caps
            // colour at alpha.
            v = v > zero ? v : zero;
            v = v < limit ? v : limit;
            // Truncating after adding 0.5 rounds halves up. For example, with alpha 0.8 a red of
            // 0.5 becomes 127.5 + 0.5 = 128, a green of 1.2 is capped at 0.8 and becomes 204, and
            // alpha becomes 204.
            const Bytes4 q =
                __builtin_convertvector(__builtin_convertvector(v * 255.0f + 0.5f, Ints4), Bytes4);
            std::memcpy(dst + i * 4, &q, sizeof q);
        }
    }
    const std::span<const std::uint8_t> pixels(bytes.get(), size);
    // The bytes are RGBA premultiplied and tagged with the colour space given.
    return Image::makeShared(w, h, PixelFormat::rgba8Premultiplied, bytes, pixels, 0, space);
}

} // namespace plat::filters
