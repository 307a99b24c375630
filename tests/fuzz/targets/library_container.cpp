// ".metallib" library containers through plat::gpu's parser: whatever it
// accepts keeps the layout's limits and encodes back to the same bytes.
#include <set>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "platform/gpu/library_container.hpp"

void cantovela::fuzz::library_container(Input data) {
    namespace gpu = plat::gpu;
    auto entries = gpu::parseLibraryContainer(data);
    if (!entries) {
        require(
            entries.error().is(gpu::kErrorDomain, static_cast<std::int64_t>(gpu::ErrorCode::libraryInvalid)),
            "a refused container reports libraryInvalid");
        return;
    }
    require(!entries->empty() && entries->size() <= gpu::kMaxLibraryEntries, "entry count within 1...64");
    std::set<std::string> names;
    for (const auto& e : *entries) {
        require(!e.name.empty() && e.name.size() <= gpu::kMaxLibraryNameBytes, "name length within 1...255");
        require(names.insert(e.name).second, "names are unique");
        require(e.spirv.size() % 4 == 0 && e.spirv.size() >= gpu::kMinSpirvBytes &&
                    e.spirv.size() <= gpu::kMaxSpirvBytes,
                "SPIR-V length within bounds");
        require(e.spirv[0] == 0x03 && e.spirv[1] == 0x02 && e.spirv[2] == 0x23 && e.spirv[3] == 0x07,
                "SPIR-V starts with its magic");
    }
    auto encoded = gpu::encodeLibraryContainer(*entries);
    require(encoded.ok(), "accepted entries encode");
    require(encoded->size() == data.size() && std::equal(encoded->begin(), encoded->end(), data.begin()),
            "a container encodes back to its bytes");
}
