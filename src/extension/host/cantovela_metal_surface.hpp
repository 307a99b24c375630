#pragma once
// The scene's handle on the native spectrum renderer: one Metal layer and the
// renderer made for it. It is the only caller of the tg_wallpaper_metal_
// functions, each under its own lock, and it gives up the layer's drawables
// once the spectrum has been hidden for a second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/core/clock.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/layer.hpp"

namespace cantovela::host {

// Hidden this long, the renderer is asked to retire the layer's drawables.
inline constexpr std::chrono::nanoseconds DRAWABLE_RETIREMENT_DELAY = std::chrono::seconds(1);

// The renderer functions of the runtime's exported interface.
struct MetalRendererFunctions {
    std::function<void*(void* layer, float width, float height, float scale)> create;
    std::function<bool(void* handle, float width, float height)> resize;
    std::function<bool(void* handle, bool mirror, const float* luminance, std::size_t count, float dimming)>
        draw;
    std::function<bool(void* handle)> retire_drawables;
    std::function<void(void* handle)> destroy;

    // The exported tg_wallpaper_metal_ functions.
    static MetalRendererFunctions exported();
};

// What the scene uses of a Metal surface.
class WallpaperMetalSurface {
  public:
    virtual ~WallpaperMetalSurface() = default;
    // The layer the renderer presents into.
    virtual const std::shared_ptr<plat::MetalLayer>& layer() const = 0;
    // New frame in points.
    virtual void resize(const plat::Rect& frame) = 0;
    // Whether the spectrum is hidden; reported again on every render while
    // it is.
    virtual void setHidden(bool hidden) = 0;
    // False when there is no renderer or it reported failure.
    virtual bool draw(bool mirror, std::span<const float> luminance, float dimming) = 0;
};

class CantovelaMetalSurface final : public WallpaperMetalSurface {
  public:
    // A surface with a new layer for `frame` (points) at `scale`, or nothing
    // when the renderer cannot be created. `uptime` must outlive the surface.
    static std::unique_ptr<CantovelaMetalSurface>
    make(const plat::Rect& frame, double scale, const plat::Clock& uptime = plat::systemClock(),
         MetalRendererFunctions functions = MetalRendererFunctions::exported());

    // Destroys the renderer.
    ~CantovelaMetalSurface() override;
    CantovelaMetalSurface(const CantovelaMetalSurface&) = delete;
    CantovelaMetalSurface& operator=(const CantovelaMetalSurface&) = delete;

    const std::shared_ptr<plat::MetalLayer>& layer() const override { return layer_; }
    void resize(const plat::Rect& frame) override;
    void setHidden(bool hidden) override;
    bool draw(bool mirror, std::span<const float> luminance, float dimming) override;

    double scale() const { return scale_; }

  private:
    CantovelaMetalSurface(double scale, const plat::Clock& uptime, MetalRendererFunctions functions);

    std::shared_ptr<plat::MetalLayer> layer_;
    // Guards every use of handle_ and the two fields after it.
    std::mutex lock_;
    void* handle_ = nullptr;
    const double scale_;
    // Uptime in nanoseconds at the first report of the current hidden period.
    std::optional<std::int64_t> hidden_since_;
    bool drawables_retired_ = false;
    const plat::Clock& uptime_;
    const MetalRendererFunctions functions_;
};

} // namespace cantovela::host
