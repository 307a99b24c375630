#pragma once
// An agent and the extension in one process, joined by a real
// SOCK_SEQPACKET socketpair: the extension's end is accepted as the extension
// accepts agent connections (its own class runtime holding the wallpaper
// framework's classes), the agent's end calls WallpaperExtensionXPCProtocol
// with objects it wraps in a runtime of its own. Surfaces are real, with a
// recording scene and a visualizer routing that never connects.

#include <cairo.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/live_wallpaper_handler.hpp"
#include "extension/host/routing_rig.hpp"
#include "extension/host/surface_registry.hpp"
#include "extension/host/wallpaper_extension.hpp"
#include "extension/host/wallpaper_scene.hpp"
#include "extension/host/wallpaper_surface.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/graphics/io_surface.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/reflection.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::host::testing {

namespace xpc = plat::xpc;
using plat::plist::ObjectPtr;
using xpc::Reflection;

inline constexpr std::chrono::milliseconds CALL_TIMEOUT{10'000};

// What the recording scenes of one rig did.
class SceneRecord {
  public:
    void made(const SceneParameters& parameters) {
        std::unique_lock lock(mutex_);
        parameters_.push_back(parameters);
        if (holdNext_) {
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
    }
    std::vector<SceneParameters> parameters() const {
        std::lock_guard lock(mutex_);
        return parameters_;
    }
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::size_t count(std::string_view call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

    // The next scene made waits, on the thread making it, until release().
    void holdNextCreation() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, cantovela::testing::WAIT, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        holdNext_ = false;
        changed_.notify_all();
    }

    std::atomic<int> snapshots{0};

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SceneParameters> parameters_;
    std::vector<std::string> calls_;
    bool holdNext_ = false;
    bool held_ = false;
};

// A 16 x 9 point root layer in the base colour (small whatever the surface's
// size, so contexts stay small); snapshots paint a white 10 x 10 pixel square
// at the top left.
class RecordingScene final : public WallpaperScene {
  public:
    RecordingScene(const SceneParameters& parameters, std::shared_ptr<SceneRecord> record)
        : record_(std::move(record)), root_(plat::Layer::make()) {
        root_->setFrame(plat::Rect(0, 0, 16, 9));
        root_->setBackgroundColor(BASE_COLOR);
        record_->made(parameters);
    }

    plat::LayerRef rootLayer() const override { return root_; }
    bool hasMetalSurface() const override { return false; }
    void setActive(bool active) override { record_->note(active ? "setActive(1)" : "setActive(0)"); }
    void setSpectrumVisible(bool visible) override { spectrumVisible_ = visible; }
    bool spectrumVisible() const override { return spectrumVisible_; }
    void render(const std::optional<card::LiveMusicSnapshot>&, double, double) override {
        plat::Transaction::begin();
        plat::Transaction::commit();
        plat::Transaction::flush();
    }
    void relayout(WallpaperPresentationMode mode) override {
        record_->note("relayout(" + std::string(rawValue(mode)) + ")");
    }
    std::optional<card::MediaControlPlacement> mediaControlPlacement() override { return std::nullopt; }
    void drawSnapshot(cairo_t* context, plat::Size size) override {
        EXPECT_EQ(size, plat::Size(1024, 576));
        cairo_save(context);
        cairo_set_source_rgba(context, 1, 1, 1, 1);
        cairo_rectangle(context, 0, 0, 10, 10);
        cairo_fill(context);
        cairo_restore(context);
        ++record_->snapshots;
    }
    void setCardActive(bool) override {}
    void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>&) override {}
    void setBackgroundActive(bool) override {}
    void updateBackground(double) override {}
    std::uint64_t appliedManifestRevision() const override { return 0; }
    void clearBackgroundContrast() override {}
    void stopBackgroundVideo() override { record_->note("stopBackgroundVideo"); }

  private:
    std::shared_ptr<SceneRecord> record_;
    plat::LayerRef root_;
    bool spectrumVisible_ = true;
};

// One accepted connection: both ends and the extension's handler.
struct AgentPair {
    std::shared_ptr<xpc::Connection> extension;
    std::shared_ptr<xpc::Connection> agent;
    std::shared_ptr<LiveWallpaperHandler> handler;
    // Set when the extension's end has ended and let its handlers go.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Two displays: 3 (1512 x 982) and the main one, 8.
inline constexpr const char* HANDLER_MACHINE = R"({"displays":[
    {"id":3,"frame":{"x":0,"y":0,"width":1512,"height":982}},
    {"id":8,"main":true,"frame":{"x":1512,"y":0,"width":2560,"height":1440}}
]})";

