#pragma once
// Turns the now-playing snapshots that arrive now and then into a track
// position that moves smoothly with media time.

#include <limits>
#include <optional>
#include <string>

#include "extension/card/now_playing.hpp"

namespace cantovela::card {

struct LyricClock {
    // Track key of the last snapshot taken in; keys are compared under
    // canonical equivalence.
    std::optional<std::string> identity;
    std::optional<double> observedAt;
    std::optional<double> elapsed;
    std::optional<double> timestamp;
    // Track position at the moment of the update.
    std::optional<double> anchor;
    // Media time of the update.
    double uptime = 0;
    // Wall-clock time of the update.
    double wall = 0;
    // Media time at which the snapshot was observed.
    double lastSeen = -std::numeric_limits<double>::infinity();
    // Rate the clock runs at; 0 while paused.
    double rate = 0;

    // Takes in a snapshot (null: reset) at wall-clock time `now` and media
    // time `uptime`.
    void update(const NowPlayingSnapshot* snapshot, double now, double uptime);
    // The smoothed track position; nothing when the clock has no anchor, the
    // observation is over 3 s old, or the two clocks have drifted apart.
    std::optional<double> position(double now, double uptime) const;

    // The key that tells tracks apart. Its fields are split by U+001F, which
    // never combines, so two keys are canonically equivalent exactly when
    // their fields are.
    static std::string trackKey(const NowPlayingSnapshot& snapshot);

    friend bool operator==(const LyricClock&, const LyricClock&) = default;
};

} // namespace cantovela::card
