// The card's per-frame update: timing confirmation, the update grace, content
// rebuilds, lyric windows, track transitions, the card fade, the status dip,
// the vinyl motion and the progress bar.
//
// Every opacity is a single-precision value computed from double-precision
// times in one expression, so that a frame at rest writes exactly the values
// it found and changes nothing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/card/music_info_layer.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::card {

namespace {

using plat::AffineTransform;
using plat::LayerRef;
using plat::Rect;
using plat::TextLayer;

// The one player whose new tracks may report the previous track's duration.
constexpr std::string_view kTimedPlayer = "com.netease.163music";
// A withheld duration is confirmed once its observations are this far apart
// (observation time) ...
constexpr double kConfirmObservationSpan = 1.0;
// ... or once this much media time has passed since the first of them.
constexpr double kConfirmMediaSpan = 3.0;

// The status label's dip after a desktop play/pause flip lasts this long in media time. In
// updateStatus, p climbs from 0 to 1 over the dip, so the label starts at (1 − 0.42) × 0.97 ≈
// 0.563 and returns to 0.97.
constexpr double kStatusDipDuration = 0.13;
// The locked-screen track change dips the cover and details to 0.72 and eases back to 1 over this
// span, for example 0.93 halfway at 0.09 s.
constexpr double kLockedDipDuration = 0.18;
// The new desktop text enters only after the old text has left: 0.24 − 0.07 = 0.17 s of entry.
constexpr double kEntryDuration =
    MusicInfoLayer::kTrackTransitionDuration - MusicInfoLayer::kTextExitDuration;

// 2^63: positions at or above it have no whole-second count.
constexpr double kSecondsLimit = 9223372036854775808.0;

// std::clamp passes a NaN through unchanged, so NaN is mapped to 0 first.
double clamp01(double v) {
    return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
}

// The position truncated to whole seconds; values beyond the count (and
// NaN) take the saturated value of their side.
std::int64_t wholeSeconds(double position) {
    // The negated test also catches NaN. Casting 2^63 or more to int64 would be undefined
    // behaviour, so those values saturate instead.
    if (!(position < kSecondsLimit)) return std::numeric_limits<std::int64_t>::max();
    if (position <= -kSecondsLimit) return std::numeric_limits<std::int64_t>::min();
    // Truncates toward zero: 61.9 gives 61 and −0.5 gives 0.
    return static_cast<std::int64_t>(position);
}

// Identity ignores duration, position and artwork. A new duration alone is not a track change.
bool sameTrack(const NowPlayingSnapshot& a, const NowPlayingSnapshot& b) {
    return a.source == b.source && a.title == b.title && a.artist == b.artist && a.album == b.album;
}

// The same four fields, compared against the identity stored in receivedTiming.
bool sameTrack(const NowPlayingSnapshot::TrackIdentity& a, const NowPlayingSnapshot& b) {
    return a.source == b.source && a.title == b.title && a.artist == b.artist && a.album == b.album;
}

// Track identity of an optional song: absent and absent are the same.
bool sameTrack(const NowPlayingSnapshot* a, const NowPlayingSnapshot* b) {
    if (!a || !b) return !a && !b;
    return sameTrack(*a, *b);
}

// `presentation` equals the presentation of `song` at `now` (both absent
// counts as equal), without building one.
bool samePresentation(const std::optional<MusicInfoLayer::Presentation>& presentation,
                      const NowPlayingSnapshot* song, double now) {
    // Each test must stay in step with Presentation::make. A field checked here but built
    // differently there would make every frame count as a content change, or miss one.
    if (!presentation || !song) return !presentation && !song;
    const auto& p = *presentation;
    return p.title == song->title && p.artist == song->artist && p.album == song->album &&
           p.duration == song->validDuration() && p.hasPosition == song->position(now).has_value() &&
           p.vinyl == (song->musicCardStyle && *song->musicCardStyle == "vinyl");
}

// Looked up on each change of the playing state only.
std::string statusText(bool playing) {
    // The label text comes from the main bundle's localized strings.
    return plat::Bundle::main()->localizedString(playing ? "NOW PLAYING" : "PAUSED");
}

} // namespace

