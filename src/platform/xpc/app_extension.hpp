#pragma once
// App extensions. The agent starts the extension's executable with one end
// of a SOCK_SEQPACKET socketpair as descriptor 3 (XPC_BOOTSTRAP_FD=3). Each
// bootstrap datagram carries one descriptor (SCM_RIGHTS): the extension's
// end of a new connection, handed to the configuration's accept. End of
// file on the bootstrap socket invalidates every connection and exits 0.
//
// The launching side (ExtensionProcess) makes the bootstrap pair, starts
// the executable (fork and exec) with PR_SET_PDEATHSIG SIGTERM, and opens
// connections. Children are forked from one platform thread that lives as
// long as the process, since the death signal follows the forking thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/xpc/connection.hpp"

namespace plat::xpc {

inline constexpr const char* kBootstrapVariable = "XPC_BOOTSTRAP_FD";
inline constexpr int kBootstrapFd = 3;

// Serves the bootstrap socket named by XPC_BOOTSTRAP_FD: a thread reads it
// and hands each new connection (not resumed) to accept, on that thread; a
// connection accept refuses is invalidated. The platform holds each
// accepted connection until it has ended and dropped its handlers. A
// bootstrap datagram that is not "connect" with one SEQPACKET socket is
// ignored. Never returns while the socket is open; end of file invalidates
// every connection, waits (at most 10 s) for their invalidation handlers
// and ends the process with 0 (_exit: no static destructors run while
// queues may still be busy). Returns 1 (after a message on standard error)
// when there is no usable bootstrap socket.
int runAppExtension(std::function<bool(std::shared_ptr<Connection>)> accept);

// main of an app extension: makes the principal once, takes its
// configuration, and serves connections with the configuration's accept.
// Principal: default-constructible, with configuration() returning a value
// that has bool accept(std::shared_ptr<Connection>).
template <class Principal> int appExtensionMain() {
    static Principal* principal = new Principal();
    auto configuration = principal->configuration();
    return runAppExtension([configuration](std::shared_ptr<Connection> connection) mutable {
        return configuration.accept(std::move(connection));
    });
}

// The launching side.
class ExtensionProcess {
  public:
    struct Options {
        std::vector<std::string> arguments;   // after the executable
        std::vector<std::string> environment; // added "NAME=value" entries
        // Standard output and error of the child go here (appended) when
        // set. The child keeps descriptors 0 to 3 only, XPC_BOOTSTRAP_FD=3 in
        // its environment, signals unblocked and at their defaults.
        std::optional<std::filesystem::path> logFile;
    };

    static Result<std::unique_ptr<ExtensionProcess>> launch(const std::filesystem::path& executable,
                                                            const Options& options);
    // Closes the bootstrap socket and waits for the child; after 5 s it
    // kills it (SIGKILL) and reaps it.
    ~ExtensionProcess();

    pid_t pid() const;
    // A new connection: one end goes to the extension, the other comes back
    // (not resumed yet). Fails when the bootstrap socket is gone.
    Result<std::shared_ptr<Connection>> openConnection(Connection::Options options = {});
    // Closes the bootstrap socket (the extension then exits).
    void closeBootstrap();
    // Whether the child has exited (reaped); its wait status when it has.
    std::optional<int> exitStatus();
    // Waits up to timeout for the child to exit; its wait status then.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  private:
    ExtensionProcess() = default;
    std::mutex mutex_;
    pid_t pid_ = -1;
    UniqueFd bootstrap_;
    UniqueFd pidfd_;
    std::optional<int> status_;
};

} // namespace plat::xpc
