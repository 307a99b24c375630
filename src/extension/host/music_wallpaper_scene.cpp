/*
 * Builds and drives one wallpaper's layer tree: a root layer holding the background layer, a
 * spectrum layer that starts hidden, and a music plane that holds the music card's layer, added in
 * that order, so the card is drawn on top. Each render call brings the layout up to date, reads a
 * spectrum frame and a music snapshot, and then changes the layers inside one transaction with
 * actions disabled. Contrast sampling of the background runs on a timer and sets targets (dimming
 * and per-band luminance) that drawSpectrum eases toward frame by frame. relayout and
 * setSpectrumScale reset contrastCheck_ so that the next render samples again. The spectrum comes
 * from a Metal surface when one exists; otherwise, or once its draw fails, plain bar layers are
 * used.
 */
#include "extension/host/music_wallpaper_scene.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "extension/host/extension_logger.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::host {

namespace {

// The runtime's band count.
constexpr std::size_t BAND_COUNT = 64;
// Used by spectrumEasing in place of the exponential once a step is at or above the maximum.
constexpr double FIXED_EASING = 0.06449301496838222;

// Calibrated hue, saturation and brightness to a colour.
plat::Color hsb(double hue, double saturation, double brightness, double alpha) {
    // Wraps the hue into [0, 1) before scaling it to six sectors: 1.2 becomes 0.2, and -0.1
    // becomes 0.9.
    const double h = (hue - std::floor(hue)) * 6;
    const int sector = static_cast<int>(h) % 6;
    const double f = h - std::floor(h);
    const double p = brightness * (1 - saturation);
    const double q = brightness * (1 - saturation * f);
    const double t = brightness * (1 - saturation * (1 - f));
    double r = brightness, g = t, b = p;
    // Standard HSB sextants. For example, hue 0.48, saturation 0.72, brightness 1 gives h 2.88,
    // which is sector 2 with f 0.88. So p = 0.28 and t = 0.9136, and the colour is (0.28, 1,
    // 0.9136).
    switch (sector) {
    case 1:
        r = q, g = brightness, b = p;
        break;
    case 2:
        r = p, g = brightness, b = t;
        break;
    case 3:
        r = p, g = q, b = brightness;
        break;
    case 4:
        r = t, g = p, b = brightness;
        break;
    case 5:
        r = brightness, g = p, b = q;
        break;
    default:
        break;
    }
    return plat::Color::rgb(r, g, b, alpha, plat::ColorSpace::calibratedRGB);
}

// Hermite ease on a clamped input: 0 gives 0, 0.5 gives 0.5, and 1 or more gives 1.
double smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

} // namespace

double spectrumEasing(double dt) {
    // A negative or NaN step fails this test, so the eased value does not move.
    if (!(dt >= 0)) return 0;
    if (dt >= SPECTRUM_EASING_MAX_STEP) return FIXED_EASING;
    // Exponential approach, so a zero step gives 0 and short steps give proportionally small
    // moves.
    return 1 - std::exp(-dt / SPECTRUM_EASING_SECONDS);
}

