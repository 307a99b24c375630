#pragma once
// The background of one display: the staged picture or video that the
// manifest names for the display, shown at the bottom of the display's
// scene. The layer re-reads the manifest at most once a second, keeps the
// shown file open through leases, shows a poster made through the shared
// poster cache, lets the shared video renderer play into a sublayer while
// video is allowed, and samples what it shows for the card and the spectrum.
//
// Threads: every member runs on the owning surface's serial queue. The one
// exception is the video poster task, which runs on the utility executor and
// touches only the poster box (its fields, under its lock). The
// layer never holds two locks at once: the poster box's, the renderer's
// frame lock (latestFrame), the poster cache's and the renderer table's are
// each taken and released on their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/background/wallpaper_asset_lease.hpp"
#include "common/background/wallpaper_background.hpp"
#include "extension/background/background_sampling.hpp"
#include "extension/background/sampling_records.hpp"
#include "extension/background/wallpaper_video_renderer.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"

typedef struct _cairo cairo_t;

namespace cantovela::background {

// Largest side of a video's first-frame poster, in pixels.
inline constexpr int VIDEO_POSTER_MAX_SIDE = 2048;
// Contrast samples kept per poster.
inline constexpr std::size_t CONTRAST_CACHE_CAPACITY = 8;
// Seconds between manifest re-reads.
inline constexpr double MANIFEST_CHECK_INTERVAL = 1.0;

// The three settings a layer consults; each is called afresh where used.
struct WallpaperBackgroundSources {
    // Display id to display key; nothing when the display has no key.
    std::function<std::optional<std::string>(std::uint32_t)> resolveDisplayKey;
    // Whether the global interface style is light.
    std::function<bool()> isLightAppearance;
    // Whether the user asked to reduce motion.
    std::function<bool()> reduceMotion;

    // displayKey, globalLightAppearance and reduceMotionEnabled.
    static WallpaperBackgroundSources standard();
};

class WallpaperBackgroundLayer final {
  public:
    struct ContrastEntry {
        plat::Rect region; // normalised, origin at the top left
        WallpaperContrastSample sample;
    };

    // A new plain layer, active, no content, revision 0. The owner then
    // sets the layer's frame, contents scale and masking and calls reload().
    WallpaperBackgroundLayer(std::optional<Url> directory, std::optional<std::uint32_t> displayID,
                             bool playsAerialVideo,
                             WallpaperBackgroundSources sources = WallpaperBackgroundSources::standard());
    // Forgets the contrast samples and stops the video; the leases close
    // with the last holder.
    ~WallpaperBackgroundLayer();
    WallpaperBackgroundLayer(const WallpaperBackgroundLayer&) = delete;
    WallpaperBackgroundLayer& operator=(const WallpaperBackgroundLayer&) = delete;

    // The background's own layer: the scene's rearmost sublayer.
    const plat::LayerRef& layer() const { return layer_; }

    // Written by the owner before update(now).
    bool active() const { return active_; }
    void setActive(bool active) { active_ = active; }
    // True while the presentation mode is locked or idle; effective at the
    // next update.
    bool playsAerialVideo() const { return playsAerialVideo_; }
    void setPlaysAerialVideo(bool plays) { playsAerialVideo_ = plays; }

    // Revision of the manifest whose entry is shown; 0 when the last read
    // found no usable entry.
    std::uint64_t appliedManifestRevision() const { return appliedManifestRevision_; }

    // Re-reads the manifest and applies this display's entry. A missing or
    // unusable manifest, entry or file leaves the picture as it is (at most
    // the revision becomes 0). An image file the decoder refused is not read
    // again until its device, inode, size or modification time changes; one
    // that could not be read or decoded now (failureMayPass) is read again by
    // the next reload, and so is a video's first frame for its poster.
    void reload();
    // The per-frame refresh: the manifest re-read when due (at most once a
    // second; a check time more than a second ahead of now, after the wall
    // clock was set back, counts as due), the video started, paused or
    // stopped, the layer hidden without content, the content state logged
    // when it changes, and the current poster shown. `now`: wall-clock
    // seconds since 1970.
    void update(double now);

    // A poster exists, or the video renderer has a frame.
    bool hasContent() const;

    // The card's glass backdrop: the latest video frame while video plays,
    // else the poster (cached per poster object and drawn rectangle).
    std::optional<WallpaperGlassFrame> glassFrame();
    // Brightness and variation of the background under `rect` (layer
    // points); nothing without content or outside the content.
    std::optional<WallpaperContrastSample> contrastSample(const plat::Rect& rect);
    // 8 x 8 luminances under `rect` (layer points), bottom row first.
    std::optional<SpectrumLuminances> spectrumSample(const plat::Rect& rect);

    // Draws the background as shown now into `context`, whose user space is
    // the layer's coordinates (y up, points), through the compositor.
    void render(cairo_t* context) const;

    // Detaches from the shared video renderer and removes the video layer;
    // nothing when no video is attached.
    void stopVideo();

