#pragma once
// The card's glass panel: a shadowed body, a rounded surface showing the
// glass texture of the wallpaper behind the card, two gradients that keep the
// text readable and add a sheen, and a bevel image that lights the rim.
// Clear glass on the desktop, frosted glass in the locked and idle modes.
// Used only on its card's surface queue.

#include <memory>
#include <optional>

#include "extension/background/sampling_records.hpp"
#include "extension/background/wallpaper_glass_texture.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/layer.hpp"

namespace cantovela::card {

class MusicGlassLayer final {
  public:
    // Bevel opacity on clear glass while the surface shows no texture.
    static constexpr float kDimmedBevelOpacity = 0.45f;

    MusicGlassLayer(bool desktop, double unit, double scale);
    MusicGlassLayer(const MusicGlassLayer&) = delete;
    MusicGlassLayer& operator=(const MusicGlassLayer&) = delete;

    // Root of the panel; group opacity on.
    plat::LayerRef layer;
    // Carries the drop shadow.
    plat::LayerRef body;
    // Clips to its bounds, rounded, shows the glass texture.
    plat::LayerRef surface;
    background::WallpaperGlassTexture texture;
    std::shared_ptr<plat::GradientLayer> protection;
    std::shared_ptr<plat::GradientLayer> sheen;
    // Shows the bevel map stretched to its bounds.
    plat::LayerRef bevel;
    // Layout unit in points.
    double unit = 1;
    // Clear glass (true) or frosted glass (false).
    bool desktop = true;

    // Shadow radius, shadow offset and corner radius for `unit`.
    void applyUnitMetrics();
    // Colours for a light or a dark backdrop, in the current material.
    void applyAppearance(bool lightBackground);
    // Places the panel at `frame` (parent coordinates) and shapes the
    // protection gradient for a card with or without artwork.
    void layout(const plat::Rect& frame, bool hasArtwork);
    // Refreshes the surface's texture from the backdrop; `frame` is the
    // panel's rectangle in the backdrop's coordinates, the layer's frame when
    // absent.
    void updateTexture(const std::optional<background::WallpaperGlassFrame>& backdrop,
                       const std::optional<plat::Rect>& frame);
};

} // namespace cantovela::card
