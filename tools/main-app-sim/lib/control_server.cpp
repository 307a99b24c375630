#include "main-app-sim/lib/control_server.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "native-runtime/wallpaper-ipc/byte_order.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::main_app_sim {
namespace {

using wallpaper_wire::load_u16;
using wallpaper_wire::load_u32;
using wallpaper_wire::load_u64;

constexpr std::array<std::uint8_t, 6> FRAME_PREFIX = {'T', 'G', 'C', '1', 6, 0};
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t MAX_PAYLOAD = 4096;
constexpr std::chrono::seconds SEND_TIMEOUT{2};

bool same_user(int socket) {
    const auto credentials = plat::net::peerCredentials(socket);
    return credentials && credentials->uid == ::geteuid();
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f32(std::vector<std::uint8_t>& out, float v) {
    put_u32(out, std::bit_cast<std::uint32_t>(v));
}

std::vector<std::uint8_t> frame_bytes(std::uint16_t kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(FRAME_PREFIX.begin(), FRAME_PREFIX.end());
    out.push_back(static_cast<std::uint8_t>(kind));
    out.push_back(static_cast<std::uint8_t>(kind >> 8));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Frame {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

enum class ReadStatus { ok, closed, malformed, failed };
ReadStatus status_of(const plat::Error& error);

// One whole frame, blocking as the socket's receive time-out allows.
ReadStatus read_frame(int fd, Frame& frame) {
    std::array<std::uint8_t, HEADER_SIZE> header{};
    if (auto r = plat::net::readExact(fd, header); !r) return status_of(r.error());
    if (!std::equal(FRAME_PREFIX.begin(), FRAME_PREFIX.end(), header.begin())) return ReadStatus::malformed;
    const std::uint32_t length = load_u32(header.data() + 8);
    if (length > MAX_PAYLOAD) return ReadStatus::malformed;
    frame.kind = load_u16(header.data() + 6);
    frame.payload.assign(length, 0);
    if (auto r = plat::net::readExact(fd, frame.payload); !r) return status_of(r.error());
    return ReadStatus::ok;
}

// notBefore as a signed wall time, for comparing with hello times.
std::int64_t signed_ns(std::uint64_t ns) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX));
}

ReadStatus status_of(const plat::Error& error) {
    if (error.domain == plat::net::kErrorDomain) return ReadStatus::closed;
    const int err = plat::net::systemErrorNumber(error);
    return err == ECONNRESET || err == EPIPE ? ReadStatus::closed : ReadStatus::failed;
}

std::string kind_text(std::uint16_t kind) {
    return "unexpected kind " + std::to_string(kind);
}

} // namespace

// ---- Payloads -------------------------------------------------------------

std::vector<std::uint8_t> encode_welcome(std::uint64_t session, std::uint64_t connection) {
    std::vector<std::uint8_t> out;
    put_u64(out, session);
    put_u64(out, connection);
    return out;
}

std::vector<std::uint8_t> encode_assignment(const AssignmentStep& step, std::uint64_t session,
                                            std::uint64_t connection, std::uint64_t revision,
                                            std::uint64_t generation, const SurfacesMessage* latest) {
    if (step.payload) return *step.payload;
    std::vector<std::uint8_t> out;
    put_u64(out, step.session.value_or(session));
    put_u64(out, step.connection.value_or(connection));
    put_u64(out, revision);
    put_u64(out, generation);
    put_u64(out, step.topology);
    put_u32(out, step.declared_count.value_or(static_cast<std::uint32_t>(step.hidden.size())));
    for (const HiddenDisplay& h : step.hidden) {
        put_u32(out, h.display);
        put_u64(out, h.value);
    }
    std::vector<CardLayoutRecord> layouts = step.layouts;
    if (step.layouts_for_surfaces && latest) {
        for (const SurfaceEntry& e : latest->entries) {
            if (e.display == 0) continue;
            const bool present = std::any_of(layouts.begin(), layouts.end(), [&](const CardLayoutRecord& r) {
                return r.display == e.display;
            });
            if (!present && layouts.size() < 64) layouts.push_back(generated_layout(e.display));
        }
    }
    for (const CardLayoutRecord& r : layouts) {
        put_u32(out, r.display);
        for (float v : r.values)
            put_f32(out, v);
    }
    out.insert(out.end(), step.trailing.begin(), step.trailing.end());
    return out;
}

