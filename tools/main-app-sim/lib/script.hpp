#pragma once
// What the simulated main application sends on one data connection: a
// sequence of steps (deliveries, raw bytes, pauses, a close), either written
// out as a script or produced on the fly by a generator.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/result.hpp"

namespace cantovela::main_app_sim {

namespace wire = wallpaper_wire;

// Wire style codes, by style index.
inline constexpr std::uint8_t STYLE_GLASS_WAVE = 0;
inline constexpr std::uint8_t STYLE_SILK_RIBBONS = 3;
inline constexpr std::uint8_t STYLE_CLASSIC_SPECTRUM = 5;
inline constexpr std::uint8_t STYLE_FLOATING_NOTES = 7;
inline constexpr std::uint8_t STYLE_LIGHT_TRACE = 8;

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

} // namespace cantovela::main_app_sim
