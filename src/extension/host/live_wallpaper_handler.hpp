#pragma once
// The request handler of one agent connection: the exported object that
// answers the 21 methods of WallpaperExtensionXPCProtocol. Acquire, update,
// invalidate, snapshot and provide-settings do real work; the other 16 reply
// at once with fixed values. Every reply block is called once.
//
// The agent's id and request objects are private framework classes without
// accessors: they are read by reflection, by the labels of their children.
// The reply objects are framework classes too, made by class name without
// their initialisers and filled through the one instance variable each has.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/host/surface_registry.hpp"
#include "extension/host/wallpaper_presentation.hpp"
#include "extension/host/wallpaper_surface.hpp"
#include "platform/core/error.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/io_surface.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/reflection.hpp"
#include "platform/xpc/runtime.hpp"

typedef struct _cairo cairo_t;

namespace cantovela::host {

// ---- Errors ----

inline constexpr std::string_view LIVE_WALLPAPER_ERROR_DOMAIN = "CantovelaLiveWallpaper";
// NSUserCancelledError: an acquire refused or superseded.
inline constexpr std::int64_t USER_CANCELLED_ERROR = 3072;

enum class LiveWallpaperError : std::int64_t {
    contextCreationFailed = 1,    // "CAContext creation failed"
    remoteContextReplyFailed = 2, // "WallpaperRemoteContextXPC creation failed"
    snapshotFailed = 3,           // "Snapshot creation failed"
};

// One of the extension's own errors: domain "CantovelaLiveWallpaper", the
// code and its localized description.
plat::Error liveWallpaperError(LiveWallpaperError code);
// Cocoa 3072 without a description.
plat::Error userCancelledError();

// ---- Reading by reflection ----

// Deepest search depth of reflectedChild: labels down to the sixth level of
// nesting below the value are seen.
inline constexpr std::size_t MAX_REFLECTED_CHILD_DEPTH = 5;

// The first child labelled name, searching each child's own children (depth
// + 1) before going on to the next child; nothing beyond the maximum depth.
const plat::xpc::Reflection* reflectedChild(std::string_view name, const plat::xpc::Reflection& value,
                                            std::size_t depth = 0);
// An enumeration whose first child is labelled: that label (the case of a
// case with a payload); anything else: the value's description.
std::string reflectedCaseName(const plat::xpc::Reflection& value);

struct CreationParameters {
    std::optional<std::uint32_t> display;
    plat::Size size{2560, 1440};
    double scale = 2.0;

    friend bool operator==(const CreationParameters&, const CreationParameters&) = default;
};

// The display id, size and scale of an acquire request; the defaults
// (no display, 2560 x 1440, 2.0) for what the request does not name. A size
// whose sides are not both finite and above 0, or a scale that is not,
// counts as a value of another type and leaves the parameter as it was.
CreationParameters creationParameters(const plat::plist::Object* request);
// The same from the mirror of the request object.
CreationParameters creationParameters(const plat::xpc::Reflection& mirror);

struct RequestState {
    std::optional<WallpaperPresentationMode> mode;
    std::optional<bool> active;

