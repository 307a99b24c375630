// Wallpaper surfaces driven through a recording scene, with real remote
// contexts, real dispatch queues and timers, and a visualizer routing that
// never connects (or one connected to main-app-sim's control server).

#include "extension/host/wallpaper_surface.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/extension_logger.hpp"
#include "extension/host/routing_rig.hpp"
#include "extension/host/surface_registry.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::host::testing {
namespace {

using std::chrono::milliseconds;

// Everything a recording scene did, shared with the test; outlives the scene.
class SceneLog {
  public:
    // One recorded scene call and the thread it ran on; tests compare these ids with the surface
    // queue's thread.
    struct Call {
        std::string name;
        std::thread::id thread;
    };

    // Records under the lock and wakes waitCount; if the name matches blockOn_, it clears it so
    // only this call blocks, sets blocked_ for waitBlocked, then waits on the same condition
    // variable, which releases the mutex, so the calling thread stays inside this scene call until
    // release() while other methods keep working.
    void add(std::string name) {
        std::unique_lock lock(mutex_);
        calls_.push_back({name, std::this_thread::get_id()});
        changed_.notify_all();
        if (blockOn_ && *blockOn_ == name) {
            blockOn_.reset();
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !blocked_; });
        }
    }
    // Returns a copy, so callers read it without holding the lock.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            out.push_back(c.name);
        return out;
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Waits until `name` has been called at least n times.
    bool waitCount(std::string_view name, std::size_t n) const {
        // Returns false if WAIT elapses first; the predicate recounts under the lock on every
        // wake-up.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, cantovela::testing::WAIT, [&] {
            return static_cast<std::size_t>(std::count_if(
                       calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; })) >= n;
        });
    }

    // The next call named `name` stops on its thread until release().
    void blockNext(std::string name) {
        std::lock_guard lock(mutex_);
        // Only the name is stored; add() consumes it on the first matching call, so one blockNext
        // parks one call.
        blockOn_ = std::move(name);
    }
    bool waitBlocked() {
        std::unique_lock lock(mutex_);
        // True once a matching call is parked inside add(); false on timeout.
        return changed_.wait_for(lock, cantovela::testing::WAIT, [&] { return blocked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The parked add() rechecks !blocked_ after this notify and returns.
        blocked_ = false;
        changed_.notify_all();
    }

    // What the scene answers.
    void setPlacement(std::optional<MediaControlPlacement> p) {
        // Read by RecordingScene::mediaControlPlacement on the surface's queue, so a test can
        // change the answer while the surface ticks.
        std::lock_guard lock(mutex_);
        placement_ = p;
    }
    std::optional<MediaControlPlacement> placement() const {
        std::lock_guard lock(mutex_);
        return placement_;
    }
    // revision is what appliedManifestRevision returns and metal what hasMetalSurface returns;
    // tests set them before creating a surface.
    std::atomic<std::uint64_t> revision{0};
    std::atomic<bool> metal{false};

    // Filled by the scene. The parameters are written where the scene is
    // made (the test's thread); the rest on the surface's queue.
    std::optional<SceneParameters> parameters;
    // The latest arguments the scene received; each field is overwritten on every matching call.
    struct Seen {
        std::optional<card::DesktopCardLayout> cardLayout;
        std::optional<plat::Size> snapshotSize;
        double renderNow = 0;
        double renderMediaTime = 0;
        double backgroundNow = 0;
    };
    // Runs f on seen_ under the lock, so writes from the queue and copies taken by the test do not
    // race.
    template <class F> void note(F f) {
        std::lock_guard lock(mutex_);
        f(seen_);
    }
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Atomic so the test can poll it from its own thread; destroyedOn is stored first, so a reader
    // that sees true also sees the thread id.
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn; // written before destroyed

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::optional<std::string> blockOn_;
    bool blocked_ = false;
    std::optional<MediaControlPlacement> placement_;
    Seen seen_;
};

// A scene that records every operation the surface calls; its root layer is
// a plain layer in the base colour, so the remote context shows something.
class RecordingScene final : public WallpaperScene {
  public:
    // Stores the parameters in the log and sizes the root layer to the surface at the given scale,
    // filled with BASE_COLOR so pixel checks have a known colour.
    RecordingScene(const SceneParameters& p, std::shared_ptr<SceneLog> log)
        : log_(std::move(log)), root_(plat::Layer::make()) {
        log_->parameters = p;
        root_->setFrame(plat::Rect(0, 0, p.size.width, p.size.height));
        root_->setContentsScale(p.scale);
        root_->setBackgroundColor(BASE_COLOR);
    }
    // Records the thread the scene dies on, which tells on which queue the surface's last
    // reference dropped.
    ~RecordingScene() override {
        log_->destroyedOn = std::this_thread::get_id();
        log_->destroyed = true;
    }

    plat::LayerRef rootLayer() const override { return root_; }
    bool hasMetalSurface() const override { return log_->metal; }
    // std::to_string of a bool gives 0 or 1, hence recorded names such as setActive(1).
    void setActive(bool active) override { log_->add("setActive(" + std::to_string(active) + ")"); }
    void setSpectrumVisible(bool visible) override {
        spectrumVisible_ = visible;
        log_->add("setSpectrumVisible(" + std::to_string(visible) + ")");
    }
    bool spectrumVisible() const override { return spectrumVisible_; }
    void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                double mediaTime) override {
        // Surfaces pass no snapshot, so this check fails the test if one ever arrives.
        EXPECT_FALSE(snapshot) << "surfaces pass no snapshot";
        log_->note([&](SceneLog::Seen& seen) {
            seen.renderNow = now;
            seen.renderMediaTime = mediaTime;
        });
        // Committed and flushed before the call is recorded, so by the time waitCount sees a
        // render, that render's transaction has already gone out.
        plat::Transaction::begin();
        plat::Transaction::commit();
        plat::Transaction::flush();
        log_->add("render");
    }
    void relayout(WallpaperPresentationMode mode) override {
        log_->add("relayout(" + std::string(rawValue(mode)) + ")");
    }
    std::optional<MediaControlPlacement> mediaControlPlacement() override {
        log_->add("mediaControlPlacement");
        return log_->placement();
    }
    void drawSnapshot(cairo_t* context, plat::Size size) override {
        EXPECT_NE(context, nullptr);
        log_->note([&](SceneLog::Seen& seen) { seen.snapshotSize = size; });
        log_->add("drawSnapshot");
    }
    void setCardActive(bool active) override { log_->add("setCardActive(" + std::to_string(active) + ")"); }
    void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) override {
        log_->note([&](SceneLog::Seen& seen) { seen.cardLayout = layout; });
        // A cleared layout gets its own name, so sequences can tell setting from clearing.
        log_->add(layout ? "setDesktopCardLayout" : "setDesktopCardLayout(none)");
    }
    void setBackgroundActive(bool active) override {
        log_->add("setBackgroundActive(" + std::to_string(active) + ")");
    }
    void updateBackground(double now) override {
        log_->note([&](SceneLog::Seen& seen) { seen.backgroundNow = now; });
        log_->add("updateBackground");
    }
    std::uint64_t appliedManifestRevision() const override {
        // The revision read is recorded too, so the attach sequence checks include it.
        log_->add("appliedManifestRevision");
        return log_->revision;
    }
    void clearBackgroundContrast() override { log_->add("clearBackgroundContrast"); }
    void stopBackgroundVideo() override { log_->add("stopBackgroundVideo"); }

  private:
    std::shared_ptr<SceneLog> log_;
    plat::LayerRef root_;
    // Starts true; registration then sets it false, which is the first call every surface records.
    bool spectrumVisible_ = true;
};

