/*
 * Tests the encoding helpers: Base64 and hex round trips with strict decoding, UUID parsing,
 * printing and random generation, and SHA-256 in one call or fed in pieces. Decoders give a value
 * that tests false on any malformed input, and SHA-256 results are Result values.
 */
#include "platform/core/encoding.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {
std::string text(const plat::Bytes& b) {
    return std::string(b.begin(), b.end());
}
} // namespace

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(plat::base64Encode(plain), encoded);
        auto decoded = plat::base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(text(*decoded), plain);
    }
    // 256 is one more than a multiple of 3, so the last group holds one byte and ends in two
    // padding characters.
    plat::Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    const std::string encoded = plat::base64Encode(all);
    EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w==");
    EXPECT_EQ(plat::base64Decode(encoded), all);
}

TEST(Base64, DecodeIsStrict) {
    // Rejected inputs cover missing or partial padding, whitespace anywhere, padding in the middle
    // or at the start, excess padding, URL-safe letters and a non-ASCII byte.
    for (const char* bad : {"Zg", "Zg=", "Zm9vY", "Zm9v YmFy", "Zm9v\nYmFy", " Zm9v", "Zm9v\r\n", "Zg=a",
                            "=Zg=", "Z===", "====", "Zm9v====", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9\x80"}) {
        EXPECT_FALSE(plat::base64Decode(bad)) << bad;
    }
    // The explicit length keeps the NUL bytes in the view, and they must be rejected too.
    EXPECT_FALSE(plat::base64Decode(std::string_view("Zm9v\0\0\0\0", 8)));
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
    const plat::Bytes bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(plat::hexEncode(bytes), "000fabff");
    EXPECT_EQ(plat::hexDecode("000FAbff"), bytes);
    EXPECT_EQ(plat::hexDecode(""), plat::Bytes{});
    // Odd lengths, non-hex digits, surrounding spaces, a 0x prefix and a sign all fail.
    for (const char* bad : {"0", "000", "0g", " 00", "00 ", "0x00", "-1"})
        EXPECT_FALSE(plat::hexDecode(bad)) << bad;
}

TEST(Uuid, ParseAndPrint) {
    auto u = plat::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    // Printing gives upper case although the input was lower case; bytes keep text order, first
    // pair first.
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(u->bytes()[0], 0xe6);
    EXPECT_EQ(u->bytes()[15], 0x5f);
    EXPECT_EQ(plat::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), u);
    EXPECT_EQ(plat::Uuid().string(), "00000000-0000-0000-0000-000000000000");
    // Only the hyphenated 8-4-4-4-12 form of hex digits parses: no braces, missing or moved
    // hyphens, wrong lengths, underscores or leading spaces.
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
                            "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "e621e1f8-c36c-495a-93fc-0c247a3e6e5ff",
                            "e621e1f8c-36c-495a-93fc-0c247a3e6e5f", "g621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                            "e621e1f8-c36c-495a-93fc_0c247a3e6e5f", " 621e1f8-c36c-495a-93fc-0c247a3e6e5f"}) {
        EXPECT_FALSE(plat::Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<plat::Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const plat::Uuid u = plat::Uuid::random();
        // Version 4 puts 4 in the top nibble of byte 6 and binary 10 in the top bits of byte 8;
        // the 4 shows at index 14 of the string.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        const std::string s = u.string();
        EXPECT_EQ(s[14], '4');
        EXPECT_EQ(plat::Uuid::parse(s), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Sha256, KnownVectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, hex] : rows) {
        auto h = plat::sha256Hex(input);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(*h, hex) << input;
    }
}

TEST(Sha256, IncrementalMatchesOneShot) {
    // One million 'a', fed in uneven pieces.
    plat::Sha256Hasher hasher;
    // 9973 does not divide one million, so the last real update is shorter, and each one is
    // followed by an empty update that must change nothing.
    const std::string chunk(9973, 'a');
    std::size_t left = 1'000'000;
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        hasher.update(std::string_view(chunk).substr(0, n));
        hasher.update(std::string_view());
        left -= n;
    }
    auto digest = hasher.finish();
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(plat::hexEncode(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(*digest, *plat::sha256(std::string(1'000'000, 'a')));
    EXPECT_FALSE(hasher.finish().ok()) << "a finished hasher must not answer again";
}
