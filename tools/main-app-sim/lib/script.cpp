/*
 * Parses the simulator's two JSON scripts. In the data script, "connections" lists the steps of
 * each connection: deliver a spectrum frame, pause, send raw bytes or close. The control script
 * under "control" holds welcome replies, per-renderer step lists, a generated assignment and
 * readiness replies. Each parser stops at the first error and builds its result only when every
 * element parses. Errors in the JSON's meaning are script errors; syntax errors come from the JSON
 * parser. A delivery starts from a default Delivery, and each JSON member overrides frame value
 * slots or envelope fields.
 */
#include "main-app-sim/lib/script.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "native-runtime/visualization/material.hpp"
#include "platform/core/encoding.hpp"
#include "platform/json/json.hpp"

namespace cantovela::main_app_sim {
namespace {

// Maps the script's style names to wire codes; style_code_for_name searches it in order.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> STYLE_NAMES = {{
    {"glass-wave", STYLE_GLASS_WAVE},
    {"silk-ribbons", STYLE_SILK_RIBBONS},
    {"classic-spectrum", STYLE_CLASSIC_SPECTRUM},
    {"floating-notes", STYLE_FLOATING_NOTES},
    {"light-trace", STYLE_LIGHT_TRACE},
}};

plat::Error script_error(std::string description) {
    // Every script error uses code 1 in SCRIPT_ERROR_DOMAIN; only the description tells them
    // apart.
    return plat::Error(std::string(SCRIPT_ERROR_DOMAIN), 1, std::move(description));
}

plat::Error member_error(std::string_view key, std::string_view expected) {
    return script_error("\"" + std::string(key) + "\" must be " + std::string(expected));
}

// "in range" is added only when a limit smaller than the full 64-bit range applies.
std::string_view unsigned_text(std::uint64_t max) {
    return max == std::numeric_limits<std::uint64_t>::max() ? "an unsigned integer"
                                                            : "an unsigned integer in range";
}

// Numbers read from the script, by their JSON kind.
std::optional<double> number(const plat::json::Value* v) {
    // An absent member and a non-number both give nothing, so callers treat them alike and leave
    // their value unset.
    return v ? plat::json::asDouble(*v) : std::nullopt;
}

// The type a field holds: T, or T for an optional<T>.
template <class T> struct FieldValue { using type = T; };
// Lets an optional<T> field be filled with a plain T and take its default range from T.
template <class T> struct FieldValue<std::optional<T>> { using type = T; };
template <class T> using field_value_t = typename FieldValue<T>::type;

// Reads the optional members of one JSON object into their fields, leaving
// a field as it is when its member is absent. The first member of the wrong
// kind or out of range is the error; nothing is read after it.
class Fields {
  public:
    explicit Fields(const plat::json::Value& object) : object_(object) {}

    // An unsigned integer of at most max (by default the field type's largest).
    template <class T>
    void unsigned_integer(std::string_view key, T& field,
                          std::uint64_t max = std::numeric_limits<field_value_t<T>>::max()) {
        // For a uint8_t field, max defaults to 255, so 300 fails with "an unsigned integer in
        // range" and the field keeps its old value.
        if (const auto* v = present(key)) {
            const auto n = plat::json::asUInt64(*v);
            if (n && *n <= max)
                field = static_cast<field_value_t<T>>(*n);
            else
                error_ = member_error(key, unsigned_text(max));
        }
    }

    template <class T> void boolean(std::string_view key, T& field) {
        if (const auto* v = present(key)) {
            if (const auto b = plat::json::asBool(*v))
                field = *b;
            else
                error_ = member_error(key, "a boolean");
        }
    }

    // Hex text, as its bytes.
    template <class T> void hex(std::string_view key, T& field) {
        if (const auto* v = present(key)) {
            const std::string* s = plat::json::asString(*v);
            // A non-string member and text that hexDecode rejects both give the same error.
            if (auto bytes = s ? plat::hexDecode(*s) : std::nullopt)
                field = std::move(*bytes);
            else
                error_ = member_error(key, "hex text");
        }
    }

