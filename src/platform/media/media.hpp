#pragma once
// Video files on FFmpeg: assets (what a video file holds), a muted player
// with a video output that hands out decoded frames by item time, and
// first-frame posters.
//
// Every read goes through a descriptor the caller opened (a lease on a staged
// file): bytes are read with pread from offset 0, never by path, so a file
// swapped in at the path afterwards is never read. Each asset keeps its own
// duplicate of the descriptor (the same open file) for as long as it or a
// player or poster made from it lives.
//
// Only MP4/QuickTime containers with H.264, HEVC or ProRes video are opened.
// The declared size of every video track is checked against the caps before
// any decoder opens; audio is never decoded. Decoded frames are checked again.
//
// Frames and posters are shared immutable images of kFramePixelFormat, with
// the track's display-matrix rotation applied.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/graphics/image.hpp"

namespace plat::media {

inline constexpr std::string_view kErrorDomain = "plat.media";

enum class MediaError : std::int64_t {
    unreadable = 1,      // the descriptor cannot be read or is not a regular file (the file error underneath)
    unsupported = 2,     // not an MP4/QuickTime file, or a video codec other than H.264, HEVC, ProRes
    corrupt = 3,         // the container or the stream is malformed or truncated
    tooLarge = 4,        // a declared or decoded size over the caps, too many streams, a packet too large
    noVideoTrack = 5,    // a player or poster asked of a file without a video track
    invalidDuration = 6, // a player asked of a video whose duration is not a positive finite number
    timedOut = 7,        // the time budget of an open or a first-frame decode ran out
    decodeFailed = 8,    // the decoder could not be opened or gave no frame
    invalidArgument = 9, // a bad descriptor, a poster size of 0, ...
    cancelled = 10,      // the caller stopped a poster's decode (PosterOptions::shouldStop)
};

// Largest side of a video, in pixels.
inline constexpr int kMaxVideoSide = 8192;
// Largest picture of a video, in pixels (8192 x 4320).
inline constexpr std::int64_t kMaxVideoPixels = std::int64_t{8192} * 4320;

// Pixel format of every frame and poster: BGRA8 (Cairo's ARGB32 on a
// little-endian machine), alpha 255.
inline constexpr PixelFormat kFramePixelFormat = PixelFormat::bgra8Premultiplied;

// Bounds on what a file may make us do. The defaults suit staged wallpaper
// videos; tests and fuzzing use smaller ones.
struct Limits {
    int maxSide = kMaxVideoSide;
    std::int64_t maxPixels = kMaxVideoPixels;
    std::size_t maxStreams = 16;
    std::size_t maxPacketBytes = std::size_t{64} << 20;
    // A longer duration counts as not numeric.
    double maxDurationSeconds = 24.0 * 3600.0;
    // Wall time allowed for opening and reading the header.
    std::chrono::milliseconds probeTimeout{3000};
    // Wall time allowed for a poster's decode of the first frame, and for each
    // seek of a player to find its first frame.
    std::chrono::milliseconds firstFrameTimeout{5000};
    // Packets read while looking for one frame before giving up.
    std::size_t maxPacketsPerFrame = 4096;
};

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class Asset;
using AssetRef = std::shared_ptr<const Asset>;

// What one video file holds, read once at open. Immutable.
class Asset {
  public:
    // Reads the file's header through `fd` (not taken: the asset keeps a
    // duplicate). Fails with a MediaError when the file cannot be read, is not
    // a supported container, declares a video larger than the caps or more
    // streams than allowed, or the probe runs out of time. A file without a
    // video track opens: hasVideoTrack() is false.
    static Result<AssetRef> open(int fd, const Limits& limits = {});

    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;
    ~Asset();

    bool hasVideoTrack() const { return videoStream_ >= 0; }
    // Seconds; absent when the file gives none, or it is not finite, not above
    // 0 or above limits.maxDurationSeconds.
    std::optional<double> duration() const { return duration_; }
    // The video track's size as stored, before rotation. (0, 0) without one.
    PixelSize naturalSize() const { return natural_; }
    // Clockwise quarter turn the display matrix asks for: 0, 90, 180 or 270.
    int rotation() const { return rotation_; }
    // Size of the frames this module hands out: naturalSize turned by rotation.
    PixelSize presentationSize() const {
        return rotation_ % 180 == 0 ? natural_ : PixelSize{natural_.height, natural_.width};
    }
    // Frames per second the track declares; 0 when unknown.
    double nominalFrameRate() const { return frameRate_; }
    // "h264", "hevc" or "prores"; empty without a video track.
    const std::string& codecName() const { return codec_; }
    const Limits& limits() const { return limits_; }
    // The asset's own duplicate of the descriptor.
    int descriptor() const { return fd_; }

