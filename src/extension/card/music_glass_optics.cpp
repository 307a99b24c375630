/*
 * Renders the height and bevel maps of a rounded panel pixel by pixel from the signed distance to
 * a rounded rectangle, and keeps them in a mutex-guarded process-wide cache. maps validates its
 * input, searches the cache under the lock, and otherwise computes the geometry, renders the maps
 * and appends them, dropping the oldest entry when full. Rendering runs while the lock is held, so
 * concurrent requests for any size wait on one another.
 */
#include "extension/card/music_glass_optics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace cantovela::card::MusicGlassOptics {

namespace {

struct Cache {
    std::mutex lock;
    // Oldest first, at most kCacheCapacity; few enough to search in order.
    std::deque<std::pair<Key, Maps>> entries;
};

Cache& cache() {
    // Never destroyed, so calls made during static destruction still find a live cache.
    static Cache* instance = new Cache(); // lives for the process
    return *instance;
}

// Counts renders for renderCount. Only the count matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> renders{0};

// Nearest byte, halves away from zero; values that are not numbers give 0.
std::uint8_t byteOf(double v) {
    // Zero, negative values and NaN give 0, and values above 255 clamp to 255.
    if (!(v > 0)) return 0;
    return static_cast<std::uint8_t>(std::min(std::round(v), 255.0));
}

bool valid(double width, double height, double unit) {
    return std::isfinite(width) && std::isfinite(height) && std::isfinite(unit) && width > 0 && height > 0 &&
           unit > 0;
}

std::optional<Maps> render(const Geometry& g, bool clear) {
    const int W = g.width, H = g.height;
    const double R = g.cornerRadius, B = g.bevelWidth, sigma = g.ridgeWidth, p2 = g.secondRidgeDepth;
    std::vector<std::uint8_t> heightBytes(static_cast<std::size_t>(W) * static_cast<std::size_t>(H), 0);
    std::vector<std::uint8_t> bevelBytes(heightBytes.size() * 4, 0);

    for (int j = 0; j < H; ++j) {
        for (int i = 0; i < W; ++i) {
            // The pixel centre relative to the panel centre, with y positive toward row 0.
            const double dx = i + 0.5 - W / 2.0;
            const double dy = H / 2.0 - j - 0.5;
            // q is how far the pixel lies beyond the rectangle inset by R, and dist is the signed
            // distance to the rounded edge, negative inside. At the centre of a 100×100 map with R
            // = 10, qx = qy = -40, L = 0 and dist = -50.
            const double qx = std::fabs(dx) - W / 2.0 + R;
            const double qy = std::fabs(dy) - H / 2.0 + R;
            const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
            const double L = std::hypot(ox, oy);
            const double dist = std::min(std::max(qx, qy), 0.0) + L - R;
            // Pixels outside the shape keep height 0 and a transparent bevel.
            if (dist > 0) continue;

            const std::size_t at =
                static_cast<std::size_t>(j) * static_cast<std::size_t>(W) + static_cast<std::size_t>(i);
            const double e = -dist;
            // D is the depth in bevel widths, capped at 1, and smoothstep eases it. With B = 6, a
            // depth of 3 gives D = 0.5 and height 128.
            const double D = std::min(e / B, 1.0);
            heightBytes[at] = byteOf(255 * D * D * (3 - 2 * D));

            const double sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
            double nx, ny;
            // In a corner the normal points away from the arc's centre; on a straight edge it
            // points along the axis of the nearer edge, the larger q.
            if (L > 0) {
                nx = sx * ox / L;
                ny = sy * oy / L;
            } else if (qx > qy) {
                nx = sx;
                ny = 0;
            } else {
                nx = 0;
                ny = sy;
            }
            // Light falls from the top and the left: lp is the lit part of the rim and ln the
            // shaded part.
            const double light = clear ? 0.95 * ny - 0.3 * nx : 0.76 * ny - 0.65 * nx;
            const double lp = std::max(light, 0.0), ln = std::max(-light, 0.0);
            const double k = (1 - D) * (1 - D);
            // g1 is a Gaussian ridge 0.7 px inside the rim, of width sigma.
            const double g1 = std::exp(-std::pow((e - 0.7) / sigma, 2));
            double O, N, Q;
            if (clear) {
                O = g1 * (0.62 * lp * lp + 0.035) + 0.12 * lp * k;
                // Clear glass adds a second dark ridge at depth p2, on the lower half only (ny ≤
                // 0).
                N = ny <= 0 ? std::exp(-std::pow((e - p2) / sigma, 2)) * (-0.14 * ny) : 0;
                Q = 0.08;
            } else {
                // Frosted glass caps the highlight at 0.75.
                O = std::min(0.14 * g1 + (0.5 * lp + 0.05) * k, 0.75);
                N = 0;
                Q = 0.15;
            }
            const double S = N + k * Q * ln;
            std::uint8_t* px = bevelBytes.data() + at * 4;
            // The colour is a slightly tinted highlight of strength O. The alpha lays it over a
            // black shade of strength S, which adds no colour to premultiplied RGB.
            px[0] = byteOf(255 * 0.88 * O);
            px[1] = byteOf(255 * 0.96 * O);
            px[2] = byteOf(255 * O);
            px[3] = byteOf(255 * (O + (1 - O) * S));
        }
    }

    auto heightImage =
        plat::Image::make(static_cast<std::size_t>(W), static_cast<std::size_t>(H), plat::PixelFormat::gray8,
                          std::move(heightBytes), 0, plat::ColorSpace::deviceGray);
    auto bevelImage = plat::Image::make(static_cast<std::size_t>(W), static_cast<std::size_t>(H),
                                        plat::PixelFormat::rgba8Premultiplied, std::move(bevelBytes), 0,
                                        plat::ColorSpace::deviceRGB);
    // If either image cannot be made, neither is returned.
    if (!heightImage || !bevelImage) return std::nullopt;
    return Maps{plat::filters::FilterImage::fromImage(*heightImage), *bevelImage};
}

} // namespace

