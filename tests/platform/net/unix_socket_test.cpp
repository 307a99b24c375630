#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/unix_socket.hpp"
#include "support/temp_dir.hpp"

namespace plat::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UnixSocketTest : public ::testing::Test {
  protected:
    cantovela::testing::TempDir temp_{"net"};
    const fs::path& dir_ = temp_.path();

    // A connected pair through a listening socket in the folder.
    std::pair<UniqueFd, UniqueFd> connected_pair() {
        auto listener = listenUnix(dir_ / "s.sock");
        EXPECT_TRUE(listener);
        auto client = connectUnix(dir_ / "s.sock");
        EXPECT_TRUE(client);
        auto server = acceptConnection(listener->get());
        EXPECT_TRUE(server);
        return {std::move(client).value(), std::move(server).value()};
    }
};

TEST_F(UnixSocketTest, ConnectChecksThePathBeforeConnecting) {
    struct Case {
        std::string path;
        std::int64_t domain_code; // kErrorDomain code, or 0 for a POSIX ENOENT
    };
    const std::string long_prefix = dir_.string() + "/";
    const std::vector<Case> cases = {
        {"", static_cast<std::int64_t>(ErrorCode::invalidPath)},
        {std::string("/tmp/a\0b", 8), static_cast<std::int64_t>(ErrorCode::invalidPath)},
        {long_prefix + std::string(104 - long_prefix.size(), 'p'),
         static_cast<std::int64_t>(ErrorCode::invalidPath)},
        {long_prefix + std::string(103 - long_prefix.size(), 'p'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        const auto fd = connectUnix(c.path);
        ASSERT_FALSE(fd);
        if (c.domain_code == 0) {
            EXPECT_TRUE(fd.error().is(kPosixErrorDomain, ENOENT));
            EXPECT_EQ(systemErrorNumber(fd.error()), ENOENT);
        } else {
            EXPECT_TRUE(fd.error().is(kErrorDomain, c.domain_code));
            EXPECT_EQ(systemErrorNumber(fd.error()), -1);
        }
    }
}

TEST_F(UnixSocketTest, ConnectToASocketNobodyListensOnIsRefused) {
    { ASSERT_TRUE(listenUnix(dir_ / "s.sock")); }
    const auto fd = connectUnix(dir_ / "s.sock");
    ASSERT_FALSE(fd);
    EXPECT_EQ(systemErrorNumber(fd.error()), ECONNREFUSED);
}

TEST_F(UnixSocketTest, ListenReplacesAStaleSocketButNotAFile) {
    { ASSERT_TRUE(listenUnix(dir_ / "s.sock")); }
    EXPECT_TRUE(listenUnix(dir_ / "s.sock"));
    std::ofstream(dir_ / "file") << "x";
    const auto refused = listenUnix(dir_ / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(systemErrorNumber(refused.error()), EADDRINUSE);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));
}

TEST_F(UnixSocketTest, ReadExactAssemblesPiecesAndReportsTheEndOfTheStream) {
    auto [client, server] = connected_pair();
    std::thread writer([fd = server.get()] {
        const std::array<std::uint8_t, 3> a{1, 2, 3};
        const std::array<std::uint8_t, 2> b{4, 5};
        (void)sendAll(fd, a);
        std::this_thread::sleep_for(5ms);
        (void)sendAll(fd, b);
    });
    std::array<std::uint8_t, 5> got{};
    ASSERT_TRUE(readExact(client.get(), got));
    writer.join();
    EXPECT_EQ(got, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));

    const std::array<std::uint8_t, 1> one{9};
    ASSERT_TRUE(sendAll(server.get(), one));
    server.reset();
    const auto short_read = readExact(client.get(), got);
    ASSERT_FALSE(short_read);
    EXPECT_TRUE(short_read.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::endOfStream)));
    EXPECT_EQ(short_read.error().description, "failed to fill whole buffer");
}

TEST_F(UnixSocketTest, ReceiveTimeOutIsEagainAndSendingToAClosedPeerIsEpipeWithoutASignal) {
    auto [client, server] = connected_pair();
    ASSERT_TRUE(setReceiveTimeout(client.get(), 20ms));
    std::array<std::uint8_t, 4> buffer{};
    const auto timed_out = readExact(client.get(), buffer);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(systemErrorNumber(timed_out.error()), EAGAIN);

    server.reset();
    const auto sent = sendAll(client.get(), buffer); // would raise SIGPIPE without MSG_NOSIGNAL
    ASSERT_FALSE(sent);
    EXPECT_EQ(systemErrorNumber(sent.error()), EPIPE);
}

TEST_F(UnixSocketTest, PeerCredentialsNameThisProcess) {
    auto [client, server] = connected_pair();
    const auto credentials = peerCredentials(server.get());
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::geteuid());
}

} // namespace
} // namespace plat::net