    const std::optional<plat::Error>& error() const { return error_; }

  private:
    const plat::json::Value* present(std::string_view key) const {
        return error_ ? nullptr : plat::json::member(object_, key);
    }

    const plat::json::Value& object_;
    std::optional<plat::Error> error_;
};

// A member that must be there: an unsigned integer of at most max.
template <class T>
plat::Result<T> unsigned_member(const plat::json::Value& object, std::string_view key, std::uint64_t max) {
    // An absent member fails just like a wrong one, and the message names the key.
    const auto* v = plat::json::member(object, key);
    const auto n = v ? plat::json::asUInt64(*v) : std::nullopt;
    if (!n || *n > max) return member_error(key, unsigned_text(max));
    return static_cast<T>(*n);
}

// Each element of an array, parsed in order; the first failure fails all.
template <class T, class Parse>
plat::Result<std::vector<T>> parse_each(const plat::json::Value& array, Parse parse) {
    std::vector<T> out;
    for (const auto& element : array) {
        auto parsed = parse(element);
        if (!parsed) return parsed.error();
        out.push_back(std::move(parsed).value());
    }
    return out;
}

plat::Result<Delivery> parse_delivery(const plat::json::Value& object) {
    if (!object.is_object()) return script_error("\"deliver\" must be an object");
    Delivery d;
    using plat::json::member;
    // A name must be in the style table. A number is written as is into the style slot, so codes
    // outside the table can be sent.
    if (const auto* v = member(object, "style")) {
        if (const std::string* name = plat::json::asString(*v)) {
            const auto code = style_code_for_name(*name);
            if (!code) return script_error("unknown style name");
            d.with_style(*code);
        } else if (const auto n = plat::json::asDouble(*v)) {
            d.values[wire::STYLE_INDEX] = static_cast<float>(*n); // any code, for malformed frames
        } else {
            return script_error("\"style\" must be a name or a wire code");
        }
    }
    if (const auto* v = member(object, "material")) {
        // "default" reads the style already in the frame, which is why "style" is handled first. A
        // code with no known style leaves the frame unchanged.
        if (const std::string* s = plat::json::asString(*v); s && *s == "default") {
            d.with_default_material();
        } else if (v->is_array() && v->size() <= wire::MATERIAL_VALUE_COUNT) {
            d.values[wire::MATERIAL_FLAG_INDEX] = 1.0f;
            std::size_t k = wire::MATERIAL_INDEX;
            for (const auto& m : *v) {
                const auto n = plat::json::asDouble(m);
                if (!n) return script_error("material values must be numbers");
                d.values[k++] = static_cast<float>(*n);
            }
        } else {
            return script_error("\"material\" must be \"default\" or an array of up to 16 numbers");
        }
    }

    // mirror and held go into temporaries and reach the frame only after every member read here
    // has succeeded.
    Fields fields(object);
    std::optional<bool> mirror, held;
    fields.boolean("mirror", mirror);
    fields.boolean("held", held);
    fields.unsigned_integer("sequence", d.sequence);
    fields.unsigned_integer("timestampNs", d.timestamp_ns);
    fields.unsigned_integer("revision", d.revision);
    fields.unsigned_integer("length", d.declared_length);
    fields.boolean("awaitAck", d.await_ack);
    if (fields.error()) return *fields.error();
    if (mirror) d.with_mirror(*mirror);
    if (held) d.with_held(*held);

    // Members are applied in this order, so "values" overrides "opacity" and "level", and
    // "payloadBase64" replaces "payload" when both are given.
    if (const auto n = number(member(object, "opacity")))
        d.values[wire::OPACITY_INDEX] = static_cast<float>(*n);
    if (const auto n = number(member(object, "level")))
        std::fill_n(d.values.begin() + wire::BANDS_INDEX, wire::BAND_COUNT, static_cast<float>(*n));
    if (const auto* v = member(object, "values")) {
        if (!v->is_object()) return script_error("\"values\" must be an object");
        for (const auto& [key, value] : v->items()) {
            std::size_t index = 0;
            try {
                // Keys are parsed with stoul; a key it cannot parse is an error, and the index is
                // then checked against FRAME_VALUES.
                index = std::stoul(key);
            } catch (...) {
                return script_error("\"values\" keys must be indices");
            }
            const auto n = plat::json::asDouble(value);
            if (index >= wire::FRAME_VALUES || !n) return script_error("bad entry in \"values\"");
            d.values[index] = static_cast<float>(*n);
        }
    }
    if (const auto n = number(member(object, "ageMs")))
        d.age = std::chrono::nanoseconds(static_cast<std::int64_t>(*n * 1e6));
    if (const auto* v = member(object, "payload")) {
        const std::string* s = plat::json::asString(*v);
        if (!s) return script_error("\"payload\" must be text");
        d.payload = *s;
    }
    if (const auto* v = member(object, "payloadBase64")) {
        const std::string* s = plat::json::asString(*v);
        const auto bytes = s ? plat::base64Decode(*s) : std::nullopt;
        if (!bytes) return script_error("\"payloadBase64\" must be base64");
        d.payload.assign(bytes->begin(), bytes->end());
    }
    return d;
}

