// The control socket client against bare servers on real Unix sockets:
// opening and its failures, frames both ways, read deadlines, signals and
// writers on several threads.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/control/control_test_support.hpp"

namespace cantovela::control::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts entries in /proc/self/fd, which also lists the descriptor opendir holds and the dot
// entries. Only the equality of two counts is used, to show that a failed init leaves no
// descriptor open.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// Only for payloads the codec accepts, that is, at most 4096 bytes.
Bytes frame(std::uint16_t kind, const Bytes& payload) {
    return encodeFrame(kind, payload).value();
}

// ---- Opening ------------------------------------------------------------------

TEST(ControlSocketTest, PathOf103BytesIsUsedAnd104IsRefusedBeforeAnySocket) {
    // A 104-byte path is refused with COCOA_FILE_READ_INVALID_FILE_NAME, while a 103-byte path
    // connects.
    TempDir dir;
    const std::string base = dir.path().string() + "/";
    const std::size_t before = openDescriptors();
    // The s padding makes the whole path exactly 104 characters, whatever the temporary
    // directory's length.
    const auto tooLong =
        WallpaperControlSocket::init(base + std::string(104 - base.size(), 's'), testOptions());
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(isCocoa(tooLong.error(), COCOA_FILE_READ_INVALID_FILE_NAME))
        << tooLong.error().debugDescription();
    // The refusal comes before any socket is opened, so the descriptor count is unchanged.
    EXPECT_EQ(openDescriptors(), before);

    const std::filesystem::path longest = base + std::string(103 - base.size(), 's');
    ASSERT_EQ(longest.native().size(), 103u);
    RawServer server(longest, drainUntilClosed);
    auto socket = WallpaperControlSocket::init(longest, testOptions());
    ASSERT_TRUE(socket) << socket.error().debugDescription();
    EXPECT_GE((*socket)->descriptor(), 0);
    EXPECT_TRUE((*socket)->boundedReads());
}

TEST(ControlSocketTest, NoServerIsAccessDenied) {
    TempDir dir;
    const std::size_t before = openDescriptors();
    // A missing path and a plain file both fail to connect. Both are reported as EACCES, and
    // neither leaves a descriptor behind.
    for (const auto& path : {dir / "absent.sock", dir.path() / "file"}) {
        if (path.filename() == "file") std::ofstream(path) << "x";
        const auto socket = WallpaperControlSocket::init(path, testOptions());
        ASSERT_FALSE(socket) << path;
        EXPECT_TRUE(isPosix(socket.error(), EACCES)) << socket.error().debugDescription();
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ControlSocketTest, RefusedPeerIsAccessDeniedAndClosed) {
    TempDir dir;
    std::atomic<bool> sawEnd{false};
    RawServer server(dir / "c.sock", [&](int s) {
        drainUntilClosed(s);
        sawEnd = true;
    });
    auto options = testOptions();
    // A nonzero return from the peer check refuses the server.
    options.peerCheck = [](int, std::uint8_t* token) {
        token[0] = 0xEE; // a refusing check may have scribbled
        return 5;
    };
    const auto socket = WallpaperControlSocket::init(dir / "c.sock", options);
    ASSERT_FALSE(socket);
    EXPECT_TRUE(isPosix(socket.error(), EACCES)) << socket.error().debugDescription();
    // The refused connection was closed: the server sees its end.
    EXPECT_TRUE(eventually([&] { return sawEnd.load(); }));
}

TEST(ControlSocketTest, DefaultCheckRefusesAServerThatIsNotTheMainApplication) {
    // This test program is signed, but not as the main application.
    TempDir dir;
    RawServer server(dir / "c.sock", drainUntilClosed);
    // Default options keep the built-in peer check. Only the read bound is shortened so that the
    // test stays quick.
    WallpaperControlSocket::Options options;
    options.readBound = 200ms;
    const auto socket = WallpaperControlSocket::init(dir / "c.sock", options);
    ASSERT_FALSE(socket);
    EXPECT_TRUE(isPosix(socket.error(), EACCES)) << socket.error().debugDescription();
}

TEST(ControlSocketTest, HostIsTheTokenThePeerCheckWrote) {
    TempDir dir;
    RawServer server(dir / "c.sock", drainUntilClosed);
    const auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket) << socket.error().debugDescription();
    // The server runs inside this test process, so its audit token is this process's own.
    const auto self = plat::identity::auditTokenForPid(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ((*socket)->host(), self->bytes());
}

TEST(ControlSocketTest, ConnectToAFullBacklogEndsAtTheSendTimeout) {
    TempDir dir;
    // With a backlog of 0 and no accept, connections queue until the listener turns more away.
    RawServer server(dir / "c.sock", nullptr, /*backlog=*/0); // never accepts
    // Fill the queue until a non-blocking connect is refused.
    std::vector<plat::UniqueFd> fillers;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "c.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    // At most 64 attempts are made. The first EAGAIN from a non-blocking connect means the queue
    // is full.
    for (int i = 0; i < 64; ++i) {
        plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        fillers.push_back(std::move(fd));
    }
    // The queue is full, so this connect cannot complete. With the 150 ms options it gives up and
    // is reported as EACCES.
    const auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(150ms));
    ASSERT_FALSE(socket);
    EXPECT_TRUE(isPosix(socket.error(), EACCES)) << socket.error().debugDescription();
}

