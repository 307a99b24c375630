// effect.json text: the JSON reader under its depth cap, the Manifest read
// from the tree, validation against every slot, and f32 conversion from a
// number's text.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.hpp"
#include "native-runtime/metal/effect.hpp"

namespace {

using cantovela::fuzz::require;
namespace metal = cantovela::metal;
using Json = nlohmann::ordered_json;

// Nesting of arrays and objects outside strings; text that parses is well
// formed, so brackets balance.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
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
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

bool finite(const metal::Manifest& m) {
    for (const auto& p : m.parameters) {
        if (!std::isfinite(p.min) || !std::isfinite(p.max)) return false;
        for (float d : p.defaults)
            if (!std::isfinite(d)) return false;
    }
    return true;
}

// The manifest written back as JSON (f32 through their exact double).
std::string written(const metal::Manifest& m) {
    Json fragments = {m.fragments.preview, m.fragments.edge, m.fragments.wallpaper_preview,
                      m.fragments.wallpaper,
                      m.fragments.wallpaper_fast ? Json(*m.fragments.wallpaper_fast) : Json(nullptr)};
    Json parameters = Json::array();
    for (const auto& p : m.parameters) {
        Json defaults = Json::array();
        for (float d : p.defaults)
            defaults.push_back(static_cast<double>(d));
        parameters.push_back({{"id", p.id},
                              {"min", static_cast<double>(p.min)},
                              {"max", static_cast<double>(p.max)},
                              {"default", defaults}});
    }
    return Json{{"format", m.format},     {"frame_abi", m.frame_abi}, {"id", m.id},
                {"name", m.name},         {"library", m.library},     {"vertex", m.vertex},
                {"fragments", fragments}, {"parameters", parameters}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void cantovela::fuzz::effect_manifest(Input data) {
    const std::string_view text = asText(data);

    // A number's text converts like the C library's correctly rounded strtof.
    if (text.size() <= 64) {
        if (const auto value = metal::f32_from_text(text)) {
            const std::string copy(text);
            const float reference = std::strtof(copy.c_str(), nullptr);
            require(*value == reference || (std::isnan(*value) && std::isnan(reference)),
                    "f32 conversion is the nearest f32");
            require(std::signbit(*value) == std::signbit(reference), "f32 conversion keeps the sign");
        }
    }

    auto tree = metal::parse_json(text);
    if (!tree) return;
    require(nesting(text) <= metal::MAX_MANIFEST_DEPTH, "text nested too deeply is refused");
    auto manifest = metal::read_manifest(*tree);
    if (!manifest) return;
    for (std::size_t slot = 0; slot < metal::EFFECT_SLOT_COUNT; ++slot) {
        const auto valid = metal::validate_manifest(*manifest, static_cast<metal::EffectSlot>(slot));
        require(!valid.ok() || manifest->id == metal::EFFECT_SLOTS[slot].effect_id,
                "a valid manifest is its slot's");
    }
    // What is read, written back, reads back the same.
    if (!finite(*manifest)) return;
    auto again = metal::parse_json(written(*manifest));
    require(again.ok(), "a written manifest parses");
    auto reread = metal::read_manifest(*again);
    require(reread.ok() && *reread == *manifest, "a written manifest reads back the same");
}
