#pragma once
// The main application's data socket server: accepts one client connection
// at a time, checks the client, reads its hello, plays the connection's steps
// and records what the client acknowledged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main-app-sim/lib/connection_log.hpp"
#include "main-app-sim/lib/listener.hpp"
#include "main-app-sim/lib/script.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::main_app_sim {

// What happened on one accepted connection.
struct ConnectionRecord {
    std::size_t index = 0; // 0 for the first connection
    plat::net::PeerCredentials client;
    bool client_rejected = false;
    std::optional<wire::FeedHello> hello;
    std::size_t deliveries_sent = 0;
    // Acknowledged sequence numbers in order (the first max_recorded_acks).
    std::vector<std::uint64_t> acks;
    std::size_t ack_count = 0;
    bool closed_by_client = false; // the client ended the stream
    bool closed_by_server = false; // a Close step
    bool finished = false;         // the server is done with the connection
    std::string failure;           // a server-side failure, if any
};

class DataServer : public ConnectionLog<ConnectionRecord> {
  public:
    // Whether to serve the client at the other end of a new connection.
    using ClientCheck = std::function<bool(int socket)>;
    // The steps for a connection, by its index and hello; null closes the
    // connection right after the hello.
    using SourceFactory =
        std::function<std::unique_ptr<StepSource>(std::size_t index, const wire::FeedHello&)>;

    struct Options {
        std::filesystem::path socket_path;
        SourceFactory source_for;
        // Default: the client runs as this process's effective user.
        ClientCheck client_check;
        // Stamps frames (wall clock) and times sends (monotonic). Null: the
        // system clocks.
        const plat::Clock* clock = nullptr;
        // Pause steps. Null: real time, cut short by stop(); an injected
        // sleeper must return for stop() to finish.
        plat::Sleeper* sleeper = nullptr;
        std::chrono::milliseconds hello_timeout{5000};
        std::chrono::milliseconds ack_timeout{5000};
        std::size_t max_recorded_acks = 1 << 16;
        // Called just before a delivery is written, with its sequence and the
        // monotonic time, on the server thread.
        std::function<void(std::uint64_t sequence, std::int64_t monotonic_ns)> on_delivery_sent;
    };

    // Listens on the socket path (making its folder) and starts serving.
    static plat::Result<std::unique_ptr<DataServer>> start(Options options);
    ~DataServer();
    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    // Stops serving, ends the current connection and removes the socket file.
    void stop();

    const std::filesystem::path& socket_path() const { return options_.socket_path; }

  private:
    class Session;

    explicit DataServer(Options options);
    void serve();
    void handle(plat::UniqueFd connection, std::size_t index);
    void pause(std::chrono::nanoseconds duration);

    Options options_;
    const plat::Clock& clock_;
    SocketListener listener_;
    int active_connection_ = -1; // guarded by mutex_

    std::thread thread_;
};

// Connection i plays scripts[i]; later connections are closed after their
// hello.
DataServer::SourceFactory scripted(std::vector<Script> scripts);

// The data socket in the app-group container ("<container>/ipc/d.sock").
plat::Result<std::filesystem::path> data_socket_path();

} // namespace cantovela::main_app_sim
