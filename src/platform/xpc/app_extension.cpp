/*
 * Runs both ends of the extension bootstrap. In the extension, runAppExtension reads "connect"
 * datagrams from descriptor 3 on a thread and wraps each passed socket in a Connection. Each one
 * stays in a shared ConnectionList until its finished hook removes it, and end of file invalidates
 * them all and exits. In the agent, ExtensionProcess::launch builds argv, the environment and the
 * descriptor limit before fork, hands the fork to the one long-lived Launcher thread, and learns
 * of a failed exec through a close-on-exec error pipe. openConnection sends new socket ends over
 * the bootstrap socket; closing that socket makes the extension exit, which the destructor waits
 * for before it resorts to SIGKILL.
 */
#include "platform/xpc/app_extension.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/core/thread.hpp"

// Read only by launch, which copies every entry it keeps into strings before fork.
extern char** environ;

namespace plat::xpc {
namespace {

// The bytes of a bootstrap datagram; its one descriptor is the connection.
constexpr std::string_view kConnectMessage = "connect";
// How long the end of an extension waits for the invalidation handlers.
constexpr auto kInvalidationWait = std::chrono::seconds(10);
// How long the launcher's destructor waits for the child after closing the
// bootstrap socket, before it kills it.
constexpr auto kExitWait = std::chrono::seconds(5);

// A descriptor that is not a socket fails getsockopt and counts as no SEQPACKET socket.
bool isSeqpacketSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// Takes the whole string as a non-negative decimal: "3" gives 3, while "3x", "-1", "" and a null
// pointer give nothing.
std::optional<int> parseDescriptor(const char* text) {
    if (!text || !*text) return std::nullopt;
    const std::string_view view(text);
    int value = -1;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < 0) return std::nullopt;
    return value;
}

// The accepted connections, until each has finished.
class ConnectionList {
  public:
    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        live_.push_back(connection);
    }
    void remove(const Connection* connection) {
        // Declared before the lock guard, so it is destroyed after the guard unlocks: the last
        // reference may go here, and whatever its destruction triggers then runs without this
        // mutex held.
        std::shared_ptr<Connection> removed; // released outside the lock
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(live_.begin(), live_.end(), [&](const auto& c) { return c.get() == connection; });
        if (it == live_.end()) return;
        removed = std::move(*it);
        live_.erase(it);
    }
    // Leaves the list empty, so finished hooks that fire after the swap find nothing to remove and
    // return.
    std::vector<std::shared_ptr<Connection>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(live_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> live_;
};

// Invalidates every connection and waits (bounded) until each queue has run
// its invalidation handler.
void invalidateAll(std::vector<std::shared_ptr<Connection>> connections) {
    // Shared with the queued tasks, because the wait may time out while tasks still hold it; the
    // shared pointer keeps it alive for them.
    struct Barrier {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
    };
    auto barrier = std::make_shared<Barrier>();
    barrier->left = connections.size();
    for (const auto& connection : connections) {
        connection->invalidate();
        // Queued after invalidate(), so it runs behind the work invalidate put on the same queue;
        // each one counts down once.
        connection->queue()->async([barrier] {
            std::lock_guard lock(barrier->mutex);
            --barrier->left;
            barrier->done.notify_all();
        });
    }
    std::unique_lock lock(barrier->mutex);
    // Returns after kInvalidationWait even if some queues never run their task, so a stuck queue
    // cannot keep the extension alive.
    barrier->done.wait_for(lock, kInvalidationWait, [&] { return barrier->left == 0; });
}

// Runs on its own thread until the bootstrap socket reaches end of file or fails; each valid
// datagram becomes one Connection added to list before accept sees it.
void serveBootstrap(int bootstrap, const std::function<bool(std::shared_ptr<Connection>)>& accept,
                    const std::shared_ptr<ConnectionList>& list) {
    (void)setCurrentThreadName("xpc.bootstrap");
    // A "connect" datagram is 7 bytes, so 64 is ample; longer datagrams are reported as malformed
    // and skipped by the loop.
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
        ReceivedDatagram datagram = receiveDatagram(bootstrap, buffer);
        if (datagram.status == ReceivedDatagram::Status::endOfFile ||
            datagram.status == ReceivedDatagram::Status::failed)
            return;
        // Only a datagram the receive marks malformed is skipped; the loop keeps reading.
        if (datagram.status == ReceivedDatagram::Status::malformed) continue;
        const std::string_view text(reinterpret_cast<const char*>(buffer.data()), datagram.size);
        if (text != kConnectMessage || datagram.descriptors.size() != 1 ||
            !isSeqpacketSocket(datagram.descriptors.front().get())) {
            std::fprintf(stderr, "xpc: ignoring a bootstrap datagram that is no connection\n");
            continue;
        }
        // The finished hook is built before the connection exists, so it reads the pointer through
        // this shared cell, which is filled once make has returned.
        auto key = std::make_shared<const Connection*>(nullptr);
        Connection::Options options;
        options.finished = [list, key] { list->remove(*key); };
        std::shared_ptr<Connection> connection =
            Connection::make(std::move(datagram.descriptors.front()), options);
        *key = connection.get();
        list->add(connection);
        // A refused connection stays in the list until invalidation finishes it and its hook
        // removes it.
        if (!accept(connection)) connection->invalidate();
    }
}

