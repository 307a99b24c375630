#pragma once
// The now-playing card of one display's wallpaper scene: its layer tree (glass
// panel, cover or vinyl record, status, title, artist and album, progress
// track with time labels, current and next lyric line with karaoke ink) and
// every piece of state the card keeps from one frame to the next.
//
// Geometry is in the card root's coordinates: points, origin at the lower
// left, y up; u is the layout's unit. Every operation runs on the owning
// surface's queue inside the scene's frame transaction; nothing here reads a
// clock (wall time `now` and media time `mediaTime` are passed in).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/card/karaoke_ink.hpp"
#include "extension/card/layout.hpp"
#include "extension/card/lyric_clock.hpp"
#include "extension/card/music_glass_layer.hpp"
#include "extension/card/now_playing.hpp"
#include "extension/card/timed_lyrics.hpp"
#include "extension/card/vinyl_artwork_layer.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/text.hpp"

namespace cantovela::card {

// The two system settings the card reads on every frame. An empty function
// reads as off.
struct CardSettingsSource {
    std::function<bool()> reduceMotion;
    std::function<bool()> lowPowerMode;

    bool readReduceMotion() const { return reduceMotion && reduceMotion(); }
    bool readLowPowerMode() const { return lowPowerMode && lowPowerMode(); }

    // machine.json through plat::machine: a stat per read, parsed again only
    // when the file changed. A read that fails counts as off.
    static CardSettingsSource machine();
};

// The cover shown for a song with text but no cover art: the bundle's
// "AppIcon-ui-256.png" (the build tree's generated resources outside a
// bundle), decoded once per process; null while it cannot be loaded (tried
// again a second or more later, BundledImage; the card asks again on every
// frame that lacks it) and, for the life of the process, when the decoder
// refuses it.
plat::ImageRef loadFallbackArtwork();

class MusicInfoLayer final {
  public:
    // What the card currently presents.
    struct Presentation {
        std::string title;
        std::string artist;
        std::string album;
        // The song's duration when finite and above 0.
        std::optional<double> duration;
        // The song has a playback position at the time it was made.
        bool hasPosition = false;
        // musicCardStyle is exactly "vinyl".
        bool vinyl = false;

        static Presentation make(const NowPlayingSnapshot& song, double now) {
            Presentation p;
            p.title = song.title;
            p.artist = song.artist;
            p.album = song.album;
            p.duration = song.validDuration();
            p.hasPosition = song.position(now).has_value();
            p.vinyl = song.musicCardStyle && *song.musicCardStyle == "vinyl";
            return p;
        }

        friend bool operator==(const Presentation&, const Presentation&) = default;
    };

    // Where the card's parts go for one content.
    struct CardPlacement {
        std::optional<plat::Rect> frame;      // the glass panel
        std::optional<plat::Rect> vinylFrame; // the vinyl disc (vinyl style only)
        std::optional<plat::Rect> details;    // the text block
        bool hasArtwork = false;
        std::optional<plat::Rect> controls;    // media controls
        std::optional<plat::Rect> statusFrame; // status label
        // Where the detail text lies, for backdrop measurement (desktop only).
        std::vector<plat::Rect> inkRegions;

        friend bool operator==(const CardPlacement&, const CardPlacement&) = default;
    };

    struct TrackTransition {
        double start = 0; // media time
        float outgoingOpacity = 0;
        bool animatesArtwork = false;
        float outgoingCoverOpacity = 0;
        bool delaysArtworkEntry = false;

        friend bool operator==(const TrackTransition&, const TrackTransition&) = default;
    };

    struct UnconfirmedDuration {
        double value = 0;
        std::optional<double> firstObservation;
        // Media time of the first observation.
        std::optional<double> firstMediaTime;

        friend bool operator==(const UnconfirmedDuration&, const UnconfirmedDuration&) = default;
    };

    struct ReceivedTiming {
        NowPlayingSnapshot::TrackIdentity track;
        std::optional<double> duration;

        friend bool operator==(const ReceivedTiming&, const ReceivedTiming&) = default;
    };

    // The inputs of the last backdrop luminance measurement.
    struct BackdropObservation {
        // The frame's source object, compared by object (a weak reference
        // keeps a freed source from matching a new one at the same address).
        std::weak_ptr<const void> identity;
        plat::Rect drawnRect;
        std::uint64_t revision = 0;
        std::vector<plat::Rect> regions;
        double time = 0; // media time of the measurement
    };

    // The ink a backdrop measurement chooses and the strength of the contrast
    // shadow: 0, 0.25, 0.5, 0.75 or 1.
    struct InkChoice {
        bool light = false;
        double support = 0;

        friend bool operator==(const InkChoice&, const InkChoice&) = default;
    };
    // With hysteresis from the current ink; a NaN never chooses light ink.
    static InkChoice chooseInk(bool currentlyLight, const background::LuminancePercentiles& p);

    // Constants of the card.
    static constexpr float kStatusOpacity = 0.97f;
    static constexpr float kSecondaryOpacity = 0.93f;
    static constexpr double kTrackUpdateGrace = 0.26;
    static constexpr double kTrackTransitionDuration = 0.24;
    static constexpr double kTextExitDuration = 0.07;
    static constexpr double kPauseHold = 3;
    static constexpr double kFadeDuration = 0.4;
    // Media time between two backdrop measurements of an unchanged source.
    static constexpr double kBackdropInterval = 0.75;

    // `motion` goes to the vinyl layer unchanged; `width` x `height` is the
    // root size, `scale` the contents scale of every layer.
    MusicInfoLayer(MusicWallpaperLayout layout, VinylMotion motion, double width, double height, double scale,
                   CardSettingsSource settings = CardSettingsSource::machine());
    MusicInfoLayer(const MusicInfoLayer&) = delete;
    MusicInfoLayer& operator=(const MusicInfoLayer&) = delete;

