// identity-peer: a process at the other end of a Unix-domain socket, for
// tests of peer identity checks.
//
//   identity-peer listen <path>    listens, accepts and holds connections
//   identity-peer connect <path>   connects and holds the connection
//
// A path starting with "@" names an abstract socket. The program writes
// "ready\n" to standard output once it listens or is connected, and exits
// when its standard input reaches end of file.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMaxConnections = 64;

constexpr const char* kUsage = "usage: identity-peer listen|connect <path>\n"
                               "       identity-peer --help\n";

bool makeAddress(std::string_view path, sockaddr_un& address, socklen_t& size) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    return true;
}

void ready() {
    static const char text[] = "ready\n";
    ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof text - 1);
    (void)ignored;
}

// Waits for end of file on standard input, accepting on listener if given.
void hold(int listener) {
    std::vector<int> connections;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        const int n = ::poll(fds, listener >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            char buffer[64];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR)) return;
        }
        if (listener >= 0 && (fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (connections.size() < kMaxConnections)
                    connections.push_back(fd);
                else
                    ::close(fd);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 || (command != "listen" && command != "connect")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un address{};
    socklen_t size = 0;
    if (!makeAddress(argv[2], address, size)) {
        std::fputs("identity-peer: bad socket path\n", stderr);
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    if (command == "listen") {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0) {
            std::perror("identity-peer");
            return 1;
        }
        ready();
        hold(fd);
    } else if (command == "connect") {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            std::perror("identity-peer");
            return 1;
        }
        ready();
        hold(-1);
    }
    if (command == "listen" && argv[2][0] != '@') ::unlink(argv[2]);
    return 0;
}