// ---- Frames -------------------------------------------------------------------

// Echoes every frame back until the client goes.
void echo(int s) {
    std::uint16_t kind = 0;
    Bytes payload;
    while (readFrame(s, kind, payload))
        sendBytes(s, frame(kind, payload));
}

TEST(ControlSocketTest, FramesOfZeroAnd4096BytesTravelBothWays) {
    TempDir dir;
    RawServer server(dir / "c.sock", echo);
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket) << socket.error().debugDescription();
    auto& s = **socket;

    // The bytes vary by position, so a shifted, lost or reordered byte changes the echoed payload.
    Bytes big(4096);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    // Too large: it is refused before anything is written.
    const auto over = s.send(9, Bytes(4097, 1));
    ASSERT_FALSE(over);
    EXPECT_TRUE(isCocoa(over.error(), COCOA_CODER_INVALID_VALUE));

    // The refused frame left nothing on the stream: the echoes come back in order.
    ASSERT_TRUE(s.send(ControlMessageKind::surfaces, {}));
    ASSERT_TRUE(s.send(4, big));
    const auto empty = s.receive();
    ASSERT_TRUE(empty) << empty.error().debugDescription();
    EXPECT_EQ(empty->kind, 9);
    EXPECT_TRUE(empty->payload.empty());
    const auto full = s.receive();
    ASSERT_TRUE(full) << full.error().debugDescription();
    EXPECT_EQ(full->kind, 4);
    EXPECT_EQ(full->payload, big);
}

TEST(ControlSocketTest, MalformedHeadersAreInvalidValues) {
    struct Row {
        const char* name;
        Bytes bytes;
    };
    // A valid header with an 8-byte payload, copied and then corrupted in each row.
    const Bytes valid = frame(4, Bytes(8, 0));
    std::vector<Row> rows = {
        {"length 4097",
         [] {
             Bytes h = frame(4, {});
             // The length sits at offsets 8 to 11, least significant byte first, so 0x01 and 0x10
             // give 0x1001.
             h[8] = 0x01;
             h[9] = 0x10; // 4097
             return h;
         }()},
        {"version 7",
         [&] {
             Bytes b = valid;
             b[4] = 7;
             return b;
         }()},
        {"magic",
         [&] {
             Bytes b = valid;
             b[3] = '2';
             return b;
         }()},
    };
    // A fresh server for each row, so each client reads only that row's bytes.
    for (const Row& row : rows) {
        TempDir dir;
        RawServer server(dir / "c.sock", [&](int s) {
            sendBytes(s, row.bytes);
            drainUntilClosed(s);
        });
        auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
        ASSERT_TRUE(socket) << socket.error().debugDescription();
        const auto received = (*socket)->receive();
        ASSERT_FALSE(received) << row.name;
        EXPECT_TRUE(isCocoa(received.error(), COCOA_CODER_INVALID_VALUE)) << row.name;
    }
}

// ---- Deadlines ----------------------------------------------------------------

TEST(ControlSocketTest, SilentServerFailsTheBoundedFirstByte) {
    TempDir dir;
    RawServer server(dir / "c.sock", drainUntilClosed);
    // The server never writes, so the 150 ms bound ends the wait for the first byte with
    // ETIMEDOUT.
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(150ms));
    ASSERT_TRUE(socket);
    const auto received = (*socket)->receive();
    ASSERT_FALSE(received);
    EXPECT_TRUE(isPosix(received.error(), ETIMEDOUT)) << received.error().debugDescription();
}