// Display 3 has a 1512 by 982 frame, a 90 degree rotation and an 1800 by 1169 default mode;
// display 8 is marked main. A surface on 3 therefore gets reference size 1169 by 1800, primary
// display 8 and role secondary.
constexpr const char* kMachine = R"({"displays":[
    {"id":3,"frame":{"x":0,"y":0,"width":1512,"height":982},"rotation":90,
     "modes":[{"width":100,"height":50},{"width":1800,"height":1169,"ioFlags":4}]},
    {"id":8,"main":true,"frame":{"x":1512,"y":0,"width":2560,"height":1440}}
]})";

// The pixel of the base colour as a context shows it (RGBA, opaque).
bool isBaseColor(const std::uint8_t* p) {
    // A tolerance just over 1 accepts either rounding of a unit colour to 8 bits: for 0.5 the
    // channel must lie within 127.5 plus or minus 1.01, so 127 or 128; alpha must be exactly 255.
    const auto near = [](std::uint8_t v, double unit) { return std::abs(v - unit * 255) <= 1.01; };
    return near(p[0], BASE_COLOR.red) && near(p[1], BASE_COLOR.green) && near(p[2], BASE_COLOR.blue) &&
           p[3] == 255;
}

class SurfaceTest : public ::testing::Test, public RoutingRig {
  protected:
    SurfaceTest() {
        // Written before any surface exists, so every display lookup in these tests reads this
        // description.
        describeMachine(kMachine);
        // A build identity of zeros: the routing never tries to connect,
        // so the only routing decision is the one at registration.
        auto o = options();
        o.rendererBuild = [](std::uint8_t* out) { std::fill_n(out, 64, '0'); };
        makeRouting(o);
        // 77 s in nanoseconds, so scenes receive a media time of 77.0.
        media_.setMonotonicNanoseconds(77'000'000'000);
    }
    // made_ holds weak pointers, so the fixture never keeps a surface alive itself; the tests that
    // drop the last reference depend on that.
    ~SurfaceTest() override {
        // Surfaces still ticking would reach the routing after it is gone.
        for (const auto& weak : made_)
            if (auto surface = weak.lock()) stopSurface(surface);
    }

    void describeMachine(const std::string& text) {
        // Writes a sibling file and renames it over machine.json, so a reader sees either the old
        // description or the whole new one, never a partial file.
        const auto tmp = machine_.path() / "machine.json.new";
        std::ofstream(tmp, std::ios::binary) << text;
        std::filesystem::rename(tmp, machine_.path() / "machine.json");
    }

    SurfaceEnvironment environment() {
        SurfaceEnvironment env;
        env.routing = &routing();
        // The factory holds its own reference to the log, so the log outlives every scene,
        // including one destroyed after the test body ends.
        env.makeScene = [log = log_](const SceneParameters& p) {
            return std::make_unique<RecordingScene>(p, log);
        };
        env.wallClock = &wall_;
        env.mediaClock = &media_;
        env.uptimeClock = &clock_;
        env.backgroundDirectory = [] { return plat::machine::Url::parse("file:///Backgrounds/here/"); };
        return env;
    }

    std::shared_ptr<plat::RemoteContext> makeContext(double scale, std::optional<std::uint32_t> display) {
        // A failed creation is reported and returned as null, which would then be handed to the
        // surface.
        auto context = plat::RemoteContext::create({scale, display});
        EXPECT_TRUE(context);
        return context;
    }

    std::shared_ptr<WallpaperSurface> make(std::optional<std::uint32_t> display,
                                           std::optional<WallpaperPresentationMode> mode,
                                           std::optional<bool> active, bool withContext = false,
                                           const SurfaceEnvironment* env = nullptr) {
        // The default environment is built even when env is given; the key is K@ plus the display
        // id or 0, and every surface is 320 by 180 at scale 1.
        const SurfaceEnvironment local = environment();
        auto surface = WallpaperSurface::create("K@" + std::to_string(display.value_or(0)),
                                                withContext ? makeContext(1, display) : nullptr, display,
                                                mode, active, plat::Size(320, 180), 1, env ? *env : local);
        made_.push_back(surface);
        return surface;
    }

    template <class F> static auto onQueue(const std::shared_ptr<WallpaperSurface>& s, F f) {
        // Runs f synchronously on the surface's queue and returns its result; surface state is
        // read only there, and an empty f waits for work already queued.
        return s->queue()->sync(f);
    }
    static std::thread::id threadOf(const std::shared_ptr<plat::dispatch::Queue>& queue) {
        // The thread the queue runs its work on; recorded call threads are compared with it.
        return queue->sync([] { return std::this_thread::get_id(); });
    }

    // Reads what the context shows.
    static plat::RemoteContextView::Frame shown(const std::shared_ptr<plat::RemoteContext>& context) {
        // Draining first lets frames already sent reach the context before the front buffer is
        // copied; every failure marks the test failed and returns an empty frame, so callers' size
        // asserts fail instead of reading missing pixels.
        context->drain();
        auto fd = plat::RemoteContext::surfaceFile(context->contextId());
        EXPECT_TRUE(fd.ok());
        if (!fd) return {};
        auto view = plat::RemoteContextView::map(std::move(fd).value());
        EXPECT_TRUE(view.ok()) << view.error().debugDescription();
        if (!view) return {};
        auto frame = view->copyFrontBuffer();
        EXPECT_TRUE(frame.ok());
        return frame ? std::move(frame).value() : plat::RemoteContextView::Frame{};
    }

    std::optional<VisualizerRouting::Surface> record(const std::shared_ptr<WallpaperSurface>& s) {
        // Looks the surface up in the routing's snapshot by its routing id; nullopt means it is no
        // longer registered.
        auto snap = routing().snapshot();
        auto it = snap.surfaces.find(s->routingID());
        if (it == snap.surfaces.end()) return std::nullopt;
        return it->second;
    }

    // Members are built before the constructor body, so the machine root exists when machine.json
    // is written and log_ exists before any scene needs it.
    cantovela::testing::TempMachineRoot machine_{"surface"};
    std::shared_ptr<SceneLog> log_ = std::make_shared<SceneLog>();
    // A fixed wall time in nanoseconds; render and background updates must receive it as seconds.
    plat::ManualClock wall_{1'700'000'123'500'000'000};
    plat::ManualClock media_;
    std::vector<std::weak_ptr<WallpaperSurface>> made_;
};

TEST_F(SurfaceTest, CreationBuildsTheSceneRegistersAttachesAndTicks) {
    plat::LogCapture capture;
    // Set before creation, so the revision read during attach reaches the routing record as 17.
    log_->revision = 17;
    // Display 3, locked, activity unspecified, with a remote context; the checks below show an
    // unspecified activity starts active.
    auto surface = make(3, WallpaperPresentationMode::locked, std::nullopt, true);
    const auto queueThread = threadOf(surface->queue());

    // The scene's parameters.
    ASSERT_TRUE(log_->parameters);
    // The reference size is the 1800 by 1169 default mode swapped by the 90 degree rotation, while
    // the bounds keep the frame's 1512 by 982.
    const SceneParameters& p = *log_->parameters;
    EXPECT_EQ(p.displayID, 3u);
    EXPECT_EQ(p.desktopReferenceSize, plat::Size(1169, 1800)) << "default mode, rotated by 90 degrees";
    ASSERT_TRUE(p.desktopBounds);
    EXPECT_EQ(p.desktopBounds(), plat::Size(1512, 982));
    ASSERT_TRUE(p.primaryDisplayID);
    EXPECT_EQ(p.primaryDisplayID(), 8u);
    EXPECT_EQ(p.role, WallpaperDisplayRole::secondary);
    EXPECT_EQ(p.mode, WallpaperPresentationMode::locked);
    EXPECT_EQ(p.layout.presentationMode, WallpaperPresentationMode::locked);
    EXPECT_EQ(p.layout.displayRole, WallpaperDisplayRole::secondary);
    EXPECT_EQ(p.layout.size, plat::Size(320, 180));
    EXPECT_EQ(p.cardLayout.presentationMode, WallpaperPresentationMode::locked);
    EXPECT_EQ(p.size, plat::Size(320, 180));
    EXPECT_EQ(p.scale, 1);
    EXPECT_EQ(p.backgroundDirectory, plat::machine::Url::parse("file:///Backgrounds/here/"));

    // Registration hides the spectrum, then attach, all on the surface's queue.
    const std::vector<std::string> attach = {"setSpectrumVisible(0)",
                                             "setActive(1)",
                                             "setSpectrumVisible(0)",
                                             "setCardActive(1)",
                                             "setBackgroundActive(1)",
                                             "updateBackground",
                                             "render",
                                             "mediaControlPlacement",
                                             "appliedManifestRevision"};
    // Only the first calls are compared, since the timer may already have added more; each of them
    // must have run on the queue's thread.
    auto calls = log_->calls();
    ASSERT_GE(calls.size(), attach.size());
    for (std::size_t i = 0; i < attach.size(); ++i) {
        EXPECT_EQ(calls[i].name, attach[i]) << i;
        EXPECT_EQ(calls[i].thread, queueThread) << i;
    }
    // Render and background get the wall clock in seconds, while the media time comes from
    // media_'s 77 s.
    EXPECT_EQ(log_->seen().renderNow, wall_.wallSeconds());
    EXPECT_EQ(log_->seen().backgroundNow, wall_.wallSeconds());
    EXPECT_EQ(log_->seen().renderMediaTime, 77.0);
    EXPECT_EQ(onQueue(surface, [&] { return surface->mode(); }), WallpaperPresentationMode::locked);
    EXPECT_TRUE(onQueue(surface, [&] { return surface->active(); }));

    // Registered and ready, with the background revision and the (absent)
    // placement reported.
    auto r = record(surface);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->displayID, 3u);
    EXPECT_TRUE(r->ready);
    EXPECT_EQ(r->background, 17u);
    EXPECT_FALSE(r->media);
    // mediaSeen is the rig clock's uptime at the report, even with no placement to report.
    EXPECT_EQ(r->mediaSeen, clock_.uptime());

