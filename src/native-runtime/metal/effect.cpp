#include "native-runtime/metal/effect.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/core/file_io.hpp"
#include "platform/core/log.hpp"
#include "platform/core/unicode.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::metal {
namespace {

namespace fs = std::filesystem;

plat::Error failure(std::string text) {
    return plat::Error(std::string(kEffectErrorDomain), 0, std::move(text));
}

std::string system_text(int err) {
    char buffer[256];
    return ::strerror_r(err, buffer, sizeof buffer);
}

// The text of an error from a file read or the device: the system's text for
// a POSIX error at its root, else its own description.
std::string error_text(const plat::Error& error, std::size_t cap) {
    const plat::Error& root = error.root();
    if (root.domain == plat::kPosixErrorDomain) {
        if (root.code == EFBIG) return "the file is larger than " + std::to_string(cap) + " bytes";
        return system_text(static_cast<int>(root.code));
    }
    return error.description.empty() ? root.description : error.description;
}

std::string discover_failure(const EffectSlotInfo& info, const fs::path& directory, std::string_view why) {
    return "Cannot discover " + std::string(info.effect_id) + " in " + directory.string() + ": " +
           std::string(why);
}

// Milliseconds from start to now, never negative, with one decimal.
std::string elapsed_ms(const plat::Clock& clock, std::int64_t start) {
    const std::int64_t ns = clock.monotonicNanoseconds() - start;
    const double ms = ns > 0 ? static_cast<double>(ns / 1'000'000'000) * 1000.0 +
                                   static_cast<double>(ns % 1'000'000'000) / 1e9 * 1000.0
                             : 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

} // namespace

std::optional<EffectSlot> slot_for_style(std::size_t style) {
    switch (style) {
    case 0:
        return EffectSlot::GlassWave;
    case 1:
        return EffectSlot::SilkRibbons;
    case 2:
        return EffectSlot::ClassicSpectrum;
    case 3:
        return EffectSlot::FloatingNotes;
    case 4:
        return EffectSlot::LightTrace;
    default:
        return std::nullopt;
    }
}

const std::string* Fragments::name_for(PipelineVariant variant) const {
    switch (variant) {
    case PipelineVariant::Preview:
        return &preview;
    case PipelineVariant::Edge:
        return &edge;
    case PipelineVariant::WallpaperPreview:
        return &wallpaper_preview;
    case PipelineVariant::Wallpaper:
        return &wallpaper;
    case PipelineVariant::WallpaperFast:
        return wallpaper_fast ? &*wallpaper_fast : nullptr;
    }
    return nullptr;
}

fs::path bundle_directory() {
    return plat::Bundle::main()->path() / "Contents" / "Resources" / "Effects";
}

void log_line(std::string_view text) {
    if (plat::unicode::isValidUtf8(text)) {
        plat::logLine(text);
        return;
    }
    // The system log takes text: bytes that are not UTF-8 show as U+FFFD.
    std::string valid;
    for (std::size_t i = 0; i < text.size();)
        plat::unicode::appendUtf8(valid, plat::unicode::decodeNext(text, i));
    plat::logLine(valid);
}

plat::gpu::RenderPipelineDescriptor pipeline_descriptor(std::shared_ptr<plat::gpu::Function> vertex,
                                                        std::shared_ptr<plat::gpu::Function> fragment) {
    plat::gpu::RenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = std::move(vertex);
    descriptor.fragmentFunction = std::move(fragment);
    descriptor.colorPixelFormat = plat::gpu::PixelFormat::bgra8Unorm;
    return descriptor;
}

plat::Result<Effect> Effect::load(plat::gpu::Device& device, const fs::path& effects_directory,
                                  EffectSlot slot, const plat::Clock& clock) {
    const std::int64_t start = clock.monotonicNanoseconds();
    const EffectSlotInfo& info = slot_info(slot);

    UniqueDir dir(::opendir(effects_directory.c_str()));
    if (!dir) return failure(discover_failure(info, effects_directory, system_text(errno)));

    struct Candidate {
        fs::path package;
        Manifest manifest;
    };
    std::optional<Candidate> candidate;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return failure(discover_failure(info, effects_directory, system_text(errno)));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;

        const fs::path package = effects_directory / name;
        const fs::path description = package / "effect.json";
        struct stat st {};
        if (::stat(description.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

        // Only the slot's own directory reports a package it cannot read.
        const bool own_directory = name == info.directory_name;
        auto text = plat::readFile(description, MAX_MANIFEST_BYTES);
        if (!text) {
            if (own_directory)
                return failure("Cannot read " + description.string() + ": " +
                               error_text(text.error(), MAX_MANIFEST_BYTES));
            continue;
        }
        auto tree = parse_json(*text);
        if (!tree) {
            if (own_directory)
                return failure("Cannot read " + description.string() + ": " + tree.error().description);
            continue;
        }
        const JsonValue* id = tree->member("id");
        if (!id || id->kind != JsonValue::Kind::string || id->text != info.effect_id) continue;

        auto manifest = read_manifest(*tree);
        if (!manifest)
            return failure("Cannot read " + description.string() + ": " + manifest.error().description);
        if (candidate) return failure(discover_failure(info, effects_directory, "duplicate effect IDs"));
        candidate = Candidate{package, std::move(*manifest)};
    }
    dir.reset();

    if (!candidate) return failure(discover_failure(info, effects_directory, "effect.json is missing"));
    if (auto valid = validate_manifest(candidate->manifest, slot); !valid)
        return failure(discover_failure(info, effects_directory, UNSUPPORTED_MANIFEST));

    fs::path library_path = candidate->package / candidate->manifest.library;
    if (!plat::unicode::isValidUtf8(library_path.native()))
        return failure(discover_failure(info, effects_directory, "invalid resource path"));

    // The device reads the file; one larger than the cap is refused first.
    struct stat st {};
    if (::stat(library_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > MAX_LIBRARY_BYTES) {
        return failure("Cannot load " + library_path.string() + ": the file is larger than " +
                       std::to_string(MAX_LIBRARY_BYTES) + " bytes");
    }
    auto library = device.newLibrary(library_path);
    if (!library)
        return failure("Cannot load " + library_path.string() + ": " +
                       error_text(library.error(), MAX_LIBRARY_BYTES));
    if (!*library) return failure("Cannot load " + library_path.string() + ": no library was made");

    const Manifest& manifest = candidate->manifest;
    log_line("Cantovela loaded " + manifest.name + " effect package (" + manifest.id + ") from " +
             library_path.string() + " in " + elapsed_ms(clock, start) + " ms");
    return Effect(std::move(candidate->manifest), std::move(library_path), std::move(*library));
}

plat::Result<std::shared_ptr<plat::gpu::RenderPipelineState>>
Effect::pipeline(plat::gpu::Device& device, PipelineVariant variant, const plat::Clock& clock) const {
    const std::string* fragment_name = manifest_.fragments.name_for(variant);
    if (!fragment_name) return failure("No fast wallpaper function declared in " + library_path_.string());

    const std::int64_t start = clock.monotonicNanoseconds();
    auto vertex = metal_library_->newFunction(manifest_.vertex);
    if (!vertex)
        return failure("Missing Metal function " + manifest_.vertex + " in " + library_path_.string());
    auto fragment = metal_library_->newFunction(*fragment_name);
    if (!fragment)
        return failure("Missing Metal function " + *fragment_name + " in " + library_path_.string());

    auto state = device.newRenderPipelineState(pipeline_descriptor(std::move(vertex), std::move(fragment)));
    if (!state) {
        return failure("Cannot create " + *fragment_name + " from " + library_path_.string() + ": " +
                       error_text(state.error(), 0));
    }
    if (!*state) {
        return failure("Cannot create " + *fragment_name + " from " + library_path_.string() +
                       ": no pipeline state was made");
    }
    log_line("Cantovela created " + *fragment_name + " from " + library_path_.string() + " in " +
             elapsed_ms(clock, start) + " ms");
    return std::move(*state);
}

} // namespace cantovela::metal
