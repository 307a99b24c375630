// The now-playing payload of a media envelope: the snapshot decode with its
// timed lyrics, and what the card reads from the result.
#include <algorithm>
#include <cmath>
#include <limits>

#include "extension/card/now_playing.hpp"
#include "extension/card/timed_lyrics.hpp"
#include "fuzz/fuzz_target.hpp"

namespace card = cantovela::card;

namespace {

using cantovela::fuzz::require;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Lines looked at closely; long lyrics are still decoded whole.
constexpr std::size_t kLinesVisited = 64;

void readLyrics(const card::TimedLyrics& lyrics) {
    const auto& lines = lyrics.lines();
    for (double position : {-1.0, 0.0, 1e9, kNaN, kInfinity, -kInfinity})
        (void)lyrics.window(position);
    const std::size_t visited = std::min(lines.size(), kLinesVisited);
    for (std::size_t i = 0; i < visited; ++i) {
        const card::TimedLyrics::Line& line = lines[i];
        if (const auto& display = line.displayText())
            require(!display->empty(), "a line's display text is never empty");
        (void)lyrics.displayText(i);
        std::vector<double> positions = {line.start(), std::nextafter(line.start(), -kInfinity)};
        if (line.end()) positions.push_back(*line.end());
        for (const auto& span : line.spans()) {
            positions.push_back(span.word.start);
            if (span.word.end) positions.push_back((span.word.start + *span.word.end) / 2);
        }
        for (double position : positions) {
            if (const auto window = lyrics.window(position)) {
                if (window->highlight)
                    require(window->highlight->step >= 0 &&
                                window->highlight->step <= card::TimedLyrics::kFullStep,
                            "highlight step within 0...64");
            }
            if (const auto highlight = card::TimedLyrics::highlight(line, position))
                require(highlight->step >= 0 && highlight->step <= card::TimedLyrics::kFullStep,
                        "highlight step within 0...64");
        }
    }
    (void)lyrics.displayText(lines.size());
}

} // namespace

void cantovela::fuzz::now_playing(Input data) {
    const auto snapshot = card::NowPlayingSnapshot::decode(asText(data));
    if (!snapshot) return;
    if (const auto duration = snapshot->validDuration())
        require(std::isfinite(*duration) && *duration > 0, "a valid duration is finite and above 0");
    for (double t : {0.0, 1.7e9, -1.0, kNaN, kInfinity})
        if (const auto position = snapshot->position(t)) (void)card::formatPlaybackTime(*position);
    for (const std::optional<double>& seconds : {snapshot->duration, snapshot->elapsed, snapshot->timestamp})
        if (seconds) (void)card::formatPlaybackTime(*seconds);
    const bool hasText = snapshot->hasText();
    const bool anyText = card::normalizedText(snapshot->title).has_value() ||
                         card::normalizedText(snapshot->artist).has_value() ||
                         card::normalizedText(snapshot->album).has_value();
    require(hasText == anyText, "hasText is whether any field has text after normalization");
    (void)snapshot->trackIdentity();
    if (snapshot->lyrics) readLyrics(*snapshot->lyrics);
}
