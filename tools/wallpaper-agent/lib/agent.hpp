#pragma once
// The wallpaper agent's side of one extension: launches the bundle's
// executable, talks to it over XPC connections, acquires one surface per
// display of machine.json for one wallpaper, maps each surface's remote
// context and writes every new frame as <out>/<display id>/<n>.png (counts
// it without writing when options.out is empty). A frame
// is new when the context's sequence moved; frames without a layer, too
// large to draw, or without one visible pixel (a context file before its
// first draw) are not written.
//
//   auto agent = Agent::launch(options);          // process and first connection
//   agent->acquire();                             // a surface per display
//   agent->wait(1.0);                             // frames polled at options.fps
//   agent->finish();                              // invalidate, close, wait
//
// Every request waits for its reply. A request fails on an error reply, a
// reply of the wrong shape, or a connection that ends first; wait() and
// poll() fail once the extension has exited or a connection the agent did
// not drop broke. With DISPLAY set, every written frame is also shown in an
// X11 window of its display (DesktopWindows). The agent ships the wallpaper framework: its classes are
// registered in the process's runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"
#include "platform/xpc/app_extension.hpp"
#include "platform/xpc/connection.hpp"
#include "wallpaper-agent/lib/desktop_windows.hpp"
#include "wallpaper-agent/lib/script.hpp"

namespace cantovela::wallpaper_agent {

// The extension point an extension bundle must declare.
inline constexpr std::string_view kWallpaperExtensionPoint = "com.apple.wallpaper";
// How long a request or a context lookup may take.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// The executable of an extension bundle of the wallpaper extension point:
// fails (bundle) when Info.plist cannot be read, NSExtension's
// NSExtensionPointIdentifier is not kWallpaperExtensionPoint, or
// CFBundleExecutable names no file.
plat::Result<std::filesystem::path> wallpaper_extension_executable(const std::filesystem::path& appex);

// Makes SIGTERM and SIGINT end the process as they would, but never while a
// file of the agent's (a frame, snapshot or settings file) is being written:
// one under way is finished under its own name first, so the output folders
// hold only whole files. Call first in main, before any thread starts: the
// threads started later inherit the signals blocked.
void end_on_stop_signals_between_writes();

// Registers the wallpaper framework's classes in the process's runtime (the
// ones not registered yet).
plat::Result<void> register_framework_classes();

// The property-list tree as JSON: dictionaries as objects, data as base64
// text, dates as seconds since 2001, UIDs as integers.
std::string plist_to_json(const plat::plist::Value& value);

class Agent {
  public:
    // One acquired surface: a display's remote context as the agent maps it.
    struct Surface {
        std::uint32_t display_id = 0;
        std::uint32_t context_id = 0;
        // Which connection acquired it (0 for the first).
        std::size_t connection = 0;
        // False once a later acquire replaced it or it was invalidated.
        bool current = true;
        // The header as last read, and the frames written from it.
        std::uint64_t sequence = 0;
        std::uint32_t flags = 0;
        std::size_t frames_written = 0;
    };

    // Checks the bundle and reads the script, then starts the extension and
    // opens the first connection.
    static plat::Result<std::unique_ptr<Agent>> launch(const Options& options);
    // finish() unless it ran.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The script's steps (or, without one, acquire, wait --seconds,
    // settings and snapshot when asked), then finish().
    plat::Result<void> run();
    plat::Result<void> run_step(const Step& step);

    plat::Result<void> acquire();
    plat::Result<void> update(std::string_view mode, bool active);
    plat::Result<void> invalidate();
    plat::Result<void> snapshot(const std::filesystem::path& png);
    plat::Result<void> settings(const std::filesystem::path& json);
    // A newer connection, then acquire through it.
    plat::Result<void> connect();
    // The newest connection's socket shut without "invalidate".
    plat::Result<void> drop();
    // A method of the extension's protocol with nil (and false) arguments;
    // the reply's values. An error reply fails.
    plat::Result<std::vector<plat::xpc::Argument>> call(std::string_view selector);
    // Polls frames for that long at options.fps.
    plat::Result<void> wait(double seconds);
    // One pass over the current surfaces: writes each new frame.
    plat::Result<void> poll();
    // Polls until every current surface has written at least one frame.
    plat::Result<void> wait_for_frames(std::chrono::milliseconds timeout);

    // invalidateWithId for the wallpaper on the newest live connection,
    // every connection invalidated, the bootstrap socket closed and the
    // extension waited for. Fails when a request failed or the extension
    // exited with a status other than 0. Runs once.
    plat::Result<void> finish();

    const plat::Uuid& wallpaper() const { return wallpaper_; }
    pid_t extension_pid() const;
    const std::vector<Surface>& surfaces() const { return surfaces_; }
    // The current surface of a display.
    const Surface* surface(std::uint32_t display_id) const;
    // The header of a current surface's context as it stands now.
    struct Header {
        std::uint64_t sequence = 0;
        std::uint32_t flags = 0;
    };
    std::optional<Header> header(std::uint32_t display_id) const;
    // The front buffer of a current surface's context, copied now.
    plat::Result<plat::RemoteContextView::Frame> frame(std::uint32_t display_id) const;
    std::size_t connection_count() const { return connections_.size(); }
    // The windows showing the frames; null without an X server.
    const DesktopWindows* windows() const { return windows_.get(); }

  private:
    struct ConnectionRecord;
    struct MappedSurface;

    explicit Agent(Options options);
    plat::Result<void> open_connection();
    plat::Result<void> acquire_display(const plat::machine::Display& display);
    plat::Result<void> check_alive();
    // One call with its reply; `what` names it in errors.
    plat::Result<std::vector<plat::xpc::Argument>> request(ConnectionRecord& connection,
                                                           std::string_view selector,
                                                           std::vector<plat::xpc::Argument> arguments,
                                                           const std::string& what);
    ConnectionRecord* newest_live();
    plat::Result<void> poll_surface(std::size_t index);

    Options options_;
    // The script's steps, read before the extension starts.
    std::vector<Step> steps_;
    plat::Uuid wallpaper_;
    std::unique_ptr<plat::xpc::ExtensionProcess> process_;
    std::vector<std::shared_ptr<ConnectionRecord>> connections_;
    std::vector<Surface> surfaces_;
    std::vector<std::unique_ptr<MappedSurface>> mapped_;
    // Frames written so far per display (file names count on across surfaces).
    std::map<std::uint32_t, std::size_t> frame_numbers_;
    bool finished_ = false;
    std::unique_ptr<DesktopWindows> windows_;
};

} // namespace cantovela::wallpaper_agent
