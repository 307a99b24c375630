// "--refresh" of the installed host program on a simulated Mac with two
// displays, as the main application runs it.
//
// RefreshProbeOnly / Status: two renderers (renderer-stub copies in the
// installed bundle's extension) that main-app-sim reports ready: the
// program's wall time for a refresh that answers at the first probe, beside
// "--status" in the same run (target: under 3x and under 100 ms).
//
// StatusBesidePlistutil: "--status" and `plistutil -i STORE -o /dev/null`
// on the machine's wallpaper store, run alternately; the median of the
// ratios of each pair (target at most 2x). Register: "--register" (already
// registered) beside "--status".
//
// RefreshWithRestart: the real supervisor (launchd-sim), agent
// (WallpaperAgent.app), extension and main-app-sim, whose first readiness
// answer is "pending": register, stop, killall, relaunch and wait, to the
// answer (target under 2 s beside the 8 s budget). A watcher samples the
// agent's pid and its extension child every 2 ms for the split: agent
// relaunched, extension started, answer; main-app-sim's summary gives the
// probes that reached it.
//
// ProbeLoop/<extra>: main-app-sim answers "pending" to every query, so the
// wait runs its full 8 s; the program's CPU (user + system) over its wall
// time with <extra> sleeping processes of this user beside it, and per pass
// beside one `ps -e -o pid=,uid=,comm=` (target under 10% of one core, a
// pass no dearer than ps).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/identity/audit_token.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppGroup = "ZQ8R2MV6KT.com.orelin.Cantovela";
constexpr const char* kAgentMacPath =
    "/System/Library/CoreServices/WallpaperAgent.app/Contents/MacOS/WallpaperAgent";
constexpr double kWaitBudgetSeconds = 8.0;
constexpr double kPassSeconds = 0.1;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process started by the benchmark, ended and reaped by its pid.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~Child() { stop(); }

    // Starts the program with stdout and stderr into the files (empty:
    // /dev/null); false when it could not be started.
    bool start(const std::vector<std::string>& args, const fs::path& out = {}, const fs::path& err = {}) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    // The pid, no longer ended or reaped here (the caller reaps it).
    pid_t release() { return std::exchange(pid_, -1); }

    // SIGTERM, up to 5 s, then SIGKILL; reaped.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// One run of a program to its end.
struct Ran {
    int status = -1;
    double seconds = 0;
    double cpuSeconds = 0; // user + system of the child
    std::string out, err;
};

Ran runProgram(const std::vector<std::string>& args, const fs::path& scratch) {
    Ran ran;
    Child child;
    const auto out = scratch / "run.out", err = scratch / "run.err";
    const auto start = Clock::now();
    if (!child.start(args, out, err)) return ran;
    const pid_t pid = child.release();
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ran.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    ran.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    ran.out = readText(out);
    ran.err = readText(err);
    return ran;
}

