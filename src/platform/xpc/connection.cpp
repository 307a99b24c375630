/*
 * Implements a connection over one SOCK_SEQPACKET socket whose datagrams are encoded Messages with
 * descriptors. A detached reader thread, started by resume, decodes each datagram. Calls and
 * handler replies go to the connection's dispatch queue within a message and byte budget.
 * Synchronous replies and context answers fulfil Slots directly, while "invalidate", end of file
 * or a bad datagram end the connection. Senders run on their own thread and register any reply
 * they await in pending by id before sending. end() alone marks the connection ended, fails every
 * waiter, and queues the invalidation or interruption handler and then finish(), which drops the
 * handlers and exported object once and calls the finished hook.
 */
#include "platform/xpc/connection.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/core/thread.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/xpc/runtime.hpp"

namespace plat::xpc {
namespace {

// Messages the reader hands to the queue before it waits for the queue to
// catch up.
constexpr std::size_t kMaxQueuedMessages = 256;
// 16 MiB of undelivered datagrams in flight at most.
constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
// Room for one message of the largest size in the socket's send buffer.
constexpr int kSendBufferBytes = static_cast<int>(kMaxMessageBytes + 64 * 1024);

// Calls refused locally before anything is sent: no remote interface, or an unknown selector.
Error refused(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderInvalidValueError, std::move(description));
}

// The error callSync and lookupContext return when no answer comes within their timeout.
Error timedOut(std::string description) {
    return Error(std::string(kPosixErrorDomain), ETIMEDOUT, std::move(description));
}

// One answer awaited by a thread (callSync, lookupContext).
template <class T> class Slot {
  public:
    // Callers hold the slot by a shared pointer, so it outlives the notify
    // made after the lock is released (the waiter does not wake into a
    // held mutex).
    void fulfil(Result<T> result) {
        {
            std::lock_guard lock(mutex_);
            // The first result wins; a later one, such as the end of the connection after a reply,
            // is ignored.
            if (result_) return;
            result_.emplace(std::move(result));
        }
        ready_.notify_all();
    }
    std::optional<Result<T>> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return result_.has_value(); });
        // Nothing on timeout. Taking a result leaves the slot engaged, so later fulfils stay
        // ignored.
        if (!result_) return std::nullopt;
        return std::move(result_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result<T>> result_;
};

using ValuesSlot = Slot<std::vector<Argument>>;
using ContextSlot = Slot<UniqueFd>;

} // namespace

