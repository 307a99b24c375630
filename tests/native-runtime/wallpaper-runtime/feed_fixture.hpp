#pragma once
// A feed and a data server on a real socket in a temporary folder, sharing a
// manual clock. The feed's pauses between attempts and the server's pause
// steps wait at gates that the test opens, so no test waits in real time
// except on purpose.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/script.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/net/unix_socket.hpp"
#include "support/gate_sleeper.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::wallpaper_runtime::testing {

using namespace std::chrono_literals;
namespace sim = main_app_sim;
namespace wire = wallpaper_wire;

inline constexpr auto WAIT = 10s; // upper bound for anything awaited

using cantovela::testing::GateSleeper;

// Every failure the feed reports, with the feed error right after it.
class FailureLog {
  public:
    struct Entry {
        plat::Error error;
        std::int32_t feed_error;
    };
    void add(const plat::Error& e, std::int32_t feed_error) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({e, feed_error});
        }
        changed_.notify_all();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = WAIT) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The description of failure i ("" when there is none).
    std::string text(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return i < entries_.size() ? entries_[i].error.description : std::string();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

inline Identity token_of(std::uint8_t fill) {
    Identity t;
    t.fill(fill);
    return t;
}

// A frame as copy_frame hands it out.
struct Copied {
    std::uint64_t sequence = 0;
    wire::FrameValues values{};
    double mirror_reserve = -1;
};

// A delivery with a payload and revision.
inline sim::Delivery delivery(std::uint64_t sequence, std::uint64_t revision, std::string payload = {}) {
    sim::Delivery d;
    d.sequence = sequence;
    d.revision = revision;
    d.payload = std::move(payload);
    return d;
}

inline sim::Step pause_step() {
    return sim::Pause{1ms};
}

// A wall clock that moves on by `step` at every reading (the monotonic clock
// stands still): the n-th reading is base + n * step.
class SteppingWallClock final : public plat::Clock {
  public:
    SteppingWallClock(std::int64_t base_ns, std::chrono::nanoseconds step)
        : base_(base_ns), step_(step.count()) {}
    std::int64_t wallNanoseconds() const override { return base_ + step_ * reads_.fetch_add(1); }
    std::int64_t monotonicNanoseconds() const override { return 1'000'000'000'000; }

  private:
    std::int64_t base_;
    std::int64_t step_;
    mutable std::atomic<std::int64_t> reads_{0};
};

// One feed, one server, their clock and gates, and a temporary folder.
class FeedRig {
  public:
    static constexpr std::uint64_t SESSION = 11;
    static constexpr std::uint64_t CONNECTION = 22;

    FeedRig() { socket_ = dir_ / "d.sock"; }

    ~FeedRig() {
        feed_gate_.open();
        server_gate_.open();
        feed_.reset();
        server_.reset();
    }

    FeedRig(const FeedRig&) = delete;
    FeedRig& operator=(const FeedRig&) = delete;

    bool start_server(std::vector<sim::Script> scripts) {
        sim::DataServer::Options options;
        options.socket_path = socket_;
        options.source_for = sim::scripted(std::move(scripts));
        options.clock = &clock_;
        options.sleeper = &server_gate_;
        auto server = sim::DataServer::start(std::move(options));
        if (!server) {
            ADD_FAILURE() << server.error().debugDescription();
            return false;
        }
        server_ = std::move(server).value();
        return true;
    }

    // Options for a feed on the rig's socket, clock and gate.
    FeedOptions feed_options() {
        FeedOptions options;
        options.clock = &clock_;
        options.sleeper = &feed_gate_;
        options.socket_path = [this]() -> plat::Result<std::filesystem::path> { return socket_; };
        options.peer_check = [this](int socket, Identity& token) -> std::int32_t {
            const auto peer = plat::net::peerCredentials(socket);
            if (!peer || peer->uid != ::geteuid()) return -1;
            if (peer_verdict_ != 0) return peer_verdict_;
            token = server_token_;
            return 0;
        };
        options.on_failure = [this](const plat::Error& e, std::int32_t error) { failures_.add(e, error); };
        // Long enough never to end a connection unless a test means it to.
        options.receive_timeout = std::chrono::seconds(60);
        return options;
    }

    // The rig's feed, made on first use with feed_options().
    Feed& feed() {
        if (!feed_) feed_ = std::make_unique<Feed>(feed_options());
        return *feed_;
    }
    void make_feed(FeedOptions options) { feed_ = std::make_unique<Feed>(std::move(options)); }

    void grant(std::uint64_t connection = CONNECTION, Identity token = token_of(0xA5)) {
        feed().control_permit(token.data(), SESSION, connection);
    }
    void revoke() { feed().control_permit(nullptr, 0, 0); }

    bool wait_records(const std::function<bool(const std::vector<sim::ConnectionRecord>&)>& predicate) {
        return server_->wait_until(predicate, WAIT);
    }
    // Waits until connection `index` has `count` acknowledgements.
    bool wait_acks(std::size_t index, std::size_t count) {
        return wait_records(
            [&](const auto& rs) { return rs.size() > index && rs[index].ack_count >= count; });
    }
    // Waits until the client has closed connection `index`.
    bool wait_closed(std::size_t index) {
        return wait_records([&](const auto& rs) { return rs.size() > index && rs[index].closed_by_client; });
    }
    // Waits until the server is done with connection `index`.
    bool wait_finished(std::size_t index) {
        return wait_records([&](const auto& rs) { return rs.size() > index && rs[index].finished; });
    }
    sim::ConnectionRecord record(std::size_t index) const { return server_->connections().at(index); }

    std::optional<Copied> copy() {
        Copied c;
        if (!feed().copy_frame(&c.sequence, c.values.data(), c.values.size(), &c.mirror_reserve))
            return std::nullopt;
        return c;
    }

    // The current media, read as the receivers do.
    std::optional<std::string> media() {
        std::size_t length = 0;
        const std::uint64_t revision = feed().media_revision(&length);
        if (revision == 0) return std::nullopt;
        std::string out(length, '\0');
        if (!feed().copy_media(revision, reinterpret_cast<std::uint8_t*>(out.data()), out.size()))
            return std::nullopt;
        return out;
    }
    std::uint64_t media_revision() {
        std::size_t length = 0;
        return feed().media_revision(&length);
    }

    plat::ManualClock clock_;
    GateSleeper feed_gate_;
    GateSleeper server_gate_;
    FailureLog failures_;
    Identity server_token_ = token_of(0xA5);
    std::int32_t peer_verdict_ = 0;
    cantovela::testing::TempDir temp_{"feed"};
    const std::filesystem::path& dir_ = temp_.path();
    std::filesystem::path socket_;
    std::unique_ptr<sim::DataServer> server_;
    std::unique_ptr<Feed> feed_;
};

class FeedFixture : public ::testing::Test, public FeedRig {};

} // namespace cantovela::wallpaper_runtime::testing
