// launchd-sim: keeps one program of the simulated Mac running.
//
//   launchd-sim [--log FILE] [--delay-ms N] [--stop-timeout-ms N] -- PROGRAM [ARGUMENT...]
//
// PROGRAM is an absolute macOS path, started under the machine root
// (plat::process::spawn) with our environment and standard streams. Whenever
// it ends (any exit status or signal) it is started again after --delay-ms
// (default 50, at most 10000); a launch that fails is tried again after one
// second. SIGTERM or SIGINT to launchd-sim sends SIGTERM to the running
// program, waits up to --stop-timeout-ms (default 5000) for it to end, kills
// it (SIGKILL) after that, and exits 0.
//
// The log (FILE, appended; standard error without --log) gets one line per
// event, each written whole:
//   launch <pid>
//   exit <pid> status <n>   |   exit <pid> signal <n>
//   launch failed: <reason>
//   stop
//
// "launchd-sim --help" prints the usage. The program is reaped through its
// pidfd; nothing waits for any child.
// Exit status: 0 after a stop, 2 for bad arguments, 1 when the signals
// cannot be set up.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "platform/core/unique_fd.hpp"
#include "platform/process/spawn.hpp"

namespace {

constexpr int kMaxDelayMs = 10000;
constexpr int kMaxStopTimeoutMs = 600000;
constexpr int kLaunchRetryMs = 1000;

int logFd = STDERR_FILENO;

void logLine(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(logFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

constexpr const char* kUsage =
    "usage: launchd-sim [--log FILE] [--delay-ms N] [--stop-timeout-ms N] -- PROGRAM [ARGUMENT...]\n"
    "       launchd-sim --help\n";

int usage(const char* problem) {
    std::fprintf(stderr, "launchd-sim: %s\n%s", problem, kUsage);
    return 2;
}

bool parseMs(std::string_view text, int high, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > high)
        return false;
    out = value;
    return true;
}

// Waits for the signal descriptor or the other descriptor (-1: none) to
// become readable, at most timeoutMs (-1: no limit). True when a stop
// signal came.
bool waitEvent(int signals, int other, int timeoutMs) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {other, POLLIN, 0}};
    const nfds_t count = other >= 0 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!::read(signals, &info, sizeof info);
            return true;
        }
        return false;
    }
}

void stopChild(plat::process::Child& child, int stopTimeoutMs) {
    (void)child.signal(SIGTERM);
    auto ended = child.waitFor(std::chrono::milliseconds(stopTimeoutMs));
    if (ended && *ended) {
        logLine("exit " + std::to_string(child.pid()) +
                ((*ended)->exited() ? " status " + std::to_string((*ended)->exitStatus)
                                    : " signal " + std::to_string((*ended)->signal)));
        return;
    }
    (void)child.kill();
    logLine("exit " + std::to_string(child.pid()) + " signal " + std::to_string(SIGKILL));
}

} // namespace

int main(int argc, char** argv) {
    std::string logPath;
    int delayMs = 50;
    int stopTimeoutMs = 5000;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" && i == 1) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg != "--log" && arg != "--delay-ms" && arg != "--stop-timeout-ms")
            return usage("unknown argument");
        if (i + 1 >= argc) return usage("an option needs a value");
        if (arg == "--log") {
            logPath = argv[++i];
        } else if (arg == "--delay-ms") {
            if (!parseMs(argv[++i], kMaxDelayMs, delayMs)) return usage("--delay-ms takes 0 ... 10000");
        } else if (!parseMs(argv[++i], kMaxStopTimeoutMs, stopTimeoutMs)) {
            return usage("--stop-timeout-ms takes 0 ... 600000");
        }
    }
    if (i >= argc) return usage("no program after --");
    plat::process::Command command;
    command.executable = argv[i];
    if (command.executable.empty() || command.executable.front() != '/')
        return usage("the program must be an absolute path");
    for (int a = i + 1; a < argc; ++a)
        command.arguments.emplace_back(argv[a]);

    plat::UniqueFd logFile;
    if (!logPath.empty()) {
        logFile.reset(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!logFile) {
            std::perror(("launchd-sim: " + logPath).c_str());
            return 2;
        }
        logFd = logFile.get();
    }

    // The stop signals arrive through a descriptor; the program starts with
    // an empty mask (spawn resets it).
    sigset_t stops;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGTERM);
    ::sigaddset(&stops, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return 1;
    plat::UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC));
    if (!signals) {
        std::perror("launchd-sim: signalfd");
        return 1;
    }

    for (;;) {
        auto child = plat::process::spawn(command);
        if (!child) {
            logLine("launch failed: " + child.error().debugDescription());
            if (waitEvent(signals.get(), -1, kLaunchRetryMs)) {
                logLine("stop");
                return 0;
            }
            continue;
        }
        logLine("launch " + std::to_string(child->pid()));
        if (waitEvent(signals.get(), child->handle().fd(), -1)) {
            stopChild(*child, stopTimeoutMs);
            logLine("stop");
            return 0;
        }
        auto ended = child->wait();
        if (ended)
            logLine("exit " + std::to_string(child->pid()) +
                    (ended->exited() ? " status " + std::to_string(ended->exitStatus)
                                     : " signal " + std::to_string(ended->signal)));
        else
            logLine("exit " + std::to_string(child->pid()) + " unknown: " + ended.error().debugDescription());
        if (waitEvent(signals.get(), -1, delayMs)) {
            logLine("stop");
            return 0;
        }
    }
}