// ---- Launching ----

int pidfdOpen(pid_t pid) {
    // Returns -1 when the kernel has no pidfd_open; the caller then waits by sleeping.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int closeRangeCloexec(unsigned first) {
#ifdef SYS_close_range
    // Marks descriptors from first to the top close-on-exec in one call; where the call is
    // missing, the caller falls back to a loop.
    return static_cast<int>(::syscall(SYS_close_range, first, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */));
#else
    (void)first;
    errno = ENOSYS;
    return -1;
#endif
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(pid_t parent, int bootstrap, int logFd, int errorPipe, const char* path,
                            char* const* argv, char* const* envp, int maxFd) {
    // Sends errno to the parent through the error pipe, then exits with 127; a successful exec
    // closes the pipe instead, so the parent reads end of file.
    auto fail = [&](int err) {
        (void)!::write(errorPipe, &err, sizeof err);
        ::_exit(127);
    };
    // Signals as a new program expects them.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers set to ignore survive exec, so every catchable signal is reset to its default;
    // SIGKILL and SIGSTOP cannot be changed and are skipped.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        (void)::sigaction(sig, &action, nullptr);
    }
    // The signal is tied to the Launcher thread, which never ends, so the child gets SIGTERM only
    // when the parent process dies.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // The parent may have gone before the death signal was armed: end as
    // the signal would have ended it.
    if (::getppid() != parent) {
        ::raise(SIGTERM);
        ::_exit(128 + SIGTERM);
    }

    // Move what is kept above 3 first, so the dup2 calls below never land on
    // one of them.
    const int bootstrapHigh = ::fcntl(bootstrap, F_DUPFD_CLOEXEC, 10);
    // Copies at 10 or above keep the originals safe from being overwritten when dup2 targets 1, 2
    // and 3; their close-on-exec flag makes the high copies vanish at exec.
    if (bootstrapHigh < 0) fail(errno);
    int logHigh = -1;
    if (logFd >= 0) {
        logHigh = ::fcntl(logFd, F_DUPFD_CLOEXEC, 10);
        if (logHigh < 0) fail(errno);
    }
    int errorHigh = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, 10);
    if (errorHigh < 0) fail(errno);
    errorPipe = errorHigh;
    if (logHigh >= 0) {
        if (::dup2(logHigh, 1) < 0 || ::dup2(logHigh, 2) < 0) fail(errno);
    }
    // dup2 clears close-on-exec on the target, so descriptor 3 (and 1 and 2 above) survive exec
    // while their high copies close.
    if (::dup2(bootstrapHigh, kBootstrapFd) < 0) fail(errno);

    // Every descriptor above 3 closes at exec.
    if (closeRangeCloexec(kBootstrapFd + 1) != 0) {
        // Without close_range, each descriptor up to the soft limit is marked by hand; 0 to 3 stay
        // inherited.
        for (int fd = kBootstrapFd + 1; fd < maxFd; ++fd)
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

// Everything the child needs, made before fork.
struct ChildPlan {
    // Every pointer refers to strings and vectors owned by launch, which waits for the fork, so
    // they outlive the child's use of them before exec.
    pid_t parent = -1;
    int bootstrap = -1;
    int logFd = -1;
    int errorPipe = -1;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int maxFd = 0;
};

// The thread children are forked from. The death signal of a child follows
// the thread that forked it, not the process: forked from a thread that
// ends early (a queue's worker) the child would get SIGTERM with it. This
// thread lives as long as the process.
class Launcher {
  public:
    // Created on first use and never deleted, so its mutex and condition variables outlive static
    // destruction while the detached thread still uses them.
    static Launcher& shared() {
        static Launcher* launcher = new Launcher();
        return *launcher;
    }

    // fork() on the launcher thread; the pid, or -1 with errno's value in err.
    pid_t fork(const ChildPlan& plan, int& err) {
        // When the thread could not be started, every fork fails with EAGAIN.
        if (!started_) {
            err = EAGAIN;
            return -1;
        }
        // The request lives on the caller's stack; this is valid because the caller blocks until
        // run() marks it done.
        Request request{&plan};
        std::unique_lock lock(mutex_);
        requests_.push_back(&request);
        wake_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        err = request.err;
        return request.pid;
    }

  private:
    struct Request {
        const ChildPlan* plan;
        pid_t pid = -1;
        int err = 0;
        bool done = false;
    };

    // started_ is written after the thread is running, but run() never reads it; only fork()
    // checks it.
    Launcher() {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            started_ = false;
        }
    }

    void run() {
        (void)setCurrentThreadName("xpc.launcher");
        std::unique_lock lock(mutex_);
        for (;;) {
            // Requests are forked one at a time in arrival order, with the mutex held around the
            // fork.
            wake_.wait(lock, [&] { return !requests_.empty(); });
            Request* request = requests_.front();
            requests_.erase(requests_.begin());
            const ChildPlan& plan = *request->plan;
            // In the child execChild never returns; only the parent records the pid or, with -1,
            // errno.
            const pid_t pid = ::fork();
            if (pid == 0)
                execChild(plan.parent, plan.bootstrap, plan.logFd, plan.errorPipe, plan.path, plan.argv,
                          plan.envp, plan.maxFd);
            request->pid = pid;
            request->err = pid < 0 ? errno : 0;
            request->done = true;
            done_.notify_all();
        }
    }

    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<Request*> requests_;
};

