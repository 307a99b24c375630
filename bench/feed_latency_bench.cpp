// The data feed end to end.
//
// Latency: main-app-sim (a separate process, signed as the main application)
// streams its generated spectrum and song at --fps frames a second; this
// process grants the permit and polls tg_wallpaper_copy_frame. For every
// frame: the time from main-app-sim's write of the frame to the copy that
// first returns it, as p50 / p99 / max over --frames frames, and the feed
// thread's CPU time per 1000 frames.
//
// Throughput (Google Benchmark): an in-process data server writes frames as
// fast as the feed takes them; frames per second and the feed thread's CPU
// time per 1000 frames.
//
//   feed_latency_bench [--frames=N (default 600; 0 skips)] [--fps=F (default 60)]
//                      [--poll-us=P (pause between polls; default 0: poll without pause)] [benchmark flags]

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/script.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "platform/core/clock.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/net/unix_socket.hpp"

// The spawned main-app-sim gets this process's environment, including the MACHINE_ROOT set in
// run_latency just before the spawn.
extern char** environ;

namespace {

namespace runtime = cantovela::wallpaper_runtime;
namespace sim = cantovela::main_app_sim;

// Latencies subtract the send times that main-app-sim writes to its log from these readings, so
// the figures only mean something if both sides read the same monotonic clock.
std::int64_t now_ns() {
    return plat::systemClock().monotonicNanoseconds();
}

// CPU time used so far by each feed thread of this process (by thread id),
// from the threads' schedstat.
std::map<std::string, std::int64_t> feed_threads_cpu_ns() {
    // Linux keeps thread names to 15 characters, which is why the match is against
    // "CantovelaWallpa"; the first field of schedstat is the thread's time on CPU in nanoseconds.
    std::map<std::string, std::int64_t> result;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return result;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        // A thread that has exited since readdir leaves the name empty and is skipped.
        std::getline(std::ifstream(base + "/comm") >> std::ws, name);
        if (name != "CantovelaWallpa") continue;
        std::int64_t on_cpu = 0;
        // A thread whose schedstat cannot be read is left out of the map.
        if (std::ifstream(base + "/schedstat") >> on_cpu) result[entry->d_name] = on_cpu;
    }
    ::closedir(tasks);
    return result;
}

// The CPU time of the one feed thread not in `others`.
std::optional<std::int64_t> feed_thread_cpu_ns(const std::map<std::string, std::int64_t>& others = {}) {
    // The map is ordered by thread id as a string, so if several feed threads are not in `others`,
    // the first in that order is returned; with none it returns nullopt.
    for (const auto& [tid, ns] : feed_threads_cpu_ns())
        if (!others.count(tid)) return ns;
    return std::nullopt;
}

// ---- Latency --------------------------------------------------------------

struct Child {
    // pid stays -1 when the spawn fails; stdin_fd is the write end of the child's stdin and out
    // reads the child's stdout.
    pid_t pid = -1;
    int stdin_fd = -1;
    FILE* out = nullptr;
};

Child spawn_main_app_sim(const std::vector<std::string>& args) {
    Child child;
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the
    // child fresh copies on stdin and stdout, which do not carry that flag.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MAIN_APP_SIM));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&child.pid, MAIN_APP_SIM, &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.stdin_fd = to_child[1];
    child.out = ::fdopen(from_child[0], "r");
    return child;
}

double percentile(std::vector<std::int64_t> sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]);
}