// The bound covers the whole frame, not each read. Bytes keep arriving every 20 ms, yet receive
// still fails after 150 ms.
TEST(ControlSocketTest, TricklingServerCannotStretchOneFrameBeyondTheBound) {
    TempDir dir;
    std::atomic<bool> clientGone{false};
    RawServer server(dir / "c.sock", [&](int s) {
        // One byte every 20 ms: the frame would take about a second.
        for (std::uint8_t b : frame(4, Bytes(40, 0xAB))) {
            if (!plat::net::sendAll(s, std::span<const std::uint8_t>(&b, 1))) break;
            std::this_thread::sleep_for(20ms);
            // Stops once the client has given up, so the server thread ends soon after.
            if (clientGone) break;
        }
    });
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(150ms));
    ASSERT_TRUE(socket);
    const auto received = (*socket)->receive();
    clientGone = true;
    ASSERT_FALSE(received);
    EXPECT_TRUE(isPosix(received.error(), ETIMEDOUT)) << received.error().debugDescription();
}

TEST(ControlSocketTest, PauseAfterTheFirstByteFailsEvenWhenTheRestComesLater) {
    TempDir dir;
    RawServer server(dir / "c.sock", [&](int s) {
        const Bytes bytes = frame(2, Bytes(16, 1));
        // Only one byte arrives, followed by a 250 ms pause. That is longer than the 100 ms bound,
        // so receive fails even though the rest of the frame comes later.
        sendBytes(s, Bytes(bytes.begin(), bytes.begin() + 1));
        std::this_thread::sleep_for(250ms);
        sendBytes(s, Bytes(bytes.begin() + 1, bytes.end()));
        drainUntilClosed(s);
    });
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(100ms));
    ASSERT_TRUE(socket);
    const auto received = (*socket)->receive();
    ASSERT_FALSE(received);
    EXPECT_TRUE(isPosix(received.error(), ETIMEDOUT)) << received.error().debugDescription();
}

TEST(ControlSocketTest, UnboundedReadsWaitForTheFirstByteThenTheServerClosing) {
    TempDir dir;
    RawServer server(dir / "c.sock", [&](int s) {
        std::this_thread::sleep_for(300ms); // three bounds
        sendBytes(s, frame(4, Bytes(3, 9)));
        std::this_thread::sleep_for(300ms);
    }); // then closes
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(100ms));
    ASSERT_TRUE(socket);
    (*socket)->setBoundedReads(false);
    // With bounded reads off and no receive timeout, receive waits as long as it takes.
    ASSERT_TRUE((*socket)->setReceiveTimeout(std::chrono::microseconds(0)));
    const auto received = (*socket)->receive();
    // The frame arrives after 300 ms, three times the bound, and still succeeds.
    ASSERT_TRUE(received) << received.error().debugDescription();
    EXPECT_EQ(received->payload, Bytes(3, 9));
    const auto closed = (*socket)->receive();
    ASSERT_FALSE(closed);
    // A server that closes its end is reported as ECONNRESET.
    EXPECT_TRUE(isPosix(closed.error(), ECONNRESET)) << closed.error().debugDescription();
}

TEST(ControlSocketTest, ShutdownFromAnotherThreadWakesAnUnboundedReader) {
    TempDir dir;
    RawServer server(dir / "c.sock", drainUntilClosed);
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket);
    (*socket)->setBoundedReads(false);
    // After 50 ms, another thread shuts the socket down while this thread is blocked in receive.
    std::thread stopper([s = *socket] {
        std::this_thread::sleep_for(50ms);
        s->shutdown();
    });
    const auto received = (*socket)->receive();
    stopper.join();
    ASSERT_FALSE(received);
    // The shutdown wakes the reader with the same error as a server closing.
    EXPECT_TRUE(isPosix(received.error(), ECONNRESET)) << received.error().debugDescription();
    // Writes after the shutdown fail the same way as to a closed server.
    const auto sent = (*socket)->send(9, Bytes(8, 0));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(isPosix(sent.error(), EPIPE));
}

