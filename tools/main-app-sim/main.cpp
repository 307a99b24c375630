// main-app-sim: plays the main application's side of the data and control
// sockets.
//
//   main-app-sim [--socket <path>] [--script <file> | --generate [--fps <n>] [--frames <n>]]
//                [--control-socket <path>] [--control-script <file>] [--no-control] [--check-permit]
//                [--send-log <file>] [--exit-on-stdin-eof] [--verbose]
//
// Listens on <container>/ipc/d.sock (the app-group container of the machine
// that MACHINE_ROOT names) unless --socket is given, prints "ready <path>" on
// standard output and serves until SIGINT or SIGTERM (or, with
// --exit-on-stdin-eof, until standard input ends). --script plays a script
// file (one step list per connection, see lib/script.hpp); --generate, the
// default, streams the generated spectrum and song. On exit it prints one
// line per connection with what the client acknowledged, and with
// --send-log writes "<sequence> <monotonic ns>" for every delivery, taken
// just before it was written, to the file.
//
// The control socket <container>/ipc/c.sock (beside the data socket when
// --socket is given, unless --control-socket names it) is served too, unless
// --no-control: it welcomes every client, answers each renderer's surfaces
// with an assignment (spectrum on every display, a card layout per display,
// unless the script's "generated" object says otherwise) and readiness
// queries automatically, or plays the "control" object of --control-script
// (see lib/script.hpp). Once both sockets listen it prints
// "ready <data path>" and then "control <control path>". With
// --check-permit a data client whose hello does not echo the welcome of an
// open renderer control connection is closed after its hello.
//
//   main-app-sim --apply-plan <plan> [--every-display]
//
// Applies an activation plan written by "CantovelaLiveWallpaper
// --plan-activation" to the user's wallpaper store under the machine root
// (see lib/plan_application.hpp) and exits: 0 on success, 1 with a message
// on standard error otherwise. --every-display also drops the desktop
// choices of the store's per-display and per-Space entries, so the plan is
// in force on every display.
//
//   main-app-sim --help   prints the usage.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "main-app-sim/lib/control_server.hpp"
#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/plan_application.hpp"
#include "main-app-sim/lib/script.hpp"
#include "platform/core/unique_fd.hpp"

namespace sim = cantovela::main_app_sim;

