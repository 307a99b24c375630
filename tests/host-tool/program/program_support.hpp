#pragma once
// Running the built CantovelaLiveWallpaper against a fresh machine root.
//
// The program runs through a small script in the root ("/usr/bin/host-run")
// that sends its standard output and standard error to two files, so each
// stream is checked on its own. Commands that register need the bundle under
// the machine root (the registry tool takes macOS paths): installBundle()
// copies the built bundle to "/Applications/CantovelaLiveWallpaper.app"
// (copies keep their signatures).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/plist/value.hpp"
#include "platform/process/spawn.hpp"
#include "support/machine_root.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing {

namespace program {

namespace fs = std::filesystem;

inline const fs::path kProgram{CANTOVELA_HOST_PROGRAM};
inline const fs::path kPluginkit{PLUGINKIT_TOOL};
// <bundle>.app/Contents/MacOS/CantovelaLiveWallpaper
inline const fs::path kBundle = kProgram.parent_path().parent_path().parent_path();

inline constexpr std::string_view kInstalledBundle = "/Applications/CantovelaLiveWallpaper.app";
inline constexpr std::string_view kInstalledExtension =
    "/Applications/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
inline constexpr std::string_view kStoreMacPath =
    "/Users/user/Library/Application Support/com.apple.wallpaper/Store/Index.plist";

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void writeScript(const fs::path& path, std::string_view text) {
    writeText(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Every entry under a folder (links not followed) with its size and
// modification time: what a run must leave as it was.
inline std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> treeOf(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status();
        const std::uintmax_t size = fs::is_regular_file(status) ? it->file_size() : 0;
        tree[it->path().string()] = {size,
                                     fs::is_symlink(status) ? fs::file_time_type{} : it->last_write_time()};
    }
    return tree;
}

struct Ran {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string rest; // what the wrapper itself wrote
};

class ProgramMachine {
  public:
    explicit ProgramMachine(plat::machine::Layout layout = plat::machine::Layout::standard(1))
        : machine_(std::move(layout), "hostprog") {
        writeScript(root() / "usr/bin/host-run", R"(#!/bin/sh
out="$1"; err="$2"; dir="$3"; program="$4"
shift 4
cd "$dir" || exit 120
exec "$program" "$@" >"$out" 2>"$err"
)");
    }

    TestMachine& machine() { return machine_; }
    const fs::path& root() const { return machine_.path(); }
    fs::path home() const { return root() / "Users/user"; }
    fs::path storePath() const { return root() / std::string(kStoreMacPath).substr(1); }
    fs::path installedBundle() const { return root() / std::string(kInstalledBundle).substr(1); }
    fs::path installedProgram() const { return installedBundle() / "Contents/MacOS/CantovelaLiveWallpaper"; }
    fs::path installedExtension() const { return root() / std::string(kInstalledExtension).substr(1); }

    // Runs the program (by default the built one) with the arguments, in
    // the working folder given.
    Ran run(const std::vector<std::string>& arguments, const fs::path& program = kProgram,
            const fs::path& folder = "/") {
        TempDir streams("hostrun");
        std::vector<std::string> all{(streams / "out").string(), (streams / "err").string(), folder.string(),
                                     program.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        Ran ran;
        auto result = runTool("/usr/bin/host-run", all);
        if (!result) return ran;
        ran.status =
            result->termination.exited() ? result->termination.exitStatus : 128 + result->termination.signal;
        ran.out = readText(streams / "out");
        ran.err = readText(streams / "err");
        ran.rest = result->output;
        return ran;
    }

    // Runs a program of the machine (a macOS path), both streams together.
    plat::Result<plat::process::RunResult> runTool(const std::string& macPath,
                                                   std::vector<std::string> arguments) {
        plat::process::RunOptions options;
        options.timeout = std::chrono::seconds(120);
        auto result = plat::process::run({macPath, std::move(arguments), std::nullopt}, options);
        EXPECT_TRUE(result) << macPath << ": " << (result ? "" : result.error().debugDescription());
        return result;
    }

    // The built bundle copied into the root.
    void installBundle() {
        fs::create_directories(installedBundle().parent_path());
        fs::copy(kBundle, installedBundle(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // The registry tool as the machine's /usr/bin/pluginkit.
    void installPluginkit() {
        fs::create_directories(root() / "usr/bin");
        fs::remove(root() / "usr/bin/pluginkit");
        fs::create_symlink(kPluginkit, root() / "usr/bin/pluginkit");
    }

    // The registered copies of the extension ("-m -A -D -vv -i").
    std::string registeredCopies() {
        auto listed =
            runTool("/usr/bin/pluginkit", {"-m", "-A", "-D", "-vv", "-i", std::string(build::EXTENSION_ID)});
        return listed ? listed->output : std::string();
    }

  private:
    TestMachine machine_;
};

// The diagnostic line the program writes.
inline std::string diagnostic(long long code, std::string_view domain, std::string_view phase) {
    return "CANTOVELA_DIAGNOSTIC_V1 {\"code\":" + std::to_string(code) + ",\"domain\":\"" +
           std::string(domain) + "\",\"phase\":\"" + std::string(phase) + "\"}\n";
}

// The extension's slot values, as the activation plan makes them.
inline plat::plist::Dictionary extensionDesktop() {
    using host_tool::WallpaperSelection;
    auto options = WallpaperSelection::extensionOptionValues();
    EXPECT_TRUE(options);
    auto entry = WallpaperSelection::extensionEntry(options ? *options : plat::plist::Dictionary{},
                                                    build::EXTENSION_ID);
    EXPECT_TRUE(entry);
    return entry ? *entry : plat::plist::Dictionary{};
}
inline plat::plist::Dictionary extensionIdle() {
    auto entry =
        host_tool::WallpaperSelection::extensionEntry(plat::plist::Dictionary{}, build::EXTENSION_ID);
    EXPECT_TRUE(entry);
    return entry ? *entry : plat::plist::Dictionary{};
}

} // namespace program

} // namespace cantovela::testing
