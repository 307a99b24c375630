// metallib-pack: writes a ".metallib" library container from compiled SPIR-V
// entry points.
// Usage: metallib-pack OUTPUT (vertex|fragment NAME FILE.spv)...
//        metallib-pack --help
// Each triple is one entry: its stage, the entry point name the pipeline
// asks for (the SPIR-V's own entry point) and the SPIR-V file. Entries keep
// the order given. The output is replaced atomically.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/gpu/library_container.hpp"

namespace {

namespace gpu = plat::gpu;

constexpr const char* kUsage = "usage: metallib-pack OUTPUT (vertex|fragment NAME FILE.spv)...\n"
                               "       metallib-pack --help\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // No option is taken: an OUTPUT starting with "-" is one mistyped.
    if (argc < 5 || (argc - 2) % 3 != 0 || argv[1][0] == '-') return usage();
    const std::filesystem::path output = argv[1];
    std::vector<gpu::LibraryEntry> entries;
    for (int i = 2; i + 2 < argc; i += 3) {
        const std::string_view stage = argv[i];
        gpu::LibraryEntry entry{};
        if (stage == "vertex") {
            entry.stage = gpu::LibraryEntry::Stage::vertex;
        } else if (stage == "fragment") {
            entry.stage = gpu::LibraryEntry::Stage::fragment;
        } else {
            std::fprintf(stderr, "metallib-pack: unknown stage %s\n", argv[i]);
            return usage();
        }
        entry.name = argv[i + 1];
        auto spirv = plat::readFileBytes(argv[i + 2], gpu::kMaxSpirvBytes);
        if (!spirv) {
            std::fprintf(stderr, "metallib-pack: cannot read %s: %s\n", argv[i + 2],
                         spirv.error().debugDescription().c_str());
            return 1;
        }
        entry.spirv = std::move(*spirv);
        entries.push_back(std::move(entry));
    }
    auto bytes = gpu::encodeLibraryContainer(entries);
    if (!bytes) {
        std::fprintf(stderr, "metallib-pack: %s: %s\n", output.c_str(), bytes.error().description.c_str());
        return 1;
    }
    if (auto written = plat::files::writeFileAtomically(output, *bytes); !written) {
        std::fprintf(stderr, "metallib-pack: cannot write %s: %s\n", output.c_str(),
                     written.error().debugDescription().c_str());
        return 1;
    }
    return 0;
}