std::vector<std::uint8_t> encode_readiness_reply(bool ready, std::span<const Token> tokens) {
    std::vector<std::uint8_t> out;
    out.push_back(ready ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(tokens.size()));
    out.push_back(static_cast<std::uint8_t>(tokens.size() >> 8));
    for (const Token& t : tokens)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

std::optional<ControlHello> decode_hello(std::span<const std::uint8_t> payload) {
    if (payload.size() != 35 || payload[0] > 1) return std::nullopt;
    ControlHello hello;
    hello.flag = payload[0];
    std::copy_n(payload.begin() + 1, 32, hello.build.begin());
    hello.protocol_version = load_u16(payload.data() + 33);
    return hello;
}

std::optional<SurfacesMessage> decode_surfaces(std::span<const std::uint8_t> payload) {
    if (payload.size() < 8 || (payload.size() - 8) % 13 != 0) return std::nullopt;
    SurfacesMessage m;
    m.generation = load_u64(payload.data());
    for (std::size_t at = 8; at < payload.size(); at += 13) {
        if (payload[at + 4] > 1) return std::nullopt;
        m.entries.push_back(
            {load_u32(payload.data() + at), payload[at + 4] == 1, load_u64(payload.data() + at + 5)});
    }
    return m;
}

std::optional<TopologyMessage> decode_topology(std::span<const std::uint8_t> payload) {
    if (payload.size() < 40 || (payload.size() - 40) % 37 != 0) return std::nullopt;
    const std::uint8_t* p = payload.data();
    TopologyMessage m{load_u64(p), load_u64(p + 8), load_u64(p + 16), load_u64(p + 24), load_u64(p + 32), {}};
    for (std::size_t at = 40; at < payload.size(); at += 37) {
        const std::uint8_t* r = p + at;
        if (r[36] > 1) return std::nullopt;
        m.displays.push_back({load_u32(r), wallpaper_wire::load_f32(r + 4), wallpaper_wire::load_f32(r + 8),
                              wallpaper_wire::load_f32(r + 12), wallpaper_wire::load_f32(r + 16),
                              wallpaper_wire::load_f32(r + 20), wallpaper_wire::load_f32(r + 24),
                              load_u64(r + 28), r[36] == 1});
    }
    return m;
}

std::optional<AcknowledgementMessage> decode_acknowledgement(std::span<const std::uint8_t> payload) {
    if (payload.size() != 32) return std::nullopt;
    const std::uint8_t* p = payload.data();
    return AcknowledgementMessage{load_u64(p), load_u64(p + 8), load_u64(p + 16), load_u64(p + 24)};
}

std::optional<ReadinessQueryMessage> decode_readiness_query(std::uint16_t kind,
                                                            std::span<const std::uint8_t> payload) {
    const bool with_revision = kind == control_kind::READINESS_QUERY_WITH_REVISION;
    if (!with_revision && kind != control_kind::READINESS_QUERY) return std::nullopt;
    const std::size_t fixed = with_revision ? 16 : 8;
    if (payload.size() < fixed || (payload.size() - fixed) % 4 != 0) return std::nullopt;
    ReadinessQueryMessage q;
    q.kind = kind;
    q.not_before_ns = load_u64(payload.data());
    if (with_revision) q.revision = load_u64(payload.data() + 8);
    for (std::size_t at = fixed; at < payload.size(); at += 4)
        q.displays.push_back(load_u32(payload.data() + at));
    return q;
}

plat::Result<std::filesystem::path> control_socket_path() {
    const auto container = plat::machine::appGroupContainerUrl(wallpaper_ipc::APP_GROUP);
    const auto directory = container ? container->fileSystemPath() : std::nullopt;
    if (!directory) return plat::Error::posix(EACCES, "App Group container unavailable");
    return *directory / "ipc/c.sock";
}

// ---- Connection -------------------------------------------------------------

class ControlServer::Connection {
  public:
    Connection(std::size_t index, plat::UniqueFd fd) : index_(index), fd_(std::move(fd)) {}

    std::size_t index() const { return index_; }
    int fd() const { return fd_.get(); }

    bool send(std::uint16_t kind, std::span<const std::uint8_t> payload) {
        return send_raw(frame_bytes(kind, payload));
    }
    bool send_raw(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(writes_);
        return static_cast<bool>(plat::net::sendAll(fd_.get(), bytes));
    }
    void shut_down() { (void)plat::net::shutdownBoth(fd_.get()); }

    std::uint64_t next_revision() { return ++revision_; }

    std::atomic<bool> reader_done{false};
    std::atomic<bool> done{false};

  private:
    std::size_t index_;
    plat::UniqueFd fd_;
    std::mutex writes_;
    std::atomic<std::uint64_t> revision_{0};
};

// ---- Server -------------------------------------------------------------------

ControlServer::ControlServer(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : plat::systemClock()) {
    if (!options_.client_check) options_.client_check = same_user;
    session_ = options_.session;
    if (session_ == 0)
        session_ = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                   static_cast<std::uint64_t>(clock_.monotonicNanoseconds()) ^ 0x5e55'0000'0000'0001ull;
    if (session_ == 0) session_ = 1;
}

plat::Result<std::unique_ptr<ControlServer>> ControlServer::start(Options options) {
    std::unique_ptr<ControlServer> server(new ControlServer(std::move(options)));
    auto listener = SocketListener::open(server->options_.socket_path);
    if (!listener) return listener.error();
    server->listener_ = std::move(listener).value();
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

ControlServer::~ControlServer() {
    stop();
}

void ControlServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            for (const auto& c : open_)
                c->shut_down();
            listener_.wake();
        }
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    reap(true);
    listener_.close();
}