// Wraps errno with the executable's path in the message.
Error launchError(int err, const std::filesystem::path& executable) {
    return Error::posix(err, "Cannot launch " + executable.string());
}

} // namespace

// Returns only on failure to start (1); the normal end goes through _exit(0) below.
int runAppExtension(std::function<bool(std::shared_ptr<Connection>)> accept) {
    const std::optional<int> fd = parseDescriptor(std::getenv(kBootstrapVariable));
    // An unset, non-numeric or non-SEQPACKET XPC_BOOTSTRAP_FD ends with 1 before any thread
    // starts.
    if (!fd || !isSeqpacketSocket(*fd)) {
        std::fprintf(stderr, "xpc: %s names no bootstrap socket\n", kBootstrapVariable);
        return 1;
    }
    // Marked close-on-exec so programs the extension itself starts do not inherit the bootstrap
    // socket.
    UniqueFd bootstrap(*fd);
    (void)::fcntl(bootstrap.get(), F_SETFD, FD_CLOEXEC);

    auto list = std::make_shared<ConnectionList>();
    std::thread reader;
    try {
        // The thread captures locals by reference, which is valid only because this function joins
        // it before they go out of scope.
        reader = std::thread([&] { serveBootstrap(bootstrap.get(), accept, list); });
    } catch (const std::system_error&) {
        std::fprintf(stderr, "xpc: cannot start the bootstrap thread\n");
        return 1;
    }
    // Blocks until serveBootstrap returns, which means end of file or a failed receive on the
    // bootstrap socket.
    reader.join();
    // Takes every live connection, invalidates it and waits for the handlers; stdio is then
    // flushed because _exit skips it.
    invalidateAll(list->take());
    std::fflush(nullptr);
    // Other threads (queues, timers) may still run: no static destructors.
    ::_exit(0);
}

// ---- ExtensionProcess ----

