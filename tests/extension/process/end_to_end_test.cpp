// The whole system on a simulated Mac with two displays of different sizes
// and scales: main-app-sim streams a song and the spectrum and answers the
// extension's surfaces with a display assignment, the extension runs under
// the wallpaper agent (the agent library in this process, so that the test
// reads a display's frame when it wants it) and every display has a staged
// picture. The spectrum shows only where the assignment puts it, the card on
// every desktop, and both go when the main application does. A spectrum held
// with the same values from its first frame shows as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "extension/card/layout.hpp"
#include "platform/core/file_io.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/json/json.hpp"
#include "process_files.hpp"
#include "support/eventually.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"
#include "wallpaper-agent/lib/agent.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace agent = cantovela::wallpaper_agent;
using cantovela::testing::eventually;
using cantovela::testing::Rgba;
using cantovela::testing::TempDir;
using cantovela::testing::TempMachineRoot;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppGroup = "ZQ8R2MV6KT.com.orelin.Cantovela";

// Two displays side by side, in points: the main one at scale 1, the other
// smaller at scale 2 (a larger frame in pixels).
struct Shape {
    double width, height, scale;
};
constexpr Shape kShapes[] = {{960, 540, 1}, {720, 450, 2}};

// Where the assignment puts the card on both desktops: high on the right,
// at most 0.7 of its size, clear of the left half of the spectrum band.
constexpr double kCardPlacement[] = {0.8, 0.8, -1, 0, 0, 1, 1};

// A channel may differ this much from the staged picture and still count as
// the picture.
constexpr int kTolerance = 6;
// Pixels sampled: every kStep-th in each direction.
constexpr std::size_t kStep = 4;

using process_test::read_text;

using process_test::decode;

// A program started with this process's environment (and so its
// MACHINE_ROOT), standard input empty, its output going to files. Ended by
// its pid: SIGTERM, and SIGKILL when it does not go.
class Program {
  public:
    Program(std::vector<std::string> arguments, fs::path out, fs::path err)
        : out_(std::move(out)), err_(std::move(err)) {
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        (void)wait();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

    // The exit code once it ended; -1 when it was killed, did not end within
    // a generous bound or never started.
    int wait() {
        if (pid_ <= 0) return status_;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) break;
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        status_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A rectangle of pixels, top row first: [x0, x1) x [y0, y1).
struct Region {
    std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

bool near(const Rgba& a, const Rgba& b) {
    return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
           std::abs(a.b - b.b) <= kTolerance && std::abs(a.a - b.a) <= kTolerance;
}

// The share of sampled pixels of the region where the two pictures differ.
double differing_share(const plat::Image& a, const plat::Image& b, const Region& r) {
    std::size_t differ = 0, total = 0;
    for (std::size_t y = r.y0; y < r.y1; y += kStep)
        for (std::size_t x = r.x0; x < r.x1; x += kStep, ++total)
            if (!near(cantovela::testing::pixel(a, x, y), cantovela::testing::pixel(b, x, y))) ++differ;
    return total ? static_cast<double>(differ) / static_cast<double>(total) : 0;
}

// One display as the test sees it: the staged picture and where the
// spectrum band and the card are, in pixels.
struct Display {
    std::uint32_t id = 0;
    Shape shape{};
    plat::ImageRef staged;
    Region whole, band, card;
};

// One frame of a display and its sequence.
struct Shot {
    std::uint64_t sequence = 0;
    plat::ImageRef image;
};

class EndToEnd : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        ASSERT_LE(machine_.path().string().size() + 80, 103u) << "socket paths would not fit";
        // The machine: two displays, home, container, the build's key trusted
        // for the signature of main-app-sim, the wallpaper framework.
        std::vector<std::string> setup = {MACHINE_SETUP, "--root", machine_.path().string()};
        for (const auto& s : kShapes) {
            std::ostringstream text;
            text << s.width << "x" << s.height << "@" << s.scale;
            setup.insert(setup.end(), {"--display", text.str()});
        }
        setup.insert(setup.end(), {"--app-group", kAppGroup, "--trust-key", CANTOVELA_SIGNING_PUBLIC_KEY,
                                   "--framework", WALLPAPER_EXTENSION_KIT});
        ASSERT_TRUE(run_to_end(std::move(setup), "machine-setup"));

        // A picture per display chosen in the user's store, staged by the
        // host program from a copy of the store, as the demo does.
        const auto drawn = run_to_end({DEMO_STAGE}, "demo-stage");
        ASSERT_TRUE(drawn);
        std::vector<std::pair<std::uint32_t, std::string>> chosen;
        std::filesystem::path store;
        std::istringstream lines(*drawn);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string word, key;
            std::uint32_t id = 0;
            fields >> word;
            if (word == "display" && fields >> id >> key) chosen.emplace_back(id, key);
            if (word == "store") store = line.substr(word.size() + 1);
        }
        ASSERT_EQ(chosen.size(), std::size(kShapes)) << *drawn;
        const auto snapshot = machine_.path() / "store-snapshot.plist";
        std::filesystem::copy_file(store, snapshot);
        const auto directory = cantovela::background::WallpaperBackground::directory();
        ASSERT_TRUE(directory && directory->fileSystemPath());
        ASSERT_TRUE(run_to_end({CANTOVELA_HOST_PROGRAM, "--stage-background", snapshot.string(), "",
                                (*directory->fileSystemPath() / "manifest.json").string()},
                               "stage"));
        const auto manifest = cantovela::background::readManifest(*directory);
        ASSERT_TRUE(manifest);
        for (const auto& [id, key] : chosen) {
            const auto entry = manifest->displays.find(key);
            ASSERT_NE(entry, manifest->displays.end()) << key;
            const auto file = entry->second.resolvedURL(*directory);
            ASSERT_TRUE(file && file->fileSystemPath()) << key;
            Display d;
            d.id = id;
            d.shape = kShapes[displays_.size()];
            d.staged = decode(*file->fileSystemPath());
            ASSERT_TRUE(d.staged) << key;
            ASSERT_EQ(d.staged->width(), static_cast<std::size_t>(d.shape.width * d.shape.scale));
            ASSERT_EQ(d.staged->height(), static_cast<std::size_t>(d.shape.height * d.shape.scale));
            place_regions(d, displays_.empty());
            displays_.push_back(std::move(d));
        }
    }

