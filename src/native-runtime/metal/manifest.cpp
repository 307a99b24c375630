// Reading effect.json: the JSON tree (numbers kept as text), the Manifest
// read from it, and the checks made on a Manifest.

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "native-runtime/metal/effect.hpp"
#include "platform/core/unicode.hpp"

namespace cantovela::metal {
namespace {

plat::Error failure(std::string text) {
    return plat::Error(std::string(kEffectErrorDomain), 0, std::move(text));
}

// Invalid UTF-8 (parser texts may quote the input) becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
    if (plat::unicode::isValidUtf8(text)) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size();)
        plat::unicode::appendUtf8(out, plat::unicode::decodeNext(text, i));
    return out;
}

// " at line L column C" for the byte at offset (1-based line and column; the
// column counts bytes, an offset past the end stands one column after it).
std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The offset of the first bracket that opens level `level` (1 for the
// outermost), outside strings; text.size() when there is none.
std::size_t offset_of_level(std::string_view text, std::size_t level) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth == level) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

// Builds a JsonValue tree from the parser's events.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    JsonValue root;
    bool too_deep = false;
    std::string error;            // the parser's description
    std::size_t error_offset = 0; // bytes read when it stopped

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::boolean;
        v.boolean = value;
        return put(std::move(v));
    }
    bool number_integer(number_integer_t value) override { return number(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(std::to_string(value)); }
    bool number_float(number_float_t, const string_t& text) override { return number(text); }
    bool string(string_t& value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::string;
        v.text = std::move(value);
        return put(std::move(v));
    }
    bool binary(binary_t&) override { return false; } // never produced from JSON text
    bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        JsonValue& object = *frame.node;
        const auto [it, inserted] = frame.index.try_emplace(key, object.members.size());
        if (inserted) {
            object.members.push_back(JsonMember{std::move(key), JsonValue{}});
            pending_ = &object.members.back().value;
        } else {
            // A repeated key keeps its place and takes the new value.
            pending_ = &object.members[it->second].value;
            *pending_ = JsonValue{};
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& ex) override {
        // A number beyond the double range; the position is its first character.
        if (ex.id == NUMBER_OVERFLOW) {
            error = "number out of range";
            error_offset = position >= token.size() ? position - token.size() : 0;
            return false;
        }
        // "[json.exception.parse_error.N] parse error at line L, column C: what"
        std::string_view what = ex.what();
        if (const auto at = what.find("parse error"); at != std::string_view::npos) {
            if (const auto colon = what.find(": ", at); colon != std::string_view::npos)
                what.remove_prefix(colon + 2);
        }
        error = std::string(what);
        error_offset = position > 0 ? position - 1 : 0;
        return false;
    }

  private:
    // The parser's exception id for a number it cannot hold in a double.
    static constexpr int NUMBER_OVERFLOW = 406;

    struct Frame {
        JsonValue* node;
        std::unordered_map<std::string, std::size_t> index; // objects: key → member position
    };

    // Where the next value goes.
    JsonValue* slot() {
        if (frames_.empty()) return &root;
        JsonValue& parent = *frames_.back().node;
        if (parent.kind == JsonValue::Kind::array) {
            parent.items.emplace_back();
            return &parent.items.back();
        }
        return pending_;
    }
    bool put(JsonValue value) {
        *slot() = std::move(value);
        return true;
    }
    bool number(std::string text) {
        JsonValue v;
        v.kind = JsonValue::Kind::number;
        v.text = std::move(text);
        return put(std::move(v));
    }
    bool open(JsonValue::Kind kind) {
        if (frames_.size() >= MAX_MANIFEST_DEPTH) {
            too_deep = true;
            return false;
        }
        JsonValue* node = slot();
        node->kind = kind;
        frames_.push_back(Frame{node, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    JsonValue* pending_ = nullptr;
};

// ---- Reading a Manifest from the tree ---------------------------------------

bool is_integer_text(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

// The "unexpected" half of a type error.
std::string describe(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::null:
        return "null";
    case JsonValue::Kind::boolean:
        return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JsonValue::Kind::number:
        return (is_integer_text(v.text) ? "integer `" : "floating point `") + v.text + "`";
    case JsonValue::Kind::string:
        return "string \"" + v.text + "\"";
    case JsonValue::Kind::array:
        return "sequence";
    case JsonValue::Kind::object:
        return "map";
    }
    return "value";
}

// " in `field`" naming where a member sits; nothing at the top level.
std::string in_field(std::string_view field) {
    return field.empty() ? std::string() : " in `" + std::string(field) + "`";
}

plat::Error type_error(const JsonValue& v, std::string_view expected, std::string_view field) {
    return failure("invalid type: " + describe(v) + ", expected " + std::string(expected) + in_field(field));
}

plat::Error length_error(std::size_t length, std::string_view expected, std::string_view field) {
    return failure("invalid length " + std::to_string(length) + ", expected " + std::string(expected) +
                   in_field(field));
}

plat::Error missing_field(std::string_view key, std::string_view field) {
    return failure("missing field `" + std::string(key) + "`" + in_field(field));
}

std::string child_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

plat::Result<std::string> read_string(const JsonValue& v, std::string_view field) {
    if (v.kind != JsonValue::Kind::string) return type_error(v, "a string", field);
    return v.text;
}

plat::Result<std::uint32_t> read_u32(const JsonValue& v, std::string_view field) {
    if (v.kind != JsonValue::Kind::number || !is_integer_text(v.text)) return type_error(v, "u32", field);
    std::uint32_t value = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last)
        return failure("invalid value: integer `" + v.text + "`, expected u32" + in_field(field));
    return value;
}

plat::Result<float> read_f32(const JsonValue& v, std::string_view field) {
    if (v.kind == JsonValue::Kind::number)
        if (const auto value = f32_from_text(v.text)) return *value;
    return type_error(v, "f32", field);
}

plat::Result<std::vector<float>> read_f32_sequence(const JsonValue& v, std::string_view field) {
    if (v.kind != JsonValue::Kind::array) return type_error(v, "a sequence", field);
    std::vector<float> values;
    values.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        auto value = read_f32(v.items[i], std::string(field) + "[" + std::to_string(i) + "]");
        if (!value) return value.error();
        values.push_back(*value);
    }
    return values;
}

// A required member of an object.
plat::Result<const JsonValue*> required(const JsonValue& object, std::string_view key,
                                        std::string_view field) {
    const JsonValue* v = object.member(key);
    if (!v) return missing_field(key, field);
    return v;
}

plat::Result<Fragments> read_fragments(const JsonValue& v) {
    constexpr std::string_view field = "fragments";
    constexpr std::string_view keys[] = {"preview", "edge", "wallpaper_preview", "wallpaper",
                                         "wallpaper_fast"};
    // The five values in order; the fifth may be absent.
    const JsonValue* values[5] = {};
    if (v.kind == JsonValue::Kind::object) {
        for (std::size_t i = 0; i < 5; ++i) {
            values[i] = v.member(keys[i]);
            if (!values[i] && i < 4) return missing_field(keys[i], field);
        }
    } else if (v.kind == JsonValue::Kind::array) {
        if (v.items.size() != 5)
            return length_error(v.items.size(), "struct Fragments with 5 elements", field);
        for (std::size_t i = 0; i < 5; ++i)
            values[i] = &v.items[i];
    } else {
        return type_error(v, "struct Fragments", field);
    }
    Fragments fragments;
    std::string* targets[4] = {&fragments.preview, &fragments.edge, &fragments.wallpaper_preview,
                               &fragments.wallpaper};
    for (std::size_t i = 0; i < 4; ++i) {
        auto name = read_string(*values[i], child_path(field, keys[i]));
        if (!name) return name.error();
        *targets[i] = std::move(*name);
    }
    if (values[4] && values[4]->kind != JsonValue::Kind::null) {
        auto name = read_string(*values[4], child_path(field, keys[4]));
        if (!name) return name.error();
        fragments.wallpaper_fast = std::move(*name);
    }
    return fragments;
}

plat::Result<Parameter> read_parameter(const JsonValue& v, std::size_t index) {
    const std::string field = "parameters[" + std::to_string(index) + "]";
    constexpr std::string_view keys[] = {"id", "min", "max", "default"};
    const JsonValue* values[4] = {};
    if (v.kind == JsonValue::Kind::object) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto member = required(v, keys[i], field);
            if (!member) return member.error();
            values[i] = *member;
        }
    } else if (v.kind == JsonValue::Kind::array) {
        if (v.items.size() != 4)
            return length_error(v.items.size(), "struct Parameter with 4 elements", field);
        for (std::size_t i = 0; i < 4; ++i)
            values[i] = &v.items[i];
    } else {
        return type_error(v, "struct Parameter", field);
    }
    Parameter parameter;
    auto id = read_string(*values[0], child_path(field, keys[0]));
    if (!id) return id.error();
    parameter.id = std::move(*id);
    auto min = read_f32(*values[1], child_path(field, keys[1]));
    if (!min) return min.error();
    parameter.min = *min;
    auto max = read_f32(*values[2], child_path(field, keys[2]));
    if (!max) return max.error();
    parameter.max = *max;
    auto defaults = read_f32_sequence(*values[3], child_path(field, keys[3]));
    if (!defaults) return defaults.error();
    parameter.defaults = std::move(*defaults);
    return parameter;
}

