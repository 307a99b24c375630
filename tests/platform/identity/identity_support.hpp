#pragma once
// Shared by the identity tests: temporary machine roots with a trust store,
// signed peer processes and the codesign tool.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/identity/trust_store.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace identity_test {

namespace fs = std::filesystem;

inline const fs::path kCodesignTool = CANTOVELA_CODESIGN_TOOL;
inline const fs::path kIdentityPeer = CANTOVELA_IDENTITY_PEER;
inline const fs::path kSigningKey = CANTOVELA_SIGNING_KEY;
inline const fs::path kSigningPublicKey = CANTOVELA_SIGNING_PUBLIC_KEY;

using cantovela::testing::TempDir;

// A machine root named by MACHINE_ROOT while the object lives.
class MachineRoot {
  public:
    const fs::path& path() const { return root_.path(); }

    // Installs a PEM public key file as a trusted key of the team.
    void trust(const std::string& team, const fs::path& publicKeyPem, const std::string& name = "key.pem") {
        auto folder = plat::identity::trustStoreTeamFolder(team);
        if (!folder) std::abort();
        fs::create_directories(*folder);
        fs::copy_file(publicKeyPem, *folder / name, fs::copy_options::overwrite_existing);
    }
    void distrust(const std::string& team, const std::string& name = "key.pem") {
        auto folder = plat::identity::trustStoreTeamFolder(team);
        if (!folder) std::abort();
        fs::remove(*folder / name);
    }

  private:
    cantovela::testing::TempMachineRoot root_{"identity"};
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int codesign(std::vector<std::string> args) {
    args.insert(args.begin(), kCodesignTool.string());
    return run(args);
}

// A copy of the peer program at dir/name, executable.
inline fs::path copyPeer(const fs::path& dir, const std::string& name) {
    const fs::path target = dir / name;
    fs::copy_file(kIdentityPeer, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
}

// A unique abstract socket name ("@..." as identity-peer takes it).
inline std::string abstractSocketName() {
    static std::atomic<int> counter{0};
    return "@cantovela-identity-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

// A socket connected to the abstract name; -1 on failure.
inline int connectTo(const std::string& name) {
    sockaddr_un address{};
    const socklen_t size = abstractAddress(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on the abstract name; -1 on failure.
inline int listenOn(const std::string& name) {
    sockaddr_un address{};
    const socklen_t size = abstractAddress(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A running identity-peer (or a copy) listening on an abstract socket. It
// exits when the object closes its standard input.
class Peer {
  public:
    explicit Peer(const fs::path& program) : socket_(abstractSocketName()) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = program.string();
        const std::string command = "listen";
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(command.c_str()),
                        const_cast<char*>(socket_.c_str()), nullptr};
        const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // Wait for "ready" (or the peer's early end).
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30'000) > 0) {
            char buffer[16];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        ready_ = line == "ready\n";
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // A new connection to the peer; -1 on failure.
    int connect() const { return connectTo(socket_); }

    // Ends the peer and reaps it.
    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

  private:
    std::string socket_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

// A forked copy of this process that, optionally after dropping to another
// user, connects to the abstract socket and holds the connection until the
// object ends. Dropping needs root.
class ForkedClient {
  public:
    ForkedClient(const std::string& socketName, std::optional<uid_t> dropTo) {
        int hold[2];
        if (::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(hold[1]);
            // Keep no other descriptor of the test alive (peers wait for
            // their standard input to close).
            const int keep = hold[0];
            if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
            ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
            if (dropTo &&
                (::setresgid(*dropTo, *dropTo, *dropTo) != 0 || ::setresuid(*dropTo, *dropTo, *dropTo) != 0))
                ::_exit(3);
            sockaddr_un address{};
            const socklen_t size = abstractAddress(socketName, address);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) ::_exit(4);
            char c;
            while (::read(hold[0], &c, 1) != 0) {
            }
            ::_exit(0);
        }
        ::close(hold[0]);
        hold_ = hold[1];
    }
    ~ForkedClient() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ForkedClient(const ForkedClient&) = delete;
    ForkedClient& operator=(const ForkedClient&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

} // namespace identity_test
