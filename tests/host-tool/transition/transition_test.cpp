// The transition overlay on the recording user interface: which displays get
// a window, every window and layer setting, the on-screen wait, the poster
// and the fade.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/background/wallpaper_poster_image.hpp"
#include "host-tool/commands/wallpaper_transition.hpp"
#include "transition_fixture.hpp"

namespace {

using cantovela::host_tool::WallpaperTransition;
using namespace cantovela::testing;
using namespace cantovela::testing::transition;
using Clock = std::chrono::steady_clock;
using plat::ui::RecordingUserInterface;

// Numbers of the windows made for the screens, by screen frame.
std::vector<plat::Rect> frames(const RecordingUserInterface& ui) {
    // Collects each recorded window's content rectangle in creation order, so comparing the result
    // with screen frames checks both which screens got a window and the order they were made in.
    std::vector<plat::Rect> out;
    for (const auto& w : ui.windows)
        out.push_back(w->settings.contentRect);
    return out;
}

// Builds a rectangle from the display frame's four fields so it compares directly with a window's
// contentRect.
plat::Rect frameOf(const plat::machine::Display& screen) {
    return plat::Rect(screen.frame.x, screen.frame.y, screen.frame.width, screen.frame.height);
}

TEST(TransitionOverlay, MakesOneWindowPerCoveredDisplayWithEverySetting) {
    // The default machine's screen is expected at 1920 x 1080 points with scale 2, as the root
    // layer checks below show.
    TransitionMachine m;
    m.writePng("a.png", kRed);
    m.writePng("b.png", kBlue);
    // Screen 0 uses an entry with no scaling given, expected to lay out as resizeAspectFill like
    // the fill case; screen 1 asks for fit, expected as resizeAspect.
    m.writeManifest({{0, entry("a.png")}, {1, entry("b.png", Background::Scaling::fit)}});

    RecordingUserInterface ui;
    // The constructor is timed because it does the on-screen wait itself; the end of the test
    // checks the 0.1 s settling time.
    const auto start = Clock::now();
    WallpaperTransition overlay(m.keys(2), m.directoryUrl(), ui);
    const double took = seconds(Clock::now() - start);

    // The process is made an application that may never activate, with exactly one policy set and
    // one finish-launching call.
    EXPECT_EQ(ui.policies, std::vector{plat::ui::ActivationPolicy::prohibited});
    EXPECT_EQ(ui.finishLaunchingCount, 1);
    ASSERT_EQ(ui.windows.size(), 2u);
    ASSERT_EQ(overlay.windows().size(), 2u);
    ASSERT_EQ(overlay.rootLayers().size(), 2u);

    const Colour colours[] = {kRed, kBlue};
    const plat::ContentsGravity gravities[] = {plat::ContentsGravity::resizeAspectFill,
                                               plat::ContentsGravity::resizeAspect};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& record = *ui.windows[i];
        plat::ui::WindowSettings expected;
        expected.contentRect = frameOf(m.screen(i));
        expected.backingScaleFactor = 2;
        expected.styleMask = 0;
        expected.buffered = true;
        expected.deferred = false;
        expected.releasedWhenClosed = false;
        expected.ignoresMouseEvents = true;
        expected.hidesOnDeactivate = false;
        expected.animationBehavior = plat::ui::AnimationBehavior::none;
        expected.collectionBehavior = 81;
        // One level above the desktop window, so the overlay covers the desktop but not ordinary
        // windows.
        expected.level = plat::ui::kDesktopWindowLevel + 1;
        expected.backgroundColor = plat::Color::rgb(0.025, 0.035, 0.075, 1);
        EXPECT_EQ(record.settings, expected);
        EXPECT_EQ(record.orderFrontCount, 1);
        EXPECT_EQ(record.displayCount, 1);
        EXPECT_EQ(record.alpha, 1);
        EXPECT_FALSE(record.closed);
        // Ties the overlay's window object to the recorded window by its number, which the
        // on-screen listing also uses.
        EXPECT_EQ(overlay.windows()[i]->windowNumber(), record.number);

        const plat::LayerRef& root = overlay.rootLayers()[i];
        // The root layer must be the window's content layer itself, not a layer nested under it.
        ASSERT_EQ(record.contentLayer, root);
        EXPECT_EQ(root->frame(), plat::Rect(0, 0, 1920, 1080));
        EXPECT_TRUE(root->masksToBounds());
        EXPECT_EQ(root->contentsScale(), 2);
        // Published: a compositor sees the poster from the first drawing.
        EXPECT_NE(root->committedTree(), nullptr);
        ASSERT_EQ(root->sublayers().size(), 1u);
        const plat::LayerRef& poster = root->sublayers()[0];
        // With fill or fit the poster layer spans the whole root, and its gravity does the
        // fitting.
        EXPECT_EQ(poster->frame(), root->bounds());
        EXPECT_EQ(poster->contentsScale(), 2);
        EXPECT_EQ(poster->contentsGravity(), gravities[i]);
        ASSERT_NE(poster->contents(), nullptr);
        // The poster image is checked at 64 pixels wide, far below the 3840-pixel screen width, so
        // the layer, not the image, does the enlarging.
        EXPECT_EQ(poster->contents()->width(), 64u);
        // Compared with a tolerance, so small colour shifts from decoding do not fail the test.
        EXPECT_TRUE(near(pixel(*poster->contents(), 10, 10), colours[i]))
            << pixel(*poster->contents(), 10, 10);
    }

