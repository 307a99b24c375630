#pragma once
// The visualizer routing: the process's session on the control socket. It
// keeps one record per wallpaper surface, tells the main application which
// surfaces exist (surfaces), applies its display assignments to the surfaces
// (whether each shows the spectrum, and its card layout), grants the native
// runtime the control permit after each accepted assignment, acknowledges
// it, and reports where the media controls ended up (topology).
//
// Threads and queues:
// - `queue()` (serial) owns every field below. Surface apply closures run on
//   it and may wait synchronously for their surface's queue, so code running
//   on a surface's queue must reach the routing only through the
//   asynchronous operations (noteBackgroundApplied, report).
// - The connection runs on one worker of the utility executor, started by
//   the first registration: connect, handshake, then a blocking reader. Any
//   error ends in didDisconnect (permit revoked, apply(false, none) on every
//   surface), a one-second pause and a new attempt.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/control/wallpaper_control_socket.hpp"
#include "extension/card/layout.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/dispatch/block.hpp"
#include "platform/dispatch/queue.hpp"

namespace cantovela::host {

inline constexpr std::string_view ROUTING_QUEUE_LABEL = "com.orelin.Cantovela.visualizer-control";
inline constexpr std::chrono::seconds ROUTING_RETRY_PAUSE{1};
inline constexpr std::chrono::milliseconds MEDIA_COALESCING{10};
// A media report older than this leaves its display out of topology.
inline constexpr double MEDIA_FRESHNESS_SECONDS = 1.5;

// A surface's receiver of routing decisions: whether it shows the spectrum
// and the card layout it should use, if any. Always called on the routing's
// queue.
using RoutingApply =
    std::function<void(bool showsSpectrum, const std::optional<card::DesktopCardLayout>& layout)>;

// What a wallpaper surface offers the routing: the serial queue everything
// of the surface runs on, and the operation that applies a routing decision
// there.
class RoutedSurface {
  public:
    virtual ~RoutedSurface() = default;
    virtual std::shared_ptr<plat::dispatch::Queue> queue() const = 0;
    // Runs on the surface's queue.
    virtual void applyRouting(bool showsSpectrum, const std::optional<card::DesktopCardLayout>& layout) = 0;
};

// The apply closure a surface registers (`routingDidApply`): holds the
// surface weakly and, while it exists, runs applyRouting synchronously on its
// queue; a released surface makes it do nothing.
RoutingApply routingDidApply(std::weak_ptr<RoutedSurface> surface);

class VisualizerRouting {
  public:
    // One record per registered surface.
    struct Surface {
        std::optional<std::uint32_t> displayID;
        RoutingApply apply;
        std::optional<card::DesktopCardLayout> layout; // from the last accepted assignment
        bool ready = false;
        std::uint64_t background = 0; // applied background manifest revision
        std::optional<card::MediaControlPlacement> media;
        double mediaSeen = -std::numeric_limits<double>::infinity(); // uptime seconds
    };

    struct Options {
        // Uptime of media reports and their freshness. Null: the system clock.
        const plat::Clock* clock = nullptr;
        // The pause between connection attempts. Null: real time. An injected
        // sleeper must return for the routing's destructor to finish.
        plat::Sleeper* sleeper = nullptr;
        // Arranges for fire() to be called once, delay from now (the deferred
        // topology send); fire may be called from any thread. Null: a timer on
        // the routing's queue.
        std::function<void(plat::dispatch::Duration delay, std::function<void()> fire)> scheduleAfter;
        // Where the control socket is. Null: the app-group container's
        // "ipc/c.sock".
        std::function<plat::Result<std::filesystem::path>()> socketPath;
        // How the socket is opened; its peer check defaults to the main
        // application's identity.
        control::WallpaperControlSocket::Options socket;
        // The runtime's control permit (null identity revokes). Null:
        // tg_wallpaper_control_permit.
        std::function<void(const std::uint8_t* identity, std::uint64_t session, std::uint64_t connection)>
            controlPermit;
        // Writes the 64 characters of the renderer build identity. Null:
        // tg_wallpaper_renderer_build.
        std::function<void(std::uint8_t* out)> rendererBuild;
    };

