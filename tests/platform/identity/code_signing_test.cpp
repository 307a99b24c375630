/*
 * Checks code-signing status of the running process, of spawned peers and of files, and the blobs
 * written into caller buffers. It also covers the signature cache, keyed by file change time, and
 * guest validity against parsed requirements. The fixture trusts the development public key for
 * this test program's own team in a temporary machine root, so SetUp must run before any check
 * that expects a valid signature.
 */
#include "platform/identity/code_signing.hpp"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/core/byte_order.hpp"
#include "platform/identity/code_requirement.hpp"
#include "platform/identity/identity_support.hpp"

namespace pi = plat::identity;
namespace fs = std::filesystem;
using identity_test::MachineRoot;
using identity_test::Peer;
using identity_test::TempDir;

namespace {

constexpr const char* kOwnIdentifier = "com.orelin.Cantovela.test.test_platform_identity";

// A machine root trusting the build's development key for the team this
// test program is signed for.
class CodeSigningTest : public ::testing::Test {
  protected:
    // The team is read from this program's own signature, so the key is trusted for whatever team
    // the build signed with.
    void SetUp() override {
        auto own = pi::inspectSignature(fs::path("/proc/self/exe"));
        ASSERT_TRUE(own.ok());
        ASSERT_EQ(own->state, pi::SignatureState::intact) << "the test program is built signed";
        team_ = own->block->teamIdentifier;
        root_.trust(team_, identity_test::kSigningPublicKey);
    }

    MachineRoot root_;
    std::string team_;
};

TEST_F(CodeSigningTest, OwnProcessIsSignedAndValid) {
    auto info = pi::processSigningInfo(::getpid(), nullptr);
    ASSERT_TRUE(info.ok());
    // Exactly signed and valid, with no ad hoc bit, because the key for the team is trusted.
    EXPECT_EQ(info->status, pi::kStatusSigned | pi::kStatusValid);
    EXPECT_EQ(info->teamIdentifier, team_);
    EXPECT_EQ(info->signingIdentifier, kOwnIdentifier);
    auto token = pi::auditTokenForPid(::getpid());
    ASSERT_TRUE(token.ok());
    // Passing the token must give the same answer as passing only the pid while the token names
    // this running process.
    EXPECT_EQ(*pi::processSigningInfo(::getpid(), &*token), *info);
}

TEST_F(CodeSigningTest, QueriesFillBuffersLikeTheKernel) {
    std::array<std::uint8_t, 4> status{};
    ASSERT_TRUE(pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::status, nullptr, status).ok());
    std::uint32_t flags = 0;
    std::memcpy(&flags, status.data(), 4);
    EXPECT_EQ(flags, pi::kStatusSigned | pi::kStatusValid);

    std::array<std::uint8_t, 128> team{};
    ASSERT_TRUE(
        pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::teamIdentifier, nullptr, team).ok());
    EXPECT_EQ(plat::loadBigEndian32(team.data()), pi::kBlobMagic);
    // The blob length counts the 8-byte header, the team string and its NUL: a 10-character team
    // gives 19.
    EXPECT_EQ(plat::loadBigEndian32(team.data() + 4), 8 + team_.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(team.data() + 8)), team_);
    std::array<std::uint8_t, 256> identifier{};
    ASSERT_TRUE(
        pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::signingIdentifier, nullptr, identifier)
            .ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(identifier.data() + 8)), kOwnIdentifier);

    // Too small for the status or for a blob header.
    std::array<std::uint8_t, 3> small{};
    // The codes differ: a status buffer too small is EINVAL, a blob buffer too small for the
    // header is ERANGE.
    EXPECT_EQ(pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::status, nullptr, small).error().code,
              EINVAL);
    std::array<std::uint8_t, 7> noHeader{};
    EXPECT_EQ(pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::teamIdentifier, nullptr, noHeader)
                  .error()
                  .code,
              ERANGE);
    // A short buffer gets the blob cut, with the full length in its header.
    std::array<std::uint8_t, 12> cut{};
    ASSERT_TRUE(
        pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::signingIdentifier, nullptr, cut).ok());
    // With 12 bytes, 8 go to the header and only 4 characters fit, with no room for a NUL, yet the
    // call succeeds and the header keeps the full length.
    EXPECT_EQ(plat::loadBigEndian32(cut.data() + 4), 8 + std::strlen(kOwnIdentifier) + 1);
    EXPECT_EQ(std::string(cut.begin() + 8, cut.end()), "com.");
}

