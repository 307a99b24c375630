#pragma once
// The main application's control socket server ("ipc/c.sock"): accepts any
// number of clients at once, checks each client, answers its hello with a
// welcome, and then either plays the display assignments for a renderer
// client (hello flag 0), recording its surfaces, topology and
// acknowledgements, or answers a host tool's readiness queries (flag 1) with
// the audit tokens of the renderer clients.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/control/control_frame.hpp"
#include "main-app-sim/lib/connection_log.hpp"
#include "main-app-sim/lib/listener.hpp"
#include "main-app-sim/lib/script.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::main_app_sim {

// An audit token or a renderer build identity.
using Token = control::ControlIdentity;

struct ControlHello {
    std::uint8_t flag = 0; // 0 renderer, 1 host tool
    Token build{};
    std::uint16_t protocol_version = 0;
    bool renderer() const { return flag == 0; }
};

struct SurfaceEntry {
    std::uint32_t display = 0;
    bool ready = false;
    std::uint64_t background = 0;
    friend bool operator==(const SurfaceEntry&, const SurfaceEntry&) = default;
};

struct SurfacesMessage {
    std::uint64_t generation = 0;
    std::vector<SurfaceEntry> entries;
    std::int64_t received_wall_ns = 0;
};

struct PlacementRecord {
    std::uint32_t display = 0;
    float min_x = 0, min_y = 0, width = 0, height = 0;
    float canvas_width = 0, canvas_height = 0;
    std::uint64_t source = 0;
    bool dark_ink = false;
};

struct TopologyMessage {
    std::uint64_t session = 0, connection = 0, applied_revision = 0, generation = 0, topology = 0;
    std::vector<PlacementRecord> displays;
};

struct AcknowledgementMessage {
    std::uint64_t session = 0, connection = 0, revision = 0, generation = 0;
    friend bool operator==(const AcknowledgementMessage&, const AcknowledgementMessage&) = default;
};

struct AssignmentSent {
    std::uint64_t revision = 0, generation = 0, topology = 0;
    std::size_t payload_size = 0;
    std::int64_t sent_monotonic_ns = 0;
};

struct ReadinessQueryMessage {
    std::uint16_t kind = 0;
    std::uint64_t not_before_ns = 0;
    std::optional<std::uint64_t> revision; // kind 10 only
    std::vector<std::uint32_t> displays;
};

struct ReadinessReplySent {
    ReadinessMode mode = ReadinessMode::automatic; // as scripted
    bool sent = false;                             // false: silent or closed
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// What happened on one control connection.
struct ControlConnectionRecord {
    std::size_t index = 0;
    plat::net::PeerCredentials client;
    std::optional<Token> token; // the client's audit token
    bool client_rejected = false;
    std::optional<ControlHello> hello;
    std::int64_t hello_wall_ns = 0;
    // The welcome numbers this connection was given (also when the scripted
    // welcome sent something else).
    std::uint64_t session = 0, connection = 0;
    bool welcomed = false; // a normal welcome was sent

    // Renderer clients. The lists keep the first Options::max_recorded
    // messages; the counters count them all.
    std::vector<SurfacesMessage> surfaces;
    std::vector<TopologyMessage> topologies;
    std::vector<AcknowledgementMessage> acknowledgements;
    std::vector<AssignmentSent> assignments;
    // Monotonic time each recorded acknowledgement was read, in step with
    // acknowledgements.
    std::vector<std::int64_t> acknowledgement_received_ns;
    std::size_t surfaces_count = 0, topology_count = 0, acknowledgement_count = 0;
    std::optional<SurfacesMessage> latest_surfaces;

    // Host tool clients.
    std::vector<ReadinessQueryMessage> queries;
    std::vector<ReadinessReplySent> replies;

    bool closed_by_client = false;
    bool closed_by_server = false; // a Close step or a scripted close
    bool finished = false;
    std::string failure; // a malformed or unexpected message, or a failed send

    bool renderer() const { return hello && hello->renderer(); }
    bool host_tool() const { return hello && !hello->renderer(); }
    // A renderer that was welcomed normally and is still connected.
    bool open_renderer() const { return renderer() && welcomed && !finished; }
};

class ControlServer : public ConnectionLog<ControlConnectionRecord> {
  public:
    using ClientCheck = std::function<bool(int socket)>;

