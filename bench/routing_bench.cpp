// Display assignments end to end: main-app-sim's control server (in this
// process, on a real Unix socket) sends an assignment; the routing reads it,
// runs every surface's apply closure synchronously on that surface's own
// queue, grants the permit through the exported runtime and acknowledges.
// One iteration is the time from the server's send to the server having the
// acknowledgement (every apply has run by then), with 1, 4 and 16 surfaces
// on as many displays. Each assignment moves every card, so every surface
// takes a new layout. Reported: p50 and p99 in microseconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "extension/host/visualizer_routing.hpp"
#include "main-app-sim/lib/control_server.hpp"
#include "platform/dispatch/queue.hpp"
#include "support/same_user_peer.hpp"

namespace {

namespace sim = cantovela::main_app_sim;
using cantovela::card::DesktopCardLayout;
using cantovela::host::RoutedSurface;
using cantovela::host::VisualizerRouting;

constexpr auto WAIT = std::chrono::seconds(10);

class BenchSurface final : public RoutedSurface {
  public:
    BenchSurface() : queue_(plat::dispatch::Queue::create("bench-surface")) {}
    std::shared_ptr<plat::dispatch::Queue> queue() const override { return queue_; }
    void applyRouting(bool showsSpectrum, const std::optional<DesktopCardLayout>& layout) override {
        shows = showsSpectrum;
        this->layout = layout;
        applied.fetch_add(1, std::memory_order_relaxed);
    }

    const plat::Uuid id = plat::Uuid::random();
    bool shows = false;
    std::optional<DesktopCardLayout> layout;
    std::atomic<std::size_t> applied{0};

  private:
    std::shared_ptr<plat::dispatch::Queue> queue_;
};

// A server, a routing and n surfaces on displays 1...n, connected and settled.
class Rig {
  public:
    explicit Rig(std::uint32_t n) {
        std::string pattern = "/tmp/routing-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        dir_ = pattern;
        sim::ControlServer::Options serverOptions;
        serverOptions.socket_path = dir_ / "ipc" / "c.sock";
        serverOptions.script.generate_beyond = false;
        serverOptions.max_recorded = 8; // records are copied on every send: keep them short
        auto server = sim::ControlServer::start(serverOptions);
        if (!server) return;
        server_ = std::move(server).value();

        VisualizerRouting::Options options;
        options.socketPath = [path = serverOptions.socket_path]() -> plat::Result<std::filesystem::path> {
            return path;
        };
        options.socket.peerCheck = cantovela::testing::sameUserPeer();
        routing_ = std::make_unique<VisualizerRouting>(options);
        for (std::uint32_t d = 1; d <= n; ++d) {
            auto s = std::make_shared<BenchSurface>();
            routing_->registerSurface(s->id, d, false, cantovela::host::routingDidApply(s));
            routing_->markReady(s->id);
            surfaces_.push_back(std::move(s));
        }
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::uint64_t generation = routing_->snapshot().generation;
            const auto records = server_->connections();
            if (!records.empty() && records[0].latest_surfaces &&
                records[0].latest_surfaces->generation == generation) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~Rig() {
        routing_.reset(); // the system sleeper: at most one pause
        server_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    bool ready() const { return ready_; }

    // Sends one assignment and waits for its acknowledgement.
    bool assign(const sim::AssignmentStep& step, std::size_t acknowledged) {
        if (!server_->send_assignment(0, step)) return false;
        return server_->wait_until(
            [&](const auto& rs) { return !rs.empty() && rs[0].acknowledgement_count > acknowledged; }, WAIT);
    }

    const std::vector<std::shared_ptr<BenchSurface>>& surfaces() const { return surfaces_; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<sim::ControlServer> server_;
    std::unique_ptr<VisualizerRouting> routing_;
    std::vector<std::shared_ptr<BenchSurface>> surfaces_;
    bool ready_ = false;
};

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

void BM_AssignmentToAcknowledgement(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    Rig rig(n);
    if (!rig.ready()) {
        state.SkipWithError("the routing did not connect");
        return;
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t acknowledged = 0;
    sim::AssignmentStep step;
    for (auto _ : state) {
        step.layouts.clear();
        const float x = acknowledged % 2 == 0 ? 0.25f : 0.75f;
        for (std::uint32_t d = 1; d <= n; ++d)
            step.layouts.push_back(sim::CardLayoutRecord{d, {x, 0.25f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f}});
        const auto start = std::chrono::steady_clock::now();
        if (!rig.assign(step, acknowledged)) {
            state.SkipWithError("no acknowledgement");
            return;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ++acknowledged;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    for (const auto& s : rig.surfaces()) {
        if (s->applied.load() != acknowledged + 1 || !s->shows || !s->layout) {
            state.SkipWithError("a surface missed an assignment");
            return;
        }
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["surfaces"] = n;
}

BENCHMARK(BM_AssignmentToAcknowledgement)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
