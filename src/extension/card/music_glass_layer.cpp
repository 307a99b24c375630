/*
 * Builds and updates the glass panel's layer tree: the root holds body, which carries the shadow
 * and holds the clipping surface, and the surface holds protection, sheen and bevel in that order.
 * The constructor sets the fixed gradient geometry, then calls applyUnitMetrics and
 * applyAppearance. Frames, the bevel map and the shadow path come only from layout.
 * applyAppearance switches between clear and frosted material by toggling the gradients, the
 * shadow and the root opacity.
 */
#include "extension/card/music_glass_layer.hpp"

#include "extension/card/music_glass_optics.hpp"
#include "platform/graphics/path.hpp"

namespace cantovela::card {

using plat::Color;
using plat::Point;

MusicGlassLayer::MusicGlassLayer(bool desktop, double unit, double scale)
    : layer(plat::Layer::make()), body(plat::Layer::make()), surface(plat::Layer::make()),
      protection(plat::GradientLayer::make()), sheen(plat::GradientLayer::make()), bevel(plat::Layer::make()),
      unit(unit), desktop(desktop) {
    layer->setContentsScale(scale);
    layer->setAllowsGroupOpacity(true);

    body->setContentsScale(scale);
    body->setShadowColor(Color::black());
    layer->addSublayer(body);

    surface->setContentsScale(scale);
    surface->setMasksToBounds(true);
    body->addSublayer(surface);

    // A horizontal gradient across the panel; layout replaces these locations to suit a card with
    // or without artwork.
    protection->setStartPoint(Point(0, 0.5));
    protection->setEndPoint(Point(1, 0.5));
    protection->setLocations({0, 0.22, 0.4, 1});
    surface->addSublayer(protection);

    sheen->setStartPoint(Point(0.15, 1));
    sheen->setEndPoint(Point(0.85, 0));
    sheen->setColors({Color::white(0.18), Color::white(0.075), Color::white(0.015)});
    sheen->setLocations({0, 0.42, 1});
    surface->addSublayer(sheen);

    bevel->setContentsScale(scale);
    bevel->setContentsGravity(plat::ContentsGravity::resize);
    surface->addSublayer(bevel);

    applyUnitMetrics();
    applyAppearance(false);
}

void MusicGlassLayer::applyUnitMetrics() {
    body->setShadowRadius(12 * unit);
    body->setShadowOffset(plat::Size(0, -3 * unit));
    surface->setCornerRadius(18 * unit);
}

void MusicGlassLayer::applyAppearance(bool lightBackground) {
    // g picks white (1) or black (0) grey, and l is the densest alpha of the protection gradient.
    const double g = lightBackground ? 1 : 0;
    const double l = lightBackground ? 0.08 : 0.055;
    if (desktop) {
        layer->setOpacity(1.0f);
        body->setShadowOpacity(0);
        protection->setHidden(true);
        sheen->setHidden(true);
        surface->setBackgroundColor(Color::gray(g, 0.04));
    } else {
        layer->setOpacity(0.6f);
        body->setShadowOpacity(0.14f);
        protection->setHidden(false);
        sheen->setHidden(false);
        surface->setBackgroundColor(Color::white(0.035));
    }
    // For a dark backdrop the four stop alphas are 0.02, 0.055, 0.055 and 0.0242.
    protection->setColors(
        {Color::gray(g, 0.02), Color::gray(g, l), Color::gray(g, l), Color::gray(g, 0.44 * l)});
}

void MusicGlassLayer::layout(const plat::Rect& frame, bool hasArtwork) {
    layer->setFrame(frame);
    // Taken from surface, where applyUnitMetrics sets it, so the root and body round to match.
    const double radius = surface->cornerRadius();
    layer->setCornerRadius(radius);
    body->setCornerRadius(radius);

    const plat::Rect bounds = layer->bounds();
    for (const plat::LayerRef& l : {body, surface, plat::LayerRef(protection), plat::LayerRef(sheen), bevel})
        l->setFrame(bounds);

    // Without artwork the dense band starts almost at the leading edge (1% to 8%) instead of at
    // 22% to 40%.
    if (hasArtwork)
        protection->setLocations({0, 0.22, 0.4, 1});
    else
        protection->setLocations({0, 0.01, 0.08, 1});

    // Maps are cached process-wide by size, unit and material, so repeated layouts at one size
    // render once. Invalid bounds give a null bevel.
    const auto maps = MusicGlassOptics::maps(bounds.width(), bounds.height(), unit, desktop);
    bevel->setContents(maps ? maps->bevel : nullptr);

    const plat::Path shadow = plat::Path::roundedRect(bounds, radius, radius);
    layer->setShadowPath(shadow);
    body->setShadowPath(shadow);
}

void MusicGlassLayer::updateTexture(const std::optional<background::WallpaperGlassFrame>& backdrop,
                                    const std::optional<plat::Rect>& frame) {
    const plat::Rect r = frame ? *frame : layer->frame();
    double textureUnit = unit;
    const double boundsWidth = layer->bounds().width();
    // On clear glass the texture unit follows the panel's width in the backdrop. For example, unit
    // 1 with a 300 pt frame over 200 pt bounds gives 1.5.
    if (desktop && boundsWidth > 0) textureUnit = unit * r.width() / boundsWidth;
    surface->setContents(texture.image(backdrop, r, textureUnit, desktop));
    // Read after setContents, so the bevel dims only when no texture was produced.
    bevel->setOpacity(desktop && !surface->contents() ? kDimmedBevelOpacity : 1.0f);
}

} // namespace cantovela::card