bool ControlServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::vector<ControlConnectionRecord> ControlServer::connections() const {
    std::lock_guard lock(mutex_);
    return records_;
}

ControlConnectionRecord ControlServer::connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index] : ControlConnectionRecord{};
}

bool ControlServer::wait_until(
    const std::function<bool(const std::vector<ControlConnectionRecord>&)>& predicate,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
}

bool ControlServer::permits(std::uint64_t session, std::uint64_t connection) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const ControlConnectionRecord& r) {
        return r.renderer() && r.welcomed && !r.finished && r.session == session &&
               r.connection == connection;
    });
}

void ControlServer::update(std::size_t index, const std::function<void(ControlConnectionRecord&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(records_.at(index));
    }
    changed_.notify_all();
}

void ControlServer::reap(bool all) {
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> finished;
    {
        std::lock_guard lock(threads_mutex_);
        auto split = std::partition(threads_.begin(), threads_.end(),
                                    [&](const auto& entry) { return !(all || entry.first->done.load()); });
        std::move(split, threads_.end(), std::back_inserter(finished));
        threads_.erase(split, threads_.end());
    }
    for (auto& [connection, thread] : finished)
        if (thread.joinable()) thread.join();
}

void ControlServer::serve() {
    std::size_t index = 0;
    for (;;) {
        std::optional<plat::UniqueFd> client = listener_.accept();
        if (!client || stopping()) return;
        if (!client->valid()) continue;
        reap(false);
        auto connection = std::make_shared<Connection>(index, std::move(*client));
        bool admitted = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            ControlConnectionRecord record;
            record.index = index;
            record.client =
                plat::net::peerCredentials(connection->fd()).valueOr(plat::net::PeerCredentials{});
            if (open_.size() < options_.max_connections) {
                open_.push_back(connection);
                admitted = true;
            } else {
                record.failure = "too many connections";
                record.closed_by_server = true;
                record.finished = true;
            }
            records_.push_back(std::move(record));
        }
        changed_.notify_all();
        ++index;
        if (!admitted) continue;
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back(connection, std::thread([this, connection] { run(connection); }));
    }
}

