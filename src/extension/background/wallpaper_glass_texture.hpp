#pragma once
// What shows through the card's glass panel: the part of the background
// behind the panel, blurred, faintly saturated and refracted by the panel's
// height map, rendered into a small bitmap. One texture per glass panel
// caches its last rendering and renders again only when an input changes.

#include <cstdint>
#include <memory>
#include <optional>

#include "extension/background/sampling_records.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::background {

// The one filter context of the process for glass textures and luminance
// probes: intermediates not cached, sRGB working space. Any thread.
const plat::filters::Context& sharedGlassContext();

// Largest side of a glass texture, in pixels; regions that would need more
// give no image.
inline constexpr double kMaxGlassTextureSide = 8192;

// The base colour under every backdrop.
inline constexpr double kGlassBaseRed = 0.025, kGlassBaseGreen = 0.035, kGlassBaseBlue = 0.075;

class WallpaperGlassTexture {
  public:
    WallpaperGlassTexture() = default;
    WallpaperGlassTexture(const WallpaperGlassTexture&) = delete;
    WallpaperGlassTexture& operator=(const WallpaperGlassTexture&) = delete;

    // The backdrop under `region` (background layer points) seen through
    // clear or frosted glass for a panel of layout unit `unit`: an RGBA8
    // image covering the region at the work scale min(512 / width, 0.75),
    // its bottom-left pixel at the region's bottom-left corner. Null without
    // a frame, for an empty region, for a region not wholly inside the
    // frame's drawn rectangle (each of which also empties the cache), and
    // when rendering fails. Unchanged inputs return the cached image object.
    plat::ImageRef image(const std::optional<WallpaperGlassFrame>& frame, const plat::Rect& region,
                         double unit, bool clear);

    // How many times this texture has rendered.
    std::uint64_t renderCount() const { return renders_; }

  private:
    void forget();

    // The cache of the last rendering. A frame without an identity leaves
    // identity_ empty, which matches no later frame.
    std::weak_ptr<const void> identity_;
    std::uint64_t revision_ = 0;
    plat::Rect region_;
    plat::Rect drawnRect_;
    double unit_ = 0;
    plat::ImageRef image_;
    bool clearMaterial_ = false;

    std::uint64_t renders_ = 0;
};

} // namespace cantovela::background
