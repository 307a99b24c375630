#pragma once
// What the simulated main application sends on one data connection: a
// sequence of steps (deliveries, raw bytes, pauses, a close), either written
// out as a script or produced on the fly by a generator.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/result.hpp"

namespace cantovela::main_app_sim {

namespace wire = wallpaper_wire;

// Wire style codes, by name.
inline constexpr std::uint8_t STYLE_GLASS_WAVE = wire::WIRE_STYLE_CODES[0];
inline constexpr std::uint8_t STYLE_SILK_RIBBONS = wire::WIRE_STYLE_CODES[1];
inline constexpr std::uint8_t STYLE_CLASSIC_SPECTRUM = wire::WIRE_STYLE_CODES[2];
inline constexpr std::uint8_t STYLE_FLOATING_NOTES = wire::WIRE_STYLE_CODES[3];
inline constexpr std::uint8_t STYLE_LIGHT_TRACE = wire::WIRE_STYLE_CODES[4];

// Material flag 1 with the default material of the style whose wire code
// value 324 holds; nothing changes for any other code.
void put_default_material(wire::FrameValues& values);

// One frame packet, its media envelope and payload.
struct Delivery {
    std::uint64_t sequence = 1;
    // Sent as they are: value 324 is the wire style code, nothing is clamped.
    wire::FrameValues values = default_values();
    // The frame's timestamp is the server clock's wall time minus this age
    // (negative: in the future), unless timestamp_ns is given.
    std::chrono::nanoseconds age{0};
    std::optional<std::uint64_t> timestamp_ns;
    std::uint64_t revision = 1;
    std::string payload;
    // The envelope's length field; the payload's size when absent.
    std::optional<std::uint32_t> declared_length;
    // Wait for the client's acknowledgement before the next step.
    bool await_ack = true;

    // A valid glass-wave frame: full opacity, every band at 0.5, mirrored,
    // no material, not held.
    static wire::FrameValues default_values();

    // Builders for the common changes.
    Delivery& with_style(std::uint8_t wire_code);
    // Material flag 1 with the style's default material.
    Delivery& with_default_material();
    Delivery& with_mirror(bool mirrored);
    Delivery& with_held(bool held);
    Delivery& with_value(std::size_t index, float value);

    std::uint32_t envelope_length() const {
        return declared_length ? *declared_length : static_cast<std::uint32_t>(payload.size());
    }
};

// Bytes sent as they are (malformed packets).
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

struct Pause {
    std::chrono::nanoseconds duration{0};
};

// Ends the connection from the server's side.
struct Close {};

using Step = std::variant<Delivery, RawBytes, Pause, Close>;
using Script = std::vector<Step>;

// Steps of one connection, pulled one at a time.
class StepSource {
  public:
    virtual ~StepSource() = default;
    // The next step, or nothing when the source is done.
    virtual std::optional<Step> next() = 0;
};

class ScriptSource final : public StepSource {
  public:
    explicit ScriptSource(Script script) : script_(std::move(script)) {}
    std::optional<Step> next() override {
        if (index_ >= script_.size()) return std::nullopt;
        return script_[index_++];
    }

  private:
    Script script_;
    std::size_t index_ = 0;
};

// Steps handed over by another thread while a connection runs. Every source
// made by source() takes from the one queue; next() waits for a step and
// answers nothing once the queue is closed and empty.
class StepQueue : public std::enable_shared_from_this<StepQueue> {
  public:
    static std::shared_ptr<StepQueue> make() { return std::shared_ptr<StepQueue>(new StepQueue()); }

    void push(Step step) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(std::move(step));
        }
        changed_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    std::optional<Step> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !steps_.empty(); });
        if (steps_.empty()) return std::nullopt;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        return step;
    }
    std::unique_ptr<StepSource> source() {
        class Source final : public StepSource {
          public:
            explicit Source(std::shared_ptr<StepQueue> queue) : queue_(std::move(queue)) {}
            std::optional<Step> next() override { return queue_->next(); }

          private:
            std::shared_ptr<StepQueue> queue_;
        };
        return std::make_unique<Source>(shared_from_this());
    }

  private:
    StepQueue() = default;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    bool closed_ = false;
};

// The style's wire code for a name ("glass-wave", "silk-ribbons",
// "classic-spectrum", "floating-notes", "light-trace").
std::optional<std::uint8_t> style_code_for_name(std::string_view name);

inline constexpr std::string_view SCRIPT_ERROR_DOMAIN = "MainAppSim.Script";

// Reads a script file: a JSON object whose "connections" array holds one
// array of steps per connection, in order. A step is one of
//   {"deliver": {...}}  keys (all optional): "sequence", "style" (name or
//                       wire code), "material" ("default", or an array of
//                       values), "mirror", "held", "opacity", "level" (every
//                       band), "values" (an object of index -> value),
//                       "ageMs", "timestampNs", "revision", "payload" (text),
//                       "payloadBase64", "length", "awaitAck"
//   {"pauseMs": n}
//   {"rawHex": "..."}
//   {"close": true}
plat::Result<std::vector<Script>> parse_scripts(std::string_view json_text);

// ---- Control socket ----------------------------------------------------

