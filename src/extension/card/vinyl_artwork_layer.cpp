/*
 * Draws a vinyl record with the cover as its label and a tonearm, and moves both from playback
 * state. VinylMotion holds the per-track state. reset starts it over when the track identity
 * changes, and advance, called once per frame, turns the rotation phase and eases an engagement
 * value between 0 and 1. VinylArtworkLayer builds the layer tree in its constructor. update sets
 * the frame and cover and rebuilds all geometry from the frame width only when that width changes.
 * applyMotion reads the motion to rotate the label and to turn the arm about its pivot.
 * beginLabelCrossfade copies the current label into a second label placed beneath it.
 */
#include "extension/card/vinyl_artwork_layer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>

#include "extension/card/bundled_image.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::card {

using plat::AffineTransform;
using plat::Color;
using plat::Layer;
using plat::MutablePath;
using plat::Path;
using plat::Point;
using plat::Rect;
using plat::ShapeLayer;

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Turn of the cartridge against the arm's end.
constexpr double kPickupAngle = -3.779141451728486;

} // namespace

// ---------------------------------------------------------------------------
// Motion

VinylMotion VinylMotion::initial(std::optional<NowPlayingSnapshot::TrackIdentity> identity) {
    // Every field except the identity keeps its default value.
    VinylMotion m;
    m.identity = std::move(identity);
    return m;
}

void VinylMotion::reset(const NowPlayingSnapshot* snapshot) {
    std::optional<NowPlayingSnapshot::TrackIdentity> next;
    if (snapshot) next = snapshot->trackIdentity();
    // The same identity, including no song on both sides, keeps the motion. A different track, or
    // a change to or from no song, starts it over.
    if (next == identity) return;
    *this = initial(std::move(next));
}

void VinylMotion::advance(bool nowPlaying, bool animated, double now) {
    double dt = 0;
    // dt stays 0 on the first frame and when the clock goes backwards. It is capped at kMaxStep,
    // so a long gap between frames does not jump the rotation.
    if (previousTime && now >= *previousTime) dt = std::min(now - *previousTime, kMaxStep);
    if (!std::isfinite(dt)) dt = 0;

    // Comparing the optional with true means the disc turns only when it was already playing on
    // the previous frame, not on the first frame.
    if (nowPlaying && animated && playing == true) {
        // fmod plus the correction below keep the phase within [0, 2π).
        phase = std::fmod(phase + dt / kTurnPeriod * kTwoPi, kTwoPi);
        if (phase < 0) phase += kTwoPi;
    }

    // On the first frame the transition starts at its target, so a newly shown record appears
    // already settled instead of easing in.
    if (!playing) {
        transitionFrom = nowPlaying ? 1 : 0;
        transitionAt = now;
        playing = nowPlaying;
    } else if (*playing != nowPlaying) {
        // A change of play state starts the new transition from the current engagement, so
        // reversing halfway does not jump.
        transitionFrom = engagement;
        transitionAt = now;
        playing = nowPlaying;
    }

    double p = 1;
    // Without animation p stays 1 and the engagement jumps straight to the target.
    if (animated) {
        p = (now - transitionAt) / kTransitionDuration;
        p = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
    }
    const double target = nowPlaying ? 1 : 0;
    // The smoothstep curve 3p² − 2p³: going from 0 to 1, p = 0.25 gives 0.15625 and p = 0.5 gives
    // 0.5.
    engagement = transitionFrom + (target - transitionFrom) * p * p * (3 - 2 * p);
    previousTime = now;
}

// ---------------------------------------------------------------------------
// Layers

