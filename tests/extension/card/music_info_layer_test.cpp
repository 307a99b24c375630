/*
 * Checks MusicInfoLayer one piece at a time, outside the frame loop. The pieces are the layer tree
 * and text styles it builds, how a layout switch restyles it and drops per-mode state, and ink
 * choice from backdrop luminance percentiles with hysteresis and quarter-step support. The tests
 * also cover throttled backdrop measurement, lyric ink, the pause fade and reveal, activation,
 * lyric and media-control regions, and the desktop transform, plus the fallback artwork and the
 * machine settings reader. Most tests build a card with makeCard and give it content with
 * placeCard. They then set public fields directly and call a single method, so each rule is
 * checked without running update().
 */
#include "extension/card/music_info_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/card/card_values.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/card_fixture.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"

namespace {

using cantovela::WallpaperDisplayRole;
using cantovela::WallpaperPresentationMode;
using cantovela::background::LuminancePercentiles;
using cantovela::background::WallpaperGlassFrame;
using cantovela::card::DesktopCardLayout;
using cantovela::card::MusicInfoLayer;
using cantovela::testing::CardClock;
using cantovela::testing::cardLayout;
using cantovela::testing::coverPng;
using cantovela::testing::FakeCardSettings;
using cantovela::testing::liveSnapshot;
using cantovela::testing::makeCard;
using cantovela::testing::placeCard;
using cantovela::testing::SongJson;
using plat::Color;
using plat::Rect;

using cantovela::testing::card_values::kDesktop;
using cantovela::testing::card_values::kLocked;
using cantovela::testing::card_values::kNaN;

// Shared fixture for the single-card tests. It holds one clock and one fake settings object, and
// every card in a test is built against them, so time and settings flips reach all cards the same
// way.
class MusicInfoLayerTest : public ::testing::Test {
  protected:
    // gtest calls SetUpTestSuite once before the suite's first test, so the test font is in place
    // before any text layer is measured.
    static void SetUpTestSuite() { cantovela::testing::useCardTestFont(); }

    // A playing song with a cover, 200 s long, 61.4 s in.
    SongJson song() const {
        SongJson s;
        s.title = "Paper Lanterns";
        s.artist = "The Quiet Hours";
        s.album = "Harbour Lights";
        s.source = "player";
        // The 64 x 64 cover makes placeCard show the artwork layer, which the desktop transform
        // pixel test below depends on.
        s.artworkPng = coverPng(64, 64);
        s.at(61.4, clock.now, 200);
        return s;
    }

    // A frame of one grey level over the whole display.
    static WallpaperGlassFrame greyFrame(double level, std::shared_ptr<const void> identity,
                                         std::uint64_t revision = 0) {
        WallpaperGlassFrame frame;
        // Cropping the constant colour to the 1920 x 1080 display gives an image with the same
        // extent as drawnRect below. With a uniform level, every ink region measures the same
        // percentiles.
        const auto grey = plat::filters::FilterImage::constant(Color::rgb(level, level, level));
        frame.image = grey.cropped(Rect(0, 0, 1920, 1080));
        // observeBackdrop compares identity and revision with the last measured frame to decide
        // whether this frame counts as new.
        frame.identity = std::move(identity);
        frame.revision = revision;
        // drawnRect is compared too: a frame whose drawn rect changes is measured at once, and one
        // whose rect holds no ink region gives no result.
        frame.drawnRect = Rect(0, 0, 1920, 1080);
        return frame;
    }

    CardClock clock;
    FakeCardSettings settings;
};

// A freshly built card: exact sublayer order, hidden content, cleared state, and the styles of all
// eight text layers.
TEST_F(MusicInfoLayerTest, ConstructionBuildsTheTreeHiddenAndCleared) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    // unit scales every size with the display. The expectations below are design points times u,
    // for example a title of 28 * u.
    const double u = card->layout.unit;

    // The vectors are compared whole, so adding, dropping or reordering a sublayer breaks this
    // test.
    const std::vector<plat::LayerRef> root = {card->information, card->artwork, card->vinyl.layer,
                                              card->lyric, card->nextLyric};
    EXPECT_EQ(card->layer->sublayers(), root);
    const std::vector<plat::LayerRef> info = {card->glass.layer, card->status, card->title,   card->artist,
                                              card->album,       card->track,  card->elapsed, card->duration};
    EXPECT_EQ(card->information->sublayers(), info);
    // The progress fill lives inside the track, so its frame is measured in track coordinates.
    ASSERT_EQ(card->track->sublayers().size(), 1u);
    EXPECT_EQ(card->track->sublayers()[0], card->progress);
    ASSERT_EQ(card->lyric->sublayers().size(), 1u);
    EXPECT_EQ(card->lyric->sublayers()[0], card->karaoke.layer());
    // The two outgoing layers start detached. The update tests show them attached only while a
    // track transition runs and detached again when it ends.
    EXPECT_EQ(card->outgoingText->superlayer(), nullptr);
    EXPECT_EQ(card->outgoingCover->superlayer(), nullptr);

