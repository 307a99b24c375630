#pragma once
// The two process-wide receivers of the native runtime's data feed:
// LiveMusicReceiver turns the current media payload into a LiveMusicSnapshot
// (with its decoded cover), LiveSpectrumReceiver hands out the latest spectrum
// frame and logs the feed's health. Both are polled from every surface's
// queue at once; the shared instances live until the process exits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "extension/card/now_playing.hpp"

namespace cantovela::host {

// The runtime's exported functions the receivers call. native() holds the
// real ones; tests put in their own. A receiver takes a missing entry from
// native().
struct LiveFeedFunctions {
    std::uint64_t (*mediaRevision)(std::size_t* length) = nullptr;
    std::size_t (*maxMediaBytes)() = nullptr;
    bool (*copyMedia)(std::uint64_t revision, std::uint8_t* destination, std::size_t capacity) = nullptr;
    std::size_t (*frameFloats)() = nullptr;
    bool (*copyFrame)(std::uint64_t* sequence, float* values, std::size_t capacity,
                      double* mirrorReserve) = nullptr;
    std::size_t (*bandCount)() = nullptr;
    std::size_t (*displayHeightIndex)() = nullptr;
    std::size_t (*heldIndex)() = nullptr;
    std::int32_t (*feedError)() = nullptr;

    static LiveFeedFunctions native();
};

// One spectrum frame as the scene draws it.
struct LiveSpectrumFrame {
    std::uint64_t sequence = 0;
    float opacity = 0;        // value 0
    std::vector<float> bands; // values 1 to the band count
    float displayHeight = 0;  // value at the display-height index
    double mirrorReserve = 0; // 0.13 or 0
    bool held = false;        // the value at the held index is exactly 1.0

    friend bool operator==(const LiveSpectrumFrame&, const LiveSpectrumFrame&) = default;
};

// The elements of `values` from index `from` up to, not including, `to`;
// empty when the range is empty or does not lie inside `values`.
std::vector<float> sliceFloats(std::span<const float> values, std::size_t from, std::size_t to);

// Largest side of a decoded cover, in pixels.
inline constexpr std::size_t kCoverMaxPixelSize = 1024;
// Frames longer than this many values are refused before anything is
// allocated.
inline constexpr std::size_t kMaxFrameFloats = 4096;

class LiveMusicReceiver final {
  public:
    // The process's receiver on the real runtime, made on first use and
    // never destroyed.
    static LiveMusicReceiver& shared();

    explicit LiveMusicReceiver(LiveFeedFunctions functions = LiveFeedFunctions::native());
    LiveMusicReceiver(const LiveMusicReceiver&) = delete;
    LiveMusicReceiver& operator=(const LiveMusicReceiver&) = delete;

    // The current record: decoded once per media revision, shared by every
    // caller. Always a value; no song when there is none.
    card::LiveMusicSnapshot snapshot();

  private:
    const LiveFeedFunctions functions_;
    std::mutex lock_;
    card::LiveMusicSnapshot cached_;
};

class LiveSpectrumReceiver final {
  public:
    // The process's receiver on the real runtime, made on first use and
    // never destroyed.
    static LiveSpectrumReceiver& shared();

    explicit LiveSpectrumReceiver(LiveFeedFunctions functions = LiveFeedFunctions::native());
    LiveSpectrumReceiver(const LiveSpectrumReceiver&) = delete;
    LiveSpectrumReceiver& operator=(const LiveSpectrumReceiver&) = delete;

    // The latest fresh frame, or nothing. Logs the first frame, the feed
    // going stale and resuming, and each distinct feed error once.
    std::optional<LiveSpectrumFrame> frame();

  private:
    const LiveFeedFunctions functions_;
    std::mutex stateLock_;
    bool loggedFirstFrame_ = false;
    bool reportedFresh_ = false;
    bool hasBeenFresh_ = false;
    std::int32_t lastTransportError_ = 0;
};

} // namespace cantovela::host