MusicWallpaperScene::MusicWallpaperScene(const SceneParameters& p)
    : root_(plat::Layer::make()), spectrumLayer_(plat::Layer::make()), musicPlane_(plat::Layer::make()),
      layout_(p.layout), displayedBands_(BAND_COUNT, 0.0f), displayID_(p.displayID),
      primaryDisplayID_(p.primaryDisplayID), desktopReferenceSize_(p.desktopReferenceSize),
      desktopBounds_(p.desktopBounds), wallClock_(p.wallClock ? *p.wallClock : plat::systemClock()) {
    const plat::Rect bounds(0, 0, p.size.width, p.size.height);
    const double scale = p.scale;
    spectrumFrame_ = p.sources.spectrumFrame;
    // With no source injected, the process-wide receivers supply the frames and snapshots.
    if (!spectrumFrame_) spectrumFrame_ = [] { return LiveSpectrumReceiver::shared().frame(); };
    musicSnapshot_ = p.sources.musicSnapshot;
    if (!musicSnapshot_) musicSnapshot_ = [] { return LiveMusicReceiver::shared().snapshot(); };

    music_ = std::make_unique<card::MusicInfoLayer>(p.cardLayout, card::VinylMotion::initial(), p.size.width,
                                                    p.size.height, scale);

    // A null metal_ is allowed here: the constructor then builds fallback bars instead.
    if (p.sources.makeMetal)
        metal_ = p.sources.makeMetal(layout_.spectrum, scale);
    else
        metal_ = CantovelaMetalSurface::make(layout_.spectrum, scale,
                                             p.uptimeClock ? *p.uptimeClock : plat::systemClock());

    background_ = std::make_unique<background::WallpaperBackgroundLayer>(p.backgroundDirectory, p.displayID,
                                                                         isLockedOrIdle(p.mode));
    background_->layer()->setFrame(bounds);
    background_->layer()->setContentsScale(scale);
    background_->layer()->setMasksToBounds(true);
    // The background's frame and scale are set before reload, so the reload uses the final
    // geometry.
    background_->reload();

    root_->setFrame(bounds);
    root_->setContentsScale(scale);
    root_->setBackgroundColor(BASE_COLOR);
    spectrumLayer_->setFrame(root_->bounds());
    spectrumLayer_->setHidden(true);
    root_->addSublayer(background_->layer());
    root_->addSublayer(spectrumLayer_);
    root_->addSublayer(musicPlane_);

    // The surface logs whether the renderer is ready.
    if (metal_)
        spectrumLayer_->addSublayer(metal_->layer());
    else
        rebuildBars();

    musicPlane_->setBounds(root_->bounds());
    // With the anchor and position at the origin, the scale transform from relayout stretches the
    // plane from its corner and keeps it aligned with the root.
    musicPlane_->setAnchorPoint(plat::Point(0, 0));
    musicPlane_->setPosition(plat::Point(0, 0));
    music_->layer->setAnchorPoint(plat::Point(0, 0));
    music_->layer->setPosition(plat::Point(0, 0));
    musicPlane_->addSublayer(music_->layer);
}

MusicWallpaperScene::~MusicWallpaperScene() = default;

std::unique_ptr<WallpaperScene> MusicWallpaperScene::make(const SceneParameters& parameters) {
    return std::make_unique<MusicWallpaperScene>(parameters);
}

WallpaperDisplayRole MusicWallpaperScene::currentRole() const {
    // With no primary-display source, 0 stands in as the primary id.
    return displayRole(displayID_, primaryDisplayID_ ? primaryDisplayID_() : 0);
}

bool MusicWallpaperScene::freshness(const std::optional<LiveSpectrumFrame>& frame) const {
    // A held frame counts as fresh only in desktop mode; a missing frame is never fresh.
    return frame && (!frame->held || layout_.presentationMode == WallpaperPresentationMode::desktop);
}

// Turns a card-space rect into root coordinates: first the card's desktop transform, then the
// plane's scale. A null rect passes through unchanged.
plat::Rect MusicWallpaperScene::mapped(const plat::Rect& rect) const {
    if (rect.isNull()) return rect;
    plat::Rect r = rect;
    if (!music_->desktopTransform.isIdentity()) r = r.applying(music_->desktopTransform);
    return r.applying(musicPlane_->affineTransform());
}

