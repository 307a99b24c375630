/*
 * Keeps a background thread that runs while a control permit is held. For each connection it dials
 * the data socket, matches the peer's identity against the permit and sends a hello carrying the
 * permit's session and connection. It then loops reading a frame packet, a media envelope and any
 * payload, stores each new delivery in the shared state and acknowledges it. Callers grant or
 * revoke the permit with `control_permit`, and read through `copy_frame`, `media_revision` and
 * `copy_media`, which return data only if it was received under the current permit's generation
 * within 750 ms. A failure ends the connection, records a feed error and pauses before
 * reconnecting; `stop` shuts down the active socket so the destructor can join the thread.
 */
#include "native-runtime/wallpaper-runtime/control.hpp"

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "platform/core/thread.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::wallpaper_runtime {
namespace {

namespace wire = wallpaper_wire;

plat::Error feed_failure(FeedFailure code, std::string description) {
    return plat::Error(std::string(FEED_ERROR_DOMAIN), static_cast<std::int64_t>(code),
                       std::move(description));
}

plat::Error permission_denied() {
    return feed_failure(FeedFailure::permission_denied, "permission denied");
}

// Wrapping skips 0, so the largest value is followed by 1 and a revision of 0 keeps meaning "no
// media".
std::uint64_t next_media_revision(std::uint64_t revision) {
    ++revision;
    return revision == 0 ? 1 : revision;
}

} // namespace

void FeedState::reset() {
    permit.reset();
    frame.reset();
    last_sequence.reset();
    received_at.reset();
    media.reset();
}

Feed::Feed(FeedOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : plat::systemClock()) {
    if (!options_.socket_path) options_.socket_path = [] { return wallpaper_ipc::socket_path(); };
    // The default check returns -1, rejecting every peer, so each pass then fails with
    // `peer_rejected`.
    if (!options_.peer_check) options_.peer_check = [](int, Identity&) { return std::int32_t{-1}; };
}

Feed::~Feed() {
    // `stop` comes first, so a blocked read or a real-time pause ends. Joining under
    // `thread_mutex_` keeps it from overlapping the thread's assignment in `ensure_feed_thread`.
    stop();
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
}

void Feed::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_.store(true);
        // Shutting the socket down makes a blocked read or send return. Doing it under
        // `stop_mutex_` keeps it from interleaving with `Registration` clearing the socket before
        // the descriptor is closed.
        if (active_socket_ >= 0) (void)plat::net::shutdownBoth(active_socket_);
    }
    stop_changed_.notify_all();
}

std::optional<ControlPermit> Feed::permit() const {
    std::lock_guard lock(permit_mutex_);
    return permit_;
}

void Feed::control_permit(const std::uint8_t* identity, std::uint64_t session, std::uint64_t connection) {
    std::optional<ControlPermit> requested;
    if (identity) {
        requested.emplace();
        std::memcpy(requested->identity.data(), identity, IDENTITY_SIZE);
        requested->session = session;
        requested->connection = connection;
    }

    std::lock_guard permit_lock(permit_mutex_);
    // A grant is a change when no permit is held or the grant differs; a revoke is a change only
    // if a permit is held. Repeating the same identity, session and connection does nothing and
    // keeps the generation.
    const bool changes = requested ? !permit_ || !permit_->same_grant(*requested) : permit_.has_value();
    if (!changes) return;
    if (requested) requested->generation = next_generation_++;
    permit_ = requested;
    // This also runs on a revoke; the thread then keeps failing with `permit_unavailable` until a
    // new grant.
    ensure_feed_thread();
    std::lock_guard state_lock(state_mutex_);
    // Taken after the permit lock, as the lock order requires. Readers see nothing until a
    // delivery under the new permit arrives.
    state_.reset();
}

void Feed::ensure_feed_thread() {
    // The exchange lets only one caller spawn the thread. If creation throws, the flag is cleared
    // so a later call retries, and the feed error reads -1.
    if (spawned_.exchange(true)) return;
    std::lock_guard lock(thread_mutex_);
    try {
        thread_ = std::thread([this] { run_feed(); });
    } catch (const std::system_error&) {
        spawned_.store(false);
        feed_error_.store(-1);
    }
}

bool Feed::state_is_current(std::int64_t now) const {
    // Comparing generations rejects state from a permit that was revoked and then re-granted with
    // identical values.
    if (!permit_ || !state_.permit || state_.permit->generation != permit_->generation) return false;
    if (!state_.received_at) return false;
    // A clock that moves backwards counts as age 0. For example, received at 1,000,000,000 and now
    // 1,750,000,000 gives an age of 750 ms, which is still current; one nanosecond later it is
    // not.
    const std::int64_t elapsed = now > *state_.received_at ? now - *state_.received_at : 0;
    return elapsed <= FRAME_LIFETIME_NS;
}

