// XPC datagrams as connections write them: calls of the wallpaper
// protocols with wrapped request objects, Foundation arguments and nil,
// replies with the framework's reply objects, Booleans and errors, and the
// invalidate, lookupContext and context messages.
#include <cerrno>
#include <cstring>

#include "fuzz/seeds/seeds.hpp"
#include "platform/xpc/message.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace cantovela::fuzz_seeds {

namespace {

namespace xpc = plat::xpc;
namespace pl = plat::plist;
using R = xpc::Reflection;

// Wraps a reflected value in the runtime's named class. A failed wrap becomes a null pointer, the
// same value the nil seeds pass.
pl::ObjectPtr wrapped(const xpc::Runtime& runtime, std::string_view className, R value) {
    auto object = xpc::makeWrapped(runtime, className, std::move(value));
    return object ? pl::ObjectPtr(*object) : nullptr;
}

// A 1920x1080 destination at scale 2 on display 1, with mode "default" and state "active". Each
// field is labelled with its name.
R creationRequest() {
    return R::structure(
        "WallpaperCreationRequest",
        {R::structure("WallpaperDestination", {R::scalarValue(xpc::SizeValue{1920, 1080}).labelled("size"),
                                               R::scalarValue(2.0).labelled("scaleFactor"),
                                               R::scalarValue(std::uint32_t{1}).labelled("directDisplayID")})
             .labelled("destination"),
         R::enumeration("WallpaperPresentationMode", "default").labelled("presentationMode"),
         R::enumeration("WallpaperActivityState", "active").labelled("activityState")});
}

// Differs from creation in mode "idle" and state "suspended", with no destination.
R updateRequest() {
    return R::structure("WallpaperUpdateRequest",
                        {R::enumeration("WallpaperPresentationMode", "idle").labelled("presentationMode"),
                         R::enumeration("WallpaperActivityState", "suspended").labelled("activityState")});
}

} // namespace

