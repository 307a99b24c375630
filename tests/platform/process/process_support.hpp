#pragma once
// A machine root for the process tests with process-peer installed as
// /usr/bin/process-peer (a link to the built program), and small helpers for
// the children the tests start.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/spawn.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace process_test {

namespace fs = std::filesystem;
namespace pp = plat::process;

inline const fs::path kPeer = PROCESS_PEER;
inline constexpr const char* kPeerMacPath = "/usr/bin/process-peer";

class PeerMachine {
  public:
    PeerMachine() {
        fs::create_directories(root_ / "usr/bin");
        fs::create_symlink(kPeer, root_ / "usr/bin/process-peer");
    }

    const fs::path& root() const { return root_.path(); }
    fs::path operator/(const std::string& name) const { return root_ / name; }

    static pp::Command peer(std::vector<std::string> arguments) {
        return {kPeerMacPath, std::move(arguments), std::nullopt};
    }

  private:
    cantovela::testing::TempMachineRoot root_{"process"};
};

// The bytes "print N" writes.
inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// Splits NUL-ended entries.
inline std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\0', start);
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Whether pid is a child of ours that nobody has reaped yet (running or a
// zombie). Looks without reaping.
inline bool isUnreapedChild(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The pid "touch PATH" wrote, once the file is there; 0 when it never comes.
inline pid_t waitForPidFile(const fs::path& path) {
    pid_t pid = 0;
    cantovela::testing::eventually([&] {
        std::ifstream in(path);
        return static_cast<bool>(in >> pid);
    });
    return pid;
}

} // namespace process_test