void MusicWallpaperScene::render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                                 double mediaTime) {
    // Runs first, so layout_ and the plane transform are current before anything below reads them.
    relayout(layout_.presentationMode);
    const std::optional<LiveSpectrumFrame> frame = spectrumFrame_();
    dataFresh_ = freshness(frame);
    card::LiveMusicSnapshot live;
    if (snapshot)
        live = *snapshot;
    else
        live = musicSnapshot_();
    // Remembered for mediaControlPlacement.
    mediaSource_ = live.song ? live.song->source : std::nullopt;

    plat::Transaction::begin();
    plat::Transaction::setDisableActions(true);
    // The frame's display height and mirror reserve reshape the spectrum layout before anything is
    // drawn.
    if (frame) setSpectrumScale(static_cast<double>(frame->displayHeight), frame->mirrorReserve);
    musicPlane_->setHidden(false);
    updateSpectrumHidden();
    background_->update(now);

    // Taken before the card updates, so a contrast region that moved or resized forces a new
    // sample below.
    const plat::Rect oldRegion = mapped(music_->contrastRegion);
    music_->setActive(active_);
    music_->update(live, true, now, mediaTime);

    if (!music_->layer->isHidden() && !music_->glass.layer->isHidden()) {
        std::optional<background::WallpaperGlassFrame> glass = background_->glassFrame();
        // The glass rect comes in root coordinates and is mapped back into plane coordinates
        // through the inverse transform.
        if (glass) glass->drawnRect = glass->drawnRect.applying(musicPlane_->affineTransform().inverted());
        music_->observeBackdrop(glass, mediaTime);
    }

    // A check more than an interval ahead means the wall clock was set back:
    // it is due.
    const bool due = !(now < contrastCheck_) || contrastCheck_ - now > CONTRAST_INTERVAL;
    // Samples are reused only while none is due, the snapshot revision is the same and the mapped
    // region has not moved. A zeroed contrastCheck_ always makes one due.
    const bool skip =
        !due && contrastRevision_ == live.revision && mapped(music_->contrastRegion) == oldRegion;
    if (!skip) sampleContrast(live, now);

    if (!spectrumLayer_->isHidden()) drawSpectrum(frame, now);

    // Recorded after drawSpectrum, so the next frame's easing step spans the time between the two
    // renders.
    lastDrawTime_ = now;
    plat::Transaction::commit();
    plat::Transaction::flush();
}

// Schedules the next check one interval ahead and records the revision that the skip test in
// render compares against.
void MusicWallpaperScene::sampleContrast(const card::LiveMusicSnapshot& live, double now) {
    ++contrastSamplings_;
    contrastCheck_ = now + CONTRAST_INTERVAL;
    contrastRevision_ = live.revision;

    const plat::Rect lyric = mapped(music_->lyricRegion());
    std::optional<background::WallpaperContrastSample> lyricSample;
    if (!lyric.isNull()) lyricSample = background_->contrastSample(lyric);
    // With no lyric region or no sample, the lyric ink is chosen for brightness 0.
    music_->updateLyricInk(lyricSample ? lyricSample->brightness : 0);

    if (!music_->adaptedContrast) {
        const plat::Rect region = mapped(music_->contrastRegion);
        std::optional<background::WallpaperContrastSample> sample;
        if (!region.isNull()) sample = background_->contrastSample(region);
        const double brightness = sample ? sample->brightness : 0;
        // Hysteresis: a background already judged light stays light above 0.62, while a dark one
        // needs more than 0.72. For example, 0.68 keeps whichever state is current.
        const bool light = music_->lightBackground ? brightness > 0.62 : brightness > 0.72;
        music_->applyInk(light, 0);
    }

    const auto spectrum = background_->contrastSample(layout_.spectrum);
    if (spectrum) {
        // Low variation turns dimming off. For example, variation 0.075 gives t = 0.5 and
        // smoothstep 0.5; with brightness 0.5 the target is (0.1 + 0.06) × 0.5 = 0.08. Variation
        // of 0.025 or less gives 0, and 0.125 or more gives the full amount.
        const double t = (spectrum->variation - 0.025) / 0.1;
        targetDimming_ = static_cast<float>((0.1 + 0.12 * spectrum->brightness) * smoothstep(t));
    } else {
        targetDimming_ = 0;
    }
    const auto luminances = background_->spectrumSample(layout_.spectrum);
    if (luminances)
        targetSpectrumLuminance_ = std::vector<float>(luminances->begin(), luminances->end());
    else
        targetSpectrumLuminance_.reset();
}