// A runtime with the 15 framework classes.
inline std::shared_ptr<xpc::Runtime> frameworkRuntime() {
    auto runtime = xpc::Runtime::make();
    auto registered = xpc::registerWallpaperFrameworkClasses(*runtime);
    EXPECT_TRUE(registered.ok()) << registered.error().debugDescription();
    return runtime;
}

class HandlerRig : public RoutingRig {
  public:
    HandlerRig() {
        const auto tmp = machine_.path() / "machine.json.new";
        std::ofstream(tmp, std::ios::binary) << HANDLER_MACHINE;
        std::filesystem::rename(tmp, machine_.path() / "machine.json");
        // No control socket and no build identity: the routing never
        // connects, so surfaces only see the decision made at registration.
        auto o = options();
        o.rendererBuild = [](std::uint8_t* out) { std::fill_n(out, 64, '0'); };
        o.socketPath = []() -> plat::Result<std::filesystem::path> {
            return plat::Error(std::string(plat::kPosixErrorDomain), ENOENT, "no control socket here");
        };
        makeRouting(o);
        environment_->routing = &routing();
        environment_->makeScene = [record = scenes_](const SceneParameters& p) {
            return std::make_unique<RecordingScene>(p, record);
        };
        environment_->backgroundDirectory = [] { return std::optional<plat::machine::Url>(); };
    }

    ~HandlerRig() {
        for (AgentPair& pair : pairs_)
            end(pair);
        // Whatever a test left registered.
        for (AgentPair& pair : pairs_) {
            if (!pair.handler) continue;
            auto removed =
                registry_.withLock([&](SurfaceRegistry& r) { return r.close(pair.handler->connection()); });
            for (const auto& surface : removed)
                registry_.stop(surface);
        }
        pairs_.clear();
    }

    LiveWallpaperHandler::Options handlerOptions() {
        LiveWallpaperHandler::Options o;
        o.runtime = extensionRuntime_;
        o.registry = &registry_;
        o.environment = environment_;
        return o;
    }

    // A pair whose extension end is accepted by accept (acceptConnection with
    // the given options when none).
    AgentPair& connect(std::optional<LiveWallpaperHandler::Options> options = std::nullopt,
                       std::function<void(const std::shared_ptr<xpc::Connection>&)> accept = {}) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        AgentPair pair;
        xpc::Connection::Options extensionOptions;
        const LiveWallpaperHandler::Options handler = options ? *options : handlerOptions();
        const xpc::Runtime& runtime = handler.runtime ? *handler.runtime : xpc::Runtime::shared();
        extensionOptions.classes = runtime.resolver();
        extensionOptions.finished = [flag = pair.finished] { *flag = true; };
        pair.extension = xpc::Connection::make(plat::UniqueFd(fds[0]), std::move(extensionOptions));
        if (accept)
            accept(pair.extension);
        else
            pair.handler = acceptConnection(pair.extension, handler);

