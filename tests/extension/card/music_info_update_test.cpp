/*
 * Drives MusicInfoLayer::update frame by frame, as the scene does, and checks the visible outcome
 * over time. Covered are track transitions and the grace for half-arrived tracks, the status dip,
 * the vinyl spin, low power and reduce motion, the locked card fade and reveal, karaoke lyrics,
 * and the progress bar with its once-per-second labels. Also covered are the hold on a new track's
 * duration until its timing is confirmed, and that an unchanged frame writes no layer at all. Each
 * frame() runs setActive(true) and then update inside one transaction, using the fixture clock's
 * wall and media times. live() gives each snapshot a new revision, and at() moves the media clock
 * to exact values so animation boundaries can be hit precisely.
 */
#include "extension/card/music_info_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/compositor.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/card_fixture.hpp"

namespace {

using cantovela::WallpaperDisplayRole;
using cantovela::WallpaperPresentationMode;
using cantovela::card::LiveMusicSnapshot;
using cantovela::card::MusicInfoLayer;
using cantovela::card::MusicWallpaperLayout;
using cantovela::testing::CardClock;
using cantovela::testing::FakeCardSettings;
using cantovela::testing::SongJson;
using plat::AffineTransform;
using plat::LayerRef;

// The label text for a position or duration that cannot be shown, compared against in the
// saturation test.
constexpr const char* kDash = "\u2013:\u2013\u2013";
// The one source whose new tracks have their duration held until the timing is confirmed, as
// TimingTest shows.
constexpr const char* kTimedPlayer = "com.netease.163music";
// An ordinary source: its tracks are shown at once, with no hold on the duration.
constexpr const char* kPlayer = "com.example.player";

// This is the desktop on the primary display. The status dip and transition tests rely on it.
MusicWallpaperLayout desktopLayout() {
    // 2560 x 1440 gives the regular density (status label shown).
    return cantovela::testing::cardLayout(WallpaperPresentationMode::desktop, WallpaperDisplayRole::primary,
                                          plat::Size(2560, 1440));
}

// This is the locked screen on a secondary display, where the card fades after a pause and
// transitions only dip.
MusicWallpaperLayout lockedLayout() {
    return cantovela::testing::cardLayout(WallpaperPresentationMode::locked, WallpaperDisplayRole::secondary);
}

// Changes of a whole layer tree, as the sum of every layer's change count.
std::uint64_t treeChanges(const plat::Layer& layer) {
    // The mask is counted along with the sublayers, so a write to any layer in the tree changes
    // the sum.
    std::uint64_t sum = layer.changeCount();
    if (layer.mask()) sum += treeChanges(*layer.mask());
    for (const auto& sub : layer.sublayers())
        sum += treeChanges(*sub);
    return sum;
}

// Fixture for the frame-by-frame tests. The card is rebuilt per case through makeCard, so cases
// within one test share only the clock, settings, revision counter and covers.
class CardUpdateTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() { cantovela::testing::useCardTestFont(); }

    // The card is built against the fixture's settings, so later setReduceMotion or
    // setLowPowerMode calls reach it.
    void makeCard(const MusicWallpaperLayout& layout) {
        card = cantovela::testing::makeCard(layout, settings);
    }

    // One frame as the scene runs it: setActive, then the update, in one
    // transaction.
    void frame(const LiveMusicSnapshot& live, bool animated = true) {
        // Opening the scope around both calls commits their writes together, as a single scene
        // frame would.
        plat::TransactionScope scope(true);
        card->setActive(true);
        card->update(live, animated, clock.now, clock.media);
    }

    // A song playing from `elapsed` at the current wall time.
    SongJson song(std::string title, double elapsed = 10, double total = 200) {
        SongJson s;
        s.title = std::move(title);
        s.source = kPlayer;
        s.at(elapsed, clock.now, total);
        s.artworkPng = cover;
        return s;
    }

    // The revision is pre-incremented, so each call gives a newer revision than any earlier
    // snapshot, even for equal songs.
    LiveMusicSnapshot live(const SongJson& s) { return cantovela::testing::liveSnapshot(++revision, s); }

    // Moves both clocks so that media time is `media` (exact, for the
    // boundaries of the animations).
    void at(double media) {
        // Wall time moves by the same delta as media time, so a song's position, computed from
        // wall time, stays in step with the media-time animations.
        clock.now += media - clock.media;
        clock.media = media;
    }

    // FakeCardSettings counts its reads, which lets one test prove the settings are read on every
    // frame.
    FakeCardSettings settings;
    CardClock clock;
    // The card under test, replaced whenever makeCard runs.
    std::unique_ptr<MusicInfoLayer> card;
    // Starts at 0, so the first snapshot gets revision 1.
    std::uint64_t revision = 0;
    std::vector<std::uint8_t> cover = cantovela::testing::coverPng(64, 64);
    // A second cover with different pixels, so a track change also changes the artwork and the
    // cover crossfade runs.
    std::vector<std::uint8_t> otherCover = cantovela::testing::coverPng(64, 64, 20, 40, 200);
};

// --- Track transitions ---------------------------------------------------

