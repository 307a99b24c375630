/*
 * Implements the plain scene, which shows only the base colour. Its root layer is sized and scaled
 * from the parameters, render commits and flushes a transaction with actions disabled, and
 * drawSnapshot fills the context with the root's background colour.
 */
#include "extension/host/wallpaper_scene.hpp"

#include <cairo.h>

#include "platform/graphics/transaction.hpp"

namespace cantovela::host {

PlainScene::PlainScene(const SceneParameters& parameters)
    : root_(plat::Layer::make()), mode_(parameters.mode) {
    root_->setFrame(plat::Rect(0, 0, parameters.size.width, parameters.size.height));
    root_->setContentsScale(parameters.scale);
    root_->setBackgroundColor(BASE_COLOR);
}

std::unique_ptr<WallpaperScene> PlainScene::make(const SceneParameters& parameters) {
    return std::make_unique<PlainScene>(parameters);
}

void PlainScene::render(const std::optional<card::LiveMusicSnapshot>&, double, double) {
    plat::Transaction::begin();
    plat::Transaction::setDisableActions(true);
    plat::Transaction::commit();
    plat::Transaction::flush();
}

void PlainScene::drawSnapshot(cairo_t* context, plat::Size size) {
    if (!context) return;
    const plat::Rect bounds = root_->bounds();
    // A zero, negative or NaN dimension returns without drawing, which also keeps the scale below
    // from dividing by zero.
    if (!(bounds.size.width > 0) || !(bounds.size.height > 0)) return;
    cairo_save(context);
    // Maps layer points onto the bitmap: bounds of 1440×900 drawn at 720×450 give a scale of 0.5,
    // so the rectangle below covers the whole context.
    cairo_scale(context, size.width / bounds.size.width, size.height / bounds.size.height);
    const plat::Color color = root_->backgroundColor().value_or(BASE_COLOR);
    cairo_set_source_rgba(context, color.red, color.green, color.blue, color.alpha);
    cairo_rectangle(context, 0, 0, bounds.size.width, bounds.size.height);
    cairo_fill(context);
    cairo_restore(context);
}

} // namespace cantovela::host