    // The root fills the display but stays hidden until content is placed.
    EXPECT_TRUE(card->layer->isHidden());
    EXPECT_EQ(card->layer->frame(), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(card->information->frame(), card->layer->bounds());
    EXPECT_TRUE(card->glass.layer->isHidden());
    EXPECT_TRUE(card->status->isHidden());
    for (const plat::LayerRef& l : {card->artwork, plat::LayerRef(card->title), plat::LayerRef(card->artist),
                                    plat::LayerRef(card->album), card->track, plat::LayerRef(card->elapsed),
                                    plat::LayerRef(card->duration), card->vinyl.layer})
        EXPECT_TRUE(l->isHidden());
    // A new card starts active, with no presentation and no progress, a zero contrast region and
    // an identity desktop transform.
    EXPECT_FALSE(card->showsProgress);
    EXPECT_TRUE(card->active);
    EXPECT_FALSE(card->presentation.has_value());
    EXPECT_EQ(card->contrastRegion, Rect::zero());
    EXPECT_TRUE(card->desktopTransform.isIdentity());

    // One row per text layer, giving the size in design points, weight, alignment and wrapping.
    // Only the two lyric lines wrap and are centred.
    struct Row {
        const char* name;
        std::shared_ptr<plat::TextLayer> layer;
        double size;
        plat::FontWeight weight;
        plat::TextAlignment alignment;
        bool wrapped;
    };
    using plat::FontWeight;
    using plat::TextAlignment;
    const Row rows[] = {
        {"status", card->status, 12, FontWeight::semibold, TextAlignment::left, false},
        {"title", card->title, 28, FontWeight::semibold, TextAlignment::left, false},
        {"artist", card->artist, 18, FontWeight::medium, TextAlignment::left, false},
        {"album", card->album, 14, FontWeight::medium, TextAlignment::left, false},
        {"lyric", card->lyric, 22, FontWeight::regular, TextAlignment::center, true},
        {"nextLyric", card->nextLyric, 20, FontWeight::medium, TextAlignment::center, true},
        {"elapsed", card->elapsed, 13, FontWeight::medium, TextAlignment::left, false},
        {"duration", card->duration, 13, FontWeight::medium, TextAlignment::right, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both the layer's font size and the point size of its font must follow the unit, so a
        // layout switch has to update the two together.
        EXPECT_DOUBLE_EQ(r.layer->fontSize(), r.size * u);
        ASSERT_TRUE(r.layer->font());
        EXPECT_DOUBLE_EQ(r.layer->font()->pointSize(), r.size * u);
        EXPECT_EQ(r.layer->font()->weight(), r.weight);
        EXPECT_EQ(r.layer->alignment(), r.alignment);
        EXPECT_EQ(r.layer->isWrapped(), r.wrapped);
        EXPECT_EQ(r.layer->truncationMode(), plat::TruncationMode::end);
        EXPECT_EQ(r.layer->foregroundColor(), Color::white());
        // Text is rendered at twice the layer scale.
        EXPECT_EQ(r.layer->contentsScale(), 2.0);
        EXPECT_TRUE(r.layer->string().empty());
    }
    // These are exact float comparisons of the resting opacities. The update tests compare against
    // kStatusOpacity and kSecondaryOpacity, so those constants must stay equal to 0.97 and 0.93.
    EXPECT_EQ(card->status->opacity(), 0.97f);
    EXPECT_EQ(card->album->opacity(), 0.93f);
    EXPECT_EQ(card->elapsed->opacity(), 0.93f);
    EXPECT_EQ(card->duration->opacity(), 0.93f);
    EXPECT_EQ(card->title->opacity(), 1.0f);

    // These are the dark-background colours: a translucent white track with a tinted fill.
    // applyInk swaps them to black when the ink turns light.
    EXPECT_EQ(card->track->backgroundColor(), Color::white(0.3));
    EXPECT_EQ(card->progress->backgroundColor(),
              Color::rgb(0.91, 0.85, 1.0, 1, plat::ColorSpace::calibratedRGB));
    // Track and fill share the same corner radius, so the fill's ends stay rounded at any width.
    EXPECT_DOUBLE_EQ(card->track->cornerRadius(), 1.75 * u);
    EXPECT_DOUBLE_EQ(card->progress->cornerRadius(), 1.75 * u);
    // The outgoing cover is styled like the artwork, so the crossfade between them shows no change
    // of shape.
    for (const plat::LayerRef& cover : {card->artwork, card->outgoingCover}) {
        EXPECT_DOUBLE_EQ(cover->cornerRadius(), 7 * u);
        EXPECT_TRUE(cover->masksToBounds());
        EXPECT_EQ(cover->contentsGravity(), plat::ContentsGravity::resizeAspect);
    }
}

// Lyric styling depends on the presentation mode. Switching into the desktop layout must also
// throw away every piece of per-mode playback and backdrop state.
TEST_F(MusicInfoLayerTest, LyricStyleFollowsTheModeAndALayoutSwitchResetsTheBackdrop) {
    // On the locked secondary display the lyric lines are dimmer and carry a shadow offset one
    // unit downward.
    auto card = makeCard(cardLayout(kLocked, WallpaperDisplayRole::secondary), settings);
    const double u = card->layout.unit;
    EXPECT_EQ(card->lyric->opacity(), 0.80f);
    EXPECT_EQ(card->nextLyric->opacity(), 0.50f);
    for (const auto& line : {card->lyric, card->nextLyric}) {
        EXPECT_EQ(line->shadowOpacity(), 0.65f);
        EXPECT_DOUBLE_EQ(line->shadowRadius(), 1.0 * u);
        EXPECT_EQ(line->shadowOffset(), plat::Size(0, -u));
        EXPECT_EQ(line->shadowColor(), Color::black());
    }
    EXPECT_FALSE(card->glass.desktop);

    // State the switch must drop.
    card->lastBackdrop = MusicInfoLayer::BackdropObservation{};
    // Each field below is set to a non-default value so the assertions after apply() show it was
    // cleared, not merely left at its default.
    card->adaptedContrast = true;
    card->pausedAt = 1;
    card->revealAt = 2;
    card->playbackPlaying = false;
    card->presentation = MusicInfoLayer::Presentation{};
    card->statusFadeAt = 3;
    card->pendingTrackSince = 4;
    card->trackTransition = MusicInfoLayer::TrackTransition{};
    // Ink support 0.5 here must be reset to 0 by the switch, along with the title's shadow
    // opacity.
    card->applyInk(false, 0.5);

    // The 2560 x 1440 size changes the unit, so every unit-derived value must be recomputed, not
    // just the mode-dependent ones.
    card->apply(cardLayout(kDesktop, WallpaperDisplayRole::secondary, plat::Size(2560, 1440)));
    const double u2 = card->layout.unit;
    // If the units matched, the radius and font checks below could pass without any restyling.
    ASSERT_NE(u2, u);
    EXPECT_EQ(card->lyric->opacity(), 0.98f);
    EXPECT_EQ(card->nextLyric->opacity(), 0.48f);
    for (const auto& line : {card->lyric, card->nextLyric}) {
        EXPECT_EQ(line->shadowOpacity(), 0.75f);
        EXPECT_DOUBLE_EQ(line->shadowRadius(), 1.35 * u2);
        EXPECT_EQ(line->shadowOffset(), plat::Size(0, 0));
    }
    // The desktop switch drops the backdrop observation and the adapted contrast, so the next
    // observeBackdrop measures afresh.
    EXPECT_FALSE(card->lastBackdrop.has_value());
    EXPECT_FALSE(card->adaptedContrast);
    // Support 0 removes the detail shadows: the title's shadow opacity falls to 0 (shadow opacity
    // is support times 0.36).
    EXPECT_EQ(card->inkSupport, 0);
    EXPECT_EQ(card->title->shadowOpacity(), 0.0f);
    // Pause, reveal, presentation, status fade, grace and transition state all go, so no animation
    // carries over into the new layout.
    EXPECT_FALSE(card->pausedAt || card->revealAt || card->playbackPlaying);
    EXPECT_FALSE(card->presentation || card->statusFadeAt || card->pendingTrackSince ||
                 card->trackTransition);
    // The glass is told it is on the desktop, so it can show the backdrop there.
    EXPECT_TRUE(card->glass.desktop);
    EXPECT_EQ(card->layer->bounds().size, plat::Size(2560, 1440));
    EXPECT_EQ(card->information->frame(), card->layer->bounds());
    EXPECT_DOUBLE_EQ(card->artwork->cornerRadius(), 7 * u2);
    EXPECT_DOUBLE_EQ(card->outgoingCover->cornerRadius(), 7 * u2);
    EXPECT_DOUBLE_EQ(card->track->cornerRadius(), 1.75 * u2);
    EXPECT_DOUBLE_EQ(card->status->fontSize(), 12 * u2);
    EXPECT_DOUBLE_EQ(card->status->font()->pointSize(), 12 * u2);

    // Between two non-desktop modes the backdrop observation stays.
    auto locked = makeCard(cardLayout(kLocked, WallpaperDisplayRole::secondary), settings);
    // Going from locked to idle is not a switch into the desktop, so the observation survives.
    locked->lastBackdrop = MusicInfoLayer::BackdropObservation{};
    locked->apply(cardLayout(WallpaperPresentationMode::idle, WallpaperDisplayRole::secondary));
    EXPECT_TRUE(locked->lastBackdrop.has_value());
}

// applyInk writes colours and shadows only when its inputs differ from the last call, as the
// change counts show.
TEST_F(MusicInfoLayerTest, InkAndSupportReachTheDetailLayersOnlyWhenTheyChange) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    const double u = card->layout.unit;
    const std::vector<std::shared_ptr<plat::TextLayer>> details = {
        card->status, card->title, card->artist, card->album, card->elapsed, card->duration};

    // Light ink means a light backdrop: black text with a white shadow whose opacity is support
    // times 0.36, here 0.75 * 0.36 = 0.27.
    card->applyInk(true, 0.75);
    EXPECT_TRUE(card->lightBackground);
    EXPECT_EQ(card->inkSupport, 0.75);
    for (const auto& text : details) {
        EXPECT_EQ(text->foregroundColor(), Color::black());
        EXPECT_EQ(text->shadowColor(), Color::white());
        EXPECT_EQ(text->shadowOpacity(), static_cast<float>(0.75 * 0.36));
        EXPECT_DOUBLE_EQ(text->shadowRadius(), 1.15 * u);
        EXPECT_EQ(text->shadowOffset(), plat::Size(0, 0));
    }
    EXPECT_EQ(card->track->backgroundColor(), Color::black(0.3));
    EXPECT_EQ(card->progress->backgroundColor(), Color::black());

    // The same inputs change nothing.
    std::vector<std::uint64_t> counts;
    // The change counts are recorded so a repeat call with equal inputs can be shown to write
    // nothing.
    for (const auto& text : details)
        counts.push_back(text->changeCount());
    const auto trackCount = card->track->changeCount();
    card->applyInk(true, 0.75);
    for (std::size_t i = 0; i < details.size(); ++i)
        EXPECT_EQ(details[i]->changeCount(), counts[i]);
    EXPECT_EQ(card->track->changeCount(), trackCount);

    // Support alone keeps the colours.
    card->applyInk(true, 0);
    // With support 0 the ink stays black but the shadow opacity drops to 0, so support alone does
    // not flip the colours.
    EXPECT_EQ(card->title->foregroundColor(), Color::black());
    EXPECT_EQ(card->title->shadowOpacity(), 0.0f);

    // Back to dark ink at full support: white text, black shadow at 1 * 0.36 = 0.36, and the
    // original track colours.
    card->applyInk(false, 1);
    EXPECT_EQ(card->title->foregroundColor(), Color::white());
    EXPECT_EQ(card->title->shadowColor(), Color::black());
    EXPECT_EQ(card->title->shadowOpacity(), 0.36f);
    EXPECT_EQ(card->track->backgroundColor(), Color::white(0.3));
    EXPECT_EQ(card->progress->backgroundColor(),
              Color::rgb(0.91, 0.85, 1.0, 1, plat::ColorSpace::calibratedRGB));
}

// chooseInk with the current ink and the low, median and high luminance percentiles of the
// measured regions.
TEST(MusicInfoLayerInk, BackdropChoiceWithHysteresisAndQuarterSupport) {
    struct Case {
        const char* name;
        bool light;
        LuminancePercentiles p;
        MusicInfoLayer::InkChoice expected;
    };
    // The expectations fit these rules. Light ink stays while low >= 0.39 and median >= 0.55, and
    // dark ink turns light only when low >= 0.47 and median >= 0.63, which gives the hysteresis.
    // With light ink, support is (0.45 - low) / 0.3. With dark ink, support is (high - 0.55) /
    // 0.3. Support is then rounded to a quarter with halves going away from zero, and clamped to
    // 0...1. For example, high 0.7375 gives 0.625, four times that is 2.5, which rounds to 3 and
    // gives 0.75.
    const Case cases[] = {
        // (0.45 - 0.40) / 0.3 = 0.1667 rounds to a quarter.
        {"light ink stays at low 0.40, median 0.56", true, {0.40, 0.56, 0.7}, {true, 0.25}},
        {"dark ink does not turn light there", false, {0.40, 0.56, 0.7}, {false, 0.5}},
        {"dark ink turns light at low 0.48, median 0.64", false, {0.48, 0.64, 0.8}, {true, 0}},
        {"light ink stays at the edges 0.39 / 0.55", true, {0.39, 0.55, 0.6}, {true, 0.25}},
        {"light ink leaves below median 0.55", true, {0.45, 0.5499, 0.6}, {false, 0.25}},
        {"light ink leaves below low 0.39", true, {0.3899, 0.7, 0.9}, {false, 1}},
        {"dark ink turns light exactly at 0.47 / 0.63", false, {0.47, 0.63, 0.7}, {true, 0}},
        {"dark ink stays just below low 0.47", false, {0.4699, 0.9, 0.9}, {false, 1}},
        {"high 0.9: s = 1.1667 gives 1", false, {0.1, 0.2, 0.9}, {false, 1}},
        {"high 0.5: negative s gives 0", false, {0.1, 0.2, 0.5}, {false, 0}},
        {"high 0.7375: 4s = 2.5 exactly rounds away from zero", false, {0.1, 0.2, 0.7375}, {false, 0.75}},
        {"high 0.61: s = 0.2 rounds to 0.25", false, {0.1, 0.2, 0.61}, {false, 0.25}},
        {"high 0.5749: s = 0.083 rounds to 0", false, {0.1, 0.2, 0.5749}, {false, 0}},
        {"high 0.85: s = 1 exactly", false, {0.1, 0.2, 0.85}, {false, 1}},
        {"light at low 0.39: s = 0.2", true, {0.39, 0.6, 0.9}, {true, 0.25}},
        {"NaN median keeps dark ink", false, {0.6, kNaN, 0.7}, {false, 0.5}},
        {"NaN median drops light ink", true, {0.6, kNaN, 0.7}, {false, 0.5}},
        {"NaN low never chooses light", false, {kNaN, 0.9, 0.95}, {false, 1}},
        {"NaN high gives full support", false, {0.1, 0.2, kNaN}, {false, 1}},
    };
    // SCOPED_TRACE puts the case name in any failure message, so a failing row can be found in the
    // table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // chooseInk is static: the test needs no card and gives the percentiles directly.
        const auto ink = MusicInfoLayer::chooseInk(c.light, c.p);
        EXPECT_EQ(ink.light, c.expected.light);
        EXPECT_DOUBLE_EQ(ink.support, c.expected.support);
    }
}