struct ReplyBlock::State {
    std::shared_ptr<Connection::Impl> connection;
    std::uint64_t id = 0;
    std::vector<ArgumentSpec> signature;
    // Set by whichever comes first, a call or the destruction of the block, so exactly one reply
    // goes out.
    std::atomic<bool> called{false};
};

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    // A call waiting for its reply: delivered on the queue (handler) or to
    // a waiting thread (sync).
    struct Pending {
        std::shared_ptr<const Interface> remote;
        const MethodSignature* method = nullptr;
        Connection::ReplyHandler handler;
        std::shared_ptr<ValuesSlot> sync;
    };

    enum class End {
        invalidate,      // invalidate() here: "invalidate" goes to the peer
        malformed,       // a datagram that is no message: invalidate too
        peerInvalidated, // the peer's "invalidate"
        interrupted,     // end of file without "invalidate"
        dropped,         // the last Connection reference went away
    };

    Impl(UniqueFd fd, Options opts) : socket(std::move(fd)), options(std::move(opts)) {
        // Without a resolver in the options, the process-wide runtime's resolver decodes classes.
        resolver = options.classes ? options.classes : Runtime::shared().resolver();
        queue = dispatch::Queue::create(options.queueLabel);
        // Taken out of options so the hook exists only here, where finish() calls it once.
        finishedHook = std::move(options.finished);
        options.finished = nullptr;
        if (socket) {
            // Failure to enlarge the buffer is ignored; sends then use the system default.
            const int size = kSendBufferBytes;
            (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }

    UniqueFd socket;
    Options options;
    std::shared_ptr<const plist::ClassResolver> resolver;
    std::shared_ptr<dispatch::Queue> queue;

    mutable std::mutex mutex;
    std::condition_variable room;
    std::shared_ptr<const Interface> exported;
    std::shared_ptr<const Interface> remote;
    std::shared_ptr<ExportedObject> object;
    std::function<void()> invalidationHandler;
    std::function<void()> interruptionHandler;
    std::function<void()> finishedHook;
    bool resumed = false;
    // Set by the first end(); afterwards calls and lookups fail and the reader stops.
    bool ended = false;
    // An invalidation handler is due or ran; stops a second invalidate and tells
    // runHandlers(interrupted) not to finish.
    bool invalidationQueued = false;
    // The last Connection went away; later invalidate() calls do nothing.
    bool dropped = false;
    // finish() ran; handler and object setters are ignored and calls are no longer handled.
    bool finished = false;
    // Calls and context lookups draw ids from this counter.
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, Pending> pending;
    std::unordered_map<std::uint64_t, std::shared_ptr<ContextSlot>> lookups;
    // Calls and handler replies handed to the queue and not yet run; limited to kMaxQueuedMessages
    // and kMaxQueuedBytes.
    std::size_t queuedMessages = 0;
    std::size_t queuedBytes = 0;

    // ---- Sending ----

    Result<void> send(const Message& message, const std::vector<UniqueFd>& descriptors = {}) {
        Result<Bytes> bytes = encodeMessage(message);
        if (!bytes) return bytes.error();
        std::vector<int> raw;
        raw.reserve(descriptors.size());
        for (const UniqueFd& fd : descriptors)
            raw.push_back(fd.get());
        return sendDatagram(socket.get(), *bytes, raw);
    }

    void sendErrorReply(std::uint64_t id, const Error& error) {
        Message message;
        message.op = MessageOp::reply;
        message.id = id;
        Result<Bytes> archive = archiveError(error);
        // If archiving the error fails, a generic error is archived; if that also fails, no reply
        // is sent.
        if (!archive) archive = archiveError(corruptError("The call failed."));
        if (!archive) return;
        message.error = std::move(*archive);
        (void)send(message);
    }

    void sendReply(std::uint64_t id, const std::vector<ArgumentSpec>& signature,
                   std::span<const Argument> values) {
        Attachments attachments;
        // Encoded inside the scope so argument hooks can attach descriptors, which go out with the
        // datagram.
        Result<std::vector<WireValue>> wire = [&] {
            AttachmentScope scope(attachments);
            return encodeValues(signature, values);
        }();
        // An encode or send failure turns into an error reply, so the caller still gets an answer
        // for this id.
        if (!wire) return sendErrorReply(id, wire.error());
        Message message;
        message.op = MessageOp::reply;
        message.id = id;
        message.arguments = std::move(*wire);
        if (Result<void> sent = send(message, attachments.descriptors()); !sent)
            sendErrorReply(id, sent.error());
    }

    struct Sent {
        std::uint64_t id = 0;
        bool awaitsReply = false;
    };

    // Registers a call (when it awaits a reply) and sends it. A failure
    // leaves nothing registered; a call whose entry the end of the
    // connection took meanwhile counts as sent (its handler gets 4097).
    Result<Sent> sendCall(std::string_view selector, std::span<const Argument> values,
                          std::optional<Pending> entry) {
        std::shared_ptr<const Interface> interface;
        {
            std::lock_guard lock(mutex);
            // Checked before encoding so an ended connection fails early, and checked again below
            // because it may end during encoding.
            if (ended) return connectionEndedError();
            interface = remote;
        }
        if (!interface) return refused("The connection has no remote object interface.");
        const MethodSignature* method = interface->protocol().find(selector);
        if (!method)
            return refused("No method " + std::string(selector) + " in " + interface->protocol().name + ".");
        Attachments attachments;
        Result<std::vector<WireValue>> wire = [&] {
            AttachmentScope scope(attachments);
            return encodeValues(method->arguments, values);
        }();
        if (!wire) return wire.error();

        Message message;
        message.op = MessageOp::call;
        message.selector = std::string(selector);
        message.arguments = std::move(*wire);
        // Only a method with a reply and a caller with a handler or slot is registered; other
        // calls get an id but no entry.
        const bool awaits = method->reply && entry && (entry->handler || entry->sync);
        {
            std::lock_guard lock(mutex);
            if (ended) return connectionEndedError();
            message.id = nextId++;
            if (awaits) {
                entry->remote = interface;
                entry->method = method;
                pending.emplace(message.id, std::move(*entry));
            }
        }
        Result<void> sent = send(message, attachments.descriptors());
        const Sent done{message.id, awaits};
        if (sent) return done;
        if (!awaits) return sent.error();
        std::lock_guard lock(mutex);
        // If the entry is gone, end() took it and will report the end instead, so the send error
        // is not returned as well.
        if (pending.erase(message.id) != 0) return sent.error();
        return done;
    }

    // ---- Receiving ----

    bool waitForRoom() {
        // Back-pressure: the reader stops reading while the queue holds 256 messages or 16 MiB;
        // discharge or end() wakes it.
        std::unique_lock lock(mutex);
        room.wait(lock, [&] {
            return ended || (queuedMessages < kMaxQueuedMessages && queuedBytes < kMaxQueuedBytes);
        });
        return !ended;
    }

    void charge(std::size_t bytes) {
        std::lock_guard lock(mutex);
        ++queuedMessages;
        queuedBytes += bytes;
    }

    void discharge(std::size_t bytes) {
        std::lock_guard lock(mutex);
        --queuedMessages;
        queuedBytes -= bytes;
        room.notify_all();
    }

    bool isEnded() const {
        std::lock_guard lock(mutex);
        return ended;
    }

    void readLoop() {
        (void)setCurrentThreadName("xpc.reader");
        // One buffer for the connection's life, sized for the largest message.
        std::vector<std::uint8_t> buffer(kMaxMessageBytes);
        for (;;) {
            if (!waitForRoom()) return;
            ReceivedDatagram datagram = receiveDatagram(socket.get(), buffer);
            switch (datagram.status) {
            case ReceivedDatagram::Status::endOfFile:
            case ReceivedDatagram::Status::failed:
                end(End::interrupted);
                return;
            case ReceivedDatagram::Status::malformed:
                end(End::malformed);
                return;
            case ReceivedDatagram::Status::datagram:
                break;
            }
            // A datagram received after the connection ended is dropped unhandled.
            if (isEnded()) return;
            // A datagram that does not decode ends the connection as malformed, which also sends
            // "invalidate" to the peer.
            Result<Message> message = decodeMessage(std::span(buffer).first(datagram.size));
            if (!message) {
                end(End::malformed);
                return;
            }
            switch (message->op) {
            case MessageOp::call:
                enqueueCall(std::move(*message), std::move(datagram.descriptors), datagram.size);
                break;
            case MessageOp::reply:
                deliverReply(std::move(*message), std::move(datagram.descriptors), datagram.size);
                break;
            case MessageOp::invalidate:
                end(End::peerInvalidated);
                return;
            case MessageOp::lookupContext:
                answerLookup(*message);
                break;
            case MessageOp::context:
                deliverContext(*message, std::move(datagram.descriptors));
                break;
            }
        }
    }

    void enqueueCall(Message message, std::vector<UniqueFd> descriptors, std::size_t size) {
        // Charged before queueing and discharged after the handler runs, so queued work counts
        // against the budget until it finishes.
        charge(size);
        queue->async([self = shared_from_this(), message = std::move(message),
                      descriptors = std::move(descriptors), size]() mutable {
            self->handleCall(message, std::move(descriptors));
            self->discharge(size);
        });
    }

    void handleCall(const Message& message, std::vector<UniqueFd> descriptors) {
        std::shared_ptr<const Interface> interface;
        std::shared_ptr<ExportedObject> target;
        {
            std::lock_guard lock(mutex);
            // After finish() no call is handled and no reply is sent.
            if (finished) return;
            interface = exported;
            target = object;
        }
        const MethodSignature* method = interface ? interface->protocol().find(message.selector) : nullptr;
        // An unknown selector gets an error reply for its id, whether or not the caller awaits
        // one.
        if (!method)
            return sendErrorReply(message.id, corruptError("Unknown selector " + message.selector + "."));
        Attachments attachments;
        attachments.descriptors() = std::move(descriptors);
        Result<std::vector<Argument>> arguments = [&] {
            AttachmentScope scope(attachments);
            return decodeValues(
                method->arguments, message.arguments,
                [&](std::size_t index) { return interface->classes(message.selector, index, false); },
                resolver);
        }();
        if (!arguments) {
            // A method without a reply drops a call that does not decode, without answering.
            if (method->reply) sendErrorReply(message.id, arguments.error());
            return;
        }
        std::optional<ReplyBlock> reply;
        if (method->reply) {
            auto state = std::make_shared<ReplyBlock::State>();
            state->connection = shared_from_this();
            state->id = message.id;
            state->signature = *method->reply;
            // The block holds the Impl alive until it replies or is destroyed.
            reply.emplace(std::move(state));
        }
        // Without an exported object the reply block goes unused and
        // answers with an error.
        if (target) target->invoke(*method, std::move(*arguments), std::move(reply));
    }

    Result<std::vector<Argument>> decodeReply(const Pending& entry, const Message& message,
                                              std::vector<UniqueFd> descriptors) const {
        // An error field in the reply is returned as that error, without decoding any values.
        if (message.error) return unarchiveError(*message.error);
        Attachments attachments;
        attachments.descriptors() = std::move(descriptors);
        AttachmentScope scope(attachments);
        const std::string& selector = entry.method->selector;
        return decodeValues(
            *entry.method->reply, message.arguments,
            [&](std::size_t index) { return entry.remote->classes(selector, index, true); }, resolver);
    }

    void deliverReply(Message message, std::vector<UniqueFd> descriptors, std::size_t size) {
        Pending entry;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(message.id);
            // An id without an entry belongs to a call that timed out or was taken by end(), so
            // its reply is dropped.
            if (it == pending.end()) return;
            entry = std::move(it->second);
            pending.erase(it);
        }
        // Fulfilled on the reader thread, bypassing the queue, so a callSync waiting on the
        // connection's own queue can still get its reply.
        if (entry.sync) {
            entry.sync->fulfil(decodeReply(entry, message, std::move(descriptors)));
            return;
        }
        charge(size);
        queue->async([self = shared_from_this(), entry = std::move(entry), message = std::move(message),
                      descriptors = std::move(descriptors), size]() mutable {
            entry.handler(self->decodeReply(entry, message, std::move(descriptors)));
            self->discharge(size);
        });
    }

    void answerLookup(const Message& request) {
        // Without a context provider, the surface file of the RemoteContext is used.
        Result<UniqueFd> file = options.contextProvider ? options.contextProvider(request.contextId)
                                                        : RemoteContext::surfaceFile(request.contextId);
        Message answer;
        answer.op = MessageOp::context;
        answer.id = request.id;
        std::vector<UniqueFd> descriptors;
        // An empty descriptor counts as a failure, just as an error does.
        if (file && file->valid()) {
            descriptors.push_back(std::move(*file));
        } else {
            Result<Bytes> archive =
                archiveError(file ? corruptError("No surface for the context.") : file.error());
            if (!archive) archive = archiveError(corruptError("No surface for the context."));
            // If no error can be archived, no answer is sent and the lookup waits until its
            // timeout.
            if (!archive) return;
            answer.error = std::move(*archive);
        }
        (void)send(answer, descriptors);
    }

    void deliverContext(const Message& message, std::vector<UniqueFd> descriptors) {
        std::shared_ptr<ContextSlot> slot;
        {
            std::lock_guard lock(mutex);
            auto it = lookups.find(message.id);
            if (it == lookups.end()) return;
            slot = std::move(it->second);
            lookups.erase(it);
        }
        // Only an answer carrying exactly one descriptor succeeds.
        if (message.error)
            slot->fulfil(unarchiveError(*message.error));
        else if (descriptors.size() != 1)
            slot->fulfil(corruptError("A context answer must carry one descriptor."));
        else
            slot->fulfil(std::move(descriptors.front()));
    }

    // ---- The end ----

    void end(End kind) {
        std::unordered_map<std::uint64_t, Pending> taken;
        std::unordered_map<std::uint64_t, std::shared_ptr<ContextSlot>> takenLookups;
        bool wasEnded = false;
        {
            std::lock_guard lock(mutex);
            wasEnded = ended;
            // Worked example: after end of file (interrupted), invalidate() still passes, because
            // invalidationQueued is false, and queues the invalidation handler. A second
            // invalidate(), or any invalidate after a drop, returns here.
            switch (kind) {
            case End::invalidate:
                if (invalidationQueued || dropped) return;
                invalidationQueued = true;
                break;
            case End::malformed:
            case End::peerInvalidated:
                if (ended) return;
                invalidationQueued = true;
                break;
            case End::interrupted:
                if (ended) return;
                break;
            case End::dropped:
                dropped = true;
                break;
            }
            ended = true;
            taken = std::move(pending);
            pending.clear();
            takenLookups = std::move(lookups);
            lookups.clear();
            room.notify_all();
        }
        // Only the first end sends "invalidate" (for local invalidation or malformed input) and
        // shuts the socket down, which wakes the reader's receive.
        if (!wasEnded) {
            if (kind == End::invalidate || kind == End::malformed) {
                Message message;
                message.op = MessageOp::invalidate;
                (void)send(message);
            }
            ::shutdown(socket.get(), SHUT_RDWR);
        }
        // Waiting threads learn it at once, whatever the queue is doing.
        for (auto& [id, slot] : takenLookups)
            slot->fulfil(connectionEndedError());
        // Synchronous waiters are answered here; handler entries stay in taken and are answered on
        // the queue below.
        for (auto it = taken.begin(); it != taken.end();) {
            if (it->second.sync) {
                it->second.sync->fulfil(connectionEndedError());
                it = taken.erase(it);
            } else {
                ++it;
            }
        }
        // Queued so pending handlers get the end error first and the connection handlers run after
        // them, all on the queue.
        queue->async([self = shared_from_this(), taken = std::move(taken), kind]() mutable {
            for (auto& [id, entry] : taken)
                entry.handler(connectionEndedError());
            taken.clear();
            self->runHandlers(kind);
        });
    }

    // The handler is taken under the lock and called outside it, so a handler may use the
    // connection.
    void runHandlers(End kind) {
        switch (kind) {
        case End::invalidate:
        case End::malformed:
        case End::peerInvalidated: {
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex);
                handler = std::move(invalidationHandler);
                invalidationHandler = nullptr;
            }
            if (handler) handler();
            break;
        }
        case End::interrupted: {
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex);
                handler = std::move(interruptionHandler);
                interruptionHandler = nullptr;
            }
            if (handler) handler();
            handler = nullptr;
            // An invalidate() made meanwhile runs the invalidation handler
            // next; it finishes the connection then.
            std::lock_guard lock(mutex);
            // Finishing here would drop the invalidation handler before the queued invalidate task
            // runs it.
            if (invalidationQueued) return;
            break;
        }
        case End::dropped:
            // A dropped connection runs no handler; finish() drops them uncalled.
            break;
        }
        finish();
    }

    // Drops the handlers and the exported object, once.
    void finish() {
        std::shared_ptr<ExportedObject> target;
        std::function<void()> invalidation, interruption, hook;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            target = std::move(object);
            invalidation = std::move(invalidationHandler);
            interruption = std::move(interruptionHandler);
            hook = std::move(finishedHook);
        }
        // Released outside the lock, so destructors that reach the connection cannot deadlock on
        // its mutex.
        target.reset();
        invalidation = nullptr;
        interruption = nullptr;
        // Called last, after the object and handlers are gone.
        if (hook) hook();
    }
};

