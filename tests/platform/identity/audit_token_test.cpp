/*
 * Checks that audit tokens built from a pid or from a connected socket's peer hold that process's
 * ids word by word and round-trip through their byte form. It also checks that they are refused
 * once the process they name has ended or its start time no longer matches. Peer processes come
 * from the shared identity test support and are stopped and reaped when their objects leave scope.
 */
#include "platform/identity/audit_token.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/unique_fd.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/identity/identity_support.hpp"
#include "platform/net/unix_socket.hpp"

namespace pi = plat::identity;
using identity_test::ForkedClient;
using identity_test::Peer;
using identity_test::TempDir;

namespace {

// The login uid as the kernel reports it for this process; an empty or unreadable file stands for
// the unset value, which the token is then expected to carry.
std::uint32_t loginUidOfSelf() {
    std::string text = identity_test::readFile("/proc/self/loginuid");
    return text.empty() ? pi::kUnsetLoginUid : static_cast<std::uint32_t>(std::stoul(text));
}

TEST(AuditToken, DescribesTheProcessWordByWord) {
    auto token = pi::auditTokenForPid(::getpid());
    ASSERT_TRUE(token.ok());
    // The word order is fixed: login uid, effective uid and gid, real uid and gid, pid, session
    // id, start time.
    const auto& w = token->words;
    EXPECT_EQ(w[0], loginUidOfSelf());
    EXPECT_EQ(w[1], ::geteuid());
    EXPECT_EQ(w[2], ::getegid());
    EXPECT_EQ(w[3], ::getuid());
    EXPECT_EQ(w[4], ::getgid());
    EXPECT_EQ(w[5], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(w[6], static_cast<std::uint32_t>(::getsid(0)));
    auto start = pi::processStartTime(::getpid());
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(w[7], static_cast<std::uint32_t>(*start));
    EXPECT_TRUE(pi::verifyAuditToken(*token).ok());

    // Host-order words: the pid is bytes 20 to 23.
    const auto bytes = token->bytes();
    std::uint32_t pid = 0;
    std::memcpy(&pid, bytes.data() + 20, 4);
    EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
    // fromBytes must give back an equal token, so the byte form loses nothing.
    EXPECT_EQ(pi::AuditToken::fromBytes(bytes), *token);
}

TEST(AuditToken, CommandNamesWithSpacesAndParenthesesDoNotShiftFields) {
    TempDir dir;
    // The copy's file name becomes its command name, which /proc/<pid>/stat shows in parentheses;
    // a name holding ") (" and spaces would move every later field for a parser that split at the
    // first closing parenthesis.
    Peer peer(identity_test::copyPeer(dir.path(), "a) (b c) d"));
    ASSERT_TRUE(peer.ready());
    auto token = pi::auditTokenForPid(peer.pid());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->pid(), peer.pid());
    // getsid reads the session id independently of the token, so a shifted parse would not match
    // here.
    EXPECT_EQ(token->words[pi::AuditToken::sessionIdWord], static_cast<std::uint32_t>(::getsid(peer.pid())));
    EXPECT_TRUE(pi::verifyAuditToken(*token).ok());
}

// A token names one process instance: once it is gone, or when the start
// time does not match (its pid reused), the token is refused.
TEST(AuditToken, RefusesTokensOfProcessesThatAreGone) {
    auto own = pi::auditTokenForPid(::getpid());
    ASSERT_TRUE(own.ok());
    auto reused = *own;
    // Flipping the lowest bit makes the token look like one for another process that held the same
    // pid, and every entry point taking a token must answer ESRCH.
    reused.words[pi::AuditToken::startTimeWord] ^= 1;
    EXPECT_EQ(pi::verifyAuditToken(reused).error().code, ESRCH);
    EXPECT_EQ(pi::processSigningInfo(::getpid(), &reused).error().code, ESRCH);
    std::array<std::uint8_t, 4> status{};
    EXPECT_EQ(
        pi::codeSigningQuery(::getpid(), pi::CodeSigningOperation::status, &reused, status).error().code,
        ESRCH);
    // A token of another pid than the one asked about.
    auto other = *own;
    other.words[pi::AuditToken::pidWord] += 1;
    // This process is alive, yet a token whose pid word differs from the pid asked about is still
    // refused with ESRCH.
    EXPECT_EQ(pi::processSigningInfo(::getpid(), &other).error().code, ESRCH);

    // Keeps a copy of the token past the block; Peer's destructor closes the peer's standard input
    // and reaps it, so the process has exited when it is checked below.
    std::optional<pi::AuditToken> ended;
    {
        Peer peer(identity_test::kIdentityPeer);
        ASSERT_TRUE(peer.ready());
        auto token = pi::auditTokenForPid(peer.pid());
        ASSERT_TRUE(token.ok());
        EXPECT_TRUE(pi::verifyAuditToken(*token).ok());
        ended = *token;
    }
    EXPECT_EQ(pi::verifyAuditToken(*ended).error().code, ESRCH);
    EXPECT_EQ(pi::processSigningInfo(ended->pid(), &*ended).error().code, ESRCH);

    // Neither 0 nor -1 names a single process, and both are answered with ESRCH.
    for (pid_t pid : {0, -1}) {
        EXPECT_EQ(pi::auditTokenForPid(pid).error().code, ESRCH) << pid;
        EXPECT_EQ(pi::processSigningInfo(pid, nullptr).error().code, ESRCH) << pid;
    }
}

TEST(AuditToken, PeerTokenNamesTheProcessAtTheOtherEnd) {
    Peer peer(identity_test::kIdentityPeer);
    ASSERT_TRUE(peer.ready());
    plat::UniqueFd fd(peer.connect());
    ASSERT_GE(fd.get(), 0);
    auto credentials = plat::net::peerCredentials(fd.get());
    ASSERT_TRUE(credentials.ok());
    EXPECT_EQ(credentials->pid, peer.pid());
    EXPECT_EQ(credentials->uid, ::geteuid());
    auto token = pi::auditTokenForPeer(fd.get());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->pid(), peer.pid());
    // Taking the token through the socket or by pid must fill every word alike.
    EXPECT_EQ(*token, *pi::auditTokenForPid(peer.pid()));

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    plat::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // A pipe end is not a socket and gives ENOTSOCK, while an unconnected socket has no peer and
    // must fail with some error.
    EXPECT_EQ(plat::net::peerCredentials(readEnd.get()).error().code, ENOTSOCK);
    plat::UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_FALSE(pi::auditTokenForPeer(unconnected.get()).ok());
}

TEST(AuditToken, PeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const std::string name = identity_test::abstractSocketName();
    plat::UniqueFd listener(identity_test::listenOn(name));
    ASSERT_GE(listener.get(), 0);
    // Before connecting, the forked client sets its real, effective and saved uid and gid to
    // 65534, then holds the connection until the object ends.
    ForkedClient client(name, 65534);
    ASSERT_GT(client.pid(), 0);
    plat::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    auto token = pi::auditTokenForPeer(accepted.get());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->pid(), client.pid());
    EXPECT_EQ(token->words[pi::AuditToken::effectiveUidWord], 65534u);
    EXPECT_EQ(token->words[pi::AuditToken::realUidWord], 65534u);
    EXPECT_EQ(token->words[pi::AuditToken::effectiveGidWord], 65534u);
}

} // namespace