    friend bool operator==(const RequestState&, const RequestState&) = default;
};

// The "presentationMode" and "activityState" of an acquire or update
// request; an unknown case name leaves the value absent.
RequestState requestState(const plat::plist::Object* request);
RequestState requestState(const plat::xpc::Reflection& mirror);

// The wallpaper key of an id object: the first UUID in the description of
// its first reflected child (of the id itself without children), then in
// the id's own description, in upper case; without one, that first text as
// it is. No id: a new random UUID (a different key each call).
std::string wallpaperKey(const plat::plist::Object* id);
std::string wallpaperKey(const plat::xpc::Reflection& mirror);

// "<wallpaper key>@<display id>", display 0 when absent.
std::string surfaceKey(std::string_view wallpaperKey, std::optional<std::uint32_t> display);
// "<wallpaper key>@": the surfaces of one wallpaper on every display.
std::string surfacePrefix(std::string_view wallpaperKey);

// ---- Reply objects ----

// Byte position of a value of width bytes in the instance variable named
// name: only when the variable exists at offset 8, the superclass exists and
// is 8 bytes, the class is 16 bytes and the value fits.
std::optional<std::size_t> ivarSlot(const plat::xpc::ClassObject& cls, std::string_view name,
                                    std::size_t width);

// A WallpaperRemoteContextXPC holding contextID in "box"; nullptr when the
// class is missing or laid out otherwise.
std::shared_ptr<plat::xpc::Instance> makeRemoteContextXPC(const plat::xpc::Runtime& runtime,
                                                          std::uint32_t contextID);
// A WallpaperSnapshotXPC holding a retained reference to surface in
// "rawValue"; nullptr when the class is missing or laid out otherwise.
std::shared_ptr<plat::xpc::Instance> makeSnapshotXPC(const plat::xpc::Runtime& runtime,
                                                     const std::shared_ptr<plat::IOSurface>& surface);

inline constexpr std::size_t SNAPSHOT_WIDTH = 1024;
inline constexpr std::size_t SNAPSHOT_HEIGHT = 576;

// Draws into the snapshot's bitmap (Cairo on the IOSurface's pixels, 32-bit
// little-endian premultiplied alpha first) of the given size.
using SnapshotDraw = std::function<void(cairo_t* context, plat::Size size)>;

// A 1024 x 576 'BGRA' IOSurface filled with the base colour, then drawn by
// draw when there is one, wrapped in a WallpaperSnapshotXPC; nullptr when
// the surface, its bitmap or the wrapper cannot be made.
std::shared_ptr<plat::xpc::Instance> renderSnapshot(const plat::xpc::Runtime& runtime,
                                                    const SnapshotDraw& draw);

// ---- Surfaces ----

using SurfaceRegistry = WallpaperSurfaceRegistry<WallpaperSurface>;

// Runs stop on each surface, in list order (the registry's stop operation,
// outside its lock).
void stopSurfaces(const std::vector<std::shared_ptr<WallpaperSurface>>& surfaces,
                  const std::function<void(const std::shared_ptr<WallpaperSurface>&)>& stop);

// ---- The handler ----

class LiveWallpaperHandler final : public plat::xpc::ExportedObject {
  public:
    // What a handler works with; every null member is the process's own.
    struct Options {
        // Class lookup of the reply objects and the settings choice.
        // Null: plat::xpc::Runtime::shared().
        std::shared_ptr<plat::xpc::Runtime> runtime;
        // Null: surfaceRegistry().
        SurfaceRegistry* registry = nullptr;
        // Routing, scene factory and clocks of new surfaces. Null:
        // SurfaceEnvironment::standard().
        std::shared_ptr<const SurfaceEnvironment> environment;
        // The bundle of the settings choice. Null: plat::Bundle::main().
        std::function<std::shared_ptr<const plat::Bundle>()> bundle;
        // remoteContextWithOptions:. Null: plat::RemoteContext::create.
        std::function<std::shared_ptr<plat::RemoteContext>(const plat::RemoteContext::Options&)> makeContext;
    };

    // Registers a new connection generation with the registry.
    LiveWallpaperHandler();
    explicit LiveWallpaperHandler(Options options);

    void invoke(const plat::xpc::MethodSignature& method, std::vector<plat::xpc::Argument> arguments,
                std::optional<plat::xpc::ReplyBlock> reply) override;

    // This agent connection's registry record.
    const std::shared_ptr<SurfaceRegistry::Connection>& connection() const { return connection_; }
    SurfaceRegistry& registry() const { return *registry_; }

    // The connection's remote object proxy; written once at acceptance,
    // never used.
    void setAgentProxy(std::shared_ptr<plat::xpc::RemoteProxy> proxy);
    std::shared_ptr<plat::xpc::RemoteProxy> agentProxy() const;

  private:
    void acquire(const plat::plist::Object* id, const plat::plist::Object* request,
                 plat::xpc::ReplyBlock reply);
    void update(const plat::plist::Object* id, const plat::plist::Object* request,
                plat::xpc::ReplyBlock reply);
    void invalidate(const plat::plist::Object* id, plat::xpc::ReplyBlock reply);
    void snapshot(const plat::plist::Object* id, plat::xpc::ReplyBlock reply);
    void provideSettingsViewModels(plat::xpc::ReplyBlock reply);

    plat::xpc::Runtime& runtime() const;

    Options options_;
    SurfaceRegistry* registry_;
    std::shared_ptr<SurfaceRegistry::Connection> connection_;
    mutable std::mutex proxyMutex_;
    std::shared_ptr<plat::xpc::RemoteProxy> agentProxy_;
};

} // namespace cantovela::host