// The glass must be visible and the card must have ink regions before observeBackdrop measures
// anything.
TEST_F(MusicInfoLayerTest, BackdropIsMeasuredAtMostEveryThreeQuartersOfASecond) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    placeCard(*card, liveSnapshot(1, song()), clock.now);
    ASSERT_FALSE(card->glass.layer->isHidden());
    // The ink regions come from placing the card, and they are what each measurement reads from
    // the frame.
    ASSERT_FALSE(card->placedCard->inkRegions.empty());

    // Any shared_ptr will do as an identity. Only pointer equality with the last measured frame
    // matters.
    auto source = std::make_shared<int>(1);
    const double t0 = 100;
    // A uniform 0.9 backdrop gives low 0.9, which is at least 0.47 and turns the ink light, and
    // (0.45 - 0.9) / 0.3 is negative, so support is 0.
    card->observeBackdrop(greyFrame(0.9, source, 1), t0);
    ASSERT_TRUE(card->lastBackdrop.has_value());
    EXPECT_TRUE(card->adaptedContrast);
    EXPECT_TRUE(card->lightBackground); // uniform 0.9: light ink, low above 0.45 gives no support
    EXPECT_EQ(card->inkSupport, 0);
    EXPECT_EQ(card->lastBackdrop->time, t0);
    // The observation keeps the regions it measured, so a later change of regions can be told
    // apart.
    EXPECT_EQ(card->lastBackdrop->regions, card->placedCard->inkRegions);
    EXPECT_TRUE(card->glass.surface->contents()); // the glass shows the backdrop

    struct Step {
        const char* name;
        double level;
        std::shared_ptr<const void> identity;
        std::uint64_t revision;
        double at;
        bool measures;
    };
    auto other = std::make_shared<int>(2);
    // Steps with measures = false must leave the observation's time unchanged. Their levels are
    // chosen so that a wrong measurement would also flip the ink.
    const Step steps[] = {
        {"same revision, much later", 0.1, source, 1, t0 + 5, false},
        {"new revision long after the last measurement", 0.1, source, 2, t0 + 5.5, true},
        {"newer revision within 0.75 s", 0.9, source, 3, t0 + 6, false},
        {"newer revision 0.75 s on", 0.1, source, 3, t0 + 6.25, true},
        {"another source at once", 0.9, other, 3, t0 + 6.3, true},
        {"no identity never counts as unchanged", 0.9, nullptr, 3, t0 + 6.31, true},
        {"again without identity", 0.9, nullptr, 3, t0 + 6.32, true},
    };
    // last tracks the time of the most recent measurement through the steps.
    double last = t0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        card->observeBackdrop(greyFrame(s.level, s.identity, s.revision), s.at);
        // The interval is inclusive: t0 + 6.25 is exactly 0.75 s after the measurement at t0 +
        // 5.5, and it measures.
        if (s.measures) last = s.at;
        EXPECT_EQ(card->lastBackdrop->time, last);
    }
    // The last measured frame was the uniform 0.9 backdrop, so the ink is light again.
    EXPECT_TRUE(card->lightBackground);

    // A 0.1 backdrop chooses dark ink.
    auto dark = makeCard(cardLayout(kDesktop), settings);
    // This is a fresh card whose first observation is at t0, so it measures with no earlier
    // observation to throttle against.
    placeCard(*dark, liveSnapshot(1, song()), clock.now);
    // Light ink is forced first, so the 0.1 backdrop must actively turn it dark (low 0.1 is below
    // 0.39).
    dark->applyInk(true, 0);
    dark->observeBackdrop(greyFrame(0.1, source, 1), t0);
    EXPECT_FALSE(dark->lightBackground);

    // A drawn rect that changed measures at once.
    auto moved = greyFrame(0.1, other, 2);
    // A drawn rect one point taller is a different rect and forces a measurement only 0.01 s after
    // the last one.
    moved.drawnRect = Rect(0, 0, 1920, 1081);
    card->observeBackdrop(moved, t0 + 6.33);
    EXPECT_EQ(card->lastBackdrop->time, t0 + 6.33);
    EXPECT_FALSE(card->lightBackground);

    // Without a frame the observation and the support go.
    card->applyInk(false, 0.5);
    // With no frame, the observation, the adapted contrast and the support are all dropped, and
    // the ink goes to dark.
    card->observeBackdrop(std::nullopt, t0 + 7);
    EXPECT_FALSE(card->lastBackdrop.has_value());
    EXPECT_FALSE(card->adaptedContrast);
    EXPECT_EQ(card->inkSupport, 0);
    EXPECT_FALSE(card->lightBackground);

    // A frame whose drawn rect holds no region gives no result: support 0.
    card->applyInk(true, 0.75);
    // This frame would count as new: the identity and revision match the frame measured at t0, but
    // the observation it follows belongs to another source.
    auto outside = greyFrame(0.9, source, 1);
    // This rect lies far outside the display, so no ink region falls inside it and no percentiles
    // come out.
    outside.drawnRect = Rect(5000, 5000, 10, 10);
    card->observeBackdrop(outside, t0 + 8);
    // An empty measurement still records an observation and zeroes the support, but it leaves the
    // ink where it was and clears the adapted contrast.
    EXPECT_FALSE(card->adaptedContrast);
    EXPECT_TRUE(card->lightBackground);
    EXPECT_EQ(card->inkSupport, 0);
    EXPECT_TRUE(card->lastBackdrop.has_value());
}

