#pragma once
// main-app-sim, signed as the main application, run as a child process on a
// temporary machine root whose trust store knows the build's signing key.
// MACHINE_ROOT points at that root for this process while the object lives,
// so the real peer identity checks of this process accept the child.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace cantovela::testing {

class SignedMainAppSim {
  public:
    struct Options {
        std::string executable; // main-app-sim
        std::string public_key; // the build's development public key
        std::string team;       // the build's team identifier
        std::vector<std::string> arguments{"--generate"};
    };

    explicit SignedMainAppSim(Options options) {
        machine_.emplace("sim");
        root_ = machine_->path();
        const auto team = root_ / "Library/Security/CodeSignatureTrust" / options.team;
        std::error_code ec;
        std::filesystem::create_directories(team, ec);
        std::filesystem::copy_file(options.public_key, team / "development.pem", ec);

        std::vector<std::string> args = {options.executable};
        args.insert(args.end(), options.arguments.begin(), options.arguments.end());
        args.emplace_back("--exit-on-stdin-eof");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, options.executable.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        stdout_ = ::fdopen(from_child[0], "r");
        if (pid_ <= 0 || !stdout_) return;
        ready_ = next_line();
        bool control = true;
        for (const auto& a : options.arguments)
            if (a == "--no-control") control = false;
        if (control) control_ = next_line();
    }

    ~SignedMainAppSim() { finish(); }

    SignedMainAppSim(const SignedMainAppSim&) = delete;
    SignedMainAppSim& operator=(const SignedMainAppSim&) = delete;

    // Ends the child (end of its input) and returns what it printed after
    // its start lines (its summary).
    std::string finish() {
        std::string rest;
        if (stdin_ >= 0) {
            ::close(stdin_); // main-app-sim exits at end of input
            stdin_ = -1;
        }
        if (stdout_) {
            char line[1024];
            while (std::fgets(line, sizeof line, stdout_))
                rest += line;
            std::fclose(stdout_);
            stdout_ = nullptr;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        machine_.reset();
        root_.clear();
        return rest;
    }

    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }
    // "ready <data socket path>\n" once the sockets listen.
    const std::string& ready_line() const { return ready_; }
    // "control <control socket path>\n" unless the control socket is off.
    const std::string& control_line() const { return control_; }
    std::filesystem::path data_socket() const { return path_after(ready_, "ready "); }
    std::filesystem::path control_socket() const { return path_after(control_, "control "); }

  private:
    std::string next_line() {
        char line[1024] = {};
        return std::fgets(line, sizeof line, stdout_) ? std::string(line) : std::string();
    }
    static std::filesystem::path path_after(const std::string& line, std::string_view prefix) {
        if (line.rfind(prefix, 0) != 0) return {};
        std::string path = line.substr(prefix.size());
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        return path;
    }

    std::optional<TempMachineRoot> machine_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::string ready_;
    std::string control_;
};

} // namespace cantovela::testing
