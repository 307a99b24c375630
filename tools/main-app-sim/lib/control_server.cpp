/*
 * Simulates the server end of the control protocol on a listening socket, plays scripted answers
 * and records what each client sends. start opens the listener and runs serve on its own thread.
 * serve accepts each client, appends one ControlConnectionRecord for it, and gives each admitted
 * client a run thread. run reads the hello and sends the scripted welcome. It then either answers
 * readiness queries one at a time for host tools, or plays a renderer's steps while a reader
 * thread records surfaces, topology and acknowledgement frames. Records, the open list and the
 * stop flag share mutex_, every change is signalled on changed_, and stop (also run by the
 * destructor) shuts the sockets before it joins serve and then every connection thread.
 */
#include "main-app-sim/lib/control_server.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unistd.h>

#include "platform/core/byte_order.hpp"
#include "platform/identity/audit_token.hpp"

namespace cantovela::main_app_sim {
namespace {

using control::appendUInt16;
using control::appendUInt32;
using control::appendUInt64;
using control::raw;
using Kind = control::ControlMessageKind;
using plat::loadLittleEndian16;
using plat::loadLittleEndian32;
using plat::loadLittleEndian64;

// Header and payload as given: unlike control::encodeFrame, a payload above
// the limit is sent too, with its length (a malformed frame).
std::vector<std::uint8_t> frame_bytes(std::uint16_t kind, std::span<const std::uint8_t> payload) {
    // The frame is the magic, then version, kind and payload length, then the payload bytes; no
    // size limit is checked here.
    std::vector<std::uint8_t> out(control::FRAME_MAGIC.begin(), control::FRAME_MAGIC.end());
    appendUInt16(out, control::FRAME_VERSION);
    appendUInt16(out, kind);
    appendUInt32(out, static_cast<std::uint32_t>(payload.size()));
    control::appendBytes(out, payload);
    return out;
}

// One received frame; the payload is sized from the header's length before it is read.
struct Frame {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// closed means the client ended the stream, malformed means decodeHeader rejected the header, and
// failed covers every other receive error, the receive time-out included.
enum class ReadStatus { ok, closed, malformed, failed };

ReadStatus status_of(const plat::Error& error) {
    return client_ended(error) ? ReadStatus::closed : ReadStatus::failed;
}

// One whole frame, blocking as the socket's receive time-out allows.
ReadStatus read_frame(int fd, Frame& frame) {
    std::array<std::uint8_t, control::FRAME_HEADER_SIZE> header{};
    // readExact fills the whole header or fails, so a frame is never decoded from a partial
    // header.
    if (auto r = plat::net::readExact(fd, header); !r) return status_of(r.error());
    const plat::Result<control::FrameHeader> decoded = control::decodeHeader(header);
    // The payload of a rejected header is not read, so the stream can no longer be followed and
    // each caller ends the connection on malformed.
    if (!decoded) return ReadStatus::malformed;
    frame.kind = decoded->kind;
    // Sized to the declared length so that the second readExact takes exactly that payload and
    // nothing of the next frame.
    frame.payload.assign(decoded->length, 0);
    if (auto r = plat::net::readExact(fd, frame.payload); !r) return status_of(r.error());
    return ReadStatus::ok;
}

// notBefore as a signed wall time, for comparing with hello times.
std::int64_t signed_ns(std::uint64_t ns) {
    // Values above INT64_MAX clamp to it, so 2^64−1 becomes INT64_MAX instead of a negative time
    // that every hello would pass.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX));
}

std::string kind_text(std::uint16_t kind) {
    return "unexpected kind " + std::to_string(kind);
}

// The audit tokens of the renderers, each once, in connection order.
std::vector<Token> distinct_tokens(const std::vector<const ControlConnectionRecord*>& renderers) {
    // Kept in order of first appearance by a linear search. Each record is dereferenced for its
    // token, so callers pass only records with a token, as live_renderers does.
    std::vector<Token> tokens;
    for (const ControlConnectionRecord* r : renderers)
        if (std::find(tokens.begin(), tokens.end(), *r->token) == tokens.end()) tokens.push_back(*r->token);
    return tokens;
}

} // namespace

// ---- Payloads -------------------------------------------------------------

std::vector<std::uint8_t> encode_welcome(std::uint64_t session, std::uint64_t connection) {
    // 16 bytes: the session number, then the connection number.
    std::vector<std::uint8_t> out;
    appendUInt64(out, session);
    appendUInt64(out, connection);
    return out;
}

// A scripted payload replaces the whole encoding. Otherwise the fields are session, connection,
// revision, generation, topology, a hidden count, 12 bytes per hidden display, the layouts and the
// trailing bytes. declared_count may differ from the real number of hidden entries. No count is
// written for the layouts.
std::vector<std::uint8_t> encode_assignment(const AssignmentStep& step, std::uint64_t session,
                                            std::uint64_t connection, std::uint64_t revision,
                                            std::uint64_t generation, const SurfacesMessage* latest) {
    if (step.payload) return *step.payload;
    std::vector<std::uint8_t> out;
    appendUInt64(out, step.session.value_or(session));
    appendUInt64(out, step.connection.value_or(connection));
    appendUInt64(out, revision);
    appendUInt64(out, generation);
    appendUInt64(out, step.topology);
    appendUInt32(out, step.declared_count.value_or(static_cast<std::uint32_t>(step.hidden.size())));
    for (const HiddenDisplay& h : step.hidden) {
        appendUInt32(out, h.display);
        appendUInt64(out, h.value);
    }
    std::vector<CardLayoutRecord> layouts = step.layouts;
    // Adds a generated layout for each nonzero display in the latest surfaces that has no layout
    // yet. With scripted layouts for display 5 and surfaces for displays 0, 5 and 7, only display
    // 7 gets one.
    if (step.layouts_for_surfaces && latest) {
        for (const SurfaceEntry& e : latest->entries) {
            if (e.display == 0) continue;
            const bool present = std::any_of(layouts.begin(), layouts.end(), [&](const CardLayoutRecord& r) {
                return r.display == e.display;
            });
            // The limit of 64 counts the scripted layouts too, so generation stops once 64 are
            // present; scripted layouts beyond 64 still stay.
            if (!present && layouts.size() < 64) layouts.push_back(generated_layout(e.display));
        }
    }
    for (const CardLayoutRecord& r : layouts) {
        appendUInt32(out, r.display);
        for (float v : r.values)
            control::appendFloat32(out, v);
    }
    // Trailing bytes come last, after the layouts, whatever the step holds.
    out.insert(out.end(), step.trailing.begin(), step.trailing.end());
    return out;
}

// One ready byte (1 or 0), a 16-bit token count, then each token's bytes in order.
std::vector<std::uint8_t> encode_readiness_reply(bool ready, std::span<const Token> tokens) {
    std::vector<std::uint8_t> out;
    out.push_back(ready ? 1 : 0);
    appendUInt16(out, static_cast<std::uint16_t>(tokens.size()));
    for (const Token& t : tokens)
        control::appendBytes(out, t);
    return out;
}

std::optional<ControlHello> decode_hello(std::span<const std::uint8_t> payload) {
    // The size must equal HELLO_SIZE exactly, and any flag above CLIENT_FLAG_HOST_TOOL is
    // rejected.
    if (payload.size() != control::HELLO_SIZE || payload[0] > control::CLIENT_FLAG_HOST_TOOL)
        return std::nullopt;
    ControlHello hello;
    hello.flag = payload[0];
    std::copy_n(payload.begin() + 1, hello.build.size(), hello.build.begin());
    // The protocol version is read from just past the build bytes, which follow the flag byte.
    hello.protocol_version = plat::loadLittleEndian16(payload.data() + 1 + hello.build.size());
    return hello;
}

std::optional<SurfacesMessage> decode_surfaces(std::span<const std::uint8_t> payload) {
    // An 8-byte generation followed by 13-byte entries. 34 bytes give two entries, while 30 bytes
    // fail because 22 is not a multiple of 13.
    if (payload.size() < 8 || (payload.size() - 8) % 13 != 0) return std::nullopt;
    SurfacesMessage m;
    m.generation = plat::loadLittleEndian64(payload.data());
    for (std::size_t at = 8; at < payload.size(); at += 13) {
        // The ready byte must be 0 or 1; any other value rejects the whole message.
        if (payload[at + 4] > 1) return std::nullopt;
        m.entries.push_back({plat::loadLittleEndian32(payload.data() + at), payload[at + 4] == 1,
                             plat::loadLittleEndian64(payload.data() + at + 5)});
    }
    return m;
}

std::optional<TopologyMessage> decode_topology(std::span<const std::uint8_t> payload) {
    // A 40-byte head of five 64-bit fields, then 37-byte display records. A 114-byte payload holds
    // two displays.
    if (payload.size() < 40 || (payload.size() - 40) % 37 != 0) return std::nullopt;
    const std::uint8_t* p = payload.data();
    TopologyMessage m{plat::loadLittleEndian64(p),      plat::loadLittleEndian64(p + 8),
                      plat::loadLittleEndian64(p + 16), plat::loadLittleEndian64(p + 24),
                      plat::loadLittleEndian64(p + 32), {}};
    for (std::size_t at = 40; at < payload.size(); at += 37) {
        const std::uint8_t* r = p + at;
        // Byte 36 of each record is a flag that must be 0 or 1. Before it come the 32-bit display,
        // six floats at offsets 4 to 24, and a 64-bit value at 28.
        if (r[36] > 1) return std::nullopt;
        m.displays.push_back({plat::loadLittleEndian32(r), plat::loadLittleEndianFloat(r + 4),
                              plat::loadLittleEndianFloat(r + 8), plat::loadLittleEndianFloat(r + 12),
                              plat::loadLittleEndianFloat(r + 16), plat::loadLittleEndianFloat(r + 20),
                              plat::loadLittleEndianFloat(r + 24), plat::loadLittleEndian64(r + 28),
                              r[36] == 1});
    }
    return m;
}

std::optional<AcknowledgementMessage> decode_acknowledgement(std::span<const std::uint8_t> payload) {
    // Exactly four 64-bit fields; any other length is rejected.
    if (payload.size() != 32) return std::nullopt;
    const std::uint8_t* p = payload.data();
    return AcknowledgementMessage{plat::loadLittleEndian64(p), plat::loadLittleEndian64(p + 8),
                                  plat::loadLittleEndian64(p + 16), plat::loadLittleEndian64(p + 24)};
}

std::optional<ReadinessQueryMessage> decode_readiness_query(std::uint16_t kind,
                                                            std::span<const std::uint8_t> payload) {
    // Returns nullopt for any other kind, so the caller checks the kind itself to tell a bad query
    // from a foreign frame.
    const bool with_revision = kind == raw(Kind::readinessQueryWithRevision);
    if (!with_revision && kind != raw(Kind::readinessQuery)) return std::nullopt;
    const std::size_t fixed = with_revision ? 16 : 8;
    // The fixed part is 8 bytes of notBefore, plus an 8-byte revision for the revision kind,
    // followed by 4-byte display numbers. A 24-byte revision query names two displays.
    if (payload.size() < fixed || (payload.size() - fixed) % 4 != 0) return std::nullopt;
    ReadinessQueryMessage q;
    q.kind = kind;
    q.not_before_ns = plat::loadLittleEndian64(payload.data());
    if (with_revision) q.revision = plat::loadLittleEndian64(payload.data() + 8);
    for (std::size_t at = fixed; at < payload.size(); at += 4)
        q.displays.push_back(plat::loadLittleEndian32(payload.data() + at));
    return q;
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
    // writes_ keeps each frame whole when the run thread and a send_frame or send_assignment
    // caller write to the same socket at once.
    bool send_raw(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(writes_);
        return static_cast<bool>(plat::net::sendAll(fd_.get(), bytes));
    }
    // Shutting both directions makes a read blocked on this socket return, which is how stop and
    // the finishing run thread end the reader.
    void shut_down() { (void)plat::net::shutdownBoth(fd_.get()); }

    // Revisions on each connection start at 1. The counter is atomic because assign runs from the
    // run thread and from send_assignment callers.
    std::uint64_t next_revision() { return ++revision_; }

    // reader_done is set by read_renderer under mutex_. done is set last by run's cleanup, and
    // reap joins only threads whose connection is done.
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
    // Without a check of its own, a client is accepted only when same_user accepts it.
    if (!options_.client_check) options_.client_check = same_user;
    session_ = options_.session;
    // With no session given, one is derived from the process id, the monotonic clock and a
    // constant. If that XOR comes to 0 the session becomes 1, so it is never zero.
    if (session_ == 0)
        session_ = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                   static_cast<std::uint64_t>(clock_.monotonicNanoseconds()) ^ 0x5e55'0000'0000'0001ull;
    if (session_ == 0) session_ = 1;
}

plat::Result<std::unique_ptr<ControlServer>> ControlServer::start(Options options) {
    std::unique_ptr<ControlServer> server(new ControlServer(std::move(options)));
    auto listener = SocketListener::open(server->options_.socket_path);
    // A listener that fails to open returns its error before any thread exists.
    if (!listener) return listener.error();
    server->listener_ = std::move(listener).value();
    // The thread holds a raw pointer. The server outlives it because the destructor's stop joins
    // this thread.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

ControlServer::~ControlServer() {
    stop();
}

void ControlServer::stop() {
    {
        // Only the first call shuts the sockets; repeated calls find stopping_ set and go on to
        // the joins, which then have nothing left.
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            for (const auto& c : open_)
                c->shut_down();
            listener_.wake();
        }
    }
    // Wakes run's waits and pause_unless_stopped, which all check stopping_.
    changed_.notify_all();
    // serve is joined before reap(true) because serve can add a thread to threads_ after its last
    // look at stopping_; once it has ended, reap sees every thread.
    if (thread_.joinable()) thread_.join();
    reap(true);
    listener_.close();
}

ControlConnectionRecord ControlServer::connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // An index with no record yet gives a default-constructed record.
    return index < records_.size() ? records_[index] : ControlConnectionRecord{};
}

bool ControlServer::permits(std::uint64_t session, std::uint64_t connection) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const ControlConnectionRecord& r) {
        // True when a record for which open_renderer() holds carries both numbers as its welcome
        // gave them.
        return r.open_renderer() && r.session == session && r.connection == connection;
    });
}

