/*
 * Checks which peer processes the identity layer accepts. signing_blobs_pass is first fed status
 * flags and hand-edited team and identifier blobs directly, probing each length and terminator
 * boundary. Then build_identities, the mode-to-identifier mapping and the code-requirement text
 * are checked. The fixture signs copies of a peer program in several ways under a test machine
 * root. Connected sockets then exercise tg_wallpaper_peer_identity per mode, and
 * check_signing_identity per pid and audit token: success fills the 32-byte token, and any failure
 * leaves it untouched.
 */
#include "native-runtime/peer-identity/peer_identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "platform/core/byte_order.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/identity/code_requirement.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/identity/identity_support.hpp"
#include "platform/identity/signing.hpp"

namespace pi = cantovela::peer_identity;
namespace id = plat::identity;
namespace fs = std::filesystem;
namespace build = cantovela::build;
using identity_test::ForkedClient;
using identity_test::MachineRoot;
using identity_test::Peer;
using identity_test::TempDir;

namespace {

// The identifier this test program's own signature carries; it is put into the expected identities
// so that a fork of this program passes modes 0 and 2.
constexpr const char* kOwnIdentifier = "com.orelin.Cantovela.test.test_peer_identity";
// Status bits fed to signing_blobs_pass. The cases below show that a pass needs kValid and kSigned
// set and kAdhoc clear.
constexpr std::uint32_t kValid = 0x1, kAdhoc = 0x2, kSigned = 1u << 29;

using TeamBlob = std::array<std::uint8_t, pi::TEAM_BLOB_BUFFER_SIZE>;
using IdentifierBlob = std::array<std::uint8_t, pi::IDENTIFIER_BLOB_BUFFER_SIZE>;

// Builds a zero-filled N-byte blob through writeIdentifierBlob, failing the test if the write
// reports an error. Every byte after the written text stays zero.
template <std::size_t N> std::array<std::uint8_t, N> blob(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    EXPECT_TRUE(id::writeIdentifierBlob(text, out).ok());
    return out;
}

// Overwrites the big-endian 32-bit length at byte 4 of the 8-byte header. The text starts at byte
// 8, so the team's terminator sits at 8 + 10.
template <std::size_t N> void setLength(std::array<std::uint8_t, N>& b, std::uint32_t length) {
    plat::storeBigEndian32(b.data() + 4, length);
}

// The pass rule over the three query results, fed directly.
TEST(SigningBlobs, PassOnlyWhenEveryRuleHolds) {
    const std::string team = "ZQ8R2MV6KT";
    const std::string app = "com.orelin.Cantovela";
    struct Case {
        const char* name;
        std::uint32_t status;
        std::function<void(TeamBlob&, IdentifierBlob&)> edit;
        bool passes;
    };
    // Leaves both blobs as built, for the cases that vary only the status bits.
    const auto none = [](TeamBlob&, IdentifierBlob&) {};
    // Length boundaries: 128 and 256, exactly the buffer sizes, pass with the right text, while
    // one more, or the header's 8 alone, fails. Writing 'X' over the terminator fails, and so does
    // an identifier that is a prefix or an extension of the expected one.
    const Case cases[] = {
        {"valid and signed", kValid | kSigned, none, true},
        {"valid without the signed bit", kValid, none, false},
        {"signed but not valid", kSigned, none, false},
        {"valid but ad hoc", kValid | kAdhoc | kSigned, none, false},
        {"team length 129 with the right string", kValid | kSigned,
         [](TeamBlob& t, IdentifierBlob&) { setLength(t, 129); }, false},
        {"team length 128 with the right string", kValid | kSigned,
         [](TeamBlob& t, IdentifierBlob&) { setLength(t, 128); }, true},
        {"team length of the header alone", kValid | kSigned,
         [](TeamBlob& t, IdentifierBlob&) { setLength(t, 8); }, false},
        {"identifier length 257", kValid | kSigned, [](TeamBlob&, IdentifierBlob& i) { setLength(i, 257); },
         false},
        {"identifier length 256", kValid | kSigned, [](TeamBlob&, IdentifierBlob& i) { setLength(i, 256); },
         true},
        {"team blob not NUL-terminated at its length", kValid | kSigned,
         [](TeamBlob& t, IdentifierBlob&) { t[8 + 10] = 'X'; }, false},
        {"identifier blob not NUL-terminated at its length", kValid | kSigned,
         [](TeamBlob&, IdentifierBlob& i) { i[8 + 20] = 'X'; }, false},
        {"another team", kValid | kSigned, [](TeamBlob& t, IdentifierBlob&) { t[8] = 'X'; }, false},
        {"identifier with a suffix", kValid | kSigned,
         [](TeamBlob&, IdentifierBlob& i) { i = blob<256>("com.orelin.Cantovela.LiveWallpaper"); }, false},
        {"identifier cut short", kValid | kSigned,
         [](TeamBlob&, IdentifierBlob& i) { i = blob<256>("com.orelin.Cantovel"); }, false},
        {"empty blobs", kValid | kSigned,
         [](TeamBlob& t, IdentifierBlob& i) {
             t = {};
             i = {};
         },
         false},
    };
    // Every case starts from freshly written correct blobs, so one case's edit never leaks into
    // the next.
    for (const auto& c : cases) {
        auto t = blob<128>(team);
        auto i = blob<256>(app);
        c.edit(t, i);
        EXPECT_EQ(pi::signing_blobs_pass(c.status, t, i, team, app), c.passes) << c.name;
    }
    // A string longer than the buffer arrives cut, with a length the rule refuses.
    const std::string longTeam(120, 'T');
    EXPECT_FALSE(
        pi::signing_blobs_pass(kValid | kSigned, blob<128>(longTeam), blob<256>(app), longTeam, app));
}

TEST(PeerIdentity, BuildSettingsAndModes) {
    const auto& ids = pi::build_identities();
    EXPECT_EQ(ids.team_id, build::TEAM_ID);
    // Mode 0 is the main app, 1 the extension and 2 the host tool; any other mode, negative ones
    // included, maps to an empty identifier.
    EXPECT_EQ(pi::mode_identifier(ids, 0), build::MAIN_APP_ID);
    EXPECT_EQ(pi::mode_identifier(ids, 1), build::EXTENSION_ID);
    EXPECT_EQ(pi::mode_identifier(ids, 2), build::HOST_TOOL_ID);
    EXPECT_TRUE(pi::mode_identifier(ids, 3).empty());
    EXPECT_TRUE(pi::mode_identifier(ids, -1).empty());

    // The generated requirement text must parse into an anchor-trusted requirement naming exactly
    // this identifier and team.
    auto requirement = id::createRequirement(pi::code_requirement_text(build::EXTENSION_ID, build::TEAM_ID));
    ASSERT_TRUE(requirement.ok());
    EXPECT_TRUE(requirement->anchorTrusted);
    EXPECT_EQ(requirement->signingIdentifier, build::EXTENSION_ID);
    EXPECT_EQ(requirement->teamIdentifier, build::TEAM_ID);
}

// Copies of the peer program signed in every way that matters, a machine
// root trusting the development key, and running peers.
class PeerIdentityTest : public ::testing::Test {
  protected:
    // Indexes into programs_; programCount only sizes the array.
    enum Program { mainApp, hostTool, extension, adhoc, unsignedCode, tampered, programCount };