// Two cases where observeBackdrop must not adapt the ink: a hidden glass, and a mode other than
// the desktop.
TEST_F(MusicInfoLayerTest, BackdropIsIgnoredWhileTheGlassIsHiddenAndOutsideTheDesktop) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    // This card was never placed, so its glass is still hidden.
    card->applyInk(false, 0.5);
    card->observeBackdrop(greyFrame(0.9, std::make_shared<int>(0)), 1);
    EXPECT_EQ(card->inkSupport, 0.5); // glass hidden: nothing at all

    // Placing the card shows the locked glass, but outside the desktop no ink regions are
    // produced.
    auto locked = makeCard(cardLayout(kLocked, WallpaperDisplayRole::secondary), settings);
    placeCard(*locked, liveSnapshot(1, song()), clock.now);
    ASSERT_FALSE(locked->glass.layer->isHidden());
    // With no regions, observeBackdrop clears the observation and resets the ink to dark with no
    // support, rather than leaving it unchanged as with the hidden glass.
    EXPECT_TRUE(locked->placedCard->inkRegions.empty());
    locked->applyInk(false, 0.5);
    locked->observeBackdrop(greyFrame(0.9, std::make_shared<int>(0)), 1);
    EXPECT_FALSE(locked->lastBackdrop.has_value());
    EXPECT_EQ(locked->inkSupport, 0);
    EXPECT_FALSE(locked->lightBackground);
}

