// pluginkit: the plug-in registry tool of the simulated Mac.
//
//   pluginkit -a PATH...   add the extension bundles (identifier and version
//                          from Info.plist, extension point from NSExtension)
//   pluginkit -r PATH...   remove the registrations of these paths
//   pluginkit -m [-A] [-D] [-v | -vv] [-p POINT] [-i IDENTIFIER]
//                          list the registrations (of one extension point,
//                          of one identifier), in registration order:
//                            (none)  "     id(version)"
//                            -v      "     id(version)<TAB>UUID<TAB>date<TAB>path"
//                            -vv     "     id(version)" and indented
//                                    "Path = ", "UUID = ", "Timestamp = ",
//                                    "SDK = " lines
//
// The registry lives under the machine root (see registry.hpp); without
// MACHINE_ROOT the tool refuses to run. Standard output and standard error
// are written unbuffered; "pluginkit --help" prints the usage. Exit status:
// 0 done; 1 a bundle or the registry could not be used; 2 bad arguments.
// Every failure writes a line "pluginkit: error: ..." (its callers recognise
// a failure by the word). A bundle whose path, identifier, version or
// extension point holds a control character (a line feed would forge listing
// lines), or whose identifier or version holds "(" or ")" (they would end
// "id(version)" early), is refused.
//
// Test switches, from the environment:
//   PLUGINKIT_TEST_OUTPUT       printed instead of doing anything
//   PLUGINKIT_TEST_PREFIX       printed before the normal output
//   PLUGINKIT_TEST_STDERR       written to standard error after the prefix
//   PLUGINKIT_TEST_SLEEP_MS     milliseconds slept after those, before the rest
//   PLUGINKIT_TEST_FLOOD_BYTES  that many bytes of "x" lines after the output
//   PLUGINKIT_TEST_EXIT_STATUS  the exit status at the end
//   PLUGINKIT_TEST_SIGNAL       a signal raised at the end
//   PLUGINKIT_TEST_LOG          a (real) file each run appends its arguments
//                               to, one line per run, before anything else
// Their texts are written byte for byte (any bytes but NUL).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/core/clock.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/paths.hpp"
#include "pluginkit/registry.hpp"

namespace pk = cantovela::pluginkit;

