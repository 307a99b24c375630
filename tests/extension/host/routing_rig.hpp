/*
 * Wires a VisualizerRouting to a main-app-sim ControlServer whose socket sits at ipc/c.sock inside
 * a per-rig temporary folder. options() hands the routing test doubles for every dependency it
 * takes here: the manual clock, the gate sleeper, a scheduler that only queues, a fixed socket
 * path, a same-user peer check and a PermitLog that records each grant and revocation. Surfaces
 * enter through add(), which registers them and normally marks them ready; a TestSurface records
 * each decision it is given. The wait helpers poll the server's connection records. Teardown opens
 * the gate before dropping the routing, and drops the server last.
 */
#pragma once
// A visualizer routing against main-app-sim's control server on a real
// socket in a temporary folder. The routing's pauses between attempts wait at
// a gate the test opens, its deferred topology sends wait until the test
// fires them, and its media clock is a manual clock; the server check
// accepts any server of this user.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/visualizer_routing.hpp"
#include "main-app-sim/lib/control_server.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/log.hpp"
#include "platform/core/sleeper.hpp"
#include "support/eventually.hpp"
#include "support/gate_sleeper.hpp"
#include "support/same_user_peer.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::host::testing {

using namespace std::chrono_literals;
namespace sim = main_app_sim;
using card::DesktopCardLayout;
using card::MediaControlPlacement;

using cantovela::testing::eventually;
using cantovela::testing::GateSleeper;
using cantovela::testing::ownAuditToken;
using cantovela::testing::sameUserPeer;
using cantovela::testing::WAIT;

// Holds the routing's deferred sends until the test fires them.
class ManualScheduler {
  public:
    // Keeps the requested delay apart from the closure so tests can still read every delay after
    // fireAll() has emptied the pending list.
    void schedule(plat::dispatch::Duration delay, std::function<void()> fire) {
        std::lock_guard lock(mutex_);
        delays_.push_back(delay);
        pending_.push_back(std::move(fire));
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Returns every delay scheduled since construction; fireAll() never clears this list, only the
    // pending closures.
    std::vector<plat::dispatch::Duration> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    // Runs only the closures that were pending when it was called.
    void fireAll() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            // Taking the closures out under the lock and running them after releasing it means a
            // closure that schedules again appends to a fresh pending_ without deadlocking. That
            // new closure waits for the next fireAll().
            due.swap(pending_);
        }
        for (auto& f : due)
            f();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<plat::dispatch::Duration> delays_;
    std::vector<std::function<void()>> pending_;
};

// Every grant and revocation of the control permit.
struct PermitCall {
    std::optional<std::array<std::uint8_t, 32>> identity; // none: revoked
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
};

class PermitLog {
  public:
    // A null identity is stored as an empty optional, meaning a revocation. A non-null pointer
    // must point at 32 readable bytes, which are copied before the lock is taken. Calls keep their
    // arrival order.
    void add(const std::uint8_t* identity, std::uint64_t session, std::uint64_t connection) {
        PermitCall c;
        if (identity) {
            c.identity.emplace();
            std::copy_n(identity, 32, c.identity->begin());
        }
        c.session = session;
        c.connection = connection;
        std::lock_guard lock(mutex_);
        calls_.push_back(c);
    }
    std::vector<PermitCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PermitCall> calls_;
};

// One routing decision as a surface received it.
struct Applied {
    bool showsSpectrum = false;
    std::optional<DesktopCardLayout> layout;
    bool onSurfaceQueue = false;
    // onSurfaceQueue is left out, so comparing with HIDDEN or an expected Applied checks only the
    // decision, not which thread delivered it.
    friend bool operator==(const Applied& a, const Applied& b) {
        return a.showsSpectrum == b.showsSpectrum && a.layout == b.layout;
    }
};

// The hidden decision: no spectrum and no layout. It also equals a default Applied, which last()
// returns before any apply.
inline const Applied HIDDEN{false, std::nullopt};

// A surface with its own serial queue that records what the routing applies.
class TestSurface final : public RoutedSurface {
  public:
    explicit TestSurface(std::optional<std::uint32_t> display)
        : display(display), queue_(plat::dispatch::Queue::create("test-surface")) {}

