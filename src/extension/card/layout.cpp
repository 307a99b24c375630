/*
 * Sizes the music wallpaper card from the display size. The constructor fixes the spectrum band
 * near the bottom, a unit scale and a density with its cover size, card scale and text width; the
 * accessors derive fonts, paddings and lyric heights from those. cardFrames places artwork and
 * details above the spectrum, with a separate path for the locked primary display, and empty
 * frames mean the card does not fit. Coordinates have y up. DesktopCardLayout validates a stored
 * normalized position and turns it into a transform that keeps the card inside a usable area.
 */
#include "extension/card/layout.hpp"

#include <algorithm>
#include <cmath>

namespace cantovela::card {

namespace {

using Density = MusicWallpaperLayout::Density;

// Per-density constants, in units.
struct DensityMetrics {
    double sidePad;
    double gap;
    double bottomGap;
    double verticalPadding;
    // 0 marks the minimal density, whose lyric heights are a fixed 27.4 units.
    int lyricLines; // 0: fixed lyric heights
};

DensityMetrics metrics(Density density) {
    switch (density) {
    case Density::regular:
        return {20, 28, 12, 18, 2};
    case Density::compact:
        return {12, 18, 12, 12, 1};
    case Density::minimal:
        return {8, 12, 8, 8, 0};
    }
    return {8, 12, 8, 8, 0};
}

// The spectrum band of a display size.
struct Band {
    double base;
    double height;
    double unit;
};

// For 1920x1080: base is min(1566, 1459.2) = 1459.2, height is 410.4 / 0.815 ≈ 503.6 and unit ≈
// 1.155.
Band bandFor(plat::Size s) {
    double base = std::min(1.45 * s.height, 0.76 * s.width);
    double height = std::min(0.38 * s.height, 0.4 * base) / 0.815;
    double unit = base / 1200 * 0.95;
    return {base, height, unit};
}

// Height left above the spectrum band and its clearance, below a top margin.
double roomFor(plat::Size s, const Band& band, double topMargin) {
    // Same sum as roomAboveSpectrum, but from a raw size; for 1920x1080 with margin 16: 1080 − 16
    // − (172.8 + 411.2 + 12) ≈ 468.
    return s.height - topMargin - (0.16 * s.height + 0.816625 * band.height + std::max(12.0, 8 * band.unit));
}

// Not below 0; not a number counts as 0.
double atLeastZero(double x) {
    return x >= 0 ? x : 0;
}

} // namespace

MusicWallpaperLayout::MusicWallpaperLayout(plat::Size size, WallpaperPresentationMode mode,
                                           WallpaperDisplayRole role, double scale,
                                           std::optional<plat::Size> referenceSize)
    : presentationMode(mode), displayRole(role), size(size) {
    const double W = size.width;
    const double H = size.height;
    const bool lockedPrimary =
        mode == WallpaperPresentationMode::locked && role == WallpaperDisplayRole::primary;

    const Band band = bandFor(size);
    referenceSpectrum = plat::Rect(0, 0.16 * H, W, band.height);
    spectrumUnit = band.unit;

    // A g of 1 or a non-finite g keeps the reference band; other values are clamped to [0.5, 1.5].
    // The shift (1 − g)·0.213525·height keeps the point 0.213525 of the band's height above its
    // bottom at the same y for every g.
    double g = scale;
    if (!std::isfinite(g) || g == 1) {
        spectrum = referenceSpectrum;
    } else {
        if (g < 0.5)
            g = 0.5;
        else if (g >= 1.5)
            g = 1.5;
        spectrum = plat::Rect(0, 0.16 * H + (1 - g) * 0.213525 * band.height, W, g * band.height);
    }

    // Only the desktop mode uses referenceSize; elsewhere hasReference is false.
    const plat::Size R =
        (mode == WallpaperPresentationMode::desktop && referenceSize) ? *referenceSize : size;
    const bool hasReference = !(R == size);

    // unit follows the shorter side of R, clamped to [0.95, 1.16]: 1080 / 1440 · 1.16 = 0.87
    // becomes 0.95.
    unit = std::min(std::max(std::min(R.width, R.height) / 1440 * 1.16, 0.95), 1.16);
    const double u = unit;

    // With a reference display the smaller room wins, so the density chosen never needs more room
    // than the reference display has.
    double room = roomFor(size, band, lockedPrimary ? std::max(16.0, 0.26 * H) : 16.0);
    double referenceRoom = 0;
    if (hasReference) {
        referenceRoom = roomFor(R, bandFor(R), 16.0);
        room = std::min(room, referenceRoom);
    }

    double coverBase;
    // A locked primary card is only compact or minimal; compact also grows by room / 180 units
    // clamped to [1, 1.25], so room 200u gives about 1.11.
    if (lockedPrimary) {
        if (room >= 140 * u && W >= 420 * u) {
            density = Density::compact;
            coverBase = 156;
            cardScale = std::min(std::max(room / (180 * u), 1.0), 1.25);
        } else {
            density = Density::minimal;
            coverBase = 96;
            cardScale = 1;
        }
    } else {
        const bool desktop = mode == WallpaperPresentationMode::desktop;
        const double regularRoom = desktop ? 444 : 400;
        const double compactRoom = desktop ? 314 : 270;
        // The width test uses the narrower of R and this display. Desktop 1920x1080 has room ≈ 468
        // ≥ 444·0.95 and 1920 ≥ 570, so it is regular with a 148.2 cover.
        const double m = std::min(R.width, W);
        if (room >= regularRoom * u && m >= 600 * u) {
            density = Density::regular;
            coverBase = 156;
        } else if (room >= compactRoom * u && m >= 420 * u) {
            density = Density::compact;
            coverBase = 96;
        } else {
            density = Density::minimal;
            coverBase = 64;
        }
        cardScale = 1;
    }

    coverSize = coverBase * u * cardScale;

    // The cover the reference display would get by the desktop thresholds alone; cardFrames caps a
    // flat cover with it.
    if (hasReference) {
        if (referenceRoom >= 444 * u && R.width >= 600 * u)
            defaultModeCoverSize = u * 156;
        else if (R.width >= 420 * u && referenceRoom >= 314 * u)
            defaultModeCoverSize = u * 96;
        else
            defaultModeCoverSize = u * 64;
    }

    const DensityMetrics d = metrics(density);
    const double limit = lockedPrimary ? 420 * u : 336 * u;
    // Width beside the cover and paddings, capped and not below 0: the 1920 regular case gives
    // min(1675.2, 319.2) = 319.2.
    textWidth = atLeastZero(std::min(W - 32 - 2 * d.sidePad * u - coverSize - d.gap * u, limit));
}

bool MusicWallpaperLayout::lockedPrimary() const {
    return presentationMode == WallpaperPresentationMode::locked &&
           displayRole == WallpaperDisplayRole::primary;
}

// Taken from the unscaled reference band, so card placement does not follow the spectrum scale.
double MusicWallpaperLayout::spectrumTop() const {
    return referenceSpectrum.minY() + 0.816625 * referenceSpectrum.height();
}

double MusicWallpaperLayout::clearance() const {
    return std::max(12.0, 8 * spectrumUnit);
}

double MusicWallpaperLayout::topMargin() const {
    return lockedPrimary() ? std::max(edge, 0.26 * size.height) : edge;
}

double MusicWallpaperLayout::roomAboveSpectrum() const {
    return size.height - topMargin() - (spectrumTop() + clearance());
}

bool MusicWallpaperLayout::expandsLockedCard() const {
    return lockedPrimary() && density == Density::compact && roomAboveSpectrum() >= 160 * unit;
}

double MusicWallpaperLayout::titleFontSize() const {
    double points;
    // A locked compact card that does not expand falls through to the density table's 24.
    if (expandsLockedCard()) {
        points = 28;
    } else if (lockedPrimary() && density == Density::minimal) {
        points = 22;
    } else {
        switch (density) {
        case Density::regular:
            points = 28;
            break;
        case Density::compact:
            points = 24;
            break;
        default:
            points = 20;
            break;
        }
    }
    return points * cardScale;
}

double MusicWallpaperLayout::verticalPadding() const {
    if (!lockedPrimary()) return metrics(density).verticalPadding * unit;
    if (expandsLockedCard()) {
        // Expanded locked cards get 18 units with at least 185 units of room and 10 otherwise;
        // each locked padding scales with cardScale.
        return roomAboveSpectrum() >= 185 * unit ? 18 * unit * cardScale : 10 * unit * cardScale;
    }
    return 8 * unit * cardScale;
}

bool MusicWallpaperLayout::showsMediaControls() const {
    return presentationMode == WallpaperPresentationMode::desktop && roomAboveSpectrum() >= 200 * unit;
}

// Lines at 1.3 times a font size of 18 on desktop or 22 elsewhere, plus 4: regular desktop gives
// 2·23.4 + 4 = 50.8 units.
double MusicWallpaperLayout::lyricHeight() const {
    const DensityMetrics d = metrics(density);
    if (d.lyricLines == 0) return 27.4 * unit;
    const bool desktop = presentationMode == WallpaperPresentationMode::desktop;
    const double currentLine = desktop ? 1.3 * 18 : 1.3 * 22;
    return (d.lyricLines * currentLine + 4) * unit;
}

double MusicWallpaperLayout::lyricAreaHeight() const {
    const DensityMetrics d = metrics(density);
    if (d.lyricLines == 0) return 27.4 * unit;
    const double nextLine = presentationMode == WallpaperPresentationMode::desktop ? 1.3 * 16 : 1.3 * 20;
    // Gap, next-line block and current line: regular desktop gives 10 + 45.6 + 50.8 = 106.4 units.
    return 10 * unit + (d.lyricLines * nextLine + 4) * unit + lyricHeight();
}

double MusicWallpaperLayout::cardTopLimit() const {
    const double H = size.height;
    // A locked card may rise above its margin by up to min(120 units, 8% of the height).
    if (lockedPrimary()) return H - std::max(edge, 0.26 * H) + std::min(120 * unit, 0.08 * H);
    return H - edge;
}

CardFrames MusicWallpaperLayout::cardFrames(bool hasArtwork, bool vinyl, double textHeight) const {
    if (lockedPrimary()) return lockedCardFrames(hasArtwork, vinyl, textHeight);

    const double W = size.width;
    const double H = size.height;
    const double u = unit;
    const double T = textHeight;
    const bool A = hasArtwork;
    const bool V = vinyl && A;
    const double P = verticalPadding();
    const DensityMetrics d = metrics(density);
    const bool text = T > 0;

    // Lowest y for the content: spectrum top, clearance and bottom gap, plus the lyric area when
    // there is text.
    const double bottom =
        P + (spectrumTop() + clearance() + d.bottomGap * u) + (text ? 6 * u + lyricAreaHeight() : 0);
    const double avail = atLeastZero(H - edge - P - bottom);
    const double widthLimit = W - 32 - 2 * d.sidePad * u - (text ? d.gap * u + textWidth : 0) - 0.5;

    double S;
    // The vinyl reaches 1.28·S high, as the overhang below assumes, so S is bounded by the free
    // height twice and prefers 1.2 or 1.3 times the padded text height.
    if (V) {
        const double preferred = std::max(coverSize, (2 * P + T) * (showsMediaControls() ? 1.2 : 1.3));
        S = std::max(0.0,
                     std::min({widthLimit, (2 * avail - T - 1) / 1.28, (avail - 0.5) / 1.14, preferred}));
    } else {
        // A flat cover is never below coverSize even when it cannot fit; the top < bottom test
        // then gives empty frames.
        S = std::max(coverSize,
                     std::min({widthLimit, avail - 0.5, defaultModeCoverSize.value_or(coverSize)}));
    }

    const double contentWidth = (A ? S + (text ? d.gap * u : 0) : 0) + (text ? textWidth : 0);
    const double contentHeight = std::max(std::max(A ? S : 0.0, T), 0.0);

    double top = H - edge - P - contentHeight;
    if (V) {
        const double overhang = (1.28 * S - contentHeight) / 2;
        if (overhang >= 0) top -= overhang;
    }

    if (top < bottom) return {};
    if (W - 2 * edge < 2 * d.sidePad * u + contentWidth) return {};
    if (text && textWidth < 80 * u) return {};

    const double x0 = (W - contentWidth) / 2;
    // The content is centred near 0.595 of the height, then clamped between bottom and top.
    const double y = std::min(std::max(bottom, 0.595 * H - contentHeight / 2), top);

    CardFrames frames;
    if (A) frames.artwork = plat::Rect(x0, y + (contentHeight - S) / 2, S, S);
    if (text)
        frames.details = plat::Rect(x0 + (A ? S + d.gap * u : 0), y + (contentHeight - T) / 2, textWidth, T);
    return frames;
}

CardFrames MusicWallpaperLayout::lockedCardFrames(bool hasArtwork, bool vinyl, double textHeight) const {
    const double W = size.width;
    const double H = size.height;
    const double u = unit;
    const double T = textHeight;
    const bool A = hasArtwork;
    const bool V = vinyl && A;
    const double P = verticalPadding();
    const DensityMetrics d = metrics(density);
    const bool text = T > 0;
    const double margin = std::max(edge, 0.26 * H);

    const double textGap = (A && text) ? d.gap * u : 0;
    // The floor is the higher of the spectrum line and the lyric area plus edge.
    const double floor = std::max(spectrumTop() + clearance() + d.bottomGap * u,
                                  (text ? 6 * u + lyricAreaHeight() : 0) + edge);
    const double span = std::max(0.0, cardTopLimit() - floor);
    const double halfBlock = text ? P + T / 2 : 0;
    const double widthAvailable = W - 2 * edge - 2 * d.sidePad * u - ((A && text) ? textWidth + textGap : 0);
    const double heightAvailable = std::max(0.0, H - margin - floor);

    double S = 0;
    if (A) {
        if (V) {
            const double preferred = std::max(coverSize, 1.45 * 2 * halfBlock);
            // The disc also keeps to the height available: the centre band
            // below is empty for any larger disc.
            S = std::max(0.0, std::min({widthAvailable, heightAvailable, 2 * (heightAvailable - halfBlock),
                                        (span - halfBlock) / 0.64, span / 1.14, preferred}));
        } else {
            S = std::max(0.0, std::min({widthAvailable, heightAvailable - 2 * P, coverSize}));
        }
    }

    double half;
    double highest;
    if (V) {
        // A vinyl centre stays 0.64·S, half of 1.28·S, below cardTopLimit and leaves half the
        // larger of disc and text block below the margin.
        half = std::max(S / 2, halfBlock);
        highest = std::min(cardTopLimit() - 0.64 * S, H - margin - half);
    } else {
        half = P + std::max(S, T) / 2;
        highest = H - margin - half;
    }
    const double lowest = floor + half;

    const double contentWidth = (A ? S + textGap : 0) + (text ? textWidth : 0);
    // The 0.001 tolerance keeps a card whose range has just shrunk to one point.
    if (highest + 0.001 < lowest) return {};
    if (W - 2 * edge < 2 * d.sidePad * u + contentWidth) return {};
    if (A && S < 32 * u) return {};
    if (text && textWidth < 80 * u) return {};

    const double centre = (highest + lowest) / 2;
    const double x0 = (W - contentWidth) / 2;

    CardFrames frames;
    if (A) frames.artwork = plat::Rect(x0, centre - S / 2, S, S);
    if (text) frames.details = plat::Rect(x0 + (A ? S + textGap : 0), centre - T / 2, textWidth, T);
    return frames;
}

std::optional<DesktopCardLayout> DesktopCardLayout::fromNormalized(std::span<const double> v) {
    // Seven finite numbers: centre x and y, size, then usable x, y, width and height. The usable
    // rect may overrun 1 by 0.0001 to absorb rounding.
    if (v.size() != 7) return std::nullopt;
    for (double x : v)
        if (!std::isfinite(x)) return std::nullopt;
    const double cx = v[0], cy = v[1], size = v[2], ux = v[3], uy = v[4], uw = v[5], uh = v[6];
    if (cx < 0 || cx > 1 || cy < 0 || cy > 1) return std::nullopt;
    if (size < -1 || size > 4) return std::nullopt;
    if (ux < 0 || uy < 0) return std::nullopt;
    if (!(uw > 0) || ux + uw > 1.0001) return std::nullopt;
    if (!(uh > 0) || uy + uh > 1.0001) return std::nullopt;
    return DesktopCardLayout{plat::Point(cx, cy), size, plat::Rect(ux, uy, uw, uh)};
}

plat::AffineTransform DesktopCardLayout::transform(const plat::Rect& card, const plat::Rect& extent,
                                                   plat::Size canvas) const {
    if (card.isEmpty() || extent.isEmpty() || !(canvas.width > 0) || !(canvas.height > 0))
        return plat::AffineTransform::identity();

    const plat::Rect U(usable.minX() * canvas.width, usable.minY() * canvas.height,
                       usable.width() * canvas.width, usable.height() * canvas.height);
    // The largest scale is 1 + 0.15·(size − 1), so 4 gives 1.45 and −1 gives 0.7; the fit into the
    // usable area can lower it further.
    const double largest = 1 + 0.15 * (size - 1);
    const double s = std::min({U.width() / extent.width(), largest, U.height() / extent.height()});

    // Because s fits the extent into U, lowest never exceeds highest.
    auto offset = [](double wanted, double lowest, double highest) {
        return std::min(highest, std::max(lowest, wanted));
    };
    // The card's midpoint goes to center on the canvas, limited so the scaled extent stays in U:
    // canvas 1000 wide, full usable area, extent and card 400 wide at 0, s 1 and center 0.5 give
    // tx = 300 within [0, 600].
    const double tx = offset(center.x * canvas.width - card.midX() * s, U.minX() - extent.minX() * s,
                             U.maxX() - extent.maxX() * s);
    const double ty = offset(center.y * canvas.height - card.midY() * s, U.minY() - extent.minY() * s,
                             U.maxY() - extent.maxY() * s);
    return plat::AffineTransform(s, 0, 0, s, tx, ty);
}

} // namespace cantovela::card
