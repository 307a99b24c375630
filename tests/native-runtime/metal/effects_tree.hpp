#pragma once
// Effects trees in temporary folders for the package and cache tests: valid
// manifests for each slot (built from the material schemas), small library
// containers the fake device parses, and log capture of log_line.
//
// The module's interface: native-runtime/metal/effect.hpp (slots, manifest,
// Effect) and native-runtime/metal/pipeline_cache.hpp (BundledPipelines).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native-runtime/metal/effect.hpp"
#include "platform/core/clock.hpp"
#include "platform/gpu/library_container.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::metal::testing {

namespace fs = std::filesystem;

// Every pipeline variant an effect library holds.
inline constexpr PipelineVariant ALL_VARIANTS[] = {
    PipelineVariant::Preview, PipelineVariant::Edge, PipelineVariant::WallpaperPreview,
    PipelineVariant::Wallpaper, PipelineVariant::WallpaperFast};
using Json = nlohmann::ordered_json;

inline constexpr EffectSlot ALL_SLOTS[] = {EffectSlot::LightTrace, EffectSlot::ClassicSpectrum,
                                           EffectSlot::FloatingNotes, EffectSlot::SilkRibbons,
                                           EffectSlot::GlassWave};

// "glass-wave" → "glass_wave".
inline std::string snake(std::string_view id) {
    std::string s(id);
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
}

inline std::string fragment_name(EffectSlot slot, std::string_view variant) {
    return snake(slot_info(slot).effect_id) + "_" + std::string(variant) + "_fragment";
}

// A manifest that loads for the slot: its directory's library, the vertex
// "effect_vertex", four fragments (five for silk-ribbons), the schema's
// parameters.
inline Json valid_manifest(EffectSlot slot) {
    const EffectSlotInfo& info = slot_info(slot);
    Json fragments = Json::object();
    for (const char* variant : {"preview", "edge", "wallpaper_preview", "wallpaper"})
        fragments[variant] = fragment_name(slot, variant);
    if (slot == EffectSlot::SilkRibbons) fragments["wallpaper_fast"] = fragment_name(slot, "wallpaper_fast");
    Json parameters = Json::array();
    for (const auto& s : info.schema().slots) {
        Json defaults = Json::array();
        for (float d : s.defaults)
            defaults.push_back(static_cast<double>(d));
        parameters.push_back(Json{{"id", std::string(s.name)},
                                  {"min", static_cast<double>(s.min)},
                                  {"max", static_cast<double>(s.max)},
                                  {"default", defaults}});
    }
    return Json{{"format", 1},
                {"frame_abi", 2},
                {"id", std::string(info.effect_id)},
                {"name", "Test " + std::string(info.directory_name)},
                {"library", std::string(info.directory_name) + ".metallib"},
                {"vertex", "effect_vertex"},
                {"fragments", fragments},
                {"parameters", parameters}};
}

// The Manifest valid_manifest(slot) describes, built field by field from the
// slot's table row and material schema (not through the reader).
inline Manifest expected_manifest(EffectSlot slot) {
    const EffectSlotInfo& info = slot_info(slot);
    Manifest m;
    m.format = 1;
    m.frame_abi = 2;
    m.id = std::string(info.effect_id);
    m.name = "Test " + std::string(info.directory_name);
    m.library = std::string(info.directory_name) + ".metallib";
    m.vertex = "effect_vertex";
    m.fragments = {fragment_name(slot, "preview"), fragment_name(slot, "edge"),
                   fragment_name(slot, "wallpaper_preview"), fragment_name(slot, "wallpaper"), std::nullopt};
    if (slot == EffectSlot::SilkRibbons) m.fragments.wallpaper_fast = fragment_name(slot, "wallpaper_fast");
    for (const auto& s : info.schema().slots)
        m.parameters.push_back(Parameter{std::string(s.name), s.min, s.max,
                                         std::vector<float>(s.defaults.begin(), s.defaults.end())});
    return m;
}

// A container whose entries have the names given (placeholder SPIR-V words:
// the fake device reads names only).
inline plat::Bytes library_bytes(const std::vector<std::string>& vertices,
                                 const std::vector<std::string>& fragments) {
    const plat::Bytes spirv = {0x03, 0x02, 0x23, 0x07, 0x00, 0x00, 0x01, 0x00, 0, 0,
                               0,    0,    1,    0,    0,    0,    0,    0,    0, 0};
    std::vector<plat::gpu::LibraryEntry> entries;
    for (const auto& name : vertices)
        entries.push_back({plat::gpu::LibraryEntry::Stage::vertex, name, spirv});
    for (const auto& name : fragments)
        entries.push_back({plat::gpu::LibraryEntry::Stage::fragment, name, spirv});
    auto bytes = plat::gpu::encodeLibraryContainer(entries);
    EXPECT_TRUE(bytes.ok());
    return bytes ? *bytes : plat::Bytes{};
}

// The library a manifest asks for: its vertex and every fragment it names.
inline plat::Bytes library_for(const Json& manifest) {
    std::vector<std::string> fragments;
    for (const auto& [key, value] : manifest.at("fragments").items())
        if (value.is_string()) fragments.push_back(value.get<std::string>());
    return library_bytes({manifest.at("vertex").get<std::string>()}, fragments);
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << path;
}

inline void write_file(const fs::path& path, const plat::Bytes& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An effects directory in a temporary folder.
class EffectsTree {
  public:
    EffectsTree() : dir_("effects") { fs::create_directories(root_); }

    const fs::path& root() const { return root_; }
    fs::path package(std::string_view directory) const { return root_ / std::string(directory); }

    // effect.json as given, and no library.
    void write_manifest(std::string_view directory, std::string_view text) const {
        write_file(package(directory) / "effect.json", text);
    }
    // The manifest and the library it names, holding every function it names.
    void write_package(std::string_view directory, const Json& manifest) const {
        write_manifest(directory, manifest.dump(2));
        write_file(package(directory) / manifest.at("library").get<std::string>(), library_for(manifest));
    }
    // A valid package of the slot in its own directory.
    void write_slot(EffectSlot slot) const {
        write_package(slot_info(slot).directory_name, valid_manifest(slot));
    }
    void write_all_slots() const {
        for (EffectSlot slot : ALL_SLOTS)
            write_slot(slot);
    }
    fs::path library_path(EffectSlot slot) const {
        return package(slot_info(slot).directory_name) /
               (std::string(slot_info(slot).directory_name) + ".metallib");
    }

  private:
    cantovela::testing::TempDir dir_;
    fs::path root_ = dir_.path() / "Effects";
};

// A monotonic clock that moves on by `step` every time it is read.
class SteppingClock final : public plat::Clock {
  public:
    explicit SteppingClock(std::int64_t step_ns) : step_(step_ns) {}
    std::int64_t wallNanoseconds() const override { return 0; }
    std::int64_t monotonicNanoseconds() const override { return now_ += step_; }

  private:
    std::int64_t step_;
    mutable std::int64_t now_ = 5'000'000'000;
};

} // namespace cantovela::metal::testing
