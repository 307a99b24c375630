/*
 * Drives one display's background layer from the manifest in the background folder. update is the
 * periodic entry point: it calls reload at most once per check interval, then syncs the video and
 * shows the current poster. reload finds the display's entry, leases its file and decodes a
 * poster. Only when something changed does it tear down the old video, centred layer and caches
 * and install the new poster under a new generation. Poster and generation live in a PosterBox
 * behind its lock; background poster tasks reach it through a weak pointer and write only while
 * their generation is current. The samplers prefer an allowed video frame, otherwise the poster,
 * which has small caches.
 */
#include "extension/background/wallpaper_background_layer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/background/wallpaper_poster_image.hpp"
#include "extension/background/wallpaper_background.hpp"
#include "platform/dispatch/utility.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/media/media.hpp"

namespace cantovela::background {

namespace {

using plat::ContentsGravity;

ContentsGravity gravityFor(WallpaperBackground::Scaling scaling) {
    switch (scaling) {
    case WallpaperBackground::Scaling::fill:
        return ContentsGravity::resizeAspectFill;
    case WallpaperBackground::Scaling::fit:
        return ContentsGravity::resizeAspect;
    case WallpaperBackground::Scaling::stretch:
        return ContentsGravity::resize;
    case WallpaperBackground::Scaling::center:
        // Images replace it with centre gravity and their own image layer.
        return ContentsGravity::resizeAspectFill;
    }
    return ContentsGravity::resizeAspectFill;
}

plat::Size pixelSize(const plat::Image& image) {
    return plat::Size(static_cast<double>(image.width()), static_cast<double>(image.height()));
}

bool finite(const plat::Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// `rect` as fractions of the drawn rectangle `drawn`, origin at its lower
// left.
plat::Rect bottomOriginRegion(const plat::Rect& rect, const plat::Rect& drawn) {
    // No clamping is done. Example: drawn (0, 0, 200, 100) and rect (50, 25, 100, 50) give (0.25,
    // 0.25, 0.5, 0.5). A zero-sized drawn rectangle gives non-finite values, which luminanceGrid
    // rejects.
    return plat::Rect((rect.minX() - drawn.minX()) / drawn.width(),
                      (rect.minY() - drawn.minY()) / drawn.height(), rect.width() / drawn.width(),
                      rect.height() / drawn.height());
}

} // namespace

WallpaperBackgroundSources WallpaperBackgroundSources::standard() {
    WallpaperBackgroundSources sources;
    // Key resolution and light appearance come from the common background code; reduce motion from
    // this extension.
    sources.resolveDisplayKey = displayKey;
    sources.isLightAppearance = globalLightAppearance;
    sources.reduceMotion = reduceMotionEnabled;
    return sources;
}

WallpaperBackgroundLayer::WallpaperBackgroundLayer(std::optional<Url> directory,
                                                   std::optional<std::uint32_t> displayID,
                                                   bool playsAerialVideo, WallpaperBackgroundSources sources)
    : layer_(plat::Layer::make()), posterBox_(std::make_shared<PosterBox>()),
      playsAerialVideo_(playsAerialVideo), directory_(std::move(directory)), displayID_(displayID),
      sources_(std::move(sources)) {
    // The box has a generation before the first reload, so poster-task checks always compare
    // against a set value.
    posterBox_->generation = plat::Uuid::random();
}

WallpaperBackgroundLayer::~WallpaperBackgroundLayer() {
    // Detaching the video releases this layer's slot in the shared renderer.
    forgetContrastSamples();
    stopVideo();
}

void WallpaperBackgroundLayer::forgetContrastSamples() {
    contrastPoster_.reset();
    contrastSamples_.clear();
}

plat::ImageRef WallpaperBackgroundLayer::poster() const {
    // Locked because poster tasks write the poster from a utility queue.
    std::lock_guard lock(posterBox_->lock);
    return posterBox_->poster;
}

void WallpaperBackgroundLayer::clearGlassCache() {
    glassPoster_.reset();
    cachedGlassFrame_.reset();
}

bool WallpaperBackgroundLayer::allowsVideo() const {
    // An unset reduceMotion source counts as motion allowed. An aerial entry is refused when this
    // layer does not play aerial video.
    if (sources_.reduceMotion && sources_.reduceMotion()) return false;
    return !(source_ && source_->aerialVideo.value_or(false) && !playsAerialVideo_);
}

plat::ImageRef WallpaperBackgroundLayer::allowedVideoFrame(std::uint64_t* revision) const {
    if (!video_ || !allowsVideo()) return nullptr;
    auto latest = video_->latestFrame();
    // The revision is written whenever a video exists and is allowed, even if its frame is still
    // null.
    if (revision) *revision = latest.revision;
    return latest.image;
}

std::optional<WallpaperBackground>
WallpaperBackgroundLayer::entryFor(const WallpaperBackgroundManifest& manifest) const {
    if (!displayKey_) return std::nullopt;
    const auto it = manifest.displays.find(*displayKey_);
    if (it == manifest.displays.end()) return std::nullopt;
    return it->second;
}

void WallpaperBackgroundLayer::reload() {
    std::optional<WallpaperBackgroundManifest> manifest;
    if (directory_) manifest = readManifest(*directory_);

    std::optional<WallpaperBackground> entry;
    // The cached key is tried first. Only when it finds no entry is the key resolved again, so a
    // display whose key changed is picked up on the same reload.
    if (displayKey_ && manifest && !manifest->displays.empty()) entry = entryFor(*manifest);
    if (!entry) {
        // The cached key is made again, also without a manifest.
        displayKey_ =
            displayID_ && sources_.resolveDisplayKey ? sources_.resolveDisplayKey(*displayID_) : std::nullopt;
        if (manifest) entry = entryFor(*manifest);
    }
    // With no entry the revision drops to 0, but the shown poster and video stay, because the
    // apply step is never reached.
    if (!entry || !directory_) {
        appliedManifestRevision_ = 0;
        return;
    }
    const std::optional<Url> url = entry->resolvedURL(*directory_);
    if (!url) {
        appliedManifestRevision_ = 0;
        return;
    }
    WallpaperAssetLeaseRef lease = WallpaperAssetLease::make(*url);
    // A failed lease leaves everything, including the revision, unchanged, so the next check tries
    // again.
    if (!lease) return;
    std::vector<WallpaperAssetLeaseRef> leases{lease};

    // Same entry only when both the manifest record and its resolved URL match what is shown.
    const bool sameEntry = source_ && *entry == *source_ && sourceURL_ && *url == *sourceURL_;
    const bool isImage = entry->kind == WallpaperBackground::Kind::image;
    std::optional<LeasedImageSource> newSource;
    std::optional<std::size_t> newIndex;
    // Whether the leased file was read in this reload, and the decoder
    // refused it.
    bool read = false;
    bool refused = false;
    if (isImage) {
        if (sameEntry && imageSource_) {
            newSource = imageSource_;
            // The source was read through the shown file's lease; that lease
            // stays with it (a file put at the name since is not shown).
            if (!sourceLeases_.empty()) leases = {sourceLeases_.front()};
        } else if (unusableImage_ && unusableImage_->url == *url &&
                   unusableImage_->identity == lease->file().identity()) {
            return; // this version of the file gave no picture before
        } else {
            read = true;
            if (auto opened = lease->imageSource())
                newSource = std::move(*opened);
            else
                refused = !failureMayPass(opened.error());
        }
        if (newSource) {
            bool light = true;
            // The entry's appearance picks the light or dark image in the file. automatic asks the
            // light-appearance source and defaults to light without one.
            switch (entry->appearance.value_or(WallpaperBackground::Appearance::automatic)) {
            case WallpaperBackground::Appearance::light:
                light = true;
                break;
            case WallpaperBackground::Appearance::dark:
                light = false;
                break;
            case WallpaperBackground::Appearance::automatic:
                light = sources_.isLightAppearance ? sources_.isLightAppearance() : true;
                break;
            }
            newIndex = newSource->appearanceImageIndex(light);
        }
    }

    // Unchanged entry: only the revision moves.
    if (sameEntry && newIndex == imageIndex_) {
        appliedManifestRevision_ = manifest->reportedRevision();
        // A video whose poster task failed with a passing error gets another task.
        if (!isImage) retryVideoPoster();
        return;
    }

    const plat::Rect bounds = layer_->bounds();
    // Longest side of the layer in pixels; for example, 1440 x 900 points at scale 2 give 2880.
    // The poster is decoded no larger.
    const double maxPixel = std::max(bounds.width(), bounds.height()) * layer_->contentsScale();

    plat::ImageRef newPoster;
    bool posterTaskDue = false;
    if (isImage) {
        if (newSource && newIndex)
            newPoster = WallpaperPosterImage::load(*newSource, *newIndex, *url, maxPixel);
        if (!newPoster) {
            // A file that could not be read or decoded now is read again at
            // the next check.
            if (read && (newSource || refused))
                unusableImage_ = UnusableImage{*url, lease->file().identity()};
            // Returning here keeps the old background and the old revision.
            return;
        }
    } else {
        // A video's preview file is decoded as a still (image index 0). Its lease joins the list
        // after the video's own lease.
        if (entry->previewFile) {
            WallpaperBackground preview;
            preview.kind = WallpaperBackground::Kind::image;
            preview.file = *entry->previewFile;
            if (const auto previewURL = preview.resolvedURL(*directory_)) {
                if (auto previewLease = WallpaperAssetLease::make(*previewURL)) {
                    if (auto previewSource = previewLease->imageSource()) {
                        leases.push_back(previewLease);
                        newPoster = WallpaperPosterImage::load(*previewSource, 0, *previewURL, maxPixel);
                    }
                }
            }
        }
        if (!newPoster) {
            // Until the first frame is made, the old background stays.
            posterTaskDue = true;
            // The fallback is the current video's latest frame, else the current poster.
            if (video_) newPoster = video_->latestFrame().image;
            if (!newPoster) newPoster = poster();
        }
    }

    // Apply.
    forgetContrastSamples();
    stopVideo();
    if (imageLayer_) {
        imageLayer_->removeFromSuperlayer();
        imageLayer_.reset();
    }
    centeredPixelSize_.reset();
    imageSource_ = isImage ? newSource : std::nullopt;
    imageIndex_ = isImage ? newIndex : std::nullopt;
    clearGlassCache();
    // A new generation makes any poster task still running for the old entry write nothing.
    const plat::Uuid generation = plat::Uuid::random();
    {
        std::lock_guard lock(posterBox_->lock);
        posterBox_->poster = newPoster;
        posterBox_->generation = generation;
    }
    layer_->setContents(newPoster);
    layer_->setContentsGravity(gravityFor(entry->scaling));
    source_ = *entry;
    sourceURL_ = *url;
    sourceLeases_ = std::move(leases);
    appliedManifestRevision_ = manifest->reportedRevision();

    // sourceLeases_ starts with the video file's lease; the preview's comes after it.
    if (!isImage && posterTaskDue) startVideoPosterTask(sourceLeases_.front(), generation);
    // Built last because it reads poster() and overrides the gravity just set.
    if (isImage && entry->scaling == WallpaperBackground::Scaling::center) makeCenteredImageLayer();
}

void WallpaperBackgroundLayer::startVideoPosterTask(WallpaperAssetLeaseRef lease, plat::Uuid generation) {
    // Started tasks are counted here; ended ones are counted in the box by the Ended guard.
    ++posterTasks_;
    // Weak, so a pending task does not keep the box alive after the layer is gone.
    std::weak_ptr<PosterBox> weakBox = posterBox_;
    // The task reads the video through the lease it was handed, which it
    // keeps until it ends.
    plat::dispatch::utility().async([weakBox, lease = std::move(lease), generation, hook = posterTaskHook_] {
        // Counted however the task ends.
        struct Ended {
            std::weak_ptr<PosterBox> box;
            // Runs on every return path of the task.
            ~Ended() {
                if (auto b = box.lock()) ++b->tasksEnded;
            }
        } ended{weakBox};
        if (weakBox.expired()) return;
        // A failure that may pass is noted for the next manifest check.
        const auto failed = [&](const plat::Error& error) {
            if (!failureMayPass(error)) return;
            const auto box = weakBox.lock();
            if (!box) return;
            std::lock_guard lock(box->lock);
            // The failure is marked only while the generation is still current, so a retry never
            // revives an entry no longer shown.
            if (box->generation == generation) box->failedGeneration = generation;
        };
        auto asset = plat::media::Asset::open(lease->descriptor());
        if (!asset) return failed(asset.error());
        // A file with no video track gets no poster and no failure mark, so it is not retried.
        if (!(*asset)->hasVideoTrack()) return;
        plat::media::PosterOptions options;
        options.maximumSize = {VIDEO_POSTER_MAX_SIDE, VIDEO_POSTER_MAX_SIDE};
        // The first frame is bounded to VIDEO_POSTER_MAX_SIDE on each side and has the track's
        // rotation applied.
        options.appliesRotation = true;
        auto image = plat::media::firstFramePoster(*asset, options);
        if (!image) return failed(image.error());
        if (hook) hook();
        const auto box = weakBox.lock();
        if (!box) return;
        std::lock_guard lock(box->lock);
        // The poster is stored only for the current generation. update later shows it through
        // poster().
        if (box->generation == generation) box->poster = std::move(*image);
    });
}

void WallpaperBackgroundLayer::retryVideoPoster() {
    std::optional<plat::Uuid> generation;
    {
        std::lock_guard lock(posterBox_->lock);
        // The mark is cleared whether or not it matches, so each recorded failure leads to at most
        // one retry.
        if (posterBox_->failedGeneration == posterBox_->generation) generation = posterBox_->generation;
        posterBox_->failedGeneration.reset();
    }
    if (generation && !sourceLeases_.empty()) startVideoPosterTask(sourceLeases_.front(), *generation);
}

void WallpaperBackgroundLayer::makeCenteredImageLayer() {
    const plat::ImageRef image = poster();
    if (!image || !imageSource_ || !imageIndex_) return;
    double width = static_cast<double>(image->width()), height = static_cast<double>(image->height());
    bool rotated = false;
    if (auto properties = imageSource_->source->properties(*imageIndex_)) {
        // The source's pixel size is used, not the poster's, because the poster may have been
        // scaled down to maxPixel. Dimensions are swapped when the orientation rotates the
        // picture.
        if (properties->pixelWidth > 0) width = static_cast<double>(properties->pixelWidth);
        if (properties->pixelHeight > 0) height = static_cast<double>(properties->pixelHeight);
        rotated = properties->swapsDimensions();
    }
    if (width > 0 && height > 0)
        centeredPixelSize_ = rotated ? plat::Size(height, width) : plat::Size(width, height);
    // Centre gravity is set first so that displayedRect below uses centeredPixelSize_. Example: a
    // 4000 x 3000 source at contents scale 2 gives a 2000 x 1500 point frame, centred. The root's
    // contents are cleared so only the sublayer shows.
    layer_->setContentsGravity(ContentsGravity::center);
    layer_->setContents(nullptr);
    auto centered = plat::Layer::make();
    centered->setFrame(displayedRect(pixelSize(*image)));
    centered->setContentsScale(layer_->contentsScale());
    // The possibly scaled-down poster is stretched to fill that full-size frame.
    centered->setContentsGravity(ContentsGravity::resize);
    centered->setContents(image);
    layer_->addSublayer(centered);
    imageLayer_ = std::move(centered);
}

plat::ContentsGravity WallpaperBackgroundLayer::shownGravity() const {
    // A video layer's gravity governs while it exists.
    return videoLayer_ ? videoLayer_->contentsGravity() : layer_->contentsGravity();
}

plat::Rect WallpaperBackgroundLayer::displayedRect(plat::Size contentSize) const {
    const plat::Rect bounds = layer_->bounds();
    return background::displayedRect(contentSize, plat::Size(bounds.width(), bounds.height()), shownGravity(),
                                     layer_->contentsScale(), centeredPixelSize_);
}

void WallpaperBackgroundLayer::update(double now) {
    // A check time more than one interval ahead means the wall clock was set
    // back: the check is due now rather than after the step.
    if (now >= nextPreferenceCheck_ || nextPreferenceCheck_ - now > MANIFEST_CHECK_INTERVAL) {
        // The next check is scheduled before reloading, so a reload that changes nothing still
        // waits one interval.
        nextPreferenceCheck_ = now + MANIFEST_CHECK_INTERVAL;
        reload();
    }
    syncVideo();
    const bool content = hasContent();
    // Hidden when there is neither a poster nor any video frame, and the glass cache is dropped
    // with it.
    layer_->setHidden(!content);
    if (!content) clearGlassCache();
    // Logged only when the content state changes.
    if (!presentedOriginal_ || *presentedOriginal_ != content) {
        presentedOriginal_ = content;
        backgroundLogger().log("Background display=%u original=%{bool}d imported=%{bool}d",
                               displayID_.value_or(0u), content, source_.has_value());
    }
    const plat::ImageRef shown = poster();
    (imageLayer_ ? imageLayer_ : layer_)->setContents(shown);
}

void WallpaperBackgroundLayer::syncVideo() {
    // A disallowed aerial video is stopped outright, not just hidden.
    if (source_ && source_->aerialVideo.value_or(false) && !playsAerialVideo_) {
        stopVideo();
        return;
    }
    const bool allowed = allowsVideo();
    if (!video_ && allowed && source_ && source_->kind == WallpaperBackground::Kind::video && sourceURL_) {
        auto renderer = WallpaperVideoRenderer::shared(
            *sourceURL_, sourceLeases_.empty() ? nullptr : sourceLeases_.front());
        if (renderer) {
            auto videoLayer = plat::FrameSlotLayer::make();
            // Bounds, gravity and scale are copied from the background layer when the video layer
            // is made.
            videoLayer->setFrame(layer_->bounds());
            videoLayer->setContentsGravity(layer_->contentsGravity());
            videoLayer->setContentsScale(layer_->contentsScale());
            layer_->addSublayer(videoLayer);
            video_ = std::move(renderer);
            videoLayer_ = std::move(videoLayer);
            // The id returned here is what setActive and detach use.
            videoID_ = video_->attach(videoLayer_, false);
        }
    }
    // Plays only while the layer is active and video is allowed. When reduce motion is on, the
    // layer stays attached but is paused and hidden.
    if (videoID_ && video_) video_->setActive(active_ && allowed, *videoID_);
    if (videoLayer_) videoLayer_->setHidden(!allowed);
}

void WallpaperBackgroundLayer::stopVideo() {
    if (videoID_ && video_) video_->detach(*videoID_);
    videoID_.reset();
    video_.reset();
    if (videoLayer_) {
        videoLayer_->removeFromSuperlayer();
        videoLayer_.reset();
    }
}

bool WallpaperBackgroundLayer::hasContent() const {
    if (poster()) return true;
    // Any video frame counts here, allowed or not.
    return video_ && video_->latestFrame().image != nullptr;
}

plat::ImageRef WallpaperBackgroundLayer::currentImage() const {
    if (auto frame = allowedVideoFrame()) return frame;
    return poster();
}

std::optional<WallpaperGlassFrame> WallpaperBackgroundLayer::glassFrame() {
    if (!hasContent()) {
        clearGlassCache();
        return std::nullopt;
    }
    std::uint64_t revision = 0;
    // Video frames are never cached: identity is the renderer and the revision tells frames apart.
    if (const plat::ImageRef frame = allowedVideoFrame(&revision)) {
        clearGlassCache();
        WallpaperGlassFrame glass;
        glass.image = plat::filters::FilterImage::fromImage(frame);
        glass.identity = video_;
        glass.revision = revision;
        glass.drawnRect = displayedRect(pixelSize(*frame));
        return glass;
    }
    const plat::ImageRef image = poster();
    if (!image) {
        clearGlassCache();
        return std::nullopt;
    }
    const plat::Rect drawn = displayedRect(pixelSize(*image));
    // A poster frame is reused while both the poster object and the drawn rectangle are unchanged,
    // so a resize makes a new frame.
    if (glassPoster_ == image && cachedGlassFrame_ && cachedGlassFrame_->drawnRect == drawn)
        return cachedGlassFrame_;
    WallpaperGlassFrame glass;
    glass.image = plat::filters::FilterImage::fromImage(image);
    glass.identity = image;
    glass.revision = 0;
    glass.drawnRect = drawn;
    glassPoster_ = image;
    cachedGlassFrame_ = glass;
    return glass;
}

std::optional<WallpaperContrastSample> WallpaperBackgroundLayer::contrastSample(const plat::Rect& rect) {
    if (!hasContent() || rect.isEmpty()) return std::nullopt;
    const plat::ImageRef image = poster();
    const plat::ImageRef frame = allowedVideoFrame();
    std::optional<plat::Size> size;
    if (frame)
        size = pixelSize(*frame);
    else if (image)
        size = pixelSize(*image);
    if (!size) return std::nullopt;
    const plat::Rect drawn = displayedRect(*size);
    // Converts points with a lower-left origin into fractions of the drawn rectangle with an
    // upper-left origin, as contrastStatistics expects, clipped to the unit square. Example: drawn
    // (0, 0, 200, 100) and rect (50, 60, 100, 20) give (0.25, 0.2, 0.5, 0.2).
    const plat::Rect region = plat::Rect((rect.minX() - drawn.minX()) / drawn.width(),
                                         1 - (rect.maxY() - drawn.minY()) / drawn.height(),
                                         rect.width() / drawn.width(), rect.height() / drawn.height())
                                  .intersection(plat::Rect(0, 0, 1, 1));
    if (region.isEmpty() || !finite(region)) return std::nullopt;
    // The video's own statistics come first. When they give nothing, the poster is sampled
    // instead.
    if (video_ && allowsVideo())
        if (auto sample = video_->luminanceStatistics(region)) return sample;
    if (!image) return std::nullopt;
    // The cache belongs to one poster and is emptied when the poster changes.
    if (contrastPoster_ != image) {
        contrastPoster_ = image;
        contrastSamples_.clear();
    }
    for (const ContrastEntry& entry : contrastSamples_)
        if (entry.region == region) return entry.sample;
    auto sample = contrastStatistics(image, region);
    if (!sample) return std::nullopt;
    // At capacity the oldest entry goes first.
    if (contrastSamples_.size() >= CONTRAST_CACHE_CAPACITY) contrastSamples_.erase(contrastSamples_.begin());
    contrastSamples_.push_back({region, *sample});
    return sample;
}

std::optional<SpectrumLuminances> WallpaperBackgroundLayer::spectrumSample(const plat::Rect& rect) {
    if (const plat::ImageRef frame = allowedVideoFrame())
        return video_->luminanceGrid(bottomOriginRegion(rect, displayedRect(pixelSize(*frame))));
    const plat::ImageRef image = poster();
    if (!image) {
        spectrumSample_.reset();
        return std::nullopt;
    }
    const plat::Rect region = bottomOriginRegion(rect, displayedRect(pixelSize(*image)));
    // A one-entry cache keyed by poster and region; failed samples are not stored.
    if (spectrumSample_ && spectrumSample_->image == image && spectrumSample_->region == region)
        return spectrumSample_->values;
    auto values = luminanceGrid(image, region);
    if (values) spectrumSample_ = SpectrumCache{image, region, *values};
    return values;
}

void WallpaperBackgroundLayer::render(cairo_t* context) const {
    if (!context || !hasContent()) return;
    const plat::ImageRef image = currentImage();
    // A detached copy of the layer tree holding the current image, video frame or poster, is
    // built, so rendering leaves the live layers untouched.
    auto root = plat::Layer::make();
    root->setFrame(layer_->frame());
    root->setContentsScale(layer_->contentsScale());
    root->setContentsGravity(shownGravity());
    // Clips content that overflows the bounds, such as a fill or a large centred image.
    root->setMasksToBounds(true);
    if (imageLayer_) {
        auto centered = plat::Layer::make();
        centered->setFrame(imageLayer_->frame());
        centered->setContentsScale(imageLayer_->contentsScale());
        centered->setContentsGravity(imageLayer_->contentsGravity());
        centered->setContents(image);
        root->addSublayer(centered);
    } else {
        root->setContents(image);
    }
    plat::Compositor compositor;
    compositor.renderInContext(context, root->modelTree());
}

} // namespace cantovela::background
