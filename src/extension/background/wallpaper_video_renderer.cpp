/*
 * Keeps one video renderer per file URL in a process-wide table of weak references, and drives
 * each one's playback from its own serial queue. shared() creates a renderer and starts loadAsset
 * on the utility executor; a finished Playback is handed to the queue, where configurePlayer
 * installs the end-of-item hook and reconcilePlayback starts or stops the 30 Hz timer depending on
 * whether any attachment is active. Each tick, pullFrame copies a new pixel buffer, stores it as
 * latest_ under frameLock_ and presents it to the active slots. End of item seeks back to zero and
 * advances offset_. The two samplers read only latest_.
 */
#include "extension/background/wallpaper_video_renderer.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/background/wallpaper_background.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/log.hpp"
#include "platform/dispatch/utility.hpp"
#include "platform/media/media.hpp"

namespace cantovela::background {

namespace {

constexpr const char* kQueueLabel = "com.orelin.Cantovela.wallpaper.video";
constexpr const char* kUnavailable = "Wallpaper video unavailable; using background fallback";
constexpr double kFrameInterval = 1.0 / 30.0;
// A load that failed in a way that may pass is tried again this much later.
constexpr double kLoadRetryInterval = 1.0;
constexpr auto kFrameLeeway = std::chrono::milliseconds(2);

// The shared table: file URL text to renderer, never keeping one alive.
struct RendererTable {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<WallpaperVideoRenderer>> entries;
};

RendererTable& rendererTable() {
    static RendererTable* table = new RendererTable(); // never destroyed: renderers may outlive main
    return *table;
}

// Pixel index for a sampled coordinate `v` (in pixels) of a side of `n`
// pixels: clamped to the side; a value that is not finite gives 0.
std::size_t clampedIndex(double v, std::size_t n) {
    // Negative values, NaN and both infinities all give 0, so +infinity also lands on pixel 0
    // rather than n - 1. n must be at least 1, which the samplers ensure through sampleable().
    // Example with n = 5: v = 2.7 truncates to 2, and v = 7.9 clamps to 4.
    if (!std::isfinite(v) || v <= 0) return 0;
    const double last = double(n - 1);
    if (v >= last) return n - 1;
    return static_cast<std::size_t>(v);
}

// Luminance of the BGRA pixel at (column, row).
template <class T> T bgraLuminance(const plat::Image& image, std::size_t column, std::size_t row) {
    const std::uint8_t* p = image.row(row) + column * 4;
    // In BGRA bytes 2, 1 and 0 are red, green and blue, so they are passed to pixelLuminance in
    // RGB order.
    return pixelLuminance<T>(p[2], p[1], p[0]);
}

// A frame the samplers can read: BGRA8 with at least one pixel.
bool sampleable(const plat::ImageRef& image) {
    return image && image->format() == plat::PixelFormat::bgra8Premultiplied && image->width() > 0 &&
           image->height() > 0 && !image->pixels().empty();
}

} // namespace

// The media objects of a configured renderer. Ending it removes the
// end-of-item observer and pauses; dropping the player never waits for its
// thread, so this may run on any thread, the renderer's queue included.
struct WallpaperVideoRenderer::Playback {
    std::shared_ptr<plat::media::Player> player;
    std::optional<plat::media::Player::ObserverToken> endObserver;

