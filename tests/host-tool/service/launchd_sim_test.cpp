// launchd-sim: relaunches its program whenever it ends, and stops it with
// itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "host-tool/service/service_support.hpp"

namespace {

using namespace cantovela::testing;
using namespace cantovela::testing::service;

bool named(std::string_view name, pid_t pid) {
    const auto processes = plat::process::machineProcessesNamed(name);
    return std::any_of(processes.begin(), processes.end(), [pid](const auto& p) { return p.pid == pid; });
}

// Killed by any signal, or ended on its own: the program comes back with a
// new pid, and the log says how the old one ended.
TEST(LaunchdSim, RelaunchesTheProgramWhateverEndedIt) {
    ServiceMachine machine;
    machine.copyProgram("/bin/sleep", "/bin/svc-sleeper");
    TempDir logs("svclog");
    const fs::path log = logs / "launchd.log";
    Supervisor supervisor(machine, log, "/bin/svc-sleeper", {"60"});
    ASSERT_TRUE(supervisor.ok());

    for (const int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        ASSERT_TRUE(eventually([&] {
            const auto pid = supervisor.current();
            return pid && named("svc-sleeper", *pid);
        })) << readText(log);
        const pid_t old = *supervisor.current();
        const std::size_t count = supervisor.launched().size();
        ASSERT_TRUE(plat::process::sendSignal(old, sig));
        ASSERT_TRUE(eventually([&] { return supervisor.launched().size() > count; })) << readText(log);
        EXPECT_NE(*supervisor.current(), old);
        EXPECT_NE(readText(log).find("exit " + std::to_string(old) + " signal " + std::to_string(sig)),
                  std::string::npos)
            << readText(log);
    }

    // A program that exits on its own, with any status, is started again too.
    ServiceMachine other;
    other.copyProgram("/bin/true", "/bin/svc-done");
    const fs::path quickLog = logs / "quick.log";
    Supervisor quick(other, quickLog, "/bin/svc-done");
    ASSERT_TRUE(eventually([&] { return quick.launched().size() >= 3; })) << readText(quickLog);
    EXPECT_NE(readText(quickLog).find(" status 0"), std::string::npos);
}

// SIGTERM or SIGINT ends the running program and then launchd-sim, with
// status 0 and nothing left running.
TEST(LaunchdSim, StopsWithItsProgram) {
    for (const int sig : {SIGTERM, SIGINT}) {
        ServiceMachine machine;
        machine.copyProgram("/bin/sleep", "/bin/svc-sleeper");
        TempDir logs("svclog");
        const fs::path log = logs / "launchd.log";
        Supervisor supervisor(machine, log, "/bin/svc-sleeper", {"60"});
        ASSERT_TRUE(eventually([&] {
            const auto pid = supervisor.current();
            return pid && named("svc-sleeper", *pid);
        })) << readText(log);
        const pid_t program = *supervisor.current();
        const auto ended = supervisor.stop(sig);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->succeeded())
            << "signal " << sig << ": " << ended->signal << " " << ended->exitStatus;
        EXPECT_FALSE(running(program));
        EXPECT_TRUE(plat::process::machineProcessesNamed("svc-sleeper").empty());
        const std::string text = readText(log);
        EXPECT_NE(text.find("exit " + std::to_string(program) + " signal " + std::to_string(SIGTERM)),
                  std::string::npos)
            << text;
        EXPECT_TRUE(text.ends_with("stop\n")) << text;
        EXPECT_EQ(supervisor.launched().size(), 1u) << text;
    }
}

// A program that ignores SIGTERM is killed after the stop bound.
TEST(LaunchdSim, KillsAProgramThatIgnoresTheStop) {
    ServiceMachine machine;
    // The ignored SIGTERM survives the exec into sleep.
    TempDir logs("svclog");
    const fs::path ready = logs / "ready";
    writeText(machine.place("/bin/svc-stubborn"), "#!/bin/sh\ntrap '' TERM\n: > \"$1\"\nexec sleep 60\n",
              true);
    const fs::path log = logs / "launchd.log";
    auto child = machine.spawnBuilt(kLaunchdSim, {"--log", log.string(), "--stop-timeout-ms", "200", "--",
                                                  "/bin/svc-stubborn", ready.string()});
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return !launches(log).empty() && fs::exists(ready); })) << readText(log);
    const pid_t program = launches(log).back();
    ASSERT_TRUE(child->signal(SIGTERM));
    auto ended = child->waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->succeeded());
    EXPECT_FALSE(running(program));
    EXPECT_NE(readText(log).find("exit " + std::to_string(program) + " signal 9"), std::string::npos)
        << readText(log);
}

TEST(LaunchdSim, RefusesBadCommandLines) {
    ServiceMachine machine;
    const std::vector<std::vector<std::string>> cases = {
        {},                                      // nothing
        {"--"},                                  // no program
        {"--", "bin/relative"},                  // not an absolute path
        {"--delay-ms", "-1", "--", "/bin/true"}, // out of range
        {"--delay-ms", "20000", "--", "/bin/true"},
        {"--bogus", "1", "--", "/bin/true"}, // unknown option
        {"--log"},                           // value missing
    };
    for (const auto& arguments : cases) {
        const Ran ran = machine.runBuilt(kLaunchdSim, arguments);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_NE(ran.output.find("usage: launchd-sim"), std::string::npos) << ran.output;
    }
}

} // namespace
