// scripts/demo on this build: a machine with two displays, the host
// program's register, status, plan, stage, refresh and reload answers,
// main-app-sim and the supervised agent for a few seconds, frames of every
// display in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/file_io.hpp"
#include "platform/graphics/image_source.hpp"
#include "process_files.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using cantovela::testing::Rgba;
using cantovela::testing::TempDir;

// Whether the surfaces draw background, card and spectrum; false checks the
// plain base colour of a scene that draws nothing.
constexpr bool kSceneDrawn = true;

// The plain scene's base colour.
const Rgba kBase{6, 9, 19, 255};

struct DemoDisplay {
    std::uint32_t id;
    std::size_t width, height; // pixels
};
// What scripts/demo lays out: 1920 x 1080 at scale 1 and 1440 x 900 at 2.
const std::vector<DemoDisplay> kDisplays = {{1, 1920, 1080}, {2, 2880, 1800}};

const fs::path kBuild = CANTOVELA_BUILD_DIR;

struct Run {
    int status = -1;
    std::string out, err;
};

using process_test::read_text;

// scripts/demo with the build folder of this test program and dir/work (or
// the work folder given) as its work folder (its machine root and logs), so
// that runs of the demo and of this test do not meet.
Run run_demo(const TempDir& dir, std::vector<std::string> arguments, const fs::path& build = kBuild,
             const fs::path& work = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("CANTOVELA_DEMO_BUILD=", 0) != 0 &&
            std::string_view(*e).rfind("CANTOVELA_DEMO_WORK=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("CANTOVELA_DEMO_BUILD=" + build.string());
    env.push_back("CANTOVELA_DEMO_WORK=" + (work.empty() ? dir / "work" : work).string());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{CANTOVELA_DEMO_SCRIPT};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto out = dir / "demo.out", err = dir / "demo.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    Run run;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) {
        run.err = "not started";
        return run;
    }
    // A generous bound; the script stops its own children when it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = read_text(out);
    run.err = read_text(err);
    return run;
}

using process_test::decode;

std::vector<fs::path> frames(const fs::path& folder) {
    std::vector<fs::path> found;
    for (std::size_t n = 0; fs::exists(folder / (std::to_string(n) + ".png")); ++n)
        found.push_back(folder / (std::to_string(n) + ".png"));
    return found;
}

bool near(const Rgba& a, const Rgba& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && a.a == b.a;
}

// The share of sampled pixels (every 8th in each direction) where two
// pictures of one size differ by more than the tolerance.
double differing_share(const plat::Image& a, const plat::Image& b, int tolerance) {
    std::size_t differ = 0, total = 0;
    for (std::size_t y = 0; y < a.height(); y += 8)
        for (std::size_t x = 0; x < a.width(); x += 8, ++total)
            if (!near(cantovela::testing::pixel(a, x, y), cantovela::testing::pixel(b, x, y), tolerance))
                ++differ;
    return total ? static_cast<double>(differ) / static_cast<double>(total) : 0;
}

