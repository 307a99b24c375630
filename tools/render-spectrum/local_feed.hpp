#pragma once
// A feed with a permit for a data server in this process, on a socket in a
// temporary folder, both on one manual clock: a frame handed to show() stays
// the feed's latest frame until the next one, however long drawing takes.
// Used by render-spectrum and the spectrum benchmark to give the renderer
// frames the way the extension gets them.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/script.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::tools {

class LocalFeed {
  public:
    static plat::Result<std::unique_ptr<LocalFeed>> start() {
        std::unique_ptr<LocalFeed> local(new LocalFeed());
        std::string pattern = "/tmp/cantovela-spectrum-XXXXXX";
        if (!::mkdtemp(pattern.data())) return plat::Error::posix(errno, "Cannot make a temporary folder");
        local->dir_ = pattern;
        local->socket_ = local->dir_ / "d.sock";

        main_app_sim::DataServer::Options options;
        options.socket_path = local->socket_;
        options.source_for = [steps = local->steps_](std::size_t, const wallpaper_wire::FeedHello&) {
            return steps->source();
        };
        options.clock = &local->clock_;
        auto server = main_app_sim::DataServer::start(std::move(options));
        if (!server) return server.error();
        local->server_ = std::move(server).value();

        wallpaper_runtime::FeedOptions feed;
        feed.clock = &local->clock_;
        feed.socket_path = [path = local->socket_]() -> plat::Result<std::filesystem::path> { return path; };
        feed.peer_check = [](int socket, wallpaper_runtime::Identity& token) -> std::int32_t {
            const auto peer = plat::net::peerCredentials(socket);
            if (!peer || peer->uid != ::geteuid()) return -1;
            token.fill(0x5A);
            return 0;
        };
        feed.receive_timeout = std::chrono::hours(1);
        local->feed_ = std::make_unique<wallpaper_runtime::Feed>(std::move(feed));
        wallpaper_runtime::Identity token;
        token.fill(0x5A);
        local->feed_->control_permit(token.data(), 1, 1);
        return local;
    }

    ~LocalFeed() {
        steps_->close();
        feed_.reset();
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    LocalFeed(const LocalFeed&) = delete;
    LocalFeed& operator=(const LocalFeed&) = delete;

    wallpaper_runtime::Feed& feed() { return *feed_; }

    // Sends the values (style as a wire code) as the next frame and waits
    // until the feed holds it; false when it did not arrive in time.
    bool show(const wallpaper_wire::FrameValues& values,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        main_app_sim::Delivery delivery;
        delivery.sequence = ++sequence_;
        delivery.revision = sequence_;
        delivery.values = values;
        delivery.payload = "{}";
        steps_->push(std::move(delivery));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto frame = feed_->latest_frame();
            if (frame && frame->sequence == sequence_) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

  private:
    LocalFeed() = default;

    plat::ManualClock clock_;
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::shared_ptr<main_app_sim::StepQueue> steps_ = main_app_sim::StepQueue::make();
    std::unique_ptr<main_app_sim::DataServer> server_;
    std::unique_ptr<wallpaper_runtime::Feed> feed_;
    std::uint64_t sequence_ = 0;
};

} // namespace cantovela::tools
