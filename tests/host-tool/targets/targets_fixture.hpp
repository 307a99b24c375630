#pragma once
// Shared pieces of the targets tests: pictures and stores on a machine root,
// the program's start values, and stand-in wallpaper agents (a copy of
// /bin/sleep inside a "WallpaperAgent.app" bundle with the agent's
// identifier) under a small supervisor that relaunches them when they end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/files/files.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/spawn.hpp"
#include "support/bmp_writer.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing::targets {

namespace pl = plat::plist;

inline std::string extensionId() {
    return std::string(build::EXTENSION_ID);
}

// The extension as the store names it for a slot.
inline pl::Dictionary extensionEntry(std::string_view slot = "Desktop") {
    return store::entryWith(slot, extensionId());
}

// A store entry showing a picture.
inline const pl::Dictionary kPictureEntry = store::entry(store::imageSlot("/Users/user/Pictures/Sea.bmp"));

// Writes bytes at a macOS path under the machine root (folders made); "" or
// what went wrong.
inline std::string writeAt(std::string_view macPath, const plat::Bytes& bytes) {
    auto path = plat::machine::resolve(macPath);
    if (!path) return path.error().debugDescription();
    if (auto made = plat::files::createDirectory(path->parent_path()); !made)
        return made.error().debugDescription();
    auto written = plat::files::writeFileAtomically(*path, bytes);
    return written ? std::string() : written.error().debugDescription();
}

// A small BMP picture at a macOS path.
inline std::string writePicture(std::string_view macPath, std::uint8_t red = 40) {
    const auto bmp = solidBmp(8, 8, BmpColor{red, 90, 200, 255});
    return writeAt(macPath, plat::Bytes(bmp.begin(), bmp.end()));
}

// A symbolic link at a macOS path to another macOS path (an absolute link
// inside the root).
inline std::string linkAt(std::string_view macPath, std::string_view targetMacPath) {
    auto path = plat::machine::resolve(macPath);
    if (!path) return path.error().debugDescription();
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    std::filesystem::create_symlink(targetMacPath, *path, ec);
    return ec ? ec.message() : std::string();
}

inline std::string fileURL(std::string_view macPath) {
    return plat::machine::Url::fromFileSystemPath(std::string(macPath)).absoluteString();
}

// Sets the workspace's picture of screen i (in screens() order); "" or what
// went wrong.
inline std::string showPicture(std::size_t i, std::string_view macPath) {
    auto screens = plat::machine::screens();
    if (!screens) return screens.error().debugDescription();
    if (i >= screens->size()) return "no screen " + std::to_string(i);
    auto set = plat::machine::setDesktopImage((*screens)[i], fileURL(macPath));
    return set ? std::string() : set.error().debugDescription();
}

// The values the program computes at start for a store installed on the
// machine.
inline host_tool::HostToolValues startValues() {
    host_tool::HostToolValues values;
    values.extensionIdentifier = extensionId();
    auto path = WallpaperStore::indexPath();
    if (!path) {
        ADD_FAILURE() << path.error().debugDescription();
        return values;
    }
    values.wallpaperStoreURL = *path;
    auto store = host_tool::loadWallpaperStore(*path);
    if (!store) {
        ADD_FAILURE() << store.error().debugDescription();
        return values;
    }
    values.wallpaperStore = std::move(*store);
    values.displayUUIDs = host_tool::currentDisplayUUIDs();
    values.desktopActive = host_tool::desktopUsesExtension(values.wallpaperStore, values.displayUUIDs);
    values.idleActive = host_tool::WallpaperSelection::screensaverUsesExtension(values.wallpaperStore);
    return values;
}

inline constexpr std::string_view kAgentBundle = "/System/Library/CoreServices/WallpaperAgent.app";
inline constexpr std::string_view kAgentExecutable =
    "/System/Library/CoreServices/WallpaperAgent.app/Contents/MacOS/WallpaperAgent";

// Lays a bundle at a macOS path whose executable is a copy of /bin/sleep;
// "" or what went wrong.
inline std::string installSleeperBundle(std::string_view bundleMacPath, std::string_view identifier,
                                        std::string_view executableName) {
    auto bundle = plat::machine::resolve(bundleMacPath);
    if (!bundle) return bundle.error().debugDescription();
    std::error_code ec;
    std::filesystem::create_directories(*bundle / "Contents" / "MacOS", ec);
    if (ec) return ec.message();
    const auto executable = *bundle / "Contents" / "MacOS" / std::string(executableName);
    std::filesystem::copy_file("/bin/sleep", executable, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return ec.message();
    pl::Dictionary info{{"CFBundleIdentifier", pl::Value(identifier)},
                        {"CFBundleExecutable", pl::Value(executableName)}};
    auto bytes = pl::write(pl::Value(std::move(info)), pl::Format::xml);
    if (!bytes) return bytes.error().debugDescription();
    auto written = plat::files::writeFileAtomically(*bundle / "Contents" / "Info.plist", *bytes);
    return written ? std::string() : written.error().debugDescription();
}

inline std::string installAgentBundle() {
    return installSleeperBundle(kAgentBundle, "com.apple.wallpaper.agent", "WallpaperAgent");
}

inline plat::Result<plat::process::Child> startAgent() {
    return plat::process::spawn(plat::process::Command{std::string(kAgentExecutable), {"600"}, std::nullopt});
}

// Keeps one agent running: starts it, and whenever it ends starts a new one
// and then calls afterRelaunch (the agent rereading the store and setting
// the screens' pictures). Ends the agent when it goes.
class AgentSupervisor {
  public:
    explicit AgentSupervisor(std::function<void()> afterRelaunch = {})
        : afterRelaunch_(std::move(afterRelaunch)) {
        auto child = startAgent();
        if (!child) {
            ADD_FAILURE() << child.error().debugDescription();
            return;
        }
        firstPid_ = child->pid();
        {
            std::lock_guard lock(mutex_);
            current_.emplace(std::move(*child));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~AgentSupervisor() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (current_) (void)current_->kill();
    }
    AgentSupervisor(const AgentSupervisor&) = delete;
    AgentSupervisor& operator=(const AgentSupervisor&) = delete;

    pid_t firstPid() const { return firstPid_; }
    int relaunches() const { return relaunches_.load(); }
    // How the agents that ended did, in order.
    std::vector<plat::process::Termination> endings() const {
        std::lock_guard lock(mutex_);
        return endings_;
    }

  private:
    void run() {
        while (!stop_) {
            auto ended = current_->waitFor(std::chrono::milliseconds(5));
            if (!ended || !*ended) continue;
            {
                std::lock_guard lock(mutex_);
                endings_.push_back(**ended);
            }
            auto child = startAgent();
            if (!child) {
                ADD_FAILURE() << child.error().debugDescription();
                current_.reset();
                return;
            }
            current_.emplace(std::move(*child));
            if (afterRelaunch_) afterRelaunch_();
            ++relaunches_;
        }
    }

    std::function<void()> afterRelaunch_;
    std::optional<plat::process::Child> current_;
    pid_t firstPid_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> relaunches_{0};
    mutable std::mutex mutex_;
    std::vector<plat::process::Termination> endings_;
    std::thread thread_;
};

// The Space and display UUIDs the tests give display number `display`.
inline std::string spaceOf(std::size_t display) {
    return plat::machine::uuidFromSeed("space " + std::to_string(display)).string();
}
inline std::string displayUuid(std::size_t display) {
    return plat::machine::uuidFromSeed("display " + std::to_string(display)).string();
}

} // namespace cantovela::testing::targets
