/*
 * Wraps POSIX calls for Unix stream sockets: building the address, creating, connecting,
 * listening, accepting, sending and receiving whole buffers, receiving without blocking, timeouts,
 * polling, shutdown and peer credentials. Failures come back as Results holding either the errno
 * or a code in this module's own error domain. Every socket made here is close-on-exec, and each
 * call retries after EINTR. An interrupted connect is not retried; its outcome is awaited with
 * poll.
 */
#include "platform/net/unix_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace plat::net {
namespace {

Error netError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

Error lastPosix() {
    return Error::posix(errno);
}

Result<sockaddr_un> addressFor(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The path must be non-empty, have no NUL and be at most kMaxPathBytes; since the address
    // starts zeroed and sun_path is larger, the copied path always stays NUL-terminated.
    if (text.empty() || text.find('\0') != std::string::npos || text.size() > kMaxPathBytes)
        return netError(ErrorCode::invalidPath, "Invalid Unix socket path");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path > kMaxPathBytes);
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

Result<void> setTimeout(int fd, int option, std::chrono::microseconds timeout) {
    if (timeout.count() < 0) return Error::posix(EINVAL);
    timeval value{};
    // For 2,500,000 microseconds this gives tv_sec 2 and tv_usec 500000.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return lastPosix();
    return success();
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Polls one descriptor until it is ready (true) or the deadline passes
// (false; no deadline: no limit), going on after a signal with the time left.
Result<bool> pollUntil(pollfd& entry, Deadline deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // Rounding up makes a sub-millisecond remainder wait one full millisecond instead of
            // zero; a passed deadline gives 0, a single check that returns false when the
            // descriptor is not ready.
            ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
        }
        const int ready = ::poll(&entry, 1, ms);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return lastPosix();
    }
}

Result<void> connectAddress(int fd, const sockaddr_un& address, Deadline deadline) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return success();
    // After EINTR the connect keeps going, so it waits for writability and then reads SO_ERROR to
    // learn the result.
    if (errno != EINTR) return lastPosix();
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd entry{fd, POLLOUT, 0};
    const Result<bool> ready = pollUntil(entry, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Error::posix(ETIMEDOUT);
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return lastPosix();
    if (pending != 0) return Error::posix(pending);
    return success();
}

} // namespace

int systemErrorNumber(const Error& error) {
    // Only POSIX-domain codes from 1 to INT_MAX map to an errno; anything else gives -1.
    if (error.domain == kPosixErrorDomain && error.code > 0 && error.code <= 0x7fffffff)
        return static_cast<int>(error.code);
    return -1;
}

Result<UniqueFd> unixStreamSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return lastPosix();
    return fd;
}

Result<void> connectUnix(int fd, const std::filesystem::path& path,
                         std::optional<std::chrono::microseconds> bound) {
    const Result<sockaddr_un> address = addressFor(path);
    if (!address) return address.error();
    if (!bound) return connectAddress(fd, *address, std::nullopt);
    // The deadline is fixed before the option calls, so their time counts against the bound.
    const auto deadline = std::chrono::steady_clock::now() + *bound;
    timeval saved{};
    socklen_t savedLength = sizeof saved;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &savedLength) != 0) return lastPosix();
    // The send timeout is set to the bound while connecting and then put back to the saved value.
    if (auto r = setTimeout(fd, SO_SNDTIMEO, *bound); !r) return r;
    const Result<void> connected = connectAddress(fd, *address, deadline);
    // A failed restore is reported only when the connect worked; otherwise the connect error is
    // kept.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, savedLength) != 0 && connected) return lastPosix();
    return connected;
}

Result<UniqueFd> connectUnix(const std::filesystem::path& path) {
    Result<UniqueFd> fd = unixStreamSocket();
    if (!fd) return fd;
    if (auto r = connectUnix(fd->get(), path); !r) return r.error();
    return fd;
}

Result<UniqueFd> listenUnix(const std::filesystem::path& path, int backlog) {
    const Result<sockaddr_un> address = addressFor(path);
    if (!address) return address.error();
    struct stat existing {};
    // lstat does not follow links; only an existing socket file is removed, any other file gives
    // EADDRINUSE, and ENOENT from unlink means it is already gone.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return Error::posix(EADDRINUSE);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastPosix();
    }
    Result<UniqueFd> fd = unixStreamSocket();
    if (!fd) return fd;
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0)
        return lastPosix();
    if (::listen(fd->get(), backlog) != 0) return lastPosix();
    return fd;
}

Result<UniqueFd> acceptConnection(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return lastPosix();
    }
}

Result<void> sendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE signal.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return lastPosix();
        }
        // A send of zero bytes would repeat forever, so it ends the loop with writeZero.
        if (sent == 0) return netError(ErrorCode::writeZero, "failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return success();
}

Result<void> readExact(int fd, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return lastPosix();
        }
        // The peer closed before the buffer filled; bytes already read stay at the front of the
        // buffer.
        if (got == 0) return netError(ErrorCode::endOfStream, "failed to fill whole buffer");
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return success();
}

Result<std::size_t> receiveAvailable(int fd, std::span<std::uint8_t> buffer) {
    // Returns 0 when nothing is waiting or the call was interrupted; a 0 from recv means end of
    // stream only when the buffer was not empty.
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0 && !buffer.empty()) return netError(ErrorCode::endOfStream, "failed to fill whole buffer");
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return lastPosix();
    return std::size_t{0};
}

Result<void> setReceiveTimeout(int fd, std::chrono::microseconds timeout) {
    return setTimeout(fd, SO_RCVTIMEO, timeout);
}

Result<void> setSendTimeout(int fd, std::chrono::microseconds timeout) {
    return setTimeout(fd, SO_SNDTIMEO, timeout);
}

Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    Deadline deadline;
    // A negative timeout means wait without limit; longer ones are capped at INT_MAX milliseconds.
    if (timeout.count() >= 0)
        deadline =
            std::chrono::steady_clock::now() + std::min(timeout, std::chrono::milliseconds(0x7fffffff));
    return pollUntil(entry, deadline);
}

Result<void> shutdownBoth(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) return lastPosix();
    return success();
}

Result<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return lastPosix();
    // A length other than the size of ucred means the credentials cannot be read as a ucred.
    if (length != sizeof credentials) return Error::posix(EINVAL);
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace plat::net
