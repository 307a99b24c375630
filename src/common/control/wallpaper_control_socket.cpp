/*
 * Client end of the control socket: connects to a Unix stream socket, checks who is on the other
 * side, and exchanges frames with it. init validates the path, sets time-outs, connects and runs
 * the peer check, which fills the token stored as host_; only then does it build the object. send
 * encodes a frame and writes it under writes_ so that concurrent senders never interleave frames.
 * handshake sends hello and expects welcome. receive reads the header in two steps and then the
 * payload through read, which polls in slices against deadlines taken from the injectable clock.
 */
#include "common/control/wallpaper_control_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "native-runtime/peer-identity/peer_identity.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::control {
namespace {

// Each poll waits at most this long; longer waits are several polls.
constexpr double POLL_SLICE_MS = 2000.0;

} // namespace

// The peer check init uses when the options carry none.
WallpaperControlSocket::PeerCheck WallpaperControlSocket::mainApplicationCheck() {
    return [](int socket, std::uint8_t* token) {
        return tg_wallpaper_peer_identity(socket, peer_identity::MODE_MAIN_APPLICATION, token);
    };
}

plat::Result<std::filesystem::path> controlSocketPath() {
    const auto directory = wallpaper_ipc::container_directory();
    // A missing container directory is reported as EACCES, like a refused connection.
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
    // A path over MAX_CONTROL_SOCKET_PATH_BYTES fails with fileReadInvalidFileName before any
    // socket is created.
    const std::string& path = url.native();
    // A NUL inside the path would silently name another socket.
    if (path.size() > MAX_CONTROL_SOCKET_PATH_BYTES || path.find('\0') != std::string::npos)
        return invalidFileNameError();
    auto fd = plat::net::unixStreamSocket();
    if (!fd) return posixError(ENOTCONN);
    // Time-outs first; the send time-out also bounds the connect.
    (void)plat::net::setSendTimeout(fd->get(), options.sendTimeout);
    (void)plat::net::setReceiveTimeout(fd->get(), options.receiveTimeout);
    // Every connect failure becomes EACCES, whatever the underlying cause.
    if (!plat::net::connectUnix(fd->get(), url, options.sendTimeout)) return posixError(EACCES);

    // options is a by-value copy, so filling in the default affects only this socket.
    if (!options.peerCheck) options.peerCheck = mainApplicationCheck();
    ControlIdentity token{};
    // Any nonzero result rejects the peer; on success the token the check wrote becomes host_.
    if (options.peerCheck(fd->get(), token.data()) != 0) return posixError(EACCES);

    return std::shared_ptr<WallpaperControlSocket>(
        new WallpaperControlSocket(std::move(fd).value(), token, std::move(options)));
}

plat::Result<void> WallpaperControlSocket::send(std::uint16_t kind, std::span<const std::uint8_t> payload) {
    // Encoding happens before the lock, so an oversized payload fails without waiting on other
    // writers.
    auto frame = encodeFrame(kind, payload);
    if (!frame) return frame.error();
    std::lock_guard lock(writes_);
    // A short or failed write is reported as EPIPE.
    if (!plat::net::sendAll(descriptor_.get(), *frame)) return posixError(EPIPE);
    return plat::success();
}

plat::Result<Welcome> WallpaperControlSocket::handshake(std::span<const std::uint8_t> build, bool flag) {
    plat::Bytes hello;
    hello.reserve(HELLO_SIZE);
    // Hello is one flag byte, then the build bytes, then the protocol version as a u16; with 32
    // build bytes that totals HELLO_SIZE, 35.
    appendUInt8(hello, flag ? CLIENT_FLAG_HOST_TOOL : CLIENT_FLAG_RENDERER);
    appendBytes(hello, build);
    appendUInt16(hello, wallpaper_wire::PROTOCOL_VERSION);
    if (auto sent = send(ControlMessageKind::hello, hello); !sent) return sent.error();

    auto frame = receive();
    if (!frame) return frame.error();
    // Exactly 16 bytes are required, which makes the two u64 reads at offsets 0 and 8 below always
    // succeed.
    if (frame->kind != raw(ControlMessageKind::welcome) || frame->payload.size() != WELCOME_SIZE)
        return invalidValueError();
    return Welcome{*readUInt64(frame->payload, 0), *readUInt64(frame->payload, 8)};
}

plat::Result<ReceivedFrame> WallpaperControlSocket::receive() {
    // readBound's count is divided by 1000 into the same units as uptime; read multiplies the
    // remaining difference by 1000 to get milliseconds for poll.
    const double bound = static_cast<double>(options_.readBound.count()) / 1000.0;
    const bool bounded = boundedReads();
    // When reads are unbounded, the first byte may wait indefinitely for the next frame and the
    // 0.0 deadline is ignored; once a byte arrives, the rest of the frame is always bounded.
    auto first = read(1, bounded ? clock_.uptime() + bound : 0.0, !bounded);
    if (!first) return first.error();

    // The rest of the header and the payload share one deadline.
    const double deadline = clock_.uptime() + bound;
    auto rest = read(FRAME_HEADER_SIZE - 1, deadline, false);
    if (!rest) return rest.error();
    plat::Bytes header = std::move(first).value();
    appendBytes(header, *rest);
    // The header is validated before the payload is read, so a bad magic or an oversized length
    // never triggers a payload allocation.
    auto decoded = decodeHeader(header);
    if (!decoded) return decoded.error();

    // A length of 0 skips the read loop and yields an empty payload.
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
            // The time left is clamped to the range 0 to 2000 ms. For example, 5300 ms left polls
            // for 2000 and loops; 0.4 ms left truncates to 0 and times out, as does a deadline
            // already passed.
            const double left = std::clamp((deadline - clock_.uptime()) * 1000.0, 0.0, POLL_SLICE_MS);
            timeout = static_cast<int>(std::trunc(left));
            if (timeout == 0) return posixError(ETIMEDOUT);
        }
        const auto ready = plat::net::waitReadable(descriptor_.get(), std::chrono::milliseconds(timeout));
        // A poll error and a poll that expires both report ETIMEDOUT.
        if (!ready || !*ready) return posixError(ETIMEDOUT);
        // Non-blocking: a wake-up without data goes back to the deadline.
        const auto got = plat::net::receiveAvailable(descriptor_.get(), std::span(data).subspan(filled));
        // Any failed receive is reported as ECONNRESET.
        if (!got) return posixError(ECONNRESET);
        filled += *got;
    }
    return data;
}

// Only the descriptor's receive time-out changes; receive keeps computing its own deadlines from
// readBound.
plat::Result<void> WallpaperControlSocket::setReceiveTimeout(std::chrono::microseconds timeout) {
    return plat::net::setReceiveTimeout(descriptor_.get(), timeout);
}

// Shuts down both directions but leaves the descriptor open; a failure is ignored.
void WallpaperControlSocket::shutdown() {
    (void)plat::net::shutdownBoth(descriptor_.get());
}

} // namespace cantovela::control
