/*
 * Tests VinylMotion, the rotation phase and tonearm engagement advanced frame by frame, and
 * VinylArtworkLayer, the layer tree that draws the record, label, tonearm and pivot. Motion tests
 * call advance(playing, animated, now) with rising or falling times and check phase, engagement
 * and transition fields, plus reset across track identities. Layer tests build the tree, lay it
 * out with update(frame, cover), then check geometry, colours, label crossfades and how
 * applyMotion turns the label and the arm. Each layer test ends by flushing the pending
 * plat::Transaction.
 */
#include "extension/card/vinyl_artwork_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/graphics/transaction.hpp"

namespace {

using cantovela::card::NowPlayingSnapshot;
using cantovela::card::VinylArtworkLayer;
using cantovela::card::VinylMotion;

// Radians in one degree, used to express expected angles in degrees.
constexpr double kDegree = std::numbers::pi / 180;

// Every field except title is fixed, so in the reset tests only the title tells two tracks apart.
NowPlayingSnapshot song(const std::string& title) {
    NowPlayingSnapshot s;
    s.title = title;
    s.artist = "Artist";
    s.album = "Album";
    s.source = "player";
    return s;
}

// Path points come from floating-point geometry, so they are compared within 1e-9 and not exactly.
void expectNear(plat::Point p, plat::Point q) {
    EXPECT_NEAR(p.x, q.x, 1e-9);
    EXPECT_NEAR(p.y, q.y, 1e-9);
}

// A 4×4 opaque white premultiplied RGBA image, 64 bytes. The label tests compare covers by object,
// and take each call as a separate cover.
plat::ImageRef cover() {
    std::vector<std::uint8_t> px(4 * 4 * 4, 255);
    return *plat::Image::make(4, 4, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

// --- Motion -------------------------------------------------------------

TEST(VinylMotion, TurnsOnceEveryTwentyFourSecondsAndCapsEachStep) {
    // One turn takes 24 s: 360 frames at 30 fps span 12 s, which is π. A 5 s gap is counted as
    // only 0.1 s, which is 0.1 / 24 × 360° = 1.5°.
    VinylMotion m = VinylMotion::initial();
    m.advance(true, true, 100.0);
    EXPECT_EQ(m.phase, 0); // the first state is taken, nothing turns yet
    double t = 100.0;
    for (int i = 0; i < 30 * 12; ++i)
        m.advance(true, true, t += 1.0 / 30);
    EXPECT_NEAR(m.phase, std::numbers::pi, 1e-6); // half a turn after 12 s
    for (int i = 0; i < 30 * 12; ++i)
        m.advance(true, true, t += 1.0 / 30);
    EXPECT_TRUE(m.phase < 1e-6 || m.phase > 2 * std::numbers::pi - 1e-6) << m.phase; // wrapped
    const double before = m.phase;
    m.advance(true, true, t += 5); // a 5-second stall turns only 0.1 s worth
    // remainder folds the 2π wrap, so the step is read as a small signed angle even if the phase
    // crossed zero.
    const double step = std::remainder(m.phase - before, 2 * std::numbers::pi);
    EXPECT_NEAR(step, 1.5 * kDegree, 1e-9);
}

TEST(VinylMotion, EdgeCasesOfTurning) {
    struct Case {
        const char* name;
        std::vector<std::tuple<bool, bool, double>> frames; // playing, animated, now
        double phaseDegrees;
    };
    // A frame that resumes, or that follows a backwards jump, only sets the reference time. At
    // 10.2 the 0.1 s since 10.1 turns 1.5°, and 9.05 after 9 turns 0.05 s, which is 0.75°.
    const Case cases[] = {
        {"time going backwards turns nothing", {{true, true, 10}, {true, true, 9}, {true, true, 8.5}}, 0},
        {"not animated never turns", {{true, false, 10}, {true, false, 10.1}}, 0},
        {"paused never turns", {{false, true, 10}, {false, true, 10.1}}, 0},
        {"the frame that resumes does not turn", {{false, true, 10}, {true, true, 10.1}}, 0},
        {"the frame after resuming turns", {{false, true, 10}, {true, true, 10.1}, {true, true, 10.2}}, 1.5},
        {"going backwards then forwards", {{true, true, 10}, {true, true, 9}, {true, true, 9.05}}, 0.75},
    };
    for (const auto& c : cases) {
        VinylMotion m = VinylMotion::initial();
        for (auto [playing, animated, now] : c.frames)
            m.advance(playing, animated, now);
        EXPECT_NEAR(m.phase, c.phaseDegrees * kDegree, 1e-9) << c.name;
    }
}

// The arm angle is -5° + 13° × engagement, so 1 gives 8° and 0 gives -5°. The swing takes 0.24 s
// along a smoothstep: 0.06 s in, p = 0.25 gives 0.15625 of travel, and at p = 0.5 engagement is
// 0.5, which is 1.5°. The pausing frame itself does not move the arm.
TEST(VinylMotion, TonearmEasesAlongASmoothstep) {
    VinylMotion m = VinylMotion::initial();
    m.advance(true, true, 50);
    EXPECT_EQ(m.engagement, 1);
    EXPECT_DOUBLE_EQ(m.armRotationDegrees(), 8);
    m.advance(false, true, 51); // pause starts the swing off
    EXPECT_DOUBLE_EQ(m.armRotationDegrees(), 8);
    m.advance(false, true, 51.06); // p = 0.25: 1 - 0.15625
    EXPECT_NEAR(m.engagement, 1 - 0.15625, 1e-9);
    m.advance(false, true, 51.12);
    EXPECT_NEAR(m.armRotationDegrees(), 1.5, 1e-9);
    m.advance(false, true, 51.24);
    EXPECT_NEAR(m.armRotationDegrees(), -5, 1e-9);
    m.advance(false, true, 60);
    EXPECT_NEAR(m.engagement, 0, 1e-12);
}

// With animation off, engagement jumps straight to 0 or 1 on the next frame.
TEST(VinylMotion, WithoutAnimationTheTonearmJumps) {
    VinylMotion m = VinylMotion::initial();
    m.advance(true, false, 10);
    m.advance(false, false, 10.01);
    EXPECT_EQ(m.engagement, 0);
    m.advance(true, false, 10.02);
    EXPECT_EQ(m.engagement, 1);
}

TEST(VinylMotion, FirstAdvanceTakesThePlayingStateAtOnce) {
    for (bool playing : {true, false}) {
        VinylMotion m = VinylMotion::initial();
        m.advance(playing, true, 7);
        EXPECT_EQ(m.engagement, playing ? 1 : 0);
        EXPECT_EQ(m.transitionFrom, playing ? 1 : 0);
        EXPECT_EQ(m.playing, playing);
        EXPECT_EQ(m.previousTime, 7);
    }
}

TEST(VinylMotion, ARepeatedPauseAndResumeStartsFromTheEngagementReached) {
    VinylMotion m = VinylMotion::initial();
    m.advance(true, true, 0);
    m.advance(false, true, 1);
    m.advance(false, true, 1.12); // halfway off: 0.5
    EXPECT_NEAR(m.engagement, 0.5, 1e-9);
    m.advance(true, true, 1.18); // resume
    EXPECT_EQ(m.transitionAt, 1.18);
    EXPECT_NEAR(m.transitionFrom, 0.5, 1e-9);
    EXPECT_NEAR(m.engagement, 0.5, 1e-9);
    m.advance(true, true, 1.30); // halfway back: 0.5 + 0.5 x 0.5
    EXPECT_NEAR(m.engagement, 0.75, 1e-9);
    m.advance(false, true, 1.36); // pause again within the swing
    EXPECT_NEAR(m.transitionFrom, 0.75, 1e-9);
}

// reset compares trackIdentity. The same track keeps all running state, another track restarts
// from initial(identity), and nullptr restarts from initial().
TEST(VinylMotion, ResetOnlyForAnotherTrack) {
    VinylMotion m = VinylMotion::initial();
    m.reset(nullptr); // no track before, none now
    EXPECT_EQ(m, VinylMotion::initial());

    const auto a = song("A");
    m.reset(&a);
    ASSERT_TRUE(m.identity);
    EXPECT_EQ(m.identity->title, "A");
    m.advance(true, true, 1);
    m.advance(true, true, 1.1);
    m.advance(false, true, 1.2);
    const VinylMotion running = m;

    auto sameTrack = song("A");
    sameTrack.playing = true; // other fields do not name the track
    m.reset(&sameTrack);
    EXPECT_EQ(m, running);

    const auto b = song("B");
    m.reset(&b);
    EXPECT_EQ(m, VinylMotion::initial(b.trackIdentity()));
    EXPECT_EQ(m.phase, 0);
    EXPECT_EQ(m.engagement, 1);
    EXPECT_FALSE(m.previousTime);
    EXPECT_FALSE(m.playing);

    m.reset(nullptr);
    EXPECT_EQ(m, VinylMotion::initial());
}

// --- Layers -------------------------------------------------------------

TEST(VinylArtworkLayer, BuildsTheTreeHidden) {
    // With no record image given, the layer starts hidden, with disc, arm and pivot stacked in
    // that order. outgoingLabel is not attached until a crossfade inserts it.
    VinylArtworkLayer v(nullptr, VinylMotion::initial(), true, 2);
    EXPECT_TRUE(v.layer->isHidden());
    EXPECT_FALSE(v.layer->masksToBounds());
    EXPECT_TRUE(v.layer->allowsGroupOpacity());
    ASSERT_EQ(v.layer->sublayers().size(), 3u);
    EXPECT_EQ(v.layer->sublayers()[0], v.disc);
    EXPECT_EQ(v.layer->sublayers()[1], v.arm);
    EXPECT_EQ(v.layer->sublayers()[2], v.pivot);
    EXPECT_EQ(v.disc->sublayers(), (std::vector<plat::LayerRef>{v.material, v.label}));
    EXPECT_EQ(v.arm->sublayers(), (std::vector<plat::LayerRef>{v.shaft, v.pickup}));
    EXPECT_EQ(v.shaft->sublayers().front(), v.shaftHighlight);
    EXPECT_EQ(v.pivot->sublayers().front(), v.pivotHighlight);
    EXPECT_EQ(v.outgoingLabel->superlayer(), nullptr);
    EXPECT_TRUE(v.disc->masksToBounds());
    EXPECT_EQ(v.material->contentsGravity(), plat::ContentsGravity::resizeAspect);
    EXPECT_EQ(v.material->minificationFilter(), plat::ContentsFilter::trilinear);
    EXPECT_EQ(v.label->contentsGravity(), plat::ContentsGravity::resizeAspectFill);
    EXPECT_TRUE(v.outgoingLabel->masksToBounds());
    EXPECT_EQ(v.arm->anchorPoint(), plat::Point(0, 0));
    EXPECT_EQ(v.pivotHighlight->contentsScale(), 2);
    EXPECT_FALSE(v.shaft->fillColor());
    EXPECT_EQ(v.shaft->lineCap(), plat::LineCap::round);
    EXPECT_EQ(v.outgoingLabelOpacity, 0);
    plat::Transaction::flush();
}

TEST(VinylArtworkLayer, TonearmColoursFollowTheMode) {
    // The third argument picks the tonearm colours: true gives gray 0.72 with visible highlights,
    // and applyTonearmColors(false) switches shaft and pivot to a warm calibrated RGB and hides
    // both highlights.
    VinylArtworkLayer v(nullptr, VinylMotion::initial(), true, 1);
    EXPECT_EQ(v.shaft->strokeColor(), plat::Color::gray(0.72, 1));
    EXPECT_EQ(v.pickup->fillColor(), plat::Color::gray(0.72, 1));
    EXPECT_FALSE(v.shaftHighlight->isHidden());
    EXPECT_EQ(v.shaftHighlight->strokeColor(), plat::Color::gray(0.97, 0.9));
    v.applyTonearmColors(false);
    const auto warm = plat::Color::rgb(0.96, 0.95, 0.92, 1, plat::ColorSpace::calibratedRGB);
    EXPECT_EQ(v.shaft->strokeColor(), warm);
    EXPECT_EQ(v.pivot->fillColor(), warm);
    EXPECT_TRUE(v.shaftHighlight->isHidden());
    EXPECT_TRUE(v.pivotHighlight->isHidden());
    plat::Transaction::flush();
}

// At diameter 200 the disc corner is 100, the label 124 (0.62 d) with corner 62, the pivot at
// (142, 218), the pickup centred at (26, 165) and the shaft 2.6 wide. At 100 the pivot moves to
// (71, 109) and the outgoing label to 62.
TEST(VinylArtworkLayer, LayoutRebuildsPathsOnlyWhenTheDiameterChanges) {
    VinylArtworkLayer v(nullptr, VinylMotion::initial(), true, 1);
    const auto art = cover();
    v.update({10, 20, 200, 200}, art);
    EXPECT_FALSE(v.layer->isHidden());
    EXPECT_EQ(v.diameter, 200);
    EXPECT_EQ(v.layer->frame(), plat::Rect(10, 20, 200, 200));
    EXPECT_EQ(v.label->contents(), art);
    EXPECT_EQ(v.material->contents(), cantovela::card::loadVinylRecordImage());
    EXPECT_EQ(v.disc->cornerRadius(), 100);
    EXPECT_EQ(v.label->bounds(), plat::Rect(0, 0, 124, 124));
    EXPECT_EQ(v.label->cornerRadius(), 62);
    EXPECT_NEAR(v.shaftHighlight->frame().minY(), 0.68, 1e-12);
    ASSERT_TRUE(v.shaft->path());
    expectNear(v.shaft->path()->elements().front().points[0], {142, 218});
    EXPECT_NEAR(v.shaft->lineWidth(), 2.6, 1e-12);
    // The pickup sits at the arm's end; the pivot block is centred on the pivot.
    const plat::Rect pickupBox = v.pickup->path()->pathBoundingBox();
    EXPECT_NEAR(pickupBox.midX(), 26, 1e-9);
    EXPECT_NEAR(pickupBox.midY(), 165, 1e-9);
    const plat::Rect pivotBox = v.pivot->path()->pathBoundingBox();
    EXPECT_NEAR(pivotBox.midX(), 142, 1e-9);
    EXPECT_NEAR(pivotBox.midY(), 218, 1e-9);

    // Same diameter, another place: no path or frame of the record changes.
    const auto shaftCount = v.shaft->changeCount(), pickupCount = v.pickup->changeCount(),
               discCount = v.disc->changeCount(), labelCount = v.label->changeCount();
    v.update({300, 20, 200, 200}, art);
    EXPECT_EQ(v.shaft->changeCount(), shaftCount);
    EXPECT_EQ(v.pickup->changeCount(), pickupCount);
    EXPECT_EQ(v.disc->changeCount(), discCount);
    EXPECT_EQ(v.label->changeCount(), labelCount); // same cover object
    EXPECT_EQ(v.layer->frame(), plat::Rect(300, 20, 200, 200));

    // A new diameter rebuilds them all.
    v.update({0, 0, 100, 100}, art);
    EXPECT_NE(v.shaft->changeCount(), shaftCount);
    EXPECT_NE(v.pickup->changeCount(), pickupCount);
    expectNear(v.shaft->path()->elements().front().points[0], {71, 109});
    EXPECT_EQ(v.outgoingLabel->bounds(), plat::Rect(0, 0, 62, 62));

    // A different cover object replaces the label's contents, none clears it.
    const auto other = cover();
    // A different cover object replaces the label contents. nullptr clears both the label and the
    // stored image.
    v.update({0, 0, 100, 100}, other);
    EXPECT_EQ(v.label->contents(), other);
    v.update({0, 0, 100, 100}, nullptr);
    EXPECT_EQ(v.label->contents(), nullptr);
    EXPECT_EQ(v.image, nullptr);
    plat::Transaction::flush();
}

TEST(VinylArtworkLayer, AGivenRecordImageIsKept) {
    const auto record = cover();
    // A record image passed to the constructor is used for the material in place of
    // loadVinylRecordImage().
    VinylArtworkLayer v(record, VinylMotion::initial(), false, 1);
    v.update({0, 0, 50, 50}, nullptr);
    EXPECT_EQ(v.material->contents(), record);
    plat::Transaction::flush();
}

TEST(VinylArtworkLayer, CrossfadeRules) {
    VinylArtworkLayer v(nullptr, VinylMotion::initial(), true, 1);
    const auto first = cover();

    // Hidden (never laid out): nothing happens.
    v.label->setContents(first);
    // The layer is still hidden because update has not run, so the crossfade does nothing even
    // though the label has contents.
    v.beginLabelCrossfade();
    EXPECT_EQ(v.outgoingLabel->contents(), nullptr);
    EXPECT_EQ(v.outgoingLabel->superlayer(), nullptr);

    v.update({0, 0, 100, 100}, first);
    v.label->setOpacity(0.9f);
    v.label->setAffineTransform(plat::AffineTransform::rotation(0.5));
    // The crossfade copies the label's contents, opacity and transform into outgoingLabel, inserts
    // it between material and label, and records its opacity.
    v.beginLabelCrossfade();
    EXPECT_EQ(v.outgoingLabel->contents(), first);
    EXPECT_EQ(v.outgoingLabel->opacity(), 0.9f);
    EXPECT_EQ(v.outgoingLabel->affineTransform(), plat::AffineTransform::rotation(0.5));
    EXPECT_EQ(v.outgoingLabelOpacity, 0.9f);
    EXPECT_EQ(v.disc->sublayers(), (std::vector<plat::LayerRef>{v.material, v.outgoingLabel, v.label}));

    // The card fades: new label in at 0.2, old one still at 0.7.
    const auto second = cover();
    v.update({0, 0, 100, 100}, second);
    v.label->setOpacity(0.2f);
    v.outgoingLabel->setOpacity(0.7f);
    // The new label, at 0.2, is fainter than the outgoing one at 0.7, so the old fade keeps its
    // contents and only outgoingLabelOpacity is updated.
    v.beginLabelCrossfade(); // the earlier fade keeps running
    EXPECT_EQ(v.outgoingLabel->contents(), first);
    EXPECT_EQ(v.outgoingLabelOpacity, 0.7f); // but its opacity is recorded

    // Once the new label is the more opaque one, a new fade takes it over.
    v.label->setOpacity(0.8f);
    v.outgoingLabel->setOpacity(0.3f);
    // The label at 0.8 now outweighs the outgoing 0.3, so its contents move over, and the layer
    // already inserted is reused.
    v.beginLabelCrossfade();
    EXPECT_EQ(v.outgoingLabel->contents(), second);
    EXPECT_EQ(v.outgoingLabelOpacity, 0.8f);
    EXPECT_EQ(v.disc->sublayers().size(), 3u); // inserted only once

    // Without label contents nothing is taken over.
    v.update({0, 0, 100, 100}, nullptr);
    // With the label cleared there is nothing to copy, so outgoingLabel keeps the second cover.
    v.beginLabelCrossfade();
    EXPECT_EQ(v.outgoingLabel->contents(), second);
    plat::Transaction::flush();
}

TEST(VinylArtworkLayer, MotionTurnsTheLabelAndSwingsTheArmAboutThePivot) {
    VinylArtworkLayer v(nullptr, VinylMotion::initial(), true, 1);
    v.update({0, 0, 100, 100}, cover());
    v.motion.phase = 0.25;
    v.motion.engagement = 1; // 8 degrees
    // The label turns by minus the phase. The arm rotates about the pivot at (71, 109), so the
    // pivot point stays fixed and the arm end (13, 82.5) moves through 8°, which is full
    // engagement.
    v.applyMotion();
    EXPECT_EQ(v.label->affineTransform(), plat::AffineTransform::rotation(-0.25));
    const auto t = v.arm->affineTransform();
    // The pivot stays in place; the arm's end turns 8 degrees about it.
    const plat::Point pivot = plat::Point(71, 109).applying(t);
    EXPECT_NEAR(pivot.x, 71, 1e-9);
    EXPECT_NEAR(pivot.y, 109, 1e-9);
    const plat::Point end = v.arm->convertPoint({13, 82.5}, v.layer.get());
    const double before = std::atan2(82.5 - 109, 13 - 71), after = std::atan2(end.y - 109, end.x - 71);
    EXPECT_NEAR((after - before) / kDegree, 8, 1e-9);
    plat::Transaction::flush();
}

} // namespace