// The decimal order of magnitude of a JSON number's text (the exponent of its
// first significant digit), saturated; INT64_MIN for zero.
std::int64_t decimal_magnitude(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::min(); // position of the first non-zero digit
    std::int64_t integer_digits = 0;
    bool fraction = false;
    std::int64_t position = 0; // digits seen so far, integer and fraction
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (!fraction) ++integer_digits;
        if (c != '0' && first == std::numeric_limits<std::int64_t>::min()) first = position;
        ++position;
    }
    if (first == std::numeric_limits<std::int64_t>::min()) return first;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return integer_digits - 1 - first + exponent;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(plat::unicode::decodeNext(text, i))) return false;
    return true;
}

// One plain file name "<stem>.metallib" with a non-empty stem. A NUL byte
// is refused: the name would open a different file than it reads.
bool is_library_file_name(std::string_view library) {
    if (library.empty() || library == "." || library == "..") return false;
    if (library.find('/') != std::string_view::npos || library.find('\0') != std::string_view::npos)
        return false;
    const auto dot = library.rfind('.');
    return dot != std::string_view::npos && dot > 0 && library.substr(dot + 1) == "metallib";
}

} // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
    if (kind != Kind::object) return nullptr;
    for (const JsonMember& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

plat::Result<JsonValue> parse_json(std::string_view text) {
    // The parser takes a NUL byte for the end of the text; none may appear in
    // JSON text, inside strings or out.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return failure("invalid character NUL" + position_suffix(text, nul));
    TreeBuilder builder;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                           nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return failure(valid_utf8(e.what()));
    }
    if (parsed) return std::move(builder.root);
    if (builder.too_deep) {
        return failure("recursion limit exceeded" +
                       position_suffix(text, offset_of_level(text, MAX_MANIFEST_DEPTH + 1)));
    }
    if (builder.error.empty()) return failure("invalid JSON");
    return failure(valid_utf8(builder.error) + position_suffix(text, builder.error_offset));
}