    ~Playback() {
        if (!player) return;
        if (endObserver) player->removeEndObserver(*endObserver);
        player->pause();
    }
};

// --- Shared factory ---------------------------------------------------------

std::shared_ptr<WallpaperVideoRenderer> WallpaperVideoRenderer::shared(const Url& url, Lease lease) {
    RendererTable& table = rendererTable();
    // The key is the absolute URL text, so two Url values with the same text share one renderer.
    const std::string key = url.absoluteString();
    std::lock_guard guard(table.lock);
    // A live renderer wins; a lease passed in by the caller is then dropped unused.
    if (auto it = table.entries.find(key); it != table.entries.end())
        if (auto live = it->second.lock()) return live;
    // Dead entries are pruned only on this miss path, which is why cacheEntryCount can count
    // entries that are no longer live.
    std::erase_if(table.entries, [](const auto& entry) { return entry.second.expired(); });
    if (!lease) lease = WallpaperAssetLease::make(url);
    if (!lease) return nullptr;
    // The constructor is private, so make_shared cannot reach it. loadAsset only posts work, so
    // calling it while the table lock is held blocks nothing. weak_from_this inside loadAsset
    // works because this shared_ptr already owns the object.
    std::shared_ptr<WallpaperVideoRenderer> renderer(new WallpaperVideoRenderer(url, std::move(lease)));
    table.entries[key] = renderer;
    renderer->loadAsset(true);
    return renderer;
}

std::size_t WallpaperVideoRenderer::cacheEntryCount() {
    RendererTable& table = rendererTable();
    std::lock_guard guard(table.lock);
    return table.entries.size();
}

WallpaperVideoRenderer::WallpaperVideoRenderer(Url url, Lease lease)
    : url_(std::move(url)), assetLease_(std::move(lease)),
      queue_(plat::dispatch::Queue::create(kQueueLabel)) {}

WallpaperVideoRenderer::~WallpaperVideoRenderer() {
    // Neither step waits: cancel never waits for a running tick, and the
    // player ends without joining its thread. The lease closes after them.
    if (timer_) timer_->cancel();
    timer_.reset();
    playback_.reset();
}

// --- Loading ------------------------------------------------------------------

void WallpaperVideoRenderer::loadAsset(bool firstTry) {
    // The work captures only a weak renderer, so a pending load never keeps the renderer alive. It
    // also holds its own reference to the lease, so the descriptor stays usable even if the
    // renderer is dropped mid-load.
    std::weak_ptr<WallpaperVideoRenderer> weak = weak_from_this();
    plat::dispatch::utility().async([weak, lease = assetLease_, firstTry] {
        // Logged once; a failure that may pass is tried again a second later
        // for as long as the renderer lives.
        const auto failed = [&](const plat::Error& error) {
            if (firstTry) backgroundLogger().error(kUnavailable);
            // A failure that will not pass ends loading for good, and the renderer stays without a
            // player.
            if (!failureMayPass(error)) return;
            // The retry runs on the renderer's queue after kLoadRetryInterval and holds only a
            // weak reference, so dropping the renderer ends the retry chain.
            if (auto self = weak.lock())
                self->queue_->asyncAfter(plat::dispatch::fromSeconds(kLoadRetryInterval), [weak] {
                    if (auto renderer = weak.lock()) renderer->loadAsset(false);
                });
        };
        auto asset = plat::media::Asset::open(lease->descriptor());
        if (!asset) return failed(asset.error());
        // No video track, or no usable duration: no player, and no line.
        if (!(*asset)->hasVideoTrack() || !(*asset)->duration()) return;
        // This check skips building a player for a renderer that is already gone.
        if (weak.expired()) return;
        plat::media::PlayerOptions options;
        options.clock = &plat::systemClock();
        auto player = plat::media::Player::make(*asset, options);
        if (!player) return failed(player.error());
        auto playback = std::make_shared<Playback>();
        playback->player = std::move(*player);
        // The renderer may have died while the player was being made; returning here drops the
        // Playback, and its destructor pauses the player on this thread.
        auto self = weak.lock();
        if (!self) return;
        // playback_ and the other playback state are touched only on the queue, so the handover
        // happens there.
        self->queue_->async([weak, playback = std::move(playback)]() mutable {
            if (auto renderer = weak.lock()) renderer->configurePlayer(std::move(playback));
        });
    });
}

void WallpaperVideoRenderer::configurePlayer(std::shared_ptr<Playback> playback) {
    // If a player is already configured, the new Playback is discarded, and its destructor pauses
    // it.
    if (playback_) return;
    duration_ = playback->player->duration();
    std::weak_ptr<WallpaperVideoRenderer> weak = weak_from_this();
    // The observer holds the queue only weakly, so the player's hook does not keep the queue
    // alive.
    std::weak_ptr<plat::dispatch::Queue> weakQueue = queue_;
    // Runs on the player's thread: hop onto the queue without waiting.
    playback->endObserver = playback->player->addEndObserver([weak, weakQueue] {
        if (auto queue = weakQueue.lock())
            queue->async([weak] {
                if (auto renderer = weak.lock()) renderer->itemDidPlayToEnd();
            });
    });
    playback_ = std::move(playback);
    // Playback starts at once if attachments are already active.
    reconcilePlayback();
}

// --- Playback -------------------------------------------------------------------

void WallpaperVideoRenderer::reconcilePlayback() {
    if (!playback_) {
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    bool anyActive = false;
    for (const auto& [token, attachment] : layers_)
        anyActive = anyActive || attachment.active;
    // While any attachment is active the player runs at rate 1. The timer fires immediately and
    // then every 1/30 s, with 2 ms leeway.
    if (anyActive) {
        // The rate is left alone during a loop seek; finishLoopSeek reconciles again once the seek
        // completes.
        if (!looping_ && playback_->player->rate() != 1.0) playback_->player->playImmediately(1.0);
        if (!timer_) {
            std::weak_ptr<WallpaperVideoRenderer> weak = weak_from_this();
            timer_ = plat::dispatch::Timer::start(queue_, plat::dispatch::Duration::zero(),
                                                  plat::dispatch::fromSeconds(kFrameInterval), kFrameLeeway,
                                                  [weak] {
                                                      if (auto renderer = weak.lock()) renderer->pullFrame();
                                                  });
        }
        return;
    }
    // With no active attachment the player pauses and the timer stops; every slot keeps the last
    // frame it received.
    playback_->player->pause();
    if (timer_) timer_->cancel();
    timer_.reset();
}

void WallpaperVideoRenderer::pullFrame() {
    // Ticks that arrive during a loop seek are ignored.
    if (looping_ || !playback_) return;
    std::vector<plat::FrameSlotRef> slots;
    bool anyActive = false;
    for (const auto& [token, attachment] : layers_) {
        // Only active attachments receive frames. An active attachment without a slot still counts
        // toward anyActive.
        if (!attachment.active) continue;
        anyActive = true;
        if (attachment.slot) slots.push_back(attachment.slot);
    }
    if (!anyActive) return;
    plat::media::Player& player = *playback_->player;
    const double itemTime = player.itemTime(plat::systemClock().mediaTime());
    // The tick maps the current host media time to item time. When that time is not finite, or
    // there is no new buffer, the tick presents nothing and frameRevision_ stays unchanged.
    if (!std::isfinite(itemTime) || !player.hasNewPixelBuffer(itemTime)) return;
    std::optional<plat::media::VideoFrame> frame = player.copyPixelBuffer(itemTime);
    if (!frame || !frame->image) return;
    {
        std::lock_guard guard(frameLock_);
        latest_ = frame->image;
        // The revision rises once per stored frame, so readers can detect a new image by comparing
        // numbers.
        ++frameRevision_;
    }
    // Slots are presented to outside frameLock_, so samplers are not held up by presentation.
    present(frame->image, slots);
    // Presented time runs on across loops. Example: duration 12 s, two loops done (offset_ = 24),
    // frame item time 3.5 s, giving 27.5 s. The frame's own time is used when it is finite.
    presentedTime_ = offset_ + (std::isfinite(frame->itemTime) ? frame->itemTime : itemTime);
    ++frames_;
}

void WallpaperVideoRenderer::present(const plat::ImageRef& frame,
                                     const std::vector<plat::FrameSlotRef>& slots) {
    if (!frame) return;
    for (const auto& slot : slots)
        slot->present(frame);
}

// --- Looping --------------------------------------------------------------------

void WallpaperVideoRenderer::itemDidPlayToEnd() {
    restartLoop();
}

void WallpaperVideoRenderer::restartLoop() {
    // A second end notice while a seek is in flight is ignored.
    if (!playback_ || looping_) return;
    looping_ = true;
    // offset_ grows by one duration per loop, so presentedTime_ never jumps backwards.
    offset_ += duration_;
    ++loops_;
    std::weak_ptr<WallpaperVideoRenderer> weak = weak_from_this();
    std::weak_ptr<plat::dispatch::Queue> weakQueue = queue_;
    // The seek completion can arrive off the queue; it hops onto the queue through weak
    // references, without waiting.
    playback_->player->seekToZero([weak, weakQueue](bool finished) {
        if (auto queue = weakQueue.lock())
            queue->async([weak, finished] {
                if (auto renderer = weak.lock()) renderer->finishLoopSeek(finished);
            });
    });
}

void WallpaperVideoRenderer::finishLoopSeek(bool finished) {
    // looping_ is cleared whether or not the seek finished, but only a finished seek resumes
    // playback here. Otherwise the player waits for the next attach, setActive or detach to
    // reconcile.
    looping_ = false;
    if (finished) reconcilePlayback();
}

// --- Attachments ------------------------------------------------------------------

plat::Uuid WallpaperVideoRenderer::attach(const std::shared_ptr<plat::FrameSlotLayer>& layer, bool active) {
    // The random token is the key of the attachment. A null layer gives an attachment with no
    // slot, but it can still be active and drive playback.
    const plat::Uuid token = plat::Uuid::random();
    plat::FrameSlotRef slot = layer ? layer->slot() : nullptr;
    // The call waits, so the by-reference capture stays valid and the attachment exists when
    // attach returns. latestFrame only takes frameLock_, which nothing on the queue holds while
    // waiting.
    queue_->sync([&] {
        layers_[token] = Attachment{slot, active};
        if (slot) {
            const plat::ImageRef latest = latestFrame().image;
            if (latest) present(latest, {slot});
        }
        reconcilePlayback();
    });
    return token;
}

void WallpaperVideoRenderer::setActive(bool active, const plat::Uuid& token) {
    std::weak_ptr<WallpaperVideoRenderer> weak = weak_from_this();
    // The update runs later and may find the renderer gone or the token already detached; both
    // cases do nothing.
    queue_->async([weak, active, token] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->layers_.find(token);
        if (it == self->layers_.end() || it->second.active == active) return;
        it->second.active = active;
        self->reconcilePlayback();
    });
}

void WallpaperVideoRenderer::detach(const plat::Uuid& token) {
    queue_->sync([&] {
        // Erasing an unknown token does nothing; reconcilePlayback may then pause the player and
        // stop the timer.
        layers_.erase(token);
        reconcilePlayback();
    });
}

// --- Frames and samplers ------------------------------------------------------------

WallpaperVideoRenderer::LatestFrame WallpaperVideoRenderer::latestFrame() const {
    std::lock_guard guard(frameLock_);
    return LatestFrame{latest_, frameRevision_};
}

std::optional<std::array<float, 64>> WallpaperVideoRenderer::luminanceGrid(const plat::Rect& rect) const {
    const plat::ImageRef image = latestFrame().image;
    if (!sampleable(image)) return std::nullopt;
    const std::size_t width = image->width(), height = image->height();
    const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    // Each of the 8 x 8 cells is w/8 by h/8. Its four taps sit a quarter of a cell from the
    // centre, since dx = w/32. Example with rect (0, 0, 1, 1): column 0 is centred at 0.0625, with
    // taps at 0.03125 and 0.09375.
    const double dx = w / 32, dy = h / 32;
    std::array<float, 64> values{};
    for (int k = 0; k < 64; ++k) {
        // k / 8 is the row, counting up from the bottom because ty is flipped below; image rows
        // run top first.
        const int column = k % 8, row = k / 8;
        const double cx = x + w * (column + 0.5) / 8, cy = y + h * (row + 0.5) / 8;
        const double taps[4][2] = {
            {cx - dx, cy - dy}, {cx - dx, cy + dy}, {cx + dx, cy - dy}, {cx + dx, cy + dy}};
        float sum = 0;
        for (const auto& tap : taps) {
            const double tx = tap[0], ty = tap[1];
            // NaN fails both tests and so counts as outside.
            if (!(tx >= 0 && tx <= 1 && ty >= 0 && ty <= 1)) continue;
            const std::size_t px =
                std::min(width - 1, static_cast<std::size_t>(std::floor(tx * double(width))));
            const std::size_t py =
                std::min(height - 1, static_cast<std::size_t>(std::floor((1 - ty) * double(height))));
            sum += bgraLuminance<float>(*image, px, py);
        }
        values[std::size_t(k)] = sum * 0.25f;
    }
    return values;
}

std::optional<WallpaperContrastSample>
WallpaperVideoRenderer::luminanceStatistics(const plat::Rect& rect) const {
    const plat::ImageRef image = latestFrame().image;
    if (!sampleable(image)) return std::nullopt;
    const std::size_t width = image->width(), height = image->height();
    const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    std::array<double, 25> luminances{};
    std::size_t n = 0;
    // Samples are stored row-major from the top. Each sample is at (j + 0.5) / 5 across and (i +
    // 0.5) / 5 down the rect, with no flip. Example with rect (0, 0, 1, 1) and width 100: the
    // columns are 10, 30, 50, 70 and 90.
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const std::size_t column =
                clampedIndex(std::floor((x + (j + 0.5) * w / 5) * double(width)), width);
            const std::size_t row =
                clampedIndex(std::floor((y + h * (i + 0.5) / 5) * double(height)), height);
            luminances[n++] = bgraLuminance<double>(*image, column, row);
        }
    }
    return WallpaperContrastSample(luminances);
}

// --- Diagnostics ------------------------------------------------------------------------

WallpaperVideoRenderer::State WallpaperVideoRenderer::state() const {
    // All fields are read in one turn of the queue, so they agree with each other.
    return queue_->sync([this] {
        State s;
        s.attachments = layers_.size();
        for (const auto& [token, attachment] : layers_)
            if (attachment.active) ++s.activeAttachments;
        s.hasPlayer = playback_ != nullptr;
        s.timerRunning = timer_ != nullptr;
        s.looping = looping_;
        s.duration = duration_;
        s.offset = offset_;
        s.frames = frames_;
        s.loops = loops_;
        s.presentedTime = presentedTime_;
        s.playerRate = playback_ ? playback_->player->rate() : 0.0;
        return s;
    });
}

} // namespace cantovela::background
