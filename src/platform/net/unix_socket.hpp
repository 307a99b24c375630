#pragma once
// Unix-domain stream sockets: connecting and listening with path checks,
// whole-buffer sends and reads, time-outs and peer credentials.
//
// Failures of a system call are POSIX errors carrying its errno; every other
// failure (a bad path, a peer that ends the stream, a send that moves no
// bytes) is an error of kErrorDomain. Sends never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::net {

inline constexpr std::string_view kErrorDomain = "plat.net";
enum class ErrorCode : std::int64_t {
    invalidPath = 1, // empty, contains a NUL byte or longer than kMaxPathBytes
    endOfStream = 2, // "failed to fill whole buffer"
    writeZero = 3,   // "failed to write whole buffer"
};

// Longest path that fits, with its NUL, in a Unix socket address.
inline constexpr std::size_t kMaxPathBytes = 103;

// The errno of a system-call failure; -1 for any other error.
int systemErrorNumber(const Error& error);

// A close-on-exec Unix-domain stream socket, not yet connected.
Result<UniqueFd> unixStreamSocket();

// Connects fd to path. The path is checked first: it must be non-empty, hold
// no NUL byte and be at most kMaxPathBytes long. With a bound, the connect
// gives up once it has passed (a listener with a full backlog cannot hold the
// caller longer); the socket's send time-out is used for that and left as it
// was before. A connect interrupted by a signal goes on with the time left.
Result<void> connectUnix(int fd, const std::filesystem::path& path,
                         std::optional<std::chrono::microseconds> bound = std::nullopt);

// unixStreamSocket() connected to path without a bound.
Result<UniqueFd> connectUnix(const std::filesystem::path& path);

// A close-on-exec stream socket bound to path and listening. An existing
// socket file at path is removed first; any other existing file fails with
// EADDRINUSE.
Result<UniqueFd> listenUnix(const std::filesystem::path& path, int backlog = 16);

// The next connection on a listening socket (close-on-exec), retried when a
// signal interrupts the wait.
Result<UniqueFd> acceptConnection(int listener);

// Writes every byte, retrying interrupted and short writes, with
// MSG_NOSIGNAL. A send that moves no bytes fails with writeZero.
Result<void> sendAll(int fd, std::span<const std::uint8_t> bytes);

// Fills buffer completely, retrying interrupted and short reads. The end of
// the stream before that fails with endOfStream; a receive time-out fails
// with EAGAIN.
Result<void> readExact(int fd, std::span<std::uint8_t> buffer);

// One non-blocking receive into buffer: the number of bytes that were
// waiting (0 when none were, or a signal interrupted). The end of the stream
// fails with endOfStream.
Result<std::size_t> receiveAvailable(int fd, std::span<std::uint8_t> buffer);

// SO_RCVTIMEO / SO_SNDTIMEO; zero means no time-out.
Result<void> setReceiveTimeout(int fd, std::chrono::microseconds timeout);
Result<void> setSendTimeout(int fd, std::chrono::microseconds timeout);

// Waits until fd is readable (or its peer hung up); false when the time-out
// passes first. A negative time-out waits without limit.
Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout);

// Ends both directions of a connected socket, waking any thread blocked on
// it; the descriptor stays open.
Result<void> shutdownBoth(int fd);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED of a connected Unix-domain socket.
Result<PeerCredentials> peerCredentials(int fd);

} // namespace plat::net