// updateLyricInk switches the lyric lines to black with a white shadow when luminance rises above
// 0.6. They stay black at 0.5 and only go back at 0.48, so small swings around one threshold do
// not flicker.
TEST_F(MusicInfoLayerTest, LyricInkSwitchesWithHysteresis) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    struct Step {
        double luminance;
        bool dark;
    };
    // NaN compares false with any threshold, and the steps show it ends up as white ink even when
    // the ink was dark before.
    const Step steps[] = {{0.6, false}, {0.61, true},  {0.5, true},  {0.48, false},
                          {0.7, true},  {kNaN, false}, {kNaN, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.luminance);
        // The colours are checked on both lines after every step, since the two must always switch
        // together.
        card->updateLyricInk(s.luminance);
        EXPECT_EQ(card->usesDarkLyricInk, s.dark);
        for (const auto& line : {card->lyric, card->nextLyric}) {
            EXPECT_EQ(line->foregroundColor(), s.dark ? Color::black() : Color::white());
            EXPECT_EQ(line->shadowColor(), s.dark ? Color::white() : Color::black());
        }
    }
}

// visibilityOpacity combines the pause fade with the reveal. After a pause the card holds for 3 s,
// then fades linearly over 0.4 s: 3.2 s gives (3.4 - 3.2) / 0.4 = 0.5. A reveal rises linearly
// from revealOpacity to 1 over 0.4 s: from 0.5, 0.2 s in gives 0.5 + 0.5 * 0.5 = 0.75.
TEST_F(MusicInfoLayerTest, CardFadeAroundPausesAndReveals) {
    // The locked layout is used, since the update tests show the desktop card never fades.
    auto card = makeCard(cardLayout(kLocked), settings);
    struct Case {
        const char* name;
        std::optional<double> pausedAt;
        std::optional<double> revealAt;
        float revealOpacity;
        double now;
        float expected;
    };
    // In the NaN case both times are set and the result is the reveal's starting opacity 0.5, not
    // the pause value 1. So the reveal takes precedence, and a NaN time is treated as its start.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, 1, 10, 1},
        {"within the hold", 10.0, std::nullopt, 1, 12.9, 1},
        {"3.2 s after the pause", 10.0, std::nullopt, 1, 13.2, 0.5f},
        {"3.4 s after the pause", 10.0, std::nullopt, 1, 13.4, 0},
        {"long after the pause", 10.0, std::nullopt, 1, 100, 0},
        {"reveal from 0.5 after 0.2 s", std::nullopt, 10.0, 0.5f, 10.2, 0.75f},
        {"reveal finished", std::nullopt, 10.0, 0.5f, 10.4, 1},
        {"reveal before its start", std::nullopt, 10.0, 0.5f, 9, 0.5f},
        {"NaN time clamps to the start", 10.0, 10.0, 0.5f, kNaN, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three inputs are overwritten on every case, so no earlier case leaks into a later
        // one.
        card->pausedAt = c.pausedAt;
        card->revealAt = c.revealAt;
        card->revealOpacity = c.revealOpacity;
        EXPECT_NEAR(card->visibilityOpacity(c.now), c.expected, 1e-6f);
    }
}

