#pragma once
// The control permit, the shared feed state and the feed thread that keeps
// the data socket connection while a permit is held.
//
// Locks: the permit lock guards the permit, the state lock guards the feed
// state; whenever both are held the permit lock is taken first. No lock is
// held across a socket call or a sleep.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sleeper.hpp"

namespace cantovela::wallpaper_runtime {

using wallpaper_wire::Frame;

inline constexpr std::size_t IDENTITY_SIZE = 32;
using Identity = std::array<std::uint8_t, IDENTITY_SIZE>;

inline constexpr std::string_view FEED_THREAD_NAME = "CantovelaWallpaperFeed";
inline constexpr std::chrono::microseconds RECEIVE_TIMEOUT{750'000};
inline constexpr std::chrono::microseconds SEND_TIMEOUT{250'000};
inline constexpr std::chrono::seconds RETRY_PAUSE{1};
inline constexpr std::int64_t FRAME_LIFETIME_NS = 750'000'000;
using wallpaper_wire::LIGHT_TRACE_MIRROR_RESERVE;

// Errors of the feed thread other than failed system calls; each is recorded
// as -1 in the feed error.
inline constexpr std::string_view FEED_ERROR_DOMAIN = "CantovelaWallpaperFeed";
enum class FeedFailure : std::int64_t {
    permit_unavailable = 1, // "Control permit unavailable"
    peer_rejected = 2,      // "Wallpaper peer identity rejected (N)"
    permission_denied = 3,  // the permit changed, or the peer is not its server
    invalid_frame = 4,      // "Invalid or stale wallpaper frame"
    invalid_envelope = 5,   // "Invalid wallpaper media envelope"
    missing_media = 6,      // "Missing wallpaper media snapshot"
    stale_delivery = 7,     // "Stale wallpaper delivery"
};

// The grant of the control channel: the control server's audit token with the
// session and connection numbers it assigned.
struct ControlPermit {
    Identity identity{};
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
    // Changes with every change of the permit, so that a grant that repeats
    // the values of one revoked in between is still a different permit.
    std::uint64_t generation = 0;

    // Same identity, session and connection; the generation is not compared.
    bool same_grant(const ControlPermit& other) const {
        return identity == other.identity && session == other.session && connection == other.connection;
    }
};

// An immutable media payload (the now-playing JSON text).
struct MediaPayload {
    std::shared_ptr<const std::uint8_t[]> bytes;
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// The latest delivery, guarded by the state lock.
struct FeedState {
    std::optional<ControlPermit> permit; // the permit `frame` was received under
    std::optional<Frame> frame;
    std::optional<std::uint64_t> last_sequence;
    std::optional<std::int64_t> received_at; // monotonic nanoseconds
    std::optional<MediaPayload> media;
    std::uint64_t media_revision = 0; // never reset

    // Forgets the delivery; media_revision keeps its value.
    void reset();
};

// Checks the peer of a freshly connected data socket. 0 accepts it and writes
// the peer's 32-byte identity to token; any other value rejects it.
using PeerCheck = std::function<std::int32_t(int socket, Identity& token)>;
using SocketPathSource = std::function<plat::Result<std::filesystem::path>()>;

struct FeedOptions {
    // Wall clock for freshness, monotonic clock for the age of frames. Null
    // means the system clocks.
    const plat::Clock* clock = nullptr;
    // The pause between connection attempts. Null means real time, cut short
    // only when the feed is destroyed.
    plat::Sleeper* sleeper = nullptr;
    // Where the data socket is; empty means the app-group container's socket.
    SocketPathSource socket_path;
    // Required.
    PeerCheck peer_check;
    // How long a delivery may take to arrive before the connection fails.
    std::chrono::microseconds receive_timeout = RECEIVE_TIMEOUT;
    // Told about every failed connection attempt with the feed error it
    // recorded, on the feed thread. Optional.
    std::function<void(const plat::Error&, std::int32_t feed_error)> on_failure;
};

// The permit, the feed state and the feed thread. One instance serves the
// exported interface for the whole process; tests make their own.
class Feed {
  public:
    explicit Feed(FeedOptions options);
    // Stops the feed thread (closing its connection) and waits for it.
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Grants (identity given) or revokes (null identity) the permit. A grant
    // equal to the held permit does nothing; any change starts the feed
    // thread if needed and forgets the stored frame and media.
    void control_permit(const std::uint8_t* identity, std::uint64_t session, std::uint64_t connection);

    // The latest frame when it was received under the current permit at most
    // 750 ms ago: its sequence, its 345 values (nothing after them is
    // touched) and the mirror reserve. False, writing nothing, for a null
    // pointer, a capacity below 345 or no such frame.
    bool copy_frame(std::uint64_t* sequence, float* values, std::size_t capacity, double* mirror_reserve);

    // The local revision of the current media with its length in bytes, or
    // 0 with length 0 when there is none. A null length returns 0.
    std::uint64_t media_revision(std::size_t* length);

    // Copies the whole current media when revision is still its revision and
    // capacity holds it; otherwise false and destination is untouched.
    bool copy_media(std::uint64_t revision, std::uint8_t* destination, std::size_t capacity);

    // 0 while streaming, the errno of the last failed socket call, or -1 for
    // any other failure.
    std::int32_t feed_error() const { return feed_error_.load(); }

    // Starts the feed thread unless it is running.
    void ensure_feed_thread();

    // The current frame, as copy_frame sees it.
    std::optional<Frame> latest_frame();

    // The permit now held.
    std::optional<ControlPermit> permit() const;

  private:
    void run_feed();
    // One connection attempt, streaming until it fails; returns the failure.
    plat::Error run_pass();
    plat::Error stream(int socket, const ControlPermit& permit);
    bool permit_is(const ControlPermit& permit) const;
    bool state_is_current(std::int64_t now) const; // state lock held
    // With a permit held: starts the feed thread and, when the state is
    // current and holds media, returns read(media, revision) under both
    // locks. False otherwise.
    template <class Read> bool read_current_media(Read read);
    void pause_before_retry();
    void stop();

    FeedOptions options_;
    const plat::Clock& clock_;

    mutable std::mutex permit_mutex_;
    std::optional<ControlPermit> permit_;
    std::uint64_t next_generation_ = 1;

    mutable std::mutex state_mutex_;
    FeedState state_;

    std::atomic<std::int32_t> feed_error_{0};
    std::atomic<bool> spawned_{false};

    std::mutex thread_mutex_;
    std::thread thread_;

    // Stopping, for the destructor: the socket being used is shut down and a
    // real-time pause is cut short.
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    int active_socket_ = -1; // guarded by stop_mutex_
};

} // namespace cantovela::wallpaper_runtime