// ---- ReplyBlock ----

ReplyBlock::ReplyBlock(std::shared_ptr<State> state) : state_(std::move(state)) {}

ReplyBlock::ReplyBlock(ReplyBlock&&) noexcept = default;

ReplyBlock& ReplyBlock::operator=(ReplyBlock&& other) noexcept {
    if (this != &other) {
        // The block being overwritten answers its caller with an error first, just as destruction
        // does.
        if (state_ && !state_->called.exchange(true))
            state_->connection->sendErrorReply(state_->id,
                                               corruptError("The reply block was dropped uncalled."));
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplyBlock::~ReplyBlock() {
    // An unused block still answers its call, so the caller does not wait for a reply that never
    // comes.
    if (state_ && !state_->called.exchange(true))
        state_->connection->sendErrorReply(state_->id, corruptError("The reply block was dropped uncalled."));
}

const std::vector<ArgumentSpec>& ReplyBlock::signature() const {
    static const std::vector<ArgumentSpec> none;
    // A moved-from block has no state and reports an empty signature.
    return state_ ? state_->signature : none;
}

void ReplyBlock::operator()(std::vector<Argument> values) {
    // Only the first call or drop sends; every later call does nothing.
    if (!state_ || state_->called.exchange(true)) return;
    state_->connection->sendReply(state_->id, state_->signature, values);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The reader thread holds the Impl rather than the Connection, so dropping the last Connection
// runs end(dropped) even while the reader runs.
std::shared_ptr<Connection> Connection::make(UniqueFd socket, Options options) {
    return std::shared_ptr<Connection>(
        new Connection(std::make_shared<Impl>(std::move(socket), std::move(options))));
}

std::shared_ptr<Connection> Connection::make(UniqueFd socket) {
    return make(std::move(socket), Options{});
}

Connection::~Connection() {
    // Ends the connection as dropped: no handlers run, pending calls get the end error, and the
    // peer gets no "invalidate".
    impl_->end(Impl::End::dropped);
}

void Connection::setExportedInterface(Interface interface) {
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(impl_->mutex);
    impl_->exported = std::move(shared);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->finished) return; // dropped outside the lock
    std::swap(impl_->object, object);
    lock.unlock();
}

void Connection::setRemoteObjectInterface(Interface interface) {
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(impl_->mutex);
    impl_->remote = std::move(shared);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->finished) return;
    std::swap(impl_->invalidationHandler, handler);
    lock.unlock();
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->finished) return;
    std::swap(impl_->interruptionHandler, handler);
    lock.unlock();
}