void ControlServer::run(std::shared_ptr<Connection> connection) {
    const std::size_t index = connection->index();
    const int fd = connection->fd();
    std::thread reader;
    struct Finish {
        ControlServer& server;
        std::shared_ptr<Connection>& connection;
        std::thread& reader;
        ~Finish() {
            connection->shut_down();
            if (reader.joinable()) reader.join();
            {
                std::lock_guard lock(server.mutex_);
                server.records_.at(connection->index()).finished = true;
                std::erase(server.open_, connection);
            }
            server.changed_.notify_all();
            connection->done = true;
        }
    } finish{*this, connection, reader};
    auto fail = [&](std::string text) {
        update(index, [&](ControlConnectionRecord& r) {
            if (r.failure.empty()) r.failure = std::move(text);
        });
    };
    auto closed_by_client = [&] {
        if (!stopping())
            update(index, [](ControlConnectionRecord& r) {
                if (!r.closed_by_server) r.closed_by_client = true;
            });
    };
    auto settle = [&](ReadStatus status, const char* what) {
        if (status == ReadStatus::closed) return closed_by_client();
        if (status == ReadStatus::malformed) return fail(std::string("malformed frame ") + what);
        if (!stopping()) fail(std::string("receive failed ") + what);
    };

    if (!options_.client_check(fd)) {
        update(index, [](ControlConnectionRecord& r) { r.client_rejected = true; });
        return;
    }
    std::optional<Token> token;
    if (auto t = plat::identity::auditTokenForPeer(fd)) token = t->bytes();
    (void)plat::net::setSendTimeout(fd, SEND_TIMEOUT);

    // The hello, within its time-out.
    (void)plat::net::setReceiveTimeout(fd, options_.hello_timeout);
    Frame frame;
    if (const ReadStatus s = read_frame(fd, frame); s != ReadStatus::ok) return settle(s, "instead of hello");
    if (frame.kind != control_kind::HELLO) return fail(kind_text(frame.kind) + " instead of hello");
    const std::optional<ControlHello> hello = decode_hello(frame.payload);
    if (!hello) return fail("malformed hello");

    const std::uint64_t session = session_;
    const std::uint64_t connection_number = index + 1;
    WelcomeSpec welcome;
    std::optional<std::size_t> renderer_ordinal;
    {
        std::lock_guard lock(mutex_);
        if (index < options_.script.welcomes.size()) welcome = options_.script.welcomes[index];
        if (hello->renderer()) renderer_ordinal = renderer_count_++;
    }
    const bool normal_welcome =
        !welcome.silent && !welcome.close && !welcome.kind && !welcome.length && !welcome.payload;
    update(index, [&](ControlConnectionRecord& r) {
        r.token = token;
        r.hello = *hello;
        r.hello_wall_ns = clock_.wallNanoseconds();
        r.session = session;
        r.connection = connection_number;
    });

    if (welcome.close) {
        update(index, [](ControlConnectionRecord& r) { r.closed_by_server = true; });
        return;
    }
    (void)plat::net::setReceiveTimeout(fd, std::chrono::microseconds(0));
    if (!welcome.silent) {
        std::vector<std::uint8_t> payload =
            welcome.payload.value_or(encode_welcome(session, connection_number));
        if (welcome.length) payload.resize(*welcome.length, 0);
        // A renderer counts as welcomed before the bytes leave, so that a
        // client that connects to the data socket right away finds its permit.
        if (normal_welcome) update(index, [](ControlConnectionRecord& r) { r.welcomed = true; });
        if (!connection->send(welcome.kind.value_or(control_kind::WELCOME), payload)) {
            update(index, [](ControlConnectionRecord& r) { r.welcomed = false; });
            return fail("welcome not sent");
        }
    }

    if (welcome.silent || !hello->renderer()) {
        // Host tool: queries and replies, one at a time. A silent welcome only
        // records until the client goes.
        for (;;) {
            if (const ReadStatus s = read_frame(fd, frame); s != ReadStatus::ok) return settle(s, "");
            if (welcome.silent) continue;
            const auto query = decode_readiness_query(frame.kind, frame.payload);
            if (!query) {
                if (frame.kind == control_kind::READINESS_QUERY ||
                    frame.kind == control_kind::READINESS_QUERY_WITH_REVISION)
                    return fail("malformed readiness query");
                return fail(kind_text(frame.kind));
            }
            ReadinessReplySpec plan;
            {
                std::lock_guard lock(mutex_);
                const auto& list = options_.script.readiness;
                if (!list.empty()) plan = list[std::min(readiness_index_, list.size() - 1)];
                ++readiness_index_;
            }
            ReadinessReplySent sent;
            const std::vector<std::uint8_t> reply = readiness_reply(plan, *query, sent);
            update(index, [&](ControlConnectionRecord& r) {
                r.queries.push_back(*query);
                r.replies.push_back(sent);
                if (plan.mode == ReadinessMode::close) r.closed_by_server = true;
            });
            if (plan.mode == ReadinessMode::close) return;
            if (sent.sent && !connection->send(sent.kind, reply)) return fail("reply not sent");
        }
    }

    // Renderer: a reader records what the client sends while the steps play.
    reader = std::thread([this, connection, index] {
        const int rfd = connection->fd();
        const std::size_t cap = options_.max_recorded;
        Frame f;
        for (;;) {
            const ReadStatus s = read_frame(rfd, f);
            std::string failure;
            if (s == ReadStatus::ok) {
                if (f.kind == control_kind::SURFACES) {
                    if (auto m = decode_surfaces(f.payload)) {
                        m->received_wall_ns = clock_.wallNanoseconds();
                        update(index, [&](ControlConnectionRecord& r) {
                            if (r.surfaces.size() < cap) r.surfaces.push_back(*m);
                            r.latest_surfaces = std::move(*m);
                            ++r.surfaces_count;
                        });
                        continue;
                    }
                    failure = "malformed surfaces";
                } else if (f.kind == control_kind::TOPOLOGY) {
                    if (auto m = decode_topology(f.payload)) {
                        update(index, [&](ControlConnectionRecord& r) {
                            if (r.topologies.size() < cap) r.topologies.push_back(std::move(*m));
                            ++r.topology_count;
                        });
                        continue;
                    }
                    failure = "malformed topology";
                } else if (f.kind == control_kind::ACKNOWLEDGEMENT) {
                    if (auto m = decode_acknowledgement(f.payload)) {
                        const std::int64_t at = clock_.monotonicNanoseconds();
                        update(index, [&](ControlConnectionRecord& r) {
                            if (r.acknowledgements.size() < cap) {
                                r.acknowledgements.push_back(*m);
                                r.acknowledgement_received_ns.push_back(at);
                            }
                            ++r.acknowledgement_count;
                        });
                        continue;
                    }
                    failure = "malformed acknowledgement";
                } else {
                    failure = kind_text(f.kind);
                }
            } else if (s == ReadStatus::closed) {
                if (!stopping())
                    update(index, [](ControlConnectionRecord& r) {
                        if (!r.closed_by_server) r.closed_by_client = true;
                    });
            } else if (s == ReadStatus::malformed) {
                failure = "malformed frame";
            } else if (!stopping()) {
                failure = "receive failed";
            }
            if (!failure.empty())
                update(index, [&](ControlConnectionRecord& r) {
                    if (r.failure.empty()) r.failure = failure;
                });
            connection->shut_down();
            {
                // Under the lock, so that a waiter cannot miss it.
                std::lock_guard lock(mutex_);
                connection->reader_done = true;
            }
            changed_.notify_all();
            return;
        }
    });

    // Waits until predicate holds, the client is gone or the server stops;
    // true only when predicate holds.
    auto wait_for = [&](const std::function<bool(const ControlConnectionRecord&)>& predicate,
                        std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock lock(mutex_);
        auto done = [&] { return stopping_ || connection->reader_done || predicate(records_.at(index)); };
        if (timeout)
            changed_.wait_for(lock, *timeout, done);
        else
            changed_.wait(lock, done);
        return !stopping_ && predicate(records_.at(index));
    };

    const RendererScript* steps = nullptr;
    if (*renderer_ordinal < options_.script.renderers.size())
        steps = &options_.script.renderers[*renderer_ordinal];
    if (steps) {
        for (const ControlStep& step : *steps) {
            if (stopping() || connection->reader_done) break;
            if (const auto* a = std::get_if<AssignmentStep>(&step)) {
                if (!assign(*connection, *a)) return fail("assignment not sent");
            } else if (const auto* w = std::get_if<AwaitMessages>(&step)) {
                const bool ok = wait_for(
                    [&](const ControlConnectionRecord& r) {
                        switch (w->what) {
                        case AwaitMessages::What::surfaces:
                            return r.surfaces_count >= w->count;
                        case AwaitMessages::What::acknowledgements:
                            return r.acknowledgement_count >= w->count;
                        case AwaitMessages::What::topologies:
                            return r.topology_count >= w->count;
                        }
                        return false;
                    },
                    options_.await_timeout);
                if (!ok) {
                    if (!stopping() && !connection->reader_done) fail("timed out waiting for the client");
                    return;
                }
            } else if (const auto* f = std::get_if<ControlFrame>(&step)) {
                if (!connection->send(f->kind, f->payload)) return fail("frame not sent");
            } else if (const auto* raw = std::get_if<RawBytes>(&step)) {
                if (!connection->send_raw(raw->bytes)) return fail("bytes not sent");
            } else if (const auto* p = std::get_if<Pause>(&step)) {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, p->duration, [&] { return stopping_; });
            } else {
                update(index, [](ControlConnectionRecord& r) { r.closed_by_server = true; });
                return;
            }
        }
    } else if (options_.script.generate_beyond) {
        // Every surfaces message is answered with an assignment for it:
        // spectrum on every display, a card layout per display.
        std::size_t answered = 0;
        for (;;) {
            if (!wait_for([&](const ControlConnectionRecord& r) { return r.surfaces_count > answered; },
                          std::nullopt))
                break;
            {
                std::lock_guard lock(mutex_);
                answered = records_.at(index).surfaces_count;
            }
            AssignmentStep step;
            step.layouts_for_surfaces = true;
            if (!assign(*connection, step)) return fail("assignment not sent");
        }
    }
    // Hold the connection, recording, until the client or the server ends it.
    wait_for([](const ControlConnectionRecord&) { return false; }, std::nullopt);
}

