/*
 * Implements the wallpaper surface, which owns a scene, a serial queue and a routing record under
 * a random id. create builds the scene on the calling thread, registers the surface with the
 * routing as not ready, attaches it on its queue, and then marks it ready. While the surface is
 * active, a repeating timer draws frames and reports the applied background revision and throttled
 * media placements to the routing. Routing decisions arrive through applyRouting and presentation
 * changes through applyPresentation. stopSurface stops the surface on its queue before
 * unregistering it.
 */
#include "extension/host/wallpaper_surface.hpp"

#include <cmath>
#include <utility>

#include "extension/host/extension_logger.hpp"
#include "extension/host/music_wallpaper_scene.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::host {

std::optional<plat::machine::Url> wallpaperBackgroundDirectory() {
    auto container = plat::machine::appGroupContainerUrl(wallpaper_ipc::APP_GROUP);
    if (!container) return std::nullopt;
    // With an app-group container, returns its wallpaper-background folder; without one, none.
    return container->appendingPathComponent("wallpaper-background", true);
}

const SurfaceEnvironment& SurfaceEnvironment::standard() {
    static const SurfaceEnvironment environment;
    return environment;
}

// VisualizerRouting cannot be copied, so the surface refers to the routing it is given, and an
// injected routing must outlive the surface.
WallpaperSurface::WallpaperSurface(std::string key, std::shared_ptr<plat::RemoteContext> context,
                                   std::optional<std::uint32_t> display, const SurfaceEnvironment& env)
    : key_(std::move(key)), context_(std::move(context)), display_(display),
      routing_(env.routing ? *env.routing : VisualizerRouting::shared()),
      wallClock_(env.wallClock ? *env.wallClock : plat::systemClock()),
      mediaClock_(env.mediaClock ? *env.mediaClock : plat::systemClock()),
      uptimeClock_(env.uptimeClock ? *env.uptimeClock : plat::systemClock()),
      queue_(plat::dispatch::Queue::create(std::string(SURFACE_QUEUE_LABEL))),
      routingID_(plat::Uuid::random()) {}

WallpaperSurface::~WallpaperSurface() {
    // The last reference may go on this surface's own queue (inside a tick)
    // or on the routing's: nothing here waits for either.
    if (timer_) timer_->cancel();
}

std::shared_ptr<WallpaperSurface> WallpaperSurface::create(std::string key,
                                                           std::shared_ptr<plat::RemoteContext> context,
                                                           std::optional<std::uint32_t> display,
                                                           std::optional<WallpaperPresentationMode> mode,
                                                           std::optional<bool> active, plat::Size size,
                                                           double scale, const SurfaceEnvironment& env) {
    std::shared_ptr<WallpaperSurface> surface(
        new WallpaperSurface(std::move(key), std::move(context), display, env));
    // A missing mode becomes unknown, and missing activity counts as active.
    surface->mode_ = mode.value_or(WallpaperPresentationMode::unknown);
    surface->active_ = active.value_or(true);

    const std::optional<plat::Size> reference = display ? defaultDisplayModeSize(*display) : std::nullopt;
    std::optional<plat::machine::Url> directory =
        env.backgroundDirectory ? env.backgroundDirectory() : wallpaperBackgroundDirectory();
    // Example: display 2 with main display 1 is secondary; no display, display 0 or main display 0
    // gives unknown.
    const WallpaperDisplayRole role = displayRole(display, plat::machine::mainDisplayId());

    const SceneParameters parameters{
        display,
        reference,
        [display] { return displayBoundsSize(display); },
        [] { return plat::machine::mainDisplayId(); },
        card::MusicWallpaperLayout(size, surface->mode_, role, 1.0, std::nullopt),
        card::MusicWallpaperLayout(size, surface->mode_, role, 1.0, reference),
        size,
        scale,
        surface->mode_,
        role,
        std::move(directory),
        &surface->wallClock_,
        &surface->uptimeClock_,
        env.sceneSources,
    };
    std::unique_ptr<WallpaperScene> scene = env.makeScene ? env.makeScene(parameters) : nullptr;
    // An injected factory that returns null falls back to the music scene, so scene_ is non-null
    // from here on.
    if (!scene) scene = MusicWallpaperScene::make(parameters);
    // The one line about the renderer, for every kind of scene.
    if (scene->hasMetalSurface())
        extensionLogger().log("%{public}s", METAL_READY_MESSAGE);
    else
        extensionLogger().error("%{public}s", METAL_UNAVAILABLE_MESSAGE);
    surface->scene_ = std::move(scene);
    // The scene was built on this thread: publish it here before the
    // surface's queue takes the tree over.
    plat::Transaction::flush();

    // Registration comes before attach so that the asynchronous background and media notes sent
    // during attach are queued after the record exists. Registering as not ready keeps the surface
    // out of the ready set until the first frame is drawn.
    surface->routing_.registerSurface(surface->routingID_, display, false,
                                      routingDidApply(std::weak_ptr<RoutedSurface>(surface)));
    // create must therefore run off this surface's queue and the routing's, since both calls
    // around it wait synchronously.
    surface->queue_->sync([&] { surface->attach(); });
    surface->routing_.markReady(surface->routingID_);
    return surface;
}

void WallpaperSurface::renderFrame() {
    scene_->render(std::nullopt, wallClock_.wallSeconds(), mediaClock_.mediaTime());
}