    // Listed on screen at the first look: one listing, then only the 0.1 s
    // settling time.
    EXPECT_EQ(ui.windowListCalls, 1u);
    // No window updates, because the first listing already showed both windows on screen.
    EXPECT_EQ(ui.updateWindowsCount, 0);
    ASSERT_FALSE(ui.runLoopTurns.empty());
    // At least the 0.1 s settling time passed inside the constructor.
    EXPECT_GE(took, 0.1);
}

// Each scaling maps to one contents gravity, and the poster frame stays the full screen whatever
// the 200 x 100 source's shape.
TEST(TransitionOverlay, LaysThePosterOutByScaling) {
    struct Case {
        Background::Scaling scaling;
        plat::ContentsGravity gravity;
    };
    const Case cases[] = {
        {Background::Scaling::fit, plat::ContentsGravity::resizeAspect},
        {Background::Scaling::stretch, plat::ContentsGravity::resize},
        {Background::Scaling::fill, plat::ContentsGravity::resizeAspectFill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scaling));
        TransitionMachine m(screens(1, 1440, 900, 2));
        m.writePng("p.png", kGreen, 200, 100);
        m.writeManifest({{0, entry("p.png", c.scaling)}});
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        ASSERT_EQ(overlay.rootLayers().size(), 1u);
        const plat::LayerRef& poster = overlay.rootLayers()[0]->sublayers().at(0);
        // The frame ignores the source's aspect; only the gravity differs between cases.
        EXPECT_EQ(poster->frame(), plat::Rect(0, 0, 1440, 900));
        EXPECT_EQ(poster->contentsGravity(), c.gravity);
    }
}

// Center scaling places the poster at its pixel size divided by the screen scale, after applying
// the EXIF orientation.
TEST(TransitionOverlay, CentresThePosterAtItsPixelSizeWithOrientationApplied) {
    struct Case {
        std::optional<int> orientation;
        double width, height; // points at scale 2
    };
    // A 200 x 100 source at scale 2 gives 100 x 50 points; EXIF orientations 6 and 8 turn it a
    // quarter turn to 50 x 100, while 1, 3 and no tag keep 100 x 50.
    const Case cases[] = {{std::nullopt, 100, 50}, {1, 100, 50}, {6, 50, 100}, {8, 50, 100}, {3, 100, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation.value_or(0));
        TransitionMachine m(screens(1, 1000, 600, 2));
        m.write("c.jpg", jpegBytes(*solidImage(200, 100, kBlue), c.orientation));
        m.writeManifest({{0, entry("c.jpg", Background::Scaling::center)}});
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        ASSERT_EQ(overlay.rootLayers().size(), 1u);
        const plat::LayerRef& poster = overlay.rootLayers()[0]->sublayers().at(0);
        // For orientation 6 the frame is (475, 250, 50, 100): (1000 - 50) / 2 and (600 - 100) / 2.
        EXPECT_EQ(poster->frame(),
                  plat::Rect((1000 - c.width) * 0.5, (600 - c.height) * 0.5, c.width, c.height));
        // Resize is used because the frame already has the image's shape, so stretching cannot
        // distort it.
        EXPECT_EQ(poster->contentsGravity(), plat::ContentsGravity::resize);
        EXPECT_EQ(poster->contentsScale(), 2);
        // The picture itself is turned as the orientation says.
        EXPECT_EQ(poster->contents()->width(), static_cast<std::size_t>(c.width * 2));
    }
}

