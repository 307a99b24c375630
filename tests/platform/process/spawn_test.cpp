#include "platform/process/spawn.hpp"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/machine/machine.hpp"
#include "platform/process/process_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace process_test;
using cantovela::testing::eventually;

std::int64_t code(pp::ErrorCode c) {
    return static_cast<std::int64_t>(c);
}

class Spawn : public ::testing::Test {
  protected:
    PeerMachine machine;
};

TEST_F(Spawn, OutputLargerThanThePipeBufferArrivesWhole) {
    constexpr std::size_t size = 5 * 1024 * 1024;
    auto result = pp::run(PeerMachine::peer({"print", std::to_string(size), "exit", "3"}));
    ASSERT_TRUE(result.ok()) << result.error().debugDescription();
    EXPECT_EQ(result->termination, (pp::Termination{3, 0}));
    EXPECT_EQ(result->outputBytes, size);
    EXPECT_FALSE(result->outputTruncated());
    EXPECT_TRUE(result->output == pattern(size));
}

TEST_F(Spawn, StandardOutputAndErrorShareOnePipeInWriteOrder) {
    auto result = pp::run(PeerMachine::peer({"interleave", "3000", "print", "100", "err"}));
    ASSERT_TRUE(result.ok()) << result.error().debugDescription();
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    expected += pattern(100);
    EXPECT_TRUE(result->output == expected);
    EXPECT_TRUE(result->termination.succeeded());
}

// Output beyond the limit is read and dropped; the child runs to its end and
// its exit status is kept.
TEST_F(Spawn, OutputLimitKeepsTheFirstBytesAndLetsTheChildFinish) {
    struct Case {
        std::size_t limit;
        std::size_t printed;
    };
    for (const Case c : {Case{100 * 1024, 3 * 1024 * 1024}, Case{4096, 4096}, Case{0, 1000}, Case{1, 0}}) {
        pp::RunOptions options;
        options.outputLimit = c.limit;
        auto result = pp::run(PeerMachine::peer({"print", std::to_string(c.printed), "exit", "7"}), options);
        ASSERT_TRUE(result.ok()) << result.error().debugDescription();
        EXPECT_EQ(result->termination.exitStatus, 7) << c.limit;
        EXPECT_EQ(result->outputBytes, c.printed) << c.limit;
        EXPECT_EQ(result->output.size(), std::min(c.limit, c.printed)) << c.limit;
        EXPECT_TRUE(result->output == pattern(result->output.size())) << c.limit;
        EXPECT_EQ(result->outputTruncated(), c.printed > c.limit) << c.limit;
    }
}

// A child still running at the deadline is killed and reaped, whether it
// ignores SIGTERM or writes without end.
TEST_F(Spawn, DeadlineKillsAndReapsTheChild) {
    const std::vector<std::vector<std::string>> children = {
        {"ignore", std::to_string(SIGTERM), "touch", "PIDFILE", "sleep", "600000"},
        {"touch", "PIDFILE", "flood"},
    };
    for (auto arguments : children) {
        const fs::path pidFile = machine / "pid";
        fs::remove(pidFile);
        for (auto& a : arguments)
            if (a == "PIDFILE") a = pidFile.string();
        pp::RunOptions options;
        options.timeout = 300ms;
        options.outputLimit = 64 * 1024;
        auto result = pp::run(PeerMachine::peer(arguments), options);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(pp::kErrorDomain, code(pp::ErrorCode::timedOut)))
            << result.error().debugDescription();
        const pid_t pid = waitForPidFile(pidFile);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(isUnreapedChild(pid)) << "the timed-out child was left unreaped";
    }
}

TEST_F(Spawn, ExitStatusesAndTerminatingSignals) {
    struct Case {
        std::vector<std::string> arguments;
        pp::Termination expected;
    };
    const std::vector<Case> cases = {
        {{}, {0, 0}},
        {{"exit", "1"}, {1, 0}},
        {{"exit", "42"}, {42, 0}},
        {{"exit", "255"}, {255, 0}},
        {{"exit", "127"}, {127, 0}}, // a program's own 127 is no launch failure
        {{"raise", std::to_string(SIGTERM)}, {0, SIGTERM}},
        {{"raise", std::to_string(SIGKILL)}, {0, SIGKILL}},
        {{"raise", std::to_string(SIGUSR1)}, {0, SIGUSR1}},
        {{"raise", std::to_string(SIGINT)}, {0, SIGINT}},
    };
    for (const auto& c : cases) {
        auto result = pp::run(PeerMachine::peer(c.arguments));
        ASSERT_TRUE(result.ok()) << result.error().debugDescription();
        EXPECT_EQ(result->termination, c.expected) << testing::PrintToString(c.arguments);
        EXPECT_EQ(result->termination.exited(), c.expected.signal == 0);
    }
}