void MusicWallpaperScene::drawSpectrum(const std::optional<LiveSpectrumFrame>& frame, double now) {
    if (!metal_) {
        updateFallbackBars(frame);
        return;
    }
    // On the first draw there is no last time, so dt is 0 and k is 0: nothing moves toward the
    // targets yet.
    const double dt = now - lastDrawTime_.value_or(now);
    const float k = static_cast<float>(spectrumEasing(dt));
    const bool content = background_->hasContent();
    // Without background content, dimming eases back toward 0.
    backgroundDimming_ += ((content ? targetDimming_ : 0.0f) - backgroundDimming_) * k;
    if (targetSpectrumLuminance_ && content) {
        // Easing per band only works on matching sizes; a new band count is taken at once.
        if (spectrumLuminance_.size() == targetSpectrumLuminance_->size()) {
            for (std::size_t i = 0; i < spectrumLuminance_.size(); ++i)
                spectrumLuminance_[i] += ((*targetSpectrumLuminance_)[i] - spectrumLuminance_[i]) * k;
        } else {
            spectrumLuminance_ = *targetSpectrumLuminance_;
        }
    } else {
        spectrumLuminance_.clear();
    }
    // A false return means the Metal renderer failed.
    if (metal_->draw(mirrorReserve_ > 0, spectrumLuminance_, content ? backgroundDimming_ : 0.0f)) return;

    // Bars from now on, already in this frame.
    metal_->layer()->removeFromSuperlayer();
    metal_.reset();
    rebuildBars();
    extensionLogger().error("%{public}s", METAL_FAILED_MESSAGE);
    updateFallbackBars(frame);
}

void MusicWallpaperScene::relayout(WallpaperPresentationMode mode) {
    const WallpaperDisplayRole role = currentRole();
    const plat::Size rootSize = root_->bounds().size;
    // Desktop mode lays the card out at the desktop reference size, and the plane is later scaled
    // up to the root size.
    const plat::Size size = mode == WallpaperPresentationMode::desktop ? referenceSize(rootSize) : rootSize;
    const bool layoutChanged = mode != layout_.presentationMode || role != layout_.displayRole;
    // Nothing to do when mode and role are unchanged and the plane already has the wanted size.
    if (!layoutChanged && musicPlane_->bounds().size == size) return;

    plat::Transaction::begin();
    plat::Transaction::setDisableActions(true);
    if (layoutChanged) {
        // The scene layout is rebuilt at the root size with the current spectrum scale, and only
        // when the mode or role changed.
        layout_ = card::MusicWallpaperLayout(rootSize, mode, role, displayHeight_, std::nullopt);
        const bool aerial = isLockedOrIdle(mode);
        if (aerial != background_->playsAerialVideo()) {
            background_->setPlaysAerialVideo(aerial);
            background_->update(wallClock_.wallSeconds());
        }
        extensionLogger().log("Layout display=%u role=%{public}s mode=%{public}s clock=%{bool}d",
                              displayID_.value_or(0), caseName(role), rawValue(mode),
                              mode == WallpaperPresentationMode::locked &&
                                  role == WallpaperDisplayRole::primary);
    }
    // The card is laid out at the plane size with spectrum scale 1.
    music_->apply(card::MusicWallpaperLayout(size, mode, role, 1.0, desktopReferenceSize_));
    const plat::Rect planeBounds = musicPlane_->bounds();
    musicPlane_->setBounds(plat::Rect(planeBounds.origin.x, planeBounds.origin.y, size.width, size.height));
    // For example, root 2560 × 1440 with reference 1280 × 720 gives scale (2, 2). Equal sizes use
    // the identity transform.
    musicPlane_->setAffineTransform(
        size == rootSize
            ? plat::AffineTransform::identity()
            : plat::AffineTransform::scale(rootSize.width / size.width, rootSize.height / size.height));
    plat::Transaction::commit();

    // Forces a new contrast sample on the next render, since the regions moved.
    contrastRevision_.reset();
    contrastCheck_ = 0;
}

