#pragma once
// A listening Unix socket at a path with a wake-up, so the thread waiting for
// clients can be told to stop. The socket file is removed on close while it
// is still the one this listener made.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace cantovela::main_app_sim {

class SocketListener {
  public:
    SocketListener() = default;
    ~SocketListener() { close(); }
    SocketListener(SocketListener&& other) noexcept { *this = std::move(other); }
    SocketListener& operator=(SocketListener&& other) noexcept;
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // Listens at path, creating its folder when needed.
    static plat::Result<SocketListener> open(const std::filesystem::path& path);

    // Waits for the next client. Nothing once woken (or when waiting fails);
    // an invalid descriptor when one accept failed and waiting may go on.
    std::optional<plat::UniqueFd> accept();
    // Makes accept() return nothing from now on; any thread.
    void wake();
    // Stops listening and removes the socket file if it is still ours.
    void close();

  private:
    std::filesystem::path path_;
    plat::UniqueFd socket_;
    plat::UniqueFd wake_; // eventfd, readable once woken
    ino_t inode_ = 0;
};

// How long a send to a client may block.
inline constexpr std::chrono::seconds CLIENT_SEND_TIMEOUT{2};

// Whether a failed read means that the client ended the stream (its end,
// a reset or a broken pipe) rather than a failure of the read itself.
bool client_ended(const plat::Error& error);

// The servers' default client check: the peer runs as this process's
// effective user.
bool same_user(int socket);

} // namespace cantovela::main_app_sim
