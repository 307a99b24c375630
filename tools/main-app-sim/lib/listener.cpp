/*
 * Keeps a listening Unix socket together with an eventfd, so another thread can interrupt a
 * blocked accept(). open() creates the socket and records the inode of its file. accept() polls
 * both descriptors, wake() makes the eventfd readable, and close() unlinks the socket file only
 * while that path still names the recorded inode. Two helpers used by the servers decide whether a
 * read error means the client ended the stream, and whether a peer runs as this process's
 * effective user.
 */
#include "main-app-sim/lib/listener.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/net/unix_socket.hpp"

namespace cantovela::main_app_sim {

// Closes this listener first, so its own socket file is handled before it takes over other's.
// Zeroing other's inode makes other's later close() skip the unlink of the file now owned here.
SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        socket_ = std::move(other.socket_);
        wake_ = std::move(other.wake_);
        inode_ = other.inode_;
        other.inode_ = 0;
    }
    return *this;
}

plat::Result<SocketListener> SocketListener::open(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return plat::Error::posix(ec.value());
    auto socket = plat::net::listenUnix(path);
    if (!socket) return socket.error();
    SocketListener listener;
    listener.path_ = path;
    listener.socket_ = std::move(socket).value();
    struct stat st {};
    // The inode lets close() tell whether the file at the path is still this socket. If stat
    // fails, inode_ stays 0 and close() never unlinks.
    if (::stat(path.c_str(), &st) == 0) listener.inode_ = st.st_ino;
    listener.wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener.wake_) return plat::Error::posix(errno);
    return listener;
}

std::optional<plat::UniqueFd> SocketListener::accept() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // A readable eventfd wins over a pending client. The eventfd is never read here, so once
        // woken every later call also returns nothing.
        if (fds[1].revents != 0) return std::nullopt;
        auto accepted = plat::net::acceptConnection(socket_.get());
        // A failed accept gives an invalid descriptor rather than nothing, so the caller can keep
        // waiting.
        return accepted ? std::move(accepted).value() : plat::UniqueFd();
    }
}

void SocketListener::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

void SocketListener::close() {
    socket_.reset();
    struct stat st {};
    // The unlink happens only when lstat reports the recorded inode, so a socket made later at the
    // same path by another listener is left in place.
    if (inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    inode_ = 0;
}

bool client_ended(const plat::Error& error) {
    if (error.domain == plat::net::kErrorDomain) return true;
    const int err = plat::net::systemErrorNumber(error);
    return err == ECONNRESET || err == EPIPE;
}

bool same_user(int socket) {
    const auto credentials = plat::net::peerCredentials(socket);
    return credentials && credentials->uid == ::geteuid();
}

} // namespace cantovela::main_app_sim