    // Runs a program to its end; its standard output, or nothing (and a
    // failure) when it did not exit with 0.
    std::optional<std::string> run_to_end(std::vector<std::string> arguments, const std::string& tag) {
        Program program(std::move(arguments), dir_ / (tag + ".out"), dir_ / (tag + ".err"));
        const int status = program.wait();
        if (status == 0) return program.out();
        ADD_FAILURE() << tag << " ended with " << status << ": " << program.err();
        return std::nullopt;
    }

    // The spectrum band as the scene lays it out on the desktop (points,
    // origin at the lower left), its left half where the card is not; the
    // card's region above the band on the right.
    static void place_regions(Display& d, bool primary) {
        const double W = d.shape.width, H = d.shape.height, s = d.shape.scale;
        const cantovela::card::MusicWallpaperLayout layout(
            plat::Size{W, H}, cantovela::WallpaperPresentationMode::desktop,
            primary ? cantovela::WallpaperDisplayRole::primary : cantovela::WallpaperDisplayRole::secondary,
            1, std::nullopt);
        const auto px = [s](double points) { return static_cast<std::size_t>(points * s); };
        const double top = H - layout.spectrum.maxY(), bottom = H - layout.spectrum.minY();
        const double inset = 0.1 * layout.spectrum.height();
        d.whole = {0, 0, d.staged->width(), d.staged->height()};
        d.band = {px(0.02 * W), px(top + inset), px(0.5 * W), px(bottom - inset)};
        d.card = {px(0.55 * W), px(0.02 * H), px(0.98 * W), px(top)};
    }

    // The control script: every surfaces message is answered with the
    // spectrum on the display at `shown` only and the card placed on both.
    fs::path control_script(std::size_t shown) const {
        auto hidden = plat::json::Value::array();
        auto layouts = plat::json::Value::array();
        for (std::size_t i = 0; i < displays_.size(); ++i) {
            if (i != shown) hidden.push_back(displays_[i].id);
            auto values = plat::json::Value::array();
            for (double v : kCardPlacement)
                values.push_back(v);
            layouts.push_back({{"display", displays_[i].id}, {"values", values}});
        }
        const plat::json::Value script = {
            {"control", {{"generated", {{"hidden", hidden}, {"layouts", layouts}}}}}};
        const auto path = dir_ / "control.json";
        std::ofstream(path) << plat::json::write(script);
        return path;
    }

    // The frame of a display when it moved on from `after`; nothing while it
    // did not, or while the display has no drawn frame.
    std::optional<Shot> new_shot(const agent::Agent& a, const Display& d, std::uint64_t after) const {
        const auto header = a.header(d.id);
        if (!header || header->sequence == after) return std::nullopt;
        auto frame = a.frame(d.id);
        if (!frame) return std::nullopt;
        constexpr std::uint32_t kNoPicture = plat::RemoteContext::kFlagNoLayer |
                                             plat::RemoteContext::kFlagSuperseded |
                                             plat::RemoteContext::kFlagTooLarge;
        if ((frame->flags & kNoPicture) || frame->sequence == after || frame->width != d.staged->width() ||
            frame->height != d.staged->height())
            return std::nullopt;
        auto image = plat::Image::make(frame->width, frame->height, plat::PixelFormat::rgba8Premultiplied,
                                       std::move(frame->pixels), std::size_t{frame->width} * 4);
        if (!image) return std::nullopt;
        return Shot{frame->sequence, *image};
    }

