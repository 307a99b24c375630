#include "common/control/wallpaper_control_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "native-runtime/peer-identity/peer_identity.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::control {
namespace {

// Each poll waits at most this long; longer waits are several polls.
constexpr double POLL_SLICE_MS = 2000.0;

timeval toTimeval(std::chrono::microseconds d) {
    if (d.count() < 0) d = std::chrono::microseconds(0);
    timeval value{};
    value.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
    return value;
}

void setTimeoutOption(int fd, int option, std::chrono::microseconds d) {
    const timeval value = toTimeval(d);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

WallpaperControlSocket::PeerCheck mainApplicationCheck() {
    return [](int socket, std::uint8_t* token) {
        return tg_wallpaper_peer_identity(socket, peer_identity::MODE_MAIN_APPLICATION, token);
    };
}

// Connects with the send time-out already set on fd, so that a server whose
// backlog is full cannot hold the caller beyond it. An interrupted connect is
// tried again with the time that is left.
bool connectWithin(int fd, const sockaddr_un& address, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        if (errno != EINTR) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        setTimeoutOption(fd, SO_SNDTIMEO, std::chrono::duration_cast<std::chrono::microseconds>(left));
    }
}

} // namespace

plat::Result<std::filesystem::path> controlSocketPath() {
    const auto container = plat::machine::appGroupContainerUrl(wallpaper_ipc::APP_GROUP);
    if (!container) return posixError(EACCES);
    const auto directory = container->fileSystemPath();
    if (!directory) return posixError(EACCES);
    return *directory / CONTROL_SOCKET_RELATIVE_PATH;
}

WallpaperControlSocket::WallpaperControlSocket(plat::UniqueFd descriptor, const ControlIdentity& host,
                                               Options options)
    : descriptor_(std::move(descriptor)), host_(host), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : plat::systemClock()) {}

plat::Result<std::shared_ptr<WallpaperControlSocket>>
WallpaperControlSocket::init(const std::filesystem::path& url) {
    return init(url, Options{});
}

plat::Result<std::shared_ptr<WallpaperControlSocket>>
WallpaperControlSocket::init(const std::filesystem::path& url, Options options) {
    const std::string& path = url.native();
    // A NUL inside the path would silently name another socket.
    if (path.size() > MAX_CONTROL_SOCKET_PATH_BYTES || path.find('\0') != std::string::npos)
        return invalidFileNameError();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path > MAX_CONTROL_SOCKET_PATH_BYTES);
    std::memcpy(address.sun_path, path.data(), path.size());

    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return posixError(ENOTCONN);
    // Time-outs first: the send time-out also bounds the connect.
    setTimeoutOption(fd.get(), SO_SNDTIMEO, options.sendTimeout);
    setTimeoutOption(fd.get(), SO_RCVTIMEO, options.receiveTimeout);
    if (!connectWithin(fd.get(), address, options.sendTimeout)) return posixError(EACCES);
    // connectWithin may have shortened the send time-out.
    setTimeoutOption(fd.get(), SO_SNDTIMEO, options.sendTimeout);

    if (!options.peerCheck) options.peerCheck = mainApplicationCheck();
    ControlIdentity token{};
    if (options.peerCheck(fd.get(), token.data()) != 0) return posixError(EACCES);

    return std::shared_ptr<WallpaperControlSocket>(
        new WallpaperControlSocket(std::move(fd), token, std::move(options)));
}

plat::Result<void> WallpaperControlSocket::send(std::uint16_t kind, std::span<const std::uint8_t> payload) {
    auto frame = encodeFrame(kind, payload);
    if (!frame) return frame.error();
    std::lock_guard lock(writes_);
    std::span<const std::uint8_t> rest(*frame);
    while (!rest.empty()) {
        const ssize_t sent = ::send(descriptor_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            rest = rest.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        return posixError(EPIPE);
    }
    return plat::success();
}

plat::Result<Welcome> WallpaperControlSocket::handshake(std::span<const std::uint8_t> build, bool flag) {
    plat::Bytes hello;
    hello.reserve(HELLO_SIZE);
    appendUInt8(hello, flag ? CLIENT_FLAG_HOST_TOOL : CLIENT_FLAG_RENDERER);
    appendBytes(hello, build);
    appendUInt16(hello, wallpaper_wire::PROTOCOL_VERSION);
    if (auto sent = send(ControlMessageKind::hello, hello); !sent) return sent.error();

    auto frame = receive();
    if (!frame) return frame.error();
    if (frame->kind != raw(ControlMessageKind::welcome) || frame->payload.size() != WELCOME_SIZE)
        return invalidValueError();
    return Welcome{*readUInt64(frame->payload, 0), *readUInt64(frame->payload, 8)};
}

plat::Result<ReceivedFrame> WallpaperControlSocket::receive() {
    const double bound = static_cast<double>(options_.readBound.count()) / 1000.0;
    const bool bounded = boundedReads();
    auto first = read(1, bounded ? clock_.uptime() + bound : 0.0, !bounded);
    if (!first) return first.error();

    // The rest of the header and the payload share one deadline.
    const double deadline = clock_.uptime() + bound;
    auto rest = read(FRAME_HEADER_SIZE - 1, deadline, false);
    if (!rest) return rest.error();
    plat::Bytes header = std::move(first).value();
    appendBytes(header, *rest);
    auto decoded = decodeHeader(header);
    if (!decoded) return decoded.error();

    auto payload = read(decoded->length, deadline, false);
    if (!payload) return payload.error();
    return ReceivedFrame{decoded->kind, std::move(payload).value()};
}

plat::Result<plat::Bytes> WallpaperControlSocket::read(std::size_t count, double deadline, bool unbounded) {
    plat::Bytes data(count);
    std::size_t filled = 0;
    while (filled < count) {
        int timeout = -1;
        if (!unbounded) {
            const double left = std::clamp((deadline - clock_.uptime()) * 1000.0, 0.0, POLL_SLICE_MS);
            timeout = static_cast<int>(std::trunc(left));
            if (timeout == 0) return posixError(ETIMEDOUT);
        }
        pollfd entry{descriptor_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return posixError(ETIMEDOUT);
        // Non-blocking: a wake-up without data goes back to the deadline.
        const ssize_t got = ::recv(descriptor_.get(), data.data() + filled, count - filled, MSG_DONTWAIT);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return posixError(ECONNRESET);
    }
    return data;
}

plat::Result<void> WallpaperControlSocket::setReceiveTimeout(std::chrono::microseconds timeout) {
    const timeval value = toTimeval(timeout);
    if (::setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return posixError(errno);
    return plat::success();
}

void WallpaperControlSocket::shutdown() {
    (void)::shutdown(descriptor_.get(), SHUT_RDWR);
}

} // namespace cantovela::control
