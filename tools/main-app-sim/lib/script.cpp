#include "main-app-sim/lib/script.hpp"

#include <algorithm>
#include <array>

#include "native-runtime/visualization/material.hpp"
#include "platform/core/encoding.hpp"
#include "platform/json/json.hpp"

namespace cantovela::main_app_sim {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> STYLE_NAMES = {{
    {"glass-wave", STYLE_GLASS_WAVE},
    {"silk-ribbons", STYLE_SILK_RIBBONS},
    {"classic-spectrum", STYLE_CLASSIC_SPECTRUM},
    {"floating-notes", STYLE_FLOATING_NOTES},
    {"light-trace", STYLE_LIGHT_TRACE},
}};

plat::Error script_error(std::string description) {
    return plat::Error(std::string(SCRIPT_ERROR_DOMAIN), 1, std::move(description));
}

// Numbers read from the script, by their JSON kind.
std::optional<double> number(const plat::json::Value* v) {
    return v ? plat::json::asDouble(*v) : std::nullopt;
}

plat::Result<Delivery> parse_delivery(const plat::json::Value& object) {
    if (!object.is_object()) return script_error("\"deliver\" must be an object");
    Delivery d;
    using plat::json::member;
    if (const auto* v = member(object, "sequence")) {
        const auto s = plat::json::asUInt64(*v);
        if (!s) return script_error("\"sequence\" must be an unsigned integer");
        d.sequence = *s;
    }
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
    if (const auto* v = member(object, "mirror")) {
        const auto b = plat::json::asBool(*v);
        if (!b) return script_error("\"mirror\" must be a boolean");
        d.with_mirror(*b);
    }
    if (const auto* v = member(object, "held")) {
        const auto b = plat::json::asBool(*v);
        if (!b) return script_error("\"held\" must be a boolean");
        d.with_held(*b);
    }
    if (const auto n = number(member(object, "opacity")))
        d.values[wire::OPACITY_INDEX] = static_cast<float>(*n);
    if (const auto n = number(member(object, "level")))
        std::fill_n(d.values.begin() + wire::BANDS_INDEX, wire::BAND_COUNT, static_cast<float>(*n));
    if (const auto* v = member(object, "values")) {
        if (!v->is_object()) return script_error("\"values\" must be an object");
        for (const auto& [key, value] : v->items()) {
            std::size_t index = 0;
            try {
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
    if (const auto* v = member(object, "timestampNs")) {
        const auto t = plat::json::asUInt64(*v);
        if (!t) return script_error("\"timestampNs\" must be an unsigned integer");
        d.timestamp_ns = *t;
    }
    if (const auto* v = member(object, "revision")) {
        const auto r = plat::json::asUInt64(*v);
        if (!r) return script_error("\"revision\" must be an unsigned integer");
        d.revision = *r;
    }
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
    if (const auto* v = member(object, "length")) {
        const auto l = plat::json::asUInt64(*v);
        if (!l || *l > 0xffffffffu) return script_error("\"length\" must be a 32-bit unsigned integer");
        d.declared_length = static_cast<std::uint32_t>(*l);
    }
    if (const auto* v = member(object, "awaitAck")) {
        const auto b = plat::json::asBool(*v);
        if (!b) return script_error("\"awaitAck\" must be a boolean");
        d.await_ack = *b;
    }
    return d;
}

plat::Result<Step> parse_step(const plat::json::Value& step) {
    using plat::json::member;
    if (!step.is_object() || step.size() != 1) return script_error("a step is an object with one key");
    if (const auto* v = member(step, "deliver")) {
        auto d = parse_delivery(*v);
        if (!d) return d.error();
        return Step(std::move(d).value());
    }
    if (const auto n = number(member(step, "pauseMs"))) {
        if (*n < 0 || *n > 3.6e6) return script_error("\"pauseMs\" out of range");
        return Step(Pause{std::chrono::nanoseconds(static_cast<std::int64_t>(*n * 1e6))});
    }
    if (const auto* v = member(step, "rawHex")) {
        const std::string* s = plat::json::asString(*v);
        const auto bytes = s ? plat::hexDecode(*s) : std::nullopt;
        if (!bytes) return script_error("\"rawHex\" must be hex text");
        return Step(RawBytes{*bytes});
    }
    if (member(step, "close")) return Step(Close{});
    return script_error("unknown step");
}

} // namespace

wire::FrameValues Delivery::default_values() {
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
    values[wire::STYLE_INDEX] = wire_code;
    return *this;
}

Delivery& Delivery::with_default_material() {
    const auto style = wire::style_for_wire_code(values[wire::STYLE_INDEX]);
    const auto material = style ? visualization::material::Material::default_for(*style) : std::nullopt;
    if (!material) return *this;
    values[wire::MATERIAL_FLAG_INDEX] = 1.0f;
    std::copy(material->all_values().begin(), material->all_values().end(),
              values.begin() + wire::MATERIAL_INDEX);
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
    if (index < values.size()) values[index] = value;
    return *this;
}

std::optional<std::uint8_t> style_code_for_name(std::string_view name) {
    for (const auto& [n, code] : STYLE_NAMES)
        if (n == name) return code;
    return std::nullopt;
}

plat::Result<std::vector<Script>> parse_scripts(std::string_view json_text) {
    const auto parsed = plat::json::parse(json_text);
    if (!parsed) return parsed.error();
    const auto* connections = plat::json::member(*parsed, "connections");
    if (!connections || !connections->is_array()) return script_error("\"connections\" must be an array");
    std::vector<Script> scripts;
    for (const auto& steps : *connections) {
        if (!steps.is_array()) return script_error("each connection is an array of steps");
        Script script;
        for (const auto& step : steps) {
            auto parsed_step = parse_step(step);
            if (!parsed_step) return parsed_step.error();
            script.push_back(std::move(parsed_step).value());
        }
        scripts.push_back(std::move(script));
    }
    return scripts;
}

} // namespace cantovela::main_app_sim