    // The team key is trusted first, before any signing. mainApp is the prebuilt peer used as is,
    // the host tool and extension are copies re-signed with the development key, adhoc carries the
    // main app's identifier and team without a key, unsigned has its signature removed, and
    // tampered gains one byte.
    void SetUp() override {
        root_.trust(std::string(build::TEAM_ID), identity_test::kSigningPublicKey);
        programs_[mainApp] = identity_test::kIdentityPeer;
        ASSERT_NO_FATAL_FAILURE(resign(hostTool, "host-tool", build::HOST_TOOL_ID));
        ASSERT_NO_FATAL_FAILURE(resign(extension, "extension", build::EXTENSION_ID));
        programs_[adhoc] = identity_test::copyPeer(dir_.path(), "adhoc");
        ASSERT_EQ(identity_test::codesign({"adhoc", "--team", std::string(build::TEAM_ID), "--identifier",
                                           std::string(build::MAIN_APP_ID), programs_[adhoc]}),
                  0);
        programs_[unsignedCode] = identity_test::copyPeer(dir_.path(), "unsigned");
        ASSERT_EQ(identity_test::codesign({"remove", programs_[unsignedCode]}), 0);
        programs_[tampered] = identity_test::copyPeer(dir_.path(), "tampered");
        auto data = identity_test::readFile(programs_[tampered]);
        // Inserting "x" ahead of the last blockSize bytes changes the signed content while leaving
        // the encoded block intact at the end of the file.
        const auto blockSize = id::inspectSignature(programs_[tampered])->block->encode().size();
        data.insert(data.size() - blockSize, "x");
        identity_test::writeFile(programs_[tampered], data);
    }

