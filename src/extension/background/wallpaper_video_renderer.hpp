#pragma once
// WallpaperVideoRenderer: the shared player of one staged background video.
//
// One renderer per file path: every background layer showing that video
// attaches its video layer to the same renderer, so one player and one
// decoder serve all displays. It plays muted and in a loop, and pulls frames
// at 30 Hz only while some attachment is active. Frames (BGRA8 images) go
// into the attached layers' frame slots (plat::FrameSlot) and into `latest`,
// which the background layer and the two luminance samplers read. A load
// that fails in a way that may pass (failureMayPass: descriptors or memory
// running out, a library that cannot be loaded yet) is tried again a second
// later, for as long as the renderer lives.
//
// Threads:
// - The renderer has its own serial queue; attachments, the player, the
//   timer, loop restarts and seek completions live on it.
// - attach() and detach() wait for the queue (callers: surface queues);
//   setActive() does not. Nothing on the queue ever waits for a caller.
// - `latest` and its revision are guarded by frameLock: latestFrame() and
//   the samplers copy the reference under it and read pixels after.
// - The last reference may be dropped on any thread, the renderer's own
//   queue included (a timer tick holding it): teardown never waits for the
//   queue and never joins a thread from it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/background/wallpaper_asset_lease.hpp"
#include "extension/background/sampling_records.hpp"
#include "platform/core/encoding.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::background {

class WallpaperVideoRenderer final : public std::enable_shared_from_this<WallpaperVideoRenderer> {
  public:
    using Lease = WallpaperAssetLeaseRef;

    // The live renderer for the file URL `url`, else a new one playing it
    // from `lease` (or from a lease taken now when none is given; a given
    // lease is not used when a live renderer exists). Nothing when no lease
    // can be had. Any thread.
    static std::shared_ptr<WallpaperVideoRenderer> shared(const Url& url, Lease lease);

    ~WallpaperVideoRenderer();
    WallpaperVideoRenderer(const WallpaperVideoRenderer&) = delete;
    WallpaperVideoRenderer& operator=(const WallpaperVideoRenderer&) = delete;

    // Records `layer` (its frame slot; the layer itself is never touched)
    // and shows the latest frame in it at once, active or not. Waits for
    // the queue.
    plat::Uuid attach(const std::shared_ptr<plat::FrameSlotLayer>& layer, bool active);
    // Does not wait. Unknown tokens and unchanged flags change nothing.
    void setActive(bool active, const plat::Uuid& token);
    // Waits for the queue. The slot keeps the last frame it received.
    void detach(const plat::Uuid& token);

    // 8 x 8 luminances of `rect` (fractions of the frame, origin at the
    // bottom left), bottom row of cells first, four taps per cell. Nothing
    // without a frame.
    std::optional<std::array<float, 64>> luminanceGrid(const plat::Rect& rect) const;
    // Brightness and variation of 5 x 5 pixels of `rect` (fractions of the
    // frame, origin at the top left). A non-finite coordinate clamps to
    // pixel 0. Nothing without a frame.
    std::optional<WallpaperContrastSample> luminanceStatistics(const plat::Rect& rect) const;

    // `latest` and `frameRevision`, read together under frameLock. Any thread.
    struct LatestFrame {
        plat::ImageRef image; // BGRA8, or null before the first frame
        std::uint64_t revision = 0;
    };
    LatestFrame latestFrame() const;

    // What the queue's state says now (waits for the queue; never call it
    // from the queue). For tests, benchmarks and diagnostics.
    struct State {
        std::size_t attachments = 0;
        std::size_t activeAttachments = 0;
        bool hasPlayer = false;
        bool timerRunning = false;
        bool looping = false;
        double duration = 0;
        double offset = 0;
        std::uint64_t frames = 0;
        std::uint64_t loops = 0;
        double presentedTime = 0;
        double playerRate = 0; // 0 without a player
    };
    State state() const;

    const Url& url() const { return url_; }
    const Lease& assetLease() const { return assetLease_; }
    const std::shared_ptr<plat::dispatch::Queue>& queue() const { return queue_; }

    // Entries of the shared table, live or not yet pruned.
    static std::size_t cacheEntryCount();

  private:
    struct Playback; // the media objects (player, output, end-of-item hook)
    struct Attachment {
        plat::FrameSlotRef slot;
        bool active = false;
    };

    WallpaperVideoRenderer(Url url, Lease lease);
    // Opens the asset and makes the player on the utility executor; a
    // failure is logged on the first try only.
    void loadAsset(bool firstTry);
    void configurePlayer(std::shared_ptr<Playback> playback);
    void reconcilePlayback();
    void pullFrame();
    static void present(const plat::ImageRef& frame, const std::vector<plat::FrameSlotRef>& slots);
    void itemDidPlayToEnd();
    void restartLoop();
    void finishLoopSeek(bool finished);

    const Url url_;
    const Lease assetLease_;
    const std::shared_ptr<plat::dispatch::Queue> queue_;
    // Queue only.
    std::map<plat::Uuid, Attachment> layers_;
    std::shared_ptr<Playback> playback_;
    std::shared_ptr<plat::dispatch::Timer> timer_;
    double duration_ = 0;
    double offset_ = 0;
    bool looping_ = false;
    std::uint64_t frames_ = 0;
    std::uint64_t loops_ = 0;
    double presentedTime_ = 0;
    // Under frameLock_.
    mutable std::mutex frameLock_;
    plat::ImageRef latest_;
    std::uint64_t frameRevision_ = 0;
};

} // namespace cantovela::background
