/*
 * Builds and drives the card's layer tree: a root layer holding an information layer (the glass
 * panel, the detail texts and the progress track), the cover, the vinyl and the two lyric lines.
 * apply takes a new layout and, when the mode moves between desktop and the others, resets
 * playback and backdrop state and swaps the glass material. observeBackdrop samples the backdrop's
 * luminance under the card's ink regions to choose light or dark ink, and refreshes the glass
 * texture. updateDesktopTransform fits the card into the desktop layout asked for by the main
 * application, and mediaControlsFrame reports the control area in those transformed coordinates.
 */
#include "extension/card/music_info_layer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "extension/card/bundled_image.hpp"
#include "extension/card/music_glass_optics.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::card {

namespace {

using plat::Color;
using plat::FontWeight;
using plat::Rect;

// The progress fill used with dark-background ink, in calibrated RGB.
const Color kCalibratedProgress = Color::rgb(0.91, 0.85, 1.0, 1, plat::ColorSpace::calibratedRGB);

Color inkColor(bool light) {
    return light ? Color::black() : Color::white();
}

// S(t) = t² (3 - 2t) of a clamped t (a NaN clamps to 0), in single precision.
float smoothStep(float t) {
    // For example, 0.5 gives 0.5 and 0.25 gives 0.15625.
    t = std::isnan(t) ? 0.0f : std::min(std::max(t, 0.0f), 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The identity transform returns the rectangle as it is, without mapping it.
Rect mapped(const Rect& r, const plat::AffineTransform& t) {
    return t.isIdentity() ? r : r.applying(t);
}

void styleText(plat::TextLayer& text, double size, FontWeight weight, plat::TextAlignment alignment,
               bool wrapped, double scale) {
    text.setForegroundColor(Color::white());
    text.setContentsScale(scale);
    text.setTruncationMode(plat::TruncationMode::end);
    text.setFont(plat::Font::system(size, weight));
    text.setFontSize(size);
    text.setAlignment(alignment);
    text.setWrapped(wrapped);
}

} // namespace

// Each closure reads the machine setting on every call and treats a failed read as off.
CardSettingsSource CardSettingsSource::machine() {
    return CardSettingsSource{
        [] {
            auto value = plat::machine::reduceMotion();
            return value.ok() && *value;
        },
        [] {
            auto value = plat::machine::lowPowerMode();
            return value.ok() && *value;
        },
    };
}

// Made once per process and never freed. Its closure looks for the icon in the main bundle and,
// only in builds that define CANTOVELA_RESOURCES_DIR and when not inside an .app or .appex bundle,
// in the build tree. It returns no path when neither has the icon.
plat::ImageRef loadFallbackArtwork() {
    static BundledImage* const fallback = new BundledImage([] {
        auto bundle = plat::Bundle::main();
        std::optional<std::filesystem::path> url;
        if (bundle) url = bundle->urlForResource("AppIcon-ui-256", "png");
#ifdef CANTOVELA_RESOURCES_DIR
        if (!url && (!bundle || (bundle->pathExtension() != "app" && bundle->pathExtension() != "appex"))) {
            // A development run outside a bundle: the build tree's resources.
            std::error_code ec;
            const std::filesystem::path built =
                std::filesystem::path(CANTOVELA_RESOURCES_DIR) / "AppIcon-ui-256.png";
            if (std::filesystem::is_regular_file(built, ec)) url = built;
        }
#endif
        return url;
    });
    return fallback->get();
}

// The material follows the initial mode: the glass and the vinyl start clear on the desktop and
// frosted otherwise.
MusicInfoLayer::MusicInfoLayer(MusicWallpaperLayout initialLayout, VinylMotion motion, double width,
                               double height, double scale, CardSettingsSource settingsSource)
    : layer(plat::Layer::make()), information(plat::Layer::make()),
      glass(initialLayout.presentationMode == WallpaperPresentationMode::desktop, initialLayout.unit, scale),
      artwork(plat::Layer::make()),
      vinyl(nullptr, std::move(motion), initialLayout.presentationMode == WallpaperPresentationMode::desktop,
            scale),
      status(plat::TextLayer::make()), title(plat::TextLayer::make()), artist(plat::TextLayer::make()),
      album(plat::TextLayer::make()), lyric(plat::TextLayer::make()), nextLyric(plat::TextLayer::make()),
      elapsed(plat::TextLayer::make()), duration(plat::TextLayer::make()), track(plat::Layer::make()),
      progress(plat::Layer::make()), layout(std::move(initialLayout)), outgoingText(plat::Layer::make()),
      outgoingCover(plat::Layer::make()), settings(std::move(settingsSource)) {
    const double u = layout.unit;

    // The card starts hidden.
    layer->setFrame(Rect(0, 0, width, height));
    layer->setContentsScale(scale);
    layer->setAllowsGroupOpacity(true);
    layer->setHidden(true);
    information->setFrame(layer->bounds());
    information->setContentsScale(scale);
    layer->addSublayer(information);
    information->addSublayer(glass.layer);

    // Both covers get corners of 7 units (7.7 pt at unit 1.1) and aspect-fit gravity.
    for (const plat::LayerRef& cover : {outgoingCover, artwork}) {
        cover->setContentsScale(scale);
        cover->setCornerRadius(7 * u);
        cover->setMasksToBounds(true);
        cover->setContentsGravity(plat::ContentsGravity::resizeAspect);
    }
    outgoingText->setContentsScale(scale);
    // Order of sublayers: the information layer with its glass and details, then the cover, then
    // the vinyl, then the lyric lines added below, which draw on top.
    layer->addSublayer(artwork);
    layer->addSublayer(vinyl.layer);

    using plat::TextAlignment;
    // Font sizes scale with the unit: the title is 28 pt at unit 1 and 32.48 pt at 1.16.
    styleText(*status, 12 * u, FontWeight::semibold, TextAlignment::left, false, scale);
    styleText(*title, 28 * u, FontWeight::semibold, TextAlignment::left, false, scale);
    styleText(*artist, 18 * u, FontWeight::medium, TextAlignment::left, false, scale);
    styleText(*album, 14 * u, FontWeight::medium, TextAlignment::left, false, scale);
    styleText(*lyric, 22 * u, FontWeight::regular, TextAlignment::center, true, scale);
    styleText(*nextLyric, 20 * u, FontWeight::medium, TextAlignment::center, true, scale);
    styleText(*elapsed, 13 * u, FontWeight::medium, TextAlignment::left, false, scale);
    styleText(*duration, 13 * u, FontWeight::medium, TextAlignment::right, false, scale);
    for (const auto& line : {lyric, nextLyric})
        line->setShadowColor(Color::black());
    // As a sublayer of lyric, the karaoke layer moves and fades with it.
    lyric->addSublayer(karaoke.layer());
    applyLyricStyle();

    status->setOpacity(kStatusOpacity);
    album->setOpacity(kSecondaryOpacity);
    elapsed->setOpacity(kSecondaryOpacity);
    duration->setOpacity(kSecondaryOpacity);
    track->setContentsScale(scale);
    // Starts with the dark-background ink, the same colours applyInk sets when light is false.
    track->setBackgroundColor(inkColor(false).withAlpha(0.3));
    track->setCornerRadius(1.75 * u);
    progress->setContentsScale(scale);
    progress->setBackgroundColor(kCalibratedProgress);
    progress->setCornerRadius(1.75 * u);
    track->addSublayer(progress);

    for (const plat::LayerRef& l :
         {plat::LayerRef(status), plat::LayerRef(title), plat::LayerRef(artist), plat::LayerRef(album), track,
          plat::LayerRef(elapsed), plat::LayerRef(duration)})
        information->addSublayer(l);
    layer->addSublayer(lyric);
    layer->addSublayer(nextLyric);

    // Hides the content; the status and the glass stay hidden, with no texture, until later calls
    // show them.
    clearContent();
    status->setHidden(true);
    glass.layer->setHidden(true);
    glass.updateTexture(std::nullopt, std::nullopt);
}

// The texts whose ink follows the backdrop. The lyric lines are left out, since updateLyricInk
// colours them.
std::vector<std::shared_ptr<plat::TextLayer>> MusicInfoLayer::detailTextLayers() const {
    return {status, title, artist, album, elapsed, duration};
}

void MusicInfoLayer::applyLyricStyle() {
    const double u = layout.unit;
    const bool d = desktop();
    // Desktop lyrics are more opaque and get a centred shadow; in the other modes the shadow is
    // offset by one unit.
    lyric->setOpacity(d ? 0.98f : 0.80f);
    nextLyric->setOpacity(d ? 0.48f : 0.50f);
    for (const auto& line : {lyric, nextLyric}) {
        line->setShadowOpacity(d ? 0.75f : 0.65f);
        line->setShadowRadius(d ? 1.35 * u : 1.0 * u);
        line->setShadowOffset(d ? plat::Size(0, 0) : plat::Size(0, -u));
    }
}

// Hides the content layers and drops their images and strings; the status, the glass and the
// lyrics are left alone.
void MusicInfoLayer::clearContent() {
    for (const plat::LayerRef& l :
         {artwork, plat::LayerRef(title), plat::LayerRef(artist), plat::LayerRef(album), track,
          plat::LayerRef(elapsed), plat::LayerRef(duration), vinyl.layer})
        l->setHidden(true);
    vinyl.image = nullptr;
    vinyl.label->setContents(nullptr);
    artwork->setContents(nullptr);
    for (const auto& text : {title, artist, album, elapsed, duration}) {
        text->setAffineTransform(plat::AffineTransform::identity());
        text->setString({});
    }
    showsProgress = false;
}

void MusicInfoLayer::apply(const MusicWallpaperLayout& newLayout) {
    const bool wasDesktop = desktop();
    const bool nowDesktop = newLayout.presentationMode == WallpaperPresentationMode::desktop;
    // Crossing into or out of the desktop resets playback timing, the reveal and the backdrop
    // cache, and drops ink support to 0 while keeping the light or dark choice.
    if (wasDesktop != nowDesktop) {
        playbackPlaying.reset();
        pausedAt.reset();
        revealAt.reset();
        lastBackdrop.reset();
        adaptedContrast = false;
        applyInk(lightBackground, 0);
        vinyl.applyTonearmColors(nowDesktop);
        // The glass is re-materialled only if its flag differs, and its bevel map is fetched for
        // the current bounds in the new material.
        if (glass.desktop != nowDesktop) {
            glass.desktop = nowDesktop;
            glass.updateTexture(std::nullopt, std::nullopt);
            const Rect bounds = glass.layer->bounds();
            const auto maps = MusicGlassOptics::maps(bounds.width(), bounds.height(), glass.unit, nowDesktop);
            glass.bevel->setContents(maps ? maps->bevel : nullptr);
            glass.applyAppearance(lightBackground);
        }
    }

    const double oldUnit = layout.unit;
    layout = newLayout;
    const Rect bounds = layer->bounds();
    // The origin is kept and the size becomes the layout's.
    layer->setBounds(Rect(bounds.origin, layout.size));
    information->setFrame(layer->bounds());

    const double u = layout.unit;
    // A changed unit rescales the corner radii and the status font.
    if (u != oldUnit) {
        artwork->setCornerRadius(7 * u);
        outgoingCover->setCornerRadius(7 * u);
        track->setCornerRadius(1.75 * u);
        progress->setCornerRadius(1.75 * u);
        status->setFontSize(12 * u);
        status->setFont(plat::Font::system(12 * u, FontWeight::semibold));
    }

    applyLyricStyle();
    // Ends any presentation, pending track change, running transition and status fade, so the next
    // update starts from the new layout.
    presentation.reset();
    pendingTrackSince.reset();
    finishTrackTransition();
    statusFadeAt.reset();
}

void MusicInfoLayer::setActive(bool isActive) {
    // A repeated call changes nothing. Deactivating also forgets the displayed snapshot.
    if (isActive == active) return;
    active = isActive;
    pendingTrackSince.reset();
    finishTrackTransition();
    statusFadeAt.reset();
    vinyl.motion.previousTime.reset();
    if (!isActive) displayedSnapshot.reset();
}

void MusicInfoLayer::applyInk(bool light, double support) {
    // Both values must match to skip. A change of support alone updates only the shadows, and
    // support from 0 to 1 maps to shadow opacity 0 to 0.36, so 0.5 gives 0.18.
    if (light == lightBackground && support == inkSupport) return;
    inkSupport = support;
    const double u = layout.unit;
    const auto texts = detailTextLayers();
    for (const auto& text : texts) {
        text->setShadowColor(light ? Color::white() : Color::black());
        text->setShadowOpacity(static_cast<float>(support * 0.36));
        text->setShadowRadius(1.15 * u);
        text->setShadowOffset(plat::Size(0, 0));
    }
    // Colours change only when the light or dark choice flips.
    if (light != lightBackground) {
        lightBackground = light;
        glass.applyAppearance(light);
        for (const auto& text : texts)
            text->setForegroundColor(inkColor(light));
        track->setBackgroundColor(inkColor(light).withAlpha(0.3));
        progress->setBackgroundColor(light ? Color::black() : kCalibratedProgress);
    }
}

void MusicInfoLayer::observeBackdrop(const std::optional<background::WallpaperGlassFrame>& frame,
                                     double now) {
    // While the glass is hidden, neither the ink nor the texture is touched.
    if (glass.layer->isHidden()) return;

    // Ink adapts only on the desktop, with a frame and a placed card that has ink regions. The
    // regions are mapped through the current desktop transform before they are sampled.
    if (desktop() && frame && placedCard && !placedCard->inkRegions.empty()) {
        std::vector<Rect> regions;
        regions.reserve(placedCard->inkRegions.size());
        for (const Rect& r : placedCard->inkRegions)
            regions.push_back(mapped(r, desktopTransform));

        // A source without an identity is never taken as unchanged.
        const bool sameSource = lastBackdrop && frame->identity &&
                                !lastBackdrop->identity.owner_before(frame->identity) &&
                                !frame->identity.owner_before(lastBackdrop->identity);
        // Sampling is skipped for the same source, drawn rectangle and regions, when either the
        // revision is unchanged or the last sample is under kBackdropInterval old.
        const bool skip =
            sameSource && lastBackdrop->drawnRect == frame->drawnRect && lastBackdrop->regions == regions &&
            (lastBackdrop->revision == frame->revision || now - lastBackdrop->time < kBackdropInterval);
        if (!skip) {
            const auto percentiles = frame->luminancePercentiles(regions);
            // Without percentiles the light or dark choice is kept and support drops to 0.
            adaptedContrast = percentiles.has_value();
            if (!percentiles) {
                applyInk(lightBackground, 0);
            } else {
                const InkChoice ink = chooseInk(lightBackground, *percentiles);
                applyInk(ink.light, ink.support);
            }
            lastBackdrop = BackdropObservation{frame->identity, frame->drawnRect, frame->revision,
                                               std::move(regions), now};
        }
    } else if (lastBackdrop || inkSupport != 0) {
        lastBackdrop.reset();
        adaptedContrast = false;
        applyInk(lightBackground, 0);
    }

    // The texture refreshes on every call while the glass is shown, even when sampling was
    // skipped.
    glass.updateTexture(frame, mapped(glass.layer->frame(), desktopTransform));
}

MusicInfoLayer::InkChoice MusicInfoLayer::chooseInk(bool currentlyLight,
                                                    const background::LuminancePercentiles& p) {
    // Comparisons with a NaN are false, so a NaN never gives light ink.
    const bool light =
        currentlyLight ? (p.median >= 0.55 && p.low >= 0.39) : (p.median >= 0.63 && p.low >= 0.47);
    // Support grows as the dark tail deepens under light ink, or as the bright tail rises under
    // dark ink. Under dark ink, a high of 0.7 gives s = 0.5 and support 0.5, and a high of 0.62
    // gives s ≈ 0.233 and support 0.25.
    const double s = light ? (0.45 - p.low) / 0.3 : (p.high - 0.55) / 0.3;
    // Quarters, halves away from zero; 1 from s = 1 on (and for a NaN).
    const double support = !(s < 1) ? 1.0 : std::round(std::max(s, 0.0) * 4) / 4;
    return InkChoice{light, support};
}

void MusicInfoLayer::updateLyricInk(double backdropLuminance) {
    // Hysteresis: the ink turns dark above 0.6 and back to light at or below 0.48, or on a NaN.
    const bool dark = usesDarkLyricInk ? !(backdropLuminance <= 0.48 || std::isnan(backdropLuminance))
                                       : backdropLuminance > 0.6;
    if (dark == usesDarkLyricInk) return;
    usesDarkLyricInk = dark;
    // The karaoke layer is updated first, after the flag has changed.
    updateKaraoke();
    for (const auto& line : {lyric, nextLyric}) {
        line->setForegroundColor(dark ? Color::black() : Color::white());
        line->setShadowColor(dark ? Color::white() : Color::black());
    }
}

float MusicInfoLayer::visibilityOpacity(double now) const {
    float reveal = 1;
    // The reveal rises from revealOpacity to 1 over kFadeDuration, the hide falls to 0 over
    // kFadeDuration once kPauseHold has passed, and the result is their product.
    if (revealAt)
        reveal = revealOpacity +
                 (1.0f - revealOpacity) * smoothStep(static_cast<float>((now - *revealAt) / kFadeDuration));
    float hide = 1;
    if (pausedAt)
        hide = 1.0f - smoothStep(static_cast<float>((now - *pausedAt - kPauseHold) / kFadeDuration));
    return reveal * hide;
}

Rect MusicInfoLayer::lyricRegion() const {
    // A null rectangle when both lines are hidden.
    Rect region = Rect::null();
    if (!lyric->isHidden()) region = region.unionWith(lyric->frame());
    if (!nextLyric->isHidden()) region = region.unionWith(nextLyric->frame());
    return region;
}

// The area to keep inside the usable region: the lyrics, the glass and the vinyl grown by 24 units
// on every side.
Rect MusicInfoLayer::desktopContentRegion() const {
    if (layer->isHidden()) return Rect::null();
    const double u = layout.unit;
    Rect region = lyricRegion();
    if (!glass.layer->isHidden()) region = region.unionWith(glass.layer->frame());
    if (!vinyl.layer->isHidden()) region = region.unionWith(vinyl.layer->frame().insetBy(-24 * u, -24 * u));
    return region;
}

// The glass counts only while the root is shown; the vinyl, grown by 12 units, counts whenever it
// is shown.
Rect MusicInfoLayer::desktopAnchorRegion() const {
    Rect region = Rect::null();
    if (!layer->isHidden() && !glass.layer->isHidden()) region = glass.layer->frame();
    if (!vinyl.layer->isHidden())
        region = region.unionWith(vinyl.layer->frame().insetBy(-12 * layout.unit, -12 * layout.unit));
    return region;
}

void MusicInfoLayer::updateDesktopTransform() {
    plat::AffineTransform target = plat::AffineTransform::identity();
    // The identity, unless this is the desktop with a card layout and a visible root.
    if (desktop() && desktopCardLayout && !layer->isHidden()) {
        const Rect anchor = desktopAnchorRegion();
        Rect content = desktopContentRegion();
        const bool lyrics = displayedSnapshot && displayedSnapshot->song && displayedSnapshot->song->lyrics;
        // With lyrics, a copy of the anchor moved by -(6 units + lyric area height) in y is added
        // to the content, so room for the lyrics is kept in the usable area.
        if (lyrics && !anchor.isEmpty())
            content = content.unionWith(anchor.offsetBy(0, -(6 * layout.unit + layout.lyricAreaHeight())));
        target = desktopCardLayout->transform(anchor, content, layer->bounds().size);
    }
    // An unchanged target leaves the layer as it is.
    if (target == desktopTransform) return;
    desktopTransform = target;

    // The target is in the parent's coordinates; the layer's transform acts
    // about its anchor point.
    const Rect b = layer->bounds();
    const plat::Point a = layer->anchorPoint();
    const auto& t = target;
    // The translation is shifted by (scale - 1) times the anchor point's position. For example, a
    // scale of 2 with the anchor point at (100, 50) and no translation gives tx = 100 and ty = 50.
    layer->setAffineTransform(plat::AffineTransform(t.a, t.b, t.c, t.d,
                                                    t.tx + (t.a - 1) * (b.minX() + a.x * b.width()),
                                                    t.ty + (t.d - 1) * (b.minY() + a.y * b.height())));
}

// A zero rectangle when the controls are absent, or narrower than 24 pt (NaN included) after
// mapping.
Rect MusicInfoLayer::mediaControlsFrame() const {
    if (!controlsFrame) return Rect::zero();
    const Rect f = mapped(*controlsFrame, desktopTransform);
    if (!(f.width() >= 24)) return Rect::zero();
    // A shorter frame keeps its top and is extended downward to 24 pt, unless that reaches below
    // the glass. For example, y 100 and height 16 give y 92, which is accepted when the glass
    // starts at 90.
    if (f.height() >= 24) return f;
    const double y = f.maxY() - 24;
    const Rect g = mapped(glass.layer->frame(), desktopTransform);
    if (y < g.minY()) return Rect::zero();
    return Rect(f.minX(), y, f.width(), 24);
}

} // namespace cantovela::card