TEST_F(CardUpdateTest, DesktopTransitionExitsTheOldTextThenSlidesTheNewIn) {
    // The desktop layout at 2560 x 1440 gives the regular density, which these transition values
    // assume.
    makeCard(desktopLayout());
    const double u = card->layout.unit;
    // The first track is shown at media time -1, so the transition starting at 0 can be sampled at
    // exact elapsed times.
    at(-1);
    frame(live(song("First")));
    at(0);
    ASSERT_FALSE(card->layer->isHidden());
    ASSERT_FALSE(card->title->isHidden());
    ASSERT_FALSE(card->artwork->isHidden());

    auto second = song("Second");
    second.artworkPng = otherCover;
    const LiveMusicSnapshot next = live(second);
    // The transition start is the media time of the first frame that sees the new track, here
    // exactly 0.
    const double start = clock.media;
    // The song is from the same player with another cover, so the text exits and the artwork
    // crossfades, with no delay before the new artwork enters.
    frame(next);
    ASSERT_TRUE(card->trackTransition.has_value());
    EXPECT_EQ(card->trackTransition->start, start);
    EXPECT_TRUE(card->trackTransition->animatesArtwork);
    EXPECT_FALSE(card->trackTransition->delaysArtworkEntry);
    ASSERT_EQ(card->outgoingText->superlayer(), card->information);
    // Copies of title, artist, album, the two labels and the progress track.
    EXPECT_EQ(card->outgoingText->sublayers().size(), 6u);
    EXPECT_EQ(card->outgoingCover->superlayer(), card->layer);

    struct Row {
        double e;
        float outgoingText, details, album, secondary, offsetUnits, artwork, outgoingCover;
    };
    // The old cover fades as (1 - e / 0.24) squared over 0.24 s and the new artwork shows its
    // complement. At e = 0.035 the old cover is at (1 - 0.1458)^2 = 0.7296 and the new artwork at
    // 0.2704.
    auto fade = [](double e) { return static_cast<float>((1 - e / 0.24) * (1 - e / 0.24)); };
    // At 0.035 the old text is half faded, the new details are still invisible and the title sits
    // 3 units down. At 0.155 the details are at 0.875 and the offset is 0.375 units. Both rows fit
    // an offset of -3u times (1 - details opacity). Album and time labels also carry the 0.93
    // secondary opacity.
    const std::vector<Row> rows = {
        {0.035, 0.5f, 0, 0, 0, -3, 1 - fade(0.035), fade(0.035)},
        {0.155, 0, 0.875f, 0.93f * 0.875f, 0.93f * 0.875f, -0.375, 1 - fade(0.155), fade(0.155)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.e);
        // at() sets media time exactly, so each row samples the curves at precisely its e.
        at(row.e);
        frame(next);
        ASSERT_TRUE(card->trackTransition.has_value());
        EXPECT_NEAR(card->outgoingText->opacity(), row.outgoingText, 1e-6);
        EXPECT_NEAR(card->title->opacity(), row.details, 1e-6);
        EXPECT_NEAR(card->artist->opacity(), row.details, 1e-6);
        EXPECT_NEAR(card->album->opacity(), row.album, 1e-6);
        EXPECT_NEAR(card->track->opacity(), row.details, 1e-6);
        EXPECT_NEAR(card->elapsed->opacity(), row.secondary, 1e-6);
        EXPECT_NEAR(card->duration->opacity(), row.secondary, 1e-6);
        // The slide is applied as a transform on the title, not as a frame change, so the frame
        // set by text fitting is not disturbed.
        EXPECT_NEAR(card->title->affineTransform().ty, row.offsetUnits * u, 1e-9);
        EXPECT_NEAR(card->artwork->opacity(), row.artwork, 1e-6);
        EXPECT_NEAR(card->outgoingCover->opacity(), row.outgoingCover, 1e-6);
        EXPECT_EQ(card->title->string(), "Second");
    }

    // At 0.24 s the transition ends. The outgoing layers are detached and emptied, and every
    // opacity and transform goes back to its resting value.
    at(0.24);
    frame(next);
    EXPECT_FALSE(card->trackTransition.has_value());
    EXPECT_EQ(card->outgoingText->superlayer(), nullptr);
    EXPECT_TRUE(card->outgoingText->sublayers().empty());
    EXPECT_EQ(card->outgoingCover->superlayer(), nullptr);
    EXPECT_EQ(card->outgoingCover->contents(), nullptr);
    EXPECT_EQ(card->title->opacity(), 1.0f);
    EXPECT_EQ(card->album->opacity(), MusicInfoLayer::kSecondaryOpacity);
    EXPECT_EQ(card->elapsed->opacity(), MusicInfoLayer::kSecondaryOpacity);
    EXPECT_TRUE(card->title->affineTransform().isIdentity());
    EXPECT_EQ(card->artwork->opacity(), 1.0f);
}

// A new track from another source replaces the card content at once, with no transition.
TEST_F(CardUpdateTest, DesktopTransitionNeedsTheSameSource) {
    makeCard(desktopLayout());
    frame(live(song("First")));
    auto other = song("Second");
    other.source = "com.example.other";
    frame(live(other));
    // No transition means no outgoing copy and full title opacity on the first frame of the new
    // track.
    EXPECT_FALSE(card->trackTransition.has_value());
    EXPECT_EQ(card->outgoingText->superlayer(), nullptr);
    EXPECT_EQ(card->title->opacity(), 1.0f);
}

// On the locked screen a track change only dips the opacity, with no slide. With reduce motion
// there is no transition at all.
TEST_F(CardUpdateTest, LockedTransitionDipsUnlessReduceMotion) {
    struct Case {
        const char* name;
        bool reduceMotion;
        float expected;
    };
    // settings is set before makeCard in each case, so each new card starts under the intended
    // setting.
    for (const Case& c : {Case{"dip", false, 0.93f}, Case{"reduce motion", true, 1.0f}}) {
        SCOPED_TRACE(c.name);
        settings.setReduceMotion(c.reduceMotion);
        // A fresh card per case keeps the first case's transition out of the second.
        makeCard(lockedLayout());
        frame(live(song("First")));
        ASSERT_FALSE(card->layer->isHidden());
        const LiveMusicSnapshot next = live(song("Second"));
        frame(next);
        EXPECT_EQ(card->trackTransition.has_value(), !c.reduceMotion);
        // At 0.09 s the dip is at 0.93 for title, artist and artwork, and 0.93 times that for the
        // album, whose resting opacity is 0.93.
        clock.advance(0.09);
        frame(next);
        EXPECT_NEAR(card->title->opacity(), c.expected, 1e-6);
        EXPECT_NEAR(card->artist->opacity(), c.expected, 1e-6);
        EXPECT_NEAR(card->artwork->opacity(), c.expected, 1e-6);
        EXPECT_NEAR(card->album->opacity(), 0.93f * c.expected, 1e-6);
        EXPECT_TRUE(card->title->affineTransform().isIdentity());
        // By 0.18 s the dip has ended and the transition is cleared.
        clock.advance(0.09);
        frame(next);
        EXPECT_FALSE(card->trackTransition.has_value());
        EXPECT_EQ(card->title->opacity(), 1.0f);
        EXPECT_EQ(card->album->opacity(), MusicInfoLayer::kSecondaryOpacity);
    }
}