    // Polls every display's frame, handing each new one to see(i, shot,
    // previous) (previous: the display's frame before it, if any), until
    // done(i) holds for every display; false when it still does not after
    // `rounds` times the usual wait.
    template <class See, class Done> bool watch(See see, Done done, int rounds = 1) {
        for (int round = 0; round < rounds; ++round) {
            const bool held = eventually([&] {
                bool all = true;
                for (std::size_t i = 0; i < displays_.size(); ++i) {
                    auto& latest = latest_[i];
                    if (auto shot = new_shot(*agent_, displays_[i], latest ? latest->sequence : 0)) {
                        see(i, *shot, latest ? &*latest : nullptr);
                        latest = std::move(shot);
                    }
                    all = all && done(i);
                }
                return all;
            });
            if (held) return true;
        }
        return false;
    }

    // The data script: `count` deliveries of one held classic-spectrum frame
    // (every band at 0.6, no song), one every 1/30 s.
    fs::path held_script(std::size_t count) const {
        auto steps = plat::json::Value::array();
        for (std::size_t i = 1; i <= count; ++i) {
            steps.push_back({{"deliver",
                              {{"sequence", i},
                               {"style", "classic-spectrum"},
                               {"mirror", false},
                               {"held", true},
                               {"level", 0.6},
                               {"payload", "{}"}}}});
            steps.push_back({{"pauseMs", 33}});
        }
        auto connections = plat::json::Value::array();
        connections.push_back(steps);
        const auto path = dir_ / "held.json";
        std::ofstream(path) << plat::json::write(plat::json::Value{{"connections", connections}});
        return path;
    }

    // main-app-sim streams the generated song and spectrum, or plays the
    // data script when one is given.
    void start(std::size_t shown, const std::optional<fs::path>& data_script = std::nullopt) {
        std::vector<std::string> sim = {MAIN_APP_SIM};
        if (data_script)
            sim.insert(sim.end(), {"--script", data_script->string()});
        else
            sim.push_back("--generate");
        sim.insert(sim.end(), {"--control-script", control_script(shown).string()});
        sim_.emplace(std::move(sim), dir_ / "main-app-sim.out", dir_ / "main-app-sim.err");
        ASSERT_TRUE(sim_->started());
        // Both sockets listen before the extension starts.
        ASSERT_TRUE(eventually([&] {
            const auto out = sim_->out();
            return out.find("ready ") != std::string::npos && out.find("control ") != std::string::npos;
        })) << sim_->out()
            << sim_->err();

        agent::Options options;
        options.extension = CANTOVELA_EXTENSION_BUNDLE;
        options.out = dir_ / "frames";
        options.log = dir_ / "extension.log";
        auto launched = agent::Agent::launch(options);
        ASSERT_TRUE(launched.ok()) << launched.error().debugDescription();
        agent_ = std::move(launched).value();
        auto acquired = agent_->acquire();
        ASSERT_TRUE(acquired.ok()) << acquired.error().debugDescription();
    }

    std::string diagnostics() const {
        return "\nextension log:\n" + read_text(dir_ / "extension.log") + "main-app-sim:\n" +
               (sim_ ? sim_->out() + sim_->err() : std::string());
    }

    TempDir dir_{"e2e-run"};
    // Short, so that the container's socket paths fit.
    TempMachineRoot machine_{"e2e"};
    std::vector<Display> displays_;
    std::optional<Program> sim_;
    std::unique_ptr<agent::Agent> agent_;
    std::map<std::size_t, std::optional<Shot>> latest_;
};