  private:
    Asset() = default;
    friend struct AssetAccess;
    int fd_ = -1;
    Limits limits_;
    int videoStream_ = -1;
    std::optional<double> duration_;
    PixelSize natural_;
    int rotation_ = 0;
    double frameRate_ = 0;
    std::string codec_;
};

struct PosterOptions {
    // The poster fits inside this box (after rotation), keeping its aspect
    // ratio; a smaller video is not enlarged. Both at least 1.
    PixelSize maximumSize{2048, 2048};
    bool appliesRotation = true;
    // When given, the decode gives up at this time (MediaError::timedOut)
    // instead of after the asset's firstFrameTimeout. A poster finished after
    // it is dropped, so none ever arrives late.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    // Asked on the calling thread while the poster is made: by FFmpeg's
    // interrupt callback and before every read, and between packets. Once it
    // answers true the decode stops at the next of these points and the call
    // fails with MediaError::cancelled. It may read a flag another thread
    // sets.
    std::function<bool()> shouldStop{};
};

// The frame at time zero, scaled to fit options.maximumSize. Synchronous:
// call it off any queue that must stay responsive. Bounded by the asset's
// limits (firstFrameTimeout, maxPacketsPerFrame), or by options.deadline and
// options.shouldStop.
Result<ImageRef> firstFramePoster(const AssetRef& asset, const PosterOptions& options = {});

// A decoded frame: the picture and its time in the item, in seconds.
struct VideoFrame {
    ImageRef image;
    double itemTime = 0;
};

struct PlayerOptions {
    // Host time source: itemTime(hostTime) and rate changes read mediaTime().
    // Must outlive the player. Defaults to the system clock.
    const Clock* clock = nullptr;
    // Frames decoded and converted ahead of the current time (1 to 16).
    std::size_t framesAhead = 4;
    // Decoder threads (1 keeps a player to one core).
    int decoderThreads = 1;
};

// A muted player of one asset with its video output. At the end of the item
// it stays on the last frame, keeps its rate and notifies the end observers;
// seekToZero starts the item again (a loop). Playback starts paused.
//
// The player's own thread demuxes, decodes and converts frames a few ahead
// of the current item time; the output calls only take the frame due, so
// they are cheap enough for a display tick.
//
// Thread safety: every call may come from any thread. Observers and seek
// completions run on the player's thread; they must be short and must not
// wait for another thread that may be calling into this player.
// Ending the player (dropping the last reference) never waits for its thread,
// so it may happen on any thread, callbacks included; once the destructor has
// returned no callback starts or runs. The thread closes its files shortly
// after.
class Player {
  public:
    using EndObserver = std::function<void()>;
    using SeekCompletion = std::function<void(bool finished)>;
    using ObserverToken = std::uint64_t;

    // Fails when the asset has no video track (noVideoTrack), no numeric
    // duration (invalidDuration), or the decoder cannot be opened.
    static Result<std::shared_ptr<Player>> make(const AssetRef& asset, const PlayerOptions& options = {});

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();

    const AssetRef& asset() const { return asset_; }
    // The item's duration in seconds (the asset's).
    double duration() const;
    // Always true: audio is never decoded.
    bool isMuted() const { return true; }

    // Playback rate: 0 paused, 1 normal speed; negative or non-finite rates
    // are ignored. Changing the rate keeps the current item time.
    void setRate(double rate);
    double rate() const;
    void play() { setRate(1.0); }
    void pause() { setRate(0.0); }
    void playImmediately(double rate) { setRate(rate); }

    // Current item time on the player's clock.
    double currentTime() const;

    // Starts the item again from time zero. The item time holds at zero until
    // the first frame is decoded; then `completion(true)` runs. A seek that
    // another seek replaces completes with false. Completions still pending
    // when the player ends are dropped uncalled.
    void seekToZero(SeekCompletion completion = {});

    // End of item: runs once each time the item time reaches the duration
    // while playing (again after each seek).
    ObserverToken addEndObserver(EndObserver observer);
    // After this returns the observer neither starts nor runs (unless called
    // from the observer itself).
    void removeEndObserver(ObserverToken token);

    // Video output.
    // Item time at a host time (seconds on the clock's mediaTime()): the
    // current item time advanced by the rate, held within [0, duration].
    double itemTime(double hostTime) const;
    // Whether a frame due at that item time has not been handed out yet.
    bool hasNewPixelBuffer(double itemTime) const;
    // The latest frame due at that item time (frames before it are dropped);
    // absent when none is due or it was handed out already.
    std::optional<VideoFrame> copyPixelBuffer(double itemTime);

    // Frames converted since the player was made (for tests and statistics).
    std::uint64_t framesDecoded() const;

    struct State; // shared with the player's thread

  private:
    Player() = default;
    AssetRef asset_;
    std::shared_ptr<State> state_;
};

} // namespace plat::media