    // The context shows the scene's root.
    EXPECT_EQ(surface->context()->layer(), onQueue(surface, [&] { return surface->scene().rootLayer(); }));
    const auto frame = shown(surface->context());
    EXPECT_EQ(frame.width, 320u);
    EXPECT_EQ(frame.height, 180u);
    EXPECT_EQ(frame.flags & plat::RemoteContext::kFlagNoLayer, 0u);
    ASSERT_EQ(frame.pixels.size(), 320u * 180 * 4);
    // The centre pixel: row 90, column 160 of a 320-wide frame at 4 bytes each, (90 * 320 + 160) *
    // 4 = 115840.
    EXPECT_TRUE(isBaseColor(&frame.pixels[(90 * 320 + 160) * 4]));

    // Active: the timer renders.
    EXPECT_TRUE(onQueue(surface, [&] { return surface->hasTimer(); }));
    // Four renders mean the timer ran beyond the single render of the attach steps.
    ASSERT_TRUE(log_->waitCount("render", 4));
    for (const auto& c : log_->calls())
        EXPECT_EQ(c.thread, queueThread) << c.name;

    // One error line about the renderer, nothing else.
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, plat::LogLevel::error);
    EXPECT_EQ(entries[0].message, METAL_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(entries[0].subsystem, extensionLogger().subsystem());
    EXPECT_EQ(entries[0].category, extensionLogger().category());

    // With a Metal surface the line says it is ready.
    capture.clear();
    log_->metal = true;
    // Display 8 is the main display, so this surface's role is primary; its parameters replace the
    // first surface's in the log.
    auto metal = make(8, std::nullopt, false);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, plat::LogLevel::defaultLevel);
    EXPECT_EQ(capture.entries()[0].message, METAL_READY_MESSAGE);
    EXPECT_EQ(log_->parameters->role, WallpaperDisplayRole::primary);
}