// setActive acts only on a change of state. Deactivating clears everything tied to the running
// display, and activating clears only the pending grace.
TEST_F(MusicInfoLayerTest, SetActiveActsOnlyOnAChange) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    card->displayedSnapshot = liveSnapshot(1, song());
    card->pendingTrackSince = 1;
    card->statusFadeAt = 2;
    card->vinyl.motion.previousTime = 3;
    card->trackTransition = MusicInfoLayer::TrackTransition{};

    card->setActive(true); // unchanged
    EXPECT_TRUE(card->displayedSnapshot && card->pendingTrackSince && card->statusFadeAt);
    EXPECT_TRUE(card->trackTransition.has_value());

    // Deactivation drops the displayed snapshot, the grace and status timers, the vinyl's previous
    // time and any transition. The update tests show that dropping the vinyl time keeps the disc
    // from jumping later.
    card->setActive(false);
    EXPECT_FALSE(card->active);
    EXPECT_FALSE(card->displayedSnapshot || card->pendingTrackSince || card->statusFadeAt);
    EXPECT_FALSE(card->vinyl.motion.previousTime.has_value());
    EXPECT_FALSE(card->trackTransition.has_value());

    // A second false in a row must not clear the value set here.
    card->pendingTrackSince = 4;
    card->setActive(false); // twice in a row: nothing
    EXPECT_EQ(card->pendingTrackSince, 4);

    // On activation the snapshot set while inactive is kept, but the grace timer starts over.
    card->displayedSnapshot = liveSnapshot(2, song());
    card->setActive(true);
    EXPECT_TRUE(card->active);
    EXPECT_TRUE(card->displayedSnapshot.has_value()); // kept on activation
    EXPECT_FALSE(card->pendingTrackSince.has_value());
}

