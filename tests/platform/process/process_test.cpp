#include "platform/process/process.hpp"

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "platform/identity/audit_token.hpp"
#include "platform/process/handle.hpp"
#include "platform/process/process_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace process_test;
using cantovela::testing::ScopedEnv;

const pp::ProcessInfo* find(const std::vector<pp::ProcessInfo>& list, pid_t pid) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

bool listed(pid_t pid) {
    return find(pp::machineProcesses(), pid) != nullptr;
}

// A peer child that waits for a signal; killed and reaped when the test ends.
class Paused {
  public:
    explicit Paused(pp::Command command) : child_(pp::spawn(command)) {
        EXPECT_TRUE(child_.ok()) << child_.error().debugDescription();
    }
    ~Paused() {
        if (child_.ok()) (void)child_->kill();
    }
    pid_t pid() const { return child_->pid(); }
    pp::Child& child() { return *child_; }

  private:
    plat::Result<pp::Child> child_;
};

pp::Command withEnvironment(std::vector<std::string> arguments, std::vector<std::string> environment) {
    pp::Command command = PeerMachine::peer(std::move(arguments));
    command.environment = std::move(environment);
    return command;
}

TEST(PidList, CapacityFollowsTheProcessCount) {
    struct Case {
        std::optional<std::size_t> count;
        std::size_t capacity;
    };
    for (const Case c :
         {Case{std::nullopt, 256}, Case{0, 256}, Case{127, 256}, Case{128, 256}, Case{129, 257},
          Case{1000, 1128}, Case{32640, 32768}, Case{32641, 32768}, Case{4194304, 32768}})
        EXPECT_EQ(pp::pidListCapacity(c.count), c.capacity) << c.count.value_or(0);
    EXPECT_EQ(pp::kMaxPidListEntries, 32768u);
}

TEST(PidList, ListsEveryProcessInAscendingOrder) {
    PeerMachine machine;
    Paused child(PeerMachine::peer({"pause"}));
    auto pids = pp::listPids();
    ASSERT_TRUE(pids.ok()) << pids.error().debugDescription();
    EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
    EXPECT_LE(pids->size(), pp::kMaxPidListEntries);
    for (pid_t pid : {::getpid(), child.pid()})
        EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end()) << pid;
}

TEST(ProcessScan, DescribesThisMachinesProcesses) {
    PeerMachine machine;
    Paused child(PeerMachine::peer({"pause", "two words", ""}));
    const auto all = pp::machineProcesses();
    const pp::ProcessInfo* info = find(all, child.pid());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->effectiveUid, ::geteuid());
    EXPECT_EQ(info->startTime, *plat::identity::processStartTime(child.pid()));
    EXPECT_EQ(info->executable, fs::canonical(kPeer));
    EXPECT_FALSE(info->executableReplaced);
    EXPECT_EQ(info->name(), "process-peer");
    const std::vector<std::string> argv = {(machine / "usr/bin/process-peer").string(), "pause", "two words",
                                           ""};
    EXPECT_EQ(info->arguments, argv);
    EXPECT_FALSE(info->argumentsTruncated);
    EXPECT_TRUE(info->onThisMachine);
    // This test program was started without this root: not this machine's.
    EXPECT_EQ(find(all, ::getpid()), nullptr);

    auto named = pp::machineProcessesNamed("process-peer");
    EXPECT_NE(find(named, child.pid()), nullptr);
    EXPECT_TRUE(pp::machineProcessesNamed("process-pee").empty());
    EXPECT_EQ(pp::executableName(child.pid()), "process-peer");
    EXPECT_EQ(pp::executableName(0), std::nullopt);

    auto single = pp::processInfo(child.pid());
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->arguments, argv);
    EXPECT_TRUE(single->onThisMachine);
}

