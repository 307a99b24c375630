// Spawning a child and collecting its output: plat::process::run beside bare
// posix_spawn + read + waitpid on the same program and output.
//
// The child is /usr/bin/head copying N bytes of /dev/zero to its standard
// output (N = 1 MiB, and 0 for the cost of starting alone). MACHINE_ROOT is
// cleared so the macOS path "/usr/bin/head" is the real file.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/process/spawn.hpp"

extern char** environ;

namespace {

constexpr const char* kProgram = "/usr/bin/head";

std::vector<std::string> arguments(std::int64_t bytes) {
    return {"-c", std::to_string(bytes), "/dev/zero"};
}

void BM_PlatRun(benchmark::State& state) {
    const plat::process::Command command{kProgram, arguments(state.range(0)), std::nullopt};
    for (auto _ : state) {
        auto result = plat::process::run(command);
        if (!result || result->output.size() != static_cast<std::size_t>(state.range(0)) ||
            !result->termination.succeeded()) {
            state.SkipWithError("run failed");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// spawn() waits until /proc shows the child's arguments (so scans see it);
// output to /dev/null, then wait.
void BM_PlatSpawnAndWait(benchmark::State& state) {
    const plat::process::Command command{kProgram, arguments(state.range(0)), std::nullopt};
    plat::process::SpawnOptions options;
    options.output = plat::process::Stream::nullDevice;
    for (auto _ : state) {
        auto child = plat::process::spawn(command, options);
        if (!child || !child->wait().ok()) {
            state.SkipWithError("spawn failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The least a caller can do: one pipe for both streams, posix_spawn, read to
// end of file, waitpid.
void BM_BarePosixSpawn(benchmark::State& state) {
    const auto args = arguments(state.range(0));
    std::vector<std::string> strings = {kProgram};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string output;
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        int status = 0;
        if (rc != 0 || ::waitpid(pid, &status, 0) != pid ||
            output.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("spawn failed");
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlatRun)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlatSpawnAndWait)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePosixSpawn)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    ::unsetenv("MACHINE_ROOT");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
