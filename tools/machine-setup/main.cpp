// machine-setup: lays out a simulated Mac in a folder.
//
//   machine-setup [--root DIR] [--displays N] [--spaces N] [--shared-spaces]
//                 [--os-version V] [--user NAME] [--dark] [--reduce-motion]
//                 [--low-power] [--protect PATH]...
//
// The root is DIR, else $MACHINE_ROOT; it is created when missing. The
// machine has N screens side by side (default 1; 0 ... 64), each with N
// Spaces (default 1; 1 ... 16), or one set of Spaces shared by all screens.
// machine.json and the "com.apple.spaces", "com.apple.windowserver.displays"
// and global preference domains are (re)written to agree; other files under
// the root are left alone. Protected folders (macOS paths, "/..." or "~/...")
// are created. Prints the root and one line per display.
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
#include "platform/machine/machine.hpp"
#include "platform/preferences/machine_layout.hpp"

namespace pm = plat::machine;

namespace {

constexpr std::size_t kMaxSpacesPerDisplay = 16;

int usage(const std::string& problem) {
    std::fprintf(stderr, "machine-setup: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: machine-setup [--root DIR] [--displays N] [--spaces N] [--shared-spaces]\n"
                         "                     [--os-version V] [--user NAME] [--dark] [--reduce-motion]\n"
                         "                     [--low-power] [--protect PATH]...\n");
    return 2;
}

bool parseCount(std::string_view text, std::size_t low, std::size_t high, std::size_t& out) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

struct Options {
    std::string root;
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
                   arg == "--user" || arg == "--protect") {
            const char* v = value();
            if (!v) return std::string(arg) + " needs a value";
            if (arg == "--root") {
                o.root = v;
            } else if (arg == "--displays") {
                if (!parseCount(v, 0, pm::kMaxDisplays, o.displays)) return "--displays takes 0 ... 64";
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

} // namespace

int main(int argc, char** argv) {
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