VinylArtworkLayer::VinylArtworkLayer(plat::ImageRef recordImage, VinylMotion initialMotion, bool desktop,
                                     double scale)
    : layer(Layer::make()), disc(Layer::make()), material(Layer::make()), label(Layer::make()),
      outgoingLabel(Layer::make()), arm(Layer::make()), shaft(ShapeLayer::make()),
      shaftHighlight(ShapeLayer::make()), pivotHighlight(ShapeLayer::make()), pickup(ShapeLayer::make()),
      pivot(ShapeLayer::make()), motion(std::move(initialMotion)) {
    // The layer stays hidden until the first update. It does not clip, because the pivot is drawn
    // below the disc's square (y above d).
    layer->setHidden(true);
    layer->setMasksToBounds(false);
    layer->setAllowsGroupOpacity(true);

    disc->setMasksToBounds(true);

    // The record image may be absent here; loadRecordImage fills it in on update.
    if (recordImage) material->setContents(recordImage);
    material->setContentsGravity(plat::ContentsGravity::resizeAspect);
    material->setMinificationFilter(plat::ContentsFilter::trilinear);
    disc->addSublayer(material);

    // Both labels share these settings, but only label is attached now; outgoingLabel is inserted
    // by beginLabelCrossfade.
    for (const auto& l : {label, outgoingLabel}) {
        l->setContentsGravity(plat::ContentsGravity::resizeAspectFill);
        l->setMasksToBounds(true);
    }
    disc->addSublayer(label);
    layer->addSublayer(disc);

    // With the anchor and position at the origin, the arm's coordinates match the outer layer's,
    // which the pivot rotation in applyMotion relies on.
    arm->setAnchorPoint({0, 0});
    arm->setPosition({0, 0});

    shaft->setFillColor(std::nullopt);
    shaft->setLineCap(plat::LineCap::round);
    shaft->setLineJoin(plat::LineJoin::round);

    for (const auto& h : {shaftHighlight, pivotHighlight}) {
        h->setStrokeColor(Color::gray(0.97, 0.9));
        h->setFillColor(std::nullopt);
        h->setLineCap(plat::LineCap::round);
        h->setLineJoin(plat::LineJoin::round);
    }
    shaft->addSublayer(shaftHighlight);
    pivot->addSublayer(pivotHighlight);

    applyTonearmColors(desktop);

    arm->addSublayer(shaft);
    arm->addSublayer(pickup);
    layer->addSublayer(arm);
    layer->addSublayer(pivot);

    // The scale is set on outgoingLabel and the highlight layers too, although they may not be
    // attached or visible yet.
    for (const auto& l :
         std::initializer_list<std::shared_ptr<Layer>>{layer, disc, material, arm, shaft, pickup, pivot,
                                                       label, outgoingLabel, shaftHighlight, pivotHighlight})
        l->setContentsScale(scale);
}

void VinylArtworkLayer::applyTonearmColors(bool desktop) {
    const Color tone =
        desktop ? Color::gray(0.72, 1) : Color::rgb(0.96, 0.95, 0.92, 1, plat::ColorSpace::calibratedRGB);
    shaft->setStrokeColor(tone);
    pickup->setFillColor(tone);
    pivot->setFillColor(tone);
    shaftHighlight->setHidden(!desktop);
    pivotHighlight->setHidden(!desktop);
}

void VinylArtworkLayer::loadRecordImage() {
    // The bundled record image is loaded only when the material has no contents yet.
    if (!material->contents()) material->setContents(loadVinylRecordImage());
}

