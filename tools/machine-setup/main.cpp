// machine-setup: lays out a simulated Mac in a folder.
//
//   machine-setup [--root DIR] [--displays N] [--spaces N] [--shared-spaces]
//                 [--os-version V] [--user NAME] [--dark] [--reduce-motion]
//                 [--low-power] [--protect PATH]... [--display WxH[@S]]...
//                 [--app-group ID]... [--trust-key PEM [--team ID]]
//                 [--framework LIBRARY] [--pluginkit PROGRAM]
//                 [--killall PROGRAM] [--wallpaper-agent PROGRAM]
//
// The root is DIR, else $MACHINE_ROOT; it is created when missing. The
// machine has N screens side by side (default 1; 0 ... 64), each with N
// Spaces (default 1; 1 ... 16), or one set of Spaces shared by all screens.
// machine.json and the "com.apple.spaces", "com.apple.windowserver.displays"
// and global preference domains are (re)written to agree; other files under
// the root are left alone. Protected folders (macOS paths, "/..." or "~/...")
// are created. --display gives the screens one by one instead of --displays
// (points and backing scale, default scale 1; the first is main). The home
// folder is created, and so is the app-group container of each --app-group.
// --trust-key copies a public key (PEM) into the trust store for the team
// (default the build's team); --framework installs the wallpaper framework
// library where the extension loads it from; --pluginkit copies a registry
// tool (an executable) to the machine's /usr/bin/pluginkit, replacing the one
// there; --killall copies a killall tool to /usr/bin/killall alike;
// --wallpaper-agent installs the wallpaper agent as the system's:
// /System/Library/CoreServices/WallpaperAgent.app with the program copied to
// Contents/MacOS/WallpaperAgent and an Info.plist naming it, identifier
// "com.apple.wallpaper.agent". Prints the root and one line per display;
// "machine-setup --help" prints the usage.
// Exit status: 0 done, 1 a write failed, 2 bad arguments.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/files/files.hpp"
#include "platform/identity/trust_store.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "platform/xpc/runtime.hpp"

#include "cantovela/signing_identities.hpp"

namespace pm = plat::machine;

namespace {

constexpr std::size_t kMaxSpacesPerDisplay = 16;
constexpr std::string_view kPluginkitMacPath = "/usr/bin/pluginkit";
constexpr std::string_view kKillallMacPath = "/usr/bin/killall";
constexpr std::string_view kAgentBundleMacPath = "/System/Library/CoreServices/WallpaperAgent.app";
constexpr std::string_view kAgentIdentifier = "com.apple.wallpaper.agent";
constexpr std::string_view kAgentExecutable = "WallpaperAgent";

constexpr const char* kUsage =
    "usage: machine-setup [--root DIR] [--displays N] [--spaces N] [--shared-spaces]\n"
    "                     [--os-version V] [--user NAME] [--dark] [--reduce-motion]\n"
    "                     [--low-power] [--protect PATH]... [--display WxH[@S]]...\n"
    "                     [--app-group ID]... [--trust-key PEM [--team ID]]\n"
    "                     [--framework LIBRARY] [--pluginkit PROGRAM]\n"
    "                     [--killall PROGRAM] [--wallpaper-agent PROGRAM]\n"
    "       machine-setup --help\n";

int usage(const std::string& problem) {
    std::fprintf(stderr, "machine-setup: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

bool parseCount(std::string_view text, std::size_t low, std::size_t high, std::size_t& out) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

// One screen given by --display: size in points and backing scale.
struct DisplayShape {
    double width = 0;
    double height = 0;
    double scale = 1;
};

// Largest side in points and largest scale --display takes.
constexpr double kMaxDisplaySide = 16384;
constexpr double kMaxDisplayScale = 8;

bool parsePositive(std::string_view text, double high, double& out) {
    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value > 0) || value > high)
        return false;
    out = value;
    return true;
}

// "WxH" or "WxH@S".
bool parseDisplay(std::string_view text, DisplayShape& out) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return false;
    const auto at = text.find('@', x);
    const std::string_view height = text.substr(x + 1, at == std::string_view::npos ? text.npos : at - x - 1);
    DisplayShape shape;
    if (!parsePositive(text.substr(0, x), kMaxDisplaySide, shape.width) ||
        !parsePositive(height, kMaxDisplaySide, shape.height))
        return false;
    if (at != std::string_view::npos && !parsePositive(text.substr(at + 1), kMaxDisplayScale, shape.scale))
        return false;
    out = shape;
    return true;
}