// A program that cannot be started fails as Foundation reports it: the
// file error of the system's reason on the program's macOS path, from
// run(), spawn() and launch() alike.
TEST_F(Spawn, StartFailuresAreFileErrorsOfTheProgram) {
    fs::create_directories(machine / "usr/local/bin/folder");
    {
        std::ofstream(machine / "usr/local/bin/plain") << "#!/bin/sh\nexit 0\n";
        std::ofstream(machine / "usr/local/bin/no-interpreter") << "exit 0\n";
        std::ofstream(machine / "usr/local/bin/bad-interpreter") << "#!/nonexistent/interpreter\n";
    }
    fs::permissions(machine / "usr/local/bin/plain", fs::perms(0644));
    fs::permissions(machine / "usr/local/bin/no-interpreter", fs::perms(0755));
    fs::permissions(machine / "usr/local/bin/bad-interpreter", fs::perms(0755));
    const std::string cocoa(plat::kCocoaErrorDomain), posix(plat::kPosixErrorDomain);
    struct Case {
        std::string path;
        std::string domain;
        std::int64_t code;
        int reason; // the POSIX error at the root
    };
    const std::vector<Case> cases = {
        {"/usr/local/bin/missing", cocoa, 260, ENOENT},
        {"/usr/local/bin/plain", cocoa, 257, EACCES}, // no execute bit, even for root
        {"/usr/local/bin/folder", cocoa, 257, EACCES},
        {"/usr/local/bin/no-interpreter", posix, ENOEXEC, ENOEXEC}, // never handed to a shell
        {"/usr/local/bin/bad-interpreter", cocoa, 260, ENOENT},
    };
    for (const auto& c : cases) {
        const pp::Command command{c.path, {}, std::nullopt};
        auto ran = pp::run(command);
        auto spawned = pp::spawn(command);
        auto launched = pp::launch(command);
        for (const plat::Error* error : {&ran.error(), &spawned.error(), &launched.error()}) {
            EXPECT_EQ(*error, plat::fileError(c.reason, plat::FileOperation::read, c.path))
                << c.path << ": " << error->debugDescription();
            EXPECT_TRUE(error->is(c.domain, c.code)) << c.path << ": " << error->debugDescription();
            EXPECT_TRUE(error->root().is(posix, c.reason)) << c.path;
            EXPECT_EQ(error->filePath, c.path);
        }
    }
    // A path that is no macOS path: the machine's own error.
    const pp::Command relative{"usr/bin/process-peer", {}, std::nullopt};
    for (const auto& error :
         {pp::run(relative).error(), pp::spawn(relative).error(), pp::launch(relative).error()})
        EXPECT_TRUE(error.is(plat::machine::kErrorDomain,
                             static_cast<std::int64_t>(plat::machine::ErrorCode::invalidPath)))
            << error.debugDescription();
}

TEST_F(Spawn, MalformedCommandsAreRefusedBeforeAnythingStarts) {
    const std::string nul("a\0b", 3);
    const std::vector<pp::Command> commands = {
        {std::string("/usr/bin/process-peer\0x", 23), {}, std::nullopt},
        {kPeerMacPath, {"exit", nul}, std::nullopt},
        {kPeerMacPath, {}, std::vector<std::string>{"NAME"}},
        {kPeerMacPath, {}, std::vector<std::string>{"=value"}},
        {kPeerMacPath, {}, std::vector<std::string>{"NAME=" + nul}},
    };
    for (const auto& command : commands) {
        auto result = pp::run(command);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(pp::kErrorDomain, code(pp::ErrorCode::invalidCommand)))
            << result.error().debugDescription();
    }
    pp::SpawnOptions options;
    options.descriptors.assign(pp::kMaxInheritedDescriptors + 1, STDIN_FILENO);
    EXPECT_TRUE(pp::spawn(PeerMachine::peer({}), options)
                    .error()
                    .is(pp::kErrorDomain, code(pp::ErrorCode::invalidCommand)));
    options.descriptors = {-1};
    EXPECT_TRUE(pp::spawn(PeerMachine::peer({}), options)
                    .error()
                    .is(pp::kErrorDomain, code(pp::ErrorCode::invalidCommand)));
}