    // --- Operations ---

    // The per-frame update; `now` is wall-clock seconds since 1970, `mediaTime`
    // the host's media time in seconds.
    void update(const LiveMusicSnapshot& snapshot, bool animated, double now, double mediaTime);
    // Switches to a new layout (display size, reference size or mode changed).
    void apply(const MusicWallpaperLayout& newLayout);
    void setActive(bool isActive);
    // Text ink (dark on a light backdrop) and contrast shadow strength 0...1.
    void applyInk(bool light, double support);
    // Backdrop adaptation from the background's glass frame at media time `now`.
    void observeBackdrop(const std::optional<background::WallpaperGlassFrame>& frame, double now);
    // Lyric ink from the brightness under lyricRegion() (0 without a sample).
    void updateLyricInk(double backdropLuminance);
    // The card fade factor at media time `now`.
    float visibilityOpacity(double now) const;
    // The visible lyric lines' frames united; null when neither is visible.
    plat::Rect lyricRegion() const;
    // Where the media controls lie in the scene; the zero rect without them.
    plat::Rect mediaControlsFrame() const;
    // Recomputes desktopTransform and applies it to the root layer.
    void updateDesktopTransform();

    // Placement and text fitting.
    std::optional<CardPlacement> prepareCard(const NowPlayingSnapshot& song, const plat::ImageRef& artwork,
                                             double now);
    bool applyPlacement();
    void fitText(const std::optional<TimedLyrics::Window>& window);
    // Where a panel beside a disc drawn in `rect` begins so that its rounded
    // corners stay over the disc.
    double textEdgeLimit(const plat::Rect& rect, double height) const;

    // --- Layers and components ---

    plat::LayerRef layer;
    plat::LayerRef information;
    MusicGlassLayer glass;
    plat::LayerRef artwork;
    VinylArtworkLayer vinyl;
    bool active = true;
    std::shared_ptr<plat::TextLayer> status;
    std::shared_ptr<plat::TextLayer> title;
    std::shared_ptr<plat::TextLayer> artist;
    std::shared_ptr<plat::TextLayer> album;
    std::shared_ptr<plat::TextLayer> lyric;
    KaraokeInk karaoke;
    std::shared_ptr<plat::TextLayer> nextLyric;
    std::shared_ptr<plat::TextLayer> elapsed;
    std::shared_ptr<plat::TextLayer> duration;
    plat::LayerRef track;
    plat::LayerRef progress;

    // --- State ---

    MusicWallpaperLayout layout;
    std::optional<std::uint64_t> revision;
    std::optional<Presentation> presentation;
    plat::ImageRef presentedArtwork;
    std::optional<LiveMusicSnapshot> displayedSnapshot;
    std::optional<ReceivedTiming> receivedTiming;
    std::optional<UnconfirmedDuration> unconfirmedDuration;
    std::optional<double> pendingTrackSince;
    std::optional<TrackTransition> trackTransition;
    plat::LayerRef outgoingText;
    plat::LayerRef outgoingCover;
    std::optional<bool> statusPlaying;
    std::optional<double> statusFadeAt;
    std::optional<CardPlacement> preparedCard;
    std::optional<CardPlacement> placedCard;
    std::optional<BackdropObservation> lastBackdrop;
    bool adaptedContrast = false;
    double inkSupport = 0;
    std::optional<std::int64_t> lastSecond;
    LyricClock lyricClock;
    std::optional<TimedLyrics::Window> lastLyric;
    bool showsProgress = false;
    bool lightBackground = false;
    bool usesDarkLyricInk = false;
    std::optional<bool> playbackPlaying;
    std::optional<double> pausedAt;
    std::optional<double> revealAt;
    float revealOpacity = 1;
    plat::Rect contrastRegion = plat::Rect::zero();
    std::optional<DesktopCardLayout> desktopCardLayout;
    plat::AffineTransform desktopTransform = plat::AffineTransform::identity();
    std::optional<plat::Rect> controlsFrame;

    CardSettingsSource settings;

  private:
    bool desktop() const { return layout.presentationMode == WallpaperPresentationMode::desktop; }
    void applyLyricStyle();
    void clearContent();
    plat::Rect desktopContentRegion() const;
    plat::Rect desktopAnchorRegion() const;
    // The six detail text layers, in order.
    std::vector<std::shared_ptr<plat::TextLayer>> detailTextLayers() const;

    // per-frame update (music_info_update.cpp) ---------------------------
    LiveMusicSnapshot confirmTiming(const LiveMusicSnapshot& snapshot, double mediaTime);
    LiveMusicSnapshot applyTrackUpdateGrace(const LiveMusicSnapshot& snapshot, double now, double mediaTime);
    void beginTrackTransition(const plat::ImageRef& image, bool sameStyle, double mediaTime);
    void advanceTrackTransition(bool animated, bool reduceMotion, double mediaTime);
    void finishTrackTransition();
    void dropOutgoingCover();
    std::shared_ptr<plat::TextLayer> snapshotTextLayer(const plat::TextLayer& source) const;
    void setDetailsOpacity(float opacity, double offset);
    void updateKaraoke();
    void updateVisibility(const NowPlayingSnapshot* song, double mediaTime);
    void updateStatus(std::optional<bool> playing, bool animated, double mediaTime);
    // The input song whose duration is withheld, and its copy without one
    // (made once per input song).
    std::shared_ptr<const NowPlayingSnapshot> withheldSource_;
    std::shared_ptr<const NowPlayingSnapshot> withheldSong_;
    // end of per-frame update ---------------------------------------------
};

} // namespace cantovela::card