    std::shared_ptr<plat::dispatch::Queue> queue() const override { return queue_; }
    // Records whether the call ran on this surface's own queue, so tests can check where the
    // routing delivered it.
    void applyRouting(bool showsSpectrum, const std::optional<DesktopCardLayout>& layout) override {
        std::lock_guard lock(mutex_);
        applies_.push_back({showsSpectrum, layout, queue_->isCurrent()});
    }

    std::vector<Applied> applies() const {
        std::lock_guard lock(mutex_);
        return applies_;
    }
    std::size_t count() const { return applies().size(); }
    // With nothing applied yet this returns Applied{}, which compares equal to HIDDEN.
    Applied last() const {
        const auto all = applies();
        return all.empty() ? Applied{} : all.back();
    }

    // A fresh random id per surface, so several surfaces in one test never collide.
    const plat::Uuid id = plat::Uuid::random();
    const std::optional<std::uint32_t> display;

  private:
    std::shared_ptr<plat::dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::vector<Applied> applies_;
};

// A surface without a queue, for tests that need many: the routing's calls
// to it do nothing.
struct PlainSurface {
    std::optional<std::uint32_t> display;
    plat::Uuid id = plat::Uuid::random();
};

// A placement with distinct, f32-exact values.
inline MediaControlPlacement placement(double x, std::uint64_t source = 0xfeed, bool darkInk = false) {
    return MediaControlPlacement{plat::Rect(x, 20, 120, 36), plat::Size(1440, 900), source, darkInk};
}

inline sim::CardLayoutRecord layoutRecord(std::uint32_t display, float centreX) {
    // Apart from centreX, the values 0.25, 1.5, 0.0, 0.125, 1.0 and 0.75 are exact in float.
    // Widening them to double in layoutOf therefore gives the same numbers the record carries.
    return sim::CardLayoutRecord{display, {centreX, 0.25f, 1.5f, 0.0f, 0.125f, 1.0f, 0.75f}};
}

inline DesktopCardLayout layoutOf(const sim::CardLayoutRecord& r) {
    const std::array<double, 7> v{r.values[0], r.values[1], r.values[2], r.values[3],
                                  r.values[4], r.values[5], r.values[6]};
    // Widens the record's seven floats to doubles and builds the layout from them, so tests can
    // compare a surface's applied layout with the record the server sent.
    return *DesktopCardLayout::fromNormalized(v);
}

class RoutingRig {
  public:
    // dir_ is a reference into temp_, which is declared before it, so the folder already exists
    // when the socket path is built here.
    RoutingRig() { socket_ = dir_ / "ipc" / "c.sock"; }

    // The gate opens first: a routing waiting in a pause can return, and its destruction does not
    // block. The routing then goes before the server it is connected to.
    ~RoutingRig() {
        gate_.open();
        routing_.reset();
        server_.reset();
    }

    RoutingRig(const RoutingRig&) = delete;
    RoutingRig& operator=(const RoutingRig&) = delete;

    // A control server that only records renderer clients unless a script
    // says otherwise.
    bool startServer(sim::ControlScript script = recordingScript()) {
        sim::ControlServer::Options options;
        options.socket_path = socket_;
        options.script = std::move(script);
        auto server = sim::ControlServer::start(std::move(options));
        // A start failure is reported as a test failure with the error's description and returns
        // false, so callers wrap this in ASSERT_TRUE.
        if (!server) {
            ADD_FAILURE() << server.error().debugDescription();
            return false;
        }
        server_ = std::move(server).value();
        return true;
    }
    static sim::ControlScript recordingScript() {
        sim::ControlScript script;
        script.generate_beyond = false;
        return script;
    }

    VisualizerRouting::Options options() {
        VisualizerRouting::Options o;
        o.clock = &clock_;
        o.sleeper = &gate_;
        // The closure captures this, so the routing must not outlive the rig. The destructor
        // resets routing_ before any member is destroyed.
        o.scheduleAfter = [this](plat::dispatch::Duration d, std::function<void()> fire) {
            scheduler_.schedule(d, std::move(fire));
        };
        // Always succeeds with the rig's socket, so the routing never falls back to another
        // location.
        o.socketPath = [this]() -> plat::Result<std::filesystem::path> { return socket_; };
        o.socket.peerCheck = sameUserPeer();
        o.controlPermit = [this](const std::uint8_t* identity, std::uint64_t session,
                                 std::uint64_t connection) { permits_.add(identity, session, connection); };
        return o;
    }