TEST(TransitionOverlay, PosterSizeFromTheSourceHeader) {
    TransitionMachine m(screens(1, 1000, 600, 1));
    m.write("t.jpg", jpegBytes(*solidImage(300, 120, kRed), 6));
    // A 300 x 120 JPEG tagged with orientation 6 reports 120 x 300 in the header fields, and the
    // decoded image has the same turned size.
    const auto poster =
        WallpaperTransition::posterImage(entry("t.jpg"), m.directoryUrl(), true, plat::Size(1000, 600), 1);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->pixelWidth, 120u);
    EXPECT_EQ(poster->pixelHeight, 300u);
    EXPECT_EQ(poster->image->width(), 120u);
    EXPECT_EQ(poster->image->height(), 300u);
}

// Only displays asked for, listed with an id and a UUID and found in the
// manifest with a poster get a window; the others still get theirs.
TEST(TransitionOverlay, SkipsDisplaysWithoutEverythingAndKeepsTheOthers) {
    // Each case changes one thing on a three-screen machine and lists which screens still get
    // windows.
    struct Case {
        std::string name;
        std::function<void(TransitionMachine&, std::set<std::string>&)> change;
        std::vector<std::size_t> covered; // screens with a window, in order
    };
    const std::vector<Case> cases = {
        {"all three", [](TransitionMachine&, std::set<std::string>&) {}, {0, 1, 2}},
        {"no manifest entry",
         [](TransitionMachine& m, std::set<std::string>&) {
             // Screen 1 has no manifest entry, so only screens 0 and 2 are covered.
             m.writeManifest({{0, entry("a.png")}, {2, entry("c.png")}});
         },
         {0, 2}},
        {"not asked for",
         [](TransitionMachine& m, std::set<std::string>& keys) { keys.erase(m.key(1)); },
         {0, 2}},
        {"asked for in lower case",
         [](TransitionMachine& m, std::set<std::string>& keys) {
             // Swaps screen 0's key for its lower-case form; the key is not matched under a
             // different case, so screen 0 loses its window.
             keys.erase(m.key(0));
             std::string lower = m.key(0);
             std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
             keys.insert(lower);
         },
         {1, 2}},
        {"file missing",
         [](TransitionMachine& m, std::set<std::string>&) {
             // The manifest still names b.png, but the file is gone.
             std::filesystem::remove(m.directory() / "b.png");
         },
         {0, 2}},
        {"file not an image",
         [](TransitionMachine& m, std::set<std::string>&) {
             // The file exists but holds text, so decoding fails and only screen 1 is skipped.
             writeText(m.directory() / "b.png", "not a picture");
         },
         {0, 2}},
        {"file outside the folder",
         [](TransitionMachine& m, std::set<std::string>&) {
             // A valid image one level above the folder, reached by a path with "..", is refused
             // although it would decode.
             writeBytes(m.directory().parent_path() / "out.png", pngBytes(*solidImage(8, 8, kRed)));
             m.writeManifest({{0, entry("a.png")}, {1, entry("../out.png")}, {2, entry("c.png")}});
         },
         {0, 2}},
        {"file a symbolic link",
         [](TransitionMachine& m, std::set<std::string>&) {
             // A symbolic link to a valid image inside the folder is refused as well.
             std::filesystem::create_symlink("a.png", m.directory() / "link.png");
             m.writeManifest({{0, entry("a.png")}, {1, entry("link.png")}, {2, entry("c.png")}});
         },
         {0, 2}},
        {"screen without an id",
         [](TransitionMachine& m, std::set<std::string>&) {
             // Changes the stored layout and writes it back, so the overlay reads a screen with no
             // id.
             m.machine().layout().displays[1].display.id.reset();
             m.machine().write();
         },
         {0, 2}},
        {"screen without a UUID",
         [](TransitionMachine& m, std::set<std::string>& keys) {
             keys.insert(m.key(2));
             // Screen 2 is still asked for by its key, yet without a UUID it gets no window.
             m.machine().layout().displays[2].display.uuid.reset();
             m.machine().write();
         },
         {0, 1}},
        {"display that is no screen",
         [](TransitionMachine& m, std::set<std::string>&) {
             // A display flagged as no screen is skipped even though its key and manifest entry
             // are present.
             m.machine().layout().displays[1].display.isScreen = false;
             m.machine().write();
         },
         {0, 2}},
    };
    // A fresh machine with three 800 x 600 screens at scale 1 for each case, so changes never
    // carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransitionMachine m(screens(3, 800, 600, 1));
        m.writePng("a.png", kRed);
        m.writePng("b.png", kGreen);
        m.writePng("c.png", kBlue);
        m.writeManifest({{0, entry("a.png")}, {1, entry("b.png")}, {2, entry("c.png")}});
        std::set<std::string> keys = m.keys(3);
        // The change may edit the machine, the manifest or the set of keys, which is passed by
        // reference.
        c.change(m, keys);
        RecordingUserInterface ui;
        WallpaperTransition overlay(keys, m.directoryUrl(), ui);
        std::vector<plat::Rect> expected;
        for (std::size_t i : c.covered)
            expected.push_back(frameOf(m.screen(i)));
        // Compared in order, so the windows must also be made in screen order.
        EXPECT_EQ(frames(ui), expected);
        EXPECT_EQ(overlay.windows().size(), c.covered.size());
    }
}

