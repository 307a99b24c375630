// XPC calls beside the socket they travel on. The update-like round trip is
// updateWithId:request:reply: between two in-process connections: two
// wrapped objects archived, sent, checked against the allowed classes and
// decoded on the serving queue, answered with a nil error and decoded
// again by the caller. Beside it, a raw SEQPACKET ping-pong of the same
// call datagram's bytes between two threads. Target: the round trip under
// 5x the ping-pong.
//
// RoundTrip/sync waits with callSync (reply decoded on the reader thread);
// RoundTrip/queue takes the reply on the caller's queue, as handlers do.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include "platform/xpc/connection.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace {

namespace xpc = plat::xpc;
namespace pl = plat::plist;
using namespace std::chrono_literals;

// Returns the framework's wrapper class names with the plain property-list, URL and error classes
// appended after them, and both update arguments are checked against this set.
pl::ClassSet allowedClasses() {
    pl::ClassSet allowed = xpc::wallpaperFrameworkClassNames();
    for (const char* name : {"NSString", "NSNumber", "NSData", "NSArray", "NSDictionary", "NSURL", "NSError"})
        allowed.emplace_back(name);
    return allowed;
}

// Builds the wallpaper extension protocol's interface and limits argument slots 0 and 1 of the
// update selector to allowedClasses(). The same false flag is passed to interface.classes in the
// codec benchmark, so that benchmark checks against the same table.
xpc::Interface extensionInterface() {
    xpc::Interface interface(xpc::wallpaperExtensionXPCProtocol());
    const pl::ClassSet allowed = allowedClasses();
    (void)interface.setClasses(allowed, "updateWithId:request:reply:", 0, false);
    (void)interface.setClasses(allowed, "updateWithId:request:reply:", 1, false);
    return interface;
}

// The extension's exported object ignores the method and its arguments. When the call carries a
// reply block, it answers with one null object, which is the nil error that the caller decodes.
class NilReplies final : public xpc::ExportedObject {
  public:
    void invoke(const xpc::MethodSignature&, std::vector<xpc::Argument>,
                std::optional<xpc::ReplyBlock> reply) override {
        if (reply) (*reply)({pl::ObjectPtr{}});
    }
};

// Sets up two connections on one SEQPACKET socket pair in this process: the extension serves
// NilReplies and the agent calls it. It also holds the two wrapped update arguments. ok becomes
// true only when every setup step succeeds, and each benchmark skips itself otherwise.
struct Pair {
    std::shared_ptr<xpc::Runtime> runtime = xpc::Runtime::make();
    std::shared_ptr<xpc::Connection> extension, agent;
    std::vector<xpc::Argument> arguments;
    bool ok = false;

    Pair() {
        // The wrapper classes must be registered before makeWrapped runs and before the runtime's
        // resolver goes to the connections; otherwise neither side could build or decode the
        // wrapped objects.
        if (!xpc::registerWallpaperFrameworkClasses(*runtime)) return;
        int fds[2];
        // SEQPACKET keeps message boundaries, so each call and each reply travels as one datagram.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
        xpc::Connection::Options options;
        options.classes = runtime->resolver();
        // Both ends get the same options, so both decode against the same runtime resolver.
        extension = xpc::Connection::make(plat::UniqueFd(fds[0]), options);
        extension->setExportedInterface(extensionInterface());
        // The interface and the exported object are in place before resume, so the first call that
        // arrives already finds them.
        extension->setExportedObject(std::make_shared<NilReplies>());
        agent = xpc::Connection::make(plat::UniqueFd(fds[1]), options);
        agent->setRemoteObjectInterface(extensionInterface());
        // Both sides are resumed only after both are fully configured.
        extension->resume();
        agent->resume();

        using R = xpc::Reflection;
        // Builds a WallpaperID structure that holds a freshly generated random UUID labelled
        // identifier, wrapped in the framework's XPC class.
        auto id = xpc::makeWrapped(
            *runtime, "WallpaperIDXPC",
            R::structure("WallpaperID", {R::scalarValue(plat::Uuid::random()).labelled("identifier")}));
        // The request gives its enumerations by case name: presentation mode locked, activity
        // state active.
        auto request = xpc::makeWrapped(
            *runtime, "WallpaperUpdateRequestXPC",
            R::structure("WallpaperUpdateRequest",
                         {R::enumeration("WallpaperPresentationMode", "locked").labelled("presentationMode"),
                          R::enumeration("WallpaperActivityState", "active").labelled("activityState")}));
        // If either wrap fails, ok stays false and arguments stays empty.
        if (!id || !request) return;
        arguments = {*id, *request};
        ok = true;
    }
    // Invalidates the agent first, then the extension. A pair whose setup stopped early has null
    // connections, and those are skipped.
    ~Pair() {
        if (agent) agent->invalidate();
        if (extension) extension->invalidate();
    }

