// renderer-stub: stands in for the extension's renderer process in tests.
// Signed with the extension's identifier; tests copy it into bundles as
// <x>.appex/Contents/MacOS/CantovelaWallpaperExtension and run the copy (the
// signature covers the file's bytes only, so copies keep it).
//
//   renderer-stub [--print-pid] [--outlive-parent]
//
// Sleeps until SIGTERM or SIGINT, then exits 0. --print-pid writes
// "<pid>\n" to standard output once running. Unless --outlive-parent, it also
// ends when the process that started it ends, so a failed test leaves no
// sleeping copies behind. "renderer-stub --help" prints the usage.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = "usage: renderer-stub [--print-pid] [--outlive-parent]\n"
                               "       renderer-stub --help\n";

} // namespace

int main(int argc, char** argv) {
    bool printPid = false;
    bool outliveParent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--print-pid") {
            printPid = true;
        } else if (arg == "--outlive-parent") {
            outliveParent = true;
        } else if (arg == "--help" && argc == 2) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;

    if (!outliveParent) {
        const pid_t parent = ::getppid();
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return 1;
        // The parent may have gone before the request took effect.
        if (::getppid() != parent) return 0;
    }

    if (printPid) {
        std::printf("%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
    }

    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    return 0;
}
