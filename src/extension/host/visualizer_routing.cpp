/*
 * Routes the visualizer between wallpaper surfaces and the main application's control socket.
 * Surface records live in surfaces_ and are read and changed only on the serial queue_. Each
 * change bumps the generation and resends the surface list. The first registration starts a worker
 * that repeatedly connects, handshakes and reads assignment frames. Each assignment sets every
 * surface's layout and spectrum visibility, is acknowledged, and is followed by a topology message
 * built from recent, coalesced media reports. After each attempt the surfaces are reset, and the
 * worker pauses before retrying until the destructor stops it.
 */
#include "extension/host/visualizer_routing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/host/extension_logger.hpp"
#include "extension/host/routing_messages.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "platform/dispatch/utility.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::host {

namespace ctl = cantovela::control;
using ctl::ControlMessageKind;

namespace {

using Surface = VisualizerRouting::Surface;

// What one surface is told: whether it shows the spectrum, and its layout.
struct Decision {
    bool showsSpectrum = false;
    std::optional<card::DesktopCardLayout> layout;
};

// For each surface registered now, in id order: decide updates the record and
// says what to apply, then the record's apply closure runs. Each record is
// looked up again (one an earlier apply removed is skipped) and its closure
// copied before it runs, so an apply that changes the records cannot break
// the walk.
template <class Decide> void forEachSurface(std::map<plat::Uuid, Surface>& surfaces, Decide decide) {
    std::vector<plat::Uuid> ids;
    ids.reserve(surfaces.size());
    for (const auto& [id, s] : surfaces)
        ids.push_back(id);
    for (const plat::Uuid& id : ids) {
        auto it = surfaces.find(id);
        if (it == surfaces.end()) continue;
        const Decision decision = decide(it->second);
        const RoutingApply apply = it->second.apply;
        if (apply) apply(decision.showsSpectrum, decision.layout);
    }
}

} // namespace

// The closure holds only a weak reference, so it never keeps a surface alive. It does nothing once
// the surface or its queue is gone. It blocks its caller until applyRouting has run on the
// surface's own queue.
RoutingApply routingDidApply(std::weak_ptr<RoutedSurface> surface) {
    return [surface = std::move(surface)](bool showsSpectrum,
                                          const std::optional<card::DesktopCardLayout>& layout) {
        const auto strong = surface.lock();
        if (!strong) return;
        const auto queue = strong->queue();
        if (!queue) return;
        queue->sync([&] { strong->applyRouting(showsSpectrum, layout); });
    };
}

VisualizerRouting& VisualizerRouting::shared() {
    // Allocated once and never deleted, so the destructor never runs for the shared instance.
    static VisualizerRouting* const routing = new VisualizerRouting();
    return *routing;
}

VisualizerRouting::VisualizerRouting() : VisualizerRouting(Options{}) {}

VisualizerRouting::VisualizerRouting(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : plat::systemClock()),
      sleeper_(options_.sleeper ? *options_.sleeper : plat::systemSleeper()),
      queue_(plat::dispatch::Queue::create(std::string(ROUTING_QUEUE_LABEL))),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    // The option defaults are filled in once here, so each connection attempt reads the same
    // closures.
    if (!options_.socketPath) options_.socketPath = [] { return ctl::controlSocketPath(); };
    // Set here rather than left to the socket: every attempt wraps it.
    if (!options_.socket.peerCheck)
        options_.socket.peerCheck = ctl::WallpaperControlSocket::mainApplicationCheck();
    if (!options_.controlPermit) {
        options_.controlPermit = [](const std::uint8_t* identity, std::uint64_t session,
                                    std::uint64_t connection) {
            tg_wallpaper_control_permit(identity, session, connection);
        };
    }
    if (!options_.rendererBuild)
        options_.rendererBuild = [](std::uint8_t* out) { tg_wallpaper_renderer_build(out); };
}

VisualizerRouting::~VisualizerRouting() {
    stopping_.store(true);
    {
        std::unique_lock lock(workerMutex_);
        if (active_) active_->shutdown();
        // The active socket is shut down so a worker blocked in receive returns. This wait also
        // covers a worker that was scheduled but has not started yet, because registerSurface sets
        // workerRunning_ before dispatching it.
        workerChanged_.wait(lock, [&] { return !workerRunning_; });
    }
    // Deferred sends that are still scheduled find the routing gone.
    queue_->sync([&] {
        // alive_ is shared with pending media flushes, which check it before touching this object.
        alive_->store(false);
        socket_.reset();
    });
}