// Uses the desktop bounds only when they are finite and positive and have the root's aspect ratio
// within max(f, 1) points. For example, with s at 2560 × 1440: bounds of 1280 × 720 give f 0.5 and
// an error of 0, so they are used; bounds of 1280 × 800 are off by 80, so s is kept.
plat::Size MusicWallpaperScene::referenceSize(plat::Size s) const {
    const std::optional<plat::Size> b = desktopBounds_ ? desktopBounds_() : std::nullopt;
    if (!b || !std::isfinite(b->width) || !std::isfinite(b->height) || !(b->width > 0) || !(b->height > 0) ||
        !(s.width > 0) || !(s.height > 0))
        return s;
    const double f = b->width / s.width;
    return std::fabs(b->height - s.height * f) <= std::max(f, 1.0) ? *b : s;
}

void MusicWallpaperScene::setSpectrumScale(double scale, double mirrorReserve) {
    // A non-finite scale becomes 1.0, and others are clamped to [0.5, 1.5]; for example, 2.0
    // becomes 1.5.
    const double g = std::isfinite(scale) ? std::clamp(scale, 0.5, 1.5) : 1.0;
    if (g == displayHeight_ && mirrorReserve == mirrorReserve_) return;
    displayHeight_ = g;
    mirrorReserve_ = mirrorReserve;
    layout_ = card::MusicWallpaperLayout(root_->bounds().size, layout_.presentationMode, layout_.displayRole,
                                         g, std::nullopt);
    if (metal_) {
        const plat::Rect& s = layout_.spectrum;
        // The Metal frame grows downward in y by the mirror reserve. For example, a spectrum at y
        // 100, height 200 with reserve 0.5 becomes y 0, height 300.
        metal_->resize(plat::Rect(s.minX(), s.minY() - mirrorReserve * s.height(), s.width(),
                                  s.height() * (1 + mirrorReserve)));
    }
    contrastCheck_ = 0;
}

void MusicWallpaperScene::setSpectrumVisible(bool visible) {
    spectrumVisible_ = visible;
    // Freshness is read straight from the spectrum source, since no render frame is at hand.
    dataFresh_ = freshness(spectrumFrame_());
    plat::Transaction::begin();
    plat::Transaction::setDisableActions(true);
    updateSpectrumHidden();
    plat::Transaction::commit();
    // Flushed at once so the change shows without waiting for the next render.
    plat::Transaction::flush();
}

void MusicWallpaperScene::updateSpectrumHidden() {
    const bool show = active_ && spectrumVisible_ && dataFresh_;
    // Showing an already shown layer is skipped; hiding is always applied, to the Metal surface
    // too.
    if (show && !spectrumLayer_->isHidden()) return;
    spectrumLayer_->setHidden(!show);
    if (metal_) metal_->setHidden(!show);
}

void MusicWallpaperScene::rebuildBars() {
    const std::size_t n = displayedBands_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Hues run from 0.48 for the first bar to 0.86 for the last; a single bar gets position 0.
        const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0;
        auto bar = plat::Layer::make();
        bar->setBackgroundColor(hsb(0.48 + 0.38 * position, 0.72, 1, 0.52));
        bar->setCornerRadius(3 * layout_.spectrumUnit);
        spectrumLayer_->addSublayer(bar);
        bars_.push_back(std::move(bar));
    }
}

void MusicWallpaperScene::updateFallbackBars(const std::optional<LiveSpectrumFrame>& frame) {
    const std::size_t n = bars_.size();
    if (n == 0) return;
    const plat::Rect& spectrum = layout_.spectrum;
    const double gap = 4 * layout_.spectrumUnit;
    // n bars and n - 1 gaps fill the spectrum width. For example, with width 1000 and unit 1, 64
    // bars leave (1000 - 252) / 64 = 11.6875 per bar.
    const double width = (spectrum.width() - static_cast<double>(n - 1) * gap) / static_cast<double>(n);
    const double step = width + gap;
    // Rises quickly and falls slowly. From 0 toward 1 the value becomes 0.72; falling back toward
    // 0, it then becomes 0.5904.
    auto ease = [](float value, float target) {
        return value + (target - value) * (target > value ? 0.72f : 0.18f);
    };
    for (std::size_t i = 0; i < n && i < displayedBands_.size(); ++i) {
        // Bands missing from the frame, or a missing frame, ease toward 0.
        const float target = frame && i < frame->bands.size() ? frame->bands[i] : 0.0f;
        displayedBands_[i] = ease(displayedBands_[i], target);
        bars_[i]->setFrame(plat::Rect(spectrum.minX() + static_cast<double>(i) * step,
                                      layout_.referenceSpectrum.minY(), std::max(width, 1.0),
                                      spectrum.height() * displayedBands_[i] * 0.735));
    }
    displayedOpacity_ = ease(displayedOpacity_, frame ? frame->opacity : 0.0f);
    for (const auto& bar : bars_)
        bar->setOpacity(std::min(displayedOpacity_, 1.0f));
}

