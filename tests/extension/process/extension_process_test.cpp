// The extension executable as a separate process, driven by the wallpaper
// agent: the agent program itself where files and exit status tell the
// story, the agent library in this process where a context's header does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/plist.hpp"
#include "process_files.hpp"
#include "support/broken_library.hpp"
#include "support/eventually.hpp"
#include "support/extension_machine.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"
#include "wallpaper-agent/lib/agent.hpp"

// Runs the extension executable end to end under the wallpaper agent, in one of two ways. One way
// spawns the agent program and then inspects its exit status, its stdout and stderr files, the PNG
// frames per display and the extension log. The other drives the agent library in this process,
// whose surfaces expose each context's flags, connection and context id. Each fixture test gets an
// ExtensionMachine and a temporary directory; arguments() and library_options() point the agent at
// the built bundle, an out folder and a log file there, and copy_bundle() gives an edited bundle
// copy. AgentProgram spawns with posix_spawn, and its wait() polls, kills after a deadline and
// then reads the output files. The last test watches the frames folder with inotify so it can
// freeze the agent during a write.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace agent = cantovela::wallpaper_agent;
using cantovela::testing::ExtensionMachine;
using cantovela::testing::Rgba;
using cantovela::testing::TempDir;

// The plain scene's base colour, as 8-bit components.
const Rgba kBaseColour{6, 9, 19, 255};

// Allows a difference of at most 1 in each colour channel, while alpha must be exactly 255; for
// example (7, 8, 19, 255) passes and (6, 9, 21, 255) fails.
bool near_base(const Rgba& p) {
    return std::abs(p.r - kBaseColour.r) <= 1 && std::abs(p.g - kBaseColour.g) <= 1 &&
           std::abs(p.b - kBaseColour.b) <= 1 && p.a == 255;
}

using process_test::read_text;

using process_test::decode;

// Checks corners and centre of a picture against the base colour.
void expect_base_picture(const fs::path& path, std::size_t width, std::size_t height) {
    // An ASSERT inside this helper returns from the helper only, so the calling test goes on with
    // its later checks.
    auto image = decode(path);
    ASSERT_TRUE(image) << path;
    ASSERT_EQ(image->width(), width) << path;
    ASSERT_EQ(image->height(), height) << path;
    // Samples five points: the four corners and the centre, so for 3840×2160 these are (0,0),
    // (3839,0), (0,2159), (3839,2159) and (1920,1080); width and height must be nonzero because
    // width - 1 and height - 1 are taken.
    for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0},
                               {width - 1, 0},
                               {0, height - 1},
                               {width - 1, height - 1},
                               {width / 2, height / 2}})
        EXPECT_TRUE(near_base(cantovela::testing::pixel(*image, x, y)))
            << path << " at " << x << "," << y << ": " << cantovela::testing::pixel(*image, x, y);
}

std::size_t count_frames(const fs::path& folder) {
    std::size_t n = 0;
    while (fs::exists(folder / (std::to_string(n) + ".png")))
        ++n;
    return n;
}

// status is filled only on a normal exit and signal only on a signal death; out and err hold the
// whole output files, read after the process ended.
struct AgentRun {
    int status = -1; // exit code; -1 when killed or not started
    int signal = 0;  // the signal that ended it
    std::string out;
    std::string err;
};

