#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/byte_order.hpp"
#include "platform/gpu/library_container.hpp"
#include "support/temp_dir.hpp"

namespace {

using plat::Bytes;
using plat::gpu::LibraryEntry;

// A SPIR-V module header of `words` words (the magic first, then filler).
Bytes spirv(std::size_t words = 5, std::uint8_t fill = 0) {
    Bytes b(words * 4, fill);
    plat::storeLittleEndian32(b.data(), plat::gpu::kSpirvMagic);
    return b;
}

void put32(Bytes& out, std::uint32_t v) {
    std::uint8_t b[4];
    plat::storeLittleEndian32(b, v);
    out.insert(out.end(), b, b + 4);
}

// A container written field by field, so tests can break any field.
struct RawEntry {
    std::uint32_t stage = 0;
    std::uint32_t nameLength;
    std::string name;
    std::uint32_t spirvLength;
    Bytes code;
    RawEntry(std::uint32_t s, std::string n, Bytes c)
        : stage(s), nameLength(static_cast<std::uint32_t>(n.size())), name(std::move(n)),
          spirvLength(static_cast<std::uint32_t>(c.size())), code(std::move(c)) {}
};

struct RawFile {
    std::string magic = "TGML";
    std::uint32_t version = 1;
    std::optional<std::uint32_t> count; // the entries' count unless set
    std::vector<RawEntry> entries{RawEntry(0, "main_vertex", spirv()),
                                  RawEntry(1, "main_fragment", spirv(6))};
    Bytes trailing;

