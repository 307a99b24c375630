#pragma once
// The extension's principal object and the configuration that accepts the
// agent's connections. Start-up loads the private wallpaper framework and
// logs the host build; every accepted connection gets its own request
// handler, the two protocols' interfaces with the allowed classes, and
// handlers that stop the connection's surfaces when it ends.

#include <memory>
#include <string>
#include <vector>

#include "extension/host/live_wallpaper_handler.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/interface.hpp"
#include "platform/xpc/runtime.hpp"

namespace cantovela::host {

// The information-dictionary key of the host build.
inline constexpr std::string_view HOST_BUILD_KEY = "CantovelaHostBuild";
inline constexpr std::string_view DEVELOPMENT_HOST_BUILD = "development";

// The bundle's "CantovelaHostBuild" when it is a string, else "development".
std::string hostBuild(const plat::Bundle& bundle);

// Start-up: loads the wallpaper framework from the machine root (the handle
// stays open). Failure: one error line and nothing else. Success: the host
// build of the main bundle in one line.
void startExtension();

// The allowed classes of the exported interface: the framework's 15 classes
// that runtime knows, in their order (the others skipped), then NSString,
// NSNumber, NSData, NSArray, NSDictionary, NSURL and NSError.
plat::plist::ClassSet allowedClasses(const plat::xpc::Runtime& runtime);

// WallpaperExtensionXPCProtocol with the allowed classes on the arguments
// and replies that carry framework objects.
plat::xpc::Interface exportedInterface(const plat::plist::ClassSet& classes);

// The connection's invalidation handler: closes the handler's registry
// connection for every key, stops the removed surfaces outside the lock,
// logs "WallpaperAgent XPC invalidated".
void connectionInvalidated(const std::shared_ptr<LiveWallpaperHandler>& handler);
// The interruption handler: the same close and stops, then invalidates the
// connection if it still exists, logs "WallpaperAgent XPC interrupted".
void connectionInterrupted(const std::shared_ptr<LiveWallpaperHandler>& handler,
                           const std::weak_ptr<plat::xpc::Connection>& connection);

// Steps of accept: interfaces, a new handler made with options, the
// invalidation and interruption handlers, resume, the agent proxy, the log
// line. Returns the connection's handler.
std::shared_ptr<LiveWallpaperHandler>
acceptConnection(const std::shared_ptr<plat::xpc::Connection>& connection,
                 const LiveWallpaperHandler::Options& options);

class LiveWallpaperConfiguration {
  public:
    LiveWallpaperConfiguration() = default;
    // Handlers of accepted connections work with options (tests).
    explicit LiveWallpaperConfiguration(LiveWallpaperHandler::Options options)
        : options_(std::move(options)) {}

    // Configures and resumes one connection; never refuses one.
    bool accept(std::shared_ptr<plat::xpc::Connection> connection) const;

  private:
    LiveWallpaperHandler::Options options_;
};

class CantovelaWallpaperExtension {
  public:
    // Runs start-up.
    CantovelaWallpaperExtension();

    LiveWallpaperConfiguration configuration() const { return {}; }
};

} // namespace cantovela::host
