/*
 * Produces synthetic frame data for the data socket. One Generator serves all connections and
 * hands out a Source per connection; each Source alternates a Delivery with a Pause that lasts
 * until the next frame time. Sequence numbers come from one atomic counter in the Generator, so
 * they stay unique across connections. Style and media revision come from the seconds elapsed
 * since the Generator was built. Media payloads carry a now-playing JSON record for a simulated
 * song, with a looping lyrics sheet and cover art that is encoded once.
 */
#include "main-app-sim/lib/generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

#include "main-app-sim/lib/png.hpp"
#include "platform/core/encoding.hpp"
#include "platform/json/json.hpp"

namespace cantovela::main_app_sim {
namespace {

constexpr std::array<std::string_view, 8> LYRIC_PHRASES = {
    "Lanterns drift across the harbour", "Every wave remembers your name", "Hold the night a little longer",
    "Silver lines on the water",         "We were singing with the tide",  "Follow the light to the shore",
    "The city hums a quiet chorus",      "Stay until the morning comes",
};

// A new lyric line starts every 5 s and is sung for its first 3.5 s.
constexpr double LINE_INTERVAL = 5.0;
constexpr double LINE_SUNG = 3.5;

float unit(double v) {
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

// The function-local static encodes the cover art once, on first use, and every record shares that
// text.
const std::string& cover_art_base64() {
    static const std::string text = plat::base64Encode(cover_art_png());
    return text;
}

plat::json::Value lyrics_json() {
    plat::json::Value lines = plat::json::Value::array();
    std::size_t i = 0;
    // Lines start at 1, 6, 11 and so on, and stop while start + 5 still fits within DURATION; the
    // eight phrases repeat in turn.
    for (double start = 1.0; start + LINE_INTERVAL <= SimulatedSong::DURATION; start += LINE_INTERVAL, ++i) {
        const std::string_view phrase = LYRIC_PHRASES[i % LYRIC_PHRASES.size()];
        std::vector<std::string> words;
        std::size_t from = 0;
        while (from < phrase.size()) {
            std::size_t to = phrase.find(' ', from);
            // "Silver lines on the water" splits into "Silver ", "lines ", "on ", "the " and
            // "water".
            to = to == std::string_view::npos ? phrase.size() : to + 1; // a word keeps its trailing space
            words.emplace_back(phrase.substr(from, to - from));
            from = to;
        }
        plat::json::Value word_list = plat::json::Value::array();
        // Each word gets an equal share of the 3.5 s: with five words the step is 0.7 s, and word
        // k starts at start + 0.7k and ends 0.63 s later. The line ends 1 s after its singing
        // does.
        const double step = LINE_SUNG / static_cast<double>(words.size());
        for (std::size_t k = 0; k < words.size(); ++k) {
            const double word_start = start + step * static_cast<double>(k);
            word_list.push_back(
                {{"start", word_start}, {"end", word_start + step * 0.9}, {"text", words[k]}});
        }
        lines.push_back({{"start", start},
                         {"end", start + LINE_SUNG + 1.0},
                         {"text", std::string(phrase)},
                         {"words", word_list}});
    }
    return {{"source", "main-app-sim"}, {"lines", lines}};
}

} // namespace

// Elapsed time wraps at DURATION, so the song loops; a time before the start gives 0.
double SimulatedSong::elapsed_at(double now) const {
    const double e = std::fmod(std::max(0.0, now - started_at_), DURATION);
    return e;
}

std::string SimulatedSong::now_playing_json(double now) const {
    // The lyrics sheet depends on nothing but constants, so it is built once and reused.
    static const plat::json::Value lyrics = lyrics_json();
    plat::json::Value record = {
        {"title", "Harbour Lights"},
        {"artist", "The Cantovela Ensemble"},
        {"album", "Simulated Evenings"},
        {"playing", true},
        {"duration", DURATION},
        {"elapsed", elapsed_at(now)},
        {"timestamp", now},
        {"rate", 1.0},
        {"artworkData", cover_art_base64()},
        {"musicCardStyle", "vinyl"},
        {"pauseInLowPower", true},
        {"source", "org.example.MusicPlayer"},
        {"observedAt", now},
        {"lyrics", lyrics},
        {"desktopPlaying", true},
    };
    return plat::json::write(record);
}

// Every value is a clamped sine mix of t. The beat runs at 2 Hz. The tilt falls from 0.85 for band
// 0 to 0.35 for the last band. The four rows are each offset by a quarter cycle.
wire::FrameValues generated_values(double t, std::uint8_t style_code) {
    wire::FrameValues v{};
    constexpr double tau = 2.0 * std::numbers::pi;
    v[wire::OPACITY_INDEX] = 1.0f;
    const double beat = 0.5 + 0.5 * std::sin(tau * 2.0 * t); // 120 beats a minute
    for (std::size_t b = 0; b < wire::BAND_COUNT; ++b) {
        const double x = static_cast<double>(b) / static_cast<double>(wire::BAND_COUNT - 1);
        const double tilt = 0.85 - 0.5 * x; // more bass than treble
        const double ripple = 0.5 + 0.5 * std::sin(tau * (0.7 * t + 3.0 * x));
        v[wire::BANDS_INDEX + b] = unit(tilt * (0.35 + 0.4 * ripple + 0.25 * beat * (1.0 - x)));
        for (std::size_t row = 0; row < 4; ++row) {
            const double phase = 0.25 * static_cast<double>(row);
            v[wire::ROW_1_INDEX + row * wire::BAND_COUNT + b] =
                unit(0.5 + 0.45 * std::sin(tau * (0.3 * t + 2.0 * x + phase)));
        }
    }
    v[wire::SCALAR_321_INDEX] = unit(beat);
    v[wire::GAIN_INDEX] = 1.0f;
    v[wire::SCALAR_323_INDEX] = 1.0f;
    v[wire::STYLE_INDEX] = style_code;
    // Mirroring is off only for the light-trace style.
    v[wire::MIRROR_INDEX] = style_code == STYLE_LIGHT_TRACE ? 0.0f : 1.0f;
    v[wire::DISPLAY_HEIGHT_INDEX] = 1.0f;
    // HELD_INDEX is written after put_default_material, so its zero stands whatever that call puts
    // there.
    put_default_material(v);
    v[wire::HELD_INDEX] = 0.0f;
    return v;
}

class Generator::Source final : public StepSource {
  public:
    // started_ns_ is this source's own start, used for pacing; the style and media time t comes
    // from the generator's start instead.
    explicit Source(Generator& generator)
        : generator_(generator), started_ns_(generator.clock_.monotonicNanoseconds()) {}

