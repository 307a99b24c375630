#pragma once
// A renderer on a device (the recording fake or the real one), a Metal layer
// and a feed whose frames the test hands to a real data server one at a
// time, with the shared manual clock of FeedRig (so a frame stays fresh
// until the test moves the clock).

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "native-runtime/metal/effect.hpp"
#include "native-runtime/visualization/material.hpp"
#include "native-runtime/visualization/render.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"
#include "platform/gpu/fake_device.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/machine/bundle.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::wallpaper_runtime::testing {

using visualization::render::Uniforms;

// Function names of the test packages: "effect_vertex" and
// "<Dir>_<variant>" fragments.
inline std::string fragment_name(metal::EffectSlot slot, std::string_view variant) {
    return std::string(metal::slot_info(slot).directory_name) + "_" + std::string(variant);
}

inline std::string f32_text(float v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// The effect.json of a slot, its parameters from the material schema.
inline std::string manifest_text(metal::EffectSlot slot, bool fast) {
    const metal::EffectSlotInfo& info = metal::slot_info(slot);
    std::string text = "{\"format\": 1, \"frame_abi\": 2, \"id\": \"" + std::string(info.effect_id) +
                       "\", \"name\": \"Test " + std::string(info.directory_name) + "\", \"library\": \"" +
                       std::string(info.directory_name) + ".metallib\", \"vertex\": \"effect_vertex\", " +
                       "\"fragments\": {\"preview\": \"" + fragment_name(slot, "preview") +
                       "\", \"edge\": \"" + fragment_name(slot, "edge") + "\", \"wallpaper_preview\": \"" +
                       fragment_name(slot, "wallpaper_preview") + "\", \"wallpaper\": \"" +
                       fragment_name(slot, "wallpaper") + "\"";
    if (fast) text += ", \"wallpaper_fast\": \"" + fragment_name(slot, "wallpaper_fast") + "\"";
    text += "}, \"parameters\": [";
    bool first_slot = true;
    for (const auto& s : info.schema().slots) {
        text += first_slot ? "" : ", ";
        first_slot = false;
        text += "{\"id\": \"" + std::string(s.name) + "\", \"min\": " + f32_text(s.min) +
                ", \"max\": " + f32_text(s.max) + ", \"default\": [";
        for (std::size_t i = 0; i < s.defaults.size(); ++i)
            text += (i ? ", " : "") + f32_text(s.defaults[i]);
        text += "]}";
    }
    return text + "]}";
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An extension bundle in a temporary folder for the fake device: the default
// library and the five packages (each optional; only silk-ribbons declares a
// fast variant), their libraries scripted on the device.
struct FakeBundleOptions {
    std::array<bool, metal::EFFECT_SLOT_COUNT> packages{true, true, true, true, true};
    bool default_library = true;
};

inline std::filesystem::path write_fake_bundle(const std::filesystem::path& root,
                                               plat::gpu::FakeDevice& device,
                                               const FakeBundleOptions& options = {}) {
    const std::filesystem::path bundle = root / "CantovelaWallpaperExtension.appex";
    const std::filesystem::path resources = bundle / "Contents" / "Resources";
    std::filesystem::create_directories(resources / "Effects");
    if (options.default_library) {
        write_file(resources / "default.metallib", "TGML");
        device.setLibraryFunctions(resources / "default.metallib",
                                   {std::string(BASE_VERTEX_FUNCTION), std::string(BASE_FRAGMENT_FUNCTION)});
    }
    for (std::size_t s = 0; s < metal::EFFECT_SLOT_COUNT; ++s) {
        if (!options.packages[s]) continue;
        const auto slot = static_cast<metal::EffectSlot>(s);
        const bool fast = slot == metal::EffectSlot::SilkRibbons;
        const std::string dir(metal::slot_info(slot).directory_name);
        const std::filesystem::path package = resources / "Effects" / dir;
        write_file(package / "effect.json", manifest_text(slot, fast));
        write_file(package / (dir + ".metallib"), "TGML");
        std::vector<std::string> names = {"effect_vertex"};
        for (std::string_view v : {"preview", "edge", "wallpaper_preview", "wallpaper", "wallpaper_fast"})
            names.push_back(fragment_name(slot, v));
        device.setLibraryFunctions(package / (dir + ".metallib"), names);
    }
    return bundle;
}

// The frame driver: a data server playing the steps the test queues, and
// the rig's feed holding a permit for it.
class FrameDriver : public FeedRig {
  public:
    ~FrameDriver() { queue_->close(); }

    bool start_frames() {
        sim::DataServer::Options options;
        options.socket_path = socket_;
        options.source_for = [queue = queue_](std::size_t, const wire::FeedHello&) {
            return queue->source();
        };
        options.clock = &clock_;
        options.sleeper = &server_gate_;
        auto server = sim::DataServer::start(std::move(options));
        if (!server) {
            ADD_FAILURE() << server.error().debugDescription();
            return false;
        }
        server_ = std::move(server).value();
        grant();
        return true;
    }

    // Sends the delivery as the next frame and waits until the feed holds it.
    bool show(sim::Delivery delivery) {
        delivery.sequence = ++sequence_;
        delivery.revision = sequence_;
        // Every delivery carries its now-playing payload.
        if (delivery.payload.empty()) delivery.payload = "{}";
        queue_->push(std::move(delivery));
        const std::uint64_t wanted = sequence_;
        const bool shown = cantovela::testing::eventually([&] {
            const auto frame = feed().latest_frame();
            return frame && frame->sequence == wanted;
        });
        if (!shown) ADD_FAILURE() << "frame " << wanted << " never arrived";
        return shown;
    }

    // The stored frame goes stale: no frame from now until the next one.
    void stop_frames() { clock_.advance(std::chrono::milliseconds(751)); }

  private:
    std::shared_ptr<sim::StepQueue> queue_ = sim::StepQueue::make();
    std::uint64_t sequence_ = 0;
};

// A delivery of a style (wire code) with every band at `level`, not mirrored,
// not held.
inline sim::Delivery frame_of(std::uint8_t wire_style, float level = 0.5f) {
    sim::Delivery d;
    d.with_style(wire_style).with_mirror(false).with_held(false);
    for (std::size_t i = 0; i < wire::BAND_COUNT; ++i)
        d.with_value(wire::BANDS_INDEX + i, level);
    return d;
}

// The uniform block a recorded pass was given.
inline std::optional<Uniforms> block_of(const plat::gpu::FakeRenderPass& pass) {
    for (const auto& c : pass.commands) {
        if (c.kind != plat::gpu::FakeCommand::Kind::setFragmentBytes) continue;
        if (c.bytes.size() != Uniforms::BYTE_SIZE || c.index != 0) return std::nullopt;
        Uniforms block;
        std::memcpy(block.values.data(), c.bytes.data(), Uniforms::BYTE_SIZE);
        return block;
    }
    return std::nullopt;
}

// The first command of a kind in a recorded pass, or null.
inline const plat::gpu::FakeCommand* command_of(const plat::gpu::FakeRenderPass& pass,
                                                plat::gpu::FakeCommand::Kind kind) {
    for (const auto& c : pass.commands)
        if (c.kind == kind) return &c;
    return nullptr;
}
// Not for a temporary pass: the command would point into it.
const plat::gpu::FakeCommand* command_of(const plat::gpu::FakeRenderPass&& pass,
                                         plat::gpu::FakeCommand::Kind kind) = delete;

} // namespace cantovela::wallpaper_runtime::testing
