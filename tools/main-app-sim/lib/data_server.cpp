/*
 * Serves the data socket on one background thread that accepts connections one after another and
 * handles each to the end before accepting the next. For each connection, handle records the peer,
 * checks it, reads a fixed-size hello, asks the source factory for steps, and plays deliveries,
 * raw bytes and pauses. Meanwhile a Session reads the client's acknowledgement records and adds
 * them to that connection's entry in the shared log. active_connection_ is shared under mutex_ so
 * that stop() can shut down the socket being served and unblock its reads.
 */
#include "main-app-sim/lib/data_server.hpp"

#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "platform/core/byte_order.hpp"

namespace cantovela::main_app_sim {
namespace {

// Waits for acknowledgements last at most this long, so they can watch
// their deadlines and the stop flag.
constexpr std::chrono::milliseconds READ_SLICE{100};

// Lays out a delivery as frame packet, then media envelope, then payload. Without an explicit
// timestamp the stamp is the wall time minus the delivery's age, clamped at zero: wall 5000 with
// age 7000 gives 0 rather than a wrapped unsigned value.
std::vector<std::uint8_t> delivery_bytes(const Delivery& d, std::int64_t wall_ns) {
    std::uint64_t stamp = d.timestamp_ns.value_or(0);
    if (!d.timestamp_ns) {
        const std::int64_t t = wall_ns - d.age.count();
        stamp = t > 0 ? static_cast<std::uint64_t>(t) : 0;
    }
    const wire::Packet packet = wire::encode_frame_packet(d.sequence, stamp, d.values);
    const auto envelope = wire::MediaEnvelope{d.revision, d.envelope_length()}.encode();
    std::vector<std::uint8_t> out;
    out.reserve(packet.size() + envelope.size() + d.payload.size());
    out.insert(out.end(), packet.begin(), packet.end());
    out.insert(out.end(), envelope.begin(), envelope.end());
    out.insert(out.end(), d.payload.begin(), d.payload.end());
    return out;
}

} // namespace

// One accepted connection: its socket, and the acknowledgements read so far.
class DataServer::Session {
  public:
    Session(DataServer& server, int socket, std::size_t index)
        : server_(server), socket_(socket), index_(index) {}

    // closed covers both the client ending the stream and the server stopping; failed is a wait or
    // receive error; timed_out comes only from await_acks.
    enum class Status { ok, closed, failed, timed_out };

    // Reads whatever acknowledgements have arrived, without waiting.
    Status drain() { return pump(); }

    // Waits until `count` acknowledgements have arrived in all.
    Status await_acks(std::size_t count, std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so all the READ_SLICE waits share one timeout; each wait is
        // short so the stop flag is rechecked at least every slice.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // count is a running total, not a number still to come: callers pass acks() + 1 to wait
        // for one more.
        while (acks_ < count) {
            if (server_.stopping()) return Status::closed;
            if (std::chrono::steady_clock::now() >= deadline) return Status::timed_out;
            const Status s = wait_and_pump();
            if (s != Status::ok) return s;
        }
        return Status::ok;
    }

    // Reads acknowledgements until the client ends the stream or the server
    // stops.
    Status hold() {
        // Returns only on a non-ok status, so a client that keeps the stream open holds the server
        // thread until stop().
        for (;;) {
            if (server_.stopping()) return Status::closed;
            const Status s = wait_and_pump();
            if (s != Status::ok) return s;
        }
    }

    std::size_t acks() const { return acks_; }

  private:
    // Waits at most READ_SLICE for bytes, then reads them.
    Status wait_and_pump() {
        // A wait error ends the session as failed; a wait with no data returns ok so the caller
        // can recheck its deadline and the stop flag.
        const plat::Result<bool> readable = plat::net::waitReadable(socket_, READ_SLICE);
        if (!readable) return Status::failed;
        return *readable ? pump() : Status::ok;
    }