// The lines the demo printed for one host-program step: "<name> (exit N):"
// and the indented lines after it; empty when the step is not there.
std::string step(const std::string& out, const std::string& name) {
    const std::string head = "\n" + name + " (exit ";
    const std::size_t at = ("\n" + out).find(head);
    if (at == std::string::npos) return {};
    std::size_t end = out.find('\n', at);
    while (end != std::string::npos && end + 1 < out.size() && out.compare(end + 1, 2, "  ") == 0)
        end = out.find('\n', end + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A step's exit status and its answer on standard output (the first
// indented line that is no stderr line).
struct Answer {
    int exit = -1;
    std::string words;
    std::string stderrText;
};
Answer answer(const std::string& out, const std::string& name) {
    Answer a;
    const std::string text = step(out, name);
    if (text.empty()) return a;
    a.exit = std::atoi(text.c_str() + name.size() + 7);
    std::size_t pos = text.find('\n');
    while (pos != std::string::npos) {
        const std::size_t next = text.find('\n', pos + 1);
        std::string line =
            text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
        if (line.rfind("  stderr: ", 0) == 0) {
            a.stderrText += line.substr(10) + "\n";
        } else if (line.rfind("  ", 0) == 0 && a.words.empty()) {
            a.words = line.substr(2);
        }
    }
    return a;
}

// The build folder is reached through a link, and so is the work folder,
// whose path is long enough that the demo names its machine root through a
// short link of its own: the machine is found in every spelling.
TEST(DemoScript, EveryDisplayWritesFramesOfBothLayouts) {
    TempDir dir("demo");
    const auto out = dir / "frames";
    fs::create_directory(dir / "scratch");
    fs::create_directory_symlink(dir / "scratch", dir / "disk");
    fs::create_directory_symlink(kBuild, dir / "build");
    const fs::path work = dir / "disk" / "work";
    const auto run =
        run_demo(dir, {"--no-build", "--seconds", "6", "--out", out.string()}, dir / "build", work);
    const auto logs = work / "logs";
    ASSERT_EQ(run.status, 0) << run.out << run.err << "\n" << read_text(logs / "agent.err");

    // The host program's answers, as the main application reads them.
    struct Expected {
        std::string step;
        std::vector<std::string> words; // any of them
    };
    const std::vector<Expected> answers = {
        {"register", {"Registered bundled wallpaper extension"}},
        {"status-before", {"inactive"}},
        {"plan", {""}},
        {"status", {"active"}},
        {"stage", {""}},
        {"refresh", {"CANTOVELA_REFRESH_V1 ready"}},
        {"reload", {"reloaded (warm)", "reloaded (cold)"}},
    };
    for (const auto& expected : answers) {
        SCOPED_TRACE(expected.step);
        const Answer got = answer(run.out, expected.step);
        EXPECT_EQ(got.exit, 0) << run.out;
        EXPECT_NE(std::find(expected.words.begin(), expected.words.end(), got.words), expected.words.end())
            << got.words;
    }
    // A refresh that had to restart the agent waited and says so; a
    // reload always restarts it: launchd-sim relaunched the agent.
    const Answer refresh = answer(run.out, "refresh");
    if (!refresh.stderrText.empty()) {
        EXPECT_NE(refresh.stderrText.find("Native wallpaper checks: result=ready observed="),
                  std::string::npos)
            << refresh.stderrText;
    }
    EXPECT_NE(answer(run.out, "reload").stderrText.find("Native wallpaper checks: result=ready"),
              std::string::npos)
        << run.out;
    const auto launches = read_text(logs / "launchd.log");
    std::size_t launched = 0;
    for (std::size_t at = launches.find("launch "); at != std::string::npos;
         at = launches.find("launch ", at + 1))
        if (at == 0 || launches[at - 1] == '\n') ++launched;
    EXPECT_GE(launched, 2u) << launches;

    // The saved copy of the store holds each display's own picture; the
    // live store now names the extension (the status above), and the
    // staged manifest names a staged copy of each picture.
    const auto root = work / "machine";
    cantovela::testing::ScopedEnv machine("MACHINE_ROOT", root.c_str());
    const auto directory = cantovela::background::WallpaperBackground::directory();
    ASSERT_TRUE(directory && directory->fileSystemPath());
    const auto staging = *directory->fileSystemPath();
    auto manifest = cantovela::background::WallpaperBackgroundManifest::decode(
        read_text(staging / std::string(cantovela::background::MANIFEST_FILE_NAME)));
    ASSERT_TRUE(manifest) << read_text(staging / "manifest.json");
    EXPECT_TRUE(manifest->revision.has_value());
    EXPECT_EQ(manifest->displays.size(), kDisplays.size());

    // Both layouts were asked for: the middle third on the lock screen.
    const auto log = read_text(logs / "extension.log");
    EXPECT_NE(log.find("mode=default active=true"), std::string::npos) << log;
    EXPECT_NE(log.find("mode=locked active=true"), std::string::npos) << log;

    for (const auto& display : kDisplays) {
        SCOPED_TRACE("display " + std::to_string(display.id));
        const auto folder = out / std::to_string(display.id);
        EXPECT_NE(run.out.find("display " + std::to_string(display.id) + ": "), std::string::npos) << run.out;
        const auto written = frames(folder);
        ASSERT_FALSE(written.empty()) << folder;
        std::vector<plat::ImageRef> pictures;
        for (const auto& path : written) {
            auto image = decode(path);
            ASSERT_TRUE(image) << path;
            ASSERT_EQ(image->width(), display.width) << path;
            ASSERT_EQ(image->height(), display.height) << path;
            pictures.push_back(image);
        }
        const auto& first = *pictures.front();
        if (!kSceneDrawn) {
            for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0},
                                       {display.width - 1, display.height - 1},
                                       {display.width / 2, display.height / 2}})
                EXPECT_TRUE(near(cantovela::testing::pixel(first, x, y), kBase, 1))
                    << x << "," << y << ": " << cantovela::testing::pixel(first, x, y);
            continue;
        }
        // The staged picture shows under card and spectrum: they cover
        // part of it, and are no base colour. It is a copy of the picture
        // the store chose for the display.
        const auto key = cantovela::background::displayKey(display.id);
        ASSERT_TRUE(key);
        ASSERT_TRUE(manifest->displays.contains(*key)) << *key;
        const auto& entry = manifest->displays.at(*key);
        EXPECT_EQ(entry.kind, cantovela::background::WallpaperBackground::Kind::image);
        const auto staged = decode(staging / entry.file);
        ASSERT_TRUE(staged) << entry.file;
        ASSERT_EQ(staged->width(), display.width);
        const auto chosen = decode(root / "Library/Desktop Pictures/Cantovela Demo" / (*key + ".png"));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(differing_share(*chosen, *staged, 0), 0.0);
        // The background fills the display: its top-left corner shows.
        EXPECT_TRUE(
            near(cantovela::testing::pixel(first, 4, 4), cantovela::testing::pixel(*staged, 4, 4), 16))
            << cantovela::testing::pixel(first, 4, 4) << " " << cantovela::testing::pixel(*staged, 4, 4);
        // The first frames may come before the song: some frame shows it.
        double covered = 0;
        for (const auto& picture : pictures)
            covered = std::max(covered, differing_share(*picture, *staged, 24));
        EXPECT_GT(covered, 0.01);
        // The spectrum moves: some two frames in a row differ.
        ASSERT_GE(pictures.size(), 2u);
        double moved = 0;
        for (std::size_t i = 1; i < pictures.size(); ++i)
            moved = std::max(moved, differing_share(*pictures[i - 1], *pictures[i], 8));
        EXPECT_GT(moved, 0.001);
    }
}

TEST(DemoScript, RefusesBadArgumentsAndAMissingBuild) {
    TempDir dir("demo-args");
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero seconds", {"--no-build", "--seconds", "0"}, 2, "--seconds takes"},
        {"not a number", {"--no-build", "--seconds", "3s"}, 2, "--seconds takes"},
        {"over an hour", {"--no-build", "--seconds", "3601"}, 2, "--seconds takes"},
        {"no value", {"--no-build", "--out"}, 2, "usage:"},
        {"unknown", {"--no-build", "--frames", "3"}, 2, "unknown argument --frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_demo(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // A build folder that does not exist: nothing runs.
    const auto run = run_demo(dir, {"--no-build", "--seconds", "1"}, dir / "no-build");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("no build at"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "no-build"));
}

} // namespace