struct Options {
    std::string root;
    bool countGiven = false;
    std::vector<DisplayShape> displayShapes;
    std::vector<std::string> appGroups;
    std::string trustKey;
    std::string team{cantovela::build::TEAM_ID};
    std::string framework;
    std::string pluginkit;
    std::string killall;
    std::string wallpaperAgent;
    std::size_t displays = 1;
    std::size_t spaces = 1;
    bool sharedSpaces = false;
    std::string osVersion{pm::kDefaultOsVersion};
    std::string user = "user";
    bool dark = false;
    bool reduceMotion = false;
    bool lowPower = false;
    std::vector<std::string> protectedFolders;
};

// Parses the arguments; an error text when they are bad.
std::string parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--shared-spaces") {
            o.sharedSpaces = true;
        } else if (arg == "--dark") {
            o.dark = true;
        } else if (arg == "--reduce-motion") {
            o.reduceMotion = true;
        } else if (arg == "--low-power") {
            o.lowPower = true;
        } else if (arg == "--root" || arg == "--displays" || arg == "--spaces" || arg == "--os-version" ||
                   arg == "--user" || arg == "--protect" || arg == "--display" || arg == "--app-group" ||
                   arg == "--trust-key" || arg == "--team" || arg == "--framework" || arg == "--pluginkit" ||
                   arg == "--killall" || arg == "--wallpaper-agent") {
            const char* v = value();
            if (!v) return std::string(arg) + " needs a value";
            if (arg == "--root") {
                o.root = v;
            } else if (arg == "--displays") {
                if (!parseCount(v, 0, pm::kMaxDisplays, o.displays)) return "--displays takes 0 ... 64";
                o.countGiven = true;
            } else if (arg == "--display") {
                DisplayShape shape;
                if (!parseDisplay(v, shape)) return "--display takes WxH or WxH@S (points, scale up to 8)";
                if (o.displayShapes.size() >= pm::kMaxDisplays) return "at most 64 displays";
                o.displayShapes.push_back(shape);
            } else if (arg == "--app-group") {
                if (!pm::isPathComponent(v)) return "--app-group takes a plain group identifier";
                o.appGroups.emplace_back(v);
            } else if (arg == "--trust-key") {
                o.trustKey = v;
            } else if (arg == "--team") {
                if (!pm::isPathComponent(v)) return "--team takes a plain team identifier";
                o.team = v;
            } else if (arg == "--framework") {
                o.framework = v;
            } else if (arg == "--pluginkit") {
                o.pluginkit = v;
            } else if (arg == "--killall") {
                o.killall = v;
            } else if (arg == "--wallpaper-agent") {
                o.wallpaperAgent = v;
            } else if (arg == "--spaces") {
                if (!parseCount(v, 1, kMaxSpacesPerDisplay, o.spaces)) return "--spaces takes 1 ... 16";
            } else if (arg == "--os-version") {
                if (!pm::OsVersion::parse(v)) return "--os-version takes a version such as 15.0.0";
                o.osVersion = v;
            } else if (arg == "--user") {
                if (!pm::isPathComponent(v)) return "--user takes a plain user name";
                o.user = v;
            } else {
                const std::string_view path = v;
                if (!path.starts_with("/") && !path.starts_with("~/")) return "--protect takes a macOS path";
                o.protectedFolders.emplace_back(path);
            }
        } else {
            return "unknown argument " + std::string(arg);
        }
    }
    if (o.countGiven && !o.displayShapes.empty()) return "--displays and --display do not go together";
    if (!o.displayShapes.empty()) o.displays = o.displayShapes.size();
    if (o.root.empty()) {
        const char* env = std::getenv(std::string(pm::kRootVariable).c_str());
        if (!env || !*env) return "no --root and no MACHINE_ROOT";
        o.root = env;
    }
    return {};
}

