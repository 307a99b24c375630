#pragma once
// Starting programs of the simulated Mac.
//
// A command names its program by an absolute macOS path, resolved under the
// machine root (plat::machine::resolve); argv[0] is the resolved path and the
// arguments follow as given. Nothing goes through a shell: arguments and
// environment entries reach the program byte for byte, and a file the kernel
// cannot execute fails to launch. The child starts with:
//   - an empty signal mask and every signal's disposition at its default
//     (but for signals 32 and 33, which glibc keeps for itself and its
//     posix_spawn leaves ignored; no program can name them);
//   - standard input, output and error as the options say, fds 3, 4, ...
//     from SpawnOptions::descriptors, and every other descriptor closed;
//   - our environment (as it is at the call) unless the command gives one,
//     and our working folder.
// A child started with an environment without our MACHINE_ROOT belongs to
// another machine (see process.hpp).
//
// A launch failure (no such file, not executable, bad format, too many
// processes) is the file error of the system's reason for the program's
// macOS path (fileError, read: NSCocoaErrorDomain 260 or 257 with the POSIX
// error underneath, or the POSIX error itself); a program path that is no
// macOS path fails with the machine's error. Either is an error of the
// call, never confused with a program that ran and exited non-zero.
//
// Children are reaped through their pidfds. Nothing else in the process may
// wait for "any child" (waitpid(-1), wait()), and SIGCHLD must not be
// ignored: either takes the exit status away (the wait then fails with
// ECHILD).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/process/handle.hpp"

namespace plat::process {

struct Command {
    std::string executable;                              // absolute macOS path
    std::vector<std::string> arguments;                  // argv[1], argv[2], ...
    std::optional<std::vector<std::string>> environment; // "NAME=value" entries; nothing: ours
};

enum class Stream {
    inherit,    // the same file as ours
    nullDevice, // /dev/null
};

// At most this many descriptors are handed to a child beyond 0, 1 and 2.
inline constexpr std::size_t kMaxInheritedDescriptors = 64;

struct SpawnOptions {
    Stream input = Stream::inherit;
    Stream output = Stream::inherit; // standard output and standard error
    // Our descriptors that become the child's 3, 4, ... in this order.
    std::vector<int> descriptors;
};

// How a child ended.
struct Termination {
    int exitStatus = 0; // the exit status, when signal is 0
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool exited() const { return signal == 0; }
    bool succeeded() const { return signal == 0 && exitStatus == 0; }
    friend bool operator==(const Termination&, const Termination&) = default;
};

// A started child. Ending the object without a wait hands the child to the
// background reaper: it keeps running and leaves no zombie when it ends.
class Child {
  public:
    Child(Child&&) noexcept = default;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return handle_.pid(); }
    std::uint64_t startTime() const { return handle_.startTime(); }
    const ProcessHandle& handle() const { return handle_; }
    Result<void> signal(int sig) const { return handle_.signal(sig); }

    // Waits for the end and reaps the child.
    Result<Termination> wait();
    // Reaps the child when it has ended; nothing while it runs.
    Result<std::optional<Termination>> tryWait();
    // Waits at most timeout; nothing (the child still running) when it passes.
    Result<std::optional<Termination>> waitFor(std::chrono::nanoseconds timeout);
    // SIGKILL, then wait.
    Result<Termination> kill();
    // Hands the child to the background reaper now.
    void detach();

  private:
    friend class Spawner;
    Child(UniqueFd pidfd, pid_t pid, std::uint64_t startTime) : handle_(std::move(pidfd), pid, startTime) {}
    Result<std::optional<Termination>> reap(bool block);

    ProcessHandle handle_;
    std::optional<Termination> termination_;
};

// Starts the child. When it returns, the child runs the program and /proc
// shows its arguments and environment, so a scan of this machine's processes
// (process.hpp) finds it.
Result<Child> spawn(const Command& command, const SpawnOptions& options = {});

// spawn(), with the child handed to the background reaper at once.
struct Launched {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
};
Result<Launched> launch(const Command& command, const SpawnOptions& options = {});

// Children handed to the background reaper that have not been reaped yet.
std::size_t backgroundChildCount();

// run(): standard output and standard error share one pipe, read while the
// child runs, so the two streams arrive mixed in the order written.
//
// Output beyond outputLimit is read and discarded: the child is not stopped
// and its exit status stays meaningful; the result says how much it wrote.
// A child that never stops writing is bounded by the timeout.
//
// With a timeout, a child still running when it passes is killed (SIGKILL)
// and reaped, and run() fails with ErrorCode::timedOut.
//
// run() returns once the child has ended and everything it wrote is read. A
// descendant that still holds the pipe open does not hold run() up; what it
// writes later is lost.
struct RunOptions {
    Stream input = Stream::inherit;
    std::size_t outputLimit = std::size_t{16} << 20;
    std::optional<std::chrono::nanoseconds> timeout;
    // Our descriptors that become the child's 3, 4, ... in this order.
    std::vector<int> descriptors;
};

struct RunResult {
    pid_t pid = 0;
    Termination termination;
    std::string output;            // at most outputLimit bytes, the first ones written
    std::uint64_t outputBytes = 0; // everything the child wrote
    bool outputTruncated() const { return outputBytes > output.size(); }
};

Result<RunResult> run(const Command& command, const RunOptions& options = {});

} // namespace plat::process