    // The contrast cache; the owner empties it when the surface stops.
    const plat::ImageRef& contrastPoster() const { return contrastPoster_; }
    const std::vector<ContrastEntry>& contrastSamples() const { return contrastSamples_; }
    void forgetContrastSamples();

    // Where content of `contentSize` pixels is shown under the current
    // contents gravity, in the layer's coordinates.
    plat::Rect displayedRect(plat::Size contentSize) const;
    // The latest video frame when video is allowed and there is one, else
    // the poster.
    plat::ImageRef currentImage() const;
    // Video may show: no reduce motion, and no aerial video off the lock
    // and idle screens.
    bool allowsVideo() const;

    // State, for the owner's diagnostics and tests.
    const std::optional<WallpaperBackground>& source() const { return source_; }
    const std::optional<Url>& sourceURL() const { return sourceURL_; }
    const std::vector<WallpaperAssetLeaseRef>& sourceLeases() const { return sourceLeases_; }
    std::optional<std::size_t> imageIndex() const { return imageIndex_; }
    const plat::LayerRef& imageLayer() const { return imageLayer_; }
    std::optional<plat::Size> centeredPixelSize() const { return centeredPixelSize_; }
    const std::shared_ptr<WallpaperVideoRenderer>& video() const { return video_; }
    const std::shared_ptr<plat::FrameSlotLayer>& videoLayer() const { return videoLayer_; }
    const std::optional<std::string>& displayKey() const { return displayKey_; }
    // The poster (under its lock).
    plat::ImageRef poster() const;
    // Video poster tasks started so far, and those that have ended (stored
    // their picture, discarded it or failed).
    std::uint64_t posterTasksStarted() const { return posterTasks_; }
    std::uint64_t posterTasksEnded() const { return posterBox_->tasksEnded.load(); }
    // Tests: every poster task started from now on runs `hook` on its own
    // thread once its picture is made, before it stores or discards it.
    void setPosterTaskHookForTesting(std::function<void()> hook) { posterTaskHook_ = std::move(hook); }

  private:
    // The poster and the generation of the source it belongs to, shared
    // with the video poster task (which holds it weakly).
    struct PosterBox {
        mutable std::mutex lock;
        plat::ImageRef poster;
        plat::Uuid generation;
        // The generation whose poster task failed in a way that may pass.
        std::optional<plat::Uuid> failedGeneration;
        std::atomic<std::uint64_t> tasksEnded{0};
    };

    void syncVideo();
    void makeCenteredImageLayer();
    void startVideoPosterTask(WallpaperAssetLeaseRef lease, plat::Uuid generation);
    // Starts the poster task again when the last one for the shown video
    // failed in a way that may pass.
    void retryVideoPoster();
    std::optional<WallpaperBackground> entryFor(const WallpaperBackgroundManifest& manifest) const;
    plat::ContentsGravity shownGravity() const;
    // The renderer's latest frame when video is allowed; null otherwise.
    plat::ImageRef allowedVideoFrame(std::uint64_t* revision = nullptr) const;
    void clearGlassCache();

    const plat::LayerRef layer_;
    std::optional<WallpaperBackground> source_;
    std::optional<Url> sourceURL_;
    std::vector<WallpaperAssetLeaseRef> sourceLeases_;
    std::optional<LeasedImageSource> imageSource_;
    std::optional<std::size_t> imageIndex_;
    plat::LayerRef imageLayer_;
    std::optional<plat::Size> centeredPixelSize_;
    std::shared_ptr<WallpaperVideoRenderer> video_;
    std::optional<plat::Uuid> videoID_;
    std::shared_ptr<plat::FrameSlotLayer> videoLayer_;
    const std::shared_ptr<PosterBox> posterBox_;
    bool active_ = true;
    bool playsAerialVideo_ = false;
    const std::optional<Url> directory_;
    const std::optional<std::uint32_t> displayID_;
    const WallpaperBackgroundSources sources_;
    std::optional<std::string> displayKey_;
    std::uint64_t appliedManifestRevision_ = 0;
    double nextPreferenceCheck_ = 0;
    std::optional<bool> presentedOriginal_;
    plat::ImageRef glassPoster_;
    std::optional<WallpaperGlassFrame> cachedGlassFrame_;
    plat::ImageRef contrastPoster_;
    std::vector<ContrastEntry> contrastSamples_;
    struct SpectrumCache {
        plat::ImageRef image;
        plat::Rect region;
        SpectrumLuminances values{};
    };
    std::optional<SpectrumCache> spectrumSample_;
    std::uint64_t posterTasks_ = 0;
    std::function<void()> posterTaskHook_;
    // The image file that the decoder last refused or that gave no poster,
    // as it was then: not read again until it changes.
    struct UnusableImage {
        Url url;
        plat::files::FileIdentity identity;
    };
    std::optional<UnusableImage> unusableImage_;
};

} // namespace cantovela::background
