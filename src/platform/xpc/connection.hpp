#pragma once
// NSXPCConnection over one end of an AF_UNIX SOCK_SEQPACKET socketpair.
//
// One datagram is one message, a binary property list (message.hpp):
//   {"op": "call" | "reply" | "invalidate" | "lookupContext" | "context",
//    "id": integer, "sel": selector, "args": [argument, ...], ...}
// An object argument is a keyed archive (data; empty data for nil), a
// Boolean a property-list boolean. At most kMaxMessageBytes and
// kMaxMessageDescriptors descriptors (SCM_RIGHTS) a datagram; sends use
// MSG_NOSIGNAL.
//
// A reader thread per resumed connection takes the datagrams. Incoming calls
// run in order on the connection's serial queue, as do reply handlers and
// the invalidation and interruption handlers. Arguments decode with the
// unarchiver limited to the exported interface's allowed classes; replies
// with the remote interface's reply classes. A class outside the set, an
// unknown selector, a wrong count or kind of arguments or a bad archive gets
// an error reply (Cocoa 4864) and the connection stays; a datagram that is no
// message (too long, too many descriptors, no message property list)
// invalidates the connection.
//
// invalidate() sends "invalidate" and shuts the socket: the peer runs its
// invalidation handler, and so does this side. End of file without
// "invalidate" runs the interruption handler instead; the connection is then
// invalid, and an invalidate() made while that handler runs (or before it)
// still runs the invalidation handler after it. Each handler runs at most
// once, after the pending reply handlers got Cocoa 4097; then the connection
// drops its handlers and exported object, so cycles through them end.
//
// Dropping the last reference to a Connection closes its socket without
// "invalidate" (the peer sees an interruption); its own handlers then do not
// run, pending reply handlers get 4097.
//
// "lookupContext" is answered on the reader thread, off the queue, with the
// memfd of the remote context (RemoteContext::surfaceFile) or an error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/interface.hpp"
#include "platform/xpc/message.hpp"

namespace plat::xpc {

// The reply block of one incoming call. Call it once; dropped uncalled it
// sends an error reply (Cocoa 4864) so the caller is never left waiting.
class ReplyBlock {
  public:
    ReplyBlock(ReplyBlock&&) noexcept;
    ReplyBlock& operator=(ReplyBlock&&) noexcept;
    ~ReplyBlock();

    const std::vector<ArgumentSpec>& signature() const;
    // Sends the reply, from any thread. Values must match the signature in
    // count and kinds (the caller checks the classes); values that do not,
    // or that cannot be archived or sent, send an error reply instead. A
    // second call does nothing.
    void operator()(std::vector<Argument> values);

    struct State;
    explicit ReplyBlock(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// The exported object: receives the calls of the exported interface.
class ExportedObject {
  public:
    virtual ~ExportedObject() = default;
    // One call, arguments decoded and checked against the signature; reply
    // is empty for a method without a reply block.
    virtual void invoke(const MethodSignature& method, std::vector<Argument> arguments,
                        std::optional<ReplyBlock> reply) = 0;
};

// remoteObjectProxy: what it conforms to.
class RemoteProxy {
  public:
    explicit RemoteProxy(std::string protocolName) : protocol_(std::move(protocolName)) {}
    bool conformsTo(std::string_view protocolName) const { return protocol_ == protocolName; }

  private:
    std::string protocol_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    struct Options {
        // Classes for unarchiving arguments and replies (the process's
        // runtime when nullptr).
        std::shared_ptr<const plist::ClassResolver> classes;
        std::string queueLabel = "plat.xpc.connection";
        // Answers the peer's "lookupContext" (on the reader thread);
        // RemoteContext::surfaceFile when empty.
        std::function<Result<UniqueFd>(std::uint32_t contextId)> contextProvider;
        // Runs once on the queue when the connection has ended and dropped
        // its handlers (the app-extension loop lets go of it then).
        std::function<void()> finished;
    };

    // Takes one end of a SOCK_SEQPACKET socketpair. Nothing is read before
    // resume().
    static std::shared_ptr<Connection> make(UniqueFd socket, Options options);
    static std::shared_ptr<Connection> make(UniqueFd socket);
    ~Connection();

    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteObjectInterface(Interface interface);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    void resume();
    void invalidate();
    bool isValid() const;
    std::shared_ptr<RemoteProxy> remoteObjectProxy() const;
    const std::shared_ptr<dispatch::Queue>& queue() const;

    // Calls a method of the remote interface. The reply handler runs on
    // the queue with the decoded reply values, or with the error: an error
    // reply from the peer, a reply outside the reply classes, or the
    // connection ending first (Cocoa 4097). Fails at once for an unknown
    // selector, values that do not match the signature or a message too
    // large to send, and with Cocoa 4097 when the connection has ended
    // already; the handler is not called then.
    using ReplyHandler = std::function<void(Result<std::vector<Argument>>)>;
    Result<void> call(std::string_view selector, std::vector<Argument> arguments, ReplyHandler reply = {});
    // The same, waiting up to timeout for the reply (decoded on the reader
    // thread, so this may also be called from the queue); POSIX ETIMEDOUT
    // when none came in time (a later reply is dropped). A method without a
    // reply gives no values once sent.
    Result<std::vector<Argument>> callSync(std::string_view selector, std::vector<Argument> arguments,
                                           std::chrono::milliseconds timeout);

    // Asks the peer for the memfd of its remote context contextId; the
    // peer answers off its queue. Waits up to timeout. Fails with the
    // peer's error (POSIX ESRCH for an unknown context), Cocoa 4097 when the
    // connection ends first, POSIX ETIMEDOUT.
    Result<UniqueFd> lookupContext(std::uint32_t contextId, std::chrono::milliseconds timeout);

    // The shared state behind a connection (its reader thread, queued
    // blocks and reply blocks hold it too).
    struct Impl;

  private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace plat::xpc