// Surface operations.

void VisualizerRouting::registerSurface(const plat::Uuid& id, std::optional<std::uint32_t> displayID,
                                        bool ready, RoutingApply apply) {
    queue_->sync([&] {
        // The surface is told to hide the spectrum and drop its layout before it is recorded, so
        // it starts unrouted. Registering an existing id replaces its whole record, including
        // layout, media and background revision.
        if (apply) apply(false, std::nullopt);
        Surface record;
        record.displayID = displayID;
        record.apply = std::move(apply);
        record.ready = ready;
        surfaces_.insert_or_assign(id, std::move(record));
        sendSurfaces();
        // Only the first registration starts the worker; later ones rely on its retry loop.
        if (!started_) {
            started_ = true;
            {
                std::lock_guard lock(workerMutex_);
                workerRunning_ = true;
            }
            plat::dispatch::utility().async([this] { runConnection(); });
        }
    });
}

// An unknown id still bumps the generation and resends the list.
void VisualizerRouting::markReady(const plat::Uuid& id) {
    queue_->sync([&] {
        if (auto it = surfaces_.find(id); it != surfaces_.end()) it->second.ready = true;
        sendSurfaces();
    });
}

void VisualizerRouting::unregister(const plat::Uuid& id) {
    queue_->sync([&] {
        surfaces_.erase(id);
        sendSurfaces();
    });
}

void VisualizerRouting::noteBackgroundApplied(const plat::Uuid& id, std::uint64_t revision) {
    queue_->async([this, id, revision] {
        auto it = surfaces_.find(id);
        // An unchanged revision sends nothing, so repeated notes for the same background cost no
        // message.
        if (it == surfaces_.end() || it->second.background == revision) return;
        it->second.background = revision;
        sendSurfaces();
    });
}

void VisualizerRouting::report(const std::optional<card::MediaControlPlacement>& media,
                               const plat::Uuid& id) {
    queue_->async([this, media, id] {
        auto it = surfaces_.find(id);
        if (it == surfaces_.end()) return;
        it->second.media = media;
        it->second.mediaSeen = clock_.uptime();
        // Only the first report in a window schedules a flush. Later reports within
        // MEDIA_COALESCING just overwrite the record, so several reports produce one topology
        // message.
        if (!mediaPending_) {
            mediaPending_ = true;
            scheduleMediaFlush();
        }
    });
}

VisualizerRouting::Snapshot VisualizerRouting::snapshot() const {
    return queue_->sync([&] {
        Snapshot s;
        s.generation = generation_;
        s.connected = socket_ != nullptr;
        s.session = session_;
        s.connection = connection_;
        s.appliedRevision = appliedRevision_;
        s.topology = topology_;
        s.mediaPending = mediaPending_;
        s.surfaces = surfaces_;
        return s;
    });
}

// On the queue.

void VisualizerRouting::scheduleMediaFlush() {
    auto flush = [this, alive = alive_] {
        if (alive->load()) flushPendingMedia();
    };
    if (options_.scheduleAfter) {
        // The injected scheduler only decides when the flush runs; the flush itself always hops
        // back onto queue_.
        options_.scheduleAfter(MEDIA_COALESCING, [queue = queue_, flush] { queue->async(flush); });
    } else {
        queue_->asyncAfter(MEDIA_COALESCING, flush);
    }
}

void VisualizerRouting::flushPendingMedia() {
    mediaPending_ = false;
    sendTopology();
}

void VisualizerRouting::sendSurfaces() {
    // The generation moves even while disconnected, and appliedRevision_ is cleared. No topology
    // goes out until an assignment answering this generation has been acknowledged.
    ++generation_; // wraps
    appliedRevision_ = 0;
    if (!socket_) return;
    std::vector<SurfaceEntry> entries;
    entries.reserve(surfaces_.size());
    for (const auto& [id, s] : surfaces_)
        entries.push_back({s.displayID.value_or(0), s.ready, s.background});
    // More than 314 surfaces do not fit a frame: the send fails like a write.
    if (!socket_->send(ControlMessageKind::surfaces, encodeSurfaces(generation_, entries)))
        socket_->shutdown();
}