pm::Layout layoutFor(const Options& o) {
    pm::Layout layout = pm::Layout::standard(o.displays);
    layout.osVersion = o.osVersion;
    layout.user = o.user;
    layout.reduceMotion = o.reduceMotion;
    layout.lowPowerMode = o.lowPower;
    layout.protectedFolders = o.protectedFolders;
    double x = 0;
    for (std::size_t i = 0; i < o.displayShapes.size(); ++i) {
        auto& display = layout.displays[i].display;
        display.frame = {x, 0, o.displayShapes[i].width, o.displayShapes[i].height};
        display.scale = o.displayShapes[i].scale;
        x += o.displayShapes[i].width;
    }
    if (o.dark) layout.interfaceStyle = "Dark";
    // Space ids count on over all displays.
    std::int64_t next = 1;
    auto space = [&] {
        const std::int64_t id = next++;
        return pm::LayoutSpace{id, id, pm::uuidFromSeed("space " + std::to_string(id)).string(), 0};
    };
    if (o.sharedSpaces) {
        layout.separateSpaces = false;
        for (std::size_t s = 0; s < o.spaces; ++s)
            layout.sharedSpaces.push_back(space());
    } else {
        for (auto& d : layout.displays) {
            d.spaces.clear();
            for (std::size_t s = 0; s < o.spaces; ++s)
                d.spaces.push_back(space());
        }
    }
    return layout;
}

// Copies a file into place (replacing it), making its folder; an error text
// when that fails.
std::string copyInto(const std::filesystem::path& from, const std::filesystem::path& to, const char* what) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(from, ec))
        return std::string(what) + " " + from.string() + " is no file";
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "cannot install " + std::string(what) + " at " + to.string() + ": " + ec.message();
    return {};
}

// Copies a program to a macOS path, mode 0755; a link or program already
// there is replaced, never written through. An error text when that fails.
std::string installProgram(const std::string& from, std::string_view macPath, const char* what) {
    auto place = pm::resolve(macPath);
    if (!place) return std::string("no place for ") + what;
    std::error_code removed;
    std::filesystem::remove(*place, removed);
    if (removed) return "cannot replace " + place->string() + ": " + removed.message();
    if (auto failed = copyInto(from, *place, what); !failed.empty()) return failed;
    std::error_code ec;
    std::filesystem::permissions(*place, static_cast<std::filesystem::perms>(0755), ec);
    if (ec) return "cannot make " + place->string() + " executable: " + ec.message();
    return {};
}

// The system's wallpaper agent bundle around a copy of the program.
std::string installAgent(const std::string& program) {
    const std::string contents = std::string(kAgentBundleMacPath) + "/Contents";
    if (auto failed = installProgram(program, contents + "/MacOS/" + std::string(kAgentExecutable),
                                     "the wallpaper agent");
        !failed.empty())
        return failed;
    plat::plist::Dictionary info;
    info.set("CFBundleIdentifier", plat::plist::Value(std::string(kAgentIdentifier)));
    info.set("CFBundleExecutable", plat::plist::Value(std::string(kAgentExecutable)));
    info.set("CFBundleName", plat::plist::Value(std::string(kAgentExecutable)));
    info.set("CFBundlePackageType", plat::plist::Value(std::string("APPL")));
    info.set("LSUIElement", plat::plist::Value(true));
    auto bytes = plat::plist::write(plat::plist::Value(std::move(info)), plat::plist::Format::xml);
    auto place = pm::resolve(contents + "/Info.plist");
    if (!bytes || !place) return "cannot make the wallpaper agent's Info.plist";
    std::error_code removed;
    std::filesystem::remove(*place, removed);
    if (auto written = plat::files::writeFileAtomically(*place, *bytes); !written)
        return "cannot write " + place->string() + ": " + written.error().description;
    return {};
}