    Bytes bytes() const {
        Bytes out(magic.begin(), magic.end());
        put32(out, version);
        put32(out, count.value_or(static_cast<std::uint32_t>(entries.size())));
        for (const auto& e : entries) {
            put32(out, e.stage);
            put32(out, e.nameLength);
            out.insert(out.end(), e.name.begin(), e.name.end());
            put32(out, e.spirvLength);
            out.insert(out.end(), e.code.begin(), e.code.end());
        }
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

TEST(LibraryContainer, ParsesEntriesInOrderAndRoundTripsThroughTheEncoder) {
    const std::vector<LibraryEntry> entries{
        {LibraryEntry::Stage::vertex, "preview_vertex", spirv(5, 0xAB)},
        {LibraryEntry::Stage::fragment, "wallpaper_backdrop_fragment", spirv(64, 0x11)},
        {LibraryEntry::Stage::fragment, "n\xC3\xA4me", spirv(7)},
    };
    auto encoded = plat::gpu::encodeLibraryContainer(entries);
    ASSERT_TRUE(encoded.ok()) << encoded.error().description;
    // The hand-written layout and the encoder agree byte for byte.
    RawFile raw;
    raw.entries.clear();
    for (const auto& e : entries)
        raw.entries.emplace_back(static_cast<std::uint32_t>(e.stage), e.name, e.spirv);
    EXPECT_EQ(*encoded, raw.bytes());

    auto parsed = plat::gpu::parseLibraryContainer(*encoded);
    ASSERT_TRUE(parsed.ok()) << parsed.error().description;
    ASSERT_EQ(parsed->size(), 3u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*parsed)[i].stage, entries[i].stage);
        EXPECT_EQ((*parsed)[i].name, entries[i].name);
        EXPECT_EQ((*parsed)[i].spirv, entries[i].spirv);
    }
}

TEST(LibraryContainer, AcceptsTheLimitsOfEveryField) {
    RawFile raw;
    raw.entries.clear();
    for (int i = 0; i < 64; ++i)
        raw.entries.emplace_back(i % 2, std::string(i == 0 ? 255 : 1, 'a') + std::to_string(i), spirv());
    raw.entries[0] = RawEntry(0, std::string(255, 'z'), spirv());
    auto parsed = plat::gpu::parseLibraryContainer(raw.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().description;
    EXPECT_EQ(parsed->size(), 64u);

    RawFile big;
    big.entries = {RawEntry(1, "big", spirv(plat::gpu::kMaxSpirvBytes / 4))};
    EXPECT_TRUE(plat::gpu::parseLibraryContainer(big.bytes()).ok());
}

struct Malformed {
    const char* label;
    std::function<void(RawFile&)> mutate;
    const char* reason; // a part of the error's description
};

TEST(LibraryContainer, RefusesEveryMalformedFileWithItsReason) {
    const std::vector<Malformed> cases{
        {"bad magic", [](RawFile& f) { f.magic = "TGMX"; }, "bad magic"},
        {"magic in the wrong case", [](RawFile& f) { f.magic = "tgml"; }, "bad magic"},
        {"version 0", [](RawFile& f) { f.version = 0; }, "unsupported version 0"},
        {"version 2", [](RawFile& f) { f.version = 2; }, "unsupported version 2"},
        {"no entries", [](RawFile& f) { f.entries.clear(); }, "entry count 0"},
        {"65 entries",
         [](RawFile& f) {
             f.entries.clear();
             for (int i = 0; i < 65; ++i)
                 f.entries.emplace_back(0, "e" + std::to_string(i), spirv());
         },
         "entry count 65"},
        {"count above the entries", [](RawFile& f) { f.count = 3; }, "entry 2: truncated"},
        {"count below the entries", [](RawFile& f) { f.count = 1; }, "bytes after the last entry"},
        {"huge count", [](RawFile& f) { f.count = 0xFFFFFFFF; }, "entry count 4294967295"},
        {"stage 2", [](RawFile& f) { f.entries[1].stage = 2; }, "entry 1: unknown stage 2"},
        {"empty name",
         [](RawFile& f) {
             f.entries[0].name.clear();
             f.entries[0].nameLength = 0;
         },
         "entry 0: name length 0"},
        {"name of 256 bytes",
         [](RawFile& f) {
             f.entries[0].name.assign(256, 'n');
             f.entries[0].nameLength = 256;
         },
         "entry 0: name length 256"},
        {"name length past the end", [](RawFile& f) { f.entries[1].nameLength = 200; }, "entry 1: truncated"},
        {"name length huge", [](RawFile& f) { f.entries[1].nameLength = 0xFFFFFFF0; },
         "entry 1: name length"},
        {"name with NUL",
         [](RawFile& f) {
             f.entries[0].name = std::string("a\0b", 3);
             f.entries[0].nameLength = 3;
         },
         "entry 0: name is not UTF-8"},
        {"name not UTF-8",
         [](RawFile& f) {
             f.entries[0].name = "bad\xFF";
             f.entries[0].nameLength = 4;
         },
         "entry 0: name is not UTF-8"},
        {"duplicate name across stages",
         [](RawFile& f) { f.entries[1] = RawEntry(1, "main_vertex", spirv()); },
         "entry 1: duplicate name \"main_vertex\""},
        {"SPIR-V length not a multiple of 4",
         [](RawFile& f) {
             f.entries[0].code.push_back(0);
             f.entries[0].spirvLength = 21;
         },
         "entry 0: SPIR-V length 21"},
        {"SPIR-V of 16 bytes", [](RawFile& f) { f.entries[0] = RawEntry(0, "v", spirv(4)); },
         "entry 0: SPIR-V length 16"},
        {"SPIR-V of 0 bytes", [](RawFile& f) { f.entries[1] = RawEntry(1, "f", {}); },
         "entry 1: SPIR-V length 0"},
        {"SPIR-V over 16 MiB", [](RawFile& f) { f.entries[1].spirvLength = (16u << 20) + 4; },
         "entry 1: SPIR-V length 16777220"},
        {"SPIR-V length past the end", [](RawFile& f) { f.entries[1].spirvLength = 64; },
         "entry 1: truncated SPIR-V"},
        {"SPIR-V magic wrong", [](RawFile& f) { f.entries[1].code[0] ^= 1; }, "entry 1: not SPIR-V"},
        {"SPIR-V magic big-endian",
         [](RawFile& f) { plat::storeBigEndian32(f.entries[0].code.data(), plat::gpu::kSpirvMagic); },
         "entry 0: not SPIR-V"},
        {"one trailing byte", [](RawFile& f) { f.trailing = {0}; }, "bytes after the last entry"},
        {"a trailing entry header", [](RawFile& f) { f.trailing = Bytes(8, 0); },
         "bytes after the last entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawFile f;
        c.mutate(f);
        auto r = plat::gpu::parseLibraryContainer(f.bytes());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(plat::gpu::kErrorDomain,
                                 static_cast<std::int64_t>(plat::gpu::ErrorCode::libraryInvalid)));
        EXPECT_NE(r.error().description.find(c.reason), std::string::npos) << r.error().description;
    }
}

TEST(LibraryContainer, RefusesEveryTruncationOfAGoodFile) {
    const Bytes good = RawFile{}.bytes();
    for (std::size_t n = 0; n < good.size(); ++n) {
        auto r = plat::gpu::parseLibraryContainer(std::span(good.data(), n));
        EXPECT_FALSE(r.ok()) << "length " << n;
    }
    EXPECT_TRUE(plat::gpu::parseLibraryContainer(good).ok());
}

TEST(LibraryContainer, RefusesOverLongFilesBeforeLookingAtThem) {
    Bytes big = RawFile{}.bytes();
    big.resize(plat::gpu::kMaxLibraryFileBytes + 1);
    auto r = plat::gpu::parseLibraryContainer(big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description, "file larger than 64 MiB");
}

TEST(LibraryContainer, EncoderRefusesWhatTheParserWould) {
    using Stage = LibraryEntry::Stage;
    const std::vector<std::pair<const char*, std::vector<LibraryEntry>>> cases{
        {"no entries", {}},
        {"empty name", {{Stage::vertex, "", spirv()}}},
        {"duplicate", {{Stage::vertex, "a", spirv()}, {Stage::fragment, "a", spirv()}}},
        {"short SPIR-V", {{Stage::vertex, "a", spirv(4)}}},
        {"not SPIR-V", {{Stage::vertex, "a", Bytes(20, 0)}}},
        {"bad stage", {{static_cast<Stage>(7), "a", spirv()}}},
    };
    for (const auto& [label, entries] : cases) {
        SCOPED_TRACE(label);
        auto r = plat::gpu::encodeLibraryContainer(entries);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, static_cast<std::int64_t>(plat::gpu::ErrorCode::libraryInvalid));
    }
}

TEST(LibraryContainer, ReadsFilesWithinTheCap) {
    cantovela::testing::TempDir dir;
    const Bytes good = RawFile{}.bytes();
    {
        std::ofstream(dir / "good.metallib", std::ios::binary)
            .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    }
    auto ok = plat::gpu::readLibraryContainer(dir / "good.metallib");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);

    auto missing = plat::gpu::readLibraryContainer(dir / "missing.metallib");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().root().is(plat::kPosixErrorDomain, ENOENT));
    EXPECT_FALSE(missing.error().description.empty());

    // One byte over the cap: refused from its size.
    std::filesystem::resize_file(dir / "good.metallib", plat::gpu::kMaxLibraryFileBytes + 1);
    auto big = plat::gpu::readLibraryContainer(dir / "good.metallib");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().description, "file larger than 64 MiB");

    std::filesystem::create_directory(dir / "folder.metallib");
    EXPECT_FALSE(plat::gpu::readLibraryContainer(dir / "folder.metallib").ok());
}

} // namespace