void WallpaperSurface::applyActivity() {
    scene_->setActive(active_);
    // Writes back the spectrum flag last given, so the scene receives it again after the activity
    // change.
    scene_->setSpectrumVisible(scene_->spectrumVisible());
    scene_->setCardActive(active_);
    scene_->setBackgroundActive(active_);
    scene_->updateBackground(wallClock_.wallSeconds());
    renderFrame();
    reportMediaPlacement();
}

void WallpaperSurface::attach() {
    applyActivity();
    if (context_) context_->setLayer(scene_->rootLayer());
    plat::Transaction::flush();
    routing_.noteBackgroundApplied(routingID_, scene_->appliedManifestRevision());
    if (active_) startTimer();
}

void WallpaperSurface::startTimer() {
    auto timer = plat::dispatch::Timer::create(queue_);
    // The first tick fires at once, then one fires every FRAME_INTERVAL_SECONDS.
    timer->schedule(plat::dispatch::Duration::zero(), plat::dispatch::fromSeconds(FRAME_INTERVAL_SECONDS),
                    FRAME_LEEWAY);
    // The handler holds the surface weakly, so a live timer does not keep the surface alive.
    timer->setHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_ = timer;
    timer->resume();
}

void WallpaperSurface::tick() {
    // An event already queued when stop cancels the timer can still arrive; stopped_ turns it into
    // a no-op.
    if (stopped_) return;
    renderFrame();
    routing_.noteBackgroundApplied(routingID_, scene_->appliedManifestRevision());
    reportMediaPlacement();
}

void WallpaperSurface::applyPresentation(std::optional<WallpaperPresentationMode> mode,
                                         std::optional<bool> active) {
    if (stopped_) return;
    const WallpaperPresentationMode newMode = mode.value_or(mode_);
    const bool newActive = active.value_or(active_);
    // When both resolved values match the current ones, nothing happens, for example mode none
    // with unchanged activity: no relayout, no frame, no log line.
    if (newMode == mode_ && newActive == active_) return;
    mode_ = newMode;
    active_ = newActive;
    scene_->relayout(mode_);
    applyActivity();
    if (active_) {
        // A timer is started only when none runs, so repeated activation never adds a second one.
        if (!timer_) startTimer();
    } else if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    extensionLogger().log("Presentation key=%{public}s mode=%{public}s active=%{bool}d", key_,
                          rawValue(mode_), active_);
}

void WallpaperSurface::applyRouting(bool showsSpectrum,
                                    const std::optional<card::DesktopCardLayout>& layout) {
    if (stopped_) return;
    scene_->setSpectrumVisible(showsSpectrum);
    // Spectrum visibility is applied on every call, but the layout only when it differs from the
    // last one; an unchanged layout draws no extra frame.
    if (layout == cardLayout_) return;
    cardLayout_ = layout;
    scene_->setDesktopCardLayout(layout);
    renderFrame();
    // Minus infinity defeats the throttle, so the new placement reaches the routing now, even if
    // it equals the last one reported.
    lastMediaReport_ = -std::numeric_limits<double>::infinity();
    reportMediaPlacement();
}

void WallpaperSurface::reportMediaPlacement() {
    std::optional<card::MediaControlPlacement> placement = scene_->mediaControlPlacement();
    const double now = uptimeClock_.uptime();
    // Skips only an unchanged placement reported less than MEDIA_REPORT_INTERVAL_SECONDS ago.
    // Repeating an unchanged placement keeps the routing's freshness window open, and with
    // lastMediaReport_ at minus infinity the difference is infinite, so the report goes out.
    if (placement == reportedMedia_ && now - lastMediaReport_ < MEDIA_REPORT_INTERVAL_SECONDS) return;
    reportedMedia_ = placement;
    lastMediaReport_ = now;
    routing_.report(placement, routingID_);
}

void WallpaperSurface::drawSnapshot(cairo_t* context, plat::Size size) {
    // Waits for the surface's serial queue, so calling this from that queue would deadlock.
    queue_->sync([&] { scene_->drawSnapshot(context, size); });
}

void WallpaperSurface::stop() {
    // Set first so that ticks and routing applies already queued do nothing once the scene's
    // contrast, video and layer are gone.
    stopped_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    scene_->clearBackgroundContrast();
    scene_->stopBackgroundVideo();
    if (context_) context_->setLayer(nullptr);
}

std::optional<plat::Size> WallpaperSurface::displayBoundsSize(std::optional<std::uint32_t> display) {
    if (!display) return std::nullopt;
    const auto bounds = plat::machine::displayBounds(*display);
    if (!bounds) return std::nullopt;
    return plat::Size(bounds->width, bounds->height);
}

std::optional<plat::Size> WallpaperSurface::defaultDisplayModeSize(std::uint32_t displayID) {
    const auto modes = plat::machine::displayModes(displayID);
    if (!modes) return std::nullopt;
    for (const auto& mode : *modes) {
        // Takes the first default mode usable for the desktop.
        if ((mode.ioFlags & plat::machine::kDisplayModeIsDefault) == 0 || !mode.usableForDesktopGUI) continue;
        // A display rotated by 90 or 270 degrees swaps the sides, for example 2560×1440 becomes
        // 1440×2560.
        if (std::fmod(plat::machine::displayRotation(displayID), 180.0) != 0)
            return plat::Size(mode.height, mode.width);
        return plat::Size(mode.width, mode.height);
    }
    return std::nullopt;
}

void stopSurface(const std::shared_ptr<WallpaperSurface>& surface) {
    if (!surface) return;
    // Stops the surface on its queue before unregistering it; unregister waits on the routing's
    // queue, so this must run off both queues.
    surface->queue()->sync([&] { surface->stop(); });
    surface->routing().unregister(surface->routingID());
}

} // namespace cantovela::host
