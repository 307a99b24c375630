// wallpaper-agent: plays the system's wallpaper agent for one extension.
//
//   wallpaper-agent --extension <appex> --out <dir> [--seconds S] [--fps F] [--mode M]
//                   [--suspended] [--settings <json>] [--snapshot <png>] [--log <file>]
//                   [--script <file>]
//
// Launches the bundle's executable (its standard output and error go to
// --log), acquires a surface per display of machine.json for one wallpaper
// and writes each new frame as <out>/<display id>/<n>.png for --seconds
// (default 2) at --fps (default 30), then the settings and snapshot when
// asked, and invalidates. With DISPLAY set each written frame is also shown
// in an X11 window of its display. --script runs its steps (lib/script.hpp)
// in place of the acquire and the wait; --settings and --snapshot still
// follow.
// Prints one line per surface at the end; exits 1 when the extension dies
// or a request fails, 2 on a malformed command line.
//
//   wallpaper-agent [--service] [--out <dir>] [--seconds S] [other options]
//
// With --service, or without any argument, it is the system's wallpaper
// service (installed as WallpaperAgent.app and kept running by a
// supervisor): it reads the user's wallpaper store, sets each screen's
// desktop picture (service/service.hpp) and prints
//   service pictures <n> provider <identifier> <macOS path>   (or "provider -")
// Then it runs the registered extension the store names as above (frames
// written only with --out) for --seconds (default 24 hours), or, without
// one, waits that long. Ending it (SIGTERM) ends the extension with it,
// after a file being written is whole (never a part-written frame). A
// service run that fails exits no sooner than one second after its start,
// so a supervisor relaunching a failing agent does so once a second.
//
//   wallpaper-agent --help   prints the usage.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <thread>
#include <vector>

#include "wallpaper-agent/lib/agent.hpp"
#include "wallpaper-agent/service/service.hpp"

namespace agent = cantovela::wallpaper_agent;

namespace {

constexpr std::chrono::seconds kServiceFailurePace{1};

} // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    agent::end_on_stop_signals_between_writes();
    ::prctl(PR_SET_NAME, "WallpaperAgent", 0, 0, 0);
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--help") {
        std::fputs(agent::usage_text(), stdout);
        return 0;
    }
    auto options = agent::parse_arguments(arguments);
    if (!options) {
        std::fprintf(stderr, "wallpaper-agent: %s\n%s", options.error().description.c_str(),
                     agent::usage_text());
        return 2;
    }
    if (options->service) {
        const auto report = [](const std::string& text) {
            std::fprintf(stderr, "wallpaper-agent: %s\n", text.c_str());
        };
        const auto plan = agent::service::readPlan(report);
        const std::size_t pictures = agent::service::applyDesktopImages(plan, report);
        const auto provider = agent::service::registeredProvider(plan);
        std::printf("service pictures %zu provider %s\n", pictures,
                    provider ? (provider->identifier + " " + provider->macPath).c_str() : "-");
        std::fflush(stdout);
        if (!provider) {
            std::this_thread::sleep_for(std::chrono::duration<double>(options->seconds));
            return 0;
        }
        options->extension = provider->bundlePath;
    }
    const auto failed = [&] {
        if (options->service) std::this_thread::sleep_until(started + kServiceFailurePace);
    };
    auto launched = agent::Agent::launch(*options);
    if (!launched) {
        std::fprintf(stderr, "wallpaper-agent: %s\n", launched.error().debugDescription().c_str());
        failed();
        return launched.error().is(agent::kErrorDomain, static_cast<std::int64_t>(agent::ErrorCode::usage))
                   ? 2
                   : 1;
    }
    auto& wallpaper_agent = **launched;
    const auto outcome = wallpaper_agent.run();
    for (const auto& surface : wallpaper_agent.surfaces())
        std::printf("surface display %u context %u connection %zu frames %zu flags %u%s\n",
                    surface.display_id, surface.context_id, surface.connection, surface.frames_written,
                    surface.flags, surface.current ? " current" : "");
    std::fflush(stdout);
    if (!outcome) {
        std::fprintf(stderr, "wallpaper-agent: %s\n", outcome.error().debugDescription().c_str());
        failed();
        return 1;
    }
    return 0;
}