TEST_P(EndToEnd, CardAndSpectrumFollowTheAssignmentAndGoWithTheMainApplication) {
    const std::size_t shown = GetParam();
    start(shown);
    if (HasFatalFailure()) return;
    const std::size_t count = displays_.size();

    const auto card_shown = [&](std::size_t i, const Shot& shot) {
        return differing_share(*shot.image, *displays_[i].staged, displays_[i].card) > 0.02;
    };
    const auto band_shown = [&](std::size_t i, const Shot& shot) {
        return differing_share(*shot.image, *displays_[i].staged, displays_[i].band) > 0.02;
    };
    const auto staged_only = [&](std::size_t i, const Shot& shot) {
        return differing_share(*shot.image, *displays_[i].staged, displays_[i].whole) == 0;
    };

    // The card on every desktop, the spectrum on the assigned display. The
    // extension starts its GPU renderers and effects first: a longer wait.
    std::vector<bool> ready(count, false);
    ASSERT_TRUE(
        watch([&](std::size_t i, const Shot& shot,
                  const Shot*) { ready[i] = card_shown(i, shot) && (i != shown || band_shown(i, shot)); },
              [&](std::size_t i) { return ready[i]; }, 3))
        << diagnostics();

    // The frames after that: the spectrum moves on the assigned display and
    // never shows on the other, whose band is the staged picture in every
    // frame; the card stays on both.
    struct Seen {
        std::size_t frames = 0, without_card = 0, without_band = 0, band_drawn = 0;
        double moved = 0;
    };
    std::vector<Seen> seen(count);
    ASSERT_TRUE(watch(
        [&](std::size_t i, const Shot& shot, const Shot* previous) {
            auto& s = seen[i];
            ++s.frames;
            if (!card_shown(i, shot)) ++s.without_card;
            if (i == shown) {
                if (!band_shown(i, shot)) ++s.without_band;
                if (previous)
                    s.moved =
                        std::max(s.moved, differing_share(*previous->image, *shot.image, displays_[i].band));
            } else if (differing_share(*shot.image, *displays_[i].staged, displays_[i].band) > 0) {
                ++s.band_drawn;
            }
        },
        [&](std::size_t i) { return seen[i].frames >= 10; }))
        << diagnostics();
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("display " + std::to_string(displays_[i].id) + (i == shown ? " (spectrum)" : ""));
        EXPECT_EQ(seen[i].without_card, 0u) << "of " << seen[i].frames;
        EXPECT_EQ(seen[i].without_band, 0u) << "of " << seen[i].frames;
        EXPECT_EQ(seen[i].band_drawn, 0u) << "of " << seen[i].frames;
        if (i == shown) {
            EXPECT_GT(seen[i].moved, 0.01);
        }
    }

    // main-app-sim ends: both sockets close, the feed stops. Every display
    // goes back to its staged picture alone.
    ASSERT_EQ(::kill(sim_->pid(), SIGTERM), 0);
    const auto stopped = Clock::now();
    std::vector<bool> empty(count, false);
    ASSERT_TRUE(watch([&](std::size_t i, const Shot& shot, const Shot*) { empty[i] = staged_only(i, shot); },
                      [&](std::size_t i) { return empty[i]; }))
        << diagnostics();
    const auto emptied = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    RecordProperty("emptied_ms", std::to_string(emptied.count()));
    std::printf("card and spectrum gone %lld ms after SIGTERM\n", static_cast<long long>(emptied.count()));

    // main-app-sim saw the renderer take and acknowledge assignments.
    EXPECT_EQ(sim_->wait(), 0) << sim_->err();
    const auto summary = sim_->out();
    EXPECT_TRUE(std::regex_search(
        summary,
        std::regex(R"(control \d+: pid \d+, renderer, welcome session \d+ connection \d+, \d+ surfaces, )"
                   R"([1-9]\d* assignments, [1-9]\d* acknowledged)")))
        << summary;

    // Whatever was drawn since (the routing keeps trying to reconnect) shows
    // the staged picture alone still.
    for (std::size_t i = 0; i < count; ++i) {
        auto shot = new_shot(*agent_, displays_[i], 0);
        ASSERT_TRUE(shot);
        EXPECT_TRUE(staged_only(i, *shot)) << "display " << displays_[i].id << " frame " << shot->sequence;
    }

    auto finished = agent_->finish();
    EXPECT_TRUE(finished.ok()) << finished.error().debugDescription() << diagnostics();
}

// A main application whose spectrum is held with the same values from the
// very first frame and plays no song: nothing else on either desktop changes
// after the spectrum first shows, and its band still appears on the display
// the assignment names, and only there.
TEST_P(EndToEnd, IdenticalHeldFramesFromTheFirstShowTheirBand) {
    const std::size_t shown = GetParam();
    start(shown, held_script(900));
    if (HasFatalFailure()) return;
    const auto band_shown = [&](std::size_t i, const Shot& shot) {
        return differing_share(*shot.image, *displays_[i].staged, displays_[i].band) > 0.02;
    };
    bool appeared = false;
    std::size_t elsewhere = 0;
    ASSERT_TRUE(watch(
        [&](std::size_t i, const Shot& shot, const Shot*) {
            if (i == shown)
                appeared = appeared || band_shown(i, shot);
            else if (band_shown(i, shot))
                ++elsewhere;
        },
        [&](std::size_t) { return appeared; }, 3))
        << diagnostics();
    EXPECT_EQ(elsewhere, 0u);
    auto finished = agent_->finish();
    EXPECT_TRUE(finished.ok()) << finished.error().debugDescription() << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Displays, EndToEnd, ::testing::Values(std::size_t{0}, std::size_t{1}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("SpectrumOnTheMainDisplay")
                                                    : std::string("SpectrumOnTheSecondDisplay");
                         });

} // namespace