TEST(ControlSocketTest, ReadCountZeroTouchesNothingAndExpiredDeadlinesFailAtOnce) {
    TempDir dir;
    RawServer server(dir / "c.sock", drainUntilClosed);
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket);
    // A count of zero returns an empty result at once, whatever the deadline.
    const auto none = (*socket)->read(0, 0.0, false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const double now = plat::systemClock().uptime();
    // Deadlines are in the system clock's uptime seconds.
    for (double deadline : {now - 1.0, now + 0.0005}) { // past, and under a millisecond left
        const auto late = (*socket)->read(1, deadline, false);
        ASSERT_FALSE(late);
        EXPECT_TRUE(isPosix(late.error(), ETIMEDOUT));
    }
}

// ---- Failures of the process's own doing ------------------------------------

TEST(ControlSocketTest, ServerClosingMidWriteGivesBrokenPipeAndTheProcessLives) {
    // With the default action restored, a SIGPIPE would end the process. Reaching the EPIPE check
    // therefore shows that the client's writes do not raise one.
    std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this test
    TempDir dir;
    RawServer server(dir / "c.sock", [](int) {}); // accepts and closes
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket);
    plat::Result<void> sent = plat::success();
    // Writes until one fails. The socket buffer first takes in some frames, and 1000 bounds the
    // loop.
    for (int i = 0; i < 1000 && sent; ++i)
        sent = (*socket)->send(9, Bytes(4096, 1));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(isPosix(sent.error(), EPIPE)) << sent.error().debugDescription();
}

// Does nothing; it exists only so that SIGUSR1 interrupts blocking calls instead of ending the
// process.
void onSignal(int) {}

TEST(ControlSocketTest, SignalsDuringAWaitAreInvisible) {
    struct sigaction action {};
    action.sa_handler = onSignal; // no SA_RESTART: poll and recv see EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    TempDir dir;
    // The server waits 200 ms, sends 20 bytes, then sends the rest 50 ms later. The reader is
    // therefore interrupted both before the first byte and in the middle of the frame.
    RawServer server(dir / "c.sock", [&](int s) {
        std::this_thread::sleep_for(200ms);
        const Bytes bytes = frame(4, Bytes(64, 3));
        sendBytes(s, Bytes(bytes.begin(), bytes.begin() + 20));
        std::this_thread::sleep_for(50ms);
        sendBytes(s, Bytes(bytes.begin() + 20, bytes.end()));
        drainUntilClosed(s);
    });
    // A 1000 ms bound leaves room for the 250 ms of pauses and the interruptions.
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions(1000ms));
    ASSERT_TRUE(socket);
    std::atomic<bool> done{false};
    plat::Result<ReceivedFrame> received = plat::Error("test", 0);
    std::thread reader([&] {
        received = (*socket)->receive();
        done = true;
    });
    const pthread_t target = reader.native_handle();
    while (!done) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(received) << received.error().debugDescription();
    EXPECT_EQ(received->payload, Bytes(64, 3));
}

TEST(ControlSocketTest, FramesFromSeveralWritersStayWhole) {
    constexpr int WRITERS = 4;
    constexpr int FRAMES = 100;
    TempDir dir;
    std::atomic<int> whole{0}, broken{0};
    // A frame counts as whole only if it holds 3000 bytes, all equal to its kind. Bytes from two
    // writers mixed in one frame would break that.
    RawServer server(dir / "c.sock", [&](int s) {
        std::uint16_t kind = 0;
        Bytes payload;
        while (readFrame(s, kind, payload)) {
            const bool uniform =
                payload.size() == 3000 && std::all_of(payload.begin(), payload.end(), [&](std::uint8_t b) {
                    return b == static_cast<std::uint8_t>(kind);
                });
            (uniform ? whole : broken)++;
        }
    });
    auto socket = WallpaperControlSocket::init(dir / "c.sock", testOptions());
    ASSERT_TRUE(socket);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            // Writer w sends kind w+1 with every payload byte set to w+1.
            const Bytes payload(3000, static_cast<std::uint8_t>(w + 1));
            for (int i = 0; i < FRAMES; ++i)
                EXPECT_TRUE((*socket)->send(static_cast<std::uint16_t>(w + 1), payload));
        });
    for (auto& t : writers)
        t.join();
    (*socket)->shutdown();
    socket = plat::Error("released", 0); // closes; the server sees the end
    (void)eventually([&] { return whole + broken >= WRITERS * FRAMES; });
    EXPECT_EQ(whole.load(), WRITERS * FRAMES);
    EXPECT_EQ(broken.load(), 0);
}

} // namespace
} // namespace cantovela::control::testing
