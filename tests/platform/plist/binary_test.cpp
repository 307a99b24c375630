#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/plist.hpp"
#include "platform/plist/plist_test_support.hpp"

namespace pl = plat::plist;
using plat::Bytes;
using plist_test::describe;
using plist_test::HandBinary;
using plist_test::identical;

namespace {

Bytes writeBinary(const pl::Value& v) {
    auto bytes = pl::write(v, pl::Format::binary);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().debugDescription());
    return bytes.ok() ? *bytes : Bytes{};
}

plat::Result<pl::Value> readBytes(const Bytes& bytes, const pl::ReadOptions& options = {}) {
    return pl::read(std::span<const std::uint8_t>(bytes), options);
}

// The encoded bytes of a top-level scalar: between the header and the
// offset table.
Bytes topObjectBytes(const Bytes& file) {
    std::uint64_t table = 0;
    for (std::size_t i = file.size() - 8; i < file.size(); ++i)
        table = table << 8 | file[i];
    return Bytes(file.begin() + 8, file.begin() + static_cast<std::ptrdiff_t>(table));
}

std::uint64_t trailerField(const Bytes& file, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | file[file.size() - 32 + at + i];
    return v;
}

pl::Value everyKind() {
    Bytes blob(3000);
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<std::uint8_t>(i * 7);
    pl::Array numbers{0,
                      1,
                      255,
                      256,
                      65535,
                      65536,
                      4294967295ll,
                      4294967296ll,
                      -1,
                      INT64_MIN,
                      INT64_MAX,
                      std::uint64_t{1} << 63,
                      UINT64_MAX,
                      0.1,
                      -0.0,
                      1e-300,
                      std::numeric_limits<double>::denorm_min(),
                      std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(),
                      std::bit_cast<double>(0x7FF8000000000123ull)};
    pl::Array dates{pl::Date{-0.5},           pl::Date{1e9 + 0.123456789},
                    pl::Date{-63113904000.0}, pl::Date{63113904000.0},
                    pl::Date{-0.0},           pl::Date{1e300}};
    pl::Array strings{"",
                      "ascii",
                      std::string("a\0b", 3),
                      "caf\xC3\xA9",
                      "x\xF0\x9F\x98\x80y",
                      std::string(200, 'k'),
                      "\xEF\xBF\xBF"};
    return pl::Dictionary{
        {"zeta", true},
        {"alpha", false},
        {"numbers", numbers},
        {"dates", dates},
        {"strings", strings},
        {"data", pl::Array{Bytes{}, Bytes{0}, blob}},
        {"uids", pl::Array{pl::Uid{0}, pl::Uid{255}, pl::Uid{256}, pl::Uid{1ull << 40}}},
        {"nested", pl::Array{pl::Dictionary{}, pl::Array{}, pl::Dictionary{{"k", pl::Array{1}}}}},
        {"caf\xC3\xA9 key", "value"}};
}

} // namespace

TEST(PlistBinary, RoundTripIsBitExact) {
    const pl::Value original = everyKind();
    Bytes bytes = writeBinary(original);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    pl::Format format = pl::Format::xml;
    auto back = pl::read(std::span<const std::uint8_t>(bytes), {}, &format);
    ASSERT_TRUE(back.ok()) << back.error().debugDescription();
    EXPECT_EQ(format, pl::Format::binary);
    EXPECT_TRUE(identical(*back, original)) << describe(*back);
    // Writing what was read gives the same bytes.
    EXPECT_EQ(writeBinary(*back), bytes);
}