// The steps run in this order because each one reads state left by the one before. The grace reads
// displayedSnapshot before step 7 replaces it. oldSong is captured first for the track comparison.
void MusicInfoLayer::update(const LiveMusicSnapshot& snapshot, bool animated, double now, double mediaTime) {
    // 1-2. The song shown so far; the input after timing confirmation and the
    // update grace.
    const std::shared_ptr<const NowPlayingSnapshot> oldSong =
        displayedSnapshot ? displayedSnapshot->song : nullptr;
    // Timing confirmation runs before the grace. The grace may discard its result and return the
    // whole previously displayed snapshot.
    LiveMusicSnapshot effective = applyTrackUpdateGrace(confirmTiming(snapshot, mediaTime), now, mediaTime);
    const NowPlayingSnapshot* song = effective.song.get();

    // 3. Content change: another presentation, or another cover image object.
    bool contentChanged = !displayedSnapshot || !samePresentation(presentation, song, now);
    // With an equal presentation, the cover counts as changed only by object identity: two nulls,
    // or the same image object, leave it unchanged.
    if (!contentChanged) {
        const auto& shown = displayedSnapshot->artwork;
        contentChanged = (shown || effective.artwork) && shown != effective.artwork;
    }

    // 4. The cover to present.
    plat::ImageRef image = presentedArtwork;
    // On a rebuild, the input's cover wins. A song with text but no cover gets the fallback, which
    // may still be null.
    if (contentChanged) {
        image = effective.artwork;
        if (!image && song && song->hasText()) image = loadFallbackArtwork();
    } else if (!image && !effective.artwork && song && song->hasText()) {
        // The fallback cover could not be loaded before: it comes as a new cover.
        image = loadFallbackArtwork();
        // A fallback that finally loads is treated as new content so the card is rebuilt with it.
        // While it stays null, this branch retries on every frame.
        contentChanged = image != nullptr;
    }

    // 5. Settings, read on every frame.
    const bool reduceMotion = settings.readReduceMotion();
    const bool lowPower = settings.readLowPowerMode();
    // Under low power, animation is kept only when the song's pauseInLowPower compares equal to
    // false.
    const bool lowPowerAllows = !lowPower || (song && song->pauseInLowPower == false);
    const bool animate = animated && lowPowerAllows;

    // 6. Track change.
    if (!sameTrack(oldSong.get(), song)) {
        // A transition needs an active, visible card, animation allowed, and text in both the old
        // and new song. Otherwise any transition in progress is ended at once.
        if (active && !layer->isHidden() && animate && oldSong && oldSong->hasText() && song &&
            song->hasText()) {
            if (desktop()) {
                // On the desktop, only a change within the same player crossfades. A change of
                // player snaps.
                if (oldSong->source && song->source && *oldSong->source == *song->source)
                    beginTrackTransition(image, oldSong->musicCardStyle == song->musicCardStyle, mediaTime);
                else
                    finishTrackTransition();
            } else if (!reduceMotion) {
                // The locked card only dips. Every field but the start is zero, and
                // advanceTrackTransition's second branch drives it.
                trackTransition = TrackTransition{mediaTime, 0, false, 0, false};
            } else {
                finishTrackTransition();
            }
        } else {
            finishTrackTransition();
        }
    }

    // 7. The lyric clock takes in each revision once.
    if (!revision || *revision != effective.revision) {
        // Only a new revision feeds the lyric clock. A snapshot held back by the grace keeps the
        // old revision and is skipped here.
        lyricClock.update(song, now, mediaTime);
        revision = effective.revision;
    }
    displayedSnapshot = std::move(effective);
    const LiveMusicSnapshot& shown = *displayedSnapshot;
    song = shown.song.get();

    // 8. The playing state the card shows. The desktop follows the input's
    // desktop playing state, before confirmation and grace.
    std::optional<bool> playing;
    if (desktop()) {
        // The desktop status reads the raw input, so a withheld duration or a held-back song does
        // not change it. Without an input song there is no status.
        if (snapshot.song) playing = snapshot.song->desktopPlaying.value_or(snapshot.song->playing);
    } else if (song) {
        playing = song->playing;
    }

    // 9. Lyric window.
    std::optional<TimedLyrics::Window> window;
    // Locked lyrics show only while playing. A window needs a valid duration and a clock position
    // before its end; a position at or past the length shows no lines.
    if (song && song->lyrics && (desktop() || playing == true)) {
        if (auto length = song->validDuration()) {
            auto position = lyricClock.position(now, mediaTime);
            if (position && *position < *length) window = song->lyrics->window(*position);
        }
    }

    // 10. Content rebuild.
    if (contentChanged) {
        if (song)
            presentation = Presentation::make(*song, now);
        else
            presentation.reset();
        presentedArtwork = image;
        // Clearing lastSecond makes the next progress pass rewrite both time labels for the new
        // content.
        lastSecond.reset();
        clearContent();
        preparedCard.reset();
        if (song) preparedCard = prepareCard(*song, image, now);
    }

    // 11. Placement; the desktop text exit keeps the old one.
    const bool textExit =
        desktop() && animate && trackTransition && mediaTime - trackTransition->start < kTextExitDuration;
    bool placementChanged = false;
    // During the first 0.07 s of a desktop transition the old placement stays, so the new text
    // does not jump under the fading copies. A card never placed is placed anyway.
    if (!textExit || !placedCard) placementChanged = applyPlacement();

    // 12. The vinyl record.
    if ((contentChanged || placementChanged) && preparedCard && preparedCard->vinylFrame && image) {
        Rect frame = *preparedCard->vinylFrame;
        // While the old text is still leaving, a new record is drawn at the disc frame already on
        // screen.
        if (textExit && contentChanged && placedCard && placedCard->vinylFrame)
            frame = *placedCard->vinylFrame;
        vinyl.update(frame, image);
    }

    // 13. Lyric lines and karaoke ink.
    const bool linesDiffer =
        window.has_value() != lastLyric.has_value() ||
        (window && (window->current != lastLyric->current || window->next != lastLyric->next));
    // Text is refitted only when content, placement or the line texts change.
    if (contentChanged || placementChanged || linesDiffer) {
        fitText(window);
        lastLyric = std::move(window);
        updateKaraoke();
    } else if (window != lastLyric) {
        // The window differs from the last one, but not in its current or next line, so only the
        // karaoke ink is redrawn.
        lastLyric = std::move(window);
        updateKaraoke();
    }

    // 14. Card fade and status label.
    updateVisibility(song, mediaTime);
    // The status dip uses the low-power-gated flag, like the other animations.
    updateStatus(playing, animate, mediaTime);

    // 15. Vinyl motion.
    if (!song || vinyl.layer->isHidden()) {
        // With no record shown, the motion's previous time is dropped.
        vinyl.motion.previousTime.reset();
    } else {
        vinyl.loadRecordImage();
        vinyl.motion.reset(song);
        if (!active || layer->isHidden()) {
            vinyl.motion.previousTime.reset();
        } else {
            // Falls back to the song's own playing flag when no playing state was derived.
            // Spinning animates only without reduce motion and where low power allows.
            vinyl.motion.advance(playing.value_or(song->playing), animated && !reduceMotion && lowPowerAllows,
                                 mediaTime);
        }
        vinyl.applyMotion();
    }

    // 16. Track transition.
    advanceTrackTransition(animate, reduceMotion, mediaTime);

    // 17. Progress bar and time labels, the labels once per whole second.
    if (showsProgress && song) {
        auto position = song->position(now);
        auto length = song->validDuration();
        if (position && length) {
            const Rect bar = track->bounds();
            // Fill is capped at the bar width. For example, 90 s of 180 s on a 200 pt track gives
            // 100 pt.
            progress->setFrame(Rect(0, 0, bar.width() * std::min(*position / *length, 1.0), bar.height()));
            const std::int64_t s = wholeSeconds(*position);
            // 61.2 s and 61.9 s share second 61, so the labels are written once per second.
            if (!lastSecond || *lastSecond != s) {
                lastSecond = s;
                elapsed->setString(formatPlaybackTime(*position));
                duration->setString(formatPlaybackTime(*length));
            }
        }
    }

    // 18.
    updateDesktopTransform();
}