    // The process's routing, made on first use with the default options and
    // never released.
    static VisualizerRouting& shared();

    VisualizerRouting();
    explicit VisualizerRouting(Options options);
    // Ends the connection and waits for its worker (the shared instance is
    // never destroyed). Must not run on the routing's queue.
    ~VisualizerRouting();
    VisualizerRouting(const VisualizerRouting&) = delete;
    VisualizerRouting& operator=(const VisualizerRouting&) = delete;

    // Surface operations. registerSurface, markReady and unregister wait for
    // the routing's queue (and through the apply closures for surface
    // queues): never call them from a surface's queue or the routing's own.

    // Registers a surface: apply(false, none) at once, stores a new record (replacing
    // one with the same id), sends surfaces, and starts the connection on
    // first use.
    void registerSurface(const plat::Uuid& id, std::optional<std::uint32_t> displayID, bool ready,
                         RoutingApply apply);
    // The surface has drawn its first frame; surfaces is sent in any case.
    void markReady(const plat::Uuid& id);
    // Removes the record if present; surfaces is sent in any case.
    void unregister(const plat::Uuid& id);
    // Asynchronous: stores the applied background revision and sends
    // surfaces when it changed.
    void noteBackgroundApplied(const plat::Uuid& id, std::uint64_t revision);
    // Asynchronous: stores the surface's media-control placement (none clears
    // it); at most one topology message follows a burst of reports, 10 ms
    // after its first.
    void report(const std::optional<card::MediaControlPlacement>& media, const plat::Uuid& id);

    const std::shared_ptr<plat::dispatch::Queue>& queue() const { return queue_; }

    // The routing's state, read on its queue (diagnostics and tests).
    struct Snapshot {
        std::uint64_t generation = 0;
        bool connected = false;
        std::uint64_t session = 0;
        std::uint64_t connection = 0;
        std::uint64_t appliedRevision = 0;
        std::uint64_t topology = 0;
        bool mediaPending = false;
        std::map<plat::Uuid, Surface> surfaces;
    };
    Snapshot snapshot() const;

  private:
    // On the queue.
    void sendSurfaces();
    void sendTopology();
    void flushPendingMedia();
    void didConnect(std::shared_ptr<control::WallpaperControlSocket> socket, std::uint64_t session,
                    std::uint64_t connection);
    void didDisconnect();
    plat::Result<void> handleAssignment(std::span<const std::uint8_t> payload,
                                        const std::shared_ptr<control::WallpaperControlSocket>& socket);
    void scheduleMediaFlush();

    // On the connection worker.
    void runConnection();
    plat::Error runAttempt(const control::ControlIdentity& build);
    void noteRefusal(std::int32_t verdict);

    Options options_;
    const plat::Clock& clock_;
    plat::Sleeper& sleeper_;
    std::shared_ptr<plat::dispatch::Queue> queue_;

    // Guarded by the queue.
    std::map<plat::Uuid, Surface> surfaces_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<control::WallpaperControlSocket> socket_;
    bool started_ = false;
    std::uint64_t session_ = 0;
    std::uint64_t connection_ = 0;
    std::uint64_t appliedRevision_ = 0;
    std::uint64_t topology_ = 0;
    bool mediaPending_ = false;

    // False once the destructor has passed the queue: late deferred sends
    // then do nothing.
    std::shared_ptr<std::atomic<bool>> alive_;

    // Connection worker only.
    std::optional<std::int32_t> loggedRefusal_;

    // Stopping (destructor): the worker's current socket is shut down, and
    // the worker reports when it has ended.
    std::atomic<bool> stopping_{false};
    std::mutex workerMutex_;
    std::condition_variable workerChanged_;
    std::shared_ptr<control::WallpaperControlSocket> active_; // guarded by workerMutex_
    bool workerRunning_ = false;                              // guarded by workerMutex_
};

} // namespace cantovela::host