        xpc::Connection::Options agentOptions;
        agentOptions.classes = agentRuntime_->resolver();
        agentOptions.queueLabel = "test.agent";
        pair.agent = xpc::Connection::make(plat::UniqueFd(fds[1]), std::move(agentOptions));
        pair.agent->setRemoteObjectInterface(xpc::Interface(xpc::wallpaperExtensionXPCProtocol()));
        pair.agent->resume();
        pairs_.push_back(std::move(pair));
        return pairs_.back();
    }

    // The agent invalidates; waits until the extension's end has run its
    // handlers and let them go.
    static void end(AgentPair& pair) {
        if (pair.agent) pair.agent->invalidate();
        if (pair.extension) {
            EXPECT_TRUE(cantovela::testing::eventually([&] { return pair.finished->load(); }));
        }
    }

    plat::Result<std::vector<xpc::Argument>> call(const AgentPair& pair, std::string_view selector,
                                                  std::vector<xpc::Argument> arguments) {
        return pair.agent->callSync(selector, std::move(arguments), CALL_TIMEOUT);
    }

    ObjectPtr wrap(std::string_view className, Reflection value) const {
        auto made = xpc::makeWrapped(*agentRuntime_, className, std::move(value));
        EXPECT_TRUE(made.ok()) << made.error().debugDescription();
        return made ? ObjectPtr(std::move(made).value()) : nullptr;
    }
    // A WallpaperIDXPC as the agent makes them: {identifier: UUID}.
    ObjectPtr id(const plat::Uuid& uuid) const {
        return wrap(
            "WallpaperIDXPC",
            Reflection::structure("WallpaperID", {Reflection::scalarValue(uuid).labelled("identifier")}));
    }
    ObjectPtr creationRequest(std::vector<Reflection> children) const {
        return wrap("WallpaperCreationRequestXPC",
                    Reflection::structure("WallpaperCreationRequest", std::move(children)));
    }
    ObjectPtr updateRequest(std::vector<Reflection> children) const {
        return wrap("WallpaperUpdateRequestXPC",
                    Reflection::structure("WallpaperUpdateRequest", std::move(children)));
    }

    static Reflection destination(std::vector<Reflection> children) {
        return Reflection::structure("WallpaperDestination", std::move(children)).labelled("destination");
    }
    static Reflection sizeNode(double width, double height) {
        return Reflection::scalarValue(xpc::SizeValue{width, height}).labelled("size");
    }
    static Reflection scaleNode(double scale) {
        return Reflection::scalarValue(scale).labelled("scaleFactor");
    }
    static Reflection displayNode(std::uint32_t display) {
        return Reflection::scalarValue(display).labelled("directDisplayID");
    }
    static Reflection modeNode(std::string caseName) {
        return Reflection::enumeration("WallpaperPresentationMode", std::move(caseName))
            .labelled("presentationMode");
    }
    static Reflection activityNode(std::string caseName) {
        return Reflection::enumeration("WallpaperActivityState", std::move(caseName))
            .labelled("activityState");
    }

    // The pair's surfaces whose keys the prefix selects.
    std::vector<std::shared_ptr<WallpaperSurface>> surfacesOf(const AgentPair& pair,
                                                              std::string_view prefix) {
        return registry_.withLock(
            [&](SurfaceRegistry& r) { return r.surfaces(pair.handler->connection(), prefix); });
    }
    std::size_t entryCount() {
        return registry_.withLock([](SurfaceRegistry& r) { return r.entryCount(); });
    }
    std::size_t pendingCount() {
        return registry_.withLock([](SurfaceRegistry& r) { return r.pendingCount(); });
    }

    static bool stopped(const std::shared_ptr<WallpaperSurface>& surface) {
        return surface->queue()->sync([&] { return surface->stopped(); });
    }

  protected:
    cantovela::testing::TempMachineRoot machine_{"handler"};
    std::shared_ptr<xpc::Runtime> extensionRuntime_ = frameworkRuntime();
    std::shared_ptr<xpc::Runtime> agentRuntime_ = frameworkRuntime();
    std::shared_ptr<SceneRecord> scenes_ = std::make_shared<SceneRecord>();
    std::shared_ptr<SurfaceEnvironment> environment_ = std::make_shared<SurfaceEnvironment>();
    SurfaceRegistry registry_{stopSurface};
    // A deque: references handed out stay valid as pairs are added.
    std::deque<AgentPair> pairs_;
};

// Reply helpers.

inline std::shared_ptr<xpc::Instance> instanceAt(const std::vector<xpc::Argument>& values,
                                                 std::size_t index) {
    if (index >= values.size()) return nullptr;
    const auto* object = std::get_if<ObjectPtr>(&values[index]);
    return object ? std::dynamic_pointer_cast<xpc::Instance>(*object) : nullptr;
}

inline std::optional<plat::Error> errorAt(const std::vector<xpc::Argument>& values, std::size_t index) {
    if (index >= values.size()) return std::nullopt;
    const auto* object = std::get_if<ObjectPtr>(&values[index]);
    if (!object || !*object) return std::nullopt;
    auto error = std::dynamic_pointer_cast<plat::plist::ErrorObject>(*object);
    if (!error) return plat::Error("not an error", -1);
    return error->error();
}

inline bool isNil(const std::vector<xpc::Argument>& values, std::size_t index) {
    if (index >= values.size()) return false;
    const auto* object = std::get_if<ObjectPtr>(&values[index]);
    return object && !*object;
}

// The 32-bit context id in a WallpaperRemoteContextXPC's "box".
inline std::uint32_t boxOf(const xpc::Instance& instance) {
    std::uint32_t box = 0;
    std::memcpy(&box, instance.storage().data() + 8, sizeof box);
    return box;
}

// The IOSurface a WallpaperSnapshotXPC holds.
inline std::shared_ptr<plat::IOSurface> surfaceOf(const xpc::Instance& instance) {
    void* reference = nullptr;
    std::memcpy(&reference, instance.storage().data() + 8, sizeof reference);
    return reference ? plat::IOSurface::fromRetained(reference) : nullptr;
}

// A 'BGRA' pixel of the base colour.
inline bool isBaseColorBGRA(const std::uint8_t* p) {
    const auto near = [](std::uint8_t v, double unit) { return std::abs(v - unit * 255) <= 1.01; };
    return near(p[0], BASE_COLOR.blue) && near(p[1], BASE_COLOR.green) && near(p[2], BASE_COLOR.red) &&
           p[3] == 255;
}

} // namespace cantovela::host::testing