LiveMusicSnapshot MusicInfoLayer::confirmTiming(const LiveMusicSnapshot& snapshot, double mediaTime) {
    const NowPlayingSnapshot* song = snapshot.song.get();
    // Only the one player is checked. Any other source, or no song, clears all held timing so a
    // later return starts clean.
    if (!song || !song->source || *song->source != kTimedPlayer) {
        receivedTiming.reset();
        unconfirmedDuration.reset();
        withheldSource_.reset();
        withheldSong_.reset();
        return snapshot;
    }

    const std::optional<double> d = song->validDuration();
    if (!receivedTiming || !sameTrack(receivedTiming->track, *song)) {
        // On a new track, the previous track's duration becomes the suspect value. Without one, an
        // existing suspicion only restarts its observations.
        if (receivedTiming && receivedTiming->duration) {
            unconfirmedDuration = UnconfirmedDuration{*receivedTiming->duration, std::nullopt, std::nullopt};
        } else if (unconfirmedDuration) {
            unconfirmedDuration->firstObservation.reset();
            unconfirmedDuration->firstMediaTime.reset();
        }
        receivedTiming = ReceivedTiming{song->trackIdentity(), d};
    } else {
        // The same track keeps its latest reported duration, which becomes the suspect once the
        // track changes.
        receivedTiming->duration = d;
    }

    if (!unconfirmedDuration || !d) return snapshot;
    // A duration that differs from the previous track's clears the suspicion for good. For
    // example, after a 240 s track, 236 s passes at once and 240 s is withheld.
    if (*d != unconfirmedDuration->value) {
        unconfirmedDuration.reset();
        return snapshot;
    }

    // The new track reports the old track's duration: hold it until two
    // observations lie a second apart, or media time has moved on by the
    // lyric clock's freshness window since the first.
    auto& held = *unconfirmedDuration;
    // The observation time prefers observedAt over timestamp.
    const std::optional<double> t = song->observedAt ? song->observedAt : song->timestamp;
    if (!held.firstMediaTime) {
        held.firstMediaTime = mediaTime;
    } else if (mediaTime - *held.firstMediaTime >= kConfirmMediaSpan) {
        unconfirmedDuration.reset();
        return snapshot;
    }
    // Non-finite observation times are skipped, so only the media span can release such a song.
    if (t && std::isfinite(*t)) {
        if (!held.firstObservation) {
            held.firstObservation = *t;
        } else if (*t - *held.firstObservation >= kConfirmObservationSpan) {
            unconfirmedDuration.reset();
            return snapshot;
        }
    }

    // The song without its duration; one copy per input song.
    if (withheldSource_ != snapshot.song || !withheldSong_) {
        // The stripped copy is rebuilt only when the input song object changes, so one input song
        // keeps yielding the same copy object across frames.
        auto copy = std::make_shared<NowPlayingSnapshot>(*song);
        copy->duration.reset();
        withheldSource_ = snapshot.song;
        withheldSong_ = std::move(copy);
    }
    LiveMusicSnapshot out = snapshot;
    out.song = withheldSong_;
    return out;
}

