#pragma once
// A private X server for a test: Xvfb on a free display number, which it
// reports through -displayfd, stopped (SIGTERM, then SIGKILL after a grace
// period) when the holder ends. Each holder runs its own server, so tests may
// run in parallel.
//
//   TEST(Windows, Something) {
//       CANTOVELA_START_XVFB(xvfb);          // skips when Xvfb is not installed
//       auto ui = plat::ui::X11UserInterface::open(xvfb.name());
//       ...
//   }
//
// Or as a fixture: class MyTest : public cantovela::testing::XvfbTest {...};
// xvfb() is running in the test body (SetUp skips without Xvfb).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cantovela::testing {

// The Xvfb program on PATH (or in /usr/bin); nothing when not installed.
inline std::optional<std::string> xvfbProgram() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string rest = path;
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t end = std::min(rest.find(':', at), rest.size());
            if (end > at) folders.push_back(rest.substr(at, end - at));
            at = end + 1;
        }
    }
    folders.push_back("/usr/bin");
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class Xvfb {
  public:
    // Starts the server with one screen of that geometry; a failure to start
    // fails the test (ok() is then false).
    explicit Xvfb(const std::string& screen = "3840x2160x24") {
        const auto program = xvfbProgram();
        if (!program) {
            ADD_FAILURE() << "Xvfb is not installed";
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // The write end as descriptor 3 of the server (not close-on-exec).
        const std::vector<std::string> args{*program, "-displayfd", "3",   "-screen", "0",
                                            screen,   "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls here. The server goes with the test.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // dup2 onto itself would keep close-on-exec.
            if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fds[1], 3) != 3) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            ADD_FAILURE() << "fork failed";
            return;
        }
        pid_ = pid;
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // The display number and a line feed, once the server listens.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n' || number.size() > 8) break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            ADD_FAILURE() << "Xvfb reported no display number";
            stop();
            return;
        }
        name_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !name_.empty(); }
    // The DISPLAY text of the server (":N").
    const std::string& name() const { return name_; }

    // Stops the server now (the holder's end does it otherwise).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        bool ended = false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ended = ::poll(&p, 1, 5000) > 0;
        }
        if (!ended) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = -1;
        pidfd_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string name_;
};

// Declares a running Xvfb `var` in a test body; skips the test when Xvfb is
// not installed and fails it when the server does not start.
#define CANTOVELA_START_XVFB(var, ...)                                                                       \
    if (!::cantovela::testing::xvfbProgram()) GTEST_SKIP() << "Xvfb is not installed";                       \
    ::cantovela::testing::Xvfb var{__VA_ARGS__};                                                             \
    ASSERT_TRUE(var.ok())

// A fixture with a running server.
class XvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfbProgram()) GTEST_SKIP() << "Xvfb is not installed";
        xvfb_.emplace();
        ASSERT_TRUE(xvfb_->ok());
    }
    void TearDown() override { xvfb_.reset(); }
    const Xvfb& xvfb() const { return *xvfb_; }

  private:
    std::optional<Xvfb> xvfb_;
};

} // namespace cantovela::testing
