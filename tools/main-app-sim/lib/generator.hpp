#pragma once
// The simulated main application's live output: a spectrum at a steady frame
// rate that walks through the five styles, and a now-playing record with
// timed lyrics and cover art that is refreshed every second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/script.hpp"
#include "platform/core/clock.hpp"

namespace cantovela::main_app_sim {

struct GeneratorOptions {
    double frames_per_second = 60.0;
    // Each style is shown this long before the next.
    std::chrono::milliseconds style_period{8000};
    // A new now-playing record (new revision, fresh "observedAt") this often.
    std::chrono::milliseconds media_period{1000};
    // Stop after this many frames on a connection (then hold it open).
    std::optional<std::uint64_t> frame_limit;
    // Send the media envelope with every frame (false: only the spectrum
    // changes; the first record of the connection is still sent).
    bool media = true;
};

// A made-up song of 3:30 with a line of lyrics every 5 seconds.
class SimulatedSong {
  public:
    static constexpr double DURATION = 210.0;

    // The song starts playing at this wall-clock time (seconds since 1970).
    explicit SimulatedSong(double started_at) : started_at_(started_at) {}

    // The now-playing JSON at wall-clock time `now`.
    std::string now_playing_json(double now) const;
    // Elapsed seconds at `now` (the song repeats).
    double elapsed_at(double now) const;

  private:
    double started_at_;
};

// The spectrum values of frame k at time t seconds into the stream, for the
// style with this wire code (material flag 1 with the style's defaults).
wire::FrameValues generated_values(double t, std::uint8_t style_code);

// Shared by the connections it serves: one song, one sequence counter and one
// media revision counter.
class Generator {
  public:
    Generator(const plat::Clock& clock, GeneratorOptions options);

    // The steps of one connection.
    std::unique_ptr<StepSource> source();
    // A factory for DataServer::Options::source_for.
    static DataServer::SourceFactory factory(std::shared_ptr<Generator> generator);

    const GeneratorOptions& options() const { return options_; }

  private:
    class Source;

    const plat::Clock& clock_;
    GeneratorOptions options_;
    SimulatedSong song_;
    std::int64_t started_ns_; // monotonic
    std::atomic<std::uint64_t> next_sequence_{1};
};

} // namespace cantovela::main_app_sim
