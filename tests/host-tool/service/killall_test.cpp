// killall: signals this machine's processes of one name, and only those.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "host-tool/service/service_support.hpp"

// The POSIX environ global is each of this process's environment entries as "NAME=value" strings,
// ending in a null pointer. environmentOfAnotherMachine walks it to copy the test's own
// environment.
extern char** environ;

namespace {

using namespace cantovela::testing;
using namespace cantovela::testing::service;

// Our environment with MACHINE_ROOT naming another root.
std::vector<std::string> environmentOfAnotherMachine(const fs::path& root) {
    std::vector<std::string> out;
    // Keeps every entry except those starting with the 13 characters "MACHINE_ROOT=", then appends
    // one naming the other root. The child so gets exactly one MACHINE_ROOT and the rest of the
    // test's environment unchanged.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "MACHINE_ROOT=", 13) != 0) out.emplace_back(*entry);
    out.push_back("MACHINE_ROOT=" + root.string());
    return out;
}

// Spawns a macOS path of the machine with the single argument "60", which keeps the copied sleep
// alive long enough to be signalled or checked. Input comes from the null device. A spawn error is
// reported with its debug description.
plat::process::Child start(const std::string& macPath,
                           std::optional<std::vector<std::string>> environment = {}) {
    plat::process::SpawnOptions options;
    options.input = plat::process::Stream::nullDevice;
    auto child = plat::process::spawn({macPath, {"60"}, std::move(environment)}, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().debugDescription());
    return std::move(child).value();
}

// Each test gets a fresh ServiceMachine with killall installed and two copies of sleep under
// different file names. The processes then differ only by the name killall matches on.
class Killall : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.setup({"--killall", kKillall.string()});
        // A process is named after its executable's file name, so svc-target and svc-bystander are
        // distinct names although both run sleep.
        machine_.copyProgram("/bin/sleep", "/bin/svc-target");
        machine_.copyProgram("/bin/sleep", "/bin/svc-bystander");
    }
    ServiceMachine machine_;
};

// Two processes named svc-target, one of another name, and one of the same name under another
// MACHINE_ROOT. killall must end just the first two.
TEST_F(Killall, SignalsOnlyThisMachinesProcessesOfThatName) {
    TempDir otherRoot("svcother");
    auto first = start("/bin/svc-target");
    auto second = start("/bin/svc-target");
    auto bystander = start("/bin/svc-bystander");
    // The same program started for another machine.
    auto foreign = start("/bin/svc-target", environmentOfAnotherMachine(otherRoot.path()));

    // killall runs as a program of this machine, so only processes of this root count as its own.
    const Ran ran = machine_.run("/usr/bin/killall", {"svc-target"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output, "");
    // Both targets must end within 10 seconds by SIGTERM, the signal killall sends when given
    // none.
    for (auto* child : {&first, &second}) {
        auto ended = child->waitFor(std::chrono::seconds(10));
        ASSERT_TRUE(ended && *ended);
        EXPECT_EQ((*ended)->signal, SIGTERM);
    }
    // tryWait does not block: the outer result must succeed, and an empty inner value means the
    // process is still running.
    for (auto* child : {&bystander, &foreign}) {
        auto ended = child->tryWait();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(*ended) << "a process killall must leave alone ended";
    }

    // None left of that name: status 1 and the system's words.
    const Ran none = machine_.run("/usr/bin/killall", {"svc-target"});
    // The second run finds nothing left of that name, so it exits with status 1 rather than 0.
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "No matching processes belonging to you were found\n");

    // Another signal, by name or number.
    const Ran killed = machine_.run("/usr/bin/killall", {"-KILL", "svc-bystander"});
    EXPECT_EQ(killed.status, 0) << killed.output;
    auto ended = bystander.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGKILL);
    // "-9" is the numeric form of SIGKILL. The bystander is already gone, so status 1 shows the
    // number was accepted rather than refused with usage status 2.
    EXPECT_EQ(machine_.run("/usr/bin/killall", {"-9", "svc-bystander"}).status, 1);

    // killall left the foreign process running, so the test ends it itself.
    EXPECT_TRUE(foreign.kill());
}

// A name matches whole: no prefix, no argument, no other case.
TEST_F(Killall, MatchesTheWholeExecutableName) {
    auto target = start("/bin/svc-target");
    // A name one character short, one with a trailing space, one in upper case, the argument "60",
    // and the name of the copied program. Each must match nothing and give status 1.
    for (const char* name : {"svc-targe", "svc-target ", "SVC-TARGET", "60", "sleep"}) {
        const Ran ran = machine_.run("/usr/bin/killall", {name});
        EXPECT_EQ(ran.status, 1) << name << ": " << ran.output;
    }
    auto ended = target.tryWait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    // The target survived every run above and is ended here.
    EXPECT_TRUE(target.kill());
}

TEST_F(Killall, RefusesBadCommandLines) {
    // The cases are: no arguments, a signal with no name, an unknown signal name, a malformed
    // number, a number the tool refuses, two names, and a 256-character name. Each must give
    // status 2 with the usage text.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-TERM"}, {"-NOPE", "x"}, {"-0x", "x"}, {"-65", "x"}, {"a", "b"}, {std::string(256, 'n')},
    };
    for (const auto& arguments : cases) {
        const Ran ran = machine_.run("/usr/bin/killall", arguments);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_NE(ran.output.find("usage: killall"), std::string::npos) << ran.output;
    }
}

} // namespace