// Deactivation or any layout application must finish a running transition at once and leave the
// details at rest.
TEST_F(CardUpdateTest, LayoutAndActivationChangesFinishARunningTransition) {
    // apply() is given the same desktop layout the card already has, so even a layout that does
    // not change ends the transition.
    const std::vector<std::pair<const char*, std::function<void(MusicInfoLayer&)>>> interruptions = {
        {"setActive", [](MusicInfoLayer& c) { c.setActive(false); }},
        {"apply(layout)", [](MusicInfoLayer& c) { c.apply(desktopLayout()); }},
    };
    for (const auto& [name, interrupt] : interruptions) {
        SCOPED_TRACE(name);
        makeCard(desktopLayout());
        frame(live(song("First")));
        const LiveMusicSnapshot next = live(song("Second"));
        frame(next);
        clock.advance(0.035);
        frame(next);
        ASSERT_TRUE(card->trackTransition.has_value());
        ASSERT_LT(card->title->opacity(), 1.0f);
        {
            // The interruption runs inside a transaction like a scene frame, so its writes commit
            // together.
            plat::TransactionScope scope(true);
            interrupt(*card);
        }
        // Finishing restores the title to full opacity with an identity transform and detaches the
        // outgoing text.
        EXPECT_FALSE(card->trackTransition.has_value());
        EXPECT_EQ(card->outgoingText->superlayer(), nullptr);
        EXPECT_EQ(card->title->opacity(), 1.0f);
        EXPECT_TRUE(card->title->affineTransform().isIdentity());
    }
}

// --- Update grace ---------------------------------------------------------

TEST_F(CardUpdateTest, AHalfArrivedTrackOfTheSamePlayerWaitsForTheGrace) {
    // A new track from the same player without artwork waits up to 0.25 s behind the old one for
    // the rest to arrive. A track asking for another card style is shown at once, since the wait
    // would not help it.
    struct Case {
        const char* name;
        std::optional<std::string> style;
        bool waits;
    };
    // std::nullopt keeps the current card style, while "vinyl" changes it.
    for (const Case& c : {Case{"same style", std::nullopt, true}, Case{"other style", "vinyl", false}}) {
        SCOPED_TRACE(c.name);
        makeCard(desktopLayout());
        at(-1);
        frame(live(song("First")));
        at(0);
        auto bare = song("Second");
        // Removing the artwork makes the track half-arrived, which is the condition for the grace.
        bare.artworkPng.reset();
        bare.musicCardStyle = c.style;
        const LiveMusicSnapshot next = live(bare);
        // This first frame of the new track starts the grace, recorded in pendingTrackSince.
        frame(next);
        EXPECT_EQ(card->title->string(), c.waits ? "First" : "Second");
        EXPECT_EQ(card->pendingTrackSince.has_value(), c.waits);
        // At exactly 0.25 s the old track still shows, so the grace bound is inclusive.
        at(0.25);
        frame(next);
        EXPECT_EQ(card->title->string(), c.waits ? "First" : "Second");
        // Just past the grace the new track is shown without its artwork.
        at(0.26);
        frame(next);
        EXPECT_EQ(card->title->string(), "Second");
        // Shown: the next frame sees no new track and forgets the wait.
        frame(next);
        EXPECT_FALSE(card->pendingTrackSince.has_value());
    }
}

// --- Status label ----------------------------------------------------------