TEST(IdentifierBlob, LengthCountsHeaderStringAndNul) {
    std::array<std::uint8_t, 128> buffer{};
    ASSERT_TRUE(pi::writeIdentifierBlob("", buffer).ok());
    // An empty identifier still takes 8 + 0 + 1 = 9 bytes, the NUL at byte 8.
    EXPECT_EQ(plat::loadBigEndian32(buffer.data() + 4), 9u);
    EXPECT_EQ(buffer[8], 0);
    // Filling with 0xEE shows the NUL checked next was written by the call, not left from the
    // zeroed start.
    buffer.fill(0xEE);
    ASSERT_TRUE(pi::writeIdentifierBlob(std::string(119, 'T'), buffer).ok());
    // 119 characters give 8 + 119 + 1 = 128, exactly the buffer, so the last byte is the NUL.
    EXPECT_EQ(plat::loadBigEndian32(buffer.data() + 4), 128u);
    EXPECT_EQ(buffer[127], 0);
    ASSERT_TRUE(pi::writeIdentifierBlob(std::string(120, 'T'), buffer).ok());
    // 120 characters need 129 bytes; the header says 129 while the copy stops at byte 127 with a
    // 'T' and no NUL.
    EXPECT_EQ(plat::loadBigEndian32(buffer.data() + 4), 129u);
    EXPECT_EQ(buffer[127], 'T');
}

// Running copies of the peer program, signed in different ways with the
// codesign tool, seen through /proc/<pid>/exe.
TEST_F(CodeSigningTest, StatusOfRunningPeers) {
    TempDir dir;
    const auto adhoc = identity_test::copyPeer(dir.path(), "adhoc");
    // Ad hoc signing with the fixture's team gives the signed and ad hoc bits but not valid.
    ASSERT_EQ(
        identity_test::codesign({"adhoc", "--team", team_, "--identifier", "com.orelin.Cantovela", adhoc}),
        0);
    const auto unsignedCopy = identity_test::copyPeer(dir.path(), "unsigned");
    // With the block removed, this copy's status has no bits set.
    ASSERT_EQ(identity_test::codesign({"remove", unsignedCopy}), 0);
    const auto tampered = identity_test::copyPeer(dir.path(), "tampered");
    {
        // One byte slipped in before the block: the signature no longer covers the content.
        auto data = identity_test::readFile(tampered);
        const auto block = pi::inspectSignature(tampered)->block->encode();
        // Inserting just before the block keeps the block last in the file, so it is still found
        // and parsed; only the covered content differs, leaving signed without valid.
        data.insert(data.size() - block.size(), "x");
        identity_test::writeFile(tampered, data);
    }
    struct Case {
        fs::path program;
        std::uint32_t status;
    };
    const Case cases[] = {
        {identity_test::kIdentityPeer, pi::kStatusSigned | pi::kStatusValid},
        {adhoc, pi::kStatusSigned | pi::kStatusAdhoc},
        {unsignedCopy, 0},
        {tampered, pi::kStatusSigned},
    };
    for (const auto& c : cases) {
        Peer peer(c.program);
        ASSERT_TRUE(peer.ready()) << c.program;
        auto token = pi::auditTokenForPid(peer.pid());
        ASSERT_TRUE(token.ok());
        auto info = pi::processSigningInfo(peer.pid(), &*token);
        ASSERT_TRUE(info.ok()) << c.program;
        EXPECT_EQ(info->status, c.status) << c.program;
        std::array<std::uint8_t, 128> team{};
        ASSERT_TRUE(
            pi::codeSigningQuery(peer.pid(), pi::CodeSigningOperation::teamIdentifier, nullptr, team).ok());
        EXPECT_GT(plat::loadBigEndian32(team.data() + 4), 8u) << "an unsigned program still gets a blob";
    }
}

