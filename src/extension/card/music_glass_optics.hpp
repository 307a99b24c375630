#pragma once
// The procedural images of a rounded glass panel: a height map (grey, 0 at
// the rim rising to white one bevel width inside) used as the distortion
// texture of the glass backdrop, and a bevel map (premultiplied RGBA) that
// lights the rim from the upper left. Rendered at a reduced resolution and
// cached process-wide for the eight most recently added sizes.

#include <cstdint>
#include <optional>

#include "platform/graphics/filters.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::card::MusicGlassOptics {

struct Maps {
    // The height map, an 8-bit grey bitmap placed at the origin.
    plat::filters::FilterImage height;
    // The bevel map, same pixel size.
    plat::ImageRef bevel;
};

// Cache key: the requested size and unit in points and the material.
struct Key {
    double width = 0;
    double height = 0;
    double unit = 0;
    bool clear = false;

    friend bool operator==(const Key&, const Key&) = default;
};

// Pixel dimensions and constants of the maps for one request.
struct Geometry {
    int width = 0;               // W, pixels
    int height = 0;              // H, pixels
    double scale = 0;            // pixels per point
    double cornerRadius = 0;     // R
    double bevelWidth = 0;       // B
    double ridgeWidth = 0;       // sigma
    double secondRidgeDepth = 0; // p2 (used on clear glass)
};

// Entries the cache keeps.
inline constexpr std::size_t kCacheCapacity = 8;
// Largest map side in pixels; sizes that would need more get no maps.
inline constexpr double kMaxMapSide = 8192;

// The map geometry for a size in points, a unit and a material; nothing when
// the size or unit is not finite and above 0, or when a side would be above
// kMaxMapSide pixels (a very tall, narrow panel).
std::optional<Geometry> geometry(double width, double height, double unit, bool clear);

// The maps of a panel, from the cache or rendered (and cached) now; nothing
// under the same conditions as geometry(). Any thread.
std::optional<Maps> maps(double width, double height, double unit, bool clear);

// How many times maps have been rendered in this process.
std::uint64_t renderCount();

} // namespace cantovela::card::MusicGlassOptics