TEST_F(SurfaceTest, SuspendedSurfaceRendersOnceUntilAnUpdateActivatesIt) {
    plat::LogCapture capture;
    // Inactive with no mode: attach runs with zeros and one render, and the mode reads as unknown.
    auto surface = make(3, std::nullopt, false);
    EXPECT_EQ(log_->names(),
              (std::vector<std::string>{"setSpectrumVisible(0)", "setActive(0)", "setSpectrumVisible(0)",
                                        "setCardActive(0)", "setBackgroundActive(0)", "updateBackground",
                                        "render", "mediaControlPlacement", "appliedManifestRevision"}));
    EXPECT_FALSE(onQueue(surface, [&] { return surface->hasTimer(); }));
    EXPECT_EQ(onQueue(surface, [&] { return surface->mode(); }), WallpaperPresentationMode::unknown);

    // The same mode and activity, given or kept, change nothing and log nothing.
    capture.clear();
    log_->clear();
    // Absent values keep the current ones, so each of these matches the surface's state and does
    // nothing, logging nothing.
    onQueue(surface, [&] { surface->applyPresentation(std::nullopt, std::nullopt); });
    onQueue(surface, [&] { surface->applyPresentation(WallpaperPresentationMode::unknown, false); });
    onQueue(surface, [&] { surface->applyPresentation(std::nullopt, false); });
    EXPECT_TRUE(log_->names().empty());
    EXPECT_TRUE(capture.entries().empty());

    // Activated: relayout, the attach steps, and the timer.
    onQueue(surface, [&] { surface->applyPresentation(std::nullopt, true); });
    // A change of activity alone still relayouts with the unchanged mode before the attach steps;
    // unlike creation, the revision read is not part of this list.
    auto names = log_->names();
    const std::vector<std::string> activated = {"relayout(unknown)",
                                                "setActive(1)",
                                                "setSpectrumVisible(0)",
                                                "setCardActive(1)",
                                                "setBackgroundActive(1)",
                                                "updateBackground",
                                                "render",
                                                "mediaControlPlacement"};
    ASSERT_GE(names.size(), activated.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + activated.size()), activated);
    EXPECT_TRUE(onQueue(surface, [&] { return surface->hasTimer(); }));
    ASSERT_TRUE(log_->waitCount("render", 4));
    // One default-level line per real change, naming key, mode and activity.
    ASSERT_EQ(capture.messages(), std::vector<std::string>{"Presentation key=K@3 mode=unknown active=true"});
    EXPECT_EQ(capture.entries()[0].level, plat::LogLevel::defaultLevel);

    // Locked and suspended: relayout for the mode, the timer goes. (Cleared
    // between ticks.)
    capture.clear();
    // Cleared on the queue, so the clear cannot land in the middle of a tick's calls.
    onQueue(surface, [&] { log_->clear(); });
    onQueue(surface, [&] { surface->applyPresentation(WallpaperPresentationMode::locked, false); });
    names = log_->names();
    EXPECT_EQ(names.front(), "relayout(locked)");
    // Deactivation detaches once: a single setActive(0).
    EXPECT_EQ(std::count(names.begin(), names.end(), "setActive(0)"), 1);
    EXPECT_FALSE(onQueue(surface, [&] { return surface->hasTimer(); }));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Presentation key=K@3 mode=locked active=false"});
    // The count is taken after the timer went, so 100 ms and a queue flush with no new render show
    // no tick is left.
    const std::size_t renders = log_->count("render");
    std::this_thread::sleep_for(milliseconds(100));
    onQueue(surface, [] {});
    EXPECT_EQ(log_->count("render"), renders) << "no tick after the timer was cancelled";
}