// Processes of another machine root, or of none, are never listed; they are
// once ours matches theirs.
TEST(ProcessScan, OtherMachineRootsAreNotListed) {
    PeerMachine machine;
    cantovela::testing::TempDir other("other-machine");
    const std::string ours = machine.root().string();
    Paused elsewhere(withEnvironment({"pause"}, {"MACHINE_ROOT=" + other.path().string()}));
    Paused rootless(withEnvironment({"pause"}, {"HOME=/tmp"}));
    Paused emptyRoot(withEnvironment({"pause"}, {"MACHINE_ROOT="}));
    Paused trailingSlash(withEnvironment({"pause"}, {"MACHINE_ROOT=" + ours + "/"}));
    Paused prefixOnly(withEnvironment({"pause"}, {"MACHINE_ROOT=" + ours.substr(0, ours.size() - 1)}));
    Paused laterEntry(
        withEnvironment({"pause"}, {"MACHINE_ROOT=" + other.path().string(), "MACHINE_ROOT=" + ours}));
    Paused firstEntry(withEnvironment({"pause"}, {"A=1", "MACHINE_ROOTX=1", "MACHINE_ROOT=" + ours, "Z=2"}));
    Paused inherited(PeerMachine::peer({"pause"}));

    for (const Paused* p : {&elsewhere, &rootless, &emptyRoot, &trailingSlash, &prefixOnly, &laterEntry}) {
        EXPECT_FALSE(listed(p->pid())) << p->pid();
        auto info = pp::processInfo(p->pid());
        ASSERT_TRUE(info.ok());
        EXPECT_FALSE(info->onThisMachine);
        EXPECT_TRUE(pp::sendSignal(p->pid(), 0).ok()); // unlisted, yet reachable by its pid
    }
    EXPECT_TRUE(listed(firstEntry.pid()));
    EXPECT_TRUE(listed(inherited.pid()));

    {
        ScopedEnv switched("MACHINE_ROOT", other.path().c_str());
        EXPECT_TRUE(listed(elsewhere.pid()));
        EXPECT_TRUE(listed(laterEntry.pid())); // the first entry counts, as getenv() reads it
        EXPECT_FALSE(listed(inherited.pid()));
    }
    {
        ScopedEnv unset("MACHINE_ROOT", nullptr);
        EXPECT_TRUE(listed(rootless.pid()));
        EXPECT_TRUE(listed(emptyRoot.pid()));
        EXPECT_FALSE(listed(elsewhere.pid()));
        EXPECT_FALSE(listed(inherited.pid()));
    }
}

// Linux marks the link of a replaced executable " (deleted)"; the path is
// reported without it, and a name that really ends so is kept.
TEST(ProcessScan, ReplacedExecutablesKeepTheirPath) {
    PeerMachine machine;
    const fs::path installed = machine / "usr/bin/peer-copy";
    const fs::path odd = machine / "usr/bin/odd (deleted)";
    fs::copy_file(kPeer, installed);
    fs::copy_file(kPeer, odd);
    Paused replaced({"/usr/bin/peer-copy", {"pause"}, std::nullopt});
    Paused removed({"/usr/bin/odd (deleted)", {"pause"}, std::nullopt});

    auto before = pp::processInfo(replaced.pid());
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->executable, installed);
    EXPECT_FALSE(before->executableReplaced);
    auto oddName = pp::processInfo(removed.pid());
    ASSERT_TRUE(oddName.ok());
    EXPECT_EQ(oddName->executable, odd);
    EXPECT_FALSE(oddName->executableReplaced);
    EXPECT_EQ(oddName->name(), "odd (deleted)");

    // Rebuilt in place: a new file renamed over the old one.
    fs::copy_file(kPeer, machine / "usr/bin/peer-copy.new");
    fs::rename(machine / "usr/bin/peer-copy.new", installed);
    fs::remove(odd);
    auto after = pp::processInfo(replaced.pid());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->executable, installed);
    EXPECT_TRUE(after->executableReplaced);
    EXPECT_EQ(after->name(), "peer-copy");
    auto oddAfter = pp::processInfo(removed.pid());
    ASSERT_TRUE(oddAfter.ok());
    EXPECT_EQ(oddAfter->executable, odd);
    EXPECT_TRUE(oddAfter->executableReplaced);
    EXPECT_NE(find(pp::machineProcessesNamed("peer-copy"), replaced.pid()), nullptr);
    EXPECT_EQ(pp::executableName(replaced.pid()), "peer-copy");
    EXPECT_EQ(pp::executableName(removed.pid()), "odd (deleted)");
}

TEST(ProcessScan, ArgumentsAreCapped) {
    PeerMachine machine;
    std::vector<std::string> many = {"pause"};
    many.resize(2000, "x");
    Paused manyArguments(PeerMachine::peer(many));
    Paused longArgument(PeerMachine::peer({"pause", "short", std::string(pp::kMaxArgumentBytes, 'y')}));

    auto first = pp::processInfo(manyArguments.pid());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->arguments.size(), pp::kMaxArguments);
    EXPECT_TRUE(first->argumentsTruncated);
    EXPECT_EQ(first->arguments[1], "pause");
    EXPECT_EQ(first->arguments.back(), "x");

    auto second = pp::processInfo(longArgument.pid());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->argumentsTruncated);
    ASSERT_EQ(second->arguments.size(), 3u); // the cut argument is left out
    EXPECT_EQ(second->arguments[2], "short");
}

