// The agent's X11 windows under a private Xvfb server: one desktop-typed
// window per display, placed by the display frames, showing the frame that
// was last written as PNG.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "process_files.hpp"
#include "platform/graphics/image_source.hpp"
#include "support/extension_machine.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"
#include "wallpaper-agent/lib/agent.hpp"

// Xlib last: its macros (Status, None, Bool) would clash with what follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace agent = cantovela::wallpaper_agent;
using cantovela::testing::ExtensionMachine;
using cantovela::testing::ScopedEnv;
using cantovela::testing::TempDir;

// Xvfb on a display number it picks itself; skipped when it is not installed.
class Xvfb {
  public:
    // Starts Xvfb with -displayfd naming the write end of a pipe, so the server picks a free
    // display number and writes it followed by a newline. The constructor reads that line into
    // name_. If the pipe, the spawn or the read fails, name_ stays empty and the test skips.
    Xvfb() {
        int fds[2];
        // Both ends are close-on-exec so the read end never reaches Xvfb; only the write end is
        // kept, by the dup2 action below.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{"Xvfb", "-displayfd", fd,          "-screen",
                                      "0",    "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end stays open in the child under its own number.
        posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        // Reads one byte at a time, waiting up to 10 s for each, until the newline. The parent has
        // already closed its own copy of the write end, so a server that exits before writing
        // gives end of file at once instead of waiting out the poll.
        while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        // For example, a server that wrote "7\n" gives ":7".
        if (!number.empty()) name_ = ":" + number;
    }
    // Kills the server whenever it was spawned, even if no number was read, and reaps it so it
    // does not outlive the test.
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N" once the server runs; empty otherwise.
    const std::string& name() const { return name_; }

  private:
    // Stays -1 when the spawn failed, which is how the destructor knows there is nothing to stop.
    pid_t pid_ = -1;
    std::string name_;
};

using process_test::decode;

// Window sizes are the display frames in pixels: 160 x 90 points at scale 2 gives 320 x 180.
// Positions come from the point frames: the second window starts at x 160, where the first's 160
// points end, and at y 10, which is 90 less 80.
TEST(AgentDesktopWindows, ShowEveryDisplayAtItsFrameWithTheLastFrame) {
    Xvfb server;
    if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ScopedEnv display_variable("DISPLAY", server.name().c_str());

    // 160 x 90 points at scale 2 beside 120 x 80 at scale 1: both tops
    // line up with the tallest screen's top.
    ExtensionMachine machine({.framework_library = WALLPAPER_EXTENSION_KIT});
    ASSERT_TRUE(machine.ok()) << machine.failure();
    TempDir dir("agent-x11");
    agent::Options options;
    options.extension = CANTOVELA_EXTENSION_BUNDLE;
    options.out = dir / "out";
    options.log = dir / "extension.log";
    // The order matters: launch, then acquire, then wait for frames. Only after that is there a
    // written frame for the window contents to be compared with.
    auto launched = agent::Agent::launch(options);
    ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
    auto& a = **launched;
    ASSERT_NE(a.windows(), nullptr);
    ASSERT_TRUE(a.acquire().ok());
    ASSERT_TRUE(a.wait_for_frames(std::chrono::seconds(10)).ok());

    ::Display* d = XOpenDisplay(server.name().c_str());
    ASSERT_NE(d, nullptr);
    struct Expected {
        std::uint32_t id;
        int x, y;
        unsigned width, height;
    };
    for (const Expected& e : {Expected{1, 0, 0, 320, 180}, Expected{2, 160, 10, 120, 80}}) {
        SCOPED_TRACE("display " + std::to_string(e.id));
        const auto window = a.windows()->window(e.id);
        ASSERT_TRUE(window.has_value());
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(d, *window, &attributes));
        EXPECT_EQ(attributes.map_state, IsViewable);
        EXPECT_EQ(attributes.x, e.x);
        EXPECT_EQ(attributes.y, e.y);
        EXPECT_EQ(static_cast<unsigned>(attributes.width), e.width);
        EXPECT_EQ(static_cast<unsigned>(attributes.height), e.height);

        // Typed as the desktop.
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* value = nullptr;
        // Asks for one 32-bit item of type ATOM, so a count of 1 means the window carries exactly
        // one window type.
        ASSERT_EQ(XGetWindowProperty(d, *window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 1, False,
                                     XA_ATOM, &type, &format, &count, &after, &value),
                  Success);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(*reinterpret_cast<Atom*>(value), XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False));
        XFree(value);

        // The window shows the last written frame.
        std::size_t last = 0;
        // Frames are numbered from 0 with no gaps, so the highest index whose successor is missing
        // names the last frame written.
        while (fs::exists(options.out / std::to_string(e.id) / (std::to_string(last + 1) + ".png")))
            ++last;
        const auto png = decode(options.out / std::to_string(e.id) / (std::to_string(last) + ".png"));
        ASSERT_TRUE(png);
        // Reads back the whole window from the 24-bit screen. Each pixel comes as 0xRRGGBB, which
        // the shifts below split into channels; the PNG's alpha is not compared.
        XImage* shown = XGetImage(d, *window, 0, 0, e.width, e.height, AllPlanes, ZPixmap);
        ASSERT_NE(shown, nullptr);
        for (const auto& [x, y] : {std::pair<int, int>{0, 0},
                                   {static_cast<int>(e.width) - 1, static_cast<int>(e.height) - 1},
                                   {static_cast<int>(e.width) / 2, static_cast<int>(e.height) / 2}}) {
            const unsigned long p = XGetPixel(shown, x, y);
            const auto want = cantovela::testing::pixel(*png, x, y);
            EXPECT_EQ(static_cast<int>((p >> 16) & 0xff), want.r) << x << "," << y;
            EXPECT_EQ(static_cast<int>((p >> 8) & 0xff), want.g) << x << "," << y;
            EXPECT_EQ(static_cast<int>(p & 0xff), want.b) << x << "," << y;
        }
        XDestroyImage(shown);
    }
    XCloseDisplay(d);
    // Runs after the X connection is closed, so that finishing the agent and its windows is
    // checked on its own.
    EXPECT_TRUE(a.finish().ok());
}

TEST(AgentDesktopWindows, NoServerMeansNoWindows) {
    // Covers DISPLAY unset, DISPLAY empty, and ":4093", a display where the test starts no server.
    // In each case open gives null rather than windows.
    for (const char* value : {static_cast<const char*>(nullptr), "", ":4093"}) {
        ScopedEnv display_variable("DISPLAY", value);
        EXPECT_EQ(agent::DesktopWindows::open(), nullptr) << (value ? value : "unset");
    }
}

} // namespace
