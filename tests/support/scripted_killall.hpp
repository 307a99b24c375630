#pragma once
// The scripted killall (tools/scripted-killall) on a test machine: installed
// as "/usr/bin/killall", its script written, its log read, and a sleeper for
// the settle waits that returns once every launched killall has ended (so
// the script's change to the index is in place) without the real wait.
//
// Needs SCRIPTED_KILLALL_TOOL (the built tool's path) and MACHINE_ROOT set
// (a TestMachine).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/sleeper.hpp"
#include "platform/machine/machine.hpp"
#include "platform/process/spawn.hpp"

namespace cantovela::testing {

class ScriptedKillall {
  public:
    // Links the tool in as the machine's "/usr/bin/killall".
    ScriptedKillall() {
        auto tool = plat::machine::resolve("/usr/bin/killall");
        if (!tool) {
            ADD_FAILURE() << "no machine root for killall";
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(tool->parent_path(), ec);
        std::filesystem::remove(*tool, ec);
        std::filesystem::create_symlink(SCRIPTED_KILLALL_TOOL, *tool, ec);
        if (ec) ADD_FAILURE() << "cannot install killall: " << ec.message();
    }

    static std::filesystem::path root() { return std::filesystem::path(std::getenv("MACHINE_ROOT")); }

    // The actions of the next runs, one per run ("leave", "idle-provider ID",
    // "desktop-provider ID", "delete"); runs past the list leave the index.
    void script(const std::vector<std::string>& actions) const {
        std::ofstream out(root() / "killall-script", std::ios::trunc);
        for (const std::string& action : actions)
            out << action << '\n';
    }

    // One line per run: its arguments.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(root() / "killall.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits until every child launched in the background has ended.
    static bool waitForRuns(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (plat::process::backgroundChildCount() > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// Records every sleep and returns once the launched killalls have ended;
// a stopped token gives false at once.
class KillallSettleSleeper final : public plat::Sleeper {
  public:
    void sleepFor(std::chrono::nanoseconds d) override {
        record(d);
        EXPECT_TRUE(ScriptedKillall::waitForRuns()) << "killall did not end";
    }
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        if (stop.stop_requested()) {
            record(d);
            return false;
        }
        sleepFor(d);
        return !stop.stop_requested();
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    void record(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
    }
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

} // namespace cantovela::testing