std::optional<Frame> Feed::latest_frame() {
    std::lock_guard permit_lock(permit_mutex_);
    if (!permit_) return std::nullopt;
    std::lock_guard state_lock(state_mutex_);
    if (!state_is_current(clock_.monotonicNanoseconds()) || !state_.frame) return std::nullopt;
    return state_.frame;
}

bool Feed::copy_frame(std::uint64_t* sequence, float* values, std::size_t capacity, double* mirror_reserve) {
    // Bad arguments return before the thread is started.
    if (capacity < wire::FRAME_VALUES || !sequence || !values || !mirror_reserve) return false;
    ensure_feed_thread();
    const std::optional<Frame> frame = latest_frame();
    if (!frame) return false;
    *sequence = frame->sequence;
    std::memcpy(values, frame->values.data(), wire::FRAME_VALUES * sizeof(float));
    *mirror_reserve = frame->reserves_mirror() ? LIGHT_TRACE_MIRROR_RESERVE : 0.0;
    return true;
}

template <class Read> bool Feed::read_current_media(Read read) {
    std::lock_guard permit_lock(permit_mutex_);
    if (!permit_) return false;
    ensure_feed_thread();
    std::lock_guard state_lock(state_mutex_);
    if (!state_is_current(clock_.monotonicNanoseconds()) || !state_.media) return false;
    // The callback runs under both locks, so the media cannot be replaced during the copy.
    return read(*state_.media, state_.media_revision);
}

std::uint64_t Feed::media_revision(std::size_t* length) {
    if (!length) return 0;
    std::uint64_t revision = 0;
    std::size_t size = 0;
    // When nothing is current the callback never runs, and 0 is returned with a length of 0.
    read_current_media([&](const MediaPayload& media, std::uint64_t current) {
        revision = current;
        size = media.size;
        return true;
    });
    *length = size;
    return revision;
}

bool Feed::copy_media(std::uint64_t revision, std::uint8_t* destination, std::size_t capacity) {
    if (!destination) return false;
    return read_current_media([&](const MediaPayload& media, std::uint64_t current) {
        // A revision mismatch means the media changed after the caller read its length, so nothing
        // is copied.
        if (revision != current || capacity < media.size) return false;
        std::memcpy(destination, media.bytes.get(), media.size);
        return true;
    });
}

bool Feed::permit_is(const ControlPermit& permit) const {
    std::lock_guard lock(permit_mutex_);
    return permit_ && permit_->generation == permit.generation;
}

void Feed::run_feed() {
    // An unnamed feed thread works just as well.
    (void)plat::setCurrentThreadName(FEED_THREAD_NAME);
    // Stopping is rechecked after each pass, so a failure caused by `stop`'s shutdown is neither
    // recorded nor reported.
    while (!stopping_.load()) {
        const plat::Error failure = run_pass();
        if (stopping_.load()) break;
        const std::int32_t error = plat::net::systemErrorNumber(failure);
        feed_error_.store(error);
        if (options_.on_failure) options_.on_failure(failure, error);
        pause_before_retry();
    }
}

void Feed::pause_before_retry() {
    // An injected sleeper is not woken by `stop`, so the destructor waits out its pause.
    if (options_.sleeper) {
        options_.sleeper->sleepFor(RETRY_PAUSE);
        return;
    }
    std::unique_lock lock(stop_mutex_);
    // The predicate covers spurious wakeups and a stop that arrived before the wait began.
    stop_changed_.wait_for(lock, RETRY_PAUSE, [this] { return stopping_.load(); });
}

plat::Error Feed::run_pass() {
    std::optional<ControlPermit> permit;
    {
        std::lock_guard lock(permit_mutex_);
        // The permit is copied so that no lock is held during the socket calls below.
        permit = permit_;
    }
    if (!permit) return feed_failure(FeedFailure::permit_unavailable, "Control permit unavailable");

    const plat::Result<std::filesystem::path> path = options_.socket_path();
    if (!path) return path.error();
    plat::Result<plat::UniqueFd> connected = plat::net::connectUnix(*path);
    if (!connected) return connected.error();
    const plat::UniqueFd socket = std::move(connected).value();

    // While registered, destroying the feed shuts the socket down; the
    // registration ends before the descriptor is closed.
    struct Registration {
        Feed& feed;
        bool active = false;
        Registration(Feed& f, int fd) : feed(f) {
            std::lock_guard lock(feed.stop_mutex_);
            // If `stop` has already run, the socket is not registered and the pass ends. Otherwise
            // a later `stop` can shut this socket down.
            if (feed.stopping_.load()) return;
            feed.active_socket_ = fd;
            active = true;
        }
        // Runs before `socket` closes, because `registration` is declared after it and locals are
        // destroyed in reverse order.
        ~Registration() {
            std::lock_guard lock(feed.stop_mutex_);
            feed.active_socket_ = -1;
        }
    } registration(*this, socket.get());
    if (!registration.active) return permission_denied();

    Identity token{};
    const std::int32_t verdict = options_.peer_check(socket.get(), token);
    if (verdict != 0)
        return feed_failure(FeedFailure::peer_rejected,
                            "Wallpaper peer identity rejected (" + std::to_string(verdict) + ")");
    // Even an accepted peer must carry the identity the permit names.
    if (token != permit->identity) return permission_denied();

    if (auto r = plat::net::setReceiveTimeout(socket.get(), options_.receive_timeout); !r) return r.error();
    if (auto r = plat::net::setSendTimeout(socket.get(), SEND_TIMEOUT); !r) return r.error();

    const auto hello = wire::FeedHello{permit->session, permit->connection}.encode();
    const std::span<const std::uint8_t> hello_bytes(hello);
    // The 24-byte hello goes out as three 8-byte sends, at offsets 0, 8 and 16.
    for (std::size_t offset = 0; offset < hello_bytes.size(); offset += 8)
        if (auto r = plat::net::sendAll(socket.get(), hello_bytes.subspan(offset, 8)); !r) return r.error();

    feed_error_.store(0);
    {
        std::lock_guard permit_lock(permit_mutex_);
        // The permit may have changed during the handshake. The state is cleared so this
        // connection's deliveries start from nothing.
        if (!permit_ || permit_->generation != permit->generation) return permission_denied();
        std::lock_guard state_lock(state_mutex_);
        state_.reset();
    }
    return stream(socket.get(), *permit);
}