std::optional<float> f32_from_text(std::string_view text) {
    // A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t integer_start = i;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (integer_digits > 1 && text[integer_start] == '0')) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Beyond the f32 range: rounds to infinity when large, to zero when tiny.
    const bool negative = text.starts_with('-');
    if (decimal_magnitude(text) >= 0)
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return negative ? -0.0f : 0.0f;
}

plat::Result<Manifest> read_manifest(const JsonValue& tree) {
    if (tree.kind != JsonValue::Kind::object) return type_error(tree, "struct Manifest", "");
    Manifest manifest;

    const auto string_field = [&](std::string_view key, std::string& out) -> plat::Result<void> {
        auto v = required(tree, key, "");
        if (!v) return v.error();
        auto text = read_string(**v, key);
        if (!text) return text.error();
        out = std::move(*text);
        return plat::success();
    };
    const auto u32_field = [&](std::string_view key, std::uint32_t& out) -> plat::Result<void> {
        auto v = required(tree, key, "");
        if (!v) return v.error();
        auto value = read_u32(**v, key);
        if (!value) return value.error();
        out = *value;
        return plat::success();
    };

    if (auto r = u32_field("format", manifest.format); !r) return r.error();
    if (auto r = u32_field("frame_abi", manifest.frame_abi); !r) return r.error();
    if (auto r = string_field("id", manifest.id); !r) return r.error();
    if (auto r = string_field("name", manifest.name); !r) return r.error();
    if (auto r = string_field("library", manifest.library); !r) return r.error();
    if (auto r = string_field("vertex", manifest.vertex); !r) return r.error();

    auto fragments_value = required(tree, "fragments", "");
    if (!fragments_value) return fragments_value.error();
    auto fragments = read_fragments(**fragments_value);
    if (!fragments) return fragments.error();
    manifest.fragments = std::move(*fragments);

    auto parameters_value = required(tree, "parameters", "");
    if (!parameters_value) return parameters_value.error();
    const JsonValue& parameters = **parameters_value;
    if (parameters.kind != JsonValue::Kind::array) return type_error(parameters, "a sequence", "parameters");
    manifest.parameters.reserve(parameters.items.size());
    for (std::size_t i = 0; i < parameters.items.size(); ++i) {
        auto parameter = read_parameter(parameters.items[i], i);
        if (!parameter) return parameter.error();
        manifest.parameters.push_back(std::move(*parameter));
    }
    return manifest;
}

plat::Result<void> validate_manifest(const Manifest& manifest, EffectSlot slot) {
    const EffectSlotInfo& info = slot_info(slot);
    const auto& schema = info.schema();
    const bool valid = is_library_file_name(manifest.library) && manifest.id == info.effect_id &&
                       manifest.format == 1 && manifest.frame_abi == 2 && !is_blank(manifest.name) &&
                       manifest.parameters.size() == schema.slots.size() &&
                       parameters_match(manifest.parameters, schema.slots);
    if (!valid) return failure(std::string(UNSUPPORTED_MANIFEST));
    return plat::success();
}

bool parameters_match(std::span<const Parameter> parameters,
                      std::span<const visualization::material::MaterialSlot> material_slots) {
    if (parameters.size() != material_slots.size()) return false;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Parameter& p = parameters[i];
        const auto& s = material_slots[i];
        if (p.id != s.name || !(p.min == s.min) || !(p.max == s.max) ||
            p.defaults.size() != s.defaults.size())
            return false;
        for (std::size_t k = 0; k < p.defaults.size(); ++k)
            if (!(p.defaults[k] == s.defaults[k])) return false;
    }
    return true;
}

} // namespace cantovela::metal