    // ASSERT inside a void helper only returns from the helper, so SetUp wraps each call in
    // ASSERT_NO_FATAL_FAILURE to stop there.
    void resign(Program program, const std::string& name, std::string_view identifier) {
        programs_[program] = identity_test::copyPeer(dir_.path(), name);
        ASSERT_EQ(identity_test::codesign({"sign", "--team", std::string(build::TEAM_ID), "--identifier",
                                           std::string(identifier), "--key", identity_test::kSigningKey,
                                           programs_[program]}),
                  0);
    }

    MachineRoot root_;
    TempDir dir_;
    std::array<fs::path, programCount> programs_;
};

TEST_F(PeerIdentityTest, EachModeAcceptsOnlyItsProgram) {
    constexpr std::int32_t reqFailed = id::cs_status::requirementFailed;
    struct Case {
        Program program;
        std::int32_t mode;
        std::int32_t result;
    };
    // In this table, wrong programs in mode 0 give -1, while modes 1 and 2 report the specific
    // status code: a requirement, unsigned or signature failure.
    const Case cases[] = {
        {mainApp, 0, 0},          {mainApp, 1, reqFailed},
        {mainApp, 2, reqFailed},  {hostTool, 0, -1},
        {hostTool, 1, reqFailed}, {hostTool, 2, 0},
        {extension, 0, -1},       {extension, 1, 0},
        {adhoc, 0, -1},           {adhoc, 2, reqFailed},
        {unsignedCode, 0, -1},    {unsignedCode, 1, id::cs_status::unsignedCode},
        {tampered, 0, -1},        {tampered, 2, id::cs_status::signatureFailed},
    };
    for (const auto& c : cases) {
        const std::string label =
            programs_[c.program].filename().string() + " mode " + std::to_string(c.mode);
        Peer peer(programs_[c.program]);
        ASSERT_TRUE(peer.ready()) << label;
        plat::UniqueFd fd(peer.connect());
        ASSERT_GE(fd.get(), 0) << label;
        // Pre-filling with 0xAB makes any write on a failed check detectable.
        std::array<std::uint8_t, 32> token;
        token.fill(0xAB);
        EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), c.mode, token.data()), c.result) << label;
        if (c.result == 0) {
            // On success the token must equal the audit token of the exact peer process on the
            // other end of the socket.
            EXPECT_EQ(id::AuditToken::fromBytes(token), *id::auditTokenForPid(peer.pid())) << label;
        } else {
            EXPECT_EQ(std::count(token.begin(), token.end(), 0xAB), 32) << label << ": token written";
        }
    }
}

// Modes 3 and -1, a null token, fd -1 and a pipe are each refused with -1 and leave the token as
// it was. The final successful call on the same fd shows that the refusals left the connection
// usable.
TEST_F(PeerIdentityTest, RefusesBadArgumentsWithoutTouchingTheToken) {
    Peer peer(programs_[mainApp]);
    ASSERT_TRUE(peer.ready());
    plat::UniqueFd fd(peer.connect());
    ASSERT_GE(fd.get(), 0);
    std::array<std::uint8_t, 32> token;
    token.fill(0xAB);
    const auto untouched = token;
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), 3, token.data()), -1);
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), -1, token.data()), -1);
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), 0, nullptr), -1);
    EXPECT_EQ(tg_wallpaper_peer_identity(-1, 0, token.data()), -1);
    // A pipe gives a valid descriptor that is not a socket, so it has no peer to identify.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    plat::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    EXPECT_EQ(tg_wallpaper_peer_identity(readEnd.get(), 0, token.data()), -1);
    EXPECT_EQ(token, untouched);
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), 0, token.data()), 0);
}