TEST(ProcessScan, EndedProcessesAreGone) {
    PeerMachine machine;
    for (pid_t pid : {0, -1})
        EXPECT_TRUE(pp::isGone(pp::processInfo(pid).error())) << pid;

    auto child = pp::spawn(PeerMachine::peer({"exit", "0"}));
    ASSERT_TRUE(child.ok());
    // Ended but not reaped: gone all the same.
    ASSERT_TRUE(*child->handle().waitForExit());
    EXPECT_TRUE(isUnreapedChild(child->pid()));
    auto zombie = pp::processInfo(child->pid());
    ASSERT_FALSE(zombie.ok());
    EXPECT_TRUE(pp::isGone(zombie.error())) << zombie.error().debugDescription();
    EXPECT_FALSE(listed(child->pid()));
    ASSERT_TRUE(child->wait().ok());
    EXPECT_TRUE(pp::isGone(pp::processInfo(child->pid()).error()));
}

TEST(Signals, ReachTheProcessInstance) {
    PeerMachine machine;
    auto child = pp::spawn(PeerMachine::peer({"pause"}));
    ASSERT_TRUE(child.ok());
    const auto start = child->startTime();
    ASSERT_TRUE(pp::sendSignal(child->pid(), 0, start).ok());
    ASSERT_TRUE(pp::sendSignal(child->pid(), SIGUSR1, start).ok());
    auto end = child->wait();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->signal, SIGUSR1);
}

// A pid that now names another process instance than the one pinned (by its
// start time or an audit token) is refused and nothing is signalled.
TEST(Signals, AnotherStartTimeIsRefusedAsGone) {
    PeerMachine machine;
    Paused target(PeerMachine::peer({"pause"}));
    const pid_t pid = target.pid();
    const std::uint64_t start = target.child().startTime();
    for (std::uint64_t wrong : {start + 1, start - 1, start + (std::uint64_t{1} << 32)}) {
        EXPECT_TRUE(pp::isGone(pp::ProcessHandle::open(pid, wrong).error())) << wrong;
        EXPECT_TRUE(pp::isGone(pp::sendSignal(pid, SIGTERM, wrong).error())) << wrong;
    }
    auto token = plat::identity::auditTokenForPid(pid);
    ASSERT_TRUE(token.ok());
    auto stale = *token;
    stale.words[plat::identity::AuditToken::startTimeWord] ^= 1;
    EXPECT_TRUE(pp::isGone(pp::sendSignal(stale, SIGTERM).error()));
    auto otherPid = *token;
    otherPid.words[plat::identity::AuditToken::pidWord] = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(pp::isGone(pp::ProcessHandle::open(otherPid).error()));

    auto still = target.child().tryWait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << "a refused signal reached the process";

    // The token's 32-bit start time pins the same instance.
    auto handle = pp::ProcessHandle::open(*token);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(handle->startTime(), start);
    ASSERT_TRUE(handle->signal(SIGTERM).ok());
    auto end = target.child().wait();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->signal, SIGTERM);
}

TEST(Signals, HandlesFollowTheProcessToItsEnd) {
    PeerMachine machine;
    auto child = pp::spawn(PeerMachine::peer({"pause", "marker"}));
    ASSERT_TRUE(child.ok());
    auto handle = pp::ProcessHandle::open(child->pid());
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(handle->startTime(), child->startTime());
    EXPECT_FALSE(handle->hasExited());
    auto waited = handle->waitForExit(10ms);
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(*waited);
    auto info = handle->info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->arguments.back(), "marker");

    ASSERT_TRUE(child->kill().ok());
    EXPECT_TRUE(handle->hasExited());
    EXPECT_TRUE(*handle->waitForExit());
    EXPECT_TRUE(pp::isGone(handle->signal(SIGTERM).error()));
    EXPECT_TRUE(pp::isGone(handle->info().error()));
    EXPECT_TRUE(pp::isGone(pp::sendSignal(child->pid(), SIGTERM, child->startTime()).error()));
    EXPECT_TRUE(pp::isGone(pp::ProcessHandle::open(0).error()));
}

} // namespace
