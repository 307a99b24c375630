#include "platform/process/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/core/file_io.hpp"
#include "platform/core/procfs.hpp"
#include "platform/core/thread.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/machine/machine.hpp"
#include "platform/process/pidfd.hpp"

extern char** environ;

namespace plat::process {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes run() reads before it looks at the clock again.
constexpr std::size_t kDrainBytes = 1024 * 1024;

template <class F> auto retryInterrupted(F call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

Termination terminationOf(const siginfo_t& info) {
    Termination t;
    if (info.si_code == CLD_EXITED)
        t.exitStatus = info.si_status;
    else
        t.signal = info.si_status;
    return t;
}

// Reaps children handed over without a wait: one thread, started with the
// first child, polls their pidfds and reaps each as it ends. It lives as long
// as the process (the object is never destroyed, so no exit path joins or
// tears it down while children remain).
class Reaper {
  public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(UniqueFd pidfd) {
        std::lock_guard lock(mutex_);
        children_.push_back(std::move(pidfd));
        if (!started_) {
            try {
                std::thread(&Reaper::loop, this).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // Tried again with the next child; until then none is reaped.
            }
        }
        wake();
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return children_.size();
    }

  private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void wake() {
        if (!wake_) return;
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        (void)ignored;
    }

    void loop() {
        // Signals are left to the program's own threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        setCurrentThreadName("plat.reaper");
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            if (wake_) fds.push_back({wake_.get(), POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (const auto& child : children_)
                    fds.push_back({child.get(), POLLIN, 0});
            }
            // Without a wake-up descriptor, new children are picked up by polling.
            const int n = ::poll(fds.data(), fds.size(), wake_ ? -1 : 100);
            if (n < 0) continue;
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                if (wake_ && p.fd == wake_.get()) {
                    std::uint64_t count;
                    ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
                    (void)ignored;
                    continue;
                }
                siginfo_t info{};
                const int rc =
                    retryInterrupted([&] { return ::waitid(P_PIDFD, p.fd, &info, WEXITED | WNOHANG); });
                if (rc == 0 && info.si_pid == 0) continue; // not ended after all
                std::lock_guard lock(mutex_);
                std::erase_if(children_, [&](const UniqueFd& fd) { return fd.get() == p.fd; });
            }
        }
    }

    std::mutex mutex_;
    std::vector<UniqueFd> children_;
    bool started_ = false;
    UniqueFd wake_;
};

// posix_spawn's settings, destroyed with the holder.
class SpawnSettings {
  public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

Result<void> validate(const Command& command, std::size_t descriptorCount) {
    if (hasNul(command.executable))
        return processError(ErrorCode::invalidCommand, "The program path contains a NUL byte");
    for (const auto& argument : command.arguments)
        if (hasNul(argument))
            return processError(ErrorCode::invalidCommand, "An argument contains a NUL byte");
    if (command.environment) {
        for (const auto& entry : *command.environment) {
            if (hasNul(entry))
                return processError(ErrorCode::invalidCommand, "An environment entry contains a NUL byte");
            const auto equals = entry.find('=');
            if (equals == std::string::npos || equals == 0)
                return processError(ErrorCode::invalidCommand,
                                    "An environment entry is not NAME=value: " + entry);
        }
    }
    if (descriptorCount > kMaxInheritedDescriptors)
        return processError(ErrorCode::invalidCommand, "Too many descriptors for the child");
    return success();
}

// posix_spawn returns once the child has switched to the new program's
// memory, a moment (up to milliseconds) before the kernel records where its
// arguments and environment lie; /proc shows both empty until then, and a
// scan for this machine's processes would miss the child. Waits, bounded,
// until /proc/<pid>/stat shows the environment's end, or the child has
// ended or cannot be read.
void awaitProgramImage(pid_t pid, int pidfd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    long pauseNs = 20'000;
    for (long waited = 0; waited < 2'000'000'000; waited += pauseNs) {
        auto text = readFile(path, procfs::kMaxStatBytes);
        if (!text) return;
        // Without the right to look into the child (a set-user-ID program),
        // the kernel shows 1 as its code start and 0 for the layout: no
        // waiting then.
        const auto codeStart = procfs::statField(*text, procfs::kCodeStartField);
        const auto end = procfs::statField(*text, procfs::kEnvironmentEndField);
        if (!end || *end != "0" || !codeStart || *codeStart == "1") return;
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, 1'000'000L);
    }
}

} // namespace