// A video entry shows its preview file as the poster; without a preview the display gets no
// window.
TEST(TransitionOverlay, VideoShowsItsPreviewFileOrNothing) {
    TransitionMachine m(screens(2, 800, 600, 1));
    m.writePng("preview.png", kGreen);
    // The movie holds arbitrary bytes, since only the preview is ever decoded.
    m.write("movie.mov", plat::asBytes("not decoded here"));
    Background withPreview = entry("movie.mov", Background::Scaling::fill, Background::Kind::video);
    withPreview.previewFile = "preview.png";
    const Background withoutPreview = entry("movie.mov", Background::Scaling::fill, Background::Kind::video);
    m.writeManifest({{0, withoutPreview}, {1, withPreview}});

    RecordingUserInterface ui;
    WallpaperTransition overlay(m.keys(2), m.directoryUrl(), ui);
    // Only screen 1 is covered, so root layer 0 belongs to screen 1.
    ASSERT_EQ(frames(ui), std::vector{frameOf(m.screen(1))});
    const auto& poster = overlay.rootLayers()[0]->sublayers().at(0)->contents();
    ASSERT_NE(poster, nullptr);
    EXPECT_TRUE(near(pixel(*poster, 5, 5), kGreen)) << pixel(*poster, 5, 5);

    // A preview name that leaves the folder is refused like a file name.
    Background escaping = withPreview;
    // The preview name goes through the same folder check as the file name.
    escaping.previewFile = "../preview.png";
    EXPECT_FALSE(WallpaperTransition::posterImage(escaping, m.directoryUrl(), true, plat::Size(800, 600), 1));
}

// An explicit dark or light appearance overrides the system style; automatic and no appearance
// follow it, and automatic with no system style shows the light image.
TEST(TransitionOverlay, PicksTheImageForTheAppearance) {
    struct Case {
        std::optional<Background::Appearance> appearance;
        std::optional<std::string> systemStyle;
        Colour shown;
    };
    const Case cases[] = {
        {Background::Appearance::dark, std::nullopt, kDark},
        {Background::Appearance::dark, "Dark", kDark},
        {Background::Appearance::light, "Dark", kLight},
        {Background::Appearance::automatic, std::nullopt, kLight},
        {Background::Appearance::automatic, "Dark", kDark},
        {std::nullopt, "Dark", kDark},
        {std::nullopt, "Light", kLight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.appearance ? static_cast<int>(*c.appearance) : -1) << " "
                                          << c.systemStyle.value_or("-"));
        auto layout = screens(1, 800, 600, 1);
        layout.interfaceStyle = c.systemStyle;
        TransitionMachine m(layout);
        const plat::Bytes heic = lightDarkHeic(kLight, kDark);
        // The test needs an encoder to build the two-appearance HEIC; when none is available it is
        // skipped rather than failed.
        if (heic.empty()) GTEST_SKIP() << "no HEVC encoder";
        m.write("ld.heic", heic);
        Background e = entry("ld.heic");
        e.appearance = c.appearance;
        m.writeManifest({{0, e}});
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        ASSERT_EQ(overlay.rootLayers().size(), 1u);
        const auto& poster = overlay.rootLayers()[0]->sublayers().at(0)->contents();
        EXPECT_TRUE(near(pixel(*poster, 20, 20), c.shown)) << pixel(*poster, 20, 20);
    }
}

