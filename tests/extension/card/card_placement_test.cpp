/*
 * Tests how MusicInfoLayer lays out its music card: prepareCard turns a song, its artwork and the
 * current time into a CardPlacement of frames, applyPlacement pushes a prepared placement onto the
 * glass and text layers, and fitText places the lyric lines under the placed card. The fixture
 * helpers build layouts for each presentation mode, display role and display size, and the
 * expected frames are worked out from the layout's unit u, or from cu, which is u times the card
 * scale. Rects are y-up: maxY is the top edge, and rows stack downward from the details block's
 * top.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "extension/card/card_values.hpp"
#include "extension/card/music_info_layer.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/card_fixture.hpp"
#include "support/pixels.hpp"

namespace {

using cantovela::WallpaperDisplayRole;
using cantovela::WallpaperPresentationMode;
using cantovela::card::MusicInfoLayer;
using cantovela::card::MusicWallpaperLayout;
using cantovela::card::TimedLyrics;
using cantovela::testing::CardClock;
using cantovela::testing::cardLayout;
using cantovela::testing::coverPng;
using cantovela::testing::liveSnapshot;
using cantovela::testing::makeCard;
using cantovela::testing::placeCard;
using cantovela::testing::SongJson;
using Density = MusicWallpaperLayout::Density;
using plat::Rect;

using cantovela::testing::card_values::kDesktop;
using cantovela::testing::card_values::kLocked;
using cantovela::testing::card_values::kPrimary;
using cantovela::testing::card_values::kSecondary;

// Compares each edge and size separately, so a failure names the component that is off.
void expectRect(const Rect& actual, const Rect& expected, double tolerance = 1e-9) {
    EXPECT_NEAR(actual.minX(), expected.minX(), tolerance) << "minX";
    EXPECT_NEAR(actual.minY(), expected.minY(), tolerance) << "minY";
    EXPECT_NEAR(actual.width(), expected.width(), tolerance) << "width";
    EXPECT_NEAR(actual.height(), expected.height(), tolerance) << "height";
}

class CardPlacementTest : public ::testing::Test {
  protected:
    // Runs once before any test in the suite, so every card below measures its text with the font
    // this sets.
    static void SetUpTestSuite() { cantovela::testing::useCardTestFont(); }

    // Title, artist and album, no cover, 200 s long.
    SongJson song(bool withDuration = true) const {
        SongJson s;
        s.title = "Paper Lanterns";
        s.artist = "The Quiet Hours";
        s.album = "Harbour Lights";
        s.source = "player";
        // Places playback at 61.4 s of 200 s at the fixture's time; without a duration the card
        // shows no progress track.
        if (withDuration) s.at(61.4, clock.now, 200);
        return s;
    }

    // Builds a live snapshot with id 1 and prepares the card at the fixture clock's time; returns
    // nullopt when there is nothing to show.
    std::optional<MusicInfoLayer::CardPlacement> prepare(MusicInfoLayer& card, const SongJson& s) {
        const auto live = liveSnapshot(1, s);
        return card.prepareCard(*live.song, live.artwork, clock.now);
    }

    CardClock clock;
};

// Density depends on mode, role and display size: the same desktop drops from regular to compact
// at 1440 × 900 and to minimal at 1024 × 640.
TEST_F(CardPlacementTest, LayoutsOfTheTestDisplays) {
    // The densities the cases below rely on.
    EXPECT_EQ(cardLayout(kDesktop).density, Density::regular);
    EXPECT_EQ(cardLayout(kDesktop, kPrimary, {1440, 900}).density, Density::compact);
    EXPECT_EQ(cardLayout(kDesktop, kPrimary, {1024, 640}).density, Density::minimal);
    EXPECT_EQ(cardLayout(kLocked, kSecondary).density, Density::regular);
    EXPECT_EQ(cardLayout(kLocked, kSecondary, {1280, 800}).density, Density::compact);
    EXPECT_EQ(cardLayout(kLocked, kPrimary).density, Density::compact);
    EXPECT_TRUE(cardLayout(kDesktop).showsMediaControls());
    EXPECT_FALSE(cardLayout(kLocked, kSecondary).showsMediaControls());
}

TEST_F(CardPlacementTest, AnAlbumOnlySongOnTheLockScreenHasOnlyItsAlbumRow) {
    // Both compact lock-screen layouts, one of them with a scaled card, so sizes are checked in cu
    // rather than u.
    for (const auto& l : {cardLayout(kLocked, kSecondary, {1280, 800}), cardLayout(kLocked, kPrimary)}) {
        SCOPED_TRACE(static_cast<int>(l.displayRole));
        ASSERT_EQ(l.density, Density::compact);
        auto card = makeCard(l);
        const double cu = l.cardScale * l.unit;
        SongJson s = song(false);
        s.title = "";
        // Whitespace-only text counts as absent, just like the empty title.
        s.artist = " \n ";
        s.album = "Only Album";
        const auto p = prepare(*card, s);
        ASSERT_TRUE(p && p->details);
        const Rect D = *p->details;
        // With no title, artist, duration or controls, the details block holds only the album row.
        EXPECT_DOUBLE_EQ(D.height(), 24 * cu); // one row: gap 4 cs u + 20 cs u
        EXPECT_FALSE(p->statusFrame.has_value());
        EXPECT_FALSE(card->album->isHidden());
        EXPECT_EQ(card->album->string(), "Only Album");
        // The album row starts 4 cu below the block's top edge and is 20 cu tall.
        expectRect(card->album->frame(), Rect(D.minX(), D.maxY() - 24 * cu, D.width(), 20 * cu));
        EXPECT_DOUBLE_EQ(card->album->fontSize(), 14 * cu);
        EXPECT_TRUE(card->title->isHidden());
        EXPECT_TRUE(card->title->string().empty());
        EXPECT_TRUE(card->artist->isHidden());
        EXPECT_FALSE(card->showsProgress);
        EXPECT_TRUE(card->track->isHidden());
        EXPECT_TRUE(p->inkRegions.empty());
        EXPECT_FALSE(p->controls.has_value());
    }
}

// On a compact desktop there is no album row, so the album text moves into the title row with the
// title's font and weight.
TEST_F(CardPlacementTest, AnAlbumOnlySongOnACompactDesktopShowsTheAlbumAsTitle) {
    const auto l = cardLayout(kDesktop, kPrimary, {1440, 900});
    auto card = makeCard(l);
    const double u = l.unit;
    SongJson s = song(false);
    s.title = "";
    s.artist = "";
    s.album = "Only Album";
    const auto p = prepare(*card, s);
    ASSERT_TRUE(p && p->details);
    const Rect D = *p->details;
    const double titleSize = l.titleFontSize() * u;
    // The title row is 1.3 times the font size, rounded up; a 20-point title, for example, gets a
    // 26-point row.
    const double titleHeight = std::ceil(1.3 * titleSize);

    EXPECT_EQ(card->title->string(), "Only Album");
    EXPECT_FALSE(card->title->isHidden());
    EXPECT_DOUBLE_EQ(card->title->fontSize(), titleSize);
    EXPECT_EQ(card->title->font()->weight(), plat::FontWeight::semibold);
    expectRect(card->title->frame(), Rect(D.minX(), D.maxY() - titleHeight, D.width(), titleHeight));
    // The artist row is there, empty and hidden.
    EXPECT_TRUE(card->artist->string().empty());
    EXPECT_TRUE(card->artist->isHidden());
    // The artist row starts 6 cu below the title row (30 u from the title's bottom minus its own
    // 24 u height) and keeps its place even when hidden.
    expectRect(card->artist->frame(), Rect(D.minX(), D.maxY() - titleHeight - 30 * u, D.width(), 24 * u));
    EXPECT_TRUE(card->album->isHidden()); // no album row in compact density
    // Rows, the progress reserve without a duration, and the controls.
    EXPECT_DOUBLE_EQ(D.height(), titleHeight + 30 * u + 46 * u + (12 + 40) * u);
    EXPECT_FALSE(card->showsProgress);
}

// The desktop keeps the progress area even without a duration, so the two details heights match;
// on the lock screen, dropping the duration removes 46 cu.
TEST_F(CardPlacementTest, TheDesktopAlwaysReservesTheProgressArea) {
    struct Case {
        const char* name;
        MusicWallpaperLayout layout;
        double reserveWithoutDuration; // in cs u
    };
    const Case cases[] = {
        {"desktop regular", cardLayout(kDesktop), 0},
        {"desktop compact", cardLayout(kDesktop, kPrimary, {1440, 900}), 0},
        {"locked regular", cardLayout(kLocked, kSecondary), 46},
        {"locked compact, scaled card", cardLayout(kLocked, kPrimary), 46},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto with = makeCard(c.layout);
        auto without = makeCard(c.layout);
        const auto p1 = prepare(*with, song(true));
        const auto p2 = prepare(*without, song(false));
        ASSERT_TRUE(p1 && p1->details && p2 && p2->details);
        const double cu = c.layout.cardScale * c.layout.unit;
        EXPECT_NEAR(p1->details->height() - p2->details->height(), c.reserveWithoutDuration * cu, 1e-9);
        EXPECT_TRUE(with->showsProgress);
        EXPECT_FALSE(without->showsProgress);
        EXPECT_FALSE(with->track->isHidden());
        EXPECT_TRUE(without->track->isHidden());

        // The track sits 20 cu below the last row, the labels 24 cu under it.
        const Rect D = *p1->details;
        // The lowest text row is the album when it is shown, the artist otherwise.
        const Rect last = with->album->isHidden() ? with->artist->frame() : with->album->frame();
        // The track is 3.5 cu tall and its top sits 20 cu below the last row's bottom: 23.5 cu
        // minus its 3.5 cu height.
        expectRect(with->track->frame(), Rect(D.minX(), last.minY() - 23.5 * cu, D.width(), 3.5 * cu));
        // Elapsed fills the left half and duration the right half, both 18 cu tall with their
        // bottoms 24 cu below the track's bottom.
        expectRect(with->elapsed->frame(),
                   Rect(D.minX(), with->track->frame().minY() - 24 * cu, D.width() / 2, 18 * cu));
        expectRect(with->duration->frame(),
                   Rect(D.midX(), with->track->frame().minY() - 24 * cu, D.width() / 2, 18 * cu));
        EXPECT_DOUBLE_EQ(with->elapsed->fontSize(), 13 * cu);
        EXPECT_FALSE(with->elapsed->isHidden());
        EXPECT_FALSE(with->duration->isHidden());
    }

    // Minimal density: the track without labels.
    auto minimal = makeCard(cardLayout(kDesktop, kPrimary, {1024, 640}));
    const auto p = prepare(*minimal, song(true));
    ASSERT_TRUE(p && p->details);
    EXPECT_FALSE(minimal->track->isHidden());
    EXPECT_TRUE(minimal->elapsed->isHidden());
    EXPECT_TRUE(minimal->duration->isHidden());
}

TEST_F(CardPlacementTest, MediaControlsSitCentredUnderTheTextBlock) {
    struct Case {
        const char* name;
        MusicWallpaperLayout layout;
        // Controls height in u for each desktop density: 44 regular, 40 compact, 32 minimal.
        double height; // u
    };
    const Case cases[] = {
        {"regular", cardLayout(kDesktop), 44},
        {"compact", cardLayout(kDesktop, kPrimary, {1440, 900}), 40},
        {"minimal", cardLayout(kDesktop, kPrimary, {1024, 640}), 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.layout.showsMediaControls());
        auto card = makeCard(c.layout);
        const auto p = prepare(*card, song());
        ASSERT_TRUE(p && p->details && p->controls);
        const double u = c.layout.unit;
        const Rect D = *p->details;
        // The controls are at most 168 u wide, never wider than the block, centred on it, and sit
        // on its bottom edge.
        const double w = std::min(168 * u, D.width());
        EXPECT_LE(p->controls->width(), 168 * u);
        expectRect(*p->controls, Rect(D.midX() - w / 2, D.minY(), w, c.height * u));
    }
    // The lock screen shows no media controls, so the placement has none.
    auto locked = makeCard(cardLayout(kLocked, kSecondary));
    const auto p = prepare(*locked, song());
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->controls.has_value());
}

// The test tunes textWidth so the locked panel would reach exactly 90 u past the 510 u cap, then
// checks how that excess is taken back.
TEST_F(CardPlacementTest, LockScreenVinylPanelIsCappedAtFiveHundredTenUnits) {
    // A large primary display whose locked card would reach 600u from the
    // disc's cut line: the text width is tuned to make the excess 90u.
    MusicWallpaperLayout l = cardLayout(kLocked, kPrimary, {3000, 2000});
    const double u = l.unit;
    SongJson s = song();
    s.artworkPng = coverPng(64, 64);
    s.musicCardStyle = "vinyl";
    // Horizontal card padding in u for each density: 20 regular, 12 compact, 8 minimal.
    const double pad = l.density == Density::regular ? 20 : l.density == Density::compact ? 12 : 8;

    // The excess is how far the panel's right edge (details edge plus padding) reaches past 510 u
    // from the disc's cut line, measured for a panel as tall as the details plus both vertical
    // paddings.
    auto excessOf = [&](const MusicWallpaperLayout& layout, double T) {
        auto probe = makeCard(layout);
        const auto f = layout.cardFrames(true, true, T);
        EXPECT_TRUE(f.artwork && f.details);
        const double L = probe->textEdgeLimit(*f.artwork, f.details->height() + 2 * layout.verticalPadding());
        return f.details->maxX() + pad * u - L - 510 * u;
    };
    auto first = makeCard(l);
    const auto p0 = prepare(*first, s);
    ASSERT_TRUE(p0 && p0->details && p0->vinylFrame);
    // Taken from the uncapped first preparation; because the cap never changes the height, frames
    // computed at T match the capped card's.
    const double T = p0->details->height(); // the cap never changes the height
    // The cut line moves with the layout, so one correction may miss; three passes step textWidth
    // until the excess settles at 90 u.
    for (int i = 0; i < 3; ++i)
        l.textWidth += 90 * u - excessOf(l, T);
    ASSERT_NEAR(excessOf(l, T), 90 * u, 1e-6);

    const auto raw = l.cardFrames(true, true, T);
    // At least 170 u, so giving up 90 u still leaves the 80 u minimum of text width.
    ASSERT_GE(raw.details->width(), 170 * u);
    auto card = makeCard(l);
    const auto p = prepare(*card, s);
    ASSERT_TRUE(p && p->details && p->vinylFrame);
    // Half of the 90 u excess moves the disc and the text's left edge 45 u right, the other half
    // pulls the right edge 45 u left, so the details lose 90 u of width.
    expectRect(*p->vinylFrame, raw.artwork->offsetBy(45 * u, 0), 1e-6);
    expectRect(*p->details,
               Rect(raw.details->minX() + 45 * u, raw.details->minY(), raw.details->width() - 90 * u,
                    raw.details->height()),
               1e-6);
    EXPECT_TRUE(card->artwork->isHidden());
    // The panel starts at the disc's cut line.
    ASSERT_TRUE(p->frame);
    EXPECT_NEAR(p->frame->minX(), card->textEdgeLimit(*p->vinylFrame, p->frame->height()), 1e-9);

    // A secondary display is not capped.
    MusicWallpaperLayout secondary = l;
    secondary.displayRole = kSecondary;
    auto other = makeCard(secondary);
    const auto q = prepare(*other, s);
    const auto rawSecondary = secondary.cardFrames(true, true, q->details->height());
    expectRect(*q->details, *rawSecondary.details);
    expectRect(*q->vinylFrame, *rawSecondary.artwork);

    // At least 80u of text width remain: on a very wide display with the
    // largest disc it allows, the excess is more than the text block can
    // give up.
    MusicWallpaperLayout wide = cardLayout(kLocked, kPrimary, {20000, 13000});
    // A 4000 u disc on a 20000 × 13000 display makes the excess far larger than the text block can
    // give up.
    wide.coverSize = 4000 * wide.unit;
    const double w = wide.unit;
    auto large = makeCard(wide);
    const auto r0 = prepare(*large, s);
    ASSERT_TRUE(r0 && r0->details);
    const auto rawWide = wide.cardFrames(true, true, r0->details->height());
    ASSERT_TRUE(rawWide.artwork && rawWide.details);
    // The excess beats the text width above 80 u by more than 100 u, so the 80 u floor must decide
    // the result.
    ASSERT_GT(excessOf(wide, r0->details->height()), rawWide.details->width() - 80 * w + 100 * w);
    // Only the width above 80 u is given: the disc shifts right by half of it and the details keep
    // exactly 80 u.
    const double given = rawWide.details->width() - 80 * w;
    ASSERT_GT(given, 0);
    expectRect(*r0->vinylFrame, rawWide.artwork->offsetBy(given / 2, 0), 1e-6);
    expectRect(
        *r0->details,
        Rect(rawWide.details->minX() + given / 2, rawWide.details->minY(), 80 * w, rawWide.details->height()),
        1e-6);
}

TEST_F(CardPlacementTest, TextEdgeLimitFollowsTheDiscCurve) {
    struct Case {
        const char* name;
        WallpaperPresentationMode mode;
        WallpaperDisplayRole role;
        Rect rect;
        double height;
    };
    const Case cases[] = {
        {"desktop, wide disc", kDesktop, kPrimary, Rect(100, 50, 200, 200), 100},
        {"locked primary", kLocked, kPrimary, Rect(100, 50, 200, 200), 100},
        {"locked secondary", kLocked, kSecondary, Rect(100, 50, 200, 200), 100},
        {"idle primary", WallpaperPresentationMode::idle, kPrimary, Rect(100, 50, 200, 200), 100},
        {"panel taller than the disc", kDesktop, kPrimary, Rect(100, 50, 200, 200), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = makeCard(cardLayout(c.mode, c.role));
        const double u = card->layout.unit;
        // Locked primary cuts 30% off the disc's right side, every other case 24%.
        const double k = c.mode == kLocked && c.role == kPrimary ? 0.3 : 0.24;
        const double m = c.rect.maxX() - c.rect.width() * k;
        const double d = 2 * u + c.height / 2;
        const double r = c.rect.width() / 2;
        // With u = 1 for the first case, m = 300 − 48 = 252, d = 52, and 200 + √(10000 − 2704) −
        // 20 ≈ 265.4, so the result is 252; with a 400-tall panel, d = 202 exceeds r = 100 and m
        // is used.
        const double expected =
            r > d ? std::min(m, c.rect.midX() + std::sqrt(r * r - d * d) - 18 * u - 2 * u) : m;
        EXPECT_DOUBLE_EQ(card->textEdgeLimit(c.rect, c.height), expected);
    }
}

TEST_F(CardPlacementTest, ALandscapeCoverIsFittedAndCentred) {
    MusicWallpaperLayout l = cardLayout(kDesktop);
    // A 100-unit cover slot gives round numbers: a 400 × 200 image shows at 100 × 50, centred in
    // the slot.
    l.coverSize = 100;
    struct Case {
        const char* name;
        std::size_t width, height;
        double shownWidth, shownHeight; // fractions of the cover frame
    };
    const Case cases[] = {
        {"400 x 200", 400, 200, 1, 0.5},
        {"200 x 400", 200, 400, 0.5, 1},
        {"square", 64, 64, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = makeCard(l);
        SongJson s = song();
        s.artworkPng = coverPng(c.width, c.height);
        const auto live = liveSnapshot(1, s);
        const auto p = placeCard(*card, live, clock.now);
        ASSERT_TRUE(p && p->details);
        // Recomputes the layout's frames for the placed details height to find the artwork slot
        // the cover was fitted into.
        const auto frames = l.cardFrames(true, false, p->details->height());
        ASSERT_TRUE(frames.artwork);
        const Rect A = *frames.artwork;
        EXPECT_DOUBLE_EQ(A.width(), 100);
        const double w = A.width() * c.shownWidth, h = A.height() * c.shownHeight;
        expectRect(card->artwork->frame(), Rect(A.midX() - w / 2, A.midY() - h / 2, w, h));
        EXPECT_FALSE(card->artwork->isHidden());
        EXPECT_EQ(card->artwork->contents(), live.artwork);
        EXPECT_FALSE(p->vinylFrame.has_value());
        EXPECT_TRUE(p->hasArtwork);

        // Pixels are checked only for the landscape cover, whose band is 50 tall around the slot's
        // middle.
        if (c.width != 400) continue;
        // Pixels: red across the middle band, none above or below it.
        plat::Transaction::flush();
        plat::Compositor compositor;
        auto image = compositor.renderImage(card->layer->committedTree(), 1920, 1080, 1);
        ASSERT_TRUE(image.ok());
        // Card y counts up from the bottom and image rows count down from the top, hence 1080 − y.
        auto at = [&](double x, double y) {
            return cantovela::testing::pixel(**image, static_cast<std::size_t>(x),
                                             static_cast<std::size_t>(1080 - y));
        };
        // These points are within ±20 of the middle, inside the 50-tall band spanning ±25, so they
        // must be red.
        for (double y : {A.midY() - 20, A.midY(), A.midY() + 20}) {
            const auto px = at(A.midX(), y);
            EXPECT_GT(px.r, 150) << px;
            EXPECT_LT(px.g, 80) << px;
        }
        // These points are 5 in from the slot's edges, outside the band, so the red must be
        // absent.
        for (double y : {A.minY() + 5, A.maxY() - 5}) {
            const auto px = at(A.midX(), y);
            EXPECT_LT(px.r, 120) << px << " at " << y;
        }
    }
}

TEST_F(CardPlacementTest, InkRegionsCoverTheDetailTextOnlyOnTheDesktop) {
    const auto l = cardLayout(kDesktop);
    const double u = l.unit;
    auto card = makeCard(l);
    const auto p = prepare(*card, song());
    ASSERT_TRUE(p && p->details && p->statusFrame && p->controls);
    // Four regions in order: the text rows, the controls, the elapsed label and the duration
    // label.
    ASSERT_EQ(p->inkRegions.size(), 4u);
    const Rect D = *p->details;

    // Rows: status (130u), title, artist and album, each as wide as its text + 6u.
    Rect text = Rect(p->statusFrame->minX(), p->statusFrame->minY(), std::min(136 * u, D.width()),
                     p->statusFrame->height());
    for (const auto& layer : {card->title, card->artist, card->album}) {
        const Rect f = layer->frame();
        const double w = plat::textWidth(layer->string(), *layer->font());
        // Each row adds only as much width as its text plus 6 u, never more than the row itself,
        // so short texts leave the rest of the block uncovered.
        text = text.unionWith(Rect(f.minX(), f.minY(), std::min(w + 6 * u, f.width()), f.height()));
    }
    expectRect(p->inkRegions[0], text);
    EXPECT_LT(p->inkRegions[0].width(), D.width()); // short texts: narrower than the block
    expectRect(p->inkRegions[1], *p->controls);
    const Rect e = card->elapsed->frame(), d = card->duration->frame();
    // Each label's region is 52 u wide: elapsed from its left edge, duration from its right edge.
    const double w52 = std::min(52 * u, e.width());
    expectRect(p->inkRegions[2], Rect(e.minX(), e.minY(), w52, e.height()));
    expectRect(p->inkRegions[3], Rect(d.maxX() - w52, d.minY(), w52, d.height()));

    // A long title is capped at the row width.
    SongJson longTitle = song();
    // 300 W characters are far wider than the row, so the text region is capped at the full block
    // width.
    longTitle.title = std::string(300, 'W');
    auto wide = makeCard(l);
    const auto q = prepare(*wide, longTitle);
    ASSERT_TRUE(q && q->details);
    EXPECT_DOUBLE_EQ(q->inkRegions[0].width(), q->details->width());

    // No regions outside the desktop.
    for (const auto& other : {cardLayout(kLocked, kSecondary), cardLayout(WallpaperPresentationMode::idle)}) {
        auto lockedCard = makeCard(other);
        const auto r = prepare(*lockedCard, song());
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->inkRegions.empty());
    }
}

TEST_F(CardPlacementTest, VinylStyleAndEmptySongs) {
    auto card = makeCard(cardLayout(kDesktop));
    SongJson s = song();
    s.artworkPng = coverPng(64, 64);
    s.musicCardStyle = "vinyl";
    const auto p = prepare(*card, s);
    ASSERT_TRUE(p && p->vinylFrame && p->frame && p->details);
    EXPECT_TRUE(card->artwork->isHidden());
    EXPECT_TRUE(p->hasArtwork);
    // The vinyl panel starts at the disc's cut line instead of the cover's edge.
    EXPECT_NEAR(p->frame->minX(), card->textEdgeLimit(*p->vinylFrame, p->frame->height()), 1e-9);
    // Its right edge lies 20 u (regular padding) beyond the details.
    EXPECT_NEAR(p->frame->maxX(), p->details->maxX() + 20 * card->layout.unit, 1e-9);

    // "Vinyl" without a cover is the card style.
    SongJson noCover = s;
    noCover.artworkPng.reset();
    auto plain = makeCard(cardLayout(kDesktop));
    const auto q = prepare(*plain, noCover);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->vinylFrame.has_value());
    EXPECT_FALSE(q->hasArtwork);

    // No text and no cover: nothing to show.
    SongJson empty = song();
    // Whitespace-only fields count as empty, and with no cover either prepareCard returns nullopt
    // and the card shows no progress.
    empty.title = empty.artist = empty.album = " ";
    auto none = makeCard(cardLayout(kDesktop));
    EXPECT_FALSE(prepare(*none, empty).has_value());
    EXPECT_FALSE(none->showsProgress);
}

// applyPlacement returns true only when it changed something; a new frame also drops the backdrop
// observation and the adapted contrast.
TEST_F(CardPlacementTest, ApplyPlacementAppliesOnlyChanges) {
    auto card = makeCard(cardLayout(kDesktop));
    const auto live = liveSnapshot(1, song());
    card->preparedCard = card->prepareCard(*live.song, live.artwork, clock.now);
    ASSERT_TRUE(card->preparedCard && card->preparedCard->frame);

    // Seeds an observation and the contrast flag to see whether the first apply clears them.
    card->lastBackdrop = MusicInfoLayer::BackdropObservation{};
    card->adaptedContrast = true;
    EXPECT_TRUE(card->applyPlacement());
    EXPECT_FALSE(card->lastBackdrop.has_value());
    EXPECT_FALSE(card->adaptedContrast);
    EXPECT_FALSE(card->glass.layer->isHidden());
    expectRect(card->glass.layer->frame(), *card->preparedCard->frame);
    EXPECT_FALSE(card->status->isHidden());
    expectRect(card->status->frame(), *card->preparedCard->statusFrame);
    EXPECT_EQ(card->controlsFrame, card->preparedCard->controls);
    EXPECT_EQ(card->contrastRegion, *card->preparedCard->details);
    EXPECT_EQ(card->placedCard, card->preparedCard);

    // A second apply with nothing new returns false and leaves the glass layer's change count
    // unchanged.
    const auto glassCount = card->glass.layer->changeCount();
    EXPECT_FALSE(card->applyPlacement());
    EXPECT_EQ(card->glass.layer->changeCount(), glassCount);

    // The same frame again keeps the observation.
    card->lastBackdrop = MusicInfoLayer::BackdropObservation{};
    // Changing only the ink regions still counts as a change, but with the same frame the backdrop
    // observation survives.
    card->preparedCard->inkRegions.clear();
    EXPECT_TRUE(card->applyPlacement());
    EXPECT_TRUE(card->lastBackdrop.has_value());

    // A unit change re-applies the glass metrics.
    const double oldUnit = card->layout.unit;
    // A larger display changes the unit, and the glass metrics follow: corner 18 u, shadow radius
    // 12 u, shadow offset −3 u, and the observation is dropped.
    card->apply(cardLayout(kDesktop, kPrimary, {2560, 1440}));
    const double u = card->layout.unit;
    ASSERT_NE(u, oldUnit);
    EXPECT_TRUE(card->applyPlacement());
    EXPECT_EQ(card->glass.unit, u);
    EXPECT_DOUBLE_EQ(card->glass.surface->cornerRadius(), 18 * u);
    EXPECT_DOUBLE_EQ(card->glass.body->shadowRadius(), 12 * u);
    EXPECT_EQ(card->glass.body->shadowOffset(), plat::Size(0, -3 * u));
    EXPECT_FALSE(card->lastBackdrop.has_value());
    EXPECT_FALSE(card->applyPlacement());

    // No placement: the glass goes.
    card->preparedCard.reset();
    EXPECT_TRUE(card->applyPlacement());
    EXPECT_TRUE(card->glass.layer->isHidden());
    EXPECT_TRUE(card->status->isHidden());
    EXPECT_FALSE(card->controlsFrame.has_value());
    EXPECT_EQ(card->contrastRegion, Rect::zero());
    EXPECT_FALSE(card->applyPlacement());
}

TEST_F(CardPlacementTest, FitTextPlacesTheLyricLinesUnderTheCard) {
    struct Case {
        const char* name;
        MusicWallpaperLayout layout;
        bool karaoke;
        bool showsNext;
        double currentSize, nextSize;
        plat::FontWeight currentWeight;
    };
    const Case cases[] = {
        {"desktop regular, karaoke", cardLayout(kDesktop), true, true, 18, 16, plat::FontWeight::medium},
        {"desktop regular, plain", cardLayout(kDesktop), false, true, 18, 16, plat::FontWeight::medium},
        {"desktop minimal", cardLayout(kDesktop, kPrimary, {1024, 640}), true, false, 18, 16,
         plat::FontWeight::medium},
        {"locked regular", cardLayout(kLocked, kSecondary), false, true, 22, 20, plat::FontWeight::regular},
        {"locked compact", cardLayout(kLocked, kSecondary, {1280, 800}), false, true, 22, 20,
         plat::FontWeight::regular},
    };
    const TimedLyrics::Window plainWindow{"Under the paper lanterns we wait",
                                          std::string("For the tide to turn"), false, std::nullopt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = makeCard(c.layout);
        TimedLyrics::Window window = plainWindow;
        window.karaoke = c.karaoke;
        placeCard(*card, liveSnapshot(1, song()), clock.now, window);
        const double u = c.layout.unit;
        const bool desktop = c.layout.presentationMode == kDesktop;
        // Desktop lyrics use the glass frame inset by the density's padding; elsewhere they span
        // the full glass width.
        const double pad = c.layout.density == Density::regular   ? 20
                           : c.layout.density == Density::compact ? 12
                                                                  : 8;
        const Rect glass = card->glass.layer->frame();
        const Rect column = desktop ? glass.insetBy(pad * u, 0) : glass;
        const double top = glass.minY();

        const auto font = plat::Font::system(c.currentSize * u, c.currentWeight);
        // The lyric height is at least 1.3 times the font size, otherwise the wrapped text height
        // rounded up plus 4 u, capped at the layout's lyric height.
        const double height = std::min(
            std::max(1.3 * c.currentSize * u,
                     std::ceil(plat::wrappedTextHeight(window.current, *font, column.width())) + 4 * u),
            c.layout.lyricHeight());
        EXPECT_FALSE(card->lyric->isHidden());
        // In karaoke mode the lyric layer carries no plain string, only its frame and font.
        EXPECT_EQ(card->lyric->string(), c.karaoke ? "" : window.current);
        EXPECT_DOUBLE_EQ(card->lyric->fontSize(), c.currentSize * u);
        EXPECT_EQ(card->lyric->font()->weight(), c.currentWeight);
        // The current line's top sits 6 u below the card's bottom edge.
        expectRect(card->lyric->frame(), Rect(column.minX(), top - 6 * u - height, column.width(), height));

        // Minimal density shows no next line, so that layer is hidden and empty.
        if (!c.showsNext) {
            EXPECT_TRUE(card->nextLyric->isHidden());
            EXPECT_TRUE(card->nextLyric->string().empty());
            continue;
        }
        EXPECT_FALSE(card->nextLyric->isHidden());
        EXPECT_EQ(card->nextLyric->string(), *window.next);
        EXPECT_DOUBLE_EQ(card->nextLyric->fontSize(), c.nextSize * u);
        // The next line uses the opposite weight to the current one: regular on the desktop,
        // medium elsewhere.
        const auto nextFont = plat::Font::system(c.nextSize * u, desktop ? plat::FontWeight::regular
                                                                         : plat::FontWeight::medium);
        EXPECT_EQ(card->nextLyric->font(), nextFont);
        // The next line's cap is a number of lines times the line height plus 4 u: 20.8 u (1.3 ×
        // 16) on the desktop, 26 u (1.3 × 20) elsewhere, with two lines in regular density and one
        // otherwise.
        const double lines = c.layout.density == Density::regular ? 2 : 1;
        const double nextHeight = std::min(
            std::max(1.3 * c.nextSize * u,
                     std::ceil(plat::wrappedTextHeight(*window.next, *nextFont, column.width())) + 4 * u),
            (lines * (desktop ? 20.8 : 26) + 4) * u);
        // The next line's top sits 10 u below the current line's bottom.
        expectRect(card->nextLyric->frame(),
                   Rect(column.minX(), card->lyric->frame().minY() - 10 * u - nextHeight, column.width(),
                        nextHeight));
    }
}

TEST_F(CardPlacementTest, FitTextCapsLongLinesAndClearsWithoutAWindow) {
    auto card = makeCard(cardLayout(kDesktop));
    std::string longLine;
    // Forty repeats of the phrase wrap to far more than either cap allows.
    for (int i = 0; i < 40; ++i)
        longLine += "lanterns drifting ";
    placeCard(*card, liveSnapshot(1, song()), clock.now,
              TimedLyrics::Window{longLine, longLine, false, std::nullopt});
    const double u = card->layout.unit;
    EXPECT_NEAR(card->lyric->frame().height(), card->layout.lyricHeight(), 1e-9);
    // Two regular-density desktop lines: (2 × 20.8 + 4) u = 45.6 u.
    EXPECT_NEAR(card->nextLyric->frame().height(), (2 * 20.8 + 4) * u, 1e-9);

    // A missing window hides both lyric layers and empties their strings.
    card->fitText(std::nullopt);
    EXPECT_TRUE(card->lyric->isHidden());
    EXPECT_TRUE(card->nextLyric->isHidden());
    EXPECT_TRUE(card->lyric->string().empty());
    EXPECT_TRUE(card->nextLyric->string().empty());

    // Without a placed text block there is nowhere to put lyrics.
    card->preparedCard.reset();
    card->applyPlacement();
    card->fitText(TimedLyrics::Window{"line", std::nullopt, false, std::nullopt});
    EXPECT_TRUE(card->lyric->isHidden());
}

} // namespace