LiveMusicSnapshot MusicInfoLayer::applyTrackUpdateGrace(const LiveMusicSnapshot& snapshot, double now,
                                                        double mediaTime) {
    const NowPlayingSnapshot* next = snapshot.song.get();
    const NowPlayingSnapshot* shown =
        displayedSnapshot && displayedSnapshot->song ? displayedSnapshot->song.get() : nullptr;
    // The grace covers a switch to another track of the same player and card style whose new
    // snapshot still lacks a duration, a cover or a position, and which has a title that
    // normalizedText accepts.
    const bool applies = active && !layer->isHidden() && !glass.layer->isHidden() && presentation && shown &&
                         next && shown->source && !shown->source->empty() && next->source &&
                         *next->source == *shown->source && !sameTrack(*shown, *next) &&
                         shown->musicCardStyle == next->musicCardStyle &&
                         (!next->validDuration() || !snapshot.artwork || !next->position(now)) &&
                         normalizedText(next->title).has_value();
    if (!applies) {
        pendingTrackSince.reset();
        return snapshot;
    }
    // The wait starts with the first frame that qualifies. Any frame that does not qualify resets
    // it.
    if (!pendingTrackSince) pendingTrackSince = mediaTime;
    // Holds the entire previous snapshot, artwork and revision included. For example, pending from
    // 10.00, a frame at 10.10 still shows the old song, and one at 10.26 passes the input through.
    if (mediaTime - *pendingTrackSince < kTrackUpdateGrace) return *displayedSnapshot;
    return snapshot;
}

