// xpc-peer: the child process of the XPC tests.
//
//   xpc-peer serve                    an app extension exporting the wallpaper
//                                     extension protocol with fixed replies; its
//                                     handlers print "interrupted" and
//                                     "invalidated" on standard output
//   xpc-peer fds                      prints its open descriptors and
//                                     XPC_BOOTSTRAP_FD, then exits 0
//   xpc-peer wait-for-term MARKER     writes "ready" to MARKER, adds "SIGTERM"
//                                     when that signal arrives and exits 0;
//                                     waits for it forever
//   xpc-peer launch PEER MARKER PIDS  launches "PEER wait-for-term MARKER" as an
//                                     extension, writes its pid to PIDS, waits
//                                     to be killed
//   xpc-peer --help                   prints the usage
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/xpc/app_extension.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace xpc = plat::xpc;

namespace {

// Flushes after each line so a parent reading a pipe sees it at once, because stdout is not
// line-buffered when it is not a terminal.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Replies to every method at once: Booleans true for isChoiceDownloadedWith:
// and false otherwise, objects nil.
class FixedReplies final : public xpc::ExportedObject {
  public:
    // Arguments are ignored, and a call without a reply block gets no answer. Each reply slot is
    // filled by its kind: Boolean slots get whether the selector is isChoiceDownloadedWith:reply:,
    // and every other slot gets a null object.
    void invoke(const xpc::MethodSignature& method, std::vector<xpc::Argument>,
                std::optional<xpc::ReplyBlock> reply) override {
        if (!reply) return;
        std::vector<xpc::Argument> values;
        for (const xpc::ArgumentSpec& slot : reply->signature()) {
            if (slot.kind == xpc::ArgumentSpec::Kind::boolean)
                values.emplace_back(method.selector == "isChoiceDownloadedWith:reply:");
            else
                values.emplace_back(plat::plist::ObjectPtr{});
        }
        (*reply)(std::move(values));
    }
};

struct Configuration {
    // Sets the interfaces, exported object and handlers before resume, so no message is handled on
    // a half-configured connection. It accepts every connection.
    bool accept(std::shared_ptr<xpc::Connection> connection) {
        connection->setExportedInterface(xpc::Interface(xpc::wallpaperExtensionXPCProtocol()));
        connection->setExportedObject(std::make_shared<FixedReplies>());
        connection->setRemoteObjectInterface(xpc::Interface(xpc::wallpaperExtensionProxyXPCProtocol()));
        connection->setInvalidationHandler([] { say("invalidated"); });
        // Captures only a weak reference, since a strong one would keep the connection alive
        // through its own handler. Once interrupted, the connection is invalidated.
        std::weak_ptr<xpc::Connection> weak = connection;
        connection->setInterruptionHandler([weak] {
            say("interrupted");
            if (auto strong = weak.lock()) strong->invalidate();
        });
        connection->resume();
        say("accepted");
        return true;
    }
};

struct Principal {
    Configuration configuration() { return {}; }
};

int listDescriptors() {
    std::string line = "fds";
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 1;
    // The stream's own descriptor shows up in the listing, so it is excluded. "." and ".." are
    // skipped by their leading dot.
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    // readdir order is unspecified, so the list is sorted for stable output such as "fds 0 1 2".
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        line += " " + std::to_string(fd);
    say(line.c_str());
    const char* bootstrap = std::getenv(xpc::kBootstrapVariable);
    // Not flushed here; returning from main flushes stdout after the "fds" line.
    std::printf("bootstrap %s\n", bootstrap ? bootstrap : "(none)");
    return 0;
}

// Set before the handler is installed, so onTerm always has a path to open.
const char* markerPath = nullptr;

// Uses only open, write, close and _exit, which may be called from a signal handler. _exit skips
// stdio flushing and atexit handlers.
void onTerm(int) {
    // O_APPEND places "SIGTERM" after "ready" rather than overwriting it.
    const int fd = ::open(markerPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "SIGTERM\n", 8);
        ::close(fd);
    }
    ::_exit(0);
}

int waitForTerm(const char* marker) {
    markerPath = marker;
    struct sigaction action {};
    // The handler is installed before "ready" is written, so a SIGTERM sent as soon as the marker
    // appears is still caught.
    action.sa_handler = onTerm;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    (void)!::write(fd, "ready\n", 6);
    ::close(fd);
    // pause returns after any handled signal, so the loop waits again.
    for (;;)
        ::pause();
}

int launch(const char* peer, const char* marker, const char* pids) {
    xpc::ExtensionProcess::Options options;
    // The child runs this same tool's wait-for-term mode with the shared marker.
    options.arguments = {"wait-for-term", marker};
    auto child = xpc::ExtensionProcess::launch(peer, options);
    if (!child) {
        std::fprintf(stderr, "launch failed: %s\n", child.error().debugDescription().c_str());
        return 1;
    }
    const std::string text = std::to_string((*child)->pid()) + "\n";
    // Writing a temporary file and renaming it over PIDS means a reader never sees a partial pid,
    // because rename replaces the target atomically.
    const std::string temporary = std::string(pids) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    if (::rename(temporary.c_str(), pids) != 0) return 1;
    // Stays alive, and so keeps the launched child, until killed.
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    // Each mode needs its exact argument count. Anything else, including "--help" with extra
    // arguments, falls through to the usage text on stderr with status 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 2) return xpc::appExtensionMain<Principal>();
    if (mode == "fds" && argc == 2) return listDescriptors();
    if (mode == "wait-for-term" && argc == 3) return waitForTerm(argv[2]);
    if (mode == "launch" && argc == 5) return launch(argv[2], argv[3], argv[4]);
    constexpr const char* kUsage =
        "usage: xpc-peer serve | fds | wait-for-term MARKER | launch PEER MARKER PIDS\n"
        "       xpc-peer --help\n";
    if (mode == "--help" && argc == 2) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