bool waitForLine(const fs::path& file, const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::istringstream lines(readText(file));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A simulated Mac laid out as the demo does, the host bundle installed and
// registered, the activation plan applied to an empty store.
class Machine {
  public:
    explicit Machine(const char* tag) {
        std::string pattern = std::string("/tmp/rb") + tag + ".XXXXXX";
        if (::mkdtemp(pattern.data())) root_ = pattern;
    }
    ~Machine() {
        mainApp_.stop();
        stopSleepers();
        children_.clear();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    const fs::path& root() const { return root_; }
    fs::path scratch() const { return root_ / "bench"; }
    fs::path installed() const { return root_ / "Applications/CantovelaLiveWallpaper.app"; }
    std::string program() const { return (installed() / "Contents/MacOS/CantovelaLiveWallpaper").string(); }
    fs::path appexExecutable() const {
        return installed() / "Contents/Extensions/CantovelaWallpaperExtension.appex/Contents/MacOS/"
                             "CantovelaWallpaperExtension";
    }

    // Empty on success, else what failed.
    std::string lay() {
        if (root_.empty()) return "no temporary folder";
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        fs::create_directories(scratch());
        const fs::path bundle = fs::path(CANTOVELA_HOST_PROGRAM).parent_path().parent_path().parent_path();
        std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
            {"machine-setup",
             {MACHINE_SETUP, "--root", root_.string(), "--display", "1920x1080@1", "--display", "1440x900@2",
              "--app-group", kAppGroup, "--trust-key", CANTOVELA_SIGNING_PUBLIC_KEY, "--framework",
              WALLPAPER_EXTENSION_KIT, "--pluginkit", PLUGINKIT_TOOL, "--killall", KILLALL_TOOL,
              "--wallpaper-agent", WALLPAPER_AGENT}},
            {"install", {"/bin/mkdir", "-p", (root_ / "Applications").string()}},
            {"install", {"/bin/cp", "-R", bundle.string(), installed().string()}},
            {"register", {program(), "--register"}},
            {"plan", {program(), "--plan-activation", (scratch() / "plan").string()}},
            {"apply", {MAIN_APP_SIM, "--apply-plan", (scratch() / "plan").string(), "--every-display"}},
        };
        for (const auto& [name, args] : steps) {
            const Ran ran = runProgram(args, scratch());
            if (ran.status != 0) return name + " failed: " + ran.out + ran.err;
        }
        return {};
    }

    // main-app-sim with a control script (empty: automatic answers);
    // replaces a running one. Its stdout goes to scratch()/sim.out.
    std::string startMainApp(const std::string& readinessJson = {}) {
        stopMainApp();
        std::vector<std::string> args{MAIN_APP_SIM, "--generate"};
        if (!readinessJson.empty()) {
            const auto script = scratch() / "control.json";
            std::ofstream(script) << "{\"control\": {\"readiness\": " << readinessJson << "}}";
            args.insert(args.end(), {"--control-script", script.string()});
        }
        const auto out = scratch() / "sim.out";
        if (!mainApp_.start(args, out, scratch() / "sim.err")) return "main-app-sim did not start";
        if (!waitForLine(out, "control ", std::chrono::seconds(15)))
            return "main-app-sim did not get ready: " + readText(scratch() / "sim.err");
        return {};
    }
    // Stops main-app-sim; its summary (one line per connection).
    std::string stopMainApp() {
        mainApp_.stop();
        return readText(scratch() / "sim.out");
    }

    // The agent under launchd-sim.
    std::string startAgent() {
        Child launchd;
        if (!launchd.start({LAUNCHD_SIM, "--log", launchdLog().string(), "--", kAgentMacPath, "--service"},
                           scratch() / "agent.out", scratch() / "agent.err"))
            return "launchd-sim did not start";
        children_.push_back(std::move(launchd));
        return {};
    }
    fs::path launchdLog() const { return scratch() / "launchd.log"; }

    // Renderer-stub copies as the installed extension, count of them
    // running.
    std::string startStubRenderers(int count) {
        std::error_code ec;
        fs::copy_file(RENDERER_STUB, appexExecutable(), fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy the stub: " + ec.message();
        for (int i = 0; i < count; ++i) {
            Child stub;
            if (!stub.start({appexExecutable().string()})) return "the stub did not start";
            stubPids_.push_back(stub.pid());
            children_.push_back(std::move(stub));
        }
        return {};
    }
    // The readiness list answering ready with the stubs' tokens.
    std::string readyWithStubTokens() const {
        std::string tokens;
        for (pid_t pid : stubPids_) {
            auto token = plat::identity::auditTokenForPid(pid);
            if (!token) return {};
            tokens += (tokens.empty() ? "\"" : ", \"") + hex(token->bytes()) + "\"";
        }
        return "[{\"reply\": \"ready\", \"tokens\": [" + tokens + "]}]";
    }

    // Sleeping processes of this user, count of them.
    void startSleepers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Child sleeper;
            if (sleeper.start({"/bin/sleep", "600"})) sleepers_.push_back(std::move(sleeper));
        }
    }
    void stopSleepers() {
        for (auto& s : sleepers_)
            if (s.pid() > 0) ::kill(s.pid(), SIGTERM);
        sleepers_.clear();
    }

    Ran host(const std::string& command) { return runProgram({program(), command}, scratch()); }

  private:
    fs::path root_;
    Child mainApp_;
    std::vector<Child> children_;
    std::vector<Child> sleepers_;
    std::vector<pid_t> stubPids_;
};