std::optional<Geometry> geometry(double width, double height, double unit, bool clear) {
    if (!valid(width, height, unit)) return std::nullopt;
    // At most 0.75 px per point, and fewer for panels wider than about 683 pt, so a width never
    // passes 512 px. For example, 400×120 pt gives s = 0.75 and a 300×90 px map.
    const double s = std::min(512 / width, 0.75);
    const double W = std::ceil(width * s), H = std::ceil(height * s);
    // A panel many times taller than wide would otherwise make a map of
    // unbounded height.
    if (!std::isfinite(W) || !std::isfinite(H) || W > kMaxMapSide || H > kMaxMapSide) return std::nullopt;
    Geometry g;
    g.width = static_cast<int>(W);
    g.height = static_cast<int>(H);
    g.scale = s;
    // The corner radius is capped at half the shorter side. The bevel width is at least 2 px and
    // the ridge at least 0.7 px.
    g.cornerRadius = std::min(std::min(W, H) / 2, 18 * unit * s);
    g.bevelWidth = std::max((clear ? 9 : 6) * unit * s, 2.0);
    g.ridgeWidth = std::max(unit * s, 0.7);
    g.secondRidgeDepth = 2.2 * unit * s;
    return g;
}

std::optional<Maps> maps(double width, double height, double unit, bool clear) {
    if (!valid(width, height, unit)) return std::nullopt;
    Cache& c = cache();
    // Exact double comparison: sizes that differ even slightly are rendered and cached separately.
    const Key key{width, height, unit, clear};
    std::lock_guard guard(c.lock);
    for (const auto& [cached, found] : c.entries)
        if (cached == key) return found;

    const auto g = geometry(width, height, unit, clear);
    if (!g) return std::nullopt;
    renders.fetch_add(1, std::memory_order_relaxed);
    auto made = render(*g, clear);
    if (!made) return std::nullopt;

    // First in, first out: a cache hit does not move its entry, so the oldest addition is dropped.
    if (c.entries.size() >= kCacheCapacity) c.entries.pop_front();
    c.entries.emplace_back(key, *made);
    return made;
}

std::uint64_t renderCount() {
    return renders.load(std::memory_order_relaxed);
}

} // namespace cantovela::card::MusicGlassOptics