plat::Result<Step> parse_step(const plat::json::Value& step) {
    using plat::json::member;
    // With exactly one key allowed, an object holding both "deliver" and "close" is rejected
    // before any kind is tried.
    if (!step.is_object() || step.size() != 1) return script_error("a step is an object with one key");
    if (const auto* v = member(step, "deliver")) {
        auto d = parse_delivery(*v);
        if (!d) return d.error();
        return Step(std::move(d).value());
    }
    if (const auto n = number(member(step, "pauseMs"))) {
        // Pauses are capped at 3.6e6 ms, one hour; 250 becomes 250,000,000 ns.
        if (*n < 0 || *n > 3.6e6) return script_error("\"pauseMs\" out of range");
        return Step(Pause{std::chrono::nanoseconds(static_cast<std::int64_t>(*n * 1e6))});
    }
    // Only the key's presence is tested here; Fields::hex then requires hex text.
    if (member(step, "rawHex")) {
        Fields fields(step);
        RawBytes raw;
        fields.hex("rawHex", raw.bytes);
        if (fields.error()) return *fields.error();
        return Step(std::move(raw));
    }
    // The value of "close" is never read; any value closes.
    if (member(step, "close")) return Step(Close{});
    return script_error("unknown step");
}

// ---- Control script ----

plat::Result<AssignmentStep> parse_assignment(const plat::json::Value& object) {
    using plat::json::member;
    if (!object.is_object()) return script_error("\"assign\" must be an object");
    AssignmentStep a;
    constexpr std::uint64_t U32 = 0xffffffffu;
    Fields fields(object);
    fields.unsigned_integer("session", a.session);
    fields.unsigned_integer("connection", a.connection);
    fields.unsigned_integer("revision", a.revision);
    const auto* generation = member(object, "generation");
    const std::string* latest = generation ? plat::json::asString(*generation) : nullptr;
    // The text "latest" skips the numeric read and leaves a.generation untouched; any other value
    // must be an unsigned integer.
    if (!(latest && *latest == "latest")) fields.unsigned_integer("generation", a.generation);
    fields.unsigned_integer("topology", a.topology);
    fields.unsigned_integer("count", a.declared_count);
    fields.boolean("layoutsForSurfaces", a.layouts_for_surfaces);
    fields.hex("trailingHex", a.trailing);
    fields.hex("payloadHex", a.payload);
    if (fields.error()) return *fields.error();
    // generationOffset may be negative, so it is read with asInt64 rather than through Fields.
    if (const auto* v = member(object, "generationOffset")) {
        const auto n = plat::json::asInt64(*v);
        if (!n) return script_error("\"generationOffset\" must be an integer");
        a.generation_offset = *n;
    }
    if (const auto* v = member(object, "hidden")) {
        // At most 4096 entries. Each is either a bare display id or an object with "display" and
        // an optional "value".
        if (!v->is_array() || v->size() > 4096) return script_error("\"hidden\" must be an array");
        for (const auto& entry : *v) {
            HiddenDisplay h;
            if (const auto id = plat::json::asUInt64(entry)) {
                // Bare ids above 0xffffffff are rejected rather than truncated.
                if (*id > U32) return script_error("display ids are 32-bit");
                h.display = static_cast<std::uint32_t>(*id);
            } else {
                auto display = unsigned_member<std::uint32_t>(entry, "display", U32);
                if (!display) return display.error();
                h.display = *display;
                Fields value(entry);
                value.unsigned_integer("value", h.value);
                if (value.error()) return *value.error();
            }
            a.hidden.push_back(h);
        }
    }
    if (const auto* v = member(object, "layouts")) {
        if (!v->is_array() || v->size() > 4096) return script_error("\"layouts\" must be an array");
        for (const auto& entry : *v) {
            CardLayoutRecord r;
            auto id = unsigned_member<std::uint32_t>(entry, "display", U32);
            if (!id) return id.error();
            r.display = *id;
            const auto* values = member(entry, "values");
            // Exactly seven numbers are required; six or eight both fail.
            if (!values || !values->is_array() || values->size() != 7)
                return script_error("a layout's \"values\" are 7 numbers");
            for (std::size_t i = 0; i < 7; ++i) {
                const auto n = plat::json::asDouble((*values)[i]);
                if (!n) return script_error("a layout's \"values\" are 7 numbers");
                r.values[i] = static_cast<float>(*n);
            }
            a.layouts.push_back(r);
        }
    }
    return a;
}

