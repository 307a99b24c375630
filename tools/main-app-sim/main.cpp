// main-app-sim: plays the main application's side of the data socket.
//
//   main-app-sim [--socket <path>] [--script <file> | --generate [--fps <n>] [--frames <n>]]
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "main-app-sim/lib/data_server.hpp"
#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/script.hpp"

namespace sim = cantovela::main_app_sim;

namespace {

int usage() {
    std::fputs(
        "usage: main-app-sim [--socket <path>] [--script <file> | --generate [--fps <n>] [--frames <n>]]\n"
        "                    [--send-log <file>] [--exit-on-stdin-eof] [--verbose]\n",
        stderr);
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

} // namespace

int main(int argc, char** argv) {
    std::string socket_path, script_path, send_log_path;
    bool exit_on_eof = false, verbose = false;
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

    if (!script_path.empty()) {
        std::ifstream in(script_path);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "main-app-sim: cannot read %s\n", script_path.c_str());
            return 1;
        }
        auto scripts = sim::parse_scripts(text.str());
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
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("main-app-sim");
        return 1;
    }

    auto server = sim::DataServer::start(std::move(options));
    if (!server) {
        std::fprintf(stderr, "main-app-sim: %s\n", server.error().debugDescription().c_str());
        return 1;
    }
    std::printf("ready %s\n", (*server)->socket_path().c_str());
    std::fflush(stdout);

    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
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
    print_summary((*server)->connections());
    if (!send_log_path.empty()) {
        std::ofstream log(send_log_path);
        for (const auto& [sequence, ns] : sends)
            log << sequence << ' ' << ns << '\n';
        if (!log) std::fprintf(stderr, "main-app-sim: cannot write %s\n", send_log_path.c_str());
    }
    ::close(signal_fd);
    return 0;
}
