#pragma once
// The client end of the control socket "ipc/c.sock" in the app-group
// container, served by the main application. An instance exists only
// connected to a server that passed the peer identity check.
//
// Calling order: open (`init`), then handshake(), then any number of
// receive() on one reading thread and send() from any thread. There is no
// reconnect inside the class: a new connection is a new object. After any
// error the byte stream is unusable and the owner gives the object up.
//
// Errors (Cocoa and POSIX domains, see control_frame.hpp for the codes):
//   path over 103 bytes                            Cocoa fileReadInvalidFileName, nothing opened
//   socket() fails                                 POSIX ENOTCONN
//   connect fails or times out, peer check refuses POSIX EACCES, socket closed
//   payload over 4096 bytes on send                Cocoa coderInvalidValue, nothing written
//   write error, write of 0 bytes, send time-out   POSIX EPIPE (part of the frame may be written)
//   bad header (size, magic, version, length)      Cocoa coderInvalidValue
//   welcome of another kind or not 16 bytes        Cocoa coderInvalidValue
//   read deadline reached, or poll failure         POSIX ETIMEDOUT
//   peer closed, or recv failure                   POSIX ECONNRESET
//
// Sends use MSG_NOSIGNAL: a server that went away gives EPIPE, never SIGPIPE.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/control/control_frame.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::control {

inline constexpr std::string_view CONTROL_SOCKET_RELATIVE_PATH = "ipc/c.sock";
// Longest socket path, in UTF-8 bytes (it must fit with its NUL in sun_path).
inline constexpr std::size_t MAX_CONTROL_SOCKET_PATH_BYTES = plat::net::kMaxPathBytes;
// The bound of each read phase and the send time-out.
inline constexpr std::chrono::milliseconds CONTROL_IO_BOUND{2000};

// "<app-group container>/ipc/c.sock". No container (or one without a file
// system path) fails with POSIX EACCES. The length is checked by init().
plat::Result<std::filesystem::path> controlSocketPath();

struct Welcome {
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct ReceivedFrame {
    std::uint16_t kind = 0;
    plat::Bytes payload;
};

class WallpaperControlSocket final {
  public:
    // Checks the server at the other end of a freshly connected socket: 0
    // accepts it and has written its 32-byte audit token to token; any other
    // value refuses it.
    using PeerCheck = std::function<std::int32_t(int socket, std::uint8_t* token)>;
    // The default check: tg_wallpaper_peer_identity in mode 0 (the main
    // application).
    static PeerCheck mainApplicationCheck();

    struct Options {
        // Null: mainApplicationCheck().
        PeerCheck peerCheck;
        // Uptime for read deadlines. Null: the system clock.
        const plat::Clock* clock = nullptr;
        // Bound of each read phase (the first byte, then the rest of a frame).
        std::chrono::milliseconds readBound = CONTROL_IO_BOUND;
        // SO_SNDTIMEO, also bounding connect (a server whose backlog is full).
        std::chrono::milliseconds sendTimeout = CONTROL_IO_BOUND;
        // SO_RCVTIMEO.
        std::chrono::milliseconds receiveTimeout = CONTROL_IO_BOUND;
    };

    // Opens, connects and verifies (`init(url:)`). The socket is shared by
    // whoever reads and whoever writes; the descriptor closes when the last
    // holder lets go.
    static plat::Result<std::shared_ptr<WallpaperControlSocket>> init(const std::filesystem::path& url);
    static plat::Result<std::shared_ptr<WallpaperControlSocket>> init(const std::filesystem::path& url,
                                                                      Options options);

    ~WallpaperControlSocket() = default; // closes the descriptor
    WallpaperControlSocket(const WallpaperControlSocket&) = delete;
    WallpaperControlSocket& operator=(const WallpaperControlSocket&) = delete;

    // The connected stream socket, owned by this object.
    int descriptor() const { return descriptor_.get(); }
    // The server's 32-byte audit token, as the peer check wrote it.
    const ControlIdentity& host() const { return host_; }

    // True after creation: the first byte of every frame must arrive within
    // the read bound. False: the first byte is awaited without limit (the
    // rest of the frame still has the bound).
    bool boundedReads() const { return boundedReads_.load(std::memory_order_relaxed); }
    void setBoundedReads(bool bounded) { boundedReads_.store(bounded, std::memory_order_relaxed); }

    // Encodes one frame and writes it whole under the writes lock. Callable
    // from any thread.
    plat::Result<void> send(std::uint16_t kind, std::span<const std::uint8_t> payload);
    plat::Result<void> send(ControlMessageKind kind, std::span<const std::uint8_t> payload) {
        return send(raw(kind), payload);
    }

    // Sends hello (flag true: client flag 1; build copied as given, then the
    // protocol version) and waits for a welcome of exactly 16 bytes. Called
    // once, first, on the reading thread.
    plat::Result<Welcome> handshake(std::span<const std::uint8_t> build, bool flag);

    // Reads exactly one frame. One reading thread at a time.
    plat::Result<ReceivedFrame> receive();

    // Reads exactly count bytes by deadline (uptime seconds of the options'
    // clock), or without limit when unbounded.
    plat::Result<plat::Bytes> read(std::size_t count, double deadline, bool unbounded);

    // SO_RCVTIMEO; zero means none (the routing sets it after the handshake).
    plat::Result<void> setReceiveTimeout(std::chrono::microseconds timeout);

    // shutdown(SHUT_RDWR): a reader blocked on the socket wakes and fails with
    // ECONNRESET. Callable from any thread; the descriptor stays open.
    void shutdown();

    static plat::Result<plat::Bytes> encodeFrame(std::uint16_t kind, std::span<const std::uint8_t> payload) {
        return control::encodeFrame(kind, payload);
    }
    static plat::Result<FrameHeader> decodeHeader(std::span<const std::uint8_t> header) {
        return control::decodeHeader(header);
    }

  private:
    WallpaperControlSocket(plat::UniqueFd descriptor, const ControlIdentity& host, Options options);

    plat::UniqueFd descriptor_;
    ControlIdentity host_{};
    std::mutex writes_; // held for the whole write of one frame
    std::atomic<bool> boundedReads_{true};
    Options options_;
    const plat::Clock& clock_;
};

} // namespace cantovela::control