plat::Result<ControlStep> parse_control_step(const plat::json::Value& step) {
    using plat::json::member;
    if (!step.is_object() || step.size() != 1) return script_error("a step is an object with one key");
    if (const auto* v = member(step, "assign")) {
        auto a = parse_assignment(*v);
        if (!a) return a.error();
        return ControlStep(std::move(a).value());
    }
    // The three wait kinds are tried in order, and the single key means at most one can match. The
    // count is capped at 1u << 20, 1,048,576.
    for (auto [key, what] : {std::pair{"awaitSurfaces", AwaitMessages::What::surfaces},
                             std::pair{"awaitAcks", AwaitMessages::What::acknowledgements},
                             std::pair{"awaitTopology", AwaitMessages::What::topologies}}) {
        if (!member(step, key)) continue;
        auto n = unsigned_member<std::size_t>(step, key, 1u << 20);
        if (!n) return n.error();
        return ControlStep(AwaitMessages{what, *n});
    }
    if (const auto* v = member(step, "frame")) {
        ControlFrame f;
        auto kind = unsigned_member<std::uint16_t>(*v, "kind", 0xffff);
        if (!kind) return kind.error();
        f.kind = *kind;
        Fields fields(*v);
        fields.hex("payloadHex", f.payload);
        if (fields.error()) return *fields.error();
        return ControlStep(std::move(f));
    }
    // The data script's raw bytes, pause and close steps.
    if (member(step, "rawHex") || member(step, "pauseMs") || member(step, "close")) {
        auto s = parse_step(step);
        if (!s) return s.error();
        if (auto* raw = std::get_if<RawBytes>(&*s)) return ControlStep(std::move(*raw));
        if (auto* p = std::get_if<Pause>(&*s)) return ControlStep(*p);
        return ControlStep(Close{});
    }
    return script_error("unknown control step");
}

plat::Result<WelcomeSpec> parse_welcome(const plat::json::Value& object) {
    if (!object.is_object()) return script_error("a welcome is an object");
    WelcomeSpec w;
    Fields fields(object);
    fields.boolean("silent", w.silent);
    fields.boolean("close", w.close);
    fields.unsigned_integer("kind", w.kind);
    // length is limited to 4096; the other integers take their field type's full range.
    fields.unsigned_integer("length", w.length, 4096);
    fields.hex("payloadHex", w.payload);
    if (fields.error()) return *fields.error();
    return w;
}