    struct Options {
        std::filesystem::path socket_path;
        ControlScript script; // default: generator and automatic readiness
        // Default: the client runs as this process's effective user.
        ClientCheck client_check;
        // Wall clock for hello times and notBefore; monotonic for send times.
        const plat::Clock* clock = nullptr;
        // The session number of every welcome; 0 picks one from the process.
        std::uint64_t session = 0;
        std::chrono::milliseconds hello_timeout{5000};
        // How long a scripted await waits before failing the connection.
        std::chrono::milliseconds await_timeout{5000};
        std::size_t max_connections = 64; // open at once; more are closed at once
        std::size_t max_recorded = 1 << 14;
        // Called on a connection's thread when an assignment is about to be
        // written, with the connection index and the revision.
        std::function<void(std::size_t index, std::uint64_t revision)> on_assignment_sent;
    };

    // Listens on the socket path (making its folder) and starts serving.
    static plat::Result<std::unique_ptr<ControlServer>> start(Options options);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Stops serving, ends every connection and removes the socket file.
    void stop();

    const std::filesystem::path& socket_path() const { return options_.socket_path; }
    std::uint64_t session() const { return session_; }
    ControlConnectionRecord connection(std::size_t index) const;

    // True when an open renderer connection was welcomed with these numbers:
    // what a data socket client's hello must echo.
    bool permits(std::uint64_t session, std::uint64_t connection) const;

    // Sends an assignment on an open renderer connection from outside the
    // script (tests); false when it is not open or the send fails.
    bool send_assignment(std::size_t index, const AssignmentStep& step);
    // Sends one frame as given on an open connection.
    bool send_frame(std::size_t index, std::uint16_t kind, std::span<const std::uint8_t> payload);

  private:
    class Connection;

    explicit ControlServer(Options options);
    void serve();
    void reap(bool all);
    void run(std::shared_ptr<Connection> connection);
    // Records what a renderer client sends until it stops or sends something
    // wrong, then shuts the connection down and marks its reader done.
    void read_renderer(Connection& connection);
    // The first failure of a connection is the one recorded.
    void record_failure(std::size_t index, std::string text);
    // The client ended the connection (unless the server did or is stopping).
    void record_client_close(std::size_t index);
    bool assign(Connection& connection, const AssignmentStep& step);
    std::shared_ptr<Connection> open_connection(std::size_t index) const;
    std::vector<std::uint8_t> readiness_reply(const ReadinessReplySpec& plan,
                                              const ReadinessQueryMessage& query,
                                              ReadinessReplySent& sent) const;
    // Open renderers with an audit token whose hello came no earlier than
    // not_before_ns (wall clock); mutex_ held.
    std::vector<const ControlConnectionRecord*> live_renderers(std::int64_t not_before_ns) const;

    Options options_;
    const plat::Clock& clock_;
    std::uint64_t session_ = 0;
    SocketListener listener_;

    std::vector<std::shared_ptr<Connection>> open_; // guarded by mutex_
    std::size_t renderer_count_ = 0;                // guarded by mutex_
    std::size_t readiness_index_ = 0;               // guarded by mutex_

    std::mutex threads_mutex_;
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> threads_;
    std::thread thread_;
};

// Payloads of the control messages as the server writes and reads them.
std::vector<std::uint8_t> encode_welcome(std::uint64_t session, std::uint64_t connection);
std::vector<std::uint8_t> encode_assignment(const AssignmentStep& step, std::uint64_t session,
                                            std::uint64_t connection, std::uint64_t revision,
                                            std::uint64_t generation, const SurfacesMessage* latest);
std::vector<std::uint8_t> encode_readiness_reply(bool ready, std::span<const Token> tokens);
std::optional<ControlHello> decode_hello(std::span<const std::uint8_t> payload);
std::optional<SurfacesMessage> decode_surfaces(std::span<const std::uint8_t> payload);
std::optional<TopologyMessage> decode_topology(std::span<const std::uint8_t> payload);
std::optional<AcknowledgementMessage> decode_acknowledgement(std::span<const std::uint8_t> payload);
std::optional<ReadinessQueryMessage> decode_readiness_query(std::uint16_t kind,
                                                            std::span<const std::uint8_t> payload);

} // namespace cantovela::main_app_sim