void Connection::resume() {
    {
        std::lock_guard lock(impl_->mutex);
        // Starts at most one reader, and never after the end; if the thread cannot start, the
        // connection ends as interrupted.
        if (impl_->resumed || impl_->ended) return;
        impl_->resumed = true;
    }
    try {
        std::thread([impl = impl_] { impl->readLoop(); }).detach();
    } catch (const std::system_error&) {
        impl_->end(Impl::End::interrupted);
    }
}

void Connection::invalidate() {
    impl_->end(Impl::End::invalidate);
}

bool Connection::isValid() const {
    return !impl_->isEnded();
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->remote) return nullptr;
    // The proxy carries only the protocol's name; without a remote interface there is none.
    return std::make_shared<RemoteProxy>(impl_->remote->protocol().name);
}

const std::shared_ptr<dispatch::Queue>& Connection::queue() const {
    return impl_->queue;
}

Result<void> Connection::call(std::string_view selector, std::vector<Argument> arguments,
                              ReplyHandler reply) {
    Impl::Pending entry;
    entry.handler = std::move(reply);
    Result<Impl::Sent> sent = impl_->sendCall(selector, arguments, std::move(entry));
    // Success means sent; the reply, or the end error, reaches the handler on the queue.
    if (!sent) return sent.error();
    return success();
}