std::vector<Token> ControlServer::renderer_tokens(const ReadinessQueryMessage* query) const {
    // mutex_ held by the caller.
    std::vector<Token> tokens;
    for (const ControlConnectionRecord& r : records_) {
        if (!r.renderer() || !r.welcomed || r.finished || !r.token) continue;
        if (query && r.hello_wall_ns < signed_ns(query->not_before_ns)) continue;
        if (std::find(tokens.begin(), tokens.end(), *r.token) == tokens.end()) tokens.push_back(*r.token);
    }
    return tokens;
}

std::vector<std::uint8_t> ControlServer::readiness_reply(const ReadinessReplySpec& plan,
                                                         const ReadinessQueryMessage& query,
                                                         ReadinessReplySent& sent) const {
    sent.mode = plan.mode;
    sent.kind = plan.kind.value_or(control_kind::READINESS_REPLY);
    sent.sent = plan.mode != ReadinessMode::silent && plan.mode != ReadinessMode::close;
    std::vector<std::uint8_t> payload;
    if (plan.payload) {
        payload = *plan.payload;
    } else {
        std::lock_guard lock(mutex_);
        switch (plan.mode) {
        case ReadinessMode::ready: {
            std::vector<Token> tokens = plan.tokens.value_or(renderer_tokens(nullptr));
            payload = encode_readiness_reply(true, tokens);
            break;
        }
        case ReadinessMode::automatic: {
            // Ready when every renderer that connected since notBefore has
            // ready surfaces, every asked display has a ready surface, and
            // (with a revision) those surfaces show that background revision.
            std::vector<Token> tokens;
            bool ready = true;
            std::vector<SurfaceEntry> ready_entries;
            for (const ControlConnectionRecord& r : records_) {
                if (!r.renderer() || !r.welcomed || r.finished || !r.token) continue;
                if (r.hello_wall_ns < signed_ns(query.not_before_ns)) continue;
                bool any = false;
                if (r.latest_surfaces)
                    for (const SurfaceEntry& e : r.latest_surfaces->entries)
                        if (e.ready) {
                            any = true;
                            ready_entries.push_back(e);
                        }
                ready = ready && any;
                if (std::find(tokens.begin(), tokens.end(), *r.token) == tokens.end())
                    tokens.push_back(*r.token);
            }
            ready = ready && !tokens.empty() && tokens.size() <= 16;
            for (std::uint32_t display : query.displays)
                ready = ready && std::any_of(ready_entries.begin(), ready_entries.end(),
                                             [&](const SurfaceEntry& e) { return e.display == display; });
            if (query.revision)
                for (const SurfaceEntry& e : ready_entries) {
                    const bool asked = query.displays.empty() ||
                                       std::find(query.displays.begin(), query.displays.end(), e.display) !=
                                           query.displays.end();
                    if (asked && e.background != *query.revision) ready = false;
                }
            payload = ready ? encode_readiness_reply(true, tokens) : encode_readiness_reply(false, {});
            break;
        }
        case ReadinessMode::pending:
            payload = encode_readiness_reply(false, {});
            break;
        case ReadinessMode::malformed:
            payload = {1, 1, 0};
            break;
        case ReadinessMode::silent:
        case ReadinessMode::close:
            break;
        }
    }
    if (sent.sent) sent.payload = payload;
    return payload;
}