void VisualizerRouting::sendTopology() {
    if (!socket_ || appliedRevision_ == 0) return;
    const double now = clock_.uptime();
    std::map<std::uint32_t, card::MediaControlPlacement> placements; // ascending display id
    std::set<std::uint32_t> conflicting;
    for (const auto& [id, s] : surfaces_) {
        // Only ready surfaces on a nonzero display with a placement reported within
        // MEDIA_FRESHNESS_SECONDS count. The negated comparison also rejects a NaN age.
        if (!s.ready || !s.displayID || *s.displayID == 0 || !s.media) continue;
        if (!(now - s.mediaSeen < MEDIA_FRESHNESS_SECONDS)) continue;
        auto [it, inserted] = placements.try_emplace(*s.displayID, *s.media);
        if (!inserted) {
            // Two surfaces on one display with equal placements keep that display. If they differ,
            // the display is marked and omitted entirely rather than choosing between them.
            if (!(it->second == *s.media)) conflicting.insert(*s.displayID);
            it->second = *s.media;
        }
    }
    std::vector<std::pair<std::uint32_t, card::MediaControlPlacement>> records;
    std::size_t considered = 0;
    for (const auto& [display, media] : placements) {
        // Only the lowest-numbered MAX_TOPOLOGY_DISPLAYS displays are considered. A conflicting
        // display among them still uses up one of those slots.
        if (considered++ == MAX_TOPOLOGY_DISPLAYS) break;
        if (!conflicting.contains(display)) records.emplace_back(display, media);
    }
    const TopologyHeader header{session_, connection_, appliedRevision_, generation_, topology_};
    if (!socket_->send(ControlMessageKind::topology, encodeTopology(header, records))) socket_->shutdown();
}

void VisualizerRouting::didConnect(std::shared_ptr<ctl::WallpaperControlSocket> socket, std::uint64_t session,
                                   std::uint64_t connection) {
    socket_ = std::move(socket);
    session_ = session;
    connection_ = connection;
    sendSurfaces();
}

void VisualizerRouting::didDisconnect() {
    // This runs after every attempt, including attempts that never connected, so the permit is
    // always withdrawn with null identity and zero ids.
    options_.controlPermit(nullptr, 0, 0);
    socket_.reset();
    session_ = 0;
    connection_ = 0;
    appliedRevision_ = 0;
    forEachSurface(surfaces_, [](Surface& s) {
        s.layout.reset();
        s.media.reset();
        return Decision{false, std::nullopt};
    });
}

plat::Result<void>
VisualizerRouting::handleAssignment(std::span<const std::uint8_t> payload,
                                    const std::shared_ptr<ctl::WallpaperControlSocket>& socket) {
    const auto header = decodeAssignmentHeader(payload);
    if (!header) return header.error();
    // A header from another session or connection is an error, which ends the attempt. A header
    // that is only stale is ignored.
    if (header->session != session_ || header->connection != connection_) return ctl::invalidValueError();
    // An answer to an earlier surfaces message: ignored, not acknowledged.
    if (header->generation != generation_) return plat::success();
    const auto body = decodeAssignmentBody(payload);
    if (!body) return body.error();

    forEachSurface(surfaces_, [&](Surface& s) {
        std::optional<card::DesktopCardLayout> layout;
        if (s.displayID) {
            if (auto found = body->layouts.find(*s.displayID); found != body->layouts.end())
                layout = found->second;
        }
        // A new layout discards the surface's media placement, so a placement reported for the old
        // layout is never sent with the new one.
        if (layout != s.layout) {
            s.layout = layout;
            s.media.reset(); // no stale placement for the new layout
        }
        // A surface without a display id never shows the spectrum. Otherwise it shows unless its
        // display is listed as hidden.
        const bool showsSpectrum =
            s.displayID && std::find(body->hiddenDisplays.begin(), body->hiddenDisplays.end(),
                                     *s.displayID) == body->hiddenDisplays.end();
        return Decision{showsSpectrum, layout};
    });
    // The graphics changes are committed before the acknowledgement, so the application sees an
    // acknowledgement only after the layouts have been applied.
    plat::Transaction::flush();

    options_.controlPermit(socket->host().data(), session_, connection_);
    const auto ack = encodeAcknowledgement(session_, connection_, header->revision, generation_);
    // If the acknowledgement fails, topology_ and appliedRevision_ keep their old values and the
    // attempt ends.
    if (auto sent = socket->send(ControlMessageKind::acknowledgement, ack); !sent) return sent.error();
    topology_ = header->topology;
    appliedRevision_ = header->revision;
    sendTopology();
    return plat::success();
}

