/*
 * Checks the signature block's byte layout and its parser's refusal of malformed variants. It also
 * checks what inspecting a file's tail reports: none, malformed or broken, with a parsed block
 * only when broken. A block is a fixed part plus the team and identifier strings, closed by a
 * 12-byte trailer of a big-endian length and an 8-byte end magic.
 */
#include "platform/identity/signature_block.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "platform/core/byte_order.hpp"
#include "platform/identity/identity_support.hpp"
#include "platform/identity/signing.hpp"

namespace pi = plat::identity;
using identity_test::TempDir;

namespace {

// Key and signature get different counting patterns, so a parse that swapped or shifted them would
// not compare equal.
pi::SignatureBlock sampleBlock() {
    pi::SignatureBlock block;
    block.flags = 0x10;
    block.teamIdentifier = "ZQ8R2MV6KT";
    block.signingIdentifier = "com.orelin.Cantovela";
    for (std::size_t i = 0; i < block.publicKey.size(); ++i)
        block.publicKey[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < block.signature.size(); ++i)
        block.signature[i] = static_cast<std::uint8_t>(0xA0 + i);
    return block;
}

TEST(SignatureBlock, EncodesTheDocumentedLayoutAndParsesBack) {
    const auto block = sampleBlock();
    const plat::Bytes bytes = block.encode();
    // 124 fixed bytes plus the 10-byte team and 20-byte identifier give 154.
    ASSERT_EQ(bytes.size(), 124u + 10 + 20);
    EXPECT_EQ((plat::Bytes{bytes.begin(), bytes.begin() + 4}), (plat::Bytes{'C', 'V', 'C', 'S'}));
    EXPECT_EQ(bytes[11], 0x10); // flags, big-endian
    EXPECT_EQ(bytes[13], 10);   // team length
    EXPECT_EQ(bytes[15], 20);   // identifier length
    EXPECT_EQ(std::string(bytes.begin() + 48, bytes.begin() + 58), "ZQ8R2MV6KT");
    EXPECT_EQ(std::string(bytes.end() - 8, bytes.end()), "CVSIGEND");
    // Only the length's low byte is checked, which holds all of 154 since it is under 256.
    EXPECT_EQ(bytes[bytes.size() - 9], bytes.size()); // length, big-endian, before the trailer magic

    const auto parsed = pi::parseSignatureBlock(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, block);
}

TEST(SignatureBlock, RejectsMalformedBlocks) {
    struct Case {
        const char* name;
        std::function<plat::Bytes()> make;
    };
    const auto good = [] { return sampleBlock().encode(); };
    const Case cases[] = {
        {"truncated by one byte",
         [&] {
             auto b = good();
             b.pop_back();
             return b;
         }},
        {"one byte too many",
         [&] {
             auto b = good();
             b.push_back(0);
             return b;
         }},
        {"header magic",
         [&] {
             auto b = good();
             b[0] ^= 1;
             return b;
         }},
        {"version",
         [&] {
             auto b = good();
             b[7] = 2;
             return b;
         }},
        {"team length past the strings",
         [&] {
             auto b = good();
             // A team length of 11 against 10 actual bytes makes the lengths disagree with the
             // block size.
             b[13] = 11;
             return b;
         }},
        {"identifier length past the block",
         [&] {
             auto b = good();
             // Byte 14 is the high byte of the identifier length, so it becomes 0x7f14 = 32532,
             // far beyond the block.
             b[14] = 0x7f;
             return b;
         }},
        {"trailer length",
         [&] {
             auto b = good();
             // The trailer length sits at size − 12, before the 8-byte magic; one byte more than
             // the block is refused.
             plat::storeBigEndian32(&b[b.size() - 12], static_cast<std::uint32_t>(b.size() + 1));
             return b;
         }},
        {"trailer magic",
         [&] {
             auto b = good();
             b.back() = 'X';
             return b;
         }},
        {"team over its limit",
         [] {
             auto k = sampleBlock();
             // 256 team bytes is over its limit, so the parser must refuse the encoded result.
             k.teamIdentifier.assign(256, 'T');
             return k.encode();
         }},
        {"identifier over its limit",
         [] {
             auto k = sampleBlock();
             k.signingIdentifier.assign(1024, 'i');
             return k.encode();
         }},
        {"NUL in the identifier",
         [] {
             auto k = sampleBlock();
             // An embedded NUL is refused even though the length counts it.
             k.signingIdentifier[3] = '\0';
             return k.encode();
         }},
        {"empty", [] { return plat::Bytes{}; }},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(pi::parseSignatureBlock(c.make()).has_value()) << c.name;

    // Both strings at their maximum encode to exactly kMaxBlockSize, and that largest block still
    // parses.
    auto longest = sampleBlock();
    longest.teamIdentifier.assign(pi::kMaxTeamIdentifierBytes, 'T');
    longest.signingIdentifier.assign(pi::kMaxSigningIdentifierBytes, 'i');
    EXPECT_EQ(longest.encode().size(), pi::kMaxBlockSize);
    EXPECT_TRUE(pi::parseSignatureBlock(longest.encode()).has_value());
}

// What a reader makes of a file's tail; lengths read from the file are never
// trusted beyond the file and the block limit.
TEST(SignatureBlock, FindsOnlyBoundedBlocksAtTheEndOfAFile) {
    TempDir dir;
    const std::string content(5000, 'c');
    const auto block = sampleBlock().encode();
    const std::string blockText(block.begin(), block.end());
    // Builds a bare 12-byte trailer with any length, so cases can claim lengths the data does not
    // hold.
    const auto trailer = [](std::uint32_t length) {
        plat::Bytes t(4);
        plat::storeBigEndian32(t.data(), length);
        return std::string(t.begin(), t.end()) + "CVSIGEND";
    };
    struct Case {
        const char* name;
        std::string data;
        pi::SignatureState state;
    };
    // Data shorter than a trailer, or without the magic, is none. Lengths above kMaxBlockSize,
    // above the file size or below the smallest block are malformed, as are 200 junk bytes whose
    // claimed length of 212 fits exactly but does not parse. A block that parses but does not
    // verify is broken, alone or after content.
    const Case cases[] = {
        {"empty file", "", pi::SignatureState::none},
        {"shorter than a trailer", "CVSIGEND", pi::SignatureState::none},
        {"no trailer", content, pi::SignatureState::none},
        {"length beyond every block", content + trailer(0xFFFFFFFF), pi::SignatureState::malformed},
        {"length beyond the file", std::string(100, 'c') + trailer(pi::kMaxBlockSize),
         pi::SignatureState::malformed},
        {"length below a block", content + trailer(12), pi::SignatureState::malformed},
        {"unparsable block", content + std::string(200, 'x') + trailer(212), pi::SignatureState::malformed},
        {"block alone", blockText, pi::SignatureState::broken},
        {"block with a wrong signature", content + blockText, pi::SignatureState::broken},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "file";
        identity_test::writeFile(path, c.data);
        const auto signature = pi::inspectSignature(path);
        ASSERT_TRUE(signature.ok()) << c.name;
        EXPECT_EQ(signature->state, c.state) << c.name;
        // Only a broken file returns its parsed block; none and malformed carry no block.
        EXPECT_EQ(signature->block.has_value(), c.state == pi::SignatureState::broken) << c.name;
    }
}

} // namespace