void MusicInfoLayer::beginTrackTransition(const plat::ImageRef& image, bool sameStyle, double mediaTime) {
    // Measured before any cover layer is touched. With no cover visible, the new artwork enters
    // with the text instead of crossfading.
    const bool noCoverVisible = artwork->isHidden() && vinyl.layer->isHidden();

    // The old text, as still copies that fade out above the new.
    std::vector<LayerRef> copies;
    // Only text that is visible and not fully transparent is frozen. Each copy keeps its current
    // opacity.
    for (const auto& text : {title, artist, album, elapsed, duration})
        if (!text->isHidden() && text->opacity() > 0) copies.push_back(snapshotTextLayer(*text));
    if (!copies.empty()) {
        // The progress bar is copied as plain layers, and only alongside text copies.
        if (!track->isHidden() && track->opacity() > 0) {
            auto bar = plat::Layer::make();
            bar->setFrame(track->frame());
            bar->setCornerRadius(track->cornerRadius());
            bar->setBackgroundColor(track->backgroundColor());
            bar->setOpacity(track->opacity());
            auto fill = plat::Layer::make();
            fill->setFrame(progress->frame());
            fill->setCornerRadius(progress->cornerRadius());
            fill->setBackgroundColor(progress->backgroundColor());
            bar->addSublayer(fill);
            copies.push_back(std::move(bar));
        }
        // With no visible text, earlier copies stay in place and are only reset to full opacity.
        outgoingText->setSublayers(std::move(copies));
    }
    outgoingText->setOpacity(1);
    if (!outgoingText->superlayer()) {
        outgoingText->setFrame(information->bounds());
        information->addSublayer(outgoingText);
    }

    // The cover crossfades only when the image object changes within the same card style.
    // Otherwise the old cover leaves at once.
    const bool artworkChanges = image != presentedArtwork;
    if (!(artworkChanges && sameStyle)) {
        dropOutgoingCover();
    } else {
        // Recaptures nothing while an earlier crossfade is still showing the old cover above the
        // new one. Capturing the half-faded new cover would lose the old image.
        const bool crossfading = outgoingCover->contents() && artwork->opacity() < outgoingCover->opacity();
        if (!artwork->isHidden() && !crossfading) {
            outgoingCover->setFrame(artwork->frame());
            outgoingCover->setContents(artwork->contents());
            outgoingCover->setOpacity(artwork->opacity());
            // Placed below the artwork so the new cover fades in over it.
            if (!outgoingCover->superlayer()) layer->insertSublayerBelow(outgoingCover, artwork.get());
        }
        vinyl.beginLabelCrossfade();
    }

    // Records the starting opacities that advanceTrackTransition scales down. The text's starting
    // opacity is 1 here.
    trackTransition = TrackTransition{mediaTime, outgoingText->opacity(), artworkChanges,
                                      outgoingCover->opacity(), noCoverVisible || !sameStyle};
}