std::optional<ReadinessMode> readiness_mode(std::string_view name) {
    if (name == "automatic") return ReadinessMode::automatic;
    if (name == "ready") return ReadinessMode::ready;
    if (name == "pending") return ReadinessMode::pending;
    if (name == "malformed") return ReadinessMode::malformed;
    if (name == "silent") return ReadinessMode::silent;
    if (name == "close") return ReadinessMode::close;
    return std::nullopt;
}

plat::Result<ReadinessReplySpec> parse_readiness(const plat::json::Value& entry) {
    using plat::json::member;
    ReadinessReplySpec r;
    // An entry is either a bare mode name or an object whose "reply" holds the name. A bare name
    // returns with only the mode set.
    const plat::json::Value* mode = &entry;
    if (entry.is_object()) {
        mode = member(entry, "reply");
        if (!mode) return script_error("a readiness entry needs \"reply\"");
    }
    const std::string* name = plat::json::asString(*mode);
    const auto m = name ? readiness_mode(*name) : std::nullopt;
    if (!m) return script_error("unknown readiness reply");
    r.mode = *m;
    if (!entry.is_object()) return r;
    if (const auto* v = member(entry, "tokens")) {
        if (!v->is_array() || v->size() > 64) return script_error("\"tokens\" must be an array");
        std::vector<std::array<std::uint8_t, 32>> tokens;
        for (const auto& t : *v) {
            const std::string* s = plat::json::asString(t);
            const auto bytes = s ? plat::hexDecode(*s) : std::nullopt;
            // Each token must decode to exactly 32 bytes, and an entry holds at most 64 tokens.
            if (!bytes || bytes->size() != 32) return script_error("a token is 64 hex characters");
            std::array<std::uint8_t, 32> token{};
            std::copy(bytes->begin(), bytes->end(), token.begin());
            tokens.push_back(token);
        }
        r.tokens = std::move(tokens);
    }
    Fields fields(entry);
    fields.unsigned_integer("kind", r.kind);
    fields.hex("payloadHex", r.payload);
    if (fields.error()) return *fields.error();
    return r;
}
} // namespace

wire::FrameValues Delivery::default_values() {
    // Opacity, the SCALAR_323 slot, mirror and display height are set to 1, every band to 0.5, and
    // the style to glass-wave. All other slots, the material flag included, are zero.
    wire::FrameValues v{};
    v[wire::OPACITY_INDEX] = 1.0f;
    std::fill_n(v.begin() + wire::BANDS_INDEX, wire::BAND_COUNT, 0.5f);
    v[wire::GAIN_INDEX] = 1.0f;
    v[wire::SCALAR_323_INDEX] = 1.0f;
    v[wire::STYLE_INDEX] = STYLE_GLASS_WAVE;
    v[wire::MIRROR_INDEX] = 1.0f;
    v[wire::DISPLAY_HEIGHT_INDEX] = 1.0f;
    return v;
}

Delivery& Delivery::with_style(std::uint8_t wire_code) {
    // The wire code is stored as a float in the style slot, like every other frame value.
    values[wire::STYLE_INDEX] = wire_code;
    return *this;
}

void put_default_material(wire::FrameValues& values) {
    // The style is read back from the frame, so with_style must come first. A code that maps to no
    // style, or a style without a default material, leaves values unchanged.
    const auto style = wire::style_for_wire_code(values[wire::STYLE_INDEX]);
    const auto material = style ? visualization::material::Material::default_for(*style) : std::nullopt;
    if (!material) return;
    values[wire::MATERIAL_FLAG_INDEX] = 1.0f;
    std::copy(material->all_values().begin(), material->all_values().end(),
              values.begin() + wire::MATERIAL_INDEX);
}

Delivery& Delivery::with_default_material() {
    put_default_material(values);
    return *this;
}

