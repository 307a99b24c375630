// process-peer: a child program for the process tests. It runs its actions in
// order, then exits 0.
//
//   sleep MS          sleeps (continuing after signals it ignores)
//   pause             waits until a signal ends it
//   print N [err]     writes N bytes of 'a'..'z' repeated to stdout (stderr)
//   interleave N      writes "out I\n" to stdout, then "err I\n" to stderr, for I in 0..N-1
//   flood             writes to stdout without end
//   echo-args A...    writes every following argument, each ended by a NUL byte
//   env               writes every environment entry, each ended by a NUL byte
//   fds               writes its open descriptors, ascending, space-separated, then "\n"
//   signals           writes the "SigBlk:" and "SigIgn:" lines of /proc/self/status
//   ignore SIG        sets signal SIG (a number) to be ignored
//   block SIG         blocks signal SIG
//   raise SIG         raises SIG with its default disposition (exit 99 if it survives)
//   touch PATH        writes its pid to PATH (created or replaced)
//   write-fd FD TEXT  writes TEXT to descriptor FD
//   std-targets FD    writes "I TARGET\n" for descriptors 0, 1 and 2 to descriptor FD
//                     (TARGET: the link in /proc/self/fd, "closed" when not open)
//   daemon [flood]    forks a grandchild that keeps stdout and stderr open until
//                     killed (writing to stdout without end with "flood");
//                     writes "grandchild PID\n" first
//   exit CODE         exits with CODE
//
// "process-peer --help" prints the usage; an unknown action exits 2.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: process-peer [ACTION]...\n"
    "actions: sleep MS | pause | print N [err] | interleave N | flood | echo-args A... | env | fds |\n"
    "         signals | ignore SIG | block SIG | raise SIG | touch PATH | write-fd FD TEXT |\n"
    "         std-targets FD | daemon [flood] | exit CODE\n"
    "       process-peer --help\n";

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeText(int fd, std::string_view text) {
    return writeAll(fd, text.data(), text.size());
}

long number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        std::fprintf(stderr, "process-peer: not a number: %s\n", text);
        std::_Exit(2);
    }
    return value;
}

void sleepMs(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void printPattern(int fd, long count) {
    std::string chunk(64 * 1024, '\0');
    long written = 0;
    while (written < count) {
        const long n = std::min<long>(count - written, static_cast<long>(chunk.size()));
        for (long i = 0; i < n; ++i)
            chunk[static_cast<std::size_t>(i)] = static_cast<char>('a' + (written + i) % 26);
        if (!writeAll(fd, chunk.data(), static_cast<std::size_t>(n))) std::_Exit(3);
        written += n;
    }
}

void listDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) std::_Exit(4);
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::string text;
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    writeText(STDOUT_FILENO, text + "\n");
}

void signalLines() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) std::_Exit(4);
    char line[512];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0)
            writeText(STDOUT_FILENO, line);
    }
    std::fclose(status);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        writeText(STDOUT_FILENO, kUsage);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view action = argv[i];
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "process-peer: %s needs an argument\n", argv[i]);
                std::_Exit(2);
            }
            return argv[++i];
        };
        if (action == "sleep") {
            sleepMs(number(next()));
        } else if (action == "pause") {
            for (;;)
                ::pause();
        } else if (action == "print") {
            const long count = number(next());
            int fd = STDOUT_FILENO;
            if (i + 1 < argc && std::string_view(argv[i + 1]) == "err") {
                fd = STDERR_FILENO;
                ++i;
            }
            printPattern(fd, count);
        } else if (action == "interleave") {
            const long count = number(next());
            for (long k = 0; k < count; ++k) {
                writeText(STDOUT_FILENO, "out " + std::to_string(k) + "\n");
                writeText(STDERR_FILENO, "err " + std::to_string(k) + "\n");
            }
        } else if (action == "flood") {
            const std::string chunk(4096, 'f');
            while (writeAll(STDOUT_FILENO, chunk.data(), chunk.size())) {
            }
            return 5;
        } else if (action == "echo-args") {
            for (++i; i < argc; ++i)
                writeAll(STDOUT_FILENO, argv[i], std::strlen(argv[i]) + 1);
        } else if (action == "env") {
            for (char** e = environ; *e; ++e)
                writeAll(STDOUT_FILENO, *e, std::strlen(*e) + 1);
        } else if (action == "fds") {
            listDescriptors();
        } else if (action == "signals") {
            signalLines();
        } else if (action == "ignore") {
            std::signal(static_cast<int>(number(next())), SIG_IGN);
        } else if (action == "block") {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, static_cast<int>(number(next())));
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
        } else if (action == "raise") {
            const int sig = static_cast<int>(number(next()));
            std::signal(sig, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(sig);
            return 99;
        } else if (action == "touch") {
            const char* path = next();
            const std::string temporary = std::string(path) + ".tmp";
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return 6;
            writeText(fd, std::to_string(::getpid()) + "\n");
            ::close(fd);
            if (::rename(temporary.c_str(), path) != 0) return 6;
        } else if (action == "write-fd") {
            const int fd = static_cast<int>(number(next()));
            const char* text = next();
            if (!writeText(fd, text)) return 7;
        } else if (action == "std-targets") {
            const int fd = static_cast<int>(number(next()));
            std::string text;
            for (int k = 0; k <= 2; ++k) {
                char target[4096];
                const std::string link = "/proc/self/fd/" + std::to_string(k);
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
                text += std::to_string(k) + " " +
                        (n < 0 ? std::string("closed") : std::string(target, static_cast<std::size_t>(n))) +
                        "\n";
            }
            if (!writeText(fd, text)) return 7;
        } else if (action == "daemon") {
            bool flood = false;
            if (i + 1 < argc && std::string_view(argv[i + 1]) == "flood") {
                flood = true;
                ++i;
            }
            // The grandchild starts once the line naming it is written.
            int sync[2];
            if (::pipe(sync) != 0) return 8;
            const pid_t pid = ::fork();
            if (pid < 0) return 8;
            if (pid == 0) {
                ::close(sync[1]);
                char byte;
                while (::read(sync[0], &byte, 1) < 0 && errno == EINTR) {
                }
                const std::string chunk(4096, 'g');
                while (flood && writeAll(STDOUT_FILENO, chunk.data(), chunk.size())) {
                }
                for (;;)
                    ::pause();
            }
            writeText(STDOUT_FILENO, "grandchild " + std::to_string(pid) + "\n");
            ::close(sync[0]);
            ::close(sync[1]);
        } else if (action == "exit") {
            return static_cast<int>(number(next()));
        } else {
            std::fprintf(stderr, "process-peer: unknown action %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    return 0;
}