TEST_F(SurfaceTest, RoutingAssignmentsReachTheSceneAndEqualLayoutsOnlyVisibility) {
    // Starts the control server and remakes the routing with the rig's default options, so this
    // routing connects, unlike the fixture's.
    ASSERT_TRUE(startServer());
    makeRouting(options());
    const MediaControlPlacement placed = placement(40);
    log_->setPlacement(placed);
    auto surface = make(3, WallpaperPresentationMode::desktop, false);
    // Once settled, the creation report holds the placement and t0.
    ASSERT_TRUE(waitSettled());
    const double t0 = clock_.uptime();
    ASSERT_EQ(record(surface)->media, placed);
    EXPECT_EQ(record(surface)->mediaSeen, t0);

    // A new layout: visibility, the layout, one frame and a placement report
    // at once, though the placement is unchanged and 0.75 s have not passed.
    log_->clear();
    // Only 100 ms pass, well below the 0.75 s repeat interval, so the report below comes from the
    // layout change itself.
    clock_.advance(milliseconds(100));
    const double t1 = clock_.uptime();
    sim::AssignmentStep step;
    step.layouts = {layoutRecord(3, 0.5f)};
    ASSERT_TRUE(server_->send_assignment(0, step));
    // Each send is awaited by its running acknowledgement count, 1 through 4.
    ASSERT_TRUE(waitAcks(0, 1));
    const auto layout = layoutOf(step.layouts[0]);
    EXPECT_EQ(log_->names(), (std::vector<std::string>{"setSpectrumVisible(1)", "setDesktopCardLayout",
                                                       "render", "mediaControlPlacement"}));
    EXPECT_EQ(log_->seen().cardLayout, layout);
    EXPECT_EQ(onQueue(surface, [&] { return surface->cardLayout(); }), layout);
    EXPECT_EQ(record(surface)->mediaSeen, t1);

    // The same layout again: only the visibility, no frame, no report.
    log_->clear();
    clock_.advance(milliseconds(100));
    ASSERT_TRUE(server_->send_assignment(0, step));
    ASSERT_TRUE(waitAcks(0, 2));
    // An equal layout only sets visibility again; mediaSeen stays at t1, so no report went out.
    EXPECT_EQ(log_->names(), std::vector<std::string>{"setSpectrumVisible(1)"});
    EXPECT_EQ(record(surface)->mediaSeen, t1);

    // Hidden on this display, same layout.
    log_->clear();
    sim::AssignmentStep hidden = step;
    // With display 3 hidden and the layout unchanged, only the spectrum is hidden, with no layout
    // call or render.
    hidden.hidden = {{3, 1}};
    ASSERT_TRUE(server_->send_assignment(0, hidden));
    ASSERT_TRUE(waitAcks(0, 3));
    EXPECT_EQ(log_->names(), std::vector<std::string>{"setSpectrumVisible(0)"});

    // No layout any more.
    log_->clear();
    // An empty step clears the layout: visible again, no layout for the scene, one render and a
    // report.
    ASSERT_TRUE(server_->send_assignment(0, sim::AssignmentStep{}));
    ASSERT_TRUE(waitAcks(0, 4));
    EXPECT_EQ(log_->names(), (std::vector<std::string>{"setSpectrumVisible(1)", "setDesktopCardLayout(none)",
                                                       "render", "mediaControlPlacement"}));
    EXPECT_FALSE(onQueue(surface, [&] { return surface->cardLayout(); }));
}

TEST_F(SurfaceTest, StoppedSurfaceShowsNothingAndIgnoresLateCalls) {
    // Active with a context, so it has a timer, a layer on the context and a routing record that
    // the stop must remove.
    auto surface = make(3, std::nullopt, true, true);
    ASSERT_TRUE(log_->waitCount("render", 3));
    // The routing's apply callback, kept to call after the stop.
    const RoutingApply apply = record(surface)->apply;
    const auto context = surface->context();

    stopSurface(surface);
    auto names = log_->names();
    ASSERT_GE(names.size(), 2u);
    // The stop ends with these two scene calls, after whatever ticks were recorded before it.
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"clearBackgroundContrast", "stopBackgroundVideo"}));
    EXPECT_TRUE(onQueue(surface, [&] { return surface->stopped(); }));
    EXPECT_FALSE(onQueue(surface, [&] { return surface->hasTimer(); }));
    EXPECT_FALSE(context->layer());
    // The context shows no layer at all rather than the last frame.
    EXPECT_NE(shown(context).flags & plat::RemoteContext::kFlagNoLayer, 0u);
    EXPECT_FALSE(record(surface)) << "unregistered from the routing";

    // Late presentation changes, routing decisions and ticks do nothing.
    log_->clear();
    onQueue(surface, [&] { surface->applyPresentation(WallpaperPresentationMode::locked, false); });
    onQueue(surface, [&] { surface->applyRouting(true, layoutOf(layoutRecord(3, 0.5f))); });
    // Called directly on the test thread, as the routing might after the surface left it.
    apply(true, std::nullopt);
    std::this_thread::sleep_for(milliseconds(100));
    onQueue(surface, [] {});
    EXPECT_TRUE(log_->names().empty());
    // The late locked presentation left the mode unknown.
    EXPECT_EQ(onQueue(surface, [&] { return surface->mode(); }), WallpaperPresentationMode::unknown);
    // Stopping does not destroy the scene while the test still holds the surface.
    EXPECT_FALSE(log_->destroyed);
}

