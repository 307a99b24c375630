// Card placement and text fitting of MusicInfoLayer.

#include <algorithm>
#include <cmath>
#include <utility>

#include "extension/card/music_info_layer.hpp"

namespace cantovela::card {

namespace {

using Density = MusicWallpaperLayout::Density;
using plat::FontWeight;
using plat::Rect;

// Per-density constants in units.
struct DensityConstants {
    double sidePad;
    double progressReserve;
    double progressGap;
    double controlsGap;
    double controlsHeight;
};

// The fields are, in order: sidePad, progressReserve, progressGap, controlsGap and controlsHeight.
// A density outside the enum falls through to the minimal values.
DensityConstants constants(Density density) {
    switch (density) {
    case Density::regular:
        return {20, 46, 20, 12, 44};
    case Density::compact:
        return {12, 46, 20, 12, 40};
    case Density::minimal:
        return {8, 10, 6, 8, 32};
    }
    return {8, 10, 6, 8, 32};
}

// One text row of the block being laid out.
struct Row {
    Row(std::shared_ptr<plat::TextLayer> layer, double height, double gap)
        : layer(std::move(layer)), height(height), gap(gap) {}

    std::shared_ptr<plat::TextLayer> layer; // null for the status row
    double height = 0;
    double gap = 0;
    bool shown = false;
    Rect frame;
};

void setText(plat::TextLayer& layer, const std::optional<std::string>& text, double size, FontWeight weight) {
    layer.setFont(plat::Font::system(size, weight));
    layer.setFontSize(size);
    // Missing text becomes the empty string, which later hides its row, since a row is shown only
    // when its string is not empty.
    layer.setString(text.value_or(std::string()));
}

} // namespace

double MusicInfoLayer::textEdgeLimit(const Rect& rect, double height) const {
    const double u = layout.unit;
    const bool lockedPrimary = layout.presentationMode == WallpaperPresentationMode::locked &&
                               layout.displayRole == WallpaperDisplayRole::primary;
    // The edge is the lower of two limits. The first is a fixed cut at 30% of the width from the
    // right on the locked primary display, or 24% elsewhere. The second is where a chord d = 2u +
    // height/2 from the centre meets the right side of the circle of diameter rect.width(), pulled
    // in by the corner radius and 2u. Example with u = 1, rect x 0..400 and height 40 on the
    // locked primary: m = 280, while the chord gives 200 + sqrt(40000 - 484), about 398.8, before
    // the pull-in. The result is 280.
    const double m = rect.maxX() - rect.width() * (lockedPrimary ? 0.3 : 0.24);
    const double d = 2 * u + height / 2;
    const double r = rect.width() / 2;
    if (r > d) {
        const double x = rect.midX() + std::sqrt(r * r - d * d) - glass.surface->cornerRadius() - 2 * u;
        return std::min(m, x);
    }
    return m;
}

std::optional<MusicInfoLayer::CardPlacement>
MusicInfoLayer::prepareCard(const NowPlayingSnapshot& song, const plat::ImageRef& image, double now) {
    const double u = layout.unit;
    const double cs = layout.cardScale;
    const double cu = cs * u;
    const Density density = layout.density;
    const DensityConstants k = constants(density);
    const bool onDesktop = desktop();
    const bool hasImage = image != nullptr;
    const bool isVinyl = hasImage && song.musicCardStyle && *song.musicCardStyle == "vinyl";

    // Text rows and the text block height.
    std::vector<Row> rows;
    double T = 0;
    const auto titleText = normalizedText(song.title);
    const auto artistText = normalizedText(song.artist);
    const auto albumText = normalizedText(song.album);
    // T sums row heights and the gaps above them. Example on minimal density, not on the desktop,
    // with only an artist and expandsLockedCard false: 24cu + 4cu = 28cu, plus 10cu when progress
    // shows. The status row exists only on regular density.
    if (titleText || artistText || albumText) {
        if (density == Density::regular) rows.push_back(Row{nullptr, 14 * u, 0});
        if (onDesktop || titleText) {
            auto text = titleText;
            // On a desktop card that is not regular density and has neither title nor artist, the
            // title row carries the album instead.
            if (onDesktop && density != Density::regular && !titleText && !artistText) text = albumText;
            const double size = layout.titleFontSize() * u;
            setText(*title, text, size, FontWeight::semibold);
            rows.push_back(Row{title, std::ceil(1.3 * size), density == Density::regular ? 8 * u : 0});
        }
        if (onDesktop || artistText) {
            const double a = layout.expandsLockedCard() ? 20 : 18;
            setText(*artist, artistText, a * cu, FontWeight::medium);
            rows.push_back(Row{artist, (a + 6) * cu, density == Density::minimal ? 4 * cu : 6 * cu});
        }
        const bool albumRow = onDesktop
                                  ? density == Density::regular
                                  : albumText && (density == Density::regular || (!titleText && !artistText));
        if (albumRow) {
            setText(*album, albumText, 14 * cu, FontWeight::medium);
            rows.push_back(Row{album, 20 * cu, 4 * cu});
        }
        for (const Row& row : rows)
            T += row.height + row.gap;

        showsProgress = song.position(now).has_value() && song.validDuration().has_value();
        // Desktop cards reserve room for progress even without it, so their height does not change
        // when progress comes and goes. Controls are measured in u, not scaled by cardScale.
        if (showsProgress || onDesktop) T += k.progressReserve * cu;
        if (layout.showsMediaControls()) T += (k.controlsGap + k.controlsHeight) * u;
    }

    // Frames of the cover and the text block.
    const CardFrames frames = layout.cardFrames(hasImage, isVinyl, T);
    std::optional<Rect> A = frames.artwork;
    std::optional<Rect> D = frames.details;

    // On the primary display's lock screen a vinyl card's panel is at most
    // 510u wide from the disc's cut line to the text block's outer margin.
    if (A && D && isVinyl && layout.displayRole == WallpaperDisplayRole::primary &&
        layout.presentationMode == WallpaperPresentationMode::locked) {
        const double L = textEdgeLimit(*A, D->height() + 2 * layout.verticalPadding());
        // L is the disc's text edge. excess is how far the text block's outer margin lies beyond
        // 510u from L. O is that excess, capped so that D keeps at least 80u. Example with u = 1,
        // L = 280, D.maxX = 800, sidePad = 20 and D 300 wide: excess = 30 and O = 30, so A moves
        // right by 15 and D shrinks to 270, ending at 785.
        const double excess = std::max(0.0, D->maxX() + k.sidePad * u - L - 510 * u);
        const double O = std::min(std::max(D->width() - 80 * u, 0.0), excess);
        A = A->offsetBy(O / 2, 0);
        D = Rect(D->minX() + O / 2, D->minY(), D->width() - O, D->height());
    }

    // The cover.
    std::optional<Rect> vinylFrame;
    if (!isVinyl) {
        if (hasImage && A && image->width() > 0 && image->height() > 0) {
            const double r = static_cast<double>(image->width()) / static_cast<double>(image->height());
            const plat::Size size =
                r >= 1 ? plat::Size(A->width(), A->width() / r) : plat::Size(r * A->height(), A->height());
            artwork->setFrame(
                Rect(A->midX() - size.width / 2, A->midY() - size.height / 2, size.width, size.height));
            artwork->setContents(image);
            artwork->setHidden(false);
        }
    } else {
        vinylFrame = A;
    }

    // The panel.
    Rect base;
    // When the cover is hidden or absent, only the details set the panel. With neither details nor
    // a disc there is no card; with only a disc, the placement carries just the disc frame.
    if (artwork->isHidden() || !A) {
        if (!D) {
            showsProgress = false;
            if (!vinylFrame) return std::nullopt;
            CardPlacement only;
            only.vinylFrame = vinylFrame;
            only.hasArtwork = hasImage;
            return only;
        }
        base = *D;
    } else if (!D) {
        base = artwork->frame();
    } else {
        base = D->unionWith(*A);
    }
    // A negative inset grows the base by sidePad on each side and by the vertical padding above
    // and below.
    Rect panel = base.insetBy(-k.sidePad * u, -layout.verticalPadding());
    if (vinylFrame) {
        // For vinyl, the panel's left edge moves to the disc's text edge while its right edge
        // stays put.
        const double L2 = textEdgeLimit(*vinylFrame, panel.height());
        panel = Rect(L2, panel.minY(), panel.maxX() - L2, panel.height());
    }

    if (!D) {
        showsProgress = false;
        CardPlacement cover;
        cover.frame = panel;
        cover.vinylFrame = vinylFrame;
        cover.hasArtwork = hasImage;
        return cover;
    }

    // Rows from the top of the text block down.
    CardPlacement placement;
    placement.frame = panel;
    placement.vinylFrame = vinylFrame;
    placement.details = D;
    placement.hasArtwork = hasImage;
    // y grows upward. Rows are laid from D's top edge downward, each below its own gap.
    double y = D->maxY();
    for (Row& row : rows) {
        y -= row.gap + row.height;
        row.frame = Rect(D->minX(), y, D->width(), row.height);
        if (!row.layer) {
            placement.statusFrame = row.frame;
            row.shown = true; // applyPlacement shows the status label in this frame
            continue;
        }
        row.layer->setFrame(row.frame);
        row.shown = !row.layer->string().empty();
        row.layer->setHidden(!row.shown);
    }

    if (showsProgress) {
        // The track sits 20cu below the last row (6cu on minimal) and is 3.5cu tall. The time
        // labels are 18cu tall and start 6cu below the track, splitting D into two halves; on
        // minimal they stay hidden.
        y -= (density == Density::minimal ? 6 : 20) * cu;
        y -= 3.5 * cu;
        track->setFrame(Rect(D->minX(), y, D->width(), 3.5 * cu));
        for (const auto& label : {elapsed, duration}) {
            label->setFont(plat::Font::system(13 * cu, FontWeight::medium));
            label->setFontSize(13 * cu);
        }
        const double y2 = track->frame().minY() - 24 * cu;
        elapsed->setFrame(Rect(D->minX(), y2, D->width() / 2, 18 * cu));
        duration->setFrame(Rect(D->midX(), y2, D->width() / 2, 18 * cu));
        track->setHidden(false);
        elapsed->setHidden(density == Density::minimal);
        duration->setHidden(density == Density::minimal);
    }

    if (layout.showsMediaControls()) {
        // The controls are at most 168u wide, centred at the bottom of D.
        const double w = std::min(168 * u, D->width());
        placement.controls = Rect(D->midX() - w / 2, D->minY(), w, k.controlsHeight * u);
    }

    // Where the detail text lies, for the backdrop measurement.
    if (onDesktop) {
        Rect text = Rect::null();
        for (const Row& row : rows) {
            if (!row.shown) continue;
            double width = row.frame.width();
            if (!row.layer) {
                width = 130 * u;
            } else if (!row.layer->string().empty() && row.layer->font()) {
                width = plat::textWidth(row.layer->string(), *row.layer->font());
            }
            text = text.unionWith(Rect(row.frame.minX(), row.frame.minY(),
                                       std::min(width + 6 * u, row.frame.width()), row.frame.height()));
        }
        if (!text.isNull()) placement.inkRegions.push_back(text);
        if (placement.controls) placement.inkRegions.push_back(*placement.controls);
        if (showsProgress && density != Density::minimal) {
            const Rect e = elapsed->frame();
            const Rect d = duration->frame();
            const double w52 = std::min(52 * u, e.width());
            placement.inkRegions.push_back(Rect(e.minX(), e.minY(), w52, e.height()));
            placement.inkRegions.push_back(Rect(d.maxX() - w52, d.minY(), w52, d.height()));
        }
    }
    return placement;
}

bool MusicInfoLayer::applyPlacement() {
    // Nothing is done, and false is returned, when the prepared card and the unit are both
    // unchanged; a change of unit alone still re-applies.
    if (preparedCard == placedCard && glass.unit == layout.unit) return false;

    const bool unitChanged = glass.unit != layout.unit;
    if (unitChanged) {
        glass.unit = layout.unit;
        glass.applyUnitMetrics();
    }

    // Without a panel frame, the backdrop measurement and the contrast flag are reset, the glass
    // is hidden and its texture is cleared.
    if (!preparedCard || !preparedCard->frame) {
        lastBackdrop.reset();
        adaptedContrast = false;
        glass.layer->setHidden(true);
        glass.updateTexture(std::nullopt, std::nullopt);
    } else {
        // The glass is laid out again, and the backdrop measured again, only on a unit change, a
        // first placement, a new frame or a change in whether there is artwork; other changes keep
        // the glass as it is.
        const bool moved = unitChanged || !placedCard || !placedCard->frame ||
                           !(*placedCard->frame == *preparedCard->frame) ||
                           placedCard->hasArtwork != preparedCard->hasArtwork;
        if (moved) {
            lastBackdrop.reset();
            adaptedContrast = false;
            glass.layout(*preparedCard->frame, preparedCard->hasArtwork);
        }
        glass.layer->setHidden(false);
    }

    placedCard = preparedCard;
    const std::optional<Rect> statusFrame = preparedCard ? preparedCard->statusFrame : std::nullopt;
    if (statusFrame) status->setFrame(*statusFrame);
    status->setHidden(!statusFrame);
    controlsFrame = preparedCard ? preparedCard->controls : std::nullopt;
    // Without details the contrast region is the zero rect, which fitText treats as empty and then
    // shows no lyrics.
    contrastRegion = preparedCard && preparedCard->details ? *preparedCard->details : Rect::zero();
    return true;
}

void MusicInfoLayer::fitText(const std::optional<TimedLyrics::Window>& window) {
    // Both lyric layers are cleared first, so every early return leaves them hidden and empty.
    lyric->setHidden(true);
    nextLyric->setHidden(true);
    lyric->setString({});
    nextLyric->setString({});
    if (glass.layer->isHidden() || contrastRegion.isEmpty() || !window) return;

    const double u = layout.unit;
    const bool onDesktop = desktop();
    const Density density = layout.density;
    const DensityConstants k = constants(density);

    Rect column = glass.layer->frame();
    Rect topFrame = column;
    if (!vinyl.layer->isHidden()) topFrame = topFrame.unionWith(vinyl.layer->frame());
    // On the desktop the lyrics use the panel inset by sidePad; elsewhere they use the panel
    // joined with the disc. Both hang below the lower edge of topFrame.
    if (onDesktop)
        column = column.insetBy(k.sidePad * u, 0);
    else
        column = topFrame;
    if (column.isNull()) return; // a panel narrower than its own padding
    const double top = topFrame.minY();

    const FontWeight currentWeight = onDesktop ? FontWeight::medium : FontWeight::regular;
    const FontWeight nextWeight = onDesktop ? FontWeight::regular : FontWeight::medium;
    const double currentSize = (density == Density::minimal ? 18 : onDesktop ? 18 : 22) * u;
    const double nextSize = (onDesktop ? 16 : 20) * u;
    const plat::FontRef currentFont = plat::Font::system(currentSize, currentWeight);
    const plat::FontRef nextFont = plat::Font::system(nextSize, nextWeight);

    auto lineHeight = [&](const std::string& text, const plat::Font& font) {
        // A line is at least 1.3 times the point size; otherwise it is the wrapped height at the
        // column width, rounded up, plus 4u.
        return std::max(1.3 * font.pointSize(),
                        std::ceil(plat::wrappedTextHeight(text, font, column.width())) + 4 * u);
    };

    const double currentHeight = std::min(lineHeight(window->current, *currentFont), layout.lyricHeight());
    lyric->setFont(currentFont);
    lyric->setFontSize(currentSize);
    // A karaoke window leaves the string empty but still sets the frame and shows the layer.
    lyric->setString(window->karaoke ? std::string() : window->current);
    lyric->setFrame(Rect(column.minX(), top - 6 * u - currentHeight, column.width(), currentHeight));
    lyric->setHidden(false);

    if (window->next && density != Density::minimal) {
        const double lines = density == Density::regular ? 2 : 1;
        // The next line is capped at lines x 20.8u on the desktop (26u elsewhere), plus 4u.
        // Example: regular density off the desktop gives (2 x 26 + 4)u = 56u. It sits 10u below
        // the current line.
        const double cap = (lines * (onDesktop ? 20.8 : 26) + 4) * u;
        const double nextHeight = std::min(lineHeight(*window->next, *nextFont), cap);
        nextLyric->setFont(nextFont);
        nextLyric->setFontSize(nextSize);
        nextLyric->setString(*window->next);
        nextLyric->setFrame(
            Rect(column.minX(), lyric->frame().minY() - 10 * u - nextHeight, column.width(), nextHeight));
        nextLyric->setHidden(false);
    }
}

} // namespace cantovela::card