// The system turns dark while the first window is made: the second display's
// poster is the dark image.
TEST(TransitionOverlay, ReadsTheAppearanceAnewForEveryDisplay) {
    // Switches the system to dark each time a window is made.
    class TurningDark final : public RecordingUserInterface {
      public:
        explicit TurningDark(TestMachine& machine) : machine_(machine) {}
        std::unique_ptr<plat::ui::Window> makeWindow(const plat::ui::WindowSettings& settings) override {
            machine_.layout().interfaceStyle = "Dark";
            // Written back so the next read of the layout sees the dark style.
            machine_.write();
            return RecordingUserInterface::makeWindow(settings);
        }

      private:
        TestMachine& machine_;
    };
    TransitionMachine m(screens(2, 800, 600, 1));
    const plat::Bytes heic = lightDarkHeic(kLight, kDark);
    if (heic.empty()) GTEST_SKIP() << "no HEVC encoder";
    m.write("ld.heic", heic);
    m.writeManifest({{0, entry("ld.heic")}, {1, entry("ld.heic")}});
    // The first poster is read before any window exists, so it is light; the second is read after
    // the first window was made, so it is dark, which shows the style is read per display and not
    // once.
    TurningDark ui(m.machine());
    WallpaperTransition overlay(m.keys(2), m.directoryUrl(), ui);
    ASSERT_EQ(overlay.rootLayers().size(), 2u);
    const auto& first = overlay.rootLayers()[0]->sublayers().at(0)->contents();
    const auto& second = overlay.rootLayers()[1]->sublayers().at(0)->contents();
    EXPECT_TRUE(near(pixel(*first, 20, 20), kLight)) << pixel(*first, 20, 20);
    EXPECT_TRUE(near(pixel(*second, 20, 20), kDark)) << pixel(*second, 20, 20);
}