    // One receive of the bytes waiting, without blocking.
    Status pump() {
        // At most 512 bytes per call; pending_ keeps a partial record between calls, so an
        // acknowledgement split across two receives is counted once it is whole.
        std::uint8_t buffer[512];
        const plat::Result<std::size_t> got = plat::net::receiveAvailable(socket_, buffer);
        if (!got) return client_ended(got.error()) ? Status::closed : Status::failed;
        pending_.insert(pending_.end(), buffer, buffer + *got);
        std::size_t used = 0;
        std::vector<std::uint64_t> sequences;
        // Cuts every complete record from the front; leftover bytes shorter than one record stay
        // in pending_ for the next receive.
        while (pending_.size() - used >= wire::Acknowledgement::SIZE) {
            // Only the first 64 bits of each record, read little-endian, are taken as the
            // acknowledged sequence.
            sequences.push_back(plat::loadLittleEndian64(pending_.data() + used));
            used += wire::Acknowledgement::SIZE;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        if (!sequences.empty()) {
            // acks_ and ack_count count every acknowledgement, while the record's acks list stops
            // growing at max_recorded_acks.
            acks_ += sequences.size();
            const std::size_t cap = server_.options_.max_recorded_acks;
            server_.update(index_, [&](ConnectionRecord& r) {
                for (std::uint64_t s : sequences)
                    if (r.acks.size() < cap) r.acks.push_back(s);
                r.ack_count += sequences.size();
            });
        }
        return Status::ok;
    }

    DataServer& server_;
    int socket_;
    std::size_t index_;
    std::vector<std::uint8_t> pending_;
    std::size_t acks_ = 0;
};

DataServer::DataServer(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : plat::systemClock()) {
    // Without a check, only clients running as this process's effective user are served.
    if (!options_.client_check) options_.client_check = same_user;
}

plat::Result<std::unique_ptr<DataServer>> DataServer::start(Options options) {
    std::unique_ptr<DataServer> server(new DataServer(std::move(options)));
    // The listener is opened before the thread starts; on failure the server is destroyed with no
    // thread, and stop() skips the join because thread_ is not joinable.
    auto listener = SocketListener::open(server->options_.socket_path);
    if (!listener) return listener.error();
    server->listener_ = std::move(listener).value();
    // The thread gets a raw pointer; this holds because the destructor calls stop(), which joins
    // the thread before the object goes away.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

DataServer::~DataServer() {
    stop();
}

// Only the first call sets stopping_: it shuts down the socket being served so blocked reads
// return, and wakes the listener so accept returns. The listener is closed only after the join,
// once serve() can no longer use it.
void DataServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            if (active_connection_ >= 0) (void)plat::net::shutdownBoth(active_connection_);
            listener_.wake();
        }
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    listener_.close();
}

void DataServer::pause(std::chrono::nanoseconds duration) {
    if (options_.sleeper)
        options_.sleeper->sleepFor(duration);
    else
        pause_unless_stopped(duration);
}

// index counts only valid accepted sockets, so records_ indices run 0, 1, 2 without gaps; accept
// returning nothing, or a stop, ends the loop.
void DataServer::serve() {
    std::size_t index = 0;
    for (;;) {
        std::optional<plat::UniqueFd> client = listener_.accept();
        if (!client || stopping()) return;
        if (!client->valid()) continue;
        handle(std::move(*client), index++);
    }
}

void DataServer::handle(plat::UniqueFd connection, std::size_t index) {
    const int fd = connection.get();
    {
        std::lock_guard lock(mutex_);
        // A connection accepted just as stop() runs returns here and gets no record.
        if (stopping_) return;
        active_connection_ = fd;
        ConnectionRecord record;
        record.index = index;
        // If the peer's credentials cannot be read, the record keeps default credentials.
        record.client = plat::net::peerCredentials(fd).valueOr(plat::net::PeerCredentials{});
        records_.push_back(record);
    }
    changed_.notify_all();
    // Runs on every return below, early ones included: it clears active_connection_, marks the
    // record finished and wakes anyone waiting on changed_.
    struct Finish {
        DataServer& server;
        std::size_t index;
        ~Finish() {
            {
                std::lock_guard lock(server.mutex_);
                server.active_connection_ = -1;
                server.records_.at(index).finished = true;
            }
            server.changed_.notify_all();
        }
    } finish{*this, index};
    // Each call replaces the failure text; at most one failure is set per connection, since every
    // call to fail is followed by a return.
    auto fail = [&](std::string text) {
        update(index, [&](ConnectionRecord& r) { r.failure = std::move(text); });
    };

    // A rejected client is recorded as such and no hello is read from it.
    if (!options_.client_check(fd)) {
        update(index, [](ConnectionRecord& r) { r.client_rejected = true; });
        return;
    }
    (void)plat::net::setSendTimeout(fd, CLIENT_SEND_TIMEOUT);

    // The hello, within its time-out.
    (void)plat::net::setReceiveTimeout(fd, options_.hello_timeout);
    std::array<std::uint8_t, wire::FeedHello::SIZE> hello_bytes{};
    // readExact must fill all SIZE bytes within hello_timeout, which is set just above as the
    // receive timeout.
    if (auto r = plat::net::readExact(fd, hello_bytes); !r) return fail("no hello: " + r.error().description);
    const auto hello = wire::FeedHello::decode(hello_bytes);
    if (!hello) return fail("malformed hello");
    update(index, [&](ConnectionRecord& r) { r.hello = *hello; });

    // Both a missing factory and a null source close the connection right after the hello, marked
    // as closed by the server.
    std::unique_ptr<StepSource> source = options_.source_for ? options_.source_for(index, *hello) : nullptr;
    if (!source) {
        update(index, [](ConnectionRecord& r) { r.closed_by_server = true; });
        return;
    }

    // settle turns a non-ok Session status into the record: closed becomes closed_by_client, and
    // failed or timed_out become failure texts.
    Session session(*this, fd, index);
    std::size_t sent = 0;
    auto settle = [&](Session::Status s) {
        if (s == Session::Status::closed) {
            // A close while stopping comes from the server's own shutdown, so it is not recorded
            // as the client's.
            if (!stopping()) update(index, [](ConnectionRecord& r) { r.closed_by_client = true; });
        } else if (s == Session::Status::failed) {
            fail("receive failed");
        } else if (s == Session::Status::timed_out) {
            fail("no acknowledgement");
        }
    };

    // The stop flag is checked before each step, so a stop between steps ends play without
    // starting another send.
    while (std::optional<Step> step = source->next()) {
        if (stopping()) return;
        if (const auto* delivery = std::get_if<Delivery>(&*step)) {
            // Draining before each delivery records acknowledgements that have already arrived and
            // catches a client that has ended the stream before anything more is written.
            if (auto s = session.drain(); s != Session::Status::ok) return settle(s);
            // The wall clock is read just before sending, so an age-based stamp is measured from
            // the send, not from when the step was made.
            const std::vector<std::uint8_t> bytes = delivery_bytes(*delivery, clock_.wallNanoseconds());
            if (options_.on_delivery_sent)
                options_.on_delivery_sent(delivery->sequence, clock_.monotonicNanoseconds());
            // On a send error, drain runs first, so a client that has already closed is recorded
            // as closed_by_client rather than as a failed send.
            if (auto r = plat::net::sendAll(fd, bytes); !r) {
                // A client that gave up first shows as an ended stream.
                if (auto s = session.drain(); s != Session::Status::ok) return settle(s);
                return fail("send failed: " + r.error().description);
            }
            // deliveries_sent counts only deliveries whose bytes were all sent; raw byte steps are
            // not counted.
            ++sent;
            update(index, [&](ConnectionRecord& r) { r.deliveries_sent = sent; });
            if (delivery->await_ack) {
                // Waits for the total to grow by one, whatever sequence that acknowledgement
                // carries.
                if (auto s = session.await_acks(session.acks() + 1, options_.ack_timeout);
                    s != Session::Status::ok)
                    return settle(s);
            }
        } else if (const auto* raw = std::get_if<RawBytes>(&*step)) {
            if (auto r = plat::net::sendAll(fd, raw->bytes); !r) {
                if (auto s = session.drain(); s != Session::Status::ok) return settle(s);
                return fail("send failed: " + r.error().description);
            }
        } else if (const auto* p = std::get_if<Pause>(&*step)) {
            // Pauses, then drains, so acknowledgements and an ended stream are noticed between
            // timed steps.
            pause(p->duration);
            if (auto s = session.drain(); s != Session::Status::ok) return settle(s);
        } else {
            // The remaining step alternative marks the server as closer; the Finish guard then
            // marks the record finished.
            update(index, [](ConnectionRecord& r) { r.closed_by_server = true; });
            return;
        }
    }
    // Once the steps run out, the connection stays open, recording acknowledgements until the
    // client ends the stream or the server stops.
    settle(session.hold());
}

// The scripts sit behind one shared pointer, so every copy of the factory uses the same list. With
// two scripts, connections 0 and 1 play them, and connection 2 gets null and is closed after its
// hello.
DataServer::SourceFactory scripted(std::vector<Script> scripts) {
    auto shared = std::make_shared<const std::vector<Script>>(std::move(scripts));
    return [shared](std::size_t index, const wire::FeedHello&) -> std::unique_ptr<StepSource> {
        if (index >= shared->size()) return nullptr;
        return std::make_unique<ScriptSource>((*shared)[index]);
    };
}

// Uses the same path lookup as the wallpaper IPC code.
plat::Result<std::filesystem::path> data_socket_path() {
    return wallpaper_ipc::socket_path();
}

} // namespace cantovela::main_app_sim