TEST_F(CardUpdateTest, StatusDipsOnTheDesktopOnly) {
    // The status label dips when its text changes, but only on the desktop and only outside Low
    // Power Mode.
    struct Case {
        const char* name;
        MusicWallpaperLayout layout;
        bool lowPower;
        float atChange, halfway;
    };
    // The dip drops the status opacity to 0.58 of its resting 0.97 at the change. The missing 0.42
    // shrinks as (1 - t / 0.13) squared, so at 0.065 s it is 0.42 * 0.25, and by 0.13 s the label
    // is at rest.
    const float dip = static_cast<float>(0.58 * 0.97);
    const float half = static_cast<float>((1 - 0.42 * 0.25) * 0.97);
    const std::vector<Case> cases = {
        {"desktop", desktopLayout(), false, dip, half},
        {"locked", lockedLayout(), false, 0.97f, 0.97f},
        {"desktop in Low Power Mode", desktopLayout(), true, 0.97f, 0.97f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is set before makeCard, so the card built next sees it on its first frame.
        settings.setLowPowerMode(c.lowPower);
        makeCard(c.layout);
        auto s = song("Song");
        frame(live(s));
        ASSERT_FALSE(card->status->isHidden());
        EXPECT_EQ(card->status->string(), "NOW PLAYING");
        EXPECT_EQ(card->status->opacity(), MusicInfoLayer::kStatusOpacity);

        // Changing only the playing flag changes the status text from NOW PLAYING to PAUSED, which
        // starts the dip.
        s.playing = false;
        const LiveMusicSnapshot paused = live(s);
        at(0);
        // at(0) puts the change at media time 0, so the following samples fall at exact points of
        // the dip.
        frame(paused);
        EXPECT_EQ(card->status->string(), "PAUSED");
        EXPECT_NEAR(card->status->opacity(), c.atChange, 1e-6);
        at(0.065);
        frame(paused);
        EXPECT_NEAR(card->status->opacity(), c.halfway, 1e-6);
        // When the dip ends, statusFadeAt is cleared, so later frames do not recompute it.
        at(0.13);
        frame(paused);
        EXPECT_EQ(card->status->opacity(), MusicInfoLayer::kStatusOpacity);
        EXPECT_FALSE(card->statusFadeAt.has_value());
    }
}

// On the desktop the card follows desktopPlaying, not playing: the status reads PAUSED and the
// vinyl stays still. The card itself still does not fade.
TEST_F(CardUpdateTest, DesktopFollowsDesktopPlaying) {
    makeCard(desktopLayout());
    auto s = song("Song");
    s.musicCardStyle = "vinyl";
    // The song's playing flag keeps its default from song(), so only desktopPlaying is false.
    s.desktopPlaying = false;
    const LiveMusicSnapshot live1 = live(s);
    frame(live1);
    ASSERT_FALSE(card->vinyl.layer->isHidden());
    EXPECT_EQ(card->status->string(), "PAUSED");
    EXPECT_EQ(card->vinyl.motion.playing, false);
    // A second later the phase must be unchanged and engagement still 0, so the disc has not
    // started to turn.
    const double phase = card->vinyl.motion.phase;
    clock.advance(1);
    frame(live1);
    EXPECT_EQ(card->vinyl.motion.phase, phase);
    EXPECT_EQ(card->vinyl.motion.engagement, 0);
    // The desktop card itself stays (no fade on the desktop).
    EXPECT_FALSE(card->layer->isHidden());
    EXPECT_EQ(card->layer->opacity(), 1.0f);
}

// The record turns only on frames where the card is active and the vinyl is shown. Its clock is
// dropped while inactive and when there is no song, so the next frame starts from the phase
// reached instead of jumping.
TEST_F(CardUpdateTest, VinylTurnsOnlyWhileActiveAndShown) {
    makeCard(lockedLayout());
    auto s = song("Song");
    s.musicCardStyle = "vinyl";
    const LiveMusicSnapshot l = live(s);
    frame(l);
    ASSERT_FALSE(card->vinyl.layer->isHidden());
    ASSERT_TRUE(card->artwork->isHidden());
    // The first frame only sets the clock. The second, 0.05 s later, advances the phase.
    clock.advance(0.05);
    frame(l);
    EXPECT_GT(card->vinyl.motion.phase, 0);
    EXPECT_EQ(card->vinyl.motion.previousTime, clock.media);
    // The label is drawn turned by the negative of the phase.
    EXPECT_EQ(card->vinyl.label->affineTransform(), AffineTransform::rotation(-card->vinyl.motion.phase));

    // Inactive: the clock is dropped, so the disc does not jump afterwards.
    const double phase = card->vinyl.motion.phase;
    // This frame runs while inactive: the phase stays and previousTime is dropped.
    clock.advance(0.05);
    {
        plat::TransactionScope scope(true);
        // setActive(false) is called here in place of frame(), which always activates the card.
        card->setActive(false);
        card->update(l, true, clock.now, clock.media);
    }
    EXPECT_FALSE(card->vinyl.motion.previousTime.has_value());
    EXPECT_EQ(card->vinyl.motion.phase, phase);
    // Five seconds later the active frame only resets the clock. Since there was no previous time,
    // the phase does not advance.
    clock.advance(5);
    frame(l);
    EXPECT_EQ(card->vinyl.motion.phase, phase);
    EXPECT_EQ(card->vinyl.motion.previousTime, clock.media);

    // Another track starts the record over.
    auto other = s;
    // A different title counts as another track: the vinyl identity changes and the phase resets
    // to 0.
    other.title = "Other";
    frame(live(other));
    ASSERT_TRUE(card->vinyl.motion.identity.has_value());
    EXPECT_EQ(card->vinyl.motion.identity->title, "Other");
    EXPECT_EQ(card->vinyl.motion.phase, 0);

    // Without a song the clock is dropped too.
    frame(cantovela::testing::noSong(++revision));
    // A frame with no song drops the clock as well.
    EXPECT_FALSE(card->vinyl.motion.previousTime.has_value());
}

// --- Low Power Mode --------------------------------------------------------

TEST_F(CardUpdateTest, LowPowerModeStopsTransitionsAndSpinUnlessTheSongSaysOtherwise) {
    // Low Power Mode stops both the vinyl spin and the track dip, unless the song sets
    // pauseInLowPower to false. Setting it to true changes nothing compared with no preference.
    struct Case {
        const char* name;
        bool lowPower;
        std::optional<bool> pauseInLowPower;
        bool moves;
    };
    // moves covers both effects: the phase grows between frames, and the locked dip brings the
    // title to 0.93.
    const std::vector<Case> cases = {
        {"normal power", false, std::nullopt, true},
        {"low power, no preference", true, std::nullopt, false},
        {"low power, pauses", true, true, false},
        {"low power, keeps going", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set before the card is built, so it holds from the first frame.
        settings.setLowPowerMode(c.lowPower);
        makeCard(lockedLayout());
        auto first = song("First");
        first.musicCardStyle = "vinyl";
        first.pauseInLowPower = c.pauseInLowPower;
        frame(live(first));
        ASSERT_FALSE(card->vinyl.layer->isHidden());
        // The phase is sampled only after a frame with a previous time, so the next frame's growth
        // depends on the power rule alone.
        clock.advance(0.05);
        frame(live(first));
        const double phase = card->vinyl.motion.phase;
        clock.advance(0.05);
        frame(live(first));
        EXPECT_EQ(card->vinyl.motion.phase > phase, c.moves);

        auto second = first;
        second.title = "Second";
        const LiveMusicSnapshot next = live(second);
        // The second title starts a track change. At 0.09 s the locked dip would be at its lowest.
        frame(next);
        clock.advance(0.09);
        frame(next);
        EXPECT_NEAR(card->title->opacity(), c.moves ? 0.93f : 1.0f, 1e-6);
    }
}

// The settings are read again on each frame, so flips of reduce motion between frames take effect
// on the very next one.
TEST_F(CardUpdateTest, SettingsAreReadOnEveryFrame) {
    makeCard(lockedLayout());
    frame(live(song("First")));
    // reads counts every settings read of the fake.
    const int reads = settings.flags->reads;
    frame(live(song("First")));
    EXPECT_GT(settings.flags->reads, reads);

    // A flip between frames reaches the very next frame.
    settings.setReduceMotion(true);
    // With reduce motion on, the track change to Second starts no transition.
    frame(live(song("Second")));
    EXPECT_FALSE(card->trackTransition.has_value());
    settings.setReduceMotion(false);
    frame(live(song("Third")));
    EXPECT_TRUE(card->trackTransition.has_value());
}

// --- Card fade ---------------------------------------------------------------

TEST_F(CardUpdateTest, LockedCardFadesAfterAPauseAndComesBack) {
    // On the locked screen a pause holds the card for 3 s, then fades it over 0.4 s and hides it
    // once the fade is complete.
    makeCard(lockedLayout());
    auto s = song("Song");
    frame(live(s));
    // The fade timer starts on the first frame that sees the song paused.
    s.playing = false;
    const LiveMusicSnapshot paused = live(s);
    frame(paused);
    EXPECT_EQ(card->layer->opacity(), 1.0f);

    struct Row {
        double after;
        float opacity;
        bool hidden;
    };
    double last = 0;
    // The rows are times after the pause: 3.2 s gives 0.5, and at 3.4 s the card is at 0 and
    // hidden.
    for (const Row& row : {Row{3.0, 1, false}, Row{3.2, 0.5f, false}, Row{3.4, 0, true}, Row{5, 0, true}}) {
        SCOPED_TRACE(row.after);
        // The clock advances by the difference from the previous row, so each row's time is
        // measured from the pause frame.
        clock.advance(row.after - last);
        last = row.after;
        frame(paused);
        EXPECT_NEAR(card->layer->opacity(), row.opacity, 1e-6);
        EXPECT_EQ(card->layer->isHidden(), row.hidden);
    }
}

// A resume during the fade starts the reveal from the opacity already reached, here 0.5. It rises
// linearly to 1 over 0.4 s.
TEST_F(CardUpdateTest, RevealStartsFromTheOpacityReached) {
    makeCard(lockedLayout());
    auto s = song("Song");
    frame(live(s));
    s.playing = false;
    frame(live(s));
    // 3.2 s after the pause is halfway through the fade.
    clock.advance(3.2);
    frame(live(s));
    ASSERT_NEAR(card->layer->opacity(), 0.5f, 1e-6);

    s.playing = true;
    // The resumed snapshot is stamped with the current wall time, so its position does not take
    // the paused 3.2 s as playback.
    s.timestamp = clock.now;
    const LiveMusicSnapshot playing = live(s);
    frame(playing);
    // revealOpacity stores the opacity reached, and the first revealed frame still shows it.
    EXPECT_NEAR(card->revealOpacity, 0.5f, 1e-6);
    EXPECT_NEAR(card->layer->opacity(), 0.5f, 1e-6);
    // 0.2 s into the reveal: 0.5 + 0.5 * 0.2 / 0.4 = 0.75.
    clock.advance(0.2);
    frame(playing);
    EXPECT_NEAR(card->layer->opacity(), 0.75f, 1e-6);
    clock.advance(0.2);
    frame(playing);
    EXPECT_EQ(card->layer->opacity(), 1.0f);
}

// A paused desktop card keeps full opacity well past the 3.4 s at which a locked card is gone.
TEST_F(CardUpdateTest, DesktopCardDoesNotFade) {
    makeCard(desktopLayout());
    auto s = song("Song");
    s.playing = false;
    frame(live(s));
    clock.advance(5);
    frame(live(s));
    EXPECT_EQ(card->layer->opacity(), 1.0f);
    EXPECT_FALSE(card->layer->isHidden());
}

// A snapshot without a song hides the card on that very frame, with no fade, and clears the
// presentation, the prepared content, the status and the lyric.
TEST_F(CardUpdateTest, NoSongHidesTheCardAtOnce) {
    makeCard(lockedLayout());
    frame(live(song("Song")));
    ASSERT_FALSE(card->layer->isHidden());
    // noSong takes a revision too, which is pre-incremented so this snapshot is newer than the
    // song's.
    frame(cantovela::testing::noSong(++revision));
    EXPECT_TRUE(card->layer->isHidden());
    EXPECT_EQ(card->layer->opacity(), 0.0f);
    EXPECT_FALSE(card->presentation.has_value());
    EXPECT_FALSE(card->preparedCard.has_value());
    EXPECT_EQ(card->status->string(), "");
    EXPECT_TRUE(card->lyric->isHidden());
}

// --- Lyrics -----------------------------------------------------------------

// One line "Hello world" with word timing from 8 s, and a plain next line.
std::string karaokeLyrics() {
    // The first line has word timing: "Hello" 8-10 s and " world" 10-12 s. At 9 s the first word
    // is being sung and "Second line" is the next line.
    return R"({"source":"test","lines":[)"
           R"({"start":8,"text":"Hello world","words":[{"start":8,"end":10,"text":"Hello"},)"
           R"({"start":10,"end":12,"text":" world"}]},)"
           R"({"start":12,"text":"Second line"}]})";
}

// With word timing, the karaoke layer draws the current line and the lyric text layer keeps an
// empty string. Later frames within the line move only the highlight.
TEST_F(CardUpdateTest, LyricWindowFollowsTheClockWithKaraokeInk) {
    makeCard(lockedLayout());
    // The song starts 9 s in and is observed now, which puts it inside the timed first line.
    auto s = song("Song", 9);
    s.observedAt = clock.now;
    s.lyricsJson = karaokeLyrics();
    const LiveMusicSnapshot l = live(s);
    frame(l);
    ASSERT_TRUE(card->lastLyric.has_value());
    EXPECT_EQ(card->lastLyric->current, "Hello world");
    EXPECT_EQ(card->lastLyric->next, "Second line");
    EXPECT_TRUE(card->lastLyric->karaoke);
    EXPECT_FALSE(card->lyric->isHidden());
    EXPECT_EQ(card->lyric->string(), ""); // the ink draws the line
    EXPECT_FALSE(card->karaoke.layer()->isHidden());
    EXPECT_EQ(card->nextLyric->string(), "Second line");
    const auto step = card->lastLyric->highlight;
    ASSERT_TRUE(step.has_value());

    // Within the line only the highlight moves: no new text fitting.
    const auto lyricChanges = card->lyric->changeCount();
    // Half a second later the highlight has moved, but the lyric text layer is not written again.
    clock.advance(0.5);
    frame(l);
    ASSERT_TRUE(card->lastLyric.has_value());
    EXPECT_NE(card->lastLyric->highlight, step);
    EXPECT_EQ(card->lyric->changeCount(), lyricChanges);

    // Paused outside the desktop: no lyric window.
    s.playing = false;
    // A paused song outside the desktop has no lyric window, and both the lyric line and the
    // karaoke layer hide.
    frame(live(s));
    EXPECT_FALSE(card->lastLyric.has_value());
    EXPECT_TRUE(card->lyric->isHidden());
    EXPECT_TRUE(card->karaoke.layer()->isHidden());
}

// The same hysteresis as in the layer test, here with karaoke shown: each switch of the lyric ink
// must also recolour the karaoke ink.
TEST_F(CardUpdateTest, LyricInkSwitchesWithHysteresis) {
    makeCard(lockedLayout());
    auto s = song("Song", 9);
    s.observedAt = clock.now;
    s.lyricsJson = karaokeLyrics();
    frame(live(s));
    ASSERT_FALSE(card->karaoke.layer()->isHidden());
    // The karaoke ink under the initial light lyric ink is the reference each row compares with.
    const auto lightInk = card->karaoke.layer()->backgroundColor();

    struct Row {
        double luminance;
        bool dark;
    };
    // 0.6 keeps white, 0.61 turns dark, dark holds at 0.5 and goes back at 0.48. NaN gives white.
    for (const Row& row : {Row{0.6, false}, Row{0.61, true}, Row{0.5, true}, Row{0.48, false},
                           Row{0.61, true}, Row{std::nan(""), false}}) {
        SCOPED_TRACE(row.luminance);
        {
            // Each update runs in its own transaction, as it would within a scene frame.
            plat::TransactionScope scope(true);
            card->updateLyricInk(row.luminance);
        }
        EXPECT_EQ(card->usesDarkLyricInk, row.dark);
        EXPECT_EQ(card->lyric->foregroundColor(), row.dark ? plat::Color::black() : plat::Color::white());
        EXPECT_EQ(card->nextLyric->foregroundColor(), row.dark ? plat::Color::black() : plat::Color::white());
        EXPECT_EQ(card->lyric->shadowColor(), row.dark ? plat::Color::white() : plat::Color::black());
        // The karaoke ink is refreshed with the lyric ink.
        EXPECT_EQ(card->karaoke.layer()->backgroundColor() == lightInk, !row.dark);
    }
}

// --- Progress ----------------------------------------------------------------

TEST_F(CardUpdateTest, ProgressAndLabelsOncePerSecond) {
    // The progress bar width follows the position on every frame, while the time labels are
    // rewritten only when the whole second changes.
    makeCard(lockedLayout());
    // 61.4 s of 200 s gives a fill of 0.307 of the track width, and the labels show 1:01 and 3:20.
    const LiveMusicSnapshot l = live(song("Song", 61.4, 200));
    frame(l);
    ASSERT_TRUE(card->showsProgress);
    ASSERT_FALSE(card->track->isHidden());
    const double width = card->track->bounds().width();
    ASSERT_GT(width, 0);
    // The fill starts at the track's left edge and has the track's full height.
    EXPECT_NEAR(card->progress->frame().width(), width * 0.307, 1e-9);
    EXPECT_EQ(card->progress->frame().minX(), 0);
    EXPECT_EQ(card->progress->frame().height(), card->track->bounds().height());
    EXPECT_EQ(card->elapsed->string(), "1:01");
    EXPECT_EQ(card->duration->string(), "3:20");
    // lastSecond holds the whole second last written to the labels, floored from 61.4.
    EXPECT_EQ(card->lastSecond, 61);

    // Within the same second the labels are not written again.
    card->elapsed->setString("sentinel");
    // The sentinel texts reveal whether the labels are rewritten.
    card->duration->setString("sentinel");
    // 61.9 s is still second 61: the fill moves, but both labels keep the sentinel.
    clock.advance(0.5);
    frame(l);
    EXPECT_NEAR(card->progress->frame().width(), width * 61.9 / 200, 1e-9);
    EXPECT_EQ(card->elapsed->string(), "sentinel");
    EXPECT_EQ(card->duration->string(), "sentinel");

    // 62.1 s is a new whole second, so both labels are rewritten.
    clock.advance(0.2);
    frame(l);
    EXPECT_EQ(card->lastSecond, 62);
    EXPECT_EQ(card->elapsed->string(), "1:02");
    EXPECT_EQ(card->duration->string(), "3:20");
}

// A position beyond the whole-second count takes one saturated value: the
// labels show the dash text, once, and the bar is full.
TEST_F(CardUpdateTest, HugePositionsSaturateTheWholeSecond) {
    // 2^63 is one past the largest std::int64_t, so it cannot be held as a whole second.
    constexpr double k2p63 = 9223372036854775808.0;
    constexpr double kBelow = 9223372036854774784.0; // the largest double below 2^63
    // A position at or beyond 2^63 saturates lastSecond to this value, and the elapsed label shows
    // the dash text.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        double elapsed, duration;
        std::int64_t second;
        bool dashElapsed;
        double fraction;
    };
    // 1e300 and 2^63 saturate. kBelow fits in std::int64_t and still gets a real label. Every
    // duration here is at least 1e19, beyond std::int64_t, so the duration label always shows the
    // dash text. The fraction is the plain quotient, for example kBelow / 1e19, about 0.922.
    const std::vector<Case> cases = {
        {"1e300 of 1e300", 1e300, 1e300, kMax, true, 1},
        {"near 1e300", 0.999e300, 1e300, kMax, true, 0.999},
        {"2^63", k2p63, 1e300, kMax, true, k2p63 / 1e300},
        {"below 2^63", kBelow, 1e19, static_cast<std::int64_t>(kBelow), false, kBelow / 1e19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCard(lockedLayout());
        auto s = song("Song", c.elapsed, c.duration);
        // Paused, so the position does not move between the two frames.
        s.playing = false;
        const LiveMusicSnapshot l = live(s);
        frame(l);
        ASSERT_TRUE(card->showsProgress);
        EXPECT_EQ(card->lastSecond, c.second);
        // On failure, the streamed string shows the label's actual text.
        EXPECT_EQ(card->elapsed->string() == kDash, c.dashElapsed) << card->elapsed->string();
        EXPECT_EQ(card->duration->string(), kDash);
        EXPECT_NEAR(card->progress->frame().width(), card->track->bounds().width() * c.fraction, 1e-9);

        // A saturated second stays equal from frame to frame, so the labels are written once and
        // the sentinel survives 1.5 s later.
        card->elapsed->setString("sentinel");
        clock.advance(1.5);
        frame(l);
        EXPECT_EQ(card->elapsed->string(), "sentinel");
        EXPECT_EQ(card->lastSecond, c.second);
    }
}

// --- Timing confirmation ----------------------------------------------------

class TimingTest : public CardUpdateTest {
  protected:
    // A track of the timed player, observed now.
    SongJson timed(std::string title, double total = 200) {
        // The timed player's tracks start 10 s in, and observedAt is now, so each snapshot counts
        // as a fresh observation.
        SongJson s = song(std::move(title), 10, total);
        s.source = kTimedPlayer;
        // observedAt set to the current wall time is what makes an observation fresh. Without it,
        // only media time can confirm.
        s.observedAt = clock.now;
        return s;
    }
    // The duration counts as shown when progress is on, the track is visible and the label reads
    // 3:20, the format of the default 200 s.
    bool durationShown() const {
        return card->showsProgress && !card->track->isHidden() && card->duration->string() == "3:20";
    }
};

// A new track from the timed player with the same duration as the last one has its duration held.
// Fresh observations confirm it once a second has passed.
TEST_F(TimingTest, FreshObservationsConfirmAfterOneSecond) {
    makeCard(desktopLayout());
    frame(live(timed("First")));
    ASSERT_TRUE(durationShown());

    // The new track's first frame: the duration is held, and the half-arrived
    // track waits for the update grace behind the old one.
    frame(live(timed("Second")));
    // On this first frame the duration is held and the title still shows First, since the grace
    // has started.
    EXPECT_TRUE(card->unconfirmedDuration.has_value());
    EXPECT_EQ(card->title->string(), "First");

    struct Row {
        double at;
        bool shown;
    };
    double last = 0;
    // 0.5 s in, the title is shown but the duration is not. From 1.0 s on the duration is shown
    // and the hold is cleared.
    for (const Row& row : {Row{0.5, false}, Row{1.0, true}, Row{1.5, true}}) {
        SCOPED_TRACE(row.at);
        clock.advance(row.at - last);
        last = row.at;
        frame(live(timed("Second")));
        EXPECT_EQ(card->title->string(), "Second");
        EXPECT_EQ(durationShown(), row.shown);
        EXPECT_EQ(card->unconfirmedDuration.has_value(), !row.shown);
    }
}

// Only a timed-player track whose duration equals the previous track's is held. A new duration or
// another player is shown at once.
TEST_F(TimingTest, OnlyTheSameDurationFromTheTimedPlayerIsHeld) {
    struct Case {
        const char* name;
        std::string source;
        double duration;
        bool held;
    };
    // The previous track in all three cases lasts 200 s.
    for (const Case& c :
         {Case{"same duration", kTimedPlayer, 200, true}, Case{"other duration", kTimedPlayer, 180, false},
          Case{"other player", kPlayer, 200, false}}) {
        SCOPED_TRACE(c.name);
        makeCard(desktopLayout());
        auto first = timed("First");
        first.source = c.source;
        frame(live(first));
        auto second = timed("Second", c.duration);
        second.source = c.source;
        const LiveMusicSnapshot next = live(second);
        frame(next);
        clock.advance(0.3); // past the update grace
        frame(next);
        EXPECT_EQ(card->title->string(), "Second");
        // A held duration also hides the progress bar, so showsProgress is the inverse of the
        // hold.
        EXPECT_EQ(card->showsProgress, !c.held);
        EXPECT_EQ(card->unconfirmedDuration.has_value(), c.held);
    }
}

// A new track that sits paused sends no newer observation; three seconds of
// media time confirm it.
TEST_F(TimingTest, APausedNewTrackConfirmsAfterThreeSecondsOfMediaTime) {
    // A paused new track sends no newer observation, so the hold ends only after 3 s of media
    // time, inclusive.
    makeCard(desktopLayout());
    frame(live(timed("First")));
    auto second = timed("Second");
    // Paused, so the observation time never moves.
    second.playing = false;
    const LiveMusicSnapshot next = live(second);
    const double start = clock.media;
    frame(next);
    struct Row {
        double at;
        bool shown;
    };
    for (const Row& row : {Row{0.5, false}, Row{2.9, false}, Row{3.0, true}, Row{4, true}}) {
        SCOPED_TRACE(row.at);
        // Both clocks are set from the recorded start, so each row is exact media time since the
        // track appeared, with wall time moved by the same amount.
        clock.now += start + row.at - clock.media;
        clock.media = start + row.at;
        frame(next);
        EXPECT_EQ(card->title->string(), "Second");
        EXPECT_EQ(durationShown(), row.shown);
    }
}

// Without observedAt and timestamp only the media-time bound ends the hold,
// however many revisions arrive.
TEST_F(TimingTest, WithoutObservationTimesMediaTimeAloneConfirms) {
    // Snapshots with neither observedAt nor timestamp never count as observations, so only 3 s of
    // media time ends the hold, whatever the number of revisions.
    makeCard(desktopLayout());
    frame(live(timed("First")));
    struct Row {
        double at;
        bool held;
    };
    double last = 0;
    // The hold lasts through 2.5 s and ends at 3.0 s.
    for (const Row& row : {Row{0, true}, Row{1, true}, Row{2.5, true}, Row{3.0, false}}) {
        SCOPED_TRACE(row.at);
        clock.advance(row.at - last);
        last = row.at;
        // A new snapshot is built on every row, so a new revision arrives each time without
        // confirming anything.
        auto second = timed("Second");
        second.observedAt.reset();
        second.timestamp.reset();
        frame(live(second));
        EXPECT_EQ(card->unconfirmedDuration.has_value(), row.held);
        // At 0 the title still waits for the grace, so only the later rows check the title and the
        // duration.
        if (row.at > 0) {
            EXPECT_EQ(card->title->string(), "Second");
            EXPECT_EQ(durationShown(), !row.held);
        }
    }
}

// --- Content changes and unchanged frames -----------------------------------

TEST_F(CardUpdateTest, AnotherCoverObjectRebuildsTheContent) {
    // Artwork is compared by image object, not by pixels. A new object with equal pixels is
    // presented again, while a new revision sharing the object writes nothing.
    makeCard(lockedLayout());
    const LiveMusicSnapshot first = live(song("Song"));
    frame(first);
    // The artwork layer shows the snapshot's own image object.
    ASSERT_EQ(card->artwork->contents(), first.artwork);
    const auto prepared = card->preparedCard;

    // The same record decoded again: equal pixels, another image object.
    LiveMusicSnapshot again = live(song("Song"));
    // A second decode of the same PNG gives a distinct object. The rest of the test depends on
    // that.
    ASSERT_NE(again.artwork, first.artwork);
    frame(again);
    EXPECT_EQ(card->artwork->contents(), again.artwork);
    EXPECT_EQ(card->presentedArtwork, again.artwork);

    // A new revision sharing the image object changes nothing.
    const auto changes = treeChanges(*card->layer);
    // Copying the snapshot shares its artwork pointer, and only the revision changes.
    LiveMusicSnapshot shared = again;
    shared.revision = ++revision;
    frame(shared);
    // No layer in the tree recorded a write, so the new revision alone causes no work.
    EXPECT_EQ(treeChanges(*card->layer), changes);
}

// A frame in which nothing changed leaves every layer as it was: the
// transaction publishes no new snapshot and the compositor reuses the frame.
TEST_F(CardUpdateTest, AnUnchangedFramePublishesNothing) {
    // Each case is built to reach a steady state. After that, one more frame must write no layer,
    // publish nothing and let the compositor reuse its last frame.
    struct Case {
        const char* name;
        MusicWallpaperLayout layout;
        std::function<LiveMusicSnapshot(CardUpdateTest&)> make;
        double step; // media time between the frames
    };
    // The states are: playing with karaoke and unchanged clocks, paused on the desktop, paused and
    // faded vinyl on the locked screen, and no song. The paused cases step 1 s, so a settled
    // paused card must stay unchanged while time passes.
    const std::vector<Case> cases = {
        {"desktop, playing, same clocks", desktopLayout(),
         [](CardUpdateTest& t) {
             auto s = t.song("Song", 30, 200);
             s.lyricsJson = karaokeLyrics();
             s.observedAt = t.clock.now;
             return t.live(s);
         },
         0},
        {"desktop, paused", desktopLayout(),
         [](CardUpdateTest& t) {
             auto s = t.song("Song", 30, 200);
             s.playing = false;
             return t.live(s);
         },
         1},
        {"locked vinyl, paused and faded", lockedLayout(),
         [](CardUpdateTest& t) {
             auto s = t.song("Song", 30, 200);
             s.playing = false;
             s.musicCardStyle = "vinyl";
             return t.live(s);
         },
         1},
        {"no song", lockedLayout(), [](CardUpdateTest&) { return cantovela::testing::noSong(0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCard(c.layout);
        frame(live(song("Before")));
        const LiveMusicSnapshot l = c.make(*this);
        // Settle: status dip, transitions, the card fade.
        for (int i = 0; i < 6; ++i) {
            // Six one-second frames pass the status dip, any transition, the grace and the 3.4 s
            // locked fade.
            clock.advance(1);
            frame(l);
        }
        // The first render gives the compositor a frame to reuse on the next render.
        plat::Compositor compositor;
        // The render is at a quarter of the layout size and scale 0.25, which keeps it cheap while
        // still drawing the whole tree.
        const auto w = static_cast<std::size_t>(c.layout.size.width / 4);
        const auto h = static_cast<std::size_t>(c.layout.size.height / 4);
        ASSERT_TRUE(compositor.renderImage(card->layer->committedTree(), w, h, 0.25).ok());

        // The observer counts each publication of the root's committed tree during the checked
        // frame.
        int publications = 0;
        const auto token = plat::Transaction::addPublicationObserver(card->layer, [&] { ++publications; });
        // The committed tree and the change sum are recorded, to be compared after the frame.
        const auto published = card->layer->committedTree();
        const auto changes = treeChanges(*card->layer);
        // In the first case the step is 0, so a playing song keeps the same position and
        // highlight.
        clock.advance(c.step);
        frame(l);
        // The observer is removed by its token before the assertions, so it stops counting once
        // the checked frame is done.
        plat::Transaction::removePublicationObserver(token);

        // Equal sums mean the frame wrote nothing anywhere in the tree, masks included.
        EXPECT_EQ(treeChanges(*card->layer), changes);
        EXPECT_EQ(card->layer->committedTree(), published);
        EXPECT_EQ(publications, 0);
        ASSERT_TRUE(compositor.renderImage(card->layer->committedTree(), w, h, 0.25).ok());
        // frameReused confirms that the compositor drew nothing new for the unchanged tree.
        EXPECT_TRUE(compositor.lastStats().frameReused);
    }
}

} // namespace
