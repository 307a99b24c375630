#pragma once
// Effect packages: the five effect slots, the "effect.json" description with
// every check made on it, and Effect::load, which finds the package of one
// slot under the effects directory, validates it and loads its library.
//
// Failures are returned as plat::Error values in kEffectErrorDomain whose
// description is the whole message ("Cannot read ...: ...").

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-runtime/visualization/material.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/gpu/gpu.hpp"

namespace cantovela::metal {

inline constexpr std::string_view kEffectErrorDomain = "cantovela.metal";

// Caps on what is read from a package.
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{1} << 20; // effect.json
inline constexpr std::size_t MAX_LIBRARY_BYTES = std::size_t{64} << 20; // the library file
// Arrays and objects nested inside one another in effect.json.
inline constexpr std::size_t MAX_MANIFEST_DEPTH = 127;

enum class EffectSlot : std::uint8_t {
    LightTrace = 0,
    ClassicSpectrum = 1,
    FloatingNotes = 2,
    SilkRibbons = 3,
    GlassWave = 4
};
inline constexpr std::size_t EFFECT_SLOT_COUNT = 5;

// Which fragment function of a package a pipeline uses.
enum class PipelineVariant : std::uint8_t {
    Preview = 0,
    Edge = 1,
    WallpaperPreview = 2,
    Wallpaper = 3,
    WallpaperFast = 4
};
inline constexpr std::size_t PIPELINE_VARIANT_COUNT = 5;

struct EffectSlotInfo {
    std::string_view effect_id;      // compared with the manifest's "id"
    std::string_view directory_name; // the package directory the slot's package normally sits in
    std::size_t material_style;      // style index of the slot's material schema

    const visualization::material::MaterialSchema& schema() const {
        return *visualization::material::schema_for(material_style);
    }
};

// Indexed by EffectSlot.
inline constexpr std::array<EffectSlotInfo, EFFECT_SLOT_COUNT> EFFECT_SLOTS = {{
    {"light-trace", "LightTrace", 4},
    {"classic-spectrum", "ClassicSpectrum", 2},
    {"floating-notes", "FloatingNotes", 3},
    {"silk-ribbons", "SilkRibbons", 1},
    {"glass-wave", "GlassWave", 0},
}};

inline const EffectSlotInfo& slot_info(EffectSlot slot) {
    return EFFECT_SLOTS[static_cast<std::size_t>(slot)];
}

// The effect slot that draws a style (0 → GlassWave ... 4 → LightTrace);
// nothing for a style above 4.
std::optional<EffectSlot> slot_for_style(std::size_t style);

// The fragment function names of a package, one per pipeline variant.
struct Fragments {
    std::string preview;
    std::string edge;
    std::string wallpaper_preview;
    std::string wallpaper;
    std::optional<std::string> wallpaper_fast;

    // The name for a variant; nothing for WallpaperFast when not declared.
    const std::string* name_for(PipelineVariant variant) const;

    friend bool operator==(const Fragments&, const Fragments&) = default;
};

// One declared material parameter ("default" in the file).
struct Parameter {
    std::string id;
    float min = 0.0f;
    float max = 0.0f;
    std::vector<float> defaults;

    friend bool operator==(const Parameter&, const Parameter&) = default;
};

// The contents of one effect.json.
struct Manifest {
    std::uint32_t format = 0;
    std::uint32_t frame_abi = 0;
    std::string id;
    std::string name;
    std::string library;
    std::string vertex;
    Fragments fragments;
    std::vector<Parameter> parameters;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct JsonMember;

// A JSON value read from effect.json: numbers keep their text, so that they
// convert to f32 and u32 from what was written. Objects hold each key once
// (a repeated key keeps its last value), in first-seen order.
struct JsonValue {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::string text; // a string's value, or a number's text as written
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    // The member of an object; null when absent or not an object.
    const JsonValue* member(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Parses one JSON text: exactly one value followed by whitespace only, at
// most MAX_MANIFEST_DEPTH nested arrays and objects. The error's description
// is the reader's text with " at line L column C" when the position is known.
plat::Result<JsonValue> parse_json(std::string_view text);

// Reads a Manifest from a parsed tree. Type mismatches name the expected kind
// ("a string", "a sequence", "u32", "f32", "struct Fragments",
// "struct Parameter", "struct Fragments with 5 elements",
// "struct Parameter with 4 elements").
plat::Result<Manifest> read_manifest(const JsonValue& tree);

// The text converted to the nearest f32 (not through a double); nothing when
// it is not a JSON number.
std::optional<float> f32_from_text(std::string_view text);

inline constexpr std::string_view UNSUPPORTED_MANIFEST = "unsupported effect description or frame layout";

// Success, or UNSUPPORTED_MANIFEST in kEffectErrorDomain.
plat::Result<void> validate_manifest(const Manifest& manifest, EffectSlot slot);

// Whether both sequences have the same length and every pair is equal: id
// and slot name byte for byte, min/max/defaults as f32 (NaN never equal).
bool parameters_match(std::span<const Parameter> parameters,
                      std::span<const visualization::material::MaterialSlot> material_slots);

// The effects directory: the main bundle's path joined with
// "Contents/Resources/Effects".
std::filesystem::path bundle_directory();

// Writes one line to the system log (NSLog "%@" with the text).
void log_line(std::string_view text);

// The render pipeline descriptor of two functions: colour attachment 0 in
// BGRA8Unorm, blending off, nothing else set.
plat::gpu::RenderPipelineDescriptor pipeline_descriptor(std::shared_ptr<plat::gpu::Function> vertex,
                                                        std::shared_ptr<plat::gpu::Function> fragment);

// A loaded package: its manifest, the path of its library file and the
// library made from it on a device.
class Effect {
  public:
    // Finds, validates and loads the package of `slot` under
    // effects_directory; writes the load line through log_line on success and
    // nothing on failure. The clock times the load.
    static plat::Result<Effect> load(plat::gpu::Device& device,
                                     const std::filesystem::path& effects_directory, EffectSlot slot,
                                     const plat::Clock& clock = plat::systemClock());

    // Builds the pipeline of one variant (vertex function and the variant's
    // fragment function); writes the build line through log_line on success.
    plat::Result<std::shared_ptr<plat::gpu::RenderPipelineState>>
    pipeline(plat::gpu::Device& device, PipelineVariant variant,
             const plat::Clock& clock = plat::systemClock()) const;

    const Manifest& manifest() const { return manifest_; }
    const std::filesystem::path& library_path() const { return library_path_; }
    const std::shared_ptr<plat::gpu::Library>& metal_library() const { return metal_library_; }

  private:
    Effect(Manifest manifest, std::filesystem::path library_path, std::shared_ptr<plat::gpu::Library> library)
        : manifest_(std::move(manifest)), library_path_(std::move(library_path)),
          metal_library_(std::move(library)) {}

    Manifest manifest_;
    std::filesystem::path library_path_;
    std::shared_ptr<plat::gpu::Library> metal_library_;
};

} // namespace cantovela::metal