void MusicInfoLayer::advanceTrackTransition(bool animated, bool reduceMotion, double mediaTime) {
    if (!trackTransition) return;
    const TrackTransition t = *trackTransition;
    double e = mediaTime - t.start;
    // A negative or NaN elapsed time counts as 0.
    e = std::isnan(e) ? 0 : std::max(e, 0.0);

    // For example, at e = 0.155: p = 0.085 / 0.17 = 0.5, entry = 1 − 0.125 = 0.875, the text exit
    // is 0, and the cover fade is (1 − 0.646)² ≈ 0.125.
    if (desktop() && animated && e < kTrackTransitionDuration) {
        const double p = clamp01((e - kTextExitDuration) / kEntryDuration);
        const double entry = 1 - (1 - p) * (1 - p) * (1 - p);
        const double exit = e < kTextExitDuration ? 1 - e / kTextExitDuration : 0;
        const double fade = (1 - e / kTrackTransitionDuration) * (1 - e / kTrackTransitionDuration);

        outgoingText->setOpacity(static_cast<float>(exit * t.outgoingOpacity));
        // With y up, a negative offset lowers the text. It rises 3 units into place as entry
        // reaches 1, with no slide under reduce motion.
        setDetailsOpacity(static_cast<float>(entry), reduceMotion ? 0 : -3 * layout.unit * (1 - entry));
        track->setOpacity(static_cast<float>(entry));
        elapsed->setOpacity(static_cast<float>(0.93 * entry));
        duration->setOpacity(static_cast<float>(0.93 * entry));
        if (t.animatesArtwork) outgoingCover->setOpacity(static_cast<float>(fade * t.outgoingCoverOpacity));
        vinyl.layer->setOpacity(t.delaysArtworkEntry ? static_cast<float>(entry) : 1.0f);
        if (t.delaysArtworkEntry) {
            artwork->setOpacity(static_cast<float>(entry));
            vinyl.label->setOpacity(1);
        } else if (t.animatesArtwork) {
            artwork->setOpacity(static_cast<float>(1 - fade));
            vinyl.outgoingLabel->setOpacity(static_cast<float>(fade * vinyl.outgoingLabelOpacity));
            vinyl.label->setOpacity(static_cast<float>(1 - fade));
        }
        // Returns with the transition still pending, so later frames keep advancing it.
        return;
    }
    // The locked dip starts at 1 − 0.28 = 0.72 and eases back quadratically.
    if (!desktop() && animated && !reduceMotion && e < kLockedDipDuration) {
        const double rest = 1 - e / kLockedDipDuration;
        const float o = static_cast<float>(1 - 0.28 * rest * rest);
        setDetailsOpacity(o, 0);
        artwork->setOpacity(o);
        vinyl.label->setOpacity(o);
        return;
    }
    // Reached when not animating, under reduce motion on the locked card, or once the span has
    // elapsed.
    finishTrackTransition();
}

// The old cover and vinyl label leave; the current ones show fully.
void MusicInfoLayer::dropOutgoingCover() {
    outgoingCover->removeFromSuperlayer();
    outgoingCover->setContents(nullptr);
    outgoingCover->setOpacity(0);
    vinyl.outgoingLabel->removeFromSuperlayer();
    vinyl.outgoingLabel->setContents(nullptr);
    // The recorded label opacity is zeroed too, so a later crossfade does not scale from a stale
    // value.
    vinyl.outgoingLabelOpacity = 0;
    artwork->setOpacity(1);
    vinyl.label->setOpacity(1);
}

// Restores every resting opacity and offset. The time labels end at 0.93, the same value the entry
// reaches at entry = 1.
void MusicInfoLayer::finishTrackTransition() {
    trackTransition.reset();
    outgoingText->removeFromSuperlayer();
    outgoingText->setSublayers({});
    dropOutgoingCover();
    vinyl.layer->setOpacity(1);
    setDetailsOpacity(1, 0);
    track->setOpacity(1);
    elapsed->setOpacity(kSecondaryOpacity);
    duration->setOpacity(kSecondaryOpacity);
}

// A detached copy of text, font, geometry, transform and opacity. It keeps showing the old song
// while the originals change.
std::shared_ptr<TextLayer> MusicInfoLayer::snapshotTextLayer(const TextLayer& source) const {
    auto copy = TextLayer::make();
    copy->setString(source.string());
    copy->setFont(source.font());
    copy->setFontSize(source.fontSize());
    copy->setContentsScale(source.contentsScale());
    copy->setForegroundColor(source.foregroundColor());
    copy->setAlignment(source.alignment());
    copy->setTruncationMode(source.truncationMode());
    copy->setBounds(source.bounds());
    copy->setPosition(source.position());
    copy->setAffineTransform(source.affineTransform());
    copy->setOpacity(source.opacity());
    return copy;
}

