// killall: signals this machine's processes by name.
//
//   killall [-SIGNAL] NAME
//
// SIGNAL is a signal number (1 ... 64) or name, with or without "SIG"
// ("-9", "-KILL", "-SIGKILL"); the default is SIGTERM. The processes are
// this machine's (plat::process::machineProcesses: our user and our
// MACHINE_ROOT) whose executable's file name equals NAME exactly; killall
// itself is never one of them. Each is opened as a pidfd pinned to the
// process instance the scan saw, then signalled through it, so a pid taken
// over by another process in between is never signalled. killall does not
// wait for them to end.
//
// Exit status: 0 when at least one process was signalled; 1 when none was
// ("No matching processes belonging to you were found" on standard error);
// 2 for bad arguments. "killall --help" prints the usage.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/process/handle.hpp"
#include "platform/process/process.hpp"

namespace {

// Longest name looked for: a file name.
constexpr std::size_t kMaxNameBytes = 255;

struct NamedSignal {
    std::string_view name;
    int number;
};
constexpr NamedSignal kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"BUS", SIGBUS},     {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},   {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT},   {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU}, {"URG", SIGURG},     {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"SYS", SIGSYS},
};

// The signal an option names; -1 when it names none.
int parseSignal(std::string_view text) {
    if (text.empty()) return -1;
    if (text.front() >= '0' && text.front() <= '9') {
        int number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size() || number < 1 || number > 64) return -1;
        return number;
    }
    if (text.starts_with("SIG")) text.remove_prefix(3);
    for (const auto& known : kSignals)
        if (known.name == text) return known.number;
    return -1;
}

constexpr const char* kUsage = "usage: killall [-SIGNAL] NAME\n"
                               "       killall --help\n";

int usage(const char* problem) {
    std::fprintf(stderr, "killall: %s\n%s", problem, kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    int sig = SIGTERM;
    int i = 1;
    if (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        sig = parseSignal(argv[i] + 1);
        if (sig < 0) return usage("unknown signal");
        ++i;
    }
    if (argc - i != 1) return usage("one process name is needed");
    const std::string_view name = argv[i];
    if (name.empty() || name.size() > kMaxNameBytes) return usage("the name must be 1 to 255 bytes");

    const pid_t self = ::getpid();
    std::size_t signalled = 0;
    for (const auto& process : plat::process::machineProcessesNamed(name)) {
        if (process.pid == self) continue;
        auto handle = plat::process::ProcessHandle::open(process.pid, process.startTime);
        if (!handle) continue; // gone, or the pid names another process now
        auto sent = handle->signal(sig);
        if (sent) {
            ++signalled;
        } else if (!plat::process::isGone(sent.error())) {
            std::fprintf(stderr, "killall: cannot signal %d: %s\n", static_cast<int>(process.pid),
                         sent.error().description.c_str());
        }
    }
    if (signalled == 0) {
        std::fprintf(stderr, "No matching processes belonging to you were found\n");
        return 1;
    }
    return 0;
}