TEST(TransitionOverlay, ManifestProblemsMeanNoWindows) {
    struct Case {
        std::string name;
        std::function<void(TransitionMachine&)> write;
        bool windows;
    };
    // A valid manifest padded with blanks to exactly `size` bytes.
    const auto padded = [](TransitionMachine& m, std::size_t size) {
        cantovela::background::WallpaperBackgroundManifest manifest;
        manifest.displays[m.key(0)] = entry("a.png");
        // Encoding a one-entry manifest is expected to succeed, so value() is taken directly.
        std::string json = manifest.encode().value();
        ASSERT_LT(json.size(), size);
        // Blanks go in before the final closing brace, so the text stays valid JSON; a 120-byte
        // manifest padded to 65,536 gets 65,416 blanks.
        json.insert(json.size() - 1, std::string(size - json.size(), ' '));
        ASSERT_EQ(json.size(), size);
        m.writeManifestText(json);
    };
    // 65,536 bytes is the largest size accepted; one byte more refuses the whole manifest.
    const std::vector<Case> cases = {
        {"65,536 bytes", [&](TransitionMachine& m) { padded(m, 65536); }, true},
        {"65,537 bytes", [&](TransitionMachine& m) { padded(m, 65537); }, false},
        {"no manifest",
         [](TransitionMachine& m) { std::filesystem::remove(m.directory() / "manifest.json"); }, false},
        {"not JSON", [](TransitionMachine& m) { m.writeManifestText("{\"version\": 1, "); }, false},
        {"displays missing", [](TransitionMachine& m) { m.writeManifestText("{\"version\": 1}"); }, false},
        {"version 2",
         [](TransitionMachine& m) {
             // The same text as the version 1 case except for the number, so only the version
             // causes the refusal.
             m.writeManifestText("{\"version\": 2, \"displays\": {\"" + m.key(0) +
                                 "\": {\"kind\": \"image\", \"file\": \"a.png\", \"scaling\": \"fill\"}}}");
         },
         false},
        {"version 1",
         [](TransitionMachine& m) {
             m.writeManifestText("{\"version\": 1, \"displays\": {\"" + m.key(0) +
                                 "\": {\"kind\": \"image\", \"file\": \"a.png\", \"scaling\": \"fill\"}}}");
         },
         true},
        {"unknown scaling",
         [](TransitionMachine& m) {
             // An unknown scaling value refuses the whole manifest, not just that display.
             m.writeManifestText("{\"version\": 1, \"displays\": {\"" + m.key(0) +
                                 "\": {\"kind\": \"image\", \"file\": \"a.png\", \"scaling\": \"tile\"}}}");
         },
         false},
        {"manifest a folder",
         [](TransitionMachine& m) {
             // A folder with the manifest's name cannot be read as a file.
             std::filesystem::remove(m.directory() / "manifest.json");
             std::filesystem::create_directory(m.directory() / "manifest.json");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransitionMachine m(screens(1, 800, 600, 1));
        m.writePng("a.png", kRed);
        m.writeManifest({{0, entry("a.png")}});
        c.write(m);
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        EXPECT_EQ(overlay.windows().size(), c.windows ? 1u : 0u);
        EXPECT_EQ(ui.windows.size(), c.windows ? 1u : 0u);
        // A manifest problem stops the constructor before any policy, listing or run-loop turn.
        if (!c.windows) {
            // Stopped before the process became an application.
            EXPECT_TRUE(ui.policies.empty());
            EXPECT_EQ(ui.windowListCalls, 0u);
            EXPECT_TRUE(ui.runLoopTurns.empty());
        }
    }

    // No folder: nothing at all.
    TransitionMachine m(screens(1, 800, 600, 1));
    RecordingUserInterface ui;
    // No folder at all gives no windows and no activation policy.
    WallpaperTransition overlay(m.keys(1), std::nullopt, ui);
    EXPECT_TRUE(overlay.windows().empty());
    EXPECT_TRUE(ui.policies.empty());
}

// Without windows the constructor skips both the listing wait and the settling time.
TEST(TransitionOverlay, NoWindowsMeansNoWait) {
    TransitionMachine m(screens(1, 800, 600, 1));
    // The manifest is valid but names a file that does not exist.
    m.writeManifest({{0, entry("missing.png")}});
    RecordingUserInterface ui;
    const auto start = Clock::now();
    WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
    EXPECT_LT(seconds(Clock::now() - start), 0.1);
    // Still made an application that never activates.
    EXPECT_EQ(ui.policies, std::vector{plat::ui::ActivationPolicy::prohibited});
    EXPECT_EQ(ui.windowListCalls, 0u);
    EXPECT_TRUE(ui.runLoopTurns.empty());
    // Finishing with no windows starts no fade animation.
    overlay.finish();
    EXPECT_TRUE(ui.animations.empty());
}

// Windows are numbered 1 and 2 by the recording interface; the scripted listing decides whether
// both count as shown.
TEST(TransitionOverlay, WaitsForTheListingAtMostHalfASecond) {
    struct Case {
        std::string name;
        // The listing, given the two windows' numbers (1 and 2).
        std::vector<plat::ui::WindowInfo> listing;
        bool early;
    };
    const plat::Rect good(0, 0, 800, 600);
    // Both windows must be listed, on screen and with positive width and height; extra entries and
    // order do not matter.
    const std::vector<Case> cases = {
        {"both on screen", {{7, true, good}, {2, true, good}, {1, true, good}}, true},
        {"one missing", {{1, true, good}, {3, true, good}}, false},
        {"one off screen", {{1, true, good}, {2, false, good}}, false},
        {"zero width", {{1, true, good}, {2, true, plat::Rect(0, 0, 0, 600)}}, false},
        {"negative height", {{1, true, good}, {2, true, plat::Rect(0, 0, 800, -1)}}, false},
        {"empty listing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransitionMachine m(screens(2, 800, 600, 1));
        m.writePng("a.png", kRed);
        m.writeManifest({{0, entry("a.png")}, {1, entry("a.png")}});
        RecordingUserInterface ui;
        ui.scriptedListing = c.listing;
        const auto start = Clock::now();
        WallpaperTransition overlay(m.keys(2), m.directoryUrl(), ui);
        const double took = seconds(Clock::now() - start);
        ASSERT_EQ(overlay.windows().size(), 2u);
        // A turn after each listing that misses a window, then the settling
        // time.
        EXPECT_GT(ui.runLoopTurns.size(), static_cast<std::size_t>(ui.updateWindowsCount));
        if (c.early) {
            EXPECT_EQ(ui.windowListCalls, 1u);
            EXPECT_EQ(ui.updateWindowsCount, 0);
            EXPECT_GE(took, 0.1);
        } else {
            // Asked again about every 10 ms, updating the windows in between,
            // until 0.5 s; then the 0.1 s settling time.
            EXPECT_GE(ui.windowListCalls, 10u);
            EXPECT_LE(ui.windowListCalls, 52u);
            // Every failed listing is paired with one update of the windows.
            EXPECT_EQ(ui.updateWindowsCount, static_cast<int>(ui.windowListCalls));
            // 0.5 s of retries plus 0.1 s of settling.
            EXPECT_GE(took, 0.6);
            EXPECT_LT(took, 3.0);
        }
    }
}

// Records when each turn was asked for as well as until when.
class TimedTurns final : public RecordingUserInterface {
  public:
    // The request time is stored before delegating, so asked[i] pairs with runLoopTurns[i].
    void runRunLoop(plat::ui::Deadline until) override {
        asked.push_back(Clock::now());
        RecordingUserInterface::runRunLoop(until);
    }
    std::vector<Clock::time_point> asked;
};

// The free runRunLoop runs turns of at most 10 ms until the deadline; with a zero span it runs
// none.
TEST(TransitionOverlay, RunsTheRunLoopInSlicesOfAtMostTenMilliseconds) {
    for (const auto span :
         {std::chrono::milliseconds(0), std::chrono::milliseconds(4), std::chrono::milliseconds(55)}) {
        SCOPED_TRACE(span.count());
        TimedTurns ui;
        const auto until = Clock::now() + span;
        cantovela::host_tool::runRunLoop(ui, until);
        // The call returns only once the deadline has passed.
        EXPECT_GE(Clock::now(), until);
        if (span.count() == 0) {
            EXPECT_TRUE(ui.runLoopTurns.empty());
            continue;
        }
        // Turns until the deadline is reached (fewer when a turn oversleeps).
        ASSERT_FALSE(ui.runLoopTurns.empty());
        for (std::size_t i = 0; i < ui.runLoopTurns.size(); ++i) {
            // No turn runs past the overall deadline; with 55 ms that means about six turns of up
            // to 10 ms.
            EXPECT_LE(ui.runLoopTurns[i], until);
            EXPECT_LE(ui.runLoopTurns[i] - ui.asked[i], std::chrono::milliseconds(10));
        }
    }
}

TEST(TransitionOverlay, FinishFadesClosesAndEmpties) {
    struct Case {
        bool reduceMotion;
        double duration;
    };
    // The fade lasts 0.18 s, or 0 s when Reduce Motion is on.
    for (const Case c : {Case{false, 0.18}, Case{true, 0.0}}) {
        SCOPED_TRACE(c.reduceMotion);
        auto layout = screens(2, 800, 600, 1);
        layout.reduceMotion = c.reduceMotion;
        TransitionMachine m(layout);
        m.writePng("a.png", kRed);
        m.writeManifest({{0, entry("a.png")}, {1, entry("a.png")}});
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(2), m.directoryUrl(), ui);
        ASSERT_EQ(overlay.windows().size(), 2u);
        // Turns from the constructor's wait are counted first, so only the finish turns are
        // checked below.
        const std::size_t turnsBefore = ui.runLoopTurns.size();

        const auto start = Clock::now();
        overlay.finish();
        const auto finished = Clock::now();
        const double took = seconds(finished - start);

        ASSERT_EQ(ui.animations.size(), 1u);
        const auto& animation = ui.animations[0];
        // Both windows fade together in one animation group, in creation order.
        EXPECT_EQ(animation.windows, (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(animation.alpha, 0);
        EXPECT_EQ(animation.duration, c.duration);
        // The run loop ran until duration + 0.02 s after the group started,
        // no turn asked for longer.
        ASSERT_GT(ui.runLoopTurns.size(), turnsBefore);
        for (std::size_t i = turnsBefore; i < ui.runLoopTurns.size(); ++i)
            EXPECT_LE(seconds(ui.runLoopTurns[i] - animation.started), c.duration + 0.025);
        // The run loop keeps going until 0.02 s past the fade's end, 0.2 s in the normal case.
        EXPECT_GE(seconds(finished - animation.started), c.duration + 0.02);
        EXPECT_GE(took, c.duration + 0.02);
        EXPECT_LT(took, c.duration + 1.0);
        for (const auto& record : ui.windows) {
            EXPECT_TRUE(record->closed);
            EXPECT_EQ(record->alpha, 0);
            // After finish every window is closed at alpha 0 and released.
            EXPECT_TRUE(record->released);
        }
        EXPECT_TRUE(overlay.windows().empty());
        EXPECT_TRUE(overlay.rootLayers().empty());

        // A second finish has nothing left to do.
        overlay.finish();
        EXPECT_EQ(ui.animations.size(), 1u);
    }
}

TEST(TransitionOverlay, WindowsStayUntilFinish) {
    TransitionMachine m(screens(1, 800, 600, 1));
    m.writePng("a.png", kRed);
    m.writeManifest({{0, entry("a.png")}});
    RecordingUserInterface ui;
    {
        // The overlay lives only in this block, so leaving it runs the destructor.
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        ASSERT_EQ(ui.windows.size(), 1u);
        EXPECT_FALSE(ui.windows[0]->released);
    }
    // Dropped without finish (a failed reload): released, never faded.
    EXPECT_TRUE(ui.windows[0]->released);
    EXPECT_TRUE(ui.animations.empty());
}

TEST(TransitionOverlay, UsesTheCurrentUserInterfaceByDefault) {
    TransitionMachine m(screens(1, 800, 600, 1));
    m.writePng("a.png", kRed);
    m.writeManifest({{0, entry("a.png")}});
    RecordingUserInterface ui;
    // Makes ui the current interface for this scope, which the two-argument constructor picks up.
    plat::ui::ScopedUserInterface scoped(ui);
    WallpaperTransition overlay(m.keys(1), m.directoryUrl());
    EXPECT_EQ(ui.windows.size(), 1u);
}

// A 6000 x 4000 picture is loaded at the screen's pixel size, through the
// shared poster cache, never whole.
TEST(TransitionOverlay, LoadsALargePosterAtTheScreensPixelSize) {
    struct Case {
        double width, height, scale;
        std::size_t side; // the poster's larger side
    };
    // The longer side equals the screen's longer pixel side: 1440 x 900 at scale 2 is 2880 x 1800
    // pixels, so the 6000 x 4000 source comes down to 2880.
    const Case cases[] = {{1920, 1080, 1, 1920}, {1440, 900, 2, 2880}, {1080, 1920, 1, 1920}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        TransitionMachine m(screens(1, c.width, c.height, c.scale));
        // A 6000 x 4000 JPEG at quality 80, with no orientation tag.
        m.write("big.jpg", jpegBytes(*solidImage(6000, 4000, kGreen), std::nullopt, 80));
        m.writeManifest({{0, entry("big.jpg")}});
        RecordingUserInterface ui;
        WallpaperTransition overlay(m.keys(1), m.directoryUrl(), ui);
        ASSERT_EQ(overlay.rootLayers().size(), 1u);
        const auto& poster = overlay.rootLayers()[0]->sublayers().at(0)->contents();
        ASSERT_NE(poster, nullptr);
        EXPECT_EQ(std::max(poster->width(), poster->height()), c.side);
        // The poster is never larger than the screen in pixels.
        EXPECT_LE(static_cast<double>(std::max(poster->width(), poster->height())),
                  c.scale * std::max(c.width, c.height));

        const auto direct = WallpaperTransition::posterImage(entry("big.jpg"), m.directoryUrl(), true,
                                                             plat::Size(c.width, c.height), c.scale);
        ASSERT_TRUE(direct);
        // The direct call reports the source's full pixel size while its image is the reduced one.
        EXPECT_EQ(direct->pixelWidth, 6000u);
        EXPECT_EQ(direct->pixelHeight, 4000u);
        // The same poster, from the cache.
        EXPECT_EQ(direct->image, poster);
    }
}

} // namespace
