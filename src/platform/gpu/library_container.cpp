#include "platform/gpu/library_container.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/core/byte_order.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/unicode.hpp"

namespace plat::gpu {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'G', 'M', 'L'};

Error invalid(std::string reason) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(ErrorCode::libraryInvalid),
                 std::move(reason));
}

std::string entryPrefix(std::size_t index) {
    return "entry " + std::to_string(index) + ": ";
}

// Reads little-endian fields off the front of a span, never past its end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool u32(std::uint32_t& out) {
        if (remaining() < 4) return false;
        out = loadLittleEndian32(bytes_.data() + offset_);
        offset_ += 4;
        return true;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        auto s = bytes_.subspan(offset_, n);
        offset_ += n;
        return s;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Checks one entry's fields; the reason prefix names the entry.
Result<void> checkEntry(std::size_t index, std::uint32_t stage, std::string_view name,
                        std::span<const std::uint8_t> spirv) {
    const std::string at = entryPrefix(index);
    if (stage > static_cast<std::uint32_t>(LibraryEntry::Stage::fragment))
        return invalid(at + "unknown stage " + std::to_string(stage));
    if (name.empty() || name.size() > kMaxLibraryNameBytes)
        return invalid(at + "name length " + std::to_string(name.size()) + " outside 1...255");
    if (name.find('\0') != std::string_view::npos || !unicode::isValidUtf8(name))
        return invalid(at + "name is not UTF-8 text");
    if (spirv.size() % 4 != 0 || spirv.size() < kMinSpirvBytes || spirv.size() > kMaxSpirvBytes)
        return invalid(at + "SPIR-V length " + std::to_string(spirv.size()) + " is not valid");
    if (loadLittleEndian32(spirv.data()) != kSpirvMagic) return invalid(at + "not SPIR-V");
    return success();
}

} // namespace

Result<std::vector<LibraryEntry>> parseLibraryContainer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxLibraryFileBytes) return invalid("file larger than 64 MiB");
    if (bytes.size() < 12) return invalid("file too short for a header");
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) return invalid("bad magic");
    Reader in(bytes.subspan(4));
    std::uint32_t version = 0, count = 0;
    in.u32(version);
    in.u32(count);
    if (version != kLibraryContainerVersion) return invalid("unsupported version " + std::to_string(version));
    if (count < 1 || count > kMaxLibraryEntries)
        return invalid("entry count " + std::to_string(count) + " outside 1...64");

    std::vector<LibraryEntry> entries;
    entries.reserve(count);
    std::set<std::string, std::less<>> names;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string at = entryPrefix(i);
        std::uint32_t stage = 0, nameLength = 0, spirvLength = 0;
        if (!in.u32(stage) || !in.u32(nameLength)) return invalid(at + "truncated");
        if (nameLength < 1 || nameLength > kMaxLibraryNameBytes)
            return invalid(at + "name length " + std::to_string(nameLength) + " outside 1...255");
        if (in.remaining() < nameLength) return invalid(at + "truncated name");
        auto nameBytes = in.take(nameLength);
        std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
        if (!in.u32(spirvLength)) return invalid(at + "truncated");
        if (spirvLength % 4 != 0 || spirvLength < kMinSpirvBytes || spirvLength > kMaxSpirvBytes)
            return invalid(at + "SPIR-V length " + std::to_string(spirvLength) + " is not valid");
        if (in.remaining() < spirvLength) return invalid(at + "truncated SPIR-V");
        auto spirv = in.take(spirvLength);
        if (auto r = checkEntry(i, stage, name, spirv); !r) return r.error();
        if (!names.insert(name).second) return invalid(at + "duplicate name \"" + name + "\"");
        entries.push_back(LibraryEntry{static_cast<LibraryEntry::Stage>(stage), std::move(name),
                                       Bytes(spirv.begin(), spirv.end())});
    }
    if (in.remaining() != 0) return invalid("bytes after the last entry");
    return entries;
}

Result<std::vector<LibraryEntry>> readLibraryContainer(const std::filesystem::path& path) {
    auto bytes = readFileBytes(path, kMaxLibraryFileBytes);
    if (!bytes) {
        const Error& e = bytes.error();
        if (e.is(kPosixErrorDomain, EFBIG)) return invalid("file larger than 64 MiB").withUnderlying(e);
        return e;
    }
    return parseLibraryContainer(*bytes);
}

Result<Bytes> encodeLibraryContainer(std::span<const LibraryEntry> entries) {
    if (entries.empty() || entries.size() > kMaxLibraryEntries)
        return invalid("entry count " + std::to_string(entries.size()) + " outside 1...64");
    std::size_t total = 12;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (auto r = checkEntry(i, static_cast<std::uint32_t>(e.stage), e.name, e.spirv); !r)
            return r.error();
        if (!names.insert(e.name).second)
            return invalid(entryPrefix(i) + "duplicate name \"" + e.name + "\"");
        total += 12 + e.name.size() + e.spirv.size();
        if (total > kMaxLibraryFileBytes) return invalid("file larger than 64 MiB");
    }
    Bytes out(total);
    std::uint8_t* p = out.data();
    auto put32 = [&](std::uint32_t v) {
        storeLittleEndian32(p, v);
        p += 4;
    };
    auto putBytes = [&](const void* data, std::size_t n) {
        if (n) std::memcpy(p, data, n);
        p += n;
    };
    putBytes(kMagic, 4);
    put32(kLibraryContainerVersion);
    put32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put32(static_cast<std::uint32_t>(e.stage));
        put32(static_cast<std::uint32_t>(e.name.size()));
        putBytes(e.name.data(), e.name.size());
        put32(static_cast<std::uint32_t>(e.spirv.size()));
        putBytes(e.spirv.data(), e.spirv.size());
    }
    return out;
}

} // namespace plat::gpu