// No shell: every argument and environment entry arrives byte for byte.
TEST_F(Spawn, ArgumentsAndEnvironmentArriveAsGiven) {
    const std::vector<std::string> tricky = {
        "",  "two words",   "'quoted'",  "\"double\"", "$HOME",   "`id`",     "a;b|c&d",
        "*", "line\nbreak", "tab\there", "\\",         "Grüße ☃", "--flag=1", "-"};
    std::vector<std::string> arguments = {"echo-args"};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    auto echoed = pp::run(PeerMachine::peer(arguments));
    ASSERT_TRUE(echoed.ok()) << echoed.error().debugDescription();
    EXPECT_EQ(nulSeparated(echoed->output), tricky);

    const std::vector<std::string> environment = {"ONE=1", "EMPTY=", "SPACES=a b  c", "EQUALS=x=y",
                                                  "MACHINE_ROOT=" + machine.root().string()};
    pp::Command command = PeerMachine::peer({"env"});
    command.environment = environment;
    auto given = pp::run(command);
    ASSERT_TRUE(given.ok()) << given.error().debugDescription();
    EXPECT_EQ(nulSeparated(given->output), environment);

    command.environment = std::vector<std::string>{};
    auto none = pp::run(command);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->output, "");

    // Without one, the child gets our environment as it is now.
    cantovela::testing::ScopedEnv set("PROCESS_TEST_VALUE", "set after start");
    auto inherited = pp::run(PeerMachine::peer({"env"}));
    ASSERT_TRUE(inherited.ok());
    const auto entries = nulSeparated(inherited->output);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "PROCESS_TEST_VALUE=set after start"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "MACHINE_ROOT=" + machine.root().string()),
              entries.end());
}

// Descriptors we hold open without close-on-exec do not reach the child;
// those handed over arrive as 3, 4, ... in order, even when their numbers
// overlap the numbers they are given.
TEST_F(Spawn, OnlyStandardAndHandedOverDescriptorsReachTheChild) {
    plat::UniqueFd leaky(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC on purpose
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    plat::UniqueFd leakyRead(raw[0]), leakyWrite(raw[1]);
    ASSERT_TRUE(leaky.valid());

    auto bare = pp::run(PeerMachine::peer({"fds"}));
    ASSERT_TRUE(bare.ok()) << bare.error().debugDescription();
    EXPECT_EQ(bare->output, "0 1 2\n");

    constexpr int count = 6;
    std::vector<plat::UniqueFd> readEnds, writeEnds;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
        readEnds.emplace_back(raw[0]);
        writeEnds.emplace_back(raw[1]);
    }
    pp::RunOptions options;
    std::vector<std::string> arguments = {"fds"};
    for (int i = count - 1; i >= 0; --i)
        options.descriptors.push_back(writeEnds[static_cast<std::size_t>(i)].get());
    for (int i = 0; i < count; ++i) {
        arguments.insert(arguments.end(), {"write-fd", std::to_string(3 + i), "to " + std::to_string(3 + i)});
    }
    auto handed = pp::run(PeerMachine::peer(arguments), options);
    ASSERT_TRUE(handed.ok()) << handed.error().debugDescription();
    EXPECT_EQ(handed->output, "0 1 2 3 4 5 6 7 8\n");
    EXPECT_TRUE(handed->termination.succeeded());
    for (int i = 0; i < count; ++i) {
        // Descriptor 3 + k carried writeEnds[count - 1 - k].
        const int k = count - 1 - i;
        char buffer[32] = {};
        const ssize_t got = ::read(readEnds[static_cast<std::size_t>(i)].get(), buffer, sizeof buffer - 1);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
                  "to " + std::to_string(3 + k));
    }
}

// Standard input and output from the null device, or ours.
TEST_F(Spawn, StandardStreamsAreOursOrTheNullDevice) {
    const auto targets = [&](pp::Stream stream) {
        int raw[2];
        EXPECT_EQ(::pipe2(raw, O_CLOEXEC), 0);
        plat::UniqueFd readEnd(raw[0]), writeEnd(raw[1]);
        pp::SpawnOptions options;
        options.input = stream;
        options.output = stream;
        options.descriptors = {writeEnd.get()};
        auto child = pp::spawn(PeerMachine::peer({"std-targets", "3"}), options);
        EXPECT_TRUE(child.ok());
        writeEnd.reset();
        auto text = plat::readAll(readEnd.get(), 1 << 16);
        EXPECT_TRUE(child.ok() && child->wait().ok());
        return text.valueOr(std::string());
    };
    EXPECT_EQ(targets(pp::Stream::nullDevice), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    std::string ours;
    for (int k = 0; k <= 2; ++k) {
        std::error_code ec;
        const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(k), ec);
        ours += std::to_string(k) + " " + (ec ? std::string("closed") : target.string()) + "\n";
    }
    EXPECT_EQ(targets(pp::Stream::inherit), ours);
}

// "SigBlk:" and "SigIgn:" of the peer's "signals" report as masks. Signals
// 32 and 33 are glibc's own: its posix_spawn leaves them ignored in every
// child, and no program can name them, so they are left out.
std::pair<std::uint64_t, std::uint64_t> signalMasks(const std::string& report) {
    std::uint64_t blocked = ~std::uint64_t{0}, ignored = ~std::uint64_t{0};
    std::istringstream in(report);
    std::string key, value;
    while (in >> key >> value) {
        const std::uint64_t mask =
            std::stoull(value, nullptr, 16) & ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
        if (key == "SigBlk:") blocked = mask;
        if (key == "SigIgn:") ignored = mask;
    }
    return {blocked, ignored};
}