// On the connection worker.

void VisualizerRouting::runConnection() {
    std::array<std::uint8_t, 64> text{};
    options_.rendererBuild(text.data());
    // Text that is not 64 hex characters (invalid UTF-8 included) gives nothing.
    const auto build =
        ctl::buildIdentityBytes(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    const bool usable =
        build && std::any_of(build->begin(), build->end(), [](std::uint8_t b) { return b != 0; });
    if (usable) {
        while (!stopping_.load()) {
            (void)runAttempt(*build); // errors end the session silently
            queue_->sync([&] { didDisconnect(); });
            if (stopping_.load()) break;
            // The pause between attempts applies whether the last one failed to connect or lost an
            // established session.
            sleeper_.sleepFor(ROUTING_RETRY_PAUSE);
        }
    }
    std::lock_guard lock(workerMutex_);
    active_.reset();
    workerRunning_ = false;
    workerChanged_.notify_all();
}

plat::Error VisualizerRouting::runAttempt(const ctl::ControlIdentity& build) {
    const auto path = options_.socketPath();
    if (!path) return path.error();

    // The peer check's verdict, to tell a refused server from an absent one.
    std::optional<std::int32_t> verdict;
    ctl::WallpaperControlSocket::Options socketOptions = options_.socket;
    // The wrapper records the verdict and returns it unchanged, so a failed init can be told apart
    // from a server the check refused.
    socketOptions.peerCheck = [&verdict, check = options_.socket.peerCheck](int socket, std::uint8_t* token) {
        verdict = check(socket, token);
        return *verdict;
    };
    auto opened = ctl::WallpaperControlSocket::init(*path, std::move(socketOptions));
    if (!opened) {
        if (verdict && *verdict != 0) noteRefusal(*verdict);
        return opened.error();
    }
    std::shared_ptr<ctl::WallpaperControlSocket> socket = std::move(opened).value();
    {
        std::lock_guard lock(workerMutex_);
        // The socket is published so the destructor can shut it down. The Release guard clears
        // active_ again on every return path.
        active_ = socket;
    }
    struct Release {
        VisualizerRouting& self;
        ~Release() {
            std::lock_guard lock(self.workerMutex_);
            self.active_.reset();
        }
    } release{*this};
    // This check catches a destructor that set stopping_ before active_ was published, and so had
    // no socket to shut down.
    if (stopping_.load()) return ctl::posixError(ECONNRESET);
    // Clearing the logged verdict lets a later refusal be logged again, even if it has the same
    // value.
    loggedRefusal_.reset(); // the server passed the check

    const auto welcome = socket->handshake(build, false);
    if (!welcome) return welcome.error();
    queue_->sync([&] { didConnect(socket, welcome->session, welcome->connection); });
    // With unbounded reads and no timeout, receive blocks until a frame arrives, an error occurs
    // or the socket is shut down.
    socket->setBoundedReads(false);
    (void)socket->setReceiveTimeout(std::chrono::microseconds::zero());

    for (;;) {
        auto frame = socket->receive();
        if (!frame) return frame.error();
        // Any frame kind other than an assignment ends the attempt.
        if (frame->kind != ctl::raw(ControlMessageKind::assignment)) return ctl::invalidValueError();
        const plat::Result<void> handled =
            queue_->sync([&] { return handleAssignment(frame->payload, socket); });
        if (!handled) return handled.error();
    }
}

void VisualizerRouting::noteRefusal(std::int32_t verdict) {
    // The same verdict on successive retries is logged once; only a change of verdict logs again.
    if (loggedRefusal_ == verdict) return;
    loggedRefusal_ = verdict;
    extensionLogger().error("Control socket server refused by the peer identity check (%{public}d); retrying",
                            verdict);
}

} // namespace cantovela::host