std::optional<card::MediaControlPlacement> MusicWallpaperScene::mediaControlPlacement() {
    // Placement is offered only for an active desktop scene whose card is visible, with non-empty
    // controls and a known non-empty media source.
    if (!active_ || layout_.presentationMode != WallpaperPresentationMode::desktop) return std::nullopt;
    if (music_->layer->isHidden()) return std::nullopt;
    const plat::Rect controls = music_->mediaControlsFrame();
    if (controls.isEmpty() || !mediaSource_ || mediaSource_->empty()) return std::nullopt;
    return card::MediaControlPlacement{controls, musicPlane_->bounds().size,
                                       card::fnv1a64(*mediaSource_, card::kFnv1a64OffsetBasis),
                                       music_->lightBackground};
}

void MusicWallpaperScene::drawSnapshot(cairo_t* context, plat::Size size) {
    if (!context) return;
    const plat::Rect bounds = root_->bounds();
    // A zero-sized or non-finite root draws nothing; this also keeps the scale below from dividing
    // by zero.
    if (!(bounds.size.width > 0) || !(bounds.size.height > 0)) return;
    cairo_save(context);
    // Maps root points onto the requested bitmap; 2560 × 1440 onto 1024 × 576 scales by 0.4 on
    // both axes.
    cairo_scale(context, size.width / bounds.size.width, size.height / bounds.size.height);
    const plat::Color color = root_->backgroundColor().value_or(BASE_COLOR);
    cairo_set_source_rgba(context, color.red, color.green, color.blue, color.alpha);
    cairo_rectangle(context, 0, 0, bounds.size.width, bounds.size.height);
    cairo_fill(context);
    background_->render(context);
    // The plane's scale is applied last, so its model tree renders at root size like the live
    // layers.
    const plat::AffineTransform t = musicPlane_->affineTransform();
    const cairo_matrix_t matrix{t.a, t.b, t.c, t.d, t.tx, t.ty};
    cairo_transform(context, &matrix);
    plat::Compositor compositor;
    compositor.renderInContext(context, musicPlane_->modelTree());
    // Pairs with cairo_save, so the caller's context comes back with its transform unchanged.
    cairo_restore(context);
}

void MusicWallpaperScene::setCardActive(bool active) {
    // Forwards to the card's own active flag only; unlike active_, it leaves spectrum visibility
    // alone.
    music_->setActive(active);
}

void MusicWallpaperScene::setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) {
    // The card's next update moves it.
    music_->desktopCardLayout = layout;
}

void MusicWallpaperScene::setBackgroundActive(bool active) {
    background_->setActive(active);
}

// Drives the background without a full render, for example while the card and spectrum stay
// unchanged.
void MusicWallpaperScene::updateBackground(double now) {
    background_->update(now);
}

std::uint64_t MusicWallpaperScene::appliedManifestRevision() const {
    return background_->appliedManifestRevision();
}

// Clears the background's stored samples; the timer fields here are left as they are.
void MusicWallpaperScene::clearBackgroundContrast() {
    background_->forgetContrastSamples();
}

void MusicWallpaperScene::stopBackgroundVideo() {
    background_->stopVideo();
}

} // namespace cantovela::host