// Each message is built from a protocol's method signature, so its arguments encode as a
// connection's would. A failing step drops only that seed.
Seeds xpcMessages() {
    Seeds seeds;
    auto runtime = xpc::Runtime::make();
    // The wrapped classes must be registered before any wrap or instance below.
    if (!xpc::registerWallpaperFrameworkClasses(*runtime)) return seeds;
    const xpc::Protocol& extension = xpc::wallpaperExtensionXPCProtocol();
    const xpc::Protocol& agent = xpc::wallpaperExtensionProxyXPCProtocol();
    auto add = [&](std::string name, const xpc::Message& message) {
        if (auto bytes = xpc::encodeMessage(message)) seeds.emplace_back(std::move(name), std::move(*bytes));
    };
    // Shared counter: each call, reply, error reply and lookup takes the next id, starting at 1.
    std::uint64_t id = 0;
    auto call = [&](const xpc::Protocol& protocol, std::string name, const char* selector,
                    std::vector<xpc::Argument> values) {
        // Unknown selectors are skipped, and values are encoded against the method's argument
        // list.
        const xpc::MethodSignature* method = protocol.find(selector);
        if (!method) return;
        auto wire = xpc::encodeValues(method->arguments, values);
        if (!wire) return;
        xpc::Message message;
        message.op = xpc::MessageOp::call;
        message.id = ++id;
        message.selector = selector;
        message.arguments = std::move(*wire);
        add(std::move(name), message);
    };
    // Replies are looked up in the extension protocol only and need a reply signature. Unlike
    // calls, they carry no selector.
    auto reply = [&](std::string name, const char* selector, std::vector<xpc::Argument> values) {
        const xpc::MethodSignature* method = extension.find(selector);
        if (!method || !method->reply) return;
        auto wire = xpc::encodeValues(*method->reply, values);
        if (!wire) return;
        xpc::Message message;
        message.op = xpc::MessageOp::reply;
        message.id = ++id;
        message.arguments = std::move(*wire);
        add(std::move(name), message);
    };

    const plat::Uuid uuid = *plat::Uuid::parse("6F1C2B9E-4D3A-4B7E-9C21-0A5B8E7D6C43");
    pl::ObjectPtr wallpaperId =
        wrapped(*runtime, "WallpaperIDXPC",
                R::structure("WallpaperID", {R::scalarValue(uuid).labelled("identifier")}));
    // The structure holds "x" while its description names the UUID, so the two disagree.
    pl::ObjectPtr describedId =
        wrapped(*runtime, "WallpaperIDXPC",
                R::structure("WallpaperID", {R::scalarValue(std::string("x")).labelled("identifier")})
                    .describedAs("WallpaperID(" + uuid.string() + ")"));
    pl::ObjectPtr choice =
        wrapped(*runtime, "WallpaperChoiceIDXPC",
                R::structure("WallpaperChoiceID", {R::scalarValue(std::string("c")).labelled("id")}));

    call(extension, "acquire", "acquireWithId:request:reply:",
         {wallpaperId, wrapped(*runtime, "WallpaperCreationRequestXPC", creationRequest())});
    // Both arguments are nil.
    call(extension, "acquire-nil", "acquireWithId:request:reply:", {pl::ObjectPtr{}, pl::ObjectPtr{}});
    call(extension, "update", "updateWithId:request:reply:",
         {describedId, wrapped(*runtime, "WallpaperUpdateRequestXPC", updateRequest())});
    call(extension, "invalidate-call", "invalidateWithId:reply:", {wallpaperId});
    call(extension, "snapshot-call", "snapshotWithId:reply:", {wallpaperId});
    call(extension, "notification",
         "handleNotificationWithNamed:reply:", {std::make_shared<pl::StringObject>("com.example.note")});
    call(extension, "context-menu", "invokeContextMenuActionWithMenuItemID:groupItemID:reply:",
         {std::make_shared<pl::StringObject>("item"), std::make_shared<pl::StringObject>("group")});
    call(extension, "downloaded", "isChoiceDownloadedWith:reply:", {choice});
    call(agent, "ping", "pingWithId:", {wallpaperId});
    call(agent, "read-only-access", "requestReadOnlyAccessTo:reply:",
         {std::make_shared<pl::UrlObject>("file:///Users/a/Pictures/x.heic")});
    // A call with no arguments.
    call(agent, "invalidate-snapshots", "invalidateSnapshotsWithReply:", {});

    // Built only when the runtime knows the class. A 32-bit value goes into the instance's storage
    // at byte offset 8, and the reply pairs it with nil.
    if (const xpc::ClassObject* cls = runtime->getClass("WallpaperRemoteContextXPC")) {
        auto context = xpc::createInstance(*cls);
        const std::uint32_t box = 0x5EED;
        std::memcpy(context->storage().data() + 8, &box, sizeof box);
        reply("acquire-reply", "acquireWithId:request:reply:", {context, pl::ObjectPtr{}});
    }
    // Nil first and an error second, the reverse of acquire-reply.
    reply("acquire-refused", "acquireWithId:request:reply:",
          {pl::ObjectPtr{},
           std::make_shared<pl::ErrorObject>(plat::Error(std::string(plat::kCocoaErrorDomain), 3072))});
    reply("snapshot-failed", "snapshotWithId:reply:",
          {pl::ObjectPtr{}, std::make_shared<pl::ErrorObject>(
                                plat::Error("CantovelaLiveWallpaper", 3, "Snapshot creation failed"))});
    // A Boolean true in place of an object, then nil.
    reply("bool-reply", "isChoiceDownloadedWith:reply:", {true, pl::ObjectPtr{}});
    // A single nil value against updateWithId's reply signature.
    reply("nil-reply", "updateWithId:request:reply:", {pl::ObjectPtr{}});

    // An error reply carries an archived error and no arguments. If archiving fails, it is left
    // out.
    xpc::Message error;
    error.op = xpc::MessageOp::reply;
    error.id = ++id;
    if (auto archive = xpc::archiveError(xpc::corruptError("Unknown selector shout:."))) {
        error.error = std::move(*archive);
        add("error-reply", error);
    }
    xpc::Message invalidate;
    invalidate.op = xpc::MessageOp::invalidate;
    // The invalidate message carries no id.
    add("invalidate", invalidate);
    xpc::Message lookup;
    lookup.op = xpc::MessageOp::lookupContext;
    lookup.id = ++id;
    lookup.contextId = 0x8A21F00D;
    add("lookup-context", lookup);
    xpc::Message context;
    context.op = xpc::MessageOp::context;
    // Reuses the lookup's id, so it answers that lookup. context-error is the same message with an
    // archived ESRCH error added.
    context.id = id;
    add("context", context);
    if (auto archive = xpc::archiveError(plat::Error::posix(ESRCH, "No remote context"))) {
        context.error = std::move(*archive);
        add("context-error", context);
    }
    return seeds;
}

} // namespace cantovela::fuzz_seeds
