// App extensions as real child processes (tools/xpc-peer): launching with
// the bootstrap socket, connections opened through it, the end of the
// bootstrap, the child's descriptors and the parent's death.
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "connection_support.hpp"
#include "platform/xpc/app_extension.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"
#include "support/temp_dir.hpp"

#ifndef XPC_PEER
#error "XPC_PEER names the test peer program"
#endif

namespace plat::xpc {
namespace {

using namespace testing;
using cantovela::testing::ScopedEnv;
using cantovela::testing::TempDir;

// Reads the whole file into a string. A file that cannot be opened, such as a log the peer has not
// created yet, comes back empty, so the polls below keep waiting instead of failing.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the peer program with the given arguments and optional log file. A failed launch is
// recorded as a non-fatal failure and returns nullptr, because a fatal assertion cannot be used in
// a function that returns a value; every caller checks the pointer with ASSERT_NE.
std::unique_ptr<ExtensionProcess> launchPeer(std::vector<std::string> arguments,
                                             std::optional<std::filesystem::path> log = std::nullopt) {
    ExtensionProcess::Options options;
    options.arguments = std::move(arguments);
    options.logFile = std::move(log);
    Result<std::unique_ptr<ExtensionProcess>> process = ExtensionProcess::launch(XPC_PEER, options);
    // The streamed description is only built when the expectation fails, so error() is never read
    // on success.
    EXPECT_TRUE(process.ok()) << process.error().debugDescription();
    return process.ok() ? std::move(*process) : nullptr;
}

// Opens a connection through the extension's bootstrap socket and gives it the wallpaper extension
// protocol and counting handlers. It resumes the connection only after that setup, and returns
// nullptr after a recorded failure.
std::shared_ptr<Connection> connectTo(ExtensionProcess& process,
                                      const std::shared_ptr<HandlerCounts>& counts) {
    Result<std::shared_ptr<Connection>> connection = process.openConnection();
    EXPECT_TRUE(connection.ok()) << connection.error().debugDescription();
    if (!connection.ok()) return nullptr;
    (*connection)->setRemoteObjectInterface(Interface(wallpaperExtensionXPCProtocol()));
    countHandlers(**connection, counts);
    (*connection)->resume();
    return *connection;
}

// The "serve" peer writes the log lines that the checks below read back.
TEST(XpcAppExtension, ConnectionsThroughTheBootstrapAndItsEnd) {
    TempDir dir("xpc-peer");
    const auto log = dir / "peer.log";
    std::unique_ptr<ExtensionProcess> peer = launchPeer({"serve"}, log);
    ASSERT_NE(peer, nullptr);
    EXPECT_GT(peer->pid(), 0);
    EXPECT_EQ(peer->exitStatus(), std::nullopt);

    auto firstCounts = std::make_shared<HandlerCounts>();
    auto secondCounts = std::make_shared<HandlerCounts>();
    auto first = connectTo(*peer, firstCounts);
    auto second = connectTo(*peer, secondCounts);
    ASSERT_TRUE(first && second);
    // The same child serves both connections independently: the nil argument answers true, and the
    // notification answers a nil object.
    for (const auto& connection : {first, second}) {
        Result<std::vector<Argument>> downloaded =
            connection->callSync("isChoiceDownloadedWith:reply:", {pl::ObjectPtr{}}, kWait);
        ASSERT_TRUE(downloaded.ok()) << downloaded.error().debugDescription();
        EXPECT_TRUE(std::get<bool>((*downloaded)[0]));
        Result<std::vector<Argument>> notified =
            connection->callSync("handleNotificationWithNamed:reply:", {string("hello")}, kWait);
        ASSERT_TRUE(notified.ok()) << notified.error().debugDescription();
        EXPECT_EQ(std::get<pl::ObjectPtr>((*notified)[0]), nullptr);
    }

    // Dropping one connection interrupts it in the extension, whose handler
    // then invalidates it.
    second.reset();
    // Our end is dropped on this side, and the effect shows only in the child's log, so the log is
    // polled until both lines appear in that order.
    EXPECT_TRUE(
        eventually([&] { return readText(log).find("interrupted\ninvalidated\n") != std::string::npos; }));

    // End of the bootstrap: the extension invalidates what is left and exits 0.
    peer->closeBootstrap();
    // waitForExit returns the raw wait status for the macros below, or nullopt if the child has
    // not exited within kWait.
    std::optional<int> status = peer->waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Only the remaining connection is invalidated, once, and never interrupted. The dropped one
    // ran none of its handlers.
    EXPECT_TRUE(eventually([&] { return firstCounts->invalidated == 1; }));
    EXPECT_EQ(firstCounts->interrupted, 0);
    EXPECT_EQ(secondCounts->invalidated + secondCounts->interrupted, 0);
    const std::string text = readText(log);
    // The whole log is checked: two accepts, the interruption and invalidation of the dropped
    // connection, then the invalidation caused by the end of the bootstrap.
    EXPECT_EQ(text, "accepted\naccepted\ninterrupted\ninvalidated\ninvalidated\n");

    // Once the bootstrap is closed and the child has exited, no new connection can be opened.
    Result<std::shared_ptr<Connection>> late = peer->openConnection();
    EXPECT_FALSE(late.ok());
}

TEST(XpcAppExtension, TheChildKeepsOnlyItsStandardDescriptorsAndTheBootstrap) {
    TempDir dir("xpc-peer");
    const auto log = dir / "peer.log";
    // A descriptor of ours without close-on-exec must not reach the child.
    UniqueFd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable);
    // The bootstrap variable holds a stale value during the launch. The child still logs
    // descriptor 3, so the launch sets the variable itself rather than passing the old value
    // through.
    ScopedEnv stale(kBootstrapVariable, "17");
    std::unique_ptr<ExtensionProcess> peer = launchPeer({"fds"}, log);
    ASSERT_NE(peer, nullptr);
    std::optional<int> status = peer->waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The child lists its open descriptors, then the bootstrap variable: only 0, 1, 2 and the
    // bootstrap socket at 3. The /dev/null descriptor opened above without O_CLOEXEC was not
    // inherited.
    EXPECT_EQ(readText(log), "fds 0 1 2 3\nbootstrap 3\n");
}

TEST(XpcAppExtension, TheChildEndsWithItsParent) {
    TempDir dir("xpc-peer");
    const auto marker = dir / "term";
    const auto pids = dir / "pids";
    // The launcher in the middle starts a child that ignores its bootstrap
    // socket and ends only on SIGTERM.
    std::unique_ptr<ExtensionProcess> launcher =
        launchPeer({"launch", XPC_PEER, marker.string(), pids.string()}, dir / "launcher.log");
    ASSERT_NE(launcher, nullptr);
    // The middle launcher writes the grandchild's pid to this file; on timeout the launcher's log
    // is printed to show why.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pids); })) << readText(dir / "launcher.log");
    const pid_t child = static_cast<pid_t>(std::stoi(readText(pids)));
    // pidfd_open gives a descriptor that becomes readable when the process ends. This works for
    // the grandchild, which is not our child and cannot be waited for.
    UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(childFd);
    // Waiting for "ready" before the kill means any later SIGTERM line was written after the child
    // was up.
    ASSERT_TRUE(eventually([&] { return readText(marker) == "ready\n"; }));

    // SIGKILL gives the launcher no chance to end its child itself, so the SIGTERM checked below
    // can only come from the death signal set at launch.
    ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
    std::optional<int> status = launcher->waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));

    pollfd entry{childFd.get(), POLLIN, 0};
    // poll reports one ready entry once the grandchild has exited; a timeout of kWait milliseconds
    // returns 0 and fails the check.
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kWait.count())), 1) << "the child ends with its parent";
    EXPECT_EQ(readText(marker), "ready\nSIGTERM\n");
}