// The cache is keyed by the file's change time too: a file rewritten in place
// with the same size and its old modification time is read again.
TEST(SignatureCache, ChangedFileIsReadAgainEvenWithItsOldModificationTime) {
    MachineRoot root;
    TempDir dir;
    auto key = pi::SigningKey::generate();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->save(dir.path() / "k.pem", dir.path() / "p.pem").ok());
    root.trust("TEAM", dir.path() / "p.pem");
    const auto file = dir.path() / "app";
    identity_test::writeFile(file, std::string(4096, 'a'));
    // Signs the 4096-byte file for "TEAM" with the generated key, whose public half the machine
    // root now trusts.
    ASSERT_TRUE(pi::signFile(file, {"TEAM", "app", 0}, *key).ok());

    // A clock far ahead makes every file old enough to cache.
    plat::ManualClock future(std::numeric_limits<std::int64_t>::max() / 2);
    pi::setSignatureCacheClock(&future);
    pi::clearSignatureCache();
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusValid);
    EXPECT_EQ(pi::signatureCacheSize(), 1u);
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusValid);
    EXPECT_EQ(pi::signatureCacheSize(), 1u);

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites one byte in place at offset 10, so the size stays 4096 while the signature no
    // longer covers the content.
    ASSERT_EQ(::pwrite(fd, "b", 1, 10), 1);
    ::close(fd);
    // Put the modification time back, until the change time has moved on
    // (file times tick coarsely).
    struct stat after {};
    for (int i = 0; i < 1000; ++i) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // utimensat itself sets the change time to now, so the loop repeats, at most 1000 times
        // about 1 ms apart, until that time differs from the original.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // With size and modification time unchanged, only the change time can tell the new content
    // from the cached one.
    ASSERT_EQ(after.st_size, before.st_size);
    // Signed but not valid shows the file was read again instead of the cached valid result being
    // returned.
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned);
    pi::setSignatureCacheClock(nullptr);
}

TEST(SignatureCache, StaysWithinItsCapacity) {
    TempDir dir;
    plat::ManualClock future(std::numeric_limits<std::int64_t>::max() / 2);
    pi::setSignatureCacheClock(&future);
    pi::clearSignatureCache();
    // capacity + 20 distinct unsigned files; each lookup succeeds without a signature, and the far
    // clock makes each one old enough to cache.
    for (std::size_t i = 0; i < pi::kSignatureCacheCapacity + 20; ++i) {
        const auto file = dir.path() / std::to_string(i);
        identity_test::writeFile(file, "x");
        ASSERT_TRUE(pi::fileSigningInfo(file).ok());
    }
    EXPECT_EQ(pi::signatureCacheSize(), pi::kSignatureCacheCapacity);
    pi::clearSignatureCache();
    EXPECT_EQ(pi::signatureCacheSize(), 0u);
    pi::setSignatureCacheClock(nullptr);

    // Files changed just now are not cached.
    identity_test::writeFile(dir.path() / "new", "x");
    ASSERT_TRUE(pi::fileSigningInfo(dir.path() / "new").ok());
    EXPECT_EQ(pi::signatureCacheSize(), 0u);
}

TEST_F(CodeSigningTest, AFileThatCannotBeOpenedIsAFileError) {
    TempDir dir;
    auto missing = pi::fileSigningInfo(dir.path() / "absent");
    ASSERT_FALSE(missing.ok());
    // A file that cannot be opened yields the file-read no-such-file error, with a description
    // naming only the file's last path component.
    EXPECT_TRUE(missing.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile));
    EXPECT_EQ(missing.error().description,
              "The file “absent” couldn’t be opened because there is no such file.");
}