Result<std::unique_ptr<ExtensionProcess>> ExtensionProcess::launch(const std::filesystem::path& executable,
                                                                   const Options& options) {
    // The parent keeps pair[0]; pair[1] becomes the child's descriptor 3. Both are close-on-exec
    // here, and only the dup2 in the child clears it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return launchError(errno, executable);
    UniqueFd parentEnd(pair[0]);
    UniqueFd childEnd(pair[1]);

    // Opened in the parent so an open failure is reported before anything is forked.
    UniqueFd logFile;
    if (options.logFile) {
        logFile.reset(::open(options.logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!logFile) return Error::posix(errno, "Cannot open " + options.logFile->string());
    }
    // The child's error channel: a 4-byte errno on failure, end of file once exec closes the write
    // end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return launchError(errno, executable);
    UniqueFd errorRead(pipeFds[0]);
    UniqueFd errorWrite(pipeFds[1]);

    // Everything the child needs is made before fork.
    std::vector<std::string> argStrings;
    argStrings.push_back(executable.string());
    argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envStrings;
    // Any inherited or supplied XPC_BOOTSTRAP_FD entry is dropped, and exactly one naming
    // descriptor 3 is appended last.
    const std::string bootstrapPrefix = std::string(kBootstrapVariable) + "=";
    // An inherited entry is dropped when an added entry starts with its name and "="; for example,
    // inherited "PATH=/bin" with added "PATH=/x" leaves only "PATH=/x".
    auto overridden = [&](std::string_view entry) {
        const std::size_t equals = entry.find('=');
        const std::string_view name =
            entry.substr(0, equals == std::string_view::npos ? entry.size() : equals + 1);
        if (entry.starts_with(bootstrapPrefix)) return true;
        return std::any_of(options.environment.begin(), options.environment.end(),
                           [&](const std::string& added) { return added.starts_with(name); });
    };
    for (char** entry = environ; entry && *entry; ++entry)
        if (!overridden(*entry)) envStrings.emplace_back(*entry);
    for (const std::string& added : options.environment)
        if (!added.starts_with(bootstrapPrefix)) envStrings.push_back(added);
    // Strings are complete here, so the pointers taken next stay valid: no vector is resized after
    // this.
    envStrings.push_back(bootstrapPrefix + std::to_string(kBootstrapFd));
    std::vector<char*> argv, envp;
    for (std::string& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    rlimit limit{};
    // Upper bound of the fallback close-on-exec loop: the soft descriptor limit, capped at
    // 1048576, or 65536 when it is unlimited or unknown.
    int maxFd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    const std::string path = executable.string();
    ChildPlan plan;
    // Recorded before fork so the child can detect that the parent died before PR_SET_PDEATHSIG
    // took effect.
    plan.parent = ::getpid();
    plan.bootstrap = childEnd.get();
    plan.logFd = logFile.get();
    plan.errorPipe = errorWrite.get();
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.maxFd = maxFd;

    int forkError = 0;
    // Blocks until the Launcher thread has forked; the child then runs on its own.
    const pid_t pid = Launcher::shared().fork(plan, forkError);
    if (pid < 0) return launchError(forkError, executable);

    // The parent must close its copies: otherwise the error pipe never reaches end of file and the
    // read below blocks even after a successful exec.
    childEnd.reset();
    errorWrite.reset();
    int childErrno = 0;
    ssize_t count = -1;
    do {
        count = ::read(errorRead.get(), &childErrno, sizeof childErrno);
    } while (count < 0 && errno == EINTR);
    // A full errno means exec or a setup step failed and the child exited with 127, so it is
    // reaped here; end of file (count 0) means exec succeeded.
    if (count == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return launchError(childErrno, executable);
    }

    // Built only after a successful exec; parentEnd moves in, and childEnd was already closed.
    std::unique_ptr<ExtensionProcess> process(new ExtensionProcess());
    process->pid_ = pid;
    process->bootstrap_ = std::move(parentEnd);
    // A failed pidfd_open leaves pidfd_ empty, and waitForExit then sleeps in 5 ms steps.
    process->pidfd_.reset(pidfdOpen(pid));
    return process;
}

ExtensionProcess::~ExtensionProcess() {
    // Closing the bootstrap socket is the extension's end of file, which makes it invalidate and
    // _exit(0).
    closeBootstrap();
    if (pid_ <= 0 || status_) return;
    // A child already reaped, or a launch that never set a pid, is not waited for; otherwise it
    // gets 5 s, then SIGKILL, then up to 5 s more to be reaped.
    if (waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait))) return;
    ::kill(pid_, SIGKILL);
    (void)waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait));
}

pid_t ExtensionProcess::pid() const {
    return pid_;
}

Result<std::shared_ptr<Connection>> ExtensionProcess::openConnection(Connection::Options options) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return Error::posix(errno, "Cannot make a connection socket pair");
    UniqueFd local(pair[0]);
    UniqueFd remote(pair[1]);
    {
        std::lock_guard lock(mutex_);
        // Held under the mutex so closeBootstrap cannot close the socket during the send.
        if (!bootstrap_) return Error::posix(EPIPE, "The bootstrap socket is closed");
        const int descriptor = remote.get();
        // SCM_RIGHTS gives the child its own copy, so closing remote when this function returns
        // leaves the extension's end open.
        if (Result<void> sent =
                sendDatagram(bootstrap_.get(), asBytes(kConnectMessage), std::span(&descriptor, 1));
            !sent)
            return sent.error();
    }
    // Returned unresumed; the caller sets interfaces and handlers before resume().
    return Connection::make(std::move(local), std::move(options));
}

void ExtensionProcess::closeBootstrap() {
    std::lock_guard lock(mutex_);
    bootstrap_.reset();
}

std::optional<int> ExtensionProcess::exitStatus() {
    std::lock_guard lock(mutex_);
    // The status is cached once reaped, so waitpid is never called again for a pid the system may
    // reuse.
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // 0 from WNOHANG means still running; an error other than EINTR also leaves status_ empty.
    if (done == pid_) status_ = status;
    return status_;
}

// Checks, then sleeps until the child may have exited; for example, a 5000 ms timeout with a pidfd
// makes up to five 1000 ms polls between checks.
std::optional<int> ExtensionProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (std::optional<int> status = exitStatus()) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The pidfd becomes readable when the child exits, so poll wakes at once instead of
        // waiting out the slice.
        if (pidfd_) {
            pollfd entry{pidfd_.get(), POLLIN, 0};
            (void)::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

} // namespace plat::xpc