Result<std::vector<Argument>> Connection::callSync(std::string_view selector, std::vector<Argument> arguments,
                                                   std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<ValuesSlot>();
    Impl::Pending entry;
    entry.sync = slot;
    Result<Impl::Sent> sent = impl_->sendCall(selector, arguments, std::move(entry));
    if (!sent) return sent.error();
    // A method without a reply is done once sent.
    if (!sent->awaitsReply) return std::vector<Argument>{};
    // Within the timeout the slot holds the reply, an error, or the end of the connection.
    if (std::optional<Result<std::vector<Argument>>> result = slot->wait(timeout)) return std::move(*result);
    {
        // Forget the call; a reply arriving later is dropped.
        std::lock_guard lock(impl_->mutex);
        // The entry is removed after the timeout, so a late reply finds no id and is dropped.
        impl_->pending.erase(sent->id);
    }
    // A reply or end that fulfilled the slot between the timeout and the erase still wins over the
    // timeout error.
    if (std::optional<Result<std::vector<Argument>>> result = slot->wait(std::chrono::milliseconds(0)))
        return std::move(*result);
    return timedOut("No reply to " + std::string(selector) + " in time.");
}

Result<UniqueFd> Connection::lookupContext(std::uint32_t contextId, std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<ContextSlot>();
    Message message;
    message.op = MessageOp::lookupContext;
    message.contextId = contextId;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->ended) return connectionEndedError();
        message.id = impl_->nextId++;
        // Registered before sending so an answer arriving at once finds its slot.
        impl_->lookups.emplace(message.id, slot);
    }
    if (Result<void> sent = impl_->send(message); !sent) {
        std::lock_guard lock(impl_->mutex);
        // If the entry is gone, end() already fulfilled the slot, and the wait below returns that.
        if (impl_->lookups.erase(message.id) != 0) return sent.error();
    }
    if (std::optional<Result<UniqueFd>> result = slot->wait(timeout)) return std::move(*result);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->lookups.erase(message.id);
    }
    if (std::optional<Result<UniqueFd>> result = slot->wait(std::chrono::milliseconds(0)))
        return std::move(*result);
    return timedOut("No answer to the context lookup in time.");
}

} // namespace plat::xpc
