#pragma once
// Helpers for control socket tests: a temporary folder, a peer check that
// accepts any server of this user, and a bare listening server whose
// connection a test drives byte by byte.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/control/wallpaper_control_socket.hpp"
#include "platform/net/unix_socket.hpp"
#include "support/eventually.hpp"
#include "support/same_user_peer.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::control::testing {

using namespace std::chrono_literals;

using cantovela::testing::eventually;
using cantovela::testing::ownAuditToken;
using cantovela::testing::sameUserPeer;
using cantovela::testing::WAIT;

using cantovela::testing::TempDir;

inline WallpaperControlSocket::Options testOptions(std::chrono::milliseconds bound = CONTROL_IO_BOUND) {
    WallpaperControlSocket::Options options;
    options.peerCheck = sameUserPeer();
    options.readBound = bound;
    options.sendTimeout = bound;
    options.receiveTimeout = bound;
    return options;
}

// Listens on a path and gives the first accepted connection to a handler on
// its own thread. The handler ends when the test's client is gone (reads
// see the end of the stream) or when it returns on its own.
class RawServer {
  public:
    using Handler = std::function<void(int socket)>;

    RawServer(std::filesystem::path path, Handler handler, int backlog = 16) : path_(std::move(path)) {
        auto listener = plat::net::listenUnix(path_, backlog);
        if (!listener) {
            ADD_FAILURE() << listener.error().debugDescription();
            return;
        }
        listener_ = std::move(listener).value();
        if (!handler) return; // listens without accepting
        thread_ = std::thread([this, handler = std::move(handler)] {
            auto connection = plat::net::acceptConnection(listener_.get());
            if (!connection) return;
            handler(connection->get());
        });
    }
    ~RawServer() {
        // Wakes an accept that never got its client.
        if (thread_.joinable()) {
            (void)plat::net::shutdownBoth(listener_.get());
            thread_.join();
        }
    }
    const std::filesystem::path& path() const { return path_; }
    int listener() const { return listener_.get(); }

  private:
    std::filesystem::path path_;
    plat::UniqueFd listener_;
    std::thread thread_;
};

// Reads one frame as a server does; false at the end of the stream or on a
// malformed header.
inline bool readFrame(int socket, std::uint16_t& kind, std::vector<std::uint8_t>& payload) {
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
    if (!plat::net::readExact(socket, header)) return false;
    const auto decoded = decodeHeader(header);
    if (!decoded) return false;
    kind = decoded->kind;
    payload.assign(decoded->length, 0);
    return static_cast<bool>(plat::net::readExact(socket, payload));
}

inline void sendBytes(int socket, const std::vector<std::uint8_t>& bytes) {
    (void)plat::net::sendAll(socket, bytes);
}

// Blocks until the peer ends the stream.
inline void drainUntilClosed(int socket) {
    std::uint8_t buffer[256];
    while (plat::net::readExact(socket, buffer)) {
    }
}

inline bool isPosix(const plat::Error& e, int err) {
    return e.is(plat::kPosixErrorDomain, err);
}
inline bool isCocoa(const plat::Error& e, std::int64_t code) {
    return e.is(plat::kCocoaErrorDomain, code);
}

} // namespace cantovela::control::testing