namespace {

constexpr const char* kUsage =
    "usage: main-app-sim [--socket <path>] [--script <file> | --generate [--fps <n>] [--frames <n>]]\n"
    "                    [--control-socket <path>] [--control-script <file>] [--no-control] "
    "[--check-permit]\n"
    "                    [--send-log <file>] [--exit-on-stdin-eof] [--verbose]\n"
    "       main-app-sim --apply-plan <plan> [--every-display]\n"
    "       main-app-sim --help\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

void print_summary(const std::vector<sim::ConnectionRecord>& records) {
    for (const auto& r : records) {
        std::printf("connection %zu: pid %d", r.index, static_cast<int>(r.client.pid));
        if (r.client_rejected) std::printf(", client rejected");
        if (r.hello)
            std::printf(", hello session %llu connection %llu",
                        static_cast<unsigned long long>(r.hello->session),
                        static_cast<unsigned long long>(r.hello->connection));
        std::printf(", %zu sent, %zu acknowledged", r.deliveries_sent, r.ack_count);
        if (!r.acks.empty()) std::printf(" (last %llu)", static_cast<unsigned long long>(r.acks.back()));
        if (r.closed_by_client) std::printf(", closed by client");
        if (r.closed_by_server) std::printf(", closed by server");
        if (!r.failure.empty()) std::printf(", %s", r.failure.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

void print_control_summary(const std::vector<sim::ControlConnectionRecord>& records) {
    for (const auto& r : records) {
        std::printf("control %zu: pid %d", r.index, static_cast<int>(r.client.pid));
        if (r.client_rejected) std::printf(", client rejected");
        if (r.hello) std::printf(", %s", r.hello->renderer() ? "renderer" : "host tool");
        if (r.welcomed)
            std::printf(", welcome session %llu connection %llu", static_cast<unsigned long long>(r.session),
                        static_cast<unsigned long long>(r.connection));
        if (r.renderer())
            std::printf(", %zu surfaces, %zu assignments, %zu acknowledged, %zu topology", r.surfaces_count,
                        r.assignments.size(), r.acknowledgement_count, r.topology_count);
        if (r.host_tool()) std::printf(", %zu queries", r.queries.size());
        if (r.closed_by_client) std::printf(", closed by client");
        if (r.closed_by_server) std::printf(", closed by server");
        if (!r.failure.empty()) std::printf(", %s", r.failure.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return std::nullopt;
    return text.str();
}

int apply_plan_command(const char* plan_path, const sim::PlanOptions& options) {
    auto store = sim::wallpaper_store_path();
    if (!store) {
        std::fprintf(stderr, "main-app-sim: %s\n", store.error().debugDescription().c_str());
        return 1;
    }
    if (auto applied = sim::apply_plan(plan_path, *store, options); !applied) {
        std::fprintf(stderr, "main-app-sim: cannot apply %s: %s\n", plan_path,
                     applied.error().debugDescription().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--apply-plan") {
        sim::PlanOptions options;
        options.every_display = argc == 4 && std::string_view(argv[3]) == "--every-display";
        if (argc != 3 && !options.every_display) return usage();
        return apply_plan_command(argv[2], options);
    }
    std::string socket_path, script_path, send_log_path, control_socket_path, control_script_path;
    bool exit_on_eof = false, verbose = false, control = true, check_permit = false;
    sim::GeneratorOptions generator_options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--socket") {
            const char* v = value();
            if (!v) return usage();
            socket_path = v;
        } else if (arg == "--script") {
            const char* v = value();
            if (!v) return usage();
            script_path = v;
        } else if (arg == "--generate") {
        } else if (arg == "--fps") {
            const char* v = value();
            if (!v || std::atof(v) <= 0) return usage();
            generator_options.frames_per_second = std::atof(v);
        } else if (arg == "--frames") {
            const char* v = value();
            if (!v) return usage();
            generator_options.frame_limit = std::strtoull(v, nullptr, 10);
        } else if (arg == "--send-log") {
            const char* v = value();
            if (!v) return usage();
            send_log_path = v;
        } else if (arg == "--control-socket") {
            const char* v = value();
            if (!v) return usage();
            control_socket_path = v;
        } else if (arg == "--control-script") {
            const char* v = value();
            if (!v) return usage();
            control_script_path = v;
        } else if (arg == "--no-control") {
            control = false;
        } else if (arg == "--check-permit") {
            check_permit = true;
        } else if (arg == "--exit-on-stdin-eof") {
            exit_on_eof = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usage();
        }
    }

    sim::DataServer::Options options;
    if (socket_path.empty()) {
        const auto path = sim::data_socket_path();
        if (!path) {
            std::fprintf(stderr, "main-app-sim: %s\n", path.error().description.c_str());
            return 1;
        }
        options.socket_path = *path;
    } else {
        options.socket_path = socket_path;
    }

    if (check_permit && !control) return usage();
    sim::ControlServer::Options control_options;
    if (control) {
        // Beside the data socket ("<container>/ipc/c.sock") unless named.
        control_options.socket_path = control_socket_path.empty()
                                          ? options.socket_path.parent_path() / "c.sock"
                                          : std::filesystem::path(control_socket_path);
        if (!control_script_path.empty()) {
            const auto text = read_file(control_script_path);
            if (!text) {
                std::fprintf(stderr, "main-app-sim: cannot read %s\n", control_script_path.c_str());
                return 1;
            }
            auto script = sim::parse_control_script(*text);
            if (!script) {
                std::fprintf(stderr, "main-app-sim: %s\n", script.error().description.c_str());
                return 1;
            }
            control_options.script = std::move(script).value();
        }
    }

    if (!script_path.empty()) {
        const auto text = read_file(script_path);
        if (!text) {
            std::fprintf(stderr, "main-app-sim: cannot read %s\n", script_path.c_str());
            return 1;
        }
        auto scripts = sim::parse_scripts(*text);
        if (!scripts) {
            std::fprintf(stderr, "main-app-sim: %s\n", scripts.error().description.c_str());
            return 1;
        }
        options.source_for = sim::scripted(std::move(scripts).value());
    } else {
        auto generator = std::make_shared<sim::Generator>(plat::systemClock(), generator_options);
        options.source_for = sim::Generator::factory(generator);
    }
    // Written by the server thread only; read after the server has stopped.
    std::vector<std::pair<std::uint64_t, std::int64_t>> sends;
    if (!send_log_path.empty()) sends.reserve(1 << 16);
    if (verbose || !send_log_path.empty()) {
        options.on_delivery_sent = [&sends, verbose, log = !send_log_path.empty()](std::uint64_t sequence,
                                                                                   std::int64_t ns) {
            if (log) sends.emplace_back(sequence, ns);
            if (verbose)
                std::fprintf(stderr, "main-app-sim: sent %llu\n", static_cast<unsigned long long>(sequence));
        };
    }

    // Signals are read from a descriptor; every thread inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const plat::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signal_fd) {
        std::perror("main-app-sim");
        return 1;
    }

    std::unique_ptr<sim::ControlServer> control_server;
    if (control) {
        auto started = sim::ControlServer::start(std::move(control_options));
        if (!started) {
            std::fprintf(stderr, "main-app-sim: %s\n", started.error().debugDescription().c_str());
            return 1;
        }
        control_server = std::move(started).value();
    }
    if (check_permit) {
        // The data client must carry the permit of an open renderer session.
        options.source_for = [inner = std::move(options.source_for), permits = control_server.get(), verbose](
                                 std::size_t index,
                                 const sim::wire::FeedHello& hello) -> std::unique_ptr<sim::StepSource> {
            if (!permits->permits(hello.session, hello.connection)) {
                if (verbose) std::fprintf(stderr, "main-app-sim: data client %zu has no permit\n", index);
                return nullptr;
            }
            return inner ? inner(index, hello) : nullptr;
        };
    }

    auto server = sim::DataServer::start(std::move(options));
    if (!server) {
        std::fprintf(stderr, "main-app-sim: %s\n", server.error().debugDescription().c_str());
        return 1;
    }
    std::printf("ready %s\n", (*server)->socket_path().c_str());
    if (control_server) std::printf("control %s\n", control_server->socket_path().c_str());
    std::fflush(stdout);

    for (;;) {
        pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = ::poll(fds, exit_on_eof ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (exit_on_eof && fds[1].revents != 0) {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR)) break;
        }
    }
    (*server)->stop();
    if (control_server) control_server->stop();
    print_summary((*server)->connections());
    if (control_server) print_control_summary(control_server->connections());
    if (!send_log_path.empty()) {
        std::ofstream log(send_log_path);
        for (const auto& [sequence, ns] : sends)
            log << sequence << ' ' << ns << '\n';
        if (!log) std::fprintf(stderr, "main-app-sim: cannot write %s\n", send_log_path.c_str());
    }
    return 0;
}