bool ControlServer::assign(Connection& connection, const AssignmentStep& step) {
    const std::size_t index = connection.index();
    std::optional<SurfacesMessage> latest;
    std::uint64_t session = 0, number = 0;
    {
        std::lock_guard lock(mutex_);
        latest = records_.at(index).latest_surfaces;
        session = records_[index].session;
        number = records_[index].connection;
    }
    const std::uint64_t revision = step.revision.value_or(connection.next_revision());
    const std::uint64_t generation = step.generation.value_or(
        (latest ? latest->generation : 0) + static_cast<std::uint64_t>(step.generation_offset));
    const auto payload =
        encode_assignment(step, session, number, revision, generation, latest ? &*latest : nullptr);
    if (options_.on_assignment_sent) options_.on_assignment_sent(index, revision);
    const std::int64_t at = clock_.monotonicNanoseconds();
    if (!connection.send(control_kind::ASSIGNMENT, payload)) return false;
    update(index, [&](ControlConnectionRecord& r) {
        if (r.assignments.size() < options_.max_recorded)
            r.assignments.push_back({revision, generation, step.topology, payload.size(), at});
    });
    return true;
}

std::shared_ptr<ControlServer::Connection> ControlServer::open_connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : open_)
        if (c->index() == index) return c;
    return nullptr;
}

bool ControlServer::send_assignment(std::size_t index, const AssignmentStep& step) {
    const auto connection = open_connection(index);
    if (!connection || !this->connection(index).renderer()) return false;
    return assign(*connection, step);
}

bool ControlServer::send_frame(std::size_t index, std::uint16_t kind, std::span<const std::uint8_t> payload) {
    const auto connection = open_connection(index);
    return connection && connection->send(kind, payload);
}

} // namespace cantovela::main_app_sim