    VisualizerRouting& routing() {
        // Built lazily with the default options on first use. A test that needs other options must
        // call makeRouting() before add() or routing(), because makeRouting() replaces any routing
        // that already exists.
        if (!routing_) routing_ = std::make_unique<VisualizerRouting>(options());
        return *routing_;
    }
    void makeRouting(VisualizerRouting::Options o) {
        routing_ = std::make_unique<VisualizerRouting>(std::move(o));
    }
    // Opens the gate first for the same reason as the destructor: a routing blocked in a pause has
    // to return before it can be destroyed.
    void dropRouting() {
        gate_.open();
        routing_.reset();
    }

    void add(const std::shared_ptr<TestSurface>& surface, bool ready = true) {
        routing().registerSurface(surface->id, surface->display, false, routingDidApply(surface));
        if (ready) routing().markReady(surface->id);
    }

    void add(const PlainSurface& surface, bool ready = true) {
        // The callback ignores every decision, so many surfaces cost no queues.
        routing().registerSurface(surface.id, surface.display, false,
                                  [](bool, const std::optional<DesktopCardLayout>&) {});
        if (ready) routing().markReady(surface.id);
    }

    bool waitRecords(const std::function<bool(const std::vector<sim::ControlConnectionRecord>&)>& predicate) {
        return server_->wait_until(predicate, WAIT);
    }
    sim::ControlConnectionRecord record(std::size_t index) const { return server_->connection(index); }

    // Waits until connection `index` has received the routing's latest
    // surfaces message, so that an assignment built now answers it.
    bool waitSettled(std::size_t index = 0) {
        // The generation is read again on each poll, because the routing can send newer surfaces
        // while the test waits. Only a connection holding that same generation counts as settled.
        std::uint64_t generation = 0;
        const bool settled = eventually([&] {
            generation = routing().snapshot().generation;
            const auto rs = server_->connections();
            return rs.size() > index && rs[index].latest_surfaces &&
                   rs[index].latest_surfaces->generation == generation;
        });
        // On timeout the failure lists each connection's index, latest generation, surfaces count
        // and any failure text, together with the number of pauses taken.
        if (!settled) {
            const auto rs = server_->connections();
            std::string seen;
            for (const auto& r : rs)
                seen += " [" + std::to_string(r.index) + ": latest " +
                        (r.latest_surfaces ? std::to_string(r.latest_surfaces->generation) : "none") + ", " +
                        std::to_string(r.surfaces_count) + " surfaces" +
                        (r.failure.empty() ? "" : ", " + r.failure) + "]";
            ADD_FAILURE() << "generation " << generation << " not at connection " << index << "; pauses "
                          << gate_.sleeps().size() << "; server:" << seen;
        }
        return settled;
    }
    bool waitAcks(std::size_t index, std::size_t count) {
        // Succeeds once connection index has received at least count acknowledgements.
        return waitRecords(
            [&](const auto& rs) { return rs.size() > index && rs[index].acknowledgement_count >= count; });
    }
    bool waitTopologies(std::size_t index, std::size_t count) {
        return waitRecords(
            [&](const auto& rs) { return rs.size() > index && rs[index].topology_count >= count; });
    }
    // Sends a surfaces message through the routing and waits until the
    // server has it: everything the routing sent before has arrived too.
    bool barrier(std::size_t index = 0) {
        // No add() registers the default Uuid, so surface states stay as they were while the
        // routing still sends a message whose generation waitSettled can wait for.
        routing().markReady(plat::Uuid());
        return waitSettled(index);
    }
    // Lets the routing's queued reports run, then fires its deferred sends.
    void flushReports() {
        (void)routing().snapshot();
        scheduler_.fireAll();
    }

    plat::ManualClock clock_;
    GateSleeper gate_;
    ManualScheduler scheduler_;
    PermitLog permits_;
    cantovela::testing::TempDir temp_{"route"};
    const std::filesystem::path& dir_ = temp_.path();
    std::filesystem::path socket_;
    std::unique_ptr<sim::ControlServer> server_;
    std::unique_ptr<VisualizerRouting> routing_;
};

class RoutingFixture : public ::testing::Test, public RoutingRig {};

} // namespace cantovela::host::testing