void ControlServer::reap(bool all) {
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> finished;
    {
        std::lock_guard lock(threads_mutex_);
        // The partition keeps running threads in front. With all set, every entry is taken.
        auto split = std::partition(threads_.begin(), threads_.end(),
                                    [&](const auto& entry) { return !(all || entry.first->done.load()); });
        // Finished threads are joined after threads_mutex_ is released, so a slow join does not
        // hold up serve adding a thread.
        std::move(split, threads_.end(), std::back_inserter(finished));
        threads_.erase(split, threads_.end());
    }
    for (auto& [connection, thread] : finished)
        if (thread.joinable()) thread.join();
}

void ControlServer::serve() {
    // index counts every accepted client, refused ones included, and a record is pushed each time
    // it grows. Record i therefore always sits at records_[i], which records_.at(index) relies on.
    std::size_t index = 0;
    for (;;) {
        std::optional<plat::UniqueFd> client = listener_.accept();
        // A failed accept or a stop ends serving. A client accepted as the server stops gets no
        // record.
        if (!client || stopping()) return;
        // An accepted fd that is not valid is skipped without a record or an index.
        if (!client->valid()) continue;
        reap(false);
        auto connection = std::make_shared<Connection>(index, std::move(*client));
        bool admitted = false;
        {
            std::lock_guard lock(mutex_);
            // Checked again under the lock because stop may have run since accept returned.
            if (stopping_) return;
            ControlConnectionRecord record;
            record.index = index;
            // Without peer credentials the record holds default ones.
            record.client =
                plat::net::peerCredentials(connection->fd()).valueOr(plat::net::PeerCredentials{});
            // The limit counts connections still open, not every one ever accepted. A refused
            // client gets a finished record and no thread.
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
        // Notified after the lock is released, like every other change.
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
    // Declared before finish, so it still exists while finish's destructor joins it.
    std::thread reader;
    struct Finish {
        ControlServer& server;
        std::shared_ptr<Connection>& connection;
        std::thread& reader;
        // Runs on every return from run: it shuts the socket so the reader returns, joins it,
        // marks the record finished and leaves open_. It sets done last, so reap never joins a
        // thread that is still doing this.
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
    // Only the first failure of a record is kept, as record_failure decides.
    auto fail = [&](std::string text) { record_failure(index, std::move(text)); };
    auto settle = [&](ReadStatus status, const char* what) {
        if (status == ReadStatus::closed) return record_client_close(index);
        if (status == ReadStatus::malformed) return fail(std::string("malformed frame ") + what);
        // A receive error during stop comes from stop's own shutdown, so it is not recorded as a
        // failure.
        if (!stopping()) fail(std::string("receive failed ") + what);
    };

    // A rejected client is marked and dropped before its hello is read.
    if (!options_.client_check(fd)) {
        update(index, [](ControlConnectionRecord& r) { r.client_rejected = true; });
        return;
    }
    std::optional<Token> token;
    // Without an audit token the renderer never appears in readiness replies, because
    // live_renderers requires one.
    if (auto t = plat::identity::auditTokenForPeer(fd)) token = t->bytes();
    (void)plat::net::setSendTimeout(fd, CLIENT_SEND_TIMEOUT);

    // The hello, within its time-out.
    (void)plat::net::setReceiveTimeout(fd, options_.hello_timeout);
    Frame frame;
    if (const ReadStatus s = read_frame(fd, frame); s != ReadStatus::ok) return settle(s, "instead of hello");
    if (frame.kind != raw(Kind::hello)) return fail(kind_text(frame.kind) + " instead of hello");
    const std::optional<ControlHello> hello = decode_hello(frame.payload);
    if (!hello) return fail("malformed hello");

    const std::uint64_t session = session_;
    // Connection numbers are the index plus one, so the third accepted client (index 2) gets 3 and
    // none gets 0.
    const std::uint64_t connection_number = index + 1;
    WelcomeSpec welcome;
    std::optional<std::size_t> renderer_ordinal;
    {
        std::lock_guard lock(mutex_);
        // Clients beyond the scripted welcomes get a default spec.
        if (index < options_.script.welcomes.size()) welcome = options_.script.welcomes[index];
        // Renderers are numbered in the order their hellos arrive, which can differ from accept
        // order because run threads race. The lock keeps the numbers distinct.
        if (hello->renderer()) renderer_ordinal = renderer_count_++;
    }
    // Only a welcome with no scripted change marks the renderer welcomed.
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
        // length truncates or zero-pads the payload: a length of 4 keeps the first 4 of the
        // welcome's 16 bytes.
        if (welcome.length) payload.resize(*welcome.length, 0);
        // A renderer counts as welcomed before the bytes leave, so that a
        // client that connects to the data socket right away finds its permit.
        if (normal_welcome) update(index, [](ControlConnectionRecord& r) { r.welcomed = true; });
        if (!connection->send(welcome.kind.value_or(raw(Kind::welcome)), payload)) {
            // The welcome mark is withdrawn when the send fails.
            update(index, [](ControlConnectionRecord& r) { r.welcomed = false; });
            return fail("welcome not sent");
        }
    }

    // Host tools take this loop, and so does any client, renderer or not, that got a silent
    // welcome. The loop only returns, so the renderer code below always has a renderer_ordinal.
    if (welcome.silent || !hello->renderer()) {
        // Host tool: queries and replies, one at a time. A silent welcome only
        // records until the client goes.
        for (;;) {
            if (const ReadStatus s = read_frame(fd, frame); s != ReadStatus::ok) return settle(s, "");
            // Under a silent welcome, frames are read and discarded without decoding.
            if (welcome.silent) continue;
            const auto query = decode_readiness_query(frame.kind, frame.payload);
            if (!query) {
                if (frame.kind == raw(Kind::readinessQuery) ||
                    frame.kind == raw(Kind::readinessQueryWithRevision))
                    return fail("malformed readiness query");
                return fail(kind_text(frame.kind));
            }
            ReadinessReplySpec plan;
            {
                std::lock_guard lock(mutex_);
                const auto& list = options_.script.readiness;
                // A single counter spans every host-tool connection. Past the end the last plan
                // repeats: with two plans, the third query uses the second. An empty list uses the
                // default plan.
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
            // A close plan ends run without a reply, and finish then shuts the socket.
            if (plan.mode == ReadinessMode::close) return;
            if (sent.sent && !connection->send(sent.kind, reply)) return fail("reply not sent");
        }
    }

    // Renderer: a reader records what the client sends while the steps play.
    reader = std::thread([this, connection] { read_renderer(*connection); });

    // Waits until predicate holds, the client is gone or the server stops;
    // true only when predicate holds.
    auto wait_for = [&](const std::function<bool(const ControlConnectionRecord&)>& predicate,
                        std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock lock(mutex_);
        // The wait also ends when the reader has stopped, so a client that leaves never leaves run
        // waiting forever.
        auto done = [&] { return stopping_ || connection->reader_done || predicate(records_.at(index)); };
        if (timeout)
            changed_.wait_for(lock, *timeout, done);
        else
            changed_.wait(lock, done);
        // After a time-out, a stop or the reader's end, the predicate is checked once more; a stop
        // always gives false.
        return !stopping_ && predicate(records_.at(index));
    };

    const RendererScript* steps = nullptr;
    // Renderers beyond the scripted list either get generated answers or simply stay connected.
    if (*renderer_ordinal < options_.script.renderers.size())
        steps = &options_.script.renderers[*renderer_ordinal];
    if (steps) {
        for (const ControlStep& step : *steps) {
            // Between steps, a stop or the reader's end skips the rest of the script.
            if (stopping() || connection->reader_done) break;
            if (const auto* a = std::get_if<AssignmentStep>(&step)) {
                if (!assign(*connection, *a)) return fail("assignment not sent");
            } else if (const auto* w = std::get_if<AwaitMessages>(&step)) {
                const bool ok = wait_for(
                    [&](const ControlConnectionRecord& r) {
                        switch (w->what) {
                        case AwaitMessages::What::surfaces:
                            // Counts are totals since the connection began: waiting for 2 surfaces
                            // after one has arrived waits for just one more.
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
                    // A time-out is a failure only while both the server and the reader are still
                    // running.
                    if (!stopping() && !connection->reader_done) fail("timed out waiting for the client");
                    return;
                }
            } else if (const auto* f = std::get_if<ControlFrame>(&step)) {
                if (!connection->send(f->kind, f->payload)) return fail("frame not sent");
            } else if (const auto* bytes = std::get_if<RawBytes>(&step)) {
                if (!connection->send_raw(bytes->bytes)) return fail("bytes not sent");
            } else if (const auto* p = std::get_if<Pause>(&step)) {
                pause_unless_stopped(p->duration);
            } else {
                // Every other kind of step closes the connection from the server side.
                update(index, [](ControlConnectionRecord& r) { r.closed_by_server = true; });
                return;
            }
        }
    } else if (options_.script.generate_beyond) {
        // Every surfaces message is answered with an assignment for it: by
        // default spectrum on every display, a card layout per display.
        std::size_t answered = 0;
        for (;;) {
            // The wait ends false once the reader is done or the server stops. Surfaces that
            // arrive together get one answer: if counts 1 and 2 arrive before the wake, one
            // assignment is sent and answered becomes 2.
            if (!wait_for([&](const ControlConnectionRecord& r) { return r.surfaces_count > answered; },
                          std::nullopt))
                break;
            {
                std::lock_guard lock(mutex_);
                answered = records_.at(index).surfaces_count;
            }
            if (!assign(*connection, options_.script.generated)) return fail("assignment not sent");
        }
    }
    // Hold the connection, recording, until the client or the server ends it.
    wait_for([](const ControlConnectionRecord&) { return false; }, std::nullopt);
}

void ControlServer::read_renderer(Connection& connection) {
    const std::size_t index = connection.index();
    // The cap limits only the stored lists; the counts keep rising past it, so waits on counts
    // still work.
    const std::size_t cap = options_.max_recorded;
    Frame f;
    std::string failure;
    for (;;) {
        const ReadStatus s = read_frame(connection.fd(), f);
        if (s == ReadStatus::closed) {
            record_client_close(index);
            break;
        }
        if (s != ReadStatus::ok) {
            // A receive error during a stop is left unrecorded, as in settle.
            if (s == ReadStatus::malformed)
                failure = "malformed frame";
            else if (!stopping())
                failure = "receive failed";
            break;
        }
        if (f.kind == raw(Kind::surfaces)) {
            auto m = decode_surfaces(f.payload);
            if (!m) {
                failure = "malformed surfaces";
                break;
            }
            m->received_wall_ns = clock_.wallNanoseconds();
            update(index, [&](ControlConnectionRecord& r) {
                if (r.surfaces.size() < cap) r.surfaces.push_back(*m);
                // The latest surfaces are replaced even past the cap, so assignments keep
                // following the newest generation and displays.
                r.latest_surfaces = std::move(*m);
                ++r.surfaces_count;
            });
        } else if (f.kind == raw(Kind::topology)) {
            auto m = decode_topology(f.payload);
            if (!m) {
                failure = "malformed topology";
                break;
            }
            update(index, [&](ControlConnectionRecord& r) {
                if (r.topologies.size() < cap) r.topologies.push_back(std::move(*m));
                ++r.topology_count;
            });
        } else if (f.kind == raw(Kind::acknowledgement)) {
            const auto m = decode_acknowledgement(f.payload);
            if (!m) {
                failure = "malformed acknowledgement";
                break;
            }
            // Monotonic time, like the send time stored with each assignment.
            const std::int64_t at = clock_.monotonicNanoseconds();
            update(index, [&](ControlConnectionRecord& r) {
                if (r.acknowledgements.size() < cap) {
                    r.acknowledgements.push_back(*m);
                    // Times are stored only alongside stored acknowledgements, so both lists stay
                    // the same length.
                    r.acknowledgement_received_ns.push_back(at);
                }
                ++r.acknowledgement_count;
            });
        } else {
            // Any other kind ends reading and is recorded as the failure.
            failure = kind_text(f.kind);
            break;
        }
    }
    if (!failure.empty()) record_failure(index, std::move(failure));
    // Shutting the socket also makes run's later sends fail, which ends its steps.
    connection.shut_down();
    {
        // Under the lock, so that a waiter cannot miss it.
        std::lock_guard lock(mutex_);
        connection.reader_done = true;
    }
    changed_.notify_all();
}

void ControlServer::record_failure(std::size_t index, std::string text) {
    update(index, [&](ControlConnectionRecord& r) {
        // A failure that is already recorded is kept, so the first cause stands.
        if (r.failure.empty()) r.failure = std::move(text);
    });
}

void ControlServer::record_client_close(std::size_t index) {
    // During a stop the closed stream is the server's own doing, so nothing is recorded.
    if (stopping()) return;
    update(index, [](ControlConnectionRecord& r) {
        // A record the server has already closed is not marked as closed by the client.
        if (!r.closed_by_server) r.closed_by_client = true;
    });
}

std::vector<const ControlConnectionRecord*> ControlServer::live_renderers(std::int64_t not_before_ns) const {
    // mutex_ held by the caller.
    std::vector<const ControlConnectionRecord*> renderers;
    for (const ControlConnectionRecord& r : records_)
        if (r.open_renderer() && r.token && r.hello_wall_ns >= not_before_ns) renderers.push_back(&r);
    return renderers;
}

std::vector<std::uint8_t> ControlServer::readiness_reply(const ReadinessReplySpec& plan,
                                                         const ReadinessQueryMessage& query,
                                                         ReadinessReplySent& sent) const {
    sent.mode = plan.mode;
    // Sent replies use the readinessReply kind unless the plan names another.
    sent.kind = plan.kind.value_or(raw(Kind::readinessReply));
    // Silent and close plans send nothing, and their payload stays empty.
    sent.sent = plan.mode != ReadinessMode::silent && plan.mode != ReadinessMode::close;
    std::vector<std::uint8_t> payload;
    // A scripted payload is used as it is, without taking the lock.
    if (plan.payload) {
        payload = *plan.payload;
    } else {
        std::lock_guard lock(mutex_);
        switch (plan.mode) {
        case ReadinessMode::ready: {
            // Scripted tokens win. Otherwise every live renderer with a token is listed, whenever
            // its hello came.
            std::vector<Token> tokens = plan.tokens.value_or(
                distinct_tokens(live_renderers(std::numeric_limits<std::int64_t>::min())));
            payload = encode_readiness_reply(true, tokens);
            break;
        }
        case ReadinessMode::automatic: {
            // Ready when every renderer that connected since notBefore has
            // ready surfaces, every asked display has a ready surface, and
            // (with a revision) those surfaces show that background revision.
            const auto renderers = live_renderers(signed_ns(query.not_before_ns));
            const std::vector<Token> tokens = distinct_tokens(renderers);
            // No renderer, or more than 16 distinct tokens, means not ready.
            bool ready = !tokens.empty() && tokens.size() <= 16;
            std::vector<SurfaceEntry> ready_entries;
            for (const ControlConnectionRecord* r : renderers) {
                bool any = false;
                if (r->latest_surfaces)
                    for (const SurfaceEntry& e : r->latest_surfaces->entries)
                        if (e.ready) {
                            any = true;
                            ready_entries.push_back(e);
                        }
                ready = ready && any;
            }
            // Any renderer's ready entry can satisfy a requested display.
            for (std::uint32_t display : query.displays)
                ready = ready && std::any_of(ready_entries.begin(), ready_entries.end(),
                                             [&](const SurfaceEntry& e) { return e.display == display; });
            if (query.revision)
                for (const SurfaceEntry& e : ready_entries) {
                    const bool asked = query.displays.empty() ||
                                       std::find(query.displays.begin(), query.displays.end(), e.display) !=
                                           query.displays.end();
                    // With revision 7 and displays {2}, every ready entry for display 2 must show
                    // background 7 and entries for other displays are ignored. With no displays
                    // asked, every ready entry must.
                    if (asked && e.background != *query.revision) ready = false;
                }
            // A not-ready reply carries no tokens.
            payload = ready ? encode_readiness_reply(true, tokens) : encode_readiness_reply(false, {});
            break;
        }
        case ReadinessMode::pending:
            payload = encode_readiness_reply(false, {});
            break;
        case ReadinessMode::malformed:
            // Claims ready with one token yet carries no token bytes.
            payload = {1, 1, 0};
            break;
        case ReadinessMode::silent:
        case ReadinessMode::close:
            break;
        }
    }
    // Only a reply that is sent is recorded with its payload.
    if (sent.sent) sent.payload = payload;
    return payload;
}

bool ControlServer::assign(Connection& connection, const AssignmentStep& step) {
    const std::size_t index = connection.index();
    std::optional<SurfacesMessage> latest;
    std::uint64_t session = 0, number = 0;
    {
        std::lock_guard lock(mutex_);
        // Snapshot under the lock, so encoding and sending run unlocked.
        latest = records_.at(index).latest_surfaces;
        session = records_[index].session;
        number = records_[index].connection;
    }
    // value_or evaluates its argument first, so next_revision() runs, and the counter advances,
    // even when the step fixes the revision.
    const std::uint64_t revision = step.revision.value_or(connection.next_revision());
    const std::uint64_t generation = step.generation.value_or(
        (latest ? latest->generation : 0) + static_cast<std::uint64_t>(step.generation_offset));
    const auto payload =
        encode_assignment(step, session, number, revision, generation, latest ? &*latest : nullptr);
    // The callback hears of the assignment before it is sent.
    if (options_.on_assignment_sent) options_.on_assignment_sent(index, revision);
    const std::int64_t at = clock_.monotonicNanoseconds();
    // Recorded before it is sent, so that what the renderer answers is never
    // recorded ahead of it; taken back when the send fails.
    bool recorded = false;
    update(index, [&](ControlConnectionRecord& r) {
        // Beyond max_recorded the assignment is sent but not stored.
        if ((recorded = r.assignments.size() < options_.max_recorded))
            r.assignments.push_back({revision, generation, step.topology, payload.size(), at});
    });
    if (connection.send(raw(Kind::assignment), payload)) return true;
    if (recorded)
        update(index, [&](ControlConnectionRecord& r) {
            // The entry is found again by revision and send time, because the list may have
            // changed while the send ran.
            std::erase_if(r.assignments, [&](const AssignmentSent& a) {
                return a.revision == revision && a.sent_monotonic_ns == at;
            });
        });
    return false;
}

// The shared pointer keeps the connection alive even if its run thread removes it from open_
// meanwhile.
std::shared_ptr<ControlServer::Connection> ControlServer::open_connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : open_)
        if (c->index() == index) return c;
    return nullptr;
}

bool ControlServer::send_assignment(std::size_t index, const AssignmentStep& step) {
    const auto connection = open_connection(index);
    // Only open renderers take assignments. this-> reaches the member function hidden by the local
    // named connection.
    if (!connection || !this->connection(index).renderer()) return false;
    return assign(*connection, step);
}

bool ControlServer::send_frame(std::size_t index, std::uint16_t kind, std::span<const std::uint8_t> payload) {
    // Any open connection takes a raw frame, renderer or not.
    const auto connection = open_connection(index);
    return connection && connection->send(kind, payload);
}

} // namespace cantovela::main_app_sim