    // The call datagram's bytes, as the agent sends them.
    plat::Bytes callBytes() const {
        // The specs for the two object slots are built once per process, so encodeValues archives
        // the arguments as the call path does. The message carries id 1. Callers use only the
        // bytes: their size as a counter, or the bytes themselves for echoing.
        static const std::vector<xpc::ArgumentSpec> specs = {
            {xpc::ArgumentSpec::Kind::object, "WallpaperIDXPC"},
            {xpc::ArgumentSpec::Kind::object, "WallpaperUpdateRequestXPC"}};
        xpc::Message message;
        message.op = xpc::MessageOp::call;
        message.id = 1;
        message.selector = "updateWithId:request:reply:";
        message.arguments = std::move(*xpc::encodeValues(specs, arguments));
        return *xpc::encodeMessage(message);
    }
};

// range(0) 1: the two wrapped objects; 2: two NSData objects of about the
// same archived size (what the archives cost); 0: nil in their place (the
// transport alone).
void BM_XpcUpdateRoundTripSync(benchmark::State& state) {
    // Each run builds fresh connections, so the setup cost falls outside the timed loop.
    Pair pair;
    if (!pair.ok) return state.SkipWithError("cannot set up the connections");
    // The default of two nil arguments is the range-0 case, so only the transport and the empty
    // slots are measured.
    std::vector<xpc::Argument> arguments = {pl::ObjectPtr{}, pl::ObjectPtr{}};
    if (state.range(0) == 1) arguments = pair.arguments;
    if (state.range(0) == 2)
        for (std::size_t i = 0; i < 2; ++i) {
            // Takes the archived size of each wrapped object. The NSData payload of 0x42 bytes is
            // 120 bytes shorter than that size: an archive of 600 bytes gives a payload of 480
            // bytes.
            const auto size =
                pl::KeyedArchiver::archivedData(std::get<pl::ObjectPtr>(pair.arguments[i]), true)->size();
            arguments[i] = std::make_shared<pl::DataObject>(plat::Bytes(size - 120, 0x42));
        }
    for (auto _ : state) {
        // callSync blocks for up to 10 seconds for the decoded reply. Any error ends the run as
        // skipped, with the error's description.
        auto reply = pair.agent->callSync("updateWithId:request:reply:", arguments, 10s);
        if (!reply) return state.SkipWithError(reply.error().debugDescription().c_str());
        benchmark::DoNotOptimize(reply);
    }
    // Always reports the size of the wrapped-argument datagram from callBytes, whichever arguments
    // this run sent.
    state.counters["datagram_bytes"] = static_cast<double>(pair.callBytes().size());
}
// Runs wrapped, data-sized and nil in that order. Real time is used because the work happens on
// the connections' threads.
BENCHMARK(BM_XpcUpdateRoundTripSync)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();