std::uint64_t bit(int sig) {
    return std::uint64_t{1} << (sig - 1);
}

// The child starts with nothing blocked and nothing ignored, whatever the
// spawning thread blocks and the process ignores.
TEST_F(Spawn, SignalMaskAndDispositionsStartClean) {
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGRTMIN);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    struct sigaction ignore {};
    struct sigaction previousUsr2 {};
    struct sigaction previousHup {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousUsr2), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);

    auto result = pp::run(PeerMachine::peer({"signals"}));

    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ::sigaction(SIGHUP, &previousHup, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().debugDescription();
    EXPECT_EQ(signalMasks(result->output), std::make_pair(std::uint64_t{0}, std::uint64_t{0}))
        << result->output;

    // The report is real: what the peer blocks and ignores itself shows.
    auto changed = pp::run(
        PeerMachine::peer({"block", std::to_string(SIGUSR1), "ignore", std::to_string(SIGUSR2), "signals"}));
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(signalMasks(changed->output), std::make_pair(bit(SIGUSR1), bit(SIGUSR2))) << changed->output;
}

// run() ends with the child: a grandchild that keeps the pipe open, or keeps
// writing to it, does not hold it up.
TEST_F(Spawn, RunEndsWithTheChildThoughADescendantHoldsThePipe) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"daemon", "print", "10"},
             {"daemon", "flood", "print", "10"},
         }) {
        pp::RunOptions options;
        options.timeout = 60s; // only a bound: a failure shows as timedOut
        auto result = pp::run(PeerMachine::peer(arguments), options);
        ASSERT_TRUE(result.ok()) << result.error().debugDescription();
        ASSERT_TRUE(result->output.starts_with("grandchild ")) << result->output.substr(0, 100);
        const pid_t grandchild = std::stoi(result->output.substr(11));
        // The child's own output is there, whatever the grandchild wrote around it.
        EXPECT_NE(result->output.find(pattern(10)), std::string::npos);
        (void)pp::sendSignal(grandchild, SIGKILL); // it may have died of SIGPIPE already
    }
}

TEST_F(Spawn, ChildWaitsSignalsAndReaps) {
    auto child = pp::spawn(PeerMachine::peer({"pause"}));
    ASSERT_TRUE(child.ok()) << child.error().debugDescription();
    auto start = plat::identity::processStartTime(child->pid());
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(child->startTime(), *start);
    auto running = child->tryWait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    auto waited = child->waitFor(20ms);
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(waited->has_value());

    ASSERT_TRUE(child->signal(SIGTERM).ok());
    auto end = child->wait();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, (pp::Termination{0, SIGTERM}));
    EXPECT_FALSE(isUnreapedChild(child->pid()));
    // Afterwards: the same answer, and the process is gone.
    EXPECT_EQ(*child->wait(), *end);
    EXPECT_EQ(**child->tryWait(), *end);
    EXPECT_TRUE(pp::isGone(child->signal(SIGTERM).error()));

    auto killed = pp::spawn(PeerMachine::peer({"ignore", std::to_string(SIGTERM), "pause"}));
    ASSERT_TRUE(killed.ok());
    auto killEnd = killed->kill();
    ASSERT_TRUE(killEnd.ok());
    EXPECT_EQ(killEnd->signal, SIGKILL);
}

// Children nobody waits for are reaped in the background: none stays a
// zombie.
TEST_F(Spawn, LaunchedAndDroppedChildrenLeaveNoZombie) {
    std::vector<pp::Launched> launched;
    for (int i = 0; i < 5; ++i) {
        auto one = pp::launch(PeerMachine::peer({"exit", std::to_string(i)}));
        ASSERT_TRUE(one.ok()) << one.error().debugDescription();
        EXPECT_GT(one->startTime, 0u);
        launched.push_back(*one);
    }
    pid_t dropped = 0;
    {
        auto child = pp::spawn(PeerMachine::peer({"pause"}));
        ASSERT_TRUE(child.ok());
        dropped = child->pid();
        pp::Child moved = std::move(*child); // the moved-from object hands nothing over
        EXPECT_EQ(moved.pid(), dropped);
    }
    EXPECT_TRUE(isUnreapedChild(dropped)); // still running, now the reaper's
    EXPECT_TRUE(pp::sendSignal(dropped, SIGTERM).ok());

    EXPECT_TRUE(eventually([&] {
        for (const auto& l : launched)
            if (isUnreapedChild(l.pid)) return false;
        return !isUnreapedChild(dropped) && pp::backgroundChildCount() == 0;
    }));
}

} // namespace