plat::Error Feed::stream(int socket, const ControlPermit& permit) {
    wire::Packet packet;
    std::array<std::uint8_t, wire::MediaEnvelope::SIZE> envelope_bytes;
    // `delivered` becomes true after the first acknowledgement; until then an empty envelope is
    // refused.
    bool delivered = false;
    // The revision of the media this connection has stored last.
    std::uint64_t previous_revision = 0;

    for (;;) {
        // Checked on every iteration, so a revoked or replaced permit ends the connection before
        // the next packet is read.
        if (!permit_is(permit)) return permission_denied();

        if (auto r = plat::net::readExact(socket, packet); !r) return r.error();
        const std::optional<Frame> frame = Frame::decode(packet);
        // Freshness is checked on arrival and again at 651, after a payload read that may have
        // taken time.
        if (!frame || !wallpaper_ipc::packet_is_fresh(packet, clock_))
            return feed_failure(FeedFailure::invalid_frame, "Invalid or stale wallpaper frame");

        if (auto r = plat::net::readExact(socket, envelope_bytes); !r) return r.error();
        const std::optional<wire::MediaEnvelope> envelope = wire::MediaEnvelope::decode(envelope_bytes);
        if (!envelope) return feed_failure(FeedFailure::invalid_envelope, "Invalid wallpaper media envelope");

        std::optional<MediaPayload> payload;
        // A non-empty payload is read into a new buffer. An empty envelope is accepted only after
        // a delivery, and only with the revision of the media this connection last stored; for
        // example, an empty first envelope fails with `missing_media`.
        if (envelope->length > 0) {
            std::shared_ptr<std::uint8_t[]> bytes =
                std::make_shared_for_overwrite<std::uint8_t[]>(envelope->length);
            if (auto r = plat::net::readExact(socket, {bytes.get(), envelope->length}); !r) return r.error();
            payload = MediaPayload{std::move(bytes), envelope->length};
        } else if (!delivered || envelope->revision != previous_revision) {
            return feed_failure(FeedFailure::missing_media, "Missing wallpaper media snapshot");
        }

        if (!wallpaper_ipc::packet_is_fresh(packet, clock_))
            return feed_failure(FeedFailure::stale_delivery, "Stale wallpaper delivery");
        if (!permit_is(permit)) return permission_denied();

        std::optional<MediaPayload> replaced;
        {
            std::lock_guard state_lock(state_mutex_);
            const std::int64_t now = clock_.monotonicNanoseconds();
            // A repeat is the same generation and the same sequence as the last stored frame.
            const bool repeat = state_.permit && state_.permit->generation == permit.generation &&
                                state_.last_sequence == frame->sequence;
            // A repeated frame stores nothing, and its payload is dropped: the
            // connection's revision stays that of the media actually stored,
            // so a later empty envelope can only confirm that media.
            if (!repeat) {
                state_.last_sequence = frame->sequence;
                state_.frame = *frame;
                state_.received_at = now;
                state_.permit = permit;
                if (payload) {
                    // The old payload is moved out here and released at 676, after the state lock
                    // is dropped.
                    replaced = std::exchange(state_.media, std::move(payload));
                    // The local revision counts stored payloads and is independent of the
                    // envelope's revision.
                    state_.media_revision = next_media_revision(state_.media_revision);
                    previous_revision = envelope->revision;
                }
            }
        }
        replaced.reset();

        const auto acknowledgement = wire::Acknowledgement::for_packet(packet);
        // Repeated frames are acknowledged too, since every delivery that passes the checks gets a
        // reply.
        if (auto r = plat::net::sendAll(socket, acknowledgement); !r) return r.error();
        delivered = true;
    }
}

} // namespace cantovela::wallpaper_runtime
