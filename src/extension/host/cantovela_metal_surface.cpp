#include "extension/host/cantovela_metal_surface.hpp"

#include <utility>

#include "native-runtime/wallpaper-runtime/exports.hpp"

namespace cantovela::host {

MetalRendererFunctions MetalRendererFunctions::exported() {
    return {
        tg_wallpaper_metal_create,           tg_wallpaper_metal_resize,  tg_wallpaper_metal_draw,
        tg_wallpaper_metal_retire_drawables, tg_wallpaper_metal_destroy,
    };
}

CantovelaMetalSurface::CantovelaMetalSurface(double scale, const plat::Clock& uptime,
                                             MetalRendererFunctions functions)
    : layer_(plat::MetalLayer::make()), scale_(scale), uptime_(uptime), functions_(std::move(functions)) {}

std::unique_ptr<CantovelaMetalSurface> CantovelaMetalSurface::make(const plat::Rect& frame, double scale,
                                                                   const plat::Clock& uptime,
                                                                   MetalRendererFunctions functions) {
    std::unique_ptr<CantovelaMetalSurface> surface(
        new CantovelaMetalSurface(scale, uptime, std::move(functions)));
    plat::MetalLayer& layer = *surface->layer_;
    layer.setPixelFormat(plat::MetalPixelFormat::bgra8Unorm);
    layer.setOpaque(false);
    layer.setFramebufferOnly(true);
    layer.setMaximumDrawableCount(2);
    layer.setContentsScale(scale);
    layer.setFrame(frame);
    layer.setDrawableSize({scale * frame.width(), scale * frame.height()});
    surface->handle_ =
        surface->functions_.create(surface->layer_.get(), static_cast<float>(frame.width()),
                                   static_cast<float>(frame.height()), static_cast<float>(scale));
    if (!surface->handle_) return nullptr;
    return surface;
}

CantovelaMetalSurface::~CantovelaMetalSurface() {
    std::lock_guard lock(lock_);
    if (handle_) functions_.destroy(handle_);
    handle_ = nullptr;
}

void CantovelaMetalSurface::resize(const plat::Rect& frame) {
    std::lock_guard lock(lock_);
    if (!handle_ || layer_->frame() == frame) return;
    if (!functions_.resize(handle_, static_cast<float>(frame.width()), static_cast<float>(frame.height())))
        return;
    layer_->setFrame(frame);
    layer_->setDrawableSize({frame.width() * scale_, frame.height() * scale_});
}

void CantovelaMetalSurface::setHidden(bool hidden) {
    std::lock_guard lock(lock_);
    if (!hidden) {
        hidden_since_.reset();
        return;
    }
    if (!handle_ || drawables_retired_) return;
    const std::int64_t now = uptime_.monotonicNanoseconds();
    if (!hidden_since_) {
        hidden_since_ = now;
    } else if (now - *hidden_since_ >= DRAWABLE_RETIREMENT_DELAY.count()) {
        drawables_retired_ = functions_.retire_drawables(handle_);
    }
}

bool CantovelaMetalSurface::draw(bool mirror, std::span<const float> luminance, float dimming) {
    std::lock_guard lock(lock_);
    if (!handle_) return false;
    drawables_retired_ = false;
    return functions_.draw(handle_, mirror, luminance.data(), luminance.size(), dimming);
}

} // namespace cantovela::host