// The timer's tick holds the surface while it renders: when the registry
// lets go of the surface meanwhile, the last reference drops on the surface's
// own queue at the end of the tick.
TEST_F(SurfaceTest, LastReferenceDroppingInsideATickEndsTheSurfaceOnItsQueue) {
    // A registry whose stop function is stopSurface, filled with the fixture's surface instead of
    // one made by an acquire.
    WallpaperSurfaceRegistry<WallpaperSurface> registry(stopSurface);
    auto owner = registry.withLock([](auto& r) {
        // An owner connection with a fresh generation; begin reserves K@3 for it and commit places
        // the surface under that reservation.
        return std::make_shared<WallpaperSurfaceRegistry<WallpaperSurface>::Connection>(r.nextGeneration());
    });
    auto acquisition = registry.withLock([&](auto& r) { return r.begin("K@3", owner); });
    ASSERT_TRUE(acquisition);
    auto surface = make(3, std::nullopt, true, true);
    ASSERT_TRUE(registry.withLock([&](auto& r) { return r.commit(acquisition, surface); }).committed);
    const auto queueThread = threadOf(surface->queue());
    const std::weak_ptr<WallpaperSurface> weak = surface;
    const std::weak_ptr<plat::dispatch::Queue> queue = surface->queue();

    // Parks the next tick inside render on the surface's queue while the tick holds its reference.
    log_->blockNext("render");
    ASSERT_TRUE(log_->waitBlocked());
    // Closing the owner hands back the removed surface; clearing that list and the test's pointer
    // leaves the tick's reference as the only strong one.
    auto removed = registry.withLock([&](auto& r) { return r.close(owner, std::nullopt); });
    ASSERT_EQ(removed.size(), 1u);
    removed.clear();
    surface.reset();
    EXPECT_FALSE(weak.expired()) << "the tick holds it";
    // Releasing lets the tick return; its reference drops there, so the surface and its scene end
    // on the queue's thread.
    log_->release();

    ASSERT_TRUE(cantovela::testing::eventually([&] { return log_->destroyed.load(); }));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(log_->destroyedOn, queueThread);
    // No renders after destruction show the timer did not outlive the surface.
    const std::size_t renders = log_->count("render");
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(log_->count("render"), renders) << "the timer ended with the surface";
    // The queue's worker ends by itself once nothing refers to it.
    EXPECT_TRUE(cantovela::testing::eventually([&] { return queue.expired(); }));
}

// A routing decision holds the surface while it runs on the surface's queue;
// dropping the last other reference meanwhile ends the surface on the
// routing's queue, which must not wait for anything.
TEST_F(SurfaceTest, LastReferenceDroppingInsideARoutingApplyEndsTheSurfaceThere) {
    // Inactive, so the apply's visibility change is the only scene call that can be parked.
    auto surface = make(3, std::nullopt, false, true);
    const RoutingApply apply = record(surface)->apply;
    const auto routingThread = threadOf(routing().queue());
    const std::weak_ptr<WallpaperSurface> weak = surface;

    log_->blockNext("setSpectrumVisible(1)");
    // The apply runs on the routing queue and blocks inside setSpectrumVisible(1) on the surface's
    // queue, holding a strong reference meanwhile.
    routing().queue()->async([apply] { apply(true, std::nullopt); });
    ASSERT_TRUE(log_->waitBlocked());
    surface.reset();
    EXPECT_FALSE(weak.expired());
    log_->release();
    ASSERT_TRUE(cantovela::testing::eventually([&] { return log_->destroyed.load(); }));
    // The apply held the last reference when it returned, so the destructor ran on the routing
    // thread.
    EXPECT_EQ(log_->destroyedOn, routingThread);
    // The routing goes on; the record's apply now does nothing.
    auto snap = routing().snapshot();
    // The record stays in the routing, and calling its apply again after destruction does nothing.
    EXPECT_EQ(snap.surfaces.size(), 1u);
    apply(false, std::nullopt);
}