TEST_F(PeerIdentityTest, WithoutTheTeamKeyInTheTrustStoreEverythingIsAdHoc) {
    // Without the team's trust anchor, even the correctly signed main app gives -1 in mode 0 and a
    // requirement failure in mode 2.
    root_.distrust(std::string(build::TEAM_ID));
    Peer peer(programs_[mainApp]);
    ASSERT_TRUE(peer.ready());
    plat::UniqueFd fd(peer.connect());
    std::array<std::uint8_t, 32> token{};
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), 0, token.data()), -1);
    EXPECT_EQ(tg_wallpaper_peer_identity(fd.get(), 2, token.data()), id::cs_status::requirementFailed);
}

TEST_F(PeerIdentityTest, CheckSigningIdentityPinsTheProcessInstance) {
    const std::string app(build::MAIN_APP_ID);
    std::optional<id::AuditToken> ended;
    {
        Peer peer(programs_[mainApp]);
        ASSERT_TRUE(peer.ready());
        auto token = id::auditTokenForPid(peer.pid());
        ASSERT_TRUE(token.ok());
        const auto bytes = token->bytes();
        // A null token checks the pid alone. A wrong or null identifier gives -1, while a token
        // that does not describe this pid's process gives ESRCH.
        EXPECT_EQ(check_signing_identity(peer.pid(), nullptr, app.c_str()), 0);
        EXPECT_EQ(check_signing_identity(peer.pid(), bytes.data(), app.c_str()), 0);
        EXPECT_EQ(check_signing_identity(peer.pid(), bytes.data(), "com.orelin.Cantovela.LiveWallpaper"), -1);
        EXPECT_EQ(check_signing_identity(peer.pid(), bytes.data(), nullptr), -1);

        // The same pid with another start time: a reused pid.
        auto reused = *token;
        // Bumping the start-time word models a later process that reuses the same pid.
        reused.words[id::AuditToken::startTimeWord] += 1;
        EXPECT_EQ(check_signing_identity(peer.pid(), reused.bytes().data(), app.c_str()), ESRCH);
        // A token of another process than the pid asked about.
        auto own = id::auditTokenForPid(::getpid());
        EXPECT_EQ(check_signing_identity(peer.pid(), own->bytes().data(), app.c_str()), ESRCH);
        ended = *token;
    }
    // After the Peer leaves scope, its process is expected to be gone, so both the bare pid and
    // the saved token give ESRCH; so does pid 0.
    EXPECT_EQ(check_signing_identity(ended->pid(), nullptr, app.c_str()), ESRCH);
    EXPECT_EQ(check_signing_identity(ended->pid(), ended->bytes().data(), app.c_str()), ESRCH);
    EXPECT_EQ(check_signing_identity(0, nullptr, app.c_str()), ESRCH);

    // The ad hoc, unsigned and tampered copies are refused with -1 even for a matching live pid
    // and no token.
    for (auto program : {adhoc, unsignedCode, tampered}) {
        Peer peer(programs_[program]);
        ASSERT_TRUE(peer.ready());
        EXPECT_EQ(check_signing_identity(peer.pid(), nullptr, app.c_str()), -1) << programs_[program];
    }
}

// A peer running as another user is refused before its signature matters: a
// forked copy of this signed test program passes as this user and fails as
// another.
TEST_F(PeerIdentityTest, PeerOfAnotherUserIsRefused) {
    // Starting a client as another user requires root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    pi::expected_identities ids = pi::build_identities();
    ids.main_app_id = kOwnIdentifier;
    ids.host_tool_id = kOwnIdentifier;
    // An empty optional keeps the client as this user and expects 0 in both modes; the second
    // iteration runs it as uid 65534 and expects -1.
    for (const std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        // A fresh abstract socket name per iteration keeps the two clients from reaching each
        // other's listener.
        const std::string name = identity_test::abstractSocketName();
        plat::UniqueFd listener(identity_test::listenOn(name));
        ASSERT_GE(listener.get(), 0);
        ForkedClient client(name, user);
        ASSERT_GT(client.pid(), 0);
        plat::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(accepted.get(), 0);
        std::array<std::uint8_t, 32> token{};
        // peer_identity takes the edited identities explicitly, so this fork's own identifier is
        // what modes 0 and 2 expect.
        EXPECT_EQ(pi::peer_identity(accepted.get(), 0, token.data(), ids), user ? -1 : 0);
        EXPECT_EQ(pi::peer_identity(accepted.get(), 2, token.data(), ids), user ? -1 : 0);
    }
}

} // namespace