    std::optional<Step> next() override {
        const GeneratorOptions& options = generator_.options_;
        const std::int64_t now = generator_.clock_.monotonicNanoseconds();
        // A rate of zero or below counts as 0.001 fps, a period of 1e12 ns. At 60 fps the period
        // is about 16666667 ns.
        const double period_ns = 1e9 / std::max(options.frames_per_second, 0.001);
        // Each delivery is followed by a pause until started + period × frames. Because frames was
        // already incremented, that is the next frame's due time. A source that falls behind gets
        // a zero pause and catches up; no frames are skipped.
        if (pause_pending_) {
            pause_pending_ = false;
            const auto deadline =
                started_ns_ + static_cast<std::int64_t>(period_ns * static_cast<double>(frames_));
            return Step(Pause{std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline - now))});
        }
        // The limit is checked only where a delivery would be made, so the last delivery is still
        // followed by its pause before the source ends.
        if (options.frame_limit && frames_ >= *options.frame_limit) return std::nullopt;

        const double t = static_cast<double>(now - generator_.started_ns_) / 1e9;
        const double period_s = std::max(0.001, static_cast<double>(options.style_period.count()) / 1e3);
        // With style_period 4000 ms and t = 9 s, the slot is 2, taken modulo the number of style
        // codes.
        const auto style =
            wire::WIRE_STYLE_CODES[static_cast<std::size_t>(t / period_s) % wire::WIRE_STYLE_CODES.size()];

        Delivery d;
        d.sequence = generator_.next_sequence_.fetch_add(1);
        d.values = generated_values(t, style);
        d.await_ack = false;
        const double media_s = std::max(0.001, static_cast<double>(options.media_period.count()) / 1e3);
        // Revision is 1 + floor(t / media period): with media_period 2000 ms and t = 5 s it is 3.
        const std::uint64_t revision = 1 + static_cast<std::uint64_t>(t / media_s);
        // The first delivery always carries a payload. Later ones carry one only when media is on
        // and the revision has changed; otherwise the payload stays empty and the last revision is
        // repeated.
        if (!last_revision_ || (options.media && revision != *last_revision_)) {
            d.payload = generator_.song_.now_playing_json(generator_.clock_.wallSeconds());
            last_revision_ = revision;
        }
        d.revision = *last_revision_;
        ++frames_;
        pause_pending_ = true;
        return Step(std::move(d));
    }

  private:
    Generator& generator_;
    std::int64_t started_ns_;
    std::uint64_t frames_ = 0;
    bool pause_pending_ = false;
    std::optional<std::uint64_t> last_revision_;
};

// The song's start is the wall time at construction, so every connection sees the same playback
// position.
Generator::Generator(const plat::Clock& clock, GeneratorOptions options)
    : clock_(clock), options_(options), song_(clock.wallSeconds()),
      started_ns_(clock.monotonicNanoseconds()) {}

std::unique_ptr<StepSource> Generator::source() {
    return std::make_unique<Source>(*this);
}

// The factory holds a shared pointer, which keeps the generator alive as long as any copy exists.
// Every connection gets a fresh Source, whatever its index and hello.
DataServer::SourceFactory Generator::factory(std::shared_ptr<Generator> generator) {
    return [generator](std::size_t, const wire::FeedHello&) { return generator->source(); };
}

} // namespace cantovela::main_app_sim