void VinylArtworkLayer::update(Rect frame, plat::ImageRef cover) {
    layer->setFrame(frame);
    layer->setHidden(false);

    loadRecordImage();

    // The label contents are replaced only when the cover differs from the stored one, or when
    // nothing is stored.
    if (!image || image != cover) {
        image = cover;
        label->setContents(cover);
    }

    const double d = frame.width();
    // Geometry depends only on the width, so a change of height alone keeps the old paths.
    if (d == diameter) return;
    diameter = d;

    disc->setBounds({0, 0, d, d});
    disc->setPosition({d / 2, d / 2});
    disc->setCornerRadius(d / 2);
    material->setFrame({0, 0, d, d});

    for (const auto& l : {label, outgoingLabel}) {
        // The label is a circle 62% of the disc's width, with a radius of 0.31 × d.
        l->setBounds({0, 0, 0.62 * d, 0.62 * d});
        l->setPosition({d / 2, d / 2});
        l->setCornerRadius(0.31 * d);
    }

    arm->setBounds({0, 0, d, d});
    shaft->setFrame({0, 0, d, d});
    pickup->setFrame({0, 0, d, d});
    pivot->setFrame({0, 0, d, d});
    shaftHighlight->setFrame({0, 0.0034 * d, d, d});
    pivotHighlight->setFrame({0, 0, d, d});

    const Point p = pivotPoint(d);
    // The shaft runs from the pivot straight down, then curves to (0.13d, 0.825d), the point where
    // the pickup is placed below.
    const Path shaftPath =
        MutablePath()
            .moveTo(p)
            .lineTo({0.245 * d, 0.95 * d})
            .curveTo({0.2078 * d, 0.9388 * d}, {0.17 * d, 0.879 * d}, {0.13 * d, 0.825 * d})
            .path();
    shaft->setPath(shaftPath);
    shaft->setLineWidth(0.013 * d);
    shaftHighlight->setPath(shaftPath);
    shaftHighlight->setLineWidth(0.0034 * d);

    pivotHighlight->setPath(
        MutablePath().moveTo({0.694 * d, 1.109 * d}).lineTo({0.724 * d, 1.109 * d}).path());
    pivotHighlight->setLineWidth(0.0035 * d);

    // The cartridge is rotated first and then moved to the end of the shaft.
    const AffineTransform place = AffineTransform::rotation(kPickupAngle)
                                      .concatenating(AffineTransform::translation(0.13 * d, 0.825 * d));
    pickup->setPath(
        Path::roundedRect({-0.019 * d, -0.034 * d, 0.038 * d, 0.068 * d}, 0.017 * d, 0.017 * d, &place));

    // The pivot square starts at y = 1.065d and so lies below the disc.
    pivot->setPath(Path::roundedRect({0.685 * d, 1.065 * d, 0.05 * d, 0.05 * d}, 0.01 * d, 0.01 * d));
}

void VinylArtworkLayer::beginLabelCrossfade() {
    // The outgoing label's current opacity is remembered whenever it has contents, even when no
    // new fade begins.
    if (outgoingLabel->contents()) outgoingLabelOpacity = outgoingLabel->opacity();
    if (layer->isHidden() || !label->contents()) return;
    // An outgoing image that is more visible than the current label is kept instead of being
    // replaced.
    if (outgoingLabel->contents() && outgoingLabel->opacity() > label->opacity()) return;
    outgoingLabelOpacity = label->opacity();
    outgoingLabel->setOpacity(label->opacity());
    outgoingLabel->setAffineTransform(label->affineTransform());
    outgoingLabel->setContents(label->contents());
    // It is inserted once, below the label, so the new cover draws over the fading one.
    if (!outgoingLabel->superlayer()) disc->insertSublayerBelow(outgoingLabel, label.get());
}

void VinylArtworkLayer::applyMotion() {
    label->setAffineTransform(AffineTransform::rotation(motion.labelRotation()));
    const Point p = pivotPoint(diameter);
    const double angle = motion.armRotationDegrees() * std::numbers::pi / 180;
    // The arm is moved so the pivot sits at the origin, rotated, and moved back, which turns it
    // about the pivot. The angle is converted from degrees to radians first.
    arm->setAffineTransform(AffineTransform::translation(-p.x, -p.y)
                                .concatenating(AffineTransform::rotation(angle))
                                .concatenating(AffineTransform::translation(p.x, p.y)));
}

// ---------------------------------------------------------------------------
// Record image

plat::ImageRef loadVinylRecordImage() {
    // The function-local static is built once on the first call and held for the program's life.
    // The lambda resolves the PNG from the main bundle and gives nothing when there is no main
    // bundle.
    static BundledImage* const record = new BundledImage([]() -> std::optional<std::filesystem::path> {
        auto bundle = plat::Bundle::main();
        if (!bundle) return std::nullopt;
        return bundle->urlForResource("VinylRecord", "png");
    });
    return record->get();
}

} // namespace cantovela::card