Delivery& Delivery::with_mirror(bool mirrored) {
    values[wire::MIRROR_INDEX] = mirrored ? 1.0f : 0.0f;
    return *this;
}

Delivery& Delivery::with_held(bool held) {
    values[wire::HELD_INDEX] = held ? 1.0f : 0.0f;
    return *this;
}

Delivery& Delivery::with_value(std::size_t index, float value) {
    // Out-of-range indices are ignored rather than written.
    if (index < values.size()) values[index] = value;
    return *this;
}

std::optional<std::uint8_t> style_code_for_name(std::string_view name) {
    for (const auto& [n, code] : STYLE_NAMES)
        if (n == name) return code;
    return std::nullopt;
}

plat::Result<std::vector<Script>> parse_scripts(std::string_view json_text) {
    // JSON syntax errors come back as the parser's own error, not a script error.
    const auto parsed = plat::json::parse(json_text);
    if (!parsed) return parsed.error();
    const auto* connections = plat::json::member(*parsed, "connections");
    if (!connections || !connections->is_array()) return script_error("\"connections\" must be an array");
    // Each connection becomes one Script; the first bad step of any connection fails the whole
    // file.
    return parse_each<Script>(*connections, [](const plat::json::Value& steps) -> plat::Result<Script> {
        if (!steps.is_array()) return script_error("each connection is an array of steps");
        return parse_each<Step>(steps, parse_step);
    });
}

CardLayoutRecord generated_layout(std::uint32_t display) {
    // The card sits low on the left or right third, by display.
    CardLayoutRecord r;
    r.display = display;
    // Even display ids put the first value at 0.3 and odd ones at 0.7; display 3 gives 0.7. The
    // other six values are the same for every display.
    r.values = {display % 2 == 0 ? 0.3f : 0.7f, 0.3f, 1.0f, 0.0f, 0.05f, 1.0f, 0.9f};
    return r;
}

plat::Result<ControlScript> parse_control_script(std::string_view json_text) {
    using plat::json::member;
    const auto parsed = plat::json::parse(json_text);
    if (!parsed) return parsed.error();
    ControlScript script;
    const auto* control = member(*parsed, "control");
    // A script without a "control" member is valid and gives an empty ControlScript.
    if (!control) return script;
    if (!control->is_object()) return script_error("\"control\" must be an object");
    if (const auto* v = member(*control, "welcomes")) {
        if (!v->is_array()) return script_error("\"welcomes\" must be an array");
        auto welcomes = parse_each<WelcomeSpec>(*v, parse_welcome);
        if (!welcomes) return welcomes.error();
        script.welcomes = std::move(welcomes).value();
    }
    if (const auto* v = member(*control, "renderers")) {
        if (!v->is_array()) return script_error("\"renderers\" must be an array");
        auto renderers = parse_each<RendererScript>(
            *v, [](const plat::json::Value& steps) -> plat::Result<RendererScript> {
                if (!steps.is_array()) return script_error("each renderer is an array of steps");
                return parse_each<ControlStep>(steps, parse_control_step);
            });
        if (!renderers) return renderers.error();
        script.renderers = std::move(renderers).value();
    }
    Fields fields(*control);
    fields.boolean("generateBeyond", script.generate_beyond);
    if (fields.error()) return *fields.error();
    if (const auto* v = member(*control, "generated")) {
        auto generated = parse_assignment(*v);
        if (!generated) return generated.error();
        // For the generated assignment, layoutsForSurfaces defaults to true unless the script sets
        // it.
        if (!member(*v, "layoutsForSurfaces")) generated->layouts_for_surfaces = true;
        script.generated = std::move(generated).value();
    }
    if (const auto* v = member(*control, "readiness")) {
        if (!v->is_array()) return script_error("\"readiness\" must be an array");
        auto readiness = parse_each<ReadinessReplySpec>(*v, parse_readiness);
        if (!readiness) return readiness.error();
        script.readiness = std::move(readiness).value();
    }
    return script;
}

} // namespace cantovela::main_app_sim