TEST(PlistBinary, WriterUsesMinimalEncodings) {
    struct Row {
        pl::Value value;
        Bytes encoded;
    } rows[] = {
        {0, {0x10, 0x00}},
        {255, {0x10, 0xFF}},
        {256, {0x11, 0x01, 0x00}},
        {65536, {0x12, 0x00, 0x01, 0x00, 0x00}},
        {4294967296ll, {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        {-1, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MIN, {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::uint64_t{1} << 63, {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {UINT64_MAX, {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {true, {0x09}},
        {false, {0x08}},
        {-0.0, {0x23, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {pl::Date{-0.5}, {0x33, 0xBF, 0xE0, 0, 0, 0, 0, 0, 0}},
        {pl::Uid{5}, {0x80, 0x05}},
        {pl::Uid{256}, {0x81, 0x01, 0x00}},
        {pl::Uid{65536}, {0x83, 0x00, 0x01, 0x00, 0x00}},
        {pl::Uid{1ull << 32}, {0x87, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"ab", {0x52, 'a', 'b'}},
        {std::string("a\0", 2), {0x52, 'a', 0}},
        {"\xC3\xA9", {0x61, 0x00, 0xE9}},
        {"\xF0\x9F\x98\x80", {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
        {"abcdefghijklmnopqrst", {0x5F, 0x10, 20,  'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                                  'j',  'k',  'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't'}},
        {Bytes{}, {0x40}},
        {Bytes(300, 1),
         [] {
             Bytes b{0x4F, 0x11, 0x01, 0x2C};
             b.insert(b.end(), 300, 1);
             return b;
         }()},
    };
    for (const auto& r : rows) {
        Bytes file = writeBinary(r.value);
        EXPECT_EQ(topObjectBytes(file), r.encoded) << describe(r.value);
        auto back = readBytes(file);
        ASSERT_TRUE(back.ok()) << describe(r.value) << ": " << back.error().debugDescription();
        EXPECT_TRUE(identical(*back, r.value)) << describe(r.value) << " came back as " << describe(*back);
    }
}

TEST(PlistBinary, WriterSharesEqualStringsAndScalars) {
    // A store-like array: the same keys and many equal values.
    pl::Array slots;
    for (int i = 0; i < 100; ++i)
        slots.push_back(pl::Dictionary{{"Provider", "default"}, {"Shuffle", "$null"}, {"Index", i % 3}});
    Bytes file = writeBinary(pl::Value(slots));
    // 1 array + 100 dictionaries + 5 strings ("Provider", "default",
    // "Shuffle", "$null", "Index") + 3 integers.
    EXPECT_EQ(trailerField(file, 8), 109u);
    EXPECT_EQ(file[file.size() - 32 + 7], 1) << "one-byte references for 109 objects";
    auto back = readBytes(file);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(identical(*back, pl::Value(slots)));

    // Reals and integers of equal value stay apart, as do 0.0 and -0.0.
    pl::Value mixed = pl::Array{1, 1.0, 0.0, -0.0, true, 1, pl::Date{1}, pl::Uid{1}};
    auto mixedBack = readBytes(writeBinary(mixed));
    ASSERT_TRUE(mixedBack.ok());
    EXPECT_TRUE(identical(*mixedBack, mixed)) << describe(*mixedBack);
}

TEST(PlistBinary, WriterRefusesWhatTheFormatCannotHold) {
    auto invalidUtf8 = [](pl::Value v) {
        auto r = pl::write(v, pl::Format::binary);
        return !r.ok() && r.error().is(plat::kCocoaErrorDomain, pl::kWriteInvalidError);
    };
    EXPECT_TRUE(invalidUtf8("\xFF"));
    EXPECT_TRUE(invalidUtf8("a\xC3"));
    EXPECT_TRUE(invalidUtf8("\xED\xA0\x80")) << "an encoded surrogate";
    EXPECT_TRUE(invalidUtf8("\xC0\xAF")) << "an overlong form";
    EXPECT_TRUE(invalidUtf8(pl::Dictionary{{"ok", 1}, {"bad\xF5", 2}})) << "a key";
    EXPECT_TRUE(invalidUtf8(pl::Array{pl::Value(pl::Array{"\x80"})}));

    auto nested = [](std::size_t depth) {
        pl::Value v = 1;
        for (std::size_t i = 0; i < depth; ++i)
            v = (i % 2) ? pl::Value(pl::Array{std::move(v)}) : pl::Value(pl::Dictionary{{"k", std::move(v)}});
        return v;
    };
    EXPECT_TRUE(pl::write(nested(256), pl::Format::binary).ok());
    EXPECT_TRUE(invalidUtf8(nested(257))) << "too deep is the same error";
}

TEST(PlistBinary, SharedReferencesAreExpanded) {
    HandBinary h;
    h.add({});                            // 0: top array, filled below
    auto shared = h.add(h.array({2, 2})); // 1: [x, x]
    h.add(HandBinary::ascii("x"));        // 2
    h.objects[0] = h.array({shared, shared, 2});
    auto v = readBytes(h.build());
    ASSERT_TRUE(v.ok()) << v.error().debugDescription();
    pl::Value expected = pl::Array{pl::Array{"x", "x"}, pl::Array{"x", "x"}, "x"};
    EXPECT_TRUE(identical(*v, expected)) << describe(*v);
}

TEST(PlistBinary, OddButValidLayoutsAreRead) {
    // Three-byte offsets and two-byte references, a 16-byte negative
    // integer, a 4-byte real, and a top object that is not the first.
    HandBinary h;
    h.offsetSize = 3;
    h.refSize = 2;
    h.add(HandBinary::ascii("unused"));
    h.add({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
           0xFE});
    h.add({0x22, 0x3F, 0xC0, 0x00, 0x00});
    h.add({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    h.add(h.array({1, 2, 3}));
    h.topObject = 4;
    auto v = readBytes(h.build());
    ASSERT_TRUE(v.ok()) << v.error().debugDescription();
    EXPECT_TRUE(identical(*v, pl::Value(pl::Array{-2, 1.5, 7}))) << describe(*v);
}

namespace {

struct Broken {
    const char* name;
    Bytes bytes;
    const char* message; // a piece of the description
};

Bytes minimalFile() {
    HandBinary h;
    h.add(h.array({1}));
    h.add(HandBinary::ascii("x"));
    return h.build();
}

Bytes withTrailerByte(std::size_t at, std::uint8_t b) {
    Bytes f = minimalFile();
    f[f.size() - 32 + at] = b;
    return f;
}

Bytes nestedArrays(std::size_t depth) {
    HandBinary h;
    h.offsetSize = 2;
    if (depth > 250) h.refSize = 2;
    for (std::size_t i = 0; i + 1 < depth; ++i)
        h.add(h.array({i + 1}));
    h.add(h.array({}));
    return h.build();
}

// Level i holds level i+1 twice: 2^levels values from a few hundred bytes.
Bytes sharedArrayBomb(std::size_t levels) {
    HandBinary h;
    for (std::size_t i = 0; i < levels; ++i)
        h.add(h.array({i + 1, i + 1}));
    h.add(HandBinary::ascii("leaf"));
    return h.build();
}

std::vector<Broken> brokenFiles() {
    std::vector<Broken> rows;
    auto add = [&rows](const char* name, Bytes bytes, const char* message) {
        rows.push_back({name, std::move(bytes), message});
    };
    const Bytes good = minimalFile();

    add("truncated to the header", Bytes(good.begin(), good.begin() + 8), "too short");
    add("truncated by one byte", Bytes(good.begin(), good.end() - 1), "");
    add("truncated in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
        "");
    add("offset size 0", withTrailerByte(6, 0), "offset size");
    add("offset size 9", withTrailerByte(6, 9), "offset size");
    add("reference size 0", withTrailerByte(7, 0), "reference size");
    add("reference size 9", withTrailerByte(7, 9), "reference size");
    {
        HandBinary h;
        h.add(HandBinary::ascii("x"));
        h.objectCount = 0;
        add("object count 0", h.build(), "no objects");
        h.objectCount = 3;
        add("object count past the table", h.build(), "offset table");
        h.objectCount = UINT64_MAX;
        add("object count huge", h.build(), "referenced");
        h.refSize = 8;
        add("object count huge, 8-byte references", h.build(), "offset table");
    }
    {
        HandBinary h;
        h.add(HandBinary::ascii("x"));
        h.topObject = 1;
        add("top object out of range", h.build(), "top object");
        h.topObject = UINT64_MAX;
        add("top object huge", h.build(), "top object");
    }
    {
        HandBinary h;
        h.add(HandBinary::ascii("x"));
        h.tableOffset = 4;
        add("offset table inside the header", h.build(), "offset table offset");
        h.tableOffset = 1000;
        add("offset table past the end", h.build(), "offset table offset");
        h.tableOffset = UINT64_MAX - 2;
        add("offset table offset huge", h.build(), "offset table offset");
    }
    {
        HandBinary h;
        h.add(h.array({1}));
        h.add(HandBinary::ascii("x"));
        h.offsetOverrides = {{1, 3}};
        add("offset inside the header", h.build(), "out of range");
        h.offsetOverrides = {{1, 200}};
        add("offset past the objects", h.build(), "out of range");
        h.offsetOverrides = {{1, 12}};
        add("offset into the offset table", h.build(), "out of range");
    }
    {
        HandBinary h;
        h.add(h.array({1, 5}));
        h.add(HandBinary::ascii("x"));
        add("reference out of range", h.build(), "refers to object 5");
    }
    {
        HandBinary h;
        h.objectCount = 300;
        h.offsetSize = 2;
        for (int i = 0; i < 300; ++i)
            h.add({0x08});
        add("references too small for the object count", h.build(), "cannot be referenced");
    }
    {
        HandBinary h;
        h.add(h.array({0}));
        add("array holding itself", h.build(), "cycle");
        HandBinary d;
        d.add(d.dict({1}, {2}));
        d.add(HandBinary::ascii("k"));
        d.add(d.array({3, 0}));
        d.add(HandBinary::ascii("v"));
        add("dictionary inside itself", d.build(), "cycle");
    }
    {
        HandBinary h;
        h.add(h.dict({1, 2}, {3, 3}));
        h.add(HandBinary::ascii("a"));
        h.add(HandBinary::utf16({'a'}));
        h.add(HandBinary::integer(1));
        add("duplicate key, ASCII and UTF-16", h.build(), "twice");
        h.objects[0] = h.dict({1, 1}, {3, 3});
        add("duplicate key, one object twice", h.build(), "twice");
        h.objects[0] = h.dict({1, 3}, {3, 3});
        add("integer key", h.build(), "not a string");
        h.add(h.array({}));
        h.objects[0] = h.dict({1, 4}, {3, 3});
        add("array key", h.build(), "not a string");
    }
    {
        HandBinary h;
        h.add(HandBinary::utf16({'a', 0xD83D}));
        add("lone high surrogate at the end", h.build(), "lone high surrogate");
        h.objects[0] = HandBinary::utf16({0xD83D, 'a'});
        add("high surrogate before a letter", h.build(), "lone high surrogate");
        h.objects[0] = HandBinary::utf16({0xDE00, 0xD83D});
        add("low surrogate first", h.build(), "lone low surrogate");
        h.objects[0] = HandBinary::ascii("caf\xE9");
        add("ASCII string with a high byte", h.build(), "ASCII");
    }
    {
        auto single = [](Bytes object) {
            HandBinary h;
            h.add(std::move(object));
            return h.build();
        };
        add("data length past the end", single({0x45, 1, 2}), "runs past");
        add("extended length 2^62", single({0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 1}), "runs past");
        add("extended length negative",
            single({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 1}), "negative");
        add("extended length of 16 bytes",
            single({0x4F, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}), "extended length");
        add("extended length not an integer", single({0x5F, 0x51, '1', 'x'}), "extended length");
        add("extended length cut off", single({0x4F, 0x12, 0}), "");
        add("UTF-16 length overflowing",
            single({0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}), "runs past");
        add("array length past the end", single({0xA3, 0}), "runs past");
        add("16-byte integer above 64 bits", single({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
            "16-byte integer");
        add("16-byte integer below INT64_MIN",
            single({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF}),
            "16-byte integer");
        add("32-byte integer", single({0x15, 0}), "integer of 32 bytes");
        add("2-byte real", single({0x21, 0, 0}), "real of 2 bytes");
        add("4-byte date", single({0x32, 0, 0, 0, 0}), "date marker");
        add("null", single({0x00}), "unsupported marker");
        add("fill byte", single({0x0F}), "unsupported marker");
        add("set", single({0xC0}), "unsupported marker");
        add("marker 0x70", single({0x70}), "unsupported marker");
        add("9-byte UID", single({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "UID of 9 bytes");
    }
    add("depth 257", nestedArrays(257), "deeper than 256");
    add("shared-array bomb", sharedArrayBomb(64), "more than 4194304 values");
    {
        // One 1 MB string referenced by 300 array elements: 300 MB expanded.
        HandBinary h;
        h.refSize = 2;
        h.offsetSize = 4;
        std::vector<std::uint64_t> refs(300, 1);
        h.add(h.array(refs));
        h.add(HandBinary::ascii(std::string(1 << 20, 's')));
        add("shared-string bomb", h.build(), "bytes of strings and data");
    }
    {
        Bytes f = good;
        std::memcpy(f.data(), "bplist01", 8);
        add("version 01", f, "unsupported version");
        std::memcpy(f.data(), "bplist15", 8);
        add("version 15", f, "unsupported version");
    }
    return rows;
}

} // namespace

TEST(PlistBinary, MalformedInputFailsWithCocoa3840) {
    ASSERT_TRUE(readBytes(minimalFile()).ok()) << "the base of the broken files is good";
    ASSERT_TRUE(readBytes(nestedArrays(256)).ok()) << "256 levels are allowed";
    for (const auto& row : brokenFiles()) {
        auto v = readBytes(row.bytes);
        ASSERT_FALSE(v.ok()) << row.name << " was read as " << describe(*v);
        EXPECT_TRUE(v.error().is(plat::kCocoaErrorDomain, pl::kReadCorruptError))
            << row.name << ": " << v.error().debugDescription();
        EXPECT_NE(v.error().description.find(row.message), std::string::npos)
            << row.name << ": " << v.error().description;
    }
}

TEST(PlistBinary, CapsFollowTheOptions) {
    // 2^10 leaves and 2^11 - 1 values in all.
    const Bytes bomb = sharedArrayBomb(10);
    pl::ReadOptions options;
    options.maxNodes = 2047;
    auto exact = readBytes(bomb, options);
    ASSERT_TRUE(exact.ok()) << exact.error().debugDescription();
    options.maxNodes = 2046;
    EXPECT_FALSE(readBytes(bomb, options).ok());

    options = {};
    options.maxValueBytes = 4096; // 1024 leaves of 4 bytes
    EXPECT_TRUE(readBytes(bomb, options).ok());
    options.maxValueBytes = 4095;
    EXPECT_FALSE(readBytes(bomb, options).ok());

    options = {};
    options.maxDepth = 11;
    EXPECT_TRUE(readBytes(nestedArrays(11), options).ok());
    EXPECT_FALSE(readBytes(nestedArrays(12), options).ok());

    const Bytes file = minimalFile();
    options = {};
    options.maxBytes = file.size();
    EXPECT_TRUE(readBytes(file, options).ok());
    options.maxBytes = file.size() - 1;
    auto capped = readBytes(file, options);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(capped.error().is(plat::kCocoaErrorDomain, pl::kReadCorruptError));
    EXPECT_NE(capped.error().description.find("over the cap"), std::string::npos);
}

TEST(PlistBinary, SharedContainersAreCheckedForDepthWhereverTheyAppear) {
    // A 200-level chain referenced at the top and again from 100 levels
    // down: the second use is 300 levels deep.
    HandBinary h;
    h.refSize = 2;
    h.offsetSize = 2;
    const std::size_t chain = 200;
    h.add({}); // 0: top [chainStart, down]
    for (std::size_t i = 0; i < chain; ++i)
        h.add(i + 1 < chain ? h.array({i + 2}) : h.array({}));
    const std::size_t chainStart = 1;
    std::size_t down = h.objects.size();
    for (std::size_t i = 0; i < 100; ++i)
        h.add(i + 1 < 100 ? h.array({down + i + 1}) : h.array({chainStart}));
    h.objects[0] = h.array({chainStart, down});
    auto v = readBytes(h.build());
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().description.find("deeper than 256"), std::string::npos) << v.error().description;
}