// lyricRegion is the union of the frames of whichever lyric lines are visible. mediaControlsFrame
// checks the requested controls against the glass.
TEST_F(MusicInfoLayerTest, RegionsOfTheLyricsAndTheMediaControls) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    // fitText with no lyric hides both lines, so the region starts null.
    card->fitText(std::nullopt);
    EXPECT_TRUE(card->lyricRegion().isNull());
    card->lyric->setFrame(Rect(10, 20, 100, 30));
    card->lyric->setHidden(false);
    EXPECT_EQ(card->lyricRegion(), Rect(10, 20, 100, 30));
    card->nextLyric->setFrame(Rect(0, 0, 50, 10));
    card->nextLyric->setHidden(false);
    // The union of (10, 20, 100, 30) and (0, 0, 50, 10) spans x from 0 to 110 and y from 0 to 50.
    EXPECT_EQ(card->lyricRegion(), Rect(0, 0, 110, 50));
    card->lyric->setHidden(true);
    EXPECT_EQ(card->lyricRegion(), Rect(0, 0, 50, 10));

    // The glass spans y from 100 to 300. Control frames are checked against it in the same
    // coordinates.
    card->glass.layer->setFrame(Rect(100, 100, 400, 200));
    struct Case {
        const char* name;
        std::optional<Rect> controls;
        Rect expected;
    };
    // Frames too narrow or with a NaN size give zero. A frame lower than 24 points is grown to 24
    // with its top edge (maxY) kept. 114...130 becomes 106...130, 30 above the glass bottom.
    // 104...120 would need 96...120, below the glass's minY of 100, so it gives zero.
    const Case cases[] = {
        {"none", std::nullopt, Rect::zero()},
        {"20 points wide", Rect(150, 150, 20, 40), Rect::zero()},
        {"NaN width", Rect(150, 150, kNaN, 40), Rect::zero()},
        {"tall enough", Rect(150, 150, 100, 30), Rect(150, 150, 100, 30)},
        {"100 x 16 ending 30 above the glass bottom", Rect(150, 114, 100, 16), Rect(150, 106, 100, 24)},
        {"growing would leave the glass", Rect(150, 104, 100, 16), Rect::zero()},
    };
    // The frame is compared as a whole rect, so both the position and the grown height must match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card->controlsFrame = c.controls;
        EXPECT_EQ(card->mediaControlsFrame(), c.expected);
    }

    // The frame follows the desktop transform.
    card->controlsFrame = Rect(150, 150, 100, 30);
    // The transform scales by 2 and moves by (10, 20): (150, 150, 100, 30) becomes (310, 320, 200,
    // 60).
    card->desktopTransform = plat::AffineTransform(2, 0, 0, 2, 10, 20);
    EXPECT_EQ(card->mediaControlsFrame(), Rect(310, 320, 200, 60));
}

// updateDesktopTransform turns the requested desktop placement into a transform. It applies the
// transform to the root about the root's centre anchor, and undoes it when the card leaves the
// desktop.
TEST_F(MusicInfoLayerTest, DesktopTransformMovesTheRootAboutItsAnchor) {
    auto card = makeCard(cardLayout(kDesktop), settings);
    placeCard(*card, liveSnapshot(1, song()), clock.now);
    ASSERT_FALSE(card->artwork->isHidden());

    // Without a requested placement the card stays put.
    card->updateDesktopTransform();
    // Without a desktopCardLayout the transform stays the identity.
    EXPECT_TRUE(card->desktopTransform.isIdentity());
    EXPECT_TRUE(card->layer->affineTransform().isIdentity());

    // Centred at three quarters across, half way up, size factor 3 (x1.3).
    card->desktopCardLayout = DesktopCardLayout{plat::Point(0.75, 0.5), 3, Rect(0, 0, 1, 1)};
    // The size factor 3 maps to a scale of 1.3, as the next check shows.
    card->updateDesktopTransform();
    // t is the target transform about the display origin. The root is set with an equivalent
    // transform about its anchor.
    const plat::AffineTransform t = card->desktopTransform;
    ASSERT_FALSE(t.isIdentity());
    EXPECT_DOUBLE_EQ(t.a, 1.3);
    // The applied transform acts about the anchor (960, 540) of the 1920 x 1080 root. To match t,
    // the applied translation must be t's translation plus (scale - 1) times the anchor: 0.3 * 960
    // = 288 in x.
    const plat::AffineTransform applied = card->layer->affineTransform();
    EXPECT_DOUBLE_EQ(applied.a, t.a);
    EXPECT_DOUBLE_EQ(applied.d, t.d);
    EXPECT_DOUBLE_EQ(applied.tx, t.tx + (t.a - 1) * 960);
    EXPECT_DOUBLE_EQ(applied.ty, t.ty + (t.d - 1) * 540);
    // The glass ends up where the target transform puts it.
    const Rect glassOnScreen = card->glass.layer->frame().applying(card->layer->properties().toSuperlayer());
    // Mapping the glass through the root's full superlayer transform must land where t alone puts
    // it, which confirms the anchor compensation.
    const Rect expected = card->glass.layer->frame().applying(t);
    EXPECT_NEAR(glassOnScreen.minX(), expected.minX(), 1e-9);
    EXPECT_NEAR(glassOnScreen.minY(), expected.minY(), 1e-9);
    EXPECT_NEAR(glassOnScreen.width(), expected.width(), 1e-9);

    // Unchanged: the root is not touched again.
    const auto count = card->layer->changeCount();
    // An unchanged placement writes nothing to the root, so the change count stays the same.
    card->updateDesktopTransform();
    EXPECT_EQ(card->layer->changeCount(), count);

    // Pixels: the red cover is drawn where the transform puts it.
    plat::Transaction::flush();
    // Transaction::flush commits the layer writes, so the render sees the committed tree.
    plat::Compositor compositor;
    // The render is one point per pixel at the display size, so layer coordinates map directly to
    // pixels.
    auto frame = compositor.renderImage(card->layer->committedTree(), 1920, 1080, 1);
    ASSERT_TRUE(frame.ok());
    const Rect cover = card->artwork->frame();
    const Rect moved = cover.applying(t);
    // The row index is 1080 - y: layer y counts from the bottom, while the image rows used here
    // count from the top.
    auto at = [&](double x, double y) {
        return cantovela::testing::pixel(**frame, static_cast<std::size_t>(x),
                                         static_cast<std::size_t>(1080 - y));
    };
    // The cover's centre carried through t must be red in the render (high red, low green).
    const auto inside = at(moved.midX(), moved.midY());
    EXPECT_GT(inside.r, 150) << inside;
    EXPECT_LT(inside.g, 80) << inside;
    // Without this, the check at the old position could see the moved cover and give a false
    // result.
    ASSERT_FALSE(moved.intersects(cover));
    const auto left = at(cover.midX(), cover.midY());
    EXPECT_LT(left.r, 100) << left; // nothing red where the cover was

    // Leaving the desktop puts the card back.
    card->layer->setHidden(true);
    // A hidden root counts as leaving the desktop, and the transform goes back to the identity.
    card->updateDesktopTransform();
    EXPECT_TRUE(card->desktopTransform.isIdentity());
    EXPECT_TRUE(card->layer->affineTransform().isIdentity());
}