// The wallpaper-agent program started with this process's environment (and
// so its MACHINE_ROOT), its output going to files in dir.
class AgentProgram {
  public:
    // A static counter shared by every AgentProgram in this test process gives each run its own
    // files, so the first run writes agent-0.out and the second agent-1.out, and two runs in one
    // directory keep their output apart.
    AgentProgram(const TempDir& dir, std::vector<std::string> arguments) {
        static int counter = 0;
        const auto tag = std::to_string(counter++);
        out_path_ = dir / ("agent-" + tag + ".out");
        err_path_ = dir / ("agent-" + tag + ".err");
        std::vector<std::string> args{WALLPAPER_AGENT};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // argv points into the strings of args, which outlive the posix_spawn call because both
        // live until the end of the constructor.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens and truncates both files itself, so the parent holds no descriptors for
        // them.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed spawn leaves pid_ at -1; wait() then reports "not started", and callers check
        // pid() > 0.
        if (::posix_spawn(&pid_, WALLPAPER_AGENT, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Reaps the child so none outlives the object; after an earlier wait() pid_ is -1 and this
    // returns at once.
    ~AgentProgram() { (void)wait(); }
    AgentProgram(const AgentProgram&) = delete;
    AgentProgram& operator=(const AgentProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the program, killing it after a generous bound.
    AgentRun wait() {
        AgentRun run;
        if (pid_ <= 0) {
            run.err = "not started";
            return run;
        }
        // Polls with WNOHANG every 5 ms rather than blocking, so the 90-second bound can be
        // enforced.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 && errno != EINTR) break;
            // Past the deadline the child is killed and reaped with a blocking wait; the run then
            // has status -1 and signal SIGKILL.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Resetting pid_ makes a later wait(), including the destructor's, return at once instead
        // of waiting on a reaped pid.
        pid_ = -1;
        // Only one of the two macros is true for a status from waitpid, so status stays -1 when
        // the child was killed and signal stays 0 when it exited.
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        run.out = read_text(out_path_);
        run.err = read_text(err_path_);
        return run;
    }

  private:
    pid_t pid_ = -1;
    fs::path out_path_, err_path_;
};

// Waits synchronously; the program's destructor then finds pid_ at -1 and does nothing.
AgentRun run_agent(const TempDir& dir, std::vector<std::string> arguments) {
    AgentProgram program(dir, std::move(arguments));
    return program.wait();
}

// Members initialise in declaration order (dir_, machine_, scripts_), so the directory exists
// before the machine, and the machine is destroyed first.
class ExtensionUnderAgent : public ::testing::Test {
  protected:
    ExtensionUnderAgent() : machine_({.framework_library = WALLPAPER_EXTENSION_KIT}) {}

    // A machine that failed to build stops each test here, with its failure text.
    void SetUp() override { ASSERT_TRUE(machine_.ok()) << machine_.failure(); }

    fs::path out() const { return dir_ / "out"; }
    fs::path log() const { return dir_ / "extension.log"; }

    // The agent's arguments for the built bundle, plus extra ones.
    std::vector<std::string> arguments(std::vector<std::string> extra,
                                       const fs::path& bundle = CANTOVELA_EXTENSION_BUNDLE) const {
        // These flags mirror the fields that library_options() sets, so program runs and library
        // runs write to the same out folder and log.
        std::vector<std::string> args{"--extension",  bundle.string(), "--out",
                                      out().string(), "--log",         log().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Scripts are numbered per fixture; the temporary ofstream closes at the end of the statement,
    // so the file is complete before its path is returned.
    fs::path write_script(const std::string& text) {
        const auto path = dir_ / ("script-" + std::to_string(scripts_++) + ".txt");
        std::ofstream(path) << text;
        return path;
    }

    agent::Options library_options() const {
        agent::Options options;
        options.extension = CANTOVELA_EXTENSION_BUNDLE;
        options.out = out();
        options.log = log();
        return options;
    }

    // A copy of the built bundle whose Info.plist the caller edits.
    fs::path copy_bundle(const std::function<void(plat::plist::Dictionary&)>& edit) {
        const fs::path copy = dir_ / "Copy.appex";
        // Callers remove any earlier Copy.appex before this, so each case starts again from the
        // built bundle.
        fs::copy(CANTOVELA_EXTENSION_BUNDLE, copy, fs::copy_options::recursive);
        const plat::Bundle bundle(copy);
        auto info = bundle.readInfoDictionary();
        EXPECT_TRUE(info.ok());
        // If Info.plist cannot be read, the unedited copy is returned and the failed EXPECT marks
        // the test.
        if (!info) return copy;
        edit(*info);
        // The edited dictionary is written back as an XML plist that replaces the copy's
        // Info.plist, truncating the old file.
        auto bytes = plat::plist::write(plat::plist::Value(*info), plat::plist::Format::xml);
        EXPECT_TRUE(bytes.ok());
        if (bytes) {
            std::ofstream out(bundle.infoPlistPath(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<std::streamsize>(bytes->size()));
        }
        return copy;
    }

    TempDir dir_{"extproc"};
    ExtensionMachine machine_;
    int scripts_ = 0;
};

TEST_F(ExtensionUnderAgent, WritesFramesOfEveryDisplayWhileActive) {
    const auto run = run_agent(dir_, arguments({"--seconds", "1.5"}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    // Each display writes its frames to a folder named after its numeric id under out.
    for (const auto& display : machine_.displays()) {
        const auto folder = out() / std::to_string(display.id);
        // The plain scene is inert: an active surface's ticks publish
        // nothing new after its first frame.
        EXPECT_GE(count_frames(folder), 1u) << folder;
        // The picture size is points times scale; for example, a 1920×1080 display at scale 2
        // gives 3840×2160 pixels.
        expect_base_picture(folder / "0.png", static_cast<std::size_t>(display.width * display.scale),
                            static_cast<std::size_t>(display.height * display.scale));
        EXPECT_NE(run.out.find("surface display " + std::to_string(display.id) + " context "),
                  std::string::npos)
            << run.out;
    }
    const auto text = read_text(log());
    EXPECT_NE(text.find("Accepted WallpaperAgent XPC connection"), std::string::npos) << text;
    EXPECT_NE(text.find("WallpaperExtensionKit loaded; live wallpaper extension started host_build="),
              std::string::npos)
        << text;
    for (const auto& display : machine_.displays()) {
        // The log reports sizes in points with one decimal, so a 1920×1080 display reads
        // "size=(1920.0, 1080.0)".
        char expected[128];
        std::snprintf(expected, sizeof expected, "@%u size=(%.1f, %.1f) display=%u mode=default active=true",
                      display.id, display.width, display.height, display.id);
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
}

TEST_F(ExtensionUnderAgent, AgentNamesItsProcessWallpaperAgent) {
    AgentProgram program(dir_, arguments({"--seconds", "2"}));
    ASSERT_GT(program.pid(), 0);
    // The process name is read from /proc on Linux; eventually retries because the agent sets the
    // name only after it starts, and the two-second run keeps it alive while the name is polled.
    const auto comm = fs::path("/proc") / std::to_string(program.pid()) / "comm";
    std::string name;
    EXPECT_TRUE(cantovela::testing::eventually([&] {
        std::ifstream in(comm);
        std::getline(in, name);
        return name == "WallpaperAgent";
    })) << name;
    const auto run = program.wait();
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(ExtensionUnderAgent, WritesExactlyOneFrameWhileSuspended) {
    const auto run = run_agent(dir_, arguments({"--seconds", "1.5", "--suspended"}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    for (const auto& display : machine_.displays())
        EXPECT_EQ(count_frames(out() / std::to_string(display.id)), 1u) << display.id;
    const auto text = read_text(log());
    EXPECT_NE(text.find("mode=default active=false"), std::string::npos) << text;
    // No line at any point reports an active surface.
    EXPECT_EQ(text.find("active=true"), std::string::npos) << text;
}

TEST_F(ExtensionUnderAgent, UpdateChangesThePresentationMode) {
    // Script lines are acquire, wait with seconds, and update with a mode and an activity word;
    // the last check shows that "suspended" arrives as active=false.
    const auto script = write_script("acquire\nwait 0.3\nupdate locked suspended\nwait 0.3\n");
    const auto run = run_agent(dir_, arguments({"--script", script.string()}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    const auto text = read_text(log());
    EXPECT_NE(text.find("Presentation key="), std::string::npos) << text;
    EXPECT_NE(text.find("mode=locked active="), std::string::npos) << text;
    EXPECT_NE(text.find("mode=locked active=false"), std::string::npos) << text;
}

TEST_F(ExtensionUnderAgent, InvalidateLeavesTheContextWithoutLayer) {
    auto launched = agent::Agent::launch(library_options());
    ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
    auto& a = **launched;
    ASSERT_TRUE(a.acquire().ok());
    // Frames must have arrived before the flags are checked, so every surface has a context to
    // inspect.
    ASSERT_TRUE(a.wait_for_frames(std::chrono::seconds(10)).ok());
    for (const auto& s : a.surfaces())
        EXPECT_EQ(s.flags & plat::RemoteContext::kFlagNoLayer, 0u);
    auto invalidated = a.invalidate();
    ASSERT_TRUE(invalidated.ok()) << invalidated.error().debugDescription();
    // poll() refreshes the surfaces from their contexts; retrying until every surface shows
    // kFlagNoLayer allows for the invalidation to take effect asynchronously.
    EXPECT_TRUE(cantovela::testing::eventually([&] {
        if (!a.poll().ok()) return false;
        for (const auto& s : a.surfaces())
            if (!(s.flags & plat::RemoteContext::kFlagNoLayer)) return false;
        return true;
    }));
    for (const auto& s : a.surfaces())
        EXPECT_FALSE(s.current);
    auto finished = a.finish();
    EXPECT_TRUE(finished.ok()) << finished.error().debugDescription();
}

TEST_F(ExtensionUnderAgent, SnapshotsAreBaseColouredWithAndWithoutSurface) {
    // No surface for the wallpaper: the plain base colour.
    const auto alone = dir_ / "alone.png";
    const auto script = write_script("snapshot " + alone.string() + "\n");
    // Both runs share dir_, and AgentProgram's counter keeps their output files apart; the same
    // expected size is checked for the picture with no surface and for the one with a live
    // surface.
    auto run = run_agent(dir_, arguments({"--script", script.string()}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    expect_base_picture(alone, 1024, 576);

    // A live surface draws its (plain) scene over it.
    const auto live = dir_ / "live.png";
    run = run_agent(dir_, arguments({"--seconds", "0.2", "--snapshot", live.string()}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    expect_base_picture(live, 1024, 576);
}

TEST_F(ExtensionUnderAgent, DroppedConnectionIsInterruptedThenInvalidated) {
    const auto script = write_script("acquire\nwait 0.2\ndrop\nwait 0.5\n");
    const auto run = run_agent(dir_, arguments({"--script", script.string()}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    const auto text = read_text(log());
    const auto interrupted = text.find("WallpaperAgent XPC interrupted");
    const auto invalidated = text.find("WallpaperAgent XPC invalidated");
    ASSERT_NE(interrupted, std::string::npos) << text;
    ASSERT_NE(invalidated, std::string::npos) << text;
    // The interruption handler invalidates the connection; its invalidation
    // handler runs after it.
    EXPECT_LT(interrupted, invalidated) << text;
    // Searching again after the first "invalidated" line finds none, so the invalidation handler
    // runs once.
    EXPECT_EQ(text.find("WallpaperAgent XPC invalidated", invalidated + 1), std::string::npos) << text;
}

TEST_F(ExtensionUnderAgent, NewerConnectionTakesTheKeyAndStopsTheOlderSurface) {
    auto launched = agent::Agent::launch(library_options());
    ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
    auto& a = **launched;
    ASSERT_TRUE(a.acquire().ok());
    ASSERT_TRUE(a.wait_for_frames(std::chrono::seconds(10)).ok());
    const auto first = a.surfaces();
    // connect() opens a second connection, and surfaces number their connections from 0, so the
    // newer one is 1.
    auto connected = a.connect();
    ASSERT_TRUE(connected.ok()) << connected.error().debugDescription();
    EXPECT_EQ(a.connection_count(), 2u);
    ASSERT_TRUE(a.wait_for_frames(std::chrono::seconds(10)).ok());
    for (const auto& old : first) {
        const auto* now = a.surface(old.display_id);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->connection, 1u);
        // The newer connection owns a new context for each display, which is why the context ids
        // differ from those in the first snapshot of surfaces.
        EXPECT_NE(now->context_id, old.context_id);
    }
    // The older connection's surfaces were stopped: their contexts show no
    // layer and draw no more.
    EXPECT_TRUE(cantovela::testing::eventually([&] {
        if (!a.poll().ok()) return false;
        for (const auto& s : a.surfaces())
            if (s.connection == 0 && !(s.flags & plat::RemoteContext::kFlagNoLayer)) return false;
        return true;
    }));
    auto finished = a.finish();
    EXPECT_TRUE(finished.ok()) << finished.error().debugDescription();
    const auto text = read_text(log());
    // Counts every occurrence by restarting the search one past the last hit; exactly two accepts
    // match the two connections.
    std::size_t accepted = 0;
    for (auto at = text.find("Accepted WallpaperAgent XPC connection"); at != std::string::npos;
         at = text.find("Accepted WallpaperAgent XPC connection", at + 1))
        ++accepted;
    EXPECT_EQ(accepted, 2u) << text;
}

TEST_F(ExtensionUnderAgent, WithoutTheFrameworkAcquireFails) {
    // The framework is removed before any run, so every case below starts the extension without
    // it.
    machine_.remove_framework();
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::string error;
    };
    const auto nil_acquire = write_script("call acquireWithId:request:reply:\n");
    const std::vector<Case> cases = {
        // The extension's runtime lacks the framework's argument classes:
        // the call is refused before it reaches the handler.
        {"acquire per display", {"--seconds", "0.2"}, "NSCocoaErrorDomain 4864"},
        // With nil arguments the handler runs and cannot make its reply
        // object.
        {"acquire with nil arguments",
         {"--script", nil_acquire.string()},
         "CantovelaLiveWallpaper 2: "
         "WallpaperRemoteContextXPC creation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case removes the log first, using the error_code overload so a missing file is
        // ignored, so the checks see only this run's lines.
        fs::remove(log(), ignored);
        const auto run = run_agent(dir_, arguments(c.extra));
        // The agent exits with status 1 when the acquire fails, and the error text goes to its
        // stderr.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        const auto text = read_text(log());
        EXPECT_NE(text.find("WallpaperExtensionKit failed to load"), std::string::npos) << text;
        EXPECT_EQ(text.find("host_build="), std::string::npos) << text;
        // Connections are still accepted.
        EXPECT_NE(text.find("Accepted WallpaperAgent XPC connection"), std::string::npos) << text;
    }
}

TEST_F(ExtensionUnderAgent, HostBuildLineTakesOnlyText) {
    struct Case {
        std::string name;
        std::optional<plat::plist::Value> value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"text", plat::plist::Value("7.1-test"), "host_build=7.1-test"},
        {"integer", plat::plist::Value(42), "host_build=development"},
        {"boolean", plat::plist::Value(true), "host_build=development"},
        {"missing", std::nullopt, "host_build=development"},
    };
    // Any call is enough to make the extension start and log its start line; this one uses a
    // method whose reply is fixed.
    const auto script = write_script("call handleNotificationWithNamed:reply:\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir_ / "Copy.appex", ignored);
        fs::remove(log(), ignored);
        const auto bundle = copy_bundle([&](plat::plist::Dictionary& info) {
            if (c.value)
                info.set("CantovelaHostBuild", *c.value);
            else
                info.erase("CantovelaHostBuild");
        });
        const auto run = run_agent(dir_, arguments({"--script", script.string()}, bundle));
        ASSERT_EQ(run.status, 0) << run.err;
        const auto text = read_text(log());
        // The trailing newline makes the match exact, so "host_build=7.1-test" would not pass for
        // a logged "host_build=7.1-testing".
        EXPECT_NE(text.find("live wallpaper extension started " + c.expected + "\n"), std::string::npos)
            << text;
    }
}

TEST_F(ExtensionUnderAgent, AgentRefusesOtherExtensionPoints) {
    struct Case {
        std::string name;
        std::function<void(plat::plist::Dictionary&)> edit;
    };
    const std::vector<Case> cases = {
        {"other point",
         [](plat::plist::Dictionary& info) {
             info.set("NSExtension",
                      plat::plist::Dictionary{{"NSExtensionPointIdentifier", "com.apple.share-services"}});
         }},
        {"point not text",
         [](plat::plist::Dictionary& info) {
             info.set("NSExtension", plat::plist::Dictionary{{"NSExtensionPointIdentifier", 1}});
         }},
        {"no extension", [](plat::plist::Dictionary& info) { info.erase("NSExtension"); }},
        {"no executable", [](plat::plist::Dictionary& info) { info.set("CFBundleExecutable", "Missing"); }},
        {"executable leaves the bundle",
         [](plat::plist::Dictionary& info) { info.set("CFBundleExecutable", "../../x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir_ / "Copy.appex", ignored);
        const auto bundle = copy_bundle(c.edit);
        // With --seconds 0 the agent would stop at once, so only the bundle check can give status
        // 1 and the "WallpaperAgent 2:" error.
        const auto run = run_agent(dir_, arguments({"--seconds", "0"}, bundle));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("WallpaperAgent 2:"), std::string::npos) << run.err;
        // Nothing was started.
        EXPECT_FALSE(fs::exists(log()));
    }
}

TEST_F(ExtensionUnderAgent, AgentFailsWhenTheExtensionDies) {
    auto launched = agent::Agent::launch(library_options());
    ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
    auto& a = **launched;
    ASSERT_TRUE(a.acquire().ok());
    // Kills the extension process directly after acquire, so the agent sees its extension end
    // without being told to finish.
    ASSERT_EQ(::kill(a.extension_pid(), SIGKILL), 0);
    auto waited = a.wait(5);
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(
        waited.error().is(agent::kErrorDomain, static_cast<std::int64_t>(agent::ErrorCode::extensionDied)))
        << waited.error().debugDescription();
    // After the extension died, later update and finish calls also fail rather than reaching it.
    EXPECT_FALSE(a.update("locked", true).ok());
    EXPECT_FALSE(a.finish().ok());
}

TEST_F(ExtensionUnderAgent, AnUnloadableLibraryFailsOnlyWhatNeedsIt) {
    // Without a fast start the libraries load at launch, so a broken one would stop the extension
    // before these checks could run.
    if (!CANTOVELA_FAST_START) GTEST_SKIP() << "the extension links its heavy libraries at start";
    struct Case {
        std::string soname; // put broken first in the extension's library path
        bool draws;         // the contexts show frames
        bool snapshots;     // a snapshot is answered with a picture
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        // No drawing at all: the contexts stay blank, a snapshot fails.
        {"libpango-1.0.so.0",
         false,
         false,
         {"Cannot load libpangocairo-1.0.so.0", "Remote context ", ": NSCocoaErrorDomain 3587: "}},
        {"libglib-2.0.so.0",
         false,
         false,
         {"Cannot load libgobject-2.0.so.0", ": NSCocoaErrorDomain 3587: "}},
        // No Metal renderer: fallback bars.
        {"libvulkan.so.1", true, true, {"Cannot load libvulkan.so.1", "retaining fallback bars"}},
        // Drawing needs no ICU.
        {"libicuuc.so.72", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        std::error_code ignored;
        fs::remove_all(dir_ / "Copy.appex", ignored);
        fs::remove_all(out(), ignored);
        fs::remove(log(), ignored);
        // The copy's executable starts the built one with the broken library
        // first in its path.
        const fs::path copy = copy_bundle([](plat::plist::Dictionary&) {});
        // The copy's executable is overwritten with a shell script that puts the broken-library
        // assignment before exec and passes every argument on through "$@".
        const auto executable = plat::Bundle(copy).executablePath();
        ASSERT_TRUE(executable.has_value());
        {
            std::ofstream script(*executable, std::ios::trunc);
            script << "#!/bin/sh\n" << cantovela::testing::brokenLibraryAssignment(c.soname) << " exec '"
                   << CANTOVELA_EXTENSION_EXECUTABLE << "' \"$@\"\n";
        }
        agent::Options options = library_options();
        options.extension = copy;
        auto launched = agent::Agent::launch(options);
        ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
        auto& a = **launched;
        auto acquired = a.acquire();
        ASSERT_TRUE(acquired.ok()) << acquired.error().debugDescription() << "\n" << read_text(log());
        // The extension goes on, drawing or not.
        EXPECT_TRUE(a.wait_for_frames(std::chrono::seconds(10)).ok()) << read_text(log());
        // Runs the agent briefly after the frames arrive, so a crash caused by the missing library
        // would show up here.
        EXPECT_TRUE(a.wait(0.3).ok()) << read_text(log());
        for (const auto& display : machine_.displays()) {
            const auto picture = dir_ / "out" / std::to_string(display.id) / "0.png";
            if (c.draws) {
                expect_base_picture(picture, static_cast<std::size_t>(display.width * display.scale),
                                    static_cast<std::size_t>(display.height * display.scale));
            } else {
                const auto image = decode(picture);
                ASSERT_TRUE(image) << picture;
                // Blank means every element of the pixel buffer is zero, so counting zeros must
                // give the full size.
                EXPECT_EQ(std::count(image->pixels().begin(), image->pixels().end(), 0),
                          static_cast<std::ptrdiff_t>(image->pixels().size()))
                    << picture << " is not blank";
            }
        }
        const auto snapshot = a.snapshot(dir_ / "snapshot.png");
        // The refusal text is taken only on failure, because error() is read only when ok() is
        // false.
        const std::string refusal = snapshot.ok() ? std::string() : snapshot.error().debugDescription();
        EXPECT_EQ(snapshot.ok(), c.snapshots) << refusal;
        if (!c.snapshots) {
            EXPECT_NE(refusal.find("CantovelaLiveWallpaper 3: Snapshot creation failed"), std::string::npos)
                << refusal;
        }
        // Settings are answered in every case, whatever library is broken.
        const auto settings = a.settings(dir_ / "settings.json");
        EXPECT_TRUE(settings.ok()) << settings.error().debugDescription();
        // Ends when told, with status 0.
        const auto finished = a.finish();
        EXPECT_TRUE(finished.ok()) << finished.error().debugDescription() << "\n" << read_text(log());
        const std::string text = read_text(log());
        // An empty logged list, as in the ICU case, checks no log lines.
        for (const auto& line : c.logged)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(ExtensionUnderAgent, FixedRepliesOfTheOtherMethods) {
    auto launched = agent::Agent::launch(library_options());
    ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
    auto& a = **launched;
    struct Case {
        std::string selector;
        std::vector<std::optional<bool>> expected; // a Boolean, or nothing for nil
    };
    const std::vector<Case> cases = {
        {"isChoiceDownloadedWith:reply:", {true, std::nullopt}},
        {"canSkipShuffledContentWithId:reply:", {false, std::nullopt}},
        {"addChoiceRequestWithChoiceRequest:onBehalfOfProcess:reply:", {std::nullopt, std::nullopt}},
        {"migrateSelectedChoiceFor:reply:", {std::nullopt, std::nullopt}},
        {"handleDebugRequestFor:reply:", {std::nullopt, std::nullopt}},
        {"downloadWithChoiceID:reply:", {std::nullopt}},
        {"skipShuffledContentWithId:reply:", {std::nullopt}},
        {"handleNotificationWithNamed:reply:", {std::nullopt}},
        // Without a surface these still reply nil.
        {"updateWithId:request:reply:", {std::nullopt}},
        {"invalidateWithId:reply:", {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        // call() sends the named selector with no arguments and returns the reply values in order;
        // each value is either a bool or an object pointer.
        auto reply = a.call(c.selector);
        ASSERT_TRUE(reply.ok()) << reply.error().debugDescription();
        // Checking the size first keeps the indexing below within the reply.
        ASSERT_EQ(reply->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            if (c.expected[i]) {
                const bool* value = std::get_if<bool>(&(*reply)[i]);
                ASSERT_NE(value, nullptr);
                EXPECT_EQ(*value, *c.expected[i]);
            } else {
                // A nil reply arrives as an ObjectPtr holding null, not as a missing element.
                const auto* object = std::get_if<plat::plist::ObjectPtr>(&(*reply)[i]);
                ASSERT_NE(object, nullptr);
                EXPECT_EQ(*object, nullptr);
            }
        }
    }
    EXPECT_TRUE(a.finish().ok());
}

TEST_F(ExtensionUnderAgent, SettingsTreeIsWrittenAsJson) {
    const auto json_path = dir_ / "settings.json";
    // With --seconds 0 the agent still writes the settings file before exiting.
    const auto run = run_agent(dir_, arguments({"--seconds", "0", "--settings", json_path.string()}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    auto tree = plat::json::parse(read_text(json_path));
    ASSERT_TRUE(tree.ok()) << read_text(json_path);
    // The tree is read along the path desktop.groups[0].items[0].choice, and exactly one group is
    // expected.
    const auto& groups = (*tree)["desktop"]["groups"];
    ASSERT_TRUE(groups.is_array());
    ASSERT_EQ(groups.size(), 1u);
    const auto& choice = groups[0]["items"][0]["choice"];
    const plat::Bundle bundle(CANTOVELA_EXTENSION_BUNDLE);
    ASSERT_TRUE(choice.is_object()) << plat::json::write(*tree);
    // The choice's provider must equal the bundle identifier from the built bundle's Info.plist.
    EXPECT_EQ(choice["provider"], *bundle.bundleIdentifier());
    // Data travels as base64 text.
    EXPECT_TRUE(choice["id"]["descriptor"]["configuration"].is_string()) << plat::json::write(*tree);
}

TEST_F(ExtensionUnderAgent, FrameFilesCountOnAcrossSurfaces) {
    // A second acquire replaces the surfaces; file names keep counting.
    const auto script = write_script("acquire\nwait 0.3\nacquire\nwait 0.3\n");
    // Each suspended acquire gives one frame per display, and names keep counting across the two,
    // so 0.png and 1.png are expected.
    const auto run = run_agent(dir_, arguments({"--script", script.string(), "--suspended"}));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << read_text(log());
    for (const auto& display : machine_.displays())
        EXPECT_EQ(count_frames(out() / std::to_string(display.id)), 2u) << display.id;
}

// The name of the next file created in the folder inotify watches; empty
// when none comes within a generous bound.
std::string next_created(int watch) {
    pollfd ready{watch, POLLIN, 0};
    // Waits at most 60 seconds; a timeout or poll error gives an empty name.
    if (::poll(&ready, 1, 60'000) != 1) return {};
    // The buffer fits one event with the longest file name; only the first event in what is read
    // is looked at.
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    // A read shorter than an event header gives an empty name.
    if (n < static_cast<ssize_t>(sizeof(inotify_event))) return {};
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    // An event with len 0 carries no name, and empty is returned for it too.
    return event->len > 0 ? std::string(event->name) : std::string();
}

// Stopped while it writes a frame, the agent ends once the frame is whole:
// the frames folder never keeps a part-written file. The agent is frozen
// (SIGSTOP) as the frame's temporary file appears and sent SIGTERM while
// frozen with that file still there, so the stop comes mid-write.
TEST(AgentStop, AStopWhileAFrameIsWrittenLeavesOnlyWholeFrames) {
    // One large display: its frame takes a while to encode.
    ExtensionMachine machine(
        {.displays = {{1, 1920, 1080, 2, true, true}}, .framework_library = WALLPAPER_EXTENSION_KIT});
    ASSERT_TRUE(machine.ok()) << machine.failure();
    const TempDir dir("agentstop");
    const fs::path frames = dir / "out" / "1";
    fs::create_directories(frames);
    // The watch is set up before the agent starts, so the creation of the first temporary file
    // cannot be missed.
    const plat::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), frames.c_str(), IN_CREATE), 0);

    AgentProgram program(dir, {"--extension", CANTOVELA_EXTENSION_BUNDLE, "--out", (dir / "out").string(),
                               "--log", (dir / "extension.log").string(), "--seconds", "60"});
    ASSERT_GT(program.pid(), 0);
    const std::string temporary = next_created(watch.get());
    // The frame is first written under a hidden temporary name that begins with ".0.png.", and
    // that file's appearance is the moment to freeze.
    ASSERT_TRUE(temporary.starts_with(".0.png.")) << temporary;
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    int stopped = 0;
    // Waiting with WUNTRACED confirms the agent is really stopped before the file is checked.
    ASSERT_EQ(::waitpid(program.pid(), &stopped, WUNTRACED), program.pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    // If the temporary file is already gone, the frame finished before the freeze; SIGKILL ends
    // the stopped agent, SIGCONT lets it run so that death is reaped, and the test is skipped.
    if (!fs::exists(frames / temporary)) {
        ::kill(program.pid(), SIGKILL);
        ::kill(program.pid(), SIGCONT);
        GTEST_SKIP() << "the frame was whole before the agent froze";
    }
    // SIGTERM stays pending while the agent is stopped and takes effect once SIGCONT resumes it,
    // in the middle of the write.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
    const AgentRun run = program.wait();
    // The run must end by SIGTERM itself, not by the 60 seconds running out or by SIGKILL from
    // wait()'s deadline.
    EXPECT_EQ(run.signal, SIGTERM) << run.err;

    // The frame under way is whole under its name; nothing else is there
    // but whole frames.
    std::vector<std::string> names;
    std::string listed;
    for (const auto& entry : fs::directory_iterator(frames)) {
        names.push_back(entry.path().filename().string());
        listed += " " + names.back();
    }
    // The frame being written when the stop came must be present under its final name.
    EXPECT_TRUE(std::find(names.begin(), names.end(), "0.png") != names.end()) << listed;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with("."));
        const auto image = decode(frames / name);
        ASSERT_TRUE(image);
        // Every file left must decode at the display's full size: 1920×1080 points at scale 2
        // gives 3840×2160 pixels.
        EXPECT_EQ(image->width(), 3840u);
        EXPECT_EQ(image->height(), 2160u);
    }
}

} // namespace
