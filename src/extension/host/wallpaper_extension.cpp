/*
 * Starts the extension and configures each connection from the wallpaper agent. acceptConnection
 * builds the exported interface from allowedClasses and exportedInterface, makes a new handler,
 * and installs invalidation and interruption handlers that capture that handler. It then resumes
 * the connection and only afterwards asks for the remote proxy. Both end handlers go through
 * closeAndStop. It takes the removed surfaces out of the registry while holding the registry's
 * lock and stops them after the lock is released.
 */
#include "extension/host/wallpaper_extension.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "extension/host/extension_logger.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace cantovela::host {

namespace xpc = plat::xpc;

std::string hostBuild(const plat::Bundle& bundle) {
    return bundle.infoString(HOST_BUILD_KEY).value_or(std::string(DEVELOPMENT_HOST_BUILD));
}

void startExtension() {
    if (!xpc::loadFramework(xpc::kWallpaperFrameworkPath)) {
        extensionLogger().error("WallpaperExtensionKit failed to load");
        return;
    }
    const auto bundle = plat::Bundle::main();
    // Without a main bundle the development build is logged, the same value a bundle without the
    // key gives.
    const std::string build = bundle ? hostBuild(*bundle) : std::string(DEVELOPMENT_HOST_BUILD);
    extensionLogger().log(
        "WallpaperExtensionKit loaded; live wallpaper extension started host_build=%{public}s", build);
}

plat::plist::ClassSet allowedClasses(const xpc::Runtime& runtime) {
    static constexpr std::array<std::string_view, 7> foundation{
        "NSString", "NSNumber", "NSData", "NSArray", "NSDictionary", "NSURL", "NSError"};
    plat::plist::ClassSet classes;
    // getClass filters the framework names by what the runtime can resolve, keeping their order.
    // The Foundation names are appended unconditionally, after them.
    for (const std::string& name : xpc::wallpaperFrameworkClassNames())
        if (runtime.getClass(name)) classes.push_back(name);
    for (std::string_view name : foundation)
        classes.emplace_back(name);
    return classes;
}

xpc::Interface exportedInterface(const plat::plist::ClassSet& classes) {
    struct Slot {
        std::string_view selector;
        std::size_t index;
        bool ofReply;
    };
    // Each slot is a selector, an argument index, and whether that index counts among the reply
    // block's arguments. acquire and update each get request slots 0 and 1, acquire and snapshot
    // also get a reply slot, and invalidate gets only its first argument.
    static constexpr std::array<Slot, 10> slots{{
        {"acquireWithId:request:reply:", 0, false},
        {"acquireWithId:request:reply:", 1, false},
        {"acquireWithId:request:reply:", 0, true},
        {"updateWithId:request:reply:", 0, false},
        {"updateWithId:request:reply:", 1, false},
        {"invalidateWithId:reply:", 0, false},
        {"snapshotWithId:reply:", 0, false},
        {"snapshotWithId:reply:", 0, true},
        {"provideSettingsViewModelsWithContentTypes:reply:", 0, false},
        {"provideSettingsViewModelsWithContentTypes:reply:", 0, true},
    }};
    xpc::Interface interface(xpc::wallpaperExtensionXPCProtocol());
    for (const Slot& slot : slots) {
        auto installed = interface.setClasses(classes, slot.selector, slot.index, slot.ofReply);
        // A failed install is only logged and the loop goes on, so the interface is returned with
        // whichever slots succeeded.
        if (!installed)
            extensionLogger().error("Allowed classes not installed for %{public}s: %{public}s", slot.selector,
                                    installed.error().debugDescription());
    }
    return interface;
}

namespace {

void closeAndStop(const LiveWallpaperHandler& handler) {
    SurfaceRegistry& registry = handler.registry();
    std::vector<std::shared_ptr<WallpaperSurface>> removed;
    {
        // The lock is scoped to the close alone, so the registry lock is not held while each
        // removed surface is stopped.
        std::lock_guard lock(registry.lock());
        // std::nullopt as the key closes the connection's surfaces for every key.
        removed = registry.close(handler.connection(), std::nullopt);
    }
    stopSurfaces(removed,
                 [&registry](const std::shared_ptr<WallpaperSurface>& surface) { registry.stop(surface); });
}

} // namespace

void connectionInvalidated(const std::shared_ptr<LiveWallpaperHandler>& handler) {
    if (handler) closeAndStop(*handler);
    extensionLogger().log("WallpaperAgent XPC invalidated");
}

void connectionInterrupted(const std::shared_ptr<LiveWallpaperHandler>& handler,
                           const std::weak_ptr<xpc::Connection>& connection) {
    if (handler) closeAndStop(*handler);
    if (auto live = connection.lock()) live->invalidate();
    extensionLogger().log("WallpaperAgent XPC interrupted");
}

std::shared_ptr<LiveWallpaperHandler> acceptConnection(const std::shared_ptr<xpc::Connection>& connection,
                                                       const LiveWallpaperHandler::Options& options) {
    // Without an injected runtime, the process-wide one decides which framework classes are
    // allowed.
    const xpc::Runtime& runtime = options.runtime ? *options.runtime : xpc::Runtime::shared();
    xpc::Interface exported = exportedInterface(allowedClasses(runtime));

    auto handler = std::make_shared<LiveWallpaperHandler>(options);

    connection->setExportedInterface(std::move(exported));
    connection->setExportedObject(handler);
    connection->setRemoteObjectInterface(xpc::Interface(xpc::wallpaperExtensionProxyXPCProtocol()));
    connection->setInvalidationHandler([handler] { connectionInvalidated(handler); });
    // Captured weakly: the interruption handler is stored on the connection, so a strong capture
    // would make the connection keep itself alive.
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    connection->setInterruptionHandler(
        [handler, weakConnection] { connectionInterrupted(handler, weakConnection); });
    connection->resume();

    auto proxy = connection->remoteObjectProxy();
    // A proxy that is missing or does not conform to the proxy protocol is dropped, and the
    // handler is left without an agent proxy.
    if (proxy && proxy->conformsTo(xpc::wallpaperExtensionProxyXPCProtocol().name))
        handler->setAgentProxy(std::move(proxy));

    extensionLogger().log("Accepted WallpaperAgent XPC connection");
    return handler;
}

bool LiveWallpaperConfiguration::accept(std::shared_ptr<xpc::Connection> connection) const {
    // A null connection is ignored but still reported as accepted. The returned handler is
    // discarded here; the references to it are the ones given to the connection.
    if (connection) acceptConnection(connection, options_);
    return true;
}

// configuration() returns a default-constructed configuration, so handlers of connections accepted
// through it use default options.
CantovelaWallpaperExtension::CantovelaWallpaperExtension() {
    startExtension();
}

} // namespace cantovela::host
