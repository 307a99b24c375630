#pragma once
// What a wallpaper surface drives: its scene, the scene's card and the
// scene's background, seen through the operations the surface calls. Every
// operation runs on the owning surface's queue (construction excepted, which
// runs where the surface is created).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "extension/card/layout.hpp"
#include "extension/card/now_playing.hpp"
#include "extension/host/cantovela_metal_surface.hpp"
#include "extension/host/live_feed_receivers.hpp"
#include "extension/host/wallpaper_presentation.hpp"
#include "platform/core/clock.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/machine/url.hpp"

typedef struct _cairo cairo_t;

namespace cantovela::host {

// The base colour of every surface: the root layer's background and the
// snapshot fill (generic RGB, which the calibrated RGB space stands for).
inline constexpr plat::Color BASE_COLOR =
    plat::Color::rgb(0.025, 0.035, 0.075, 1.0, plat::ColorSpace::calibratedRGB);

class WallpaperScene {
  public:
    virtual ~WallpaperScene() = default;

    // ---- The scene ----

    // The layer the surface's remote context shows.
    virtual plat::LayerRef rootLayer() const = 0;
    // Whether the native Metal renderer was made (the surface logs which).
    virtual bool hasMetalSurface() const = 0;
    // The surface's activity.
    virtual void setActive(bool active) = 0;
    // The routing's decision for this display, and the one last given.
    virtual void setSpectrumVisible(bool visible) = 0;
    virtual bool spectrumVisible() const = 0;
    // One frame. No snapshot: the scene takes the live music receiver's.
    // now: wall clock, seconds since 1970; mediaTime: media clock seconds.
    virtual void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                        double mediaTime) = 0;
    // Layouts for a new presentation mode.
    virtual void relayout(WallpaperPresentationMode mode) = 0;
    // Where the card's media controls are; none unless the scene is active on
    // the desktop with a card showing controls.
    virtual std::optional<card::MediaControlPlacement> mediaControlPlacement() = 0;
    // Draws the scene for a still image into a bitmap context of that size.
    virtual void drawSnapshot(cairo_t* context, plat::Size size) = 0;

    // ---- The card layer ----

    virtual void setCardActive(bool active) = 0;
    // The placement the main application asked for (none: the default).
    virtual void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) = 0;

    // ---- The background layer ----

    // Written before each background update.
    virtual void setBackgroundActive(bool active) = 0;
    // now: wall clock, seconds since 1970.
    virtual void updateBackground(double now) = 0;
    // Revision of the background manifest last applied; 0 when none.
    virtual std::uint64_t appliedManifestRevision() const = 0;
    // Drops the contrast data: no contrast poster, no contrast samples.
    virtual void clearBackgroundContrast() = 0;
    // Detaches the background video; nothing when none is attached.
    virtual void stopBackgroundVideo() = 0;
};

// Where a scene takes its data and its renderer from. Null members: the
// shared receivers and the native Metal surface.
struct SceneSources {
    std::function<std::optional<LiveSpectrumFrame>()> spectrumFrame;
    std::function<card::LiveMusicSnapshot()> musicSnapshot;
    // A Metal surface for a frame (points) at a scale; null when none can be
    // made.
    std::function<std::unique_ptr<WallpaperMetalSurface>(const plat::Rect&, double)> makeMetal;
};

// What a new scene is made from: the surface's creation parameters.
struct SceneParameters {
    std::optional<std::uint32_t> displayID;
    // Size of the display's default mode; none without a display or mode.
    std::optional<plat::Size> desktopReferenceSize;
    // The display's size in points (CGDisplayBounds), asked again when needed.
    std::function<std::optional<plat::Size>()> desktopBounds;
    // Which display is primary (CGMainDisplayID).
    std::function<std::uint32_t()> primaryDisplayID;
    // The scene's own layout: size, mode, role, spectrum scale 1, no
    // reference size.
    card::MusicWallpaperLayout layout;
    // The card's: the same with the desktop reference size.
    card::MusicWallpaperLayout cardLayout;
    plat::Size size;
    double scale = 1;
    WallpaperPresentationMode mode = WallpaperPresentationMode::unknown;
    WallpaperDisplayRole role = WallpaperDisplayRole::unknown;
    // The background folder; none without an app-group container.
    std::optional<plat::machine::Url> backgroundDirectory;
    // Wall clock (background updates outside a render) and uptime (the Metal
    // surface's hidden-time bookkeeping); never null.
    const plat::Clock* wallClock = &plat::systemClock();
    const plat::Clock* uptimeClock = &plat::systemClock();
    SceneSources sources;
};

using SceneFactory = std::function<std::unique_ptr<WallpaperScene>(const SceneParameters&)>;

} // namespace cantovela::host