int run_latency(std::uint64_t frames, double fps, std::int64_t poll_us) {
    std::string pattern = "/tmp/fl-XXXXXX";
    // The temporary machine root gets the signing public key under the team's CodeSignatureTrust
    // folder; MACHINE_ROOT then points both this process and the child at it.
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path root = pattern;
    const auto team = root / "Library/Security/CodeSignatureTrust" / CANTOVELA_TEAM_ID;
    std::filesystem::create_directories(team);
    std::filesystem::copy_file(CANTOVELA_SIGNING_PUBLIC_KEY, team / "development.pem");
    ::setenv("MACHINE_ROOT", root.c_str(), 1);
    const auto send_log = root / "sends.txt";

    // The child generates `frames` frames at `fps`, writes each send to send_log and exits when
    // its stdin closes.
    Child child =
        spawn_main_app_sim({"--generate", "--fps", std::to_string(fps), "--frames", std::to_string(frames),
                            "--send-log", send_log.string(), "--exit-on-stdin-eof"});
    char line[512] = {};
    // The child announces it is ready with a first line beginning "ready "; rfind at position 0 is
    // a prefix test.
    if (child.pid <= 0 || !child.out || !std::fgets(line, sizeof line, child.out) ||
        std::string_view(line).rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "feed_latency_bench: main-app-sim did not start\n");
        return 1;
    }
    // The permit below is granted to this audit token of the child's pid.
    const auto token = plat::identity::auditTokenForPid(child.pid);
    if (!token) {
        std::fprintf(stderr, "feed_latency_bench: %s\n", token.error().debugDescription().c_str());
        return 1;
    }

    std::printf("latency: %llu frames at %.0f per second from main-app-sim (pid %d), polling %s ...\n",
                static_cast<unsigned long long>(frames), fps, static_cast<int>(child.pid),
                poll_us > 0 ? ("every " + std::to_string(poll_us) + " us").c_str() : "without pause");
    std::fflush(stdout);
    tg_wallpaper_control_permit(token->bytes().data(), 1, 1);

    // Poll until every frame was seen or the stream has been quiet for 2 s.
    std::map<std::uint64_t, std::int64_t> seen; // sequence -> first copy
    std::array<float, 345> values{};
    std::uint64_t sequence = 0, last = 0;
    double reserve = 0;
    std::optional<std::int64_t> cpu_start;
    std::int64_t last_change = now_ns();
    // Stops once `frames` distinct sequences have been seen, or after 2 s with no new one;
    // last_change starts now, so start-up also gets 2 s.
    while (seen.size() < frames && now_ns() - last_change < 2'000'000'000) {
        // Only a sequence that differs from the previous copy counts, so repeated copies of the
        // same frame neither reset the quiet timer nor move its recorded time; emplace keeps the
        // first time if a sequence comes back.
        if (tg_wallpaper_copy_frame(&sequence, values.data(), values.size(), &reserve) && sequence != last) {
            const std::int64_t t = now_ns();
            seen.emplace(sequence, t);
            last = sequence;
            last_change = t;
            // The CPU clock starts at the first arriving frame, so connection set-up is excluded,
            // and the per-frame figure below divides by the seen.size() − 1 intervals after it.
            if (!cpu_start) cpu_start = feed_thread_cpu_ns();
        }
        if (poll_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
        else
            std::this_thread::yield();
    }
    // Sampled before the permit is withdrawn, so the teardown's work is not counted.
    const auto cpu_end = feed_thread_cpu_ns();
    tg_wallpaper_control_permit(nullptr, 0, 0);

    ::close(child.stdin_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::fclose(child.out);

    std::vector<std::int64_t> latencies;
    std::ifstream log(send_log);
    std::uint64_t s = 0;
    std::int64_t sent = 0;
    // Each log entry is a sequence and its send time; entries that were never copied are dropped,
    // so the matched count can be lower than the copied count.
    while (log >> s >> sent) {
        const auto it = seen.find(s);
        if (it != seen.end()) latencies.push_back(it->second - sent);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (latencies.empty()) {
        std::fprintf(stderr, "feed_latency_bench: no frame arrived (feed error %d)\n",
                     tg_wallpaper_feed_error());
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("latency: %zu frames matched (%zu copied)\n", latencies.size(), seen.size());
    std::printf("latency: p50 %.1f us, p99 %.1f us, max %.1f us\n", percentile(latencies, 0.50) / 1e3,
                percentile(latencies, 0.99) / 1e3, static_cast<double>(latencies.back()) / 1e3);
    // At least two frames are needed for one interval. Example: 600 frames copied and 30 ms of CPU
    // gives 30 × 1000 / 599 ≈ 50.08 ms per 1000 frames.
    if (cpu_start && cpu_end && seen.size() > 1)
        std::printf("latency: feed thread CPU %.3f ms per 1000 frames at %.0f per second\n",
                    static_cast<double>(*cpu_end - *cpu_start) / 1e6 * 1000.0 /
                        static_cast<double>(seen.size() - 1),
                    fps);
    std::fflush(stdout);
    return 0;
}

// ---- Throughput -----------------------------------------------------------

// Hands out deliveries as credits are added; back to back, without waiting
// for acknowledgements.
class CreditSource final : public sim::StepSource {
  public:
    // One instance is shared by every source the server creates and by the benchmark thread, which
    // adds credits and closes it; the mutex guards all fields, and sequences keep counting across
    // sources from 1.
    struct Shared {
        std::mutex mutex;
        std::uint64_t credits = 0;
        bool closed = false;
        std::uint64_t next_sequence = 1;
    };
    explicit CreditSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::optional<sim::Step> next() override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return std::nullopt;
        // Out of credits: a short pause, after which the server reads the
        // acknowledgements that have come in.
        if (shared_->credits == 0) return sim::Step(sim::Pause{std::chrono::microseconds(50)});
        --shared_->credits;
        sim::Delivery d;
        d.sequence = shared_->next_sequence++;
        d.revision = 1;
        // Only the first delivery of each source carries a payload; the revision is always 1.
        if (first_) d.payload = R"({"title":"Throughput"})";
        first_ = false;
        d.await_ack = false;
        return sim::Step(std::move(d));
    }

  private:
    std::shared_ptr<Shared> shared_;
    bool first_ = true;
};

void BM_FeedThroughput(benchmark::State& state) {
    constexpr std::uint64_t batch = 1000;
    std::string pattern = "/tmp/ft-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = pattern;
    // The same default Identity is reported by peer_check and passed to control_permit, so the
    // connected peer matches the permitted one.
    const runtime::Identity token{};

    auto shared = std::make_shared<CreditSource::Shared>();
    sim::DataServer::Options server_options;
    server_options.socket_path = dir / "d.sock";
    server_options.source_for = [shared](std::size_t, const cantovela::wallpaper_wire::FeedHello&) {
        return std::make_unique<CreditSource>(shared);
    };
    auto server = sim::DataServer::start(std::move(server_options));
    if (!server) {
        state.SkipWithError("server did not start");
        return;
    }

    runtime::FeedOptions options;
    options.socket_path = [path = dir / "d.sock"]() -> plat::Result<std::filesystem::path> { return path; };
    // Accepts every peer, reporting `token` as its identity and returning 0.
    options.peer_check = [token](int, runtime::Identity& out) -> std::int32_t {
        out = token;
        return 0;
    };
    // Feed threads that already exist (for instance from the latency run) are noted before this
    // feed starts, so the CPU readings pick out the new feed's thread.
    const auto other_feeds = feed_threads_cpu_ns();
    auto feed = std::make_unique<runtime::Feed>(std::move(options));
    feed->control_permit(token.data(), 1, 1);

    // Counts only the latest connection's acknowledgements.
    auto acked = [&] {
        const auto records = (*server)->connections();
        return records.empty() ? std::size_t{0} : records.back().ack_count;
    };
    // Waits up to 30 s, then checks the count again, since wait_until may return on timeout.
    auto wait_acked = [&](std::size_t n) {
        (*server)->wait_until([&](const auto& rs) { return !rs.empty() && rs.back().ack_count >= n; },
                              std::chrono::seconds(30));
        return acked() >= n;
    };
    auto add_credits = [&](std::uint64_t n) {
        {
            std::lock_guard lock(shared->mutex);
            shared->credits += n;
        }
    };

    // Warm up: connect and stream one batch.
    add_credits(batch);
    if (!wait_acked(batch)) {
        state.SkipWithError("the feed did not stream");
    } else {
        // ack_count keeps growing over the whole connection, so the target grows too: after the
        // 1000-frame warm-up, iteration k waits for 1000·(k+1) acks.
        std::size_t total = batch;
        const auto cpu_start = feed_thread_cpu_ns(other_feeds);
        for (auto _ : state) {
            add_credits(batch);
            total += batch;
            if (!wait_acked(total)) {
                state.SkipWithError("the feed stalled");
                break;
            }
        }
        const auto cpu_end = feed_thread_cpu_ns(other_feeds);
        // Counter::kIsRate divides by the run's time, which is wall time under UseRealTime, giving
        // frames per second. Example: 5 iterations with 40 ms of feed CPU gives 40 × 1000 / 5000 =
        // 8 ms per 1000 frames.
        const double frames = static_cast<double>(state.iterations() * batch);
        state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
        if (cpu_start && cpu_end && frames > 0)
            state.counters["feed_cpu_ms_per_1000"] =
                static_cast<double>(*cpu_end - *cpu_start) / 1e6 * 1000.0 / frames;
    }

    {
        // Closing first makes every source return nullopt, so deliveries stop before the feed is
        // destroyed and the server stopped.
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
    }
    feed.reset();
    (*server)->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
// Real time, because the work runs on the feed's and the server's threads rather than the one that
// is timed.
BENCHMARK(BM_FeedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

// Takes its own flags out and passes everything else to Google Benchmark; argv[0] matches no flag,
// so it lands first in `rest`, as Initialize expects.
int main(int argc, char** argv) {
    std::uint64_t frames = 600;
    double fps = 60;
    std::int64_t poll_us = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind("--frames=", 0) == 0) {
            // A value that does not parse gives 0, which skips the latency run.
            frames = std::strtoull(argv[i] + 9, nullptr, 10);
        } else if (arg.rfind("--fps=", 0) == 0) {
            fps = std::atof(argv[i] + 6);
            // Falls back to 60 when the value does not parse or is not positive.
            if (fps <= 0) fps = 60;
        } else if (arg.rfind("--poll-us=", 0) == 0) {
            poll_us = std::strtoll(argv[i] + 10, nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // A failed latency run ends the program with status 1 before any throughput benchmark runs.
    if (frames > 0 && run_latency(frames, fps, poll_us) != 0) return 1;

    int rest_count = static_cast<int>(rest.size());
    // rest_count leaves out the null terminator added here.
    rest.push_back(nullptr);
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