TEST_F(SurfaceTest, UnchangedPlacementIsReportedAgainAfterThreeQuartersOfASecond) {
    // A report schedules the routing's deferred topology send unless one is
    // already pending: with the pending one fired, the scheduler shows
    // whether any report came since.
    const auto settle = [&] {
        (void)routing().snapshot();
        // Snapshots on either side of fireAll let the routing finish what was queued before and
        // after the deferred sends fire.
        scheduler_.fireAll();
        (void)routing().snapshot();
    };
    const auto reportedSince = [&] {
        (void)routing().snapshot();
        // A pending deferred send after settle() means some report arrived since.
        return scheduler_.pending() > 0;
    };
    // Waits for n renders beyond the count at the moment of the call.
    const auto ticks = [&](std::size_t n) { return log_->waitCount("render", log_->count("render") + n); };

    const MediaControlPlacement first = placement(10);
    log_->setPlacement(first);
    auto surface = make(3, WallpaperPresentationMode::desktop, true);
    const double t0 = clock_.uptime();
    ASSERT_TRUE(ticks(2));
    EXPECT_EQ(record(surface)->media, first);
    EXPECT_EQ(record(surface)->mediaSeen, t0);
    settle();

    ASSERT_TRUE(ticks(3));
    EXPECT_FALSE(reportedSince());
    // 500 ms after t0 is short of 0.75 s, so ticks repeat the unchanged placement without a
    // report.
    clock_.advance(milliseconds(500));
    ASSERT_TRUE(ticks(3));
    EXPECT_FALSE(reportedSince());
    // 500 plus 250 ms reaches 0.75 s since t0, so a tick reports the unchanged placement again and
    // moves mediaSeen to now.
    clock_.advance(milliseconds(250));
    ASSERT_TRUE(cantovela::testing::eventually(reportedSince));
    EXPECT_EQ(record(surface)->mediaSeen, clock_.uptime());
    EXPECT_EQ(clock_.uptime() - t0, 0.75);
    settle();

    // A change goes at once.
    const MediaControlPlacement second = placement(20);
    // A different placement is reported on a following tick without waiting for the interval.
    log_->setPlacement(second);
    ASSERT_TRUE(cantovela::testing::eventually(reportedSince));
    EXPECT_EQ(record(surface)->media, second);
    settle();
    ASSERT_TRUE(ticks(3));
    EXPECT_FALSE(reportedSince());

    // So does the placement going away.
    log_->setPlacement(std::nullopt);
    // The placement going away counts as a change and clears media in the record.
    ASSERT_TRUE(cantovela::testing::eventually(reportedSince));
    EXPECT_FALSE(record(surface)->media);
}

TEST_F(SurfaceTest, DisplaySizesFollowModesRotationAndBounds) {
    describeMachine(R"({"displays":[
        {"id":1,"frame":{"x":0,"y":0,"width":1440,"height":900},"modes":[
            {"width":100,"height":50,"ioFlags":2},
            {"width":200,"height":100,"ioFlags":4,"usableForDesktopGUI":false},
            {"width":1440,"height":900,"ioFlags":6},
            {"width":2880,"height":1800,"ioFlags":4}]},
        {"id":2,"rotation":90,"modes":[{"width":1440,"height":900,"ioFlags":4}]},
        {"id":3,"rotation":180,"modes":[{"width":1440,"height":900,"ioFlags":4}]},
        {"id":4,"rotation":270,"frame":{"x":0,"y":0,"width":900,"height":1440},
         "modes":[{"width":1440,"height":900,"ioFlags":4}]},
        {"id":5,"modes":[{"width":1440,"height":900,"ioFlags":3}]},
        {"id":6}
    ]})");
    // Display 1 gets the 1440 by 900 mode, passing over the 200 by 100 one marked unusable for the
    // desktop; 2 and 4 are swapped by 90 and 270 degrees, 3 by 180 is not; 5, whose only mode has
    // ioFlags 3, and 6 with no modes get none, like the unknown display 9.
    const struct {
        std::uint32_t display;
        std::optional<plat::Size> size;
    } rows[] = {
        {1, plat::Size(1440, 900)}, {2, plat::Size(900, 1440)}, {3, plat::Size(1440, 900)},
        {4, plat::Size(900, 1440)}, {5, std::nullopt},          {6, std::nullopt},
        {9, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(WallpaperSurface::defaultDisplayModeSize(r.display), r.size) << r.display;
    // Bounds come from the frame; display 6 has no frame and gets 1920 by 1080, while an unknown
    // or absent display gets none.
    EXPECT_EQ(WallpaperSurface::displayBoundsSize(1), plat::Size(1440, 900));
    EXPECT_EQ(WallpaperSurface::displayBoundsSize(6), plat::Size(1920, 1080));
    EXPECT_FALSE(WallpaperSurface::displayBoundsSize(9));
    EXPECT_FALSE(WallpaperSurface::displayBoundsSize(std::nullopt));

    // What surfaces hand their scenes.
    auto rotated = make(4, std::nullopt, false);
    // Display 4's reference size and bounds both come out 900 by 1440, and with display 1 as the
    // main one it is secondary.
    EXPECT_EQ(log_->parameters->desktopReferenceSize, plat::Size(900, 1440));
    EXPECT_EQ(log_->parameters->desktopBounds(), plat::Size(900, 1440));
    EXPECT_EQ(log_->parameters->role, WallpaperDisplayRole::secondary);
    auto noDefault = make(5, std::nullopt, false);
    // Display 5 has no default mode, so the scene gets no reference size.
    EXPECT_FALSE(log_->parameters->desktopReferenceSize);
    auto main = make(1, std::nullopt, false);
    EXPECT_EQ(log_->parameters->role, WallpaperDisplayRole::primary) << "the first screen is the main one";
    auto none = make(std::nullopt, std::nullopt, false);
    // With no display the scene gets no id, sizes or known role, and the routing record has no
    // display id either.
    EXPECT_FALSE(log_->parameters->displayID);
    EXPECT_FALSE(log_->parameters->desktopReferenceSize);
    EXPECT_FALSE(log_->parameters->desktopBounds());
    EXPECT_EQ(log_->parameters->role, WallpaperDisplayRole::unknown);
    EXPECT_FALSE(record(none)->displayID);
}

TEST_F(SurfaceTest, MusicSceneWithoutBackgroundOrSongShowsAndSnapshotsTheBaseColour) {
    // No spectrum frame, no song, no Metal renderer; the background folder
    // does not exist.
    SurfaceEnvironment music = environment();
    // With makeScene cleared the surface builds its scene from sceneSources, which give no
    // spectrum frame, an empty song snapshot and no Metal surface.
    music.makeScene = nullptr;
    music.sceneSources.spectrumFrame = [] { return std::optional<LiveSpectrumFrame>(); };
    music.sceneSources.musicSnapshot = [] { return card::LiveMusicSnapshot{}; };
    music.sceneSources.makeMetal = [](const plat::Rect&, double) {
        return std::unique_ptr<WallpaperMetalSurface>();
    };
    SurfaceEnvironment failing = music;
    // A factory returning null is held to exactly the same checks as no factory at all.
    failing.makeScene = [](const SceneParameters&) { return std::unique_ptr<WallpaperScene>(); };
    for (const SurfaceEnvironment* env : {&music, &failing}) {
        plat::LogCapture capture;
        auto surface = make(3, std::nullopt, true, true, env);
        // Counts only the renderer line among whatever else is logged; exactly one is expected.
        std::size_t unavailable = 0;
        for (const auto& m : capture.messages())
            if (m == METAL_UNAVAILABLE_MESSAGE) ++unavailable;
        EXPECT_EQ(unavailable, 1u) << "one line about the renderer";
        EXPECT_FALSE(onQueue(surface, [&] { return surface->scene().hasMetalSurface(); }));
        const auto frame = shown(surface->context());
        ASSERT_EQ(frame.pixels.size(), 320u * 180 * 4);
        // Every 97th pixel; since 97 does not divide 320, the samples move across columns as well
        // as rows.
        for (std::size_t i = 0; i < frame.pixels.size(); i += 4 * 97)
            ASSERT_TRUE(isBaseColor(&frame.pixels[i])) << i;
        // Nothing applied and nothing placed: revision 0 and no placement.
        EXPECT_EQ(onQueue(surface, [&] { return surface->scene().appliedManifestRevision(); }), 0u);
        EXPECT_FALSE(onQueue(surface, [&] { return surface->scene().mediaControlPlacement(); }));

        // Drawn into a snapshot bitmap of another size: the whole of it.
        cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 36);
        cairo_t* cr = cairo_create(bitmap);
        // The scene must fill the whole 64 by 36 bitmap, not just an area of its own 320 by 180
        // size.
        surface->drawSnapshot(cr, plat::Size(64, 36));
        cairo_destroy(cr);
        cairo_surface_flush(bitmap);
        const unsigned char* data = cairo_image_surface_get_data(bitmap);
        const int stride = cairo_image_surface_get_stride(bitmap);
        for (int y = 0; y < 36; y += 5) {
            for (int x = 0; x < 64; x += 7) {
                const auto* px = data + y * stride + x * 4; // BGRA in memory, little-endian
                // Reordered to RGBA for isBaseColor; since alpha must be 255, premultiplication
                // leaves the colour channels unchanged.
                const std::uint8_t rgba[4] = {px[2], px[1], px[0], px[3]};
                ASSERT_TRUE(isBaseColor(rgba)) << x << "," << y;
            }
        }
        cairo_surface_destroy(bitmap);
        // Stopped inside the loop, so the first surface is gone before the second environment's
        // run.
        stopSurface(surface);
    }
}

