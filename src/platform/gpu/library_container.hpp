#pragma once
// The ".metallib" library container: named SPIR-V entry points, one per
// shader stage function. Little-endian throughout:
//
//   offset 0  "TGML"
//          4  u32 version (1)
//          8  u32 entry count (1 ... 64)
//   then per entry, in order:
//          u32 stage (0 vertex, 1 fragment)
//          u32 name length (1 ... 255), then the name (UTF-8, no NUL, unique
//              in the file)
//          u32 SPIR-V length in bytes (a multiple of 4, 20 ... 16 MiB), then
//              the SPIR-V words (the first is 0x07230203)
//
// Nothing follows the last entry; the whole file is at most 64 MiB. The name
// is the entry point the pipeline names (the SPIR-V's own entry point).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/gpu/gpu.hpp"

namespace plat::gpu {

inline constexpr std::uint32_t kLibraryContainerVersion = 1;
inline constexpr std::size_t kMaxLibraryFileBytes = 64u << 20;
inline constexpr std::size_t kMaxLibraryEntries = 64;
inline constexpr std::size_t kMaxLibraryNameBytes = 255;
inline constexpr std::size_t kMinSpirvBytes = 20;
inline constexpr std::size_t kMaxSpirvBytes = 16u << 20;
inline constexpr std::uint32_t kSpirvMagic = 0x07230203;

struct LibraryEntry {
    enum class Stage : std::uint32_t { vertex = 0, fragment = 1 } stage;
    std::string name;
    plat::Bytes spirv;
};

// The entries of a container, in file order. Any violation of the layout
// above fails with Error{kErrorDomain, libraryInvalid, reason}, the reason a
// short English sentence fragment ("bad magic", "entry 2: duplicate name
// \"x\"", ...).
plat::Result<std::vector<LibraryEntry>> parseLibraryContainer(std::span<const std::uint8_t> bytes);

// Reads the container file at `path` (at most kMaxLibraryFileBytes) and
// parses it. A file that cannot be read fails with the reading error (e.g.
// Cocoa 260 with POSIX ENOENT underneath for a missing file); a larger file
// with libraryInvalid "file larger than 64 MiB".
plat::Result<std::vector<LibraryEntry>> readLibraryContainer(const std::filesystem::path& path);

// The container of the entries; fails (libraryInvalid) on entries the parser
// would refuse, so whatever it writes parses back to the same entries.
plat::Result<plat::Bytes> encodeLibraryContainer(std::span<const LibraryEntry> entries);

} // namespace plat::gpu