void MusicInfoLayer::setDetailsOpacity(float opacity, double offset) {
    title->setOpacity(opacity);
    artist->setOpacity(opacity);
    // The album stays at 0.93 of the title and artist. All three share one vertical shift, and an
    // offset of 0 restores the identity.
    album->setOpacity(static_cast<float>(0.93 * opacity));
    const AffineTransform shift = AffineTransform::translation(0, offset);
    for (const auto& text : {title, artist, album})
        text->setAffineTransform(shift);
}

void MusicInfoLayer::updateKaraoke() {
    const auto weight = desktop() ? plat::FontWeight::medium : plat::FontWeight::regular;
    // The ink is laid out at the lyric layer's font size, bounds and scale, in medium weight on
    // the desktop and regular otherwise.
    karaoke.update(lastLyric, plat::Font::system(lyric->fontSize(), weight), usesDarkLyricInk,
                   lyric->bounds(), lyric->contentsScale());
}

void MusicInfoLayer::updateVisibility(const NowPlayingSnapshot* song, double mediaTime) {
    // Without a song, the card hides at once and all fade state is dropped.
    if (!song) {
        playbackPlaying.reset();
        pausedAt.reset();
        revealAt.reset();
        revealOpacity = 1;
        layer->setOpacity(0);
        layer->setHidden(true);
        return;
    }
    // The desktop card is always fully shown, whatever the playing state.
    if (desktop()) {
        playbackPlaying = song->playing;
        pausedAt.reset();
        revealAt.reset();
        revealOpacity = 1;
        layer->setOpacity(1);
        layer->setHidden(false);
        return;
    }
    // Taken before the state changes, so a resumed reveal starts from the opacity that was just
    // shown.
    const float current = visibilityOpacity(mediaTime);
    if (!playbackPlaying) {
        pausedAt.reset();
        // The first song after none starts its pause time now if it arrives paused.
        if (!song->playing) pausedAt = mediaTime;
    } else if (*playbackPlaying && !song->playing) {
        // Playing to paused records when the pause began.
        pausedAt = mediaTime;
    } else if (!*playbackPlaying && song->playing) {
        // Paused to playing reveals from the faded opacity. A card still at 1 needs no reveal.
        revealOpacity = current;
        revealAt.reset();
        if (current < 1) revealAt = mediaTime;
        pausedAt.reset();
    }
    playbackPlaying = song->playing;
    const float opacity = visibilityOpacity(mediaTime);
    layer->setOpacity(opacity);
    // Hidden only at exactly 0.
    layer->setHidden(opacity == 0);
}

void MusicInfoLayer::updateStatus(std::optional<bool> playing, bool animated, double mediaTime) {
    // A missing state or a hidden label clears the text, so the next shown state writes it again.
    if (!playing || status->isHidden()) {
        statusPlaying.reset();
        statusFadeAt.reset();
        status->setString({});
        return;
    }
    // The first state appears without a dip. A later flip dips only on the desktop.
    if (statusPlaying != playing) {
        if (!statusPlaying)
            statusFadeAt.reset();
        else if (desktop())
            statusFadeAt = mediaTime;
        else
            statusFadeAt.reset();
        statusPlaying = playing;
        status->setString(statusText(*playing));
    }
    double p = 1;
    if (animated && statusFadeAt) p = clamp01((mediaTime - *statusFadeAt) / kStatusDipDuration);
    // Without animation p is 1, giving 0.97: the same float as kStatusOpacity.
    status->setOpacity(static_cast<float>((1 - 0.42 * (1 - p) * (1 - p)) * 0.97));
    // The dip ends once p reaches 1, so later frames skip the ramp.
    if (p == 1) statusFadeAt.reset();
}

} // namespace cantovela::card