void BM_XpcUpdateRoundTripQueue(benchmark::State& state) {
    Pair pair;
    if (!pair.ok) return state.SkipWithError("cannot set up the connections");
    // The mutex and condition variable live across iterations. answered and failed are fresh in
    // each iteration, and the reply handler writes them under the mutex.
    std::mutex mutex;
    std::condition_variable done;
    for (auto _ : state) {
        bool answered = false;
        bool failed = false;
        // call returns once the message is handed off. The handler runs later with the decoded
        // reply or an error.
        auto sent = pair.agent->call("updateWithId:request:reply:", pair.arguments,
                                     [&](plat::Result<std::vector<xpc::Argument>> reply) {
                                         std::lock_guard lock(mutex);
                                         answered = true;
                                         failed = !reply.ok();
                                         done.notify_one();
                                     });
        // A send failure skips the run before the wait, so the loop never waits for a call that
        // was not sent.
        if (!sent) return state.SkipWithError(sent.error().debugDescription().c_str());
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and also a reply that arrives before the wait
        // begins.
        done.wait(lock, [&] { return answered; });
        if (failed) return state.SkipWithError("the call failed");
    }
}
BENCHMARK(BM_XpcUpdateRoundTripQueue)->UseRealTime();

// The codec alone on one thread: what both sides do for one round trip
// (call encoded and decoded with its classes, reply encoded and decoded).
void BM_XpcUpdateCodec(benchmark::State& state) {
    // Only the pair's runtime, resolver and wrapped arguments are used here; its connections sit
    // idle.
    Pair pair;
    if (!pair.ok) return state.SkipWithError("cannot set up the connections");
    const xpc::Interface interface = extensionInterface();
    const xpc::MethodSignature& method = *interface.protocol().find("updateWithId:request:reply:");
    auto resolver = pair.runtime->resolver();
    for (auto _ : state) {
        xpc::Message call;
        call.op = xpc::MessageOp::call;
        call.id = 1;
        call.selector = method.selector;
        // Uses the same encoding path as callBytes, but takes the specs from the protocol's
        // signature rather than a hand-written list.
        call.arguments = std::move(*xpc::encodeValues(method.arguments, pair.arguments));
        plat::Bytes bytes = *xpc::encodeMessage(call);
        auto decoded = xpc::decodeMessage(bytes);
        // Each decoded argument is checked against the interface's allowed classes for its slot,
        // as the serving side checks it.
        auto arguments = xpc::decodeValues(
            method.arguments, decoded->arguments,
            [&](std::size_t i) { return interface.classes(method.selector, i, false); }, resolver);
        if (!arguments) return state.SkipWithError(arguments.error().debugDescription().c_str());
        xpc::Message reply;
        reply.op = xpc::MessageOp::reply;
        reply.id = 1;
        // The reply is one null object encoded with the method's reply specs, which is the nil
        // error that NilReplies sends.
        reply.arguments =
            std::move(*xpc::encodeValues(*method.reply, std::vector<xpc::Argument>{pl::ObjectPtr{}}));
        plat::Bytes replyBytes = *xpc::encodeMessage(reply);
        auto back = xpc::decodeMessage(replyBytes);
        benchmark::DoNotOptimize(back);
    }
}
// Without UseRealTime the CPU time of this one thread is the measure, since all the work runs
// here.
BENCHMARK(BM_XpcUpdateCodec);

// The same bytes to a thread that sends them straight back.
void BM_RawSeqpacketPingPong(benchmark::State& state) {
    // The pair is built only to produce callBytes; the ping-pong runs on a socket pair of its own.
    Pair pair;
    if (!pair.ok) return state.SkipWithError("cannot set up the connections");
    const plat::Bytes bytes = pair.callBytes();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return state.SkipWithError("socketpair");
    plat::UniqueFd near(fds[0]), far(fds[1]);
    // The echo thread takes the raw descriptor. far still owns it and stays open until the join
    // below has returned.
    std::thread echo([fd = far.get()] {
        // Both buffers hold the largest message, so a datagram is never cut short on recv.
        std::vector<std::uint8_t> buffer(xpc::kMaxMessageBytes);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // recv returns 0 after the shutdown (or fails), and that ends the echo thread.
            if (n <= 0) return;
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
            if (::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    });
    std::vector<std::uint8_t> buffer(xpc::kMaxMessageBytes);
    for (auto _ : state) {
        if (::send(near.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(bytes.size()) ||
            ::recv(near.get(), buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("the ping-pong failed");
            break;
        }
    }
    ::shutdown(near.get(), SHUT_RDWR);
    // The shutdown just above makes the echo thread's recv return 0, so this join does not block.
    echo.join();
    state.counters["datagram_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawSeqpacketPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