TEST_F(CodeSigningTest, GuestValidityAgainstRequirements) {
    auto own = pi::auditTokenForPid(::getpid());
    ASSERT_TRUE(own.ok());
    const auto bytes = own->bytes();
    auto guest = pi::copyGuestWithAuditToken(bytes);
    ASSERT_TRUE(guest.ok());
    const auto check = [&](const std::string& text) {
        auto requirement = pi::createRequirement(text);
        EXPECT_TRUE(requirement.ok()) << text;
        return requirement ? pi::checkValidity(*guest, *requirement) : 1;
    };
    const std::string id = std::string("identifier \"") + kOwnIdentifier + "\"";
    const std::string team = "certificate leaf[subject.OU] = \"" + team_ + "\"";
    // All three clauses hold: the team key is trusted, and the identifier and leaf OU match this
    // program's signature.
    EXPECT_EQ(check("anchor trusted and " + id + " and " + team), pi::cs_status::success);
    EXPECT_EQ(check("anchor trusted and identifier \"com.orelin.Cantovela\" and " + team),
              pi::cs_status::requirementFailed);
    // Without an anchor clause only identifier and team are compared, and a different team fails.
    EXPECT_EQ(check(id + " and certificate leaf[subject.OU] = \"OTHERTEAM1\""),
              pi::cs_status::requirementFailed);
    root_.distrust(team_);
    EXPECT_EQ(check(id + " and " + team), pi::cs_status::success) << "ad hoc passes without an anchor clause";
    // With the team's key removed, the same identifier and team still pass alone, but adding
    // anchor trusted fails.
    EXPECT_EQ(check("anchor trusted and " + id), pi::cs_status::requirementFailed);

    // 31 bytes is one short of the eight 4-byte words a token takes, giving
    // invalidAttributeValues.
    EXPECT_EQ(pi::osStatus(pi::copyGuestWithAuditToken(std::span(bytes.data(), 31)).error()),
              pi::cs_status::invalidAttributeValues);
    auto reused = *own;
    reused.words[pi::AuditToken::startTimeWord] ^= 1;
    const auto reusedBytes = reused.bytes();
    // A start time that does not match the live process gives noSuchCode already when building the
    // guest.
    EXPECT_EQ(pi::osStatus(pi::copyGuestWithAuditToken(reusedBytes).error()), pi::cs_status::noSuchCode);
    // Even with an empty requirement, a guest made directly from the stale token reports
    // noSuchCode.
    EXPECT_EQ(pi::checkValidity(pi::GuestCode{reused}, pi::CodeRequirement{}), pi::cs_status::noSuchCode);
}

TEST(CodeRequirement, ParsesItsLanguage) {
    auto full = pi::createRequirement(
        " anchor trusted and identifier \"com.x\"\nand certificate leaf[subject.OU] = \"TEAM\" ");
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full->anchorTrusted);
    EXPECT_EQ(full->signingIdentifier, "com.x");
    EXPECT_EQ(full->teamIdentifier, "TEAM");

    // Quoting a string that holds a quote and a backslash must let parsing give the same bytes
    // back.
    auto quoted = pi::createRequirement("identifier " + pi::quoteRequirementString("a\"b\\c"));
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted->signingIdentifier, "a\"b\\c");
    EXPECT_FALSE(quoted->anchorTrusted);

    // Each text maps to requirementInvalid: empty input, a bare or non-trusted anchor, an unquoted
    // or unterminated identifier, a dangling and, a repeated identifier clause, a \n escape, or, a
    // missing space, a leaf without [subject.OU], and trailing words.
    for (const char* bad : {"", "anchor", "anchor apple", "identifier com.x", "identifier \"com.x",
                            "identifier \"a\" and", "identifier \"a\" and identifier \"b\"",
                            "identifier \"a\\n\"", "anchor trusted or identifier \"a\"", "anchortrusted",
                            "certificate leaf = \"T\"", "identifier \"a\" extra"}) {
        auto requirement = pi::createRequirement(bad);
        ASSERT_FALSE(requirement.ok()) << bad;
        EXPECT_EQ(pi::osStatus(requirement.error()), pi::cs_status::requirementInvalid) << bad;
    }
}

} // namespace