// Starts children; the one place that builds Child objects.
class Spawner {
  public:
    // outputFd, when not negative, becomes the child's standard output and
    // standard error (options.output is then not used).
    // With visible, returns only once /proc shows the child's arguments and
    // environment (see awaitProgramImage).
    static Result<Child> start(const Command& command, const SpawnOptions& options, int outputFd,
                               bool visible) {
        auto valid = validate(command, options.descriptors.size());
        if (!valid) return valid.error();
        auto path = machine::resolve(command.executable);
        if (!path) return path.error();
        const std::string program = path->string();

        // Every descriptor the child receives is first copied to a number at
        // or above the first one it closes, so no copy can overwrite another.
        const int lowest = 3 + static_cast<int>(options.descriptors.size());
        std::vector<UniqueFd> sources;
        for (int fd : options.descriptors) {
            UniqueFd copy(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
            if (!copy)
                return processError(ErrorCode::invalidCommand,
                                    "Not an open descriptor: " + std::to_string(fd))
                    .withUnderlying(Error::posix(fd < 0 ? EBADF : errno));
            sources.push_back(std::move(copy));
        }
        UniqueFd output;
        if (outputFd >= 0) {
            output.reset(::fcntl(outputFd, F_DUPFD_CLOEXEC, lowest));
            if (!output) return Error::posix(errno);
        }

        SpawnSettings settings;
        auto* actions = &settings.actions;
        int rc = 0;
        // Keeps the first failure; the calls after it change nothing that matters.
        const auto step = [&rc](int result) {
            if (rc == 0) rc = result;
        };
        if (options.input == Stream::nullDevice)
            step(::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        if (output) {
            step(::posix_spawn_file_actions_adddup2(actions, output.get(), STDOUT_FILENO));
            step(::posix_spawn_file_actions_adddup2(actions, output.get(), STDERR_FILENO));
        } else if (options.output == Stream::nullDevice) {
            step(::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
            step(::posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO));
        }
        for (std::size_t i = 0; i < sources.size(); ++i)
            step(::posix_spawn_file_actions_adddup2(actions, sources[i].get(), 3 + static_cast<int>(i)));
        step(::posix_spawn_file_actions_addclosefrom_np(actions, lowest));

        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        step(
            ::posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        step(::posix_spawnattr_setsigmask(&settings.attributes, &none));
        step(::posix_spawnattr_setsigdefault(&settings.attributes, &all));
        if (rc != 0) return Error::posix(rc);

        std::vector<std::string> strings;
        strings.reserve(command.arguments.size() + 1);
        strings.push_back(program);
        strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
        std::vector<char*> argv;
        argv.reserve(strings.size() + 1);
        for (auto& s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        std::vector<char*> envp;
        char** env = environ;
        if (command.environment) {
            envStrings = *command.environment;
            envp.reserve(envStrings.size() + 1);
            for (auto& s : envStrings)
                envp.push_back(s.data());
            envp.push_back(nullptr);
            env = envp.data();
        }

        pid_t pid = 0;
        rc = ::posix_spawn(&pid, program.c_str(), actions, &settings.attributes, argv.data(), env);
        // As Foundation reports a program it cannot run: the file error of
        // the system's reason, on the program's macOS path.
        if (rc != 0) return fileError(rc, FileOperation::read, command.executable);

        // The child is not reaped yet, so its pid cannot have been reused.
        UniqueFd pidfd(detail::pidfdOpen(pid));
        if (!pidfd) {
            const Error error = Error::posix(errno);
            ::kill(pid, SIGKILL);
            int status = 0;
            retryInterrupted([&] { return ::waitpid(pid, &status, 0); });
            return error;
        }
        auto start = identity::processStartTime(pid);
        if (!start) {
            detail::pidfdSendSignal(pidfd.get(), SIGKILL);
            siginfo_t info{};
            retryInterrupted([&] { return ::waitid(P_PIDFD, pidfd.get(), &info, WEXITED); });
            return start.error();
        }
        if (visible) awaitProgramImage(pid, pidfd.get());
        return Child(std::move(pidfd), pid, *start);
    }
};

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        detach();
        handle_ = std::move(other.handle_);
        termination_ = other.termination_;
    }
    return *this;
}

Child::~Child() {
    detach();
}

void Child::detach() {
    if (!handle_.fd_ || termination_) return;
    Reaper::instance().adopt(std::move(handle_.fd_));
}

Result<std::optional<Termination>> Child::reap(bool block) {
    if (termination_) return termination_;
    if (!handle_.fd_) return Error::posix(ECHILD);
    siginfo_t info{};
    const int rc = retryInterrupted(
        [&] { return ::waitid(P_PIDFD, handle_.fd_.get(), &info, WEXITED | (block ? 0 : WNOHANG)); });
    if (rc != 0) return Error::posix(errno);
    if (info.si_pid == 0) return std::optional<Termination>();
    termination_ = terminationOf(info);
    return termination_;
}

Result<Termination> Child::wait() {
    auto t = reap(true);
    if (!t) return t.error();
    return **t;
}

Result<std::optional<Termination>> Child::tryWait() {
    return reap(false);
}

Result<std::optional<Termination>> Child::waitFor(std::chrono::nanoseconds timeout) {
    if (termination_) return termination_;
    auto ended = handle_.waitForExit(timeout);
    if (!ended) return ended.error();
    if (!*ended) return std::optional<Termination>();
    return reap(true);
}

Result<Termination> Child::kill() {
    if (!termination_ && handle_.fd_) detail::pidfdSendSignal(handle_.fd_.get(), SIGKILL);
    return wait();
}

Result<Child> spawn(const Command& command, const SpawnOptions& options) {
    return Spawner::start(command, options, -1, true);
}

Result<Launched> launch(const Command& command, const SpawnOptions& options) {
    auto child = spawn(command, options);
    if (!child) return child.error();
    Launched launched{child->pid(), child->startTime()};
    child->detach();
    return launched;
}

std::size_t backgroundChildCount() {
    return Reaper::instance().pending();
}

namespace {

// Reads what the pipe holds now, at most maxBytes: the first bytes into
// result.output up to limit, the rest discarded. False at end of file.
Result<bool> drain(int fd, RunResult& result, std::size_t limit, std::vector<char>& buffer,
                   std::size_t maxBytes) {
    for (std::size_t read = 0; read < maxBytes;) {
        const ssize_t got = retryInterrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (got < 0) {
            if (errno == EAGAIN) return true;
            return Error::posix(errno);
        }
        if (got == 0) return false;
        const std::size_t room = limit - std::min(limit, result.output.size());
        result.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
        result.outputBytes += static_cast<std::uint64_t>(got);
        read += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

Result<RunResult> run(const Command& command, const RunOptions& options) {
    using Clock = std::chrono::steady_clock;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::posix(errno);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // The child's end blocks as a pipe normally does.
    const int flags = ::fcntl(writeEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::posix(errno);

    SpawnOptions spawnOptions;
    spawnOptions.input = options.input;
    spawnOptions.descriptors = options.descriptors;
    const auto started = Clock::now();
    auto child = Spawner::start(command, spawnOptions, writeEnd.get(), false);
    if (!child) return child.error();
    writeEnd.reset();

    RunResult result;
    result.pid = child->pid();
    std::vector<char> buffer(kReadChunk);
    const auto stop = [&](Error error) -> Result<RunResult> {
        auto ignored = child->kill();
        (void)ignored;
        return error;
    };
    const std::optional<Clock::time_point> deadline =
        options.timeout ? std::optional(started + *options.timeout) : std::nullopt;
    bool pipeOpen = true;
    for (;;) {
        int ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return stop(
                    processError(ErrorCode::timedOut, command.executable + " did not finish in time"));
            const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = rounded > 1'000'000 ? 1'000'000 : static_cast<int>(rounded);
        }
        pollfd fds[2] = {{child->handle().fd(), POLLIN, 0}, {readEnd.get(), POLLIN, 0}};
        const int n = ::poll(fds, pipeOpen ? 2 : 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return stop(Error::posix(errno));
        }
        if (pipeOpen && fds[1].revents != 0) {
            // Bounded, so that a child writing without pause still meets
            // the deadline test above.
            auto more = drain(readEnd.get(), result, options.outputLimit, buffer, kDrainBytes);
            if (!more) return stop(more.error());
            pipeOpen = *more;
        }
        if (fds[0].revents != 0) {
            // Everything the child wrote is in the pipe by now: at most its
            // capacity (which the child may have changed), ahead of anything
            // a descendant writes later.
            if (pipeOpen) {
                const int capacity = ::fcntl(readEnd.get(), F_GETPIPE_SZ);
                const std::size_t bound = capacity > 0 ? static_cast<std::size_t>(capacity) : kDrainBytes;
                auto more = drain(readEnd.get(), result, options.outputLimit, buffer, bound);
                if (!more) return stop(more.error());
            }
            break;
        }
    }
    auto termination = child->wait();
    if (!termination) return termination.error();
    result.termination = *termination;
    return result;
}

} // namespace plat::process
