#pragma once
// A machine root for the wallpaper service's tools, and the built tools run
// on it.
//
// The built programs live outside the root, and the platform starts programs
// by their macOS paths under the root: "/usr/libexec/real-run" in the root
// execs its arguments, so a build program runs (and keeps its pid) as a
// process of this machine. Supervisor keeps a launchd-sim running for the
// test and stops it at the end.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/applications.hpp"
#include "platform/process/handle.hpp"
#include "platform/process/process.hpp"
#include "platform/process/spawn.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing::service {

namespace fs = std::filesystem;

inline const fs::path kLaunchdSim{LAUNCHD_SIM};
inline const fs::path kKillall{KILLALL_TOOL};
inline const fs::path kMachineSetup{MACHINE_SETUP};
inline const fs::path kPluginkit{PLUGINKIT_TOOL};
inline const fs::path kWallpaperAgent{WALLPAPER_AGENT};
inline const fs::path kExtensionKit{WALLPAPER_EXTENSION_KIT};
inline const fs::path kExtensionBundle{CANTOVELA_EXTENSION_BUNDLE};

inline constexpr std::string_view kRunner = "/usr/libexec/real-run";
inline constexpr std::string_view kAgentProgram =
    "/System/Library/CoreServices/WallpaperAgent.app/Contents/MacOS/WallpaperAgent";
inline constexpr std::string_view kAgentIdentifier = "com.apple.wallpaper.agent";
inline constexpr std::string_view kInstalledExtension =
    "/Applications/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const fs::path& path, std::string_view text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (executable) fs::permissions(path, static_cast<fs::perms>(0755));
}

struct Ran {
    int status = -1; // exit status, or 128 + signal
    std::string output;
};

inline int statusOf(const plat::process::Termination& t) {
    return t.exited() ? t.exitStatus : 128 + t.signal;
}

// The pids of the "launch <pid>" lines of a launchd-sim log, in order.
inline std::vector<pid_t> launches(const fs::path& log) {
    std::vector<pid_t> pids;
    std::istringstream lines(readText(log));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("launch ") && line.find("failed") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 7)));
    return pids;
}

// Whether the process instance still runs.
inline bool running(pid_t pid, std::optional<std::uint64_t> startTime = std::nullopt) {
    auto handle = plat::process::ProcessHandle::open(pid, startTime);
    return handle && !handle->hasExited();
}

inline std::vector<plat::process::RunningApplication> applications(std::string_view identifier) {
    return plat::process::runningApplications(identifier);
}

class ServiceMachine {
  public:
    ServiceMachine() : root_("svcmachine") {
        writeText(root_ / std::string(kRunner).substr(1), "#!/bin/sh\nexec \"$@\"\n", true);
    }

    const fs::path& root() const { return root_.path(); }
    // A macOS path's place under the root.
    fs::path place(std::string_view macPath) const { return root() / std::string(macPath).substr(1); }

    // Runs a program of the machine (a macOS path), both streams together.
    Ran run(const std::string& macPath, std::vector<std::string> arguments) {
        plat::process::RunOptions options;
        options.timeout = std::chrono::seconds(60);
        options.input = plat::process::Stream::nullDevice;
        auto result = plat::process::run({macPath, std::move(arguments), std::nullopt}, options);
        EXPECT_TRUE(result) << macPath << ": " << (result ? "" : result.error().debugDescription());
        Ran ran;
        if (!result) return ran;
        ran.status = statusOf(result->termination);
        ran.output = result->output;
        return ran;
    }

    // Runs a built program (a real path) as a process of this machine.
    Ran runBuilt(const fs::path& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        return run(std::string(kRunner), std::move(arguments));
    }

    // machine-setup on this root with the given options.
    void setup(std::vector<std::string> options) {
        options.insert(options.begin(), {"--root", root().string()});
        const Ran ran = runBuilt(kMachineSetup, options);
        ASSERT_EQ(ran.status, 0) << ran.output;
    }

    // Starts a built program as a process of this machine.
    plat::Result<plat::process::Child> spawnBuilt(const fs::path& program,
                                                  std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        plat::process::SpawnOptions options;
        options.input = plat::process::Stream::nullDevice;
        return plat::process::spawn({std::string(kRunner), std::move(arguments), std::nullopt}, options);
    }

    // A copy of a system program under the root (copies keep their own
    // name: the process name is the executable's file name).
    void copyProgram(const fs::path& from, std::string_view macPath) {
        const fs::path to = place(macPath);
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, static_cast<fs::perms>(0755));
    }

  private:
    TempMachineRoot root_;
};

// launchd-sim keeping one program of the machine running; stopped (SIGTERM)
// at the latest when the holder ends.
class Supervisor {
  public:
    Supervisor(ServiceMachine& machine, const fs::path& log, std::string_view program,
               std::vector<std::string> arguments = {})
        : log_(log) {
        std::vector<std::string> all{"--log", log.string(), "--", std::string(program)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto child = machine.spawnBuilt(kLaunchdSim, std::move(all));
        EXPECT_TRUE(child) << (child ? "" : child.error().debugDescription());
        if (child) child_.emplace(std::move(child).value());
    }
    ~Supervisor() {
        if (child_ && !stopped_) (void)stop();
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    bool ok() const { return child_.has_value(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    std::vector<pid_t> launched() const { return launches(log_); }
    // The program's pid of the latest launch, once there is one.
    std::optional<pid_t> current() const {
        const auto pids = launched();
        if (pids.empty()) return std::nullopt;
        return pids.back();
    }

    // SIGTERM, then the supervisor's end (killed after a generous bound).
    std::optional<plat::process::Termination> stop(int sig = SIGTERM) {
        if (!child_ || stopped_) return std::nullopt;
        stopped_ = true;
        (void)child_->signal(sig);
        auto ended = child_->waitFor(std::chrono::seconds(30));
        if (ended && *ended) return **ended;
        ADD_FAILURE() << "launchd-sim did not stop";
        auto killed = child_->kill();
        return killed ? std::optional(*killed) : std::nullopt;
    }

  private:
    fs::path log_;
    std::optional<plat::process::Child> child_;
    bool stopped_ = false;
};

} // namespace cantovela::testing::service
