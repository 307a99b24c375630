#pragma once
// One wallpaper on one display: the remote context the agent composites, the
// scene drawn into it, a private serial queue on which all of the drawing
// happens and, while the wallpaper is active, a timer rendering 30 frames a
// second. The surface registers with the visualizer routing, which tells it
// whether to show the spectrum and where the card goes, and it reports back
// where the card's media controls are.
//
// Queues: create, stopSurface and drawSnapshot run on the caller's queue (an
// agent connection's), never on the surface's own or the routing's. attach,
// tick, applyPresentation, applyRouting, reportMediaPlacement and stop run on
// queue(). Code on queue() reaches the routing only through its asynchronous
// operations.
//
// Lifetime: the registry holds surfaces; the routing and the timer hold them
// weakly. A surface is stopped before it is let go; a stopped surface ignores
// late calls. Its last reference may drop on any queue, its own included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/card/layout.hpp"
#include "extension/host/visualizer_routing.hpp"
#include "extension/host/wallpaper_presentation.hpp"
#include "extension/host/wallpaper_scene.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/encoding.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/machine/url.hpp"

typedef struct _cairo cairo_t;

namespace cantovela::host {

inline constexpr std::string_view SURFACE_QUEUE_LABEL = "com.orelin.Cantovela.LiveWallpaper.frames";
inline constexpr double FRAME_INTERVAL_SECONDS = 1.0 / 30;
inline constexpr std::chrono::milliseconds FRAME_LEEWAY{2};
// An unchanged media placement is reported again after this long.
inline constexpr double MEDIA_REPORT_INTERVAL_SECONDS = 0.75;
inline constexpr std::string_view METAL_UNAVAILABLE_MESSAGE =
    "Cantovela Metal renderer unavailable; retaining fallback bars";
inline constexpr std::string_view METAL_READY_MESSAGE = "Cantovela Metal renderer ready";

// The app-group container's "wallpaper-background" folder
// (WallpaperBackground.directory); none without the container.
std::optional<plat::machine::Url> wallpaperBackgroundDirectory();

// What surfaces are made with. The routing, the clocks and whatever a
// source refers to must outlive the surfaces made with it.
struct SurfaceEnvironment {
    // Null: VisualizerRouting::shared().
    VisualizerRouting* routing = nullptr;
    // Null: MusicWallpaperScene::make.
    SceneFactory makeScene;
    // What the scenes read and draw with (SceneParameters::sources).
    SceneSources sceneSources;
    // Wall clock (render and background times), media clock (CACurrentMediaTime)
    // and uptime (media report intervals). Null: the system clock.
    const plat::Clock* wallClock = nullptr;
    const plat::Clock* mediaClock = nullptr;
    const plat::Clock* uptimeClock = nullptr;
    // Null: wallpaperBackgroundDirectory().
    std::function<std::optional<plat::machine::Url>()> backgroundDirectory;

    // The process's: the shared routing, the music scene, the real clocks.
    static const SurfaceEnvironment& standard();
};

class WallpaperSurface final : public RoutedSurface, public std::enable_shared_from_this<WallpaperSurface> {
  public:
    // Creation on the calling thread: the queue, mode (unknown when absent)
    // and activity (true when absent), the desktop reference size, the
    // display role, the scene (logging whether the Metal renderer exists),
    // registration with the routing, attach on the surface's queue, and
    // ready. A null context is allowed: nothing is shown then.
    static std::shared_ptr<WallpaperSurface>
    create(std::string key, std::shared_ptr<plat::RemoteContext> context,
           std::optional<std::uint32_t> display, std::optional<WallpaperPresentationMode> mode,
           std::optional<bool> active, plat::Size size, double scale,
           const SurfaceEnvironment& env = SurfaceEnvironment::standard());
    ~WallpaperSurface() override;
    WallpaperSurface(const WallpaperSurface&) = delete;
    WallpaperSurface& operator=(const WallpaperSurface&) = delete;

    const std::string& key() const { return key_; }
    const plat::Uuid& routingID() const { return routingID_; }
    const std::optional<std::uint32_t>& displayID() const { return display_; }
    const std::shared_ptr<plat::RemoteContext>& context() const { return context_; }
    std::shared_ptr<plat::dispatch::Queue> queue() const override { return queue_; }
    VisualizerRouting& routing() const { return routing_; }

    // ---- On queue() ----

    // Absent values keep the current ones; nothing when stopped or when
    // both equal the current ones. Otherwise relayout, the attach steps
    // without the hand-over, the timer started or cancelled, and a log line.
    void applyPresentation(std::optional<WallpaperPresentationMode> mode, std::optional<bool> active);
    // The routing's decision: spectrum visibility, and for a new card layout
    // one frame and an immediate placement report.
    void applyRouting(bool showsSpectrum, const std::optional<card::DesktopCardLayout>& layout) override;
    // Final: no timer, no background contrast or video, no layer shown.
    void stop();

    // State (on queue()).
    WallpaperPresentationMode mode() const { return mode_; }
    bool active() const { return active_; }
    bool stopped() const { return stopped_; }
    bool hasTimer() const { return timer_ != nullptr; }
    const std::optional<card::DesktopCardLayout>& cardLayout() const { return cardLayout_; }
    // The scene: touch it only on queue().
    WallpaperScene& scene() const { return *scene_; }

    // ---- On the caller's queue ----

    // Draws the scene into a snapshot bitmap; runs synchronously on queue().
    void drawSnapshot(cairo_t* context, plat::Size size);

    // ---- Displays ----

    // The size of the display's bounds in points; none without a display or
    // for an unknown one.
    static std::optional<plat::Size> displayBoundsSize(std::optional<std::uint32_t> display);
    // Size of the display's first mode flagged default and usable for the
    // desktop, width and height swapped on a display rotated by 90 or 270
    // degrees; none without such a mode.
    static std::optional<plat::Size> defaultDisplayModeSize(std::uint32_t displayID);

  private:
    WallpaperSurface(std::string key, std::shared_ptr<plat::RemoteContext> context,
                     std::optional<std::uint32_t> display, const SurfaceEnvironment& env);

    // On queue().
    void attach();
    void startTimer();
    void tick();
    void renderFrame();
    void reportMediaPlacement();
    // Attach steps 1 to 5: activity of scene, card and background, one
    // frame, the placement report.
    void applyActivity();

    const std::string key_;
    const std::shared_ptr<plat::RemoteContext> context_;
    const std::optional<std::uint32_t> display_;
    VisualizerRouting& routing_;
    const plat::Clock& wallClock_;
    const plat::Clock& mediaClock_;
    const plat::Clock& uptimeClock_;
    const std::shared_ptr<plat::dispatch::Queue> queue_;
    const plat::Uuid routingID_;
    std::unique_ptr<WallpaperScene> scene_;

    // On queue().
    std::shared_ptr<plat::dispatch::Timer> timer_;
    bool stopped_ = false;
    WallpaperPresentationMode mode_ = WallpaperPresentationMode::unknown;
    bool active_ = true;
    std::optional<card::MediaControlPlacement> reportedMedia_;
    std::optional<card::DesktopCardLayout> cardLayout_;
    double lastMediaReport_ = -std::numeric_limits<double>::infinity();
};

// The registry's stop operation: stop() synchronously on the surface's
// queue, then unregister from its routing on the calling thread. Never call
// it on the surface's queue or the routing's, nor with the registry's lock
// held.
void stopSurface(const std::shared_ptr<WallpaperSurface>& surface);

} // namespace cantovela::host