std::unique_ptr<Machine> stubMachine, agentMachine;
std::map<std::string, double> figures;

void record(const std::string& key, double value) {
    figures[key] = value;
}

// The agent's pid from launchd-sim's log: the last "launch <pid>".
pid_t lastLaunch(const fs::path& log) {
    std::istringstream lines(readText(log));
    pid_t pid = -1;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("launch ", 0) == 0) pid = static_cast<pid_t>(std::atoi(line.c_str() + 7));
    return pid;
}

// The first child of a process, or -1.
pid_t firstChild(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream children(readText(task.path() / "children"));
        pid_t child = -1;
        if (children >> child) return child;
    }
    return -1;
}

// Each machine is laid when a benchmark first needs it; the other one is
// taken down first, so no renderer of one is seen by the other's scans.
std::string setUpStubMachine() {
    if (stubMachine) return {};
    agentMachine.reset();
    auto m = std::make_unique<Machine>("a");
    if (auto failed = m->lay(); !failed.empty()) return "cannot lay the machine: " + failed;
    if (auto failed = m->startStubRenderers(2); !failed.empty()) return failed;
    const std::string ready = m->readyWithStubTokens();
    if (ready.empty()) return "no audit tokens for the stubs";
    if (auto failed = m->startMainApp(ready); !failed.empty()) return failed;
    stubMachine = std::move(m);
    return {};
}

std::string setUpAgentMachine() {
    if (agentMachine) return {};
    stubMachine.reset();
    auto m = std::make_unique<Machine>("b");
    if (auto failed = m->lay(); !failed.empty()) return "cannot lay the machine: " + failed;
    if (auto failed = m->startAgent(); !failed.empty()) return failed;
    agentMachine = std::move(m);
    return {};
}

// ---- (a) probe only --------------------------------------------------------