// The home folder, app-group containers, trusted key, framework library and
// registry, killall and agent programs;
// an error text when one fails.
std::string installExtras(const Options& o) {
    auto home = pm::homeDirectory();
    if (!home || !plat::files::createDirectory(*home)) return "cannot create the home folder";
    for (const auto& group : o.appGroups) {
        const auto container = pm::appGroupContainerUrl(group);
        const auto path = container ? container->fileSystemPath() : std::nullopt;
        if (!path || !plat::files::createDirectory(*path)) return "cannot create the container of " + group;
    }
    if (!o.trustKey.empty()) {
        auto folder = plat::identity::trustStoreTeamFolder(o.team);
        if (!folder) return "no trust store folder for team " + o.team;
        const std::string name = "development" + std::string(plat::identity::kTrustedKeyExtension);
        if (auto failed = copyInto(o.trustKey, *folder / name, "the key"); !failed.empty()) return failed;
    }
    if (!o.framework.empty()) {
        auto place = pm::resolve(plat::xpc::kWallpaperFrameworkPath);
        if (!place) return "no place for the framework";
        if (auto failed = copyInto(o.framework, *place, "the framework"); !failed.empty()) return failed;
    }
    if (!o.pluginkit.empty())
        if (auto failed = installProgram(o.pluginkit, kPluginkitMacPath, "pluginkit"); !failed.empty())
            return failed;
    if (!o.killall.empty())
        if (auto failed = installProgram(o.killall, kKillallMacPath, "killall"); !failed.empty())
            return failed;
    if (!o.wallpaperAgent.empty())
        if (auto failed = installAgent(o.wallpaperAgent); !failed.empty()) return failed;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options options;
    if (const std::string problem = parse(argc, argv, options); !problem.empty()) return usage(problem);

    std::error_code ec;
    const std::filesystem::path root = std::filesystem::weakly_canonical(options.root, ec);
    if (ec || root == "/") return usage("the root must be a folder other than /");
    if (auto made = plat::files::createDirectory(root); !made) {
        std::fprintf(stderr, "machine-setup: %s\n", made.error().debugDescription().c_str());
        return 1;
    }
    ::setenv(std::string(pm::kRootVariable).c_str(), root.c_str(), 1);

    // The files to install are checked before anything is written.
    for (const auto& [file, what] : {std::pair{options.trustKey, "--trust-key"},
                                     {options.framework, "--framework"},
                                     {options.pluginkit, "--pluginkit"},
                                     {options.killall, "--killall"},
                                     {options.wallpaperAgent, "--wallpaper-agent"}})
        if (!file.empty() && !std::filesystem::is_regular_file(file, ec))
            return usage(std::string(what) + " names no file: " + file);

    const pm::Layout layout = layoutFor(options);
    if (auto written = layout.write(); !written) {
        std::fprintf(stderr, "machine-setup: %s\n", written.error().debugDescription().c_str());
        return 1;
    }
    for (const auto& folder : options.protectedFolders) {
        auto place = pm::resolve(folder);
        plat::files::FolderOptions folderOptions;
        folderOptions.mode = 0700;
        if (!place || !plat::files::createDirectory(*place, folderOptions)) {
            std::fprintf(stderr, "machine-setup: cannot create %s\n", folder.c_str());
            return 1;
        }
    }

    if (auto made = installExtras(options); !made.empty()) {
        std::fprintf(stderr, "machine-setup: %s\n", made.c_str());
        return 1;
    }

    std::printf("machine root %s\n", root.c_str());
    for (const auto& d : layout.displays) {
        const auto& f = d.display.frame;
        std::printf("display %u %s %gx%g at %g,%g scale %g%s, %zu space(s)\n", d.display.id.value_or(0),
                    d.display.uuid ? d.display.uuid->string().c_str() : "-", f.width, f.height, f.x, f.y,
                    d.display.scale, d.display.isMain ? " main" : "",
                    options.sharedSpaces ? layout.sharedSpaces.size() : d.spaces.size());
    }
    return 0;
}