// The death signal follows the thread that forked the child: a launch made
// from a thread that ends at once must not end the child with it.
TEST(XpcAppExtension, TheChildOutlivesTheThreadThatLaunchedIt) {
    TempDir dir("xpc-peer");
    const auto marker = dir / "term";
    std::unique_ptr<ExtensionProcess> peer;
    // The launching thread is joined at once, so it has ended before any check below.
    std::thread([&] { peer = launchPeer({"wait-for-term", marker.string()}); }).join();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(eventually([&] { return readText(marker) == "ready\n"; }));
    // This gives a death signal tied to the ended thread time to arrive. After it, the child must
    // still be running and must not have logged SIGTERM.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer->exitStatus(), std::nullopt);
    EXPECT_EQ(readText(marker), "ready\n");
    // The child waits for SIGTERM, so it is ended with SIGKILL and reaped to confirm that signal
    // killed it.
    ASSERT_EQ(::kill(peer->pid(), SIGKILL), 0);
    std::optional<int> status = peer->waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(XpcAppExtension, LaunchFailuresAreErrors) {
    TempDir dir("xpc-peer");
    // A missing executable is reported by launch itself as ENOENT in the POSIX domain, not as a
    // child that exits.
    Result<std::unique_ptr<ExtensionProcess>> missing = ExtensionProcess::launch(dir / "absent", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(kPosixErrorDomain, ENOENT)) << missing.error().debugDescription();

    ExtensionProcess::Options options;
    // A log file whose folder does not exist also makes the launch fail.
    options.logFile = dir / "no-such-folder" / "log";
    Result<std::unique_ptr<ExtensionProcess>> noLog = ExtensionProcess::launch(XPC_PEER, options);
    EXPECT_FALSE(noLog.ok());
}

TEST(XpcAppExtension, RunAppExtensionNeedsABootstrapSocket) {
    int pipeFds[2];
    // A pipe is a descriptor but not a socket. The socketpair below is a stream socket, while the
    // connections here use SOCK_SEQPACKET. Both have close-on-exec.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    int streamFds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamFds), 0);
    UniqueFd streamA(streamFds[0]), streamB(streamFds[1]);
    const std::string pipeText = std::to_string(readEnd.get());
    const std::string streamText = std::to_string(streamA.get());
    // Every value is refused: unset, empty, not a number, negative, a large descriptor number, a
    // pipe and a stream socket.
    for (const char* value :
         {static_cast<const char*>(nullptr), "", "x3", "-1", "99999", pipeText.c_str(), streamText.c_str()}) {
        SCOPED_TRACE(value ? value : "(unset)");
        ScopedEnv env(kBootstrapVariable, value);
        int accepted = 0;
        // runAppExtension returns 1 for each value without ever calling the accept function, so
        // the counter stays 0.
        EXPECT_EQ(runAppExtension([&](std::shared_ptr<Connection>) { return ++accepted > 0; }), 1);
        EXPECT_EQ(accepted, 0);
    }
}

} // namespace
} // namespace plat::xpc