// Two cards differ only in their lyrics. The request places both at the bottom centre, so the
// lyric lines below the card need room and the lyric card is pushed higher.
TEST_F(MusicInfoLayerTest, LyricsReserveRoomBelowTheCardForTheTransform) {
    auto plain = makeCard(cardLayout(kDesktop), settings);
    auto withLyrics = makeCard(cardLayout(kDesktop), settings);
    SongJson s = song();
    placeCard(*plain, liveSnapshot(1, s), clock.now);
    s.lyricsJson = cantovela::testing::lyricsJson({{0, "first line"}, {70, "second line"}});
    placeCard(*withLyrics, liveSnapshot(1, s), clock.now);
    // Low in the usable area: the lyric room pushes the lyric card up.
    const DesktopCardLayout request{plat::Point(0.5, 0.0), 1, Rect(0, 0, 1, 1)};
    // Both cards get the same request, so any difference in ty comes from the lyrics alone.
    plain->desktopCardLayout = request;
    withLyrics->desktopCardLayout = request;
    plain->updateDesktopTransform();
    withLyrics->updateDesktopTransform();
    // A larger ty moves the card up, since layer y grows upward here.
    EXPECT_GT(withLyrics->desktopTransform.ty, plain->desktopTransform.ty);
}

// The fallback artwork is a 256 x 256 icon read from the build tree, decoded on the first call.
TEST(MusicInfoLayerResources, FallbackArtworkIsTheAppIconFromTheBuildTree) {
    const plat::ImageRef icon = cantovela::card::loadFallbackArtwork();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 256u);
    EXPECT_EQ(icon->height(), 256u);
    // The second call returns the same ImageRef, so the image is decoded only once.
    EXPECT_EQ(cantovela::card::loadFallbackArtwork(), icon); // decoded once
}

// CardSettingsSource::machine() reads machine.json under MACHINE_ROOT on each call, so a rewrite
// of the file shows up on the very next read.
TEST(MusicInfoLayerSettings, MachineSettingsAreReadFreshOnEveryCall) {
    cantovela::testing::TempDir root("card-settings");
    // ScopedEnv points MACHINE_ROOT at the temporary directory for this test.
    cantovela::testing::ScopedEnv env("MACHINE_ROOT", root.path().c_str());
    // Each write truncates the file, so only the latest JSON is present.
    auto write = [&](const std::string& text) {
        std::ofstream(root / "machine.json", std::ios::trunc) << text;
    };
    // The source is created once and reused across all rewrites, so any caching of an earlier read
    // would fail the later expectations.
    const auto source = cantovela::card::CardSettingsSource::machine();
    write(R"({"reduceMotion": true, "lowPowerMode": false})");
    EXPECT_TRUE(source.readReduceMotion());
    EXPECT_FALSE(source.readLowPowerMode());
    // The extra key makes this file a different length from the first one, so each read sees new
    // content.
    write(R"({"reduceMotion": false, "lowPowerMode": true, "padding": "changes the size"})");
    EXPECT_FALSE(source.readReduceMotion());
    EXPECT_TRUE(source.readLowPowerMode());
    write(R"({"reduceMotion": "yes"})"); // wrong type: off
    EXPECT_FALSE(source.readReduceMotion());
    write("not json");
    EXPECT_FALSE(source.readLowPowerMode());

    // A default-constructed source reads false for both flags.
    const cantovela::card::CardSettingsSource empty;
    EXPECT_FALSE(empty.readReduceMotion());
    EXPECT_FALSE(empty.readLowPowerMode());
}

} // namespace
