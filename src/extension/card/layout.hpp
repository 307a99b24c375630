#pragma once
// Card and spectrum geometry of one display: the spectrum band, the card's
// unit scale, density and sizes, the frames of the cover and the text block,
// the desktop card placement asked for by the main application and the media
// control placement reported back to it. Points, origin at the lower left.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "extension/host/wallpaper_presentation.hpp"
#include "platform/graphics/geometry.hpp"

namespace cantovela::card {

// The square cover frame and the frame of the text block; each absent when it
// is not shown, both absent when the card does not fit.
struct CardFrames {
    std::optional<plat::Rect> artwork;
    std::optional<plat::Rect> details;
};

class MusicWallpaperLayout {
  public:
    enum class Density { regular, compact, minimal };

    MusicWallpaperLayout(plat::Size size, WallpaperPresentationMode mode, WallpaperDisplayRole role,
                         double scale, std::optional<plat::Size> referenceSize);

    // Where the spectrum is drawn, after the spectrum scale.
    plat::Rect spectrum;
    // The unscaled spectrum band; all room computations use this one.
    plat::Rect referenceSpectrum;
    double spectrumUnit = 0;
    // Unit scale of every card dimension, 0.95 to 1.16.
    double unit = 0;
    double coverSize = 0;
    // Cover side on the reference desktop; absent when the reference size is
    // the display size.
    std::optional<double> defaultModeCoverSize;
    double textWidth = 0;
    Density density = Density::minimal;
    WallpaperPresentationMode presentationMode;
    WallpaperDisplayRole displayRole;
    double cardScale = 1;
    plat::Size size;
    double edge = 16;

    bool expandsLockedCard() const;
    double titleFontSize() const;
    double verticalPadding() const;
    bool showsMediaControls() const;
    double lyricHeight() const;
    double lyricAreaHeight() const;
    double cardTopLimit() const;

    CardFrames cardFrames(bool hasArtwork, bool vinyl, double textHeight) const;
    CardFrames lockedCardFrames(bool hasArtwork, bool vinyl, double textHeight) const;

  private:
    bool lockedPrimary() const;
    double spectrumTop() const;
    double clearance() const;
    double topMargin() const;
    double roomAboveSpectrum() const;
};

// Where the main application wants the card on the desktop, as fractions of
// the canvas.
struct DesktopCardLayout {
    plat::Point center;
    // Size factor, -1...4; sets the largest scale of the card.
    double size = 1;
    plat::Rect usable;

    // Seven values: centre x, centre y, size, usable x, y, width, height.
    // Nothing unless all are finite and in range.
    static std::optional<DesktopCardLayout> fromNormalized(std::span<const double> values);

    // Scales `card` and moves its centre to `center`, keeping `extent` inside
    // the usable area of `canvas`.
    plat::AffineTransform transform(const plat::Rect& card, const plat::Rect& extent,
                                    plat::Size canvas) const;

    friend bool operator==(const DesktopCardLayout&, const DesktopCardLayout&) = default;
};

// Where the card's media controls are on a desktop, reported to the main
// application.
struct MediaControlPlacement {
    plat::Rect frame;
    plat::Size canvas;
    // FNV-1a 64 of the now-playing source.
    std::uint64_t source = 0;
    bool darkInk = false;

    friend bool operator==(const MediaControlPlacement&, const MediaControlPlacement&) = default;
};

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;

// 64-bit FNV-1a over the UTF-8 bytes of `text`, starting from `seed`.
constexpr std::uint64_t fnv1a64(std::string_view text, std::uint64_t seed = kFnv1a64OffsetBasis) {
    std::uint64_t hash = seed;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace cantovela::card