namespace {

void put(int fd, std::string_view text) {
    (void)plat::writeAll(fd, text.data(), text.size());
}

std::optional<std::string_view> switchText(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

std::optional<long long> switchNumber(const char* name) {
    const auto text = switchText(name);
    if (!text) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Ends the run as the switches say: flood, then signal or exit status.
[[noreturn]] void finish(int status) {
    if (const auto flood = switchNumber("PLUGINKIT_TEST_FLOOD_BYTES"); flood && *flood > 0) {
        const std::string line(1023, 'x');
        std::string chunk;
        for (int i = 0; i < 64; ++i)
            chunk += line + "\n";
        long long left = *flood;
        while (left > 0) {
            const auto n =
                static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
            put(1, std::string_view(chunk).substr(0, n));
            left -= static_cast<long long>(n);
        }
    }
    if (const auto sig = switchNumber("PLUGINKIT_TEST_SIGNAL"); sig && *sig > 0 && *sig < 65) {
        std::signal(static_cast<int>(*sig), SIG_DFL);
        std::raise(static_cast<int>(*sig));
    }
    if (const auto exit = switchNumber("PLUGINKIT_TEST_EXIT_STATUS")) status = static_cast<int>(*exit);
    std::_Exit(status);
}

// A failure's line: the callers look for the word "error".
void fail(int fd, std::string_view problem) {
    put(fd, "pluginkit: error: " + std::string(problem) + "\n");
}

constexpr std::string_view kUsage =
    "usage: pluginkit -a PATH... | -r PATH... | -m [-A] [-D] [-v|-vv] [-p POINT] [-i IDENTIFIER]\n"
    "       pluginkit --help\n";

int usage(std::string_view problem) {
    fail(2, problem);
    put(2, kUsage);
    return 2;
}

struct Arguments {
    char mode = 0; // 'a', 'r' or 'm'
    std::vector<std::string> paths;
    int verbosity = 0;
    std::optional<std::string> point;
    std::optional<std::string> identifier;
};

std::optional<std::string> parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto setMode = [&out](char mode) -> bool {
            if (out.mode && out.mode != mode) return false;
            out.mode = mode;
            return true;
        };
        if (arg == "-a" || arg == "-r" || arg == "-m") {
            if (!setMode(arg[1])) return "only one of -a, -r and -m";
        } else if (arg == "-v") {
            ++out.verbosity;
        } else if (arg == "-vv") {
            out.verbosity += 2;
        } else if (arg == "-A" || arg == "-D") {
            // every version and duplicate is listed anyway
        } else if (arg == "-p" || arg == "-i") {
            if (i + 1 >= argc) return std::string(arg) + " needs a value";
            (arg == "-p" ? out.point : out.identifier) = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + std::string(arg);
        } else if (out.mode == 'a' || out.mode == 'r') {
            out.paths.emplace_back(arg);
        } else {
            return "unexpected argument " + std::string(arg);
        }
    }
    if (!out.mode) return "one of -a, -r or -m is needed";
    if (out.mode != 'm' && out.paths.empty()) return std::string("-") + out.mode + " needs a path";
    return std::nullopt;
}

std::string listing(const std::vector<pk::Plugin>& plugins, const Arguments& args) {
    std::string out;
    for (const pk::Plugin& p : plugins) {
        if (args.point && p.extensionPoint != *args.point) continue;
        if (args.identifier && p.identifier != *args.identifier) continue;
        out += "     " + p.identifier + "(" + p.version + ")";
        if (args.verbosity == 1) out += "\t" + p.uuid + "\t" + pk::formatDate(p.registered) + "\t" + p.path;
        out += "\n";
        if (args.verbosity >= 2) {
            out += "\t    Path = " + p.path + "\n";
            out += "\t    UUID = " + p.uuid + "\n";
            out += "\tTimestamp = " + pk::formatDate(p.registered) + "\n";
            out += "\t     SDK = " + p.extensionPoint + "\n";
        }
    }
    return out;
}

int run(const Arguments& args) {
    auto registry = pk::registryPath();
    if (!registry) {
        fail(1, registry.error().description);
        return 1;
    }
    if (args.mode == 'm') {
        auto plugins = pk::load(*registry);
        if (!plugins) {
            fail(1, "cannot read the registry: " + plugins.error().description);
            return 1;
        }
        put(1, listing(*plugins, args));
        return 0;
    }
    std::vector<pk::Plugin> added;
    if (args.mode == 'a') {
        for (const std::string& path : args.paths) {
            auto plugin = pk::describeBundle(path);
            if (!plugin) {
                fail(1, "cannot add " + path + ": " + plugin.error().description);
                return 1;
            }
            plugin->registered = plat::plist::Date{plat::systemClock().wallSeconds() - 978307200.0};
            added.push_back(std::move(*plugin));
        }
    }
    auto updated = pk::update(*registry, [&](std::vector<pk::Plugin>& plugins) -> plat::Result<void> {
        if (args.mode == 'r') {
            for (const std::string& path : args.paths) {
                const std::string standard = plat::files::standardizePath(path);
                std::erase_if(plugins, [&](const pk::Plugin& p) { return p.path == standard; });
            }
        }
        for (pk::Plugin& plugin : added) {
            auto same = std::find_if(plugins.begin(), plugins.end(),
                                     [&](const pk::Plugin& p) { return p.path == plugin.path; });
            if (same != plugins.end()) {
                plugin.uuid = same->uuid;
                *same = plugin;
            } else {
                if (plugins.size() >= pk::kMaxPlugins)
                    return plat::Error("pluginkit", 1, "the registry is full");
                plugin.uuid = plat::Uuid::random().string();
                plugins.push_back(plugin);
            }
        }
        return plat::success();
    });
    if (!updated) {
        fail(1, "cannot update the registry: " + updated.error().description);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto log = switchText("PLUGINKIT_TEST_LOG")) {
        std::string line;
        for (int i = 1; i < argc; ++i)
            line += (i > 1 ? " " : "") + std::string(argv[i]);
        line += "\n";
        if (std::FILE* file = std::fopen(std::string(*log).c_str(), "a")) {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
        }
    }
    if (const auto replaced = switchText("PLUGINKIT_TEST_OUTPUT")) {
        put(1, *replaced);
        finish(0);
    }
    if (const auto prefix = switchText("PLUGINKIT_TEST_PREFIX")) put(1, *prefix);
    if (const auto text = switchText("PLUGINKIT_TEST_STDERR")) put(2, *text);
    if (const auto ms = switchNumber("PLUGINKIT_TEST_SLEEP_MS"); ms && *ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));

    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        put(1, kUsage);
        finish(0);
    }
    Arguments args;
    if (const auto problem = parse(argc, argv, args)) finish(usage(*problem));
    finish(run(args));
}