TEST_F(SurfaceTest, SnapshotsDrawOnTheSurfaceQueue) {
    auto surface = make(3, std::nullopt, false);
    log_->clear();
    cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(bitmap);
    // The scene receives the requested size, not the 8 by 8 bitmap's, and the call runs on the
    // surface's queue though it is made from the test thread.
    surface->drawSnapshot(cr, plat::Size(1024, 576));
    cairo_destroy(cr);
    cairo_surface_destroy(bitmap);
    const auto calls = log_->calls();
    // log_ was cleared after creation and the inactive surface has no timer, so the snapshot is
    // the only call recorded.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "drawSnapshot");
    EXPECT_EQ(calls[0].thread, threadOf(surface->queue()));
    EXPECT_EQ(log_->seen().snapshotSize, plat::Size(1024, 576));
}

TEST_F(SurfaceTest, ProcessRegistryStopsThroughStopSurface) {
    auto& registry = surfaceRegistry();
    // surfaceRegistry gives the same instance on every call.
    EXPECT_EQ(&registry, &surfaceRegistry());
    auto surface = make(3, std::nullopt, false);
    ASSERT_TRUE(record(surface));
    // Stopping through the process registry runs stopSurface, which also removes the routing
    // record.
    registry.stop(surface);
    EXPECT_TRUE(onQueue(surface, [&] { return surface->stopped(); }));
    EXPECT_FALSE(record(surface));
}

TEST(WallpaperBackgroundDirectory, IsTheContainerFolderWithoutTouchingFiles) {
    cantovela::testing::TempMachineRoot machine("background-dir");
    // Derived from the machine description without creating anything: the folder does not exist
    // afterwards.
    const auto directory = wallpaperBackgroundDirectory();
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->hasDirectoryPath());
    EXPECT_EQ(directory->lastPathComponent(), "wallpaper-background");
    const auto path = directory->fileSystemPath();
    ASSERT_TRUE(path);
    // The parent's name is the fixed container name checked here, not one taken from the machine
    // root.
    EXPECT_EQ(path->parent_path().filename(), "ZQ8R2MV6KT.com.orelin.Cantovela");
    EXPECT_FALSE(std::filesystem::exists(*path));

    // A null home leaves no container, so no directory can be formed.
    std::ofstream(machine.path() / "machine.json") << R"({"home":null})";
    EXPECT_FALSE(wallpaperBackgroundDirectory()) << "no container without a home folder";
}

} // namespace
} // namespace cantovela::host::testing