// One framed control message sent as given (kind and payload unchecked).
struct ControlFrame {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// A card layout record of an assignment: display id and the seven normalized
// values (centre x, centre y, size, usable x, usable y, usable width, usable
// height).
struct CardLayoutRecord {
    std::uint32_t display = 0;
    std::array<float, 7> values{};
};

// A display-set entry: the spectrum is not shown on display.
struct HiddenDisplay {
    std::uint32_t display = 0;
    std::uint64_t value = 1;
};

// One display assignment. Unset fields take the connection's values.
struct AssignmentStep {
    std::optional<std::uint64_t> session;    // default: the welcome's
    std::optional<std::uint64_t> connection; // default: the welcome's
    std::optional<std::uint64_t> revision;   // default: 1, 2, ... per connection
    // Default: the generation of the latest surfaces message, plus the offset
    // (wrapping; -1 gives a stale one).
    std::optional<std::uint64_t> generation;
    std::int64_t generation_offset = 0;
    std::uint64_t topology = 1;
    std::vector<HiddenDisplay> hidden;
    std::optional<std::uint32_t> declared_count; // the count field; hidden.size() when absent
    std::vector<CardLayoutRecord> layouts;
    // Adds the generator's layout for every display of the latest surfaces
    // message that has no layout above.
    bool layouts_for_surfaces = false;
    std::vector<std::uint8_t> trailing; // appended after the records
    // The whole payload, replacing everything above.
    std::optional<std::vector<std::uint8_t>> payload;
};

// Waits until the connection has received this many messages of a kind in
// all (surfaces, acknowledgements or topology).
struct AwaitMessages {
    enum class What { surfaces, acknowledgements, topologies };
    What what = What::surfaces;
    std::size_t count = 1;
};

using ControlStep = std::variant<AssignmentStep, AwaitMessages, ControlFrame, RawBytes, Pause, Close>;
using RendererScript = std::vector<ControlStep>;

// How the server answers a hello; the default is a normal welcome.
struct WelcomeSpec {
    bool silent = false;                              // no answer; the connection stays open
    bool close = false;                               // close instead of answering
    std::optional<std::uint16_t> kind;                // default: welcome (2)
    std::optional<std::size_t> length;                // the 16 bytes cut or padded with zeros
    std::optional<std::vector<std::uint8_t>> payload; // replaces the welcome payload
};

enum class ReadinessMode {
    automatic, // ready when every renderer client has ready surfaces that cover the query
    ready,     // ready 1 with the connected renderers' audit tokens (or the given ones)
    pending,   // ready 0, no tokens
    malformed, // a reply the probe must refuse
    silent,    // no reply; the connection stays open
    close,     // close instead of replying
};

struct ReadinessReplySpec {
    ReadinessMode mode = ReadinessMode::automatic;
    std::optional<std::vector<std::array<std::uint8_t, 32>>> tokens; // ready: instead of the renderers'
    std::optional<std::uint16_t> kind;                               // default: readinessReply (7)
    std::optional<std::vector<std::uint8_t>>
        payload; // replaces the reply payload (malformed default: 01 01 00)
};

// The generator's assignment: no display set, and the generator's layout for
// every display of the latest surfaces message.
inline AssignmentStep generated_assignment() {
    AssignmentStep step;
    step.layouts_for_surfaces = true;
    return step;
}

// What the control server plays.
struct ControlScript {
    // By connection index (every client); later connections get a normal welcome.
    std::vector<WelcomeSpec> welcomes;
    // By renderer connection (hello flag 0) in order. Renderer connections
    // beyond the list answer every surfaces message with the generator's
    // assignment (spectrum on every display, a card layout per display)
    // unless generate_beyond is false; then they only record.
    std::vector<RendererScript> renderers;
    bool generate_beyond = true;
    // What those generated assignments hold; a script may give its own
    // display set and layouts.
    AssignmentStep generated = generated_assignment();
    // By readiness query in order over all connections; the last entry
    // repeats. Empty: automatic.
    std::vector<ReadinessReplySpec> readiness;
};

// The generator's card layout for a display (valid normalized values).
CardLayoutRecord generated_layout(std::uint32_t display);

// Reads the "control" object of a script file; a file without one gives the
// default script. Keys (all optional):
//   "welcomes":   [ {"silent": true} | {"close": true} | {"kind": n, "length": n, "payloadHex": "..."} ... ]
//   "renderers":  [ [step, ...], ... ] with steps
//       {"assign": {"session", "connection", "revision", "generation" (number or "latest"),
//                   "generationOffset", "topology", "hidden": [id | {"display", "value"}],
//                   "count", "layouts": [{"display", "values": [7 numbers]}],
//                   "layoutsForSurfaces": bool, "trailingHex", "payloadHex"}}
//       {"awaitSurfaces": n} {"awaitAcks": n} {"awaitTopology": n}
//       {"frame": {"kind": n, "payloadHex": "..."}} {"rawHex": "..."} {"pauseMs": n} {"close": true}
//   "generateBeyond": bool
//   "generated":  an "assign" object: the generated assignments' display set,
//                 layouts and so on ("layoutsForSurfaces" defaults to true here)
//   "readiness":  [ "automatic" | "ready" | "pending" | "malformed" | "silent" | "close"
//                   | {"reply": mode, "tokens": ["64 hex", ...], "kind": n, "payloadHex": "..."} ... ]
plat::Result<ControlScript> parse_control_script(std::string_view json_text);

} // namespace cantovela::main_app_sim