// Times one command of the host program on the stub machine; a run that
// does not exit 0 (or, when given, answer `expected`) ends the benchmark.
void timeHostCommand(benchmark::State& state, const char* command, std::optional<std::string> expected,
                     const char* label) {
    if (auto failed = setUpStubMachine(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    ::setenv("MACHINE_ROOT", stubMachine->root().c_str(), 1);
    double total = 0;
    for (auto _ : state) {
        const Ran ran = stubMachine->host(command);
        if (ran.status != 0 || (expected && ran.out != *expected)) {
            state.SkipWithError((std::string(command) + ": " + ran.out + ran.err).c_str());
            return;
        }
        total += ran.seconds;
        state.SetIterationTime(ran.seconds);
    }
    record(label, total / static_cast<double>(state.iterations()));
}

void RefreshProbeOnly(benchmark::State& state) {
    timeHostCommand(state, "--refresh", "CANTOVELA_REFRESH_V1 ready\n", "probe-only");
}
BENCHMARK(RefreshProbeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void Status(benchmark::State& state) { timeHostCommand(state, "--status", std::nullopt, "status"); }
BENCHMARK(Status)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void Register(benchmark::State& state) { timeHostCommand(state, "--register", std::nullopt, "register"); }
BENCHMARK(Register)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The wallpaper store under the machine's home folder.
fs::path storeOf(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "Users", ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->path().filename() == "Index.plist" &&
            it->path().string().find("com.apple.wallpaper/Store") != std::string::npos)
            return it->path();
    return {};
}

void StatusBesidePlistutil(benchmark::State& state) {
    if (auto failed = setUpStubMachine(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    ::setenv("MACHINE_ROOT", stubMachine->root().c_str(), 1);
    const fs::path store = storeOf(stubMachine->root());
    if (store.empty()) {
        state.SkipWithError("no wallpaper store");
        return;
    }
    std::vector<double> ratios;
    double statusTotal = 0, plistutilTotal = 0;
    for (auto _ : state) {
        const Ran status = stubMachine->host("--status");
        const Ran plistutil =
            runProgram({"/usr/bin/plistutil", "-i", store.string(), "-o", "/dev/null"}, stubMachine->scratch());
        if (status.status != 0 || plistutil.status != 0) {
            state.SkipWithError(("--status or plistutil failed: " + status.err + plistutil.err).c_str());
            return;
        }
        ratios.push_back(status.seconds / plistutil.seconds);
        statusTotal += status.seconds;
        plistutilTotal += plistutil.seconds;
        state.SetIterationTime(status.seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    const auto n = static_cast<double>(state.iterations());
    record("status-pair", statusTotal / n);
    record("plistutil", plistutilTotal / n);
    record("status-ratio", ratios[ratios.size() / 2]);
    record("store-bytes", static_cast<double>(fs::file_size(store)));
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(StatusBesidePlistutil)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(41);

// ---- (b) refresh with restart ------------------------------------------------

void RefreshWithRestart(benchmark::State& state) {
    if (auto failed = setUpAgentMachine(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    Machine& m = *agentMachine;
    ::setenv("MACHINE_ROOT", m.root().c_str(), 1);
    double total = 0, relaunch = 0, extension = 0, queries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The first query is answered pending, the rest automatically.
        if (auto failed = m.startMainApp("[\"pending\", \"automatic\"]"); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        const pid_t before = lastLaunch(m.launchdLog());
        state.ResumeTiming();

        std::atomic<bool> done{false};
        double agentAt = -1, extensionAt = -1;
        const auto start = Clock::now();
        std::thread watcher([&] {
            while (!done.load()) {
                const pid_t agent = lastLaunch(m.launchdLog());
                const double now = std::chrono::duration<double>(Clock::now() - start).count();
                if (agent > 0 && agent != before) {
                    if (agentAt < 0) agentAt = now;
                    if (extensionAt < 0 && firstChild(agent) > 0) extensionAt = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const Ran ran = m.host("--refresh");
        done = true;
        watcher.join();

        state.PauseTiming();
        const std::string summary = m.stopMainApp();
        state.ResumeTiming();
        if (ran.status != 0 || ran.out != "CANTOVELA_REFRESH_V1 ready\n") {
            state.SkipWithError(("refresh: " + ran.out + ran.err).c_str());
            return;
        }
        total += ran.seconds;
        relaunch += agentAt;
        extension += extensionAt;
        std::istringstream lines(summary);
        for (std::string line; std::getline(lines, line);)
            if (line.find("host tool") != std::string::npos) ++queries;
        state.SetIterationTime(ran.seconds);
    }
    const auto n = static_cast<double>(state.iterations());
    record("restart", total / n);
    record("restart-agent", relaunch / n);
    record("restart-extension", extension / n);
    record("restart-queries", queries / n);
}
BENCHMARK(RefreshWithRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- (c) probe loop CPU ----------------------------------------------------------

void ProbeLoop(benchmark::State& state) {
    if (auto failed = setUpAgentMachine(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    Machine& m = *agentMachine;
    ::setenv("MACHINE_ROOT", m.root().c_str(), 1);
    const auto extra = static_cast<std::size_t>(state.range(0));
    m.startSleepers(extra);
    if (auto failed = m.startMainApp("[\"pending\"]"); !failed.empty()) {
        m.stopSleepers();
        state.SkipWithError(failed.c_str());
        return;
    }
    double cpu = 0, wall = 0, ps = 0, psWall = 0;
    for (auto _ : state) {
        const Ran ran = m.host("--refresh");
        if (ran.status != 0 || ran.out != "CANTOVELA_REFRESH_V1 timeout\n") {
            state.SkipWithError(("refresh: " + ran.out + ran.err).c_str());
            break;
        }
        cpu += ran.cpuSeconds;
        wall += ran.seconds;
        state.SetIterationTime(ran.seconds);
        const Ran listing = runProgram({"/bin/ps", "-e", "-o", "pid=,uid=,comm="}, m.scratch());
        ps += listing.cpuSeconds;
        psWall += listing.seconds;
    }
    // The probes that reached main-app-sim (one connection each).
    double probes = 0;
    std::istringstream lines(m.stopMainApp());
    for (std::string line; std::getline(lines, line);)
        if (line.find("host tool") != std::string::npos) ++probes;
    // The program's start-up alone: "--status" in the same conditions.
    double startCpu = 0, startWall = 0;
    for (int i = 0; i < 3; ++i) {
        const Ran status = m.host("--status");
        startCpu += status.cpuSeconds / 3;
        startWall += status.seconds / 3;
    }
    m.stopSleepers();
    const auto n = static_cast<double>(state.iterations());
    const std::string key = "loop-" + std::to_string(extra);
    record(key + "-probes", probes / n);
    record(key + "-start-cpu", startCpu);
    record(key + "-start-wall", startWall);
    record(key + "-cpu", cpu / n);
    record(key + "-wall", wall / n);
    record(key + "-ps-cpu", ps / n);
    record(key + "-ps-wall", psWall / n);
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(ProbeLoop)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nsummary\n");
    if (figures.contains("probe-only") && figures.contains("status"))
        std::printf("refresh, probe only: %.1f ms, --status %.1f ms: %.2fx (target under 3x and 100 ms)\n",
                    figures["probe-only"] * 1e3, figures["status"] * 1e3,
                    figures["probe-only"] / figures["status"]);
    if (figures.contains("register") && figures.contains("status"))
        std::printf("--register (already registered): %.1f ms, %.2fx --status\n", figures["register"] * 1e3,
                    figures["register"] / figures["status"]);
    if (figures.contains("status-ratio"))
        std::printf("--status on a %.0f-byte store: %.1f ms beside plistutil %.1f ms, median ratio %.2fx "
                    "(target at most 2x)\n",
                    figures["store-bytes"], figures["status-pair"] * 1e3, figures["plistutil"] * 1e3,
                    figures["status-ratio"]);
    if (figures.contains("restart"))
        std::printf(
            "refresh with restart: %.0f ms of the %.0f s budget (target under 2 s); agent relaunched at "
            "%.0f ms, extension started at %.0f ms, first ready answer and the reply at %.0f ms; "
            "%.1f probe connections reached main-app-sim\n",
            figures["restart"] * 1e3, kWaitBudgetSeconds, figures["restart-agent"] * 1e3,
            figures["restart-extension"] * 1e3, figures["restart"] * 1e3, figures["restart-queries"]);
    for (const int extra : {100, 1000}) {
        const std::string key = "loop-" + std::to_string(extra);
        if (!figures.contains(key + "-cpu")) continue;
        const double cpu = figures[key + "-cpu"], wall = figures[key + "-wall"];
        const double loopCpu = cpu - figures[key + "-start-cpu"],
                     loopWall = wall - figures[key + "-start-wall"];
        const double probes =
            figures[key + "-probes"] > 0 ? figures[key + "-probes"] : kWaitBudgetSeconds / kPassSeconds;
        std::printf(
            "probe loop, %d sleepers: %.0f ms CPU over %.2f s = %.1f%% of one core; without the start-up "
            "(--status: %.0f ms CPU, %.0f ms wall) %.1f%% (target under 10%%); %.0f probes reached "
            "main-app-sim, at most %.2f ms CPU a pass beside ps %.2f ms CPU (%.2f ms wall)\n",
            extra, cpu * 1e3, wall, 100 * cpu / wall, figures[key + "-start-cpu"] * 1e3,
            figures[key + "-start-wall"] * 1e3, loopWall > 0 ? 100 * loopCpu / loopWall : 0, probes,
            loopCpu * 1e3 / probes, figures[key + "-ps-cpu"] * 1e3, figures[key + "-ps-wall"] * 1e3);
    }
    stubMachine.reset();
    agentMachine.reset();
    return 0;
}
