/*
 * Tests the X11 interface against a virtual X server: mapping point frames to X pixels; how shown
 * windows draw, stack, pass input through and fade; closed windows and settings X cannot hold;
 * panels answered by script or click; a lost server; and how current() picks X11 or the scripted
 * interface. Fixtures write a two-display machine.json, open the interface and keep a separate
 * Peer connection that reads pixels, properties and stacking from the server. Drawing happens in
 * run-loop turns, so tests turn the loop with turnUntil until the listing or pixels reach the
 * expected state.
 */
#include "platform/ui/x11.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support/x_observer.hpp"
#include "support/xvfb.hpp"

// After our own headers: Xlib defines macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

// Declared for runChild, which copies this process's environment into the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cantovela::testing::TempMachineRoot;
using plat::Color;
using plat::Rect;

// Main display 1920 x 1080 at scale 1; a second one of 480 x 270 points at
// scale 2 to its right, lifted by 270 points.
void writeMachine(const TempMachineRoot& root) {
    // Frames are in points with y growing upward, so the second display lands at X pixels
    // 1920,1080 sized 960 x 540, as the geometry test traces.
    std::ofstream(root / "machine.json") << R"({"displays": [
        {"id": 1, "frame": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "scale": 1, "main": true},
        {"id": 2, "frame": {"x": 960, "y": 270, "width": 480, "height": 270}, "scale": 2}]})";
}

// The test's own connection to the server, to look at what the interface did.
class Peer : public cantovela::testing::XObserver {
  public:
    using XObserver::XObserver;
    // Packed as red, green and blue in the low 24 bits, to compare with rgb().
    std::uint32_t pixel(int x, int y) { return rgbAt(x, y); }

    std::optional<unsigned long> opacity(::Window w) {
        const Atom name = XInternAtom(d_, "_NET_WM_WINDOW_OPACITY", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        // Empty unless the property exists as one 32-bit CARDINAL, so an unset property reads as
        // no value rather than as zero.
        if (XGetWindowProperty(d_, w, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && type == XA_CARDINAL && format == 32 && count == 1)
            value = *reinterpret_cast<const unsigned long*>(data) & 0xffffffffu; // Xlib sign-extends
        if (data) XFree(data);
        return value;
    }

    std::string title(::Window w) {
        char* name = nullptr;
        std::string out;
        // Empty when the window has no name; the panel test requires a non-empty title.
        if (XFetchName(d_, w, &name) && name) out = name;
        if (name) XFree(name);
        return out;
    }
};

// For example rgb(255, 0, 0) is 0xff0000, the value pixel() reports for pure red.
std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}

ui::WindowSettings overlaySettings(Rect frame, double scale) {
    ui::WindowSettings settings;
    settings.contentRect = frame;
    settings.backingScaleFactor = scale;
    // Blue is what the server paints into a freshly exposed part of the window before it is drawn
    // again, as the exposure test reads.
    settings.backgroundColor = Color::rgb(0, 0, 1);
    return settings;
}

// A root layer of the frame's size filled with one colour, committed.
plat::LayerRef solidLayer(Rect frame, Color color) {
    auto layer = plat::Layer::make();
    // The layer sits at the content's origin; flushing commits it so the window has a tree to
    // draw.
    layer->setFrame(Rect{0, 0, frame.size.width, frame.size.height});
    layer->setBackgroundColor(color);
    plat::Transaction::flush();
    return layer;
}

// False both for windows not listed and for listed ones off screen; listed() tells the two apart.
bool onScreen(ui::UserInterface& interface, std::uint64_t number) {
    for (const auto& info : interface.windowList())
        if (info.number == number) return info.onScreen;
    return false;
}

bool listed(ui::UserInterface& interface, std::uint64_t number) {
    for (const auto& info : interface.windowList())
        if (info.number == number) return true;
    return false;
}

// Runs turns until the condition holds; false after 10 s.
template <class F> bool turnUntil(ui::UserInterface& interface, F condition) {
    // Each turn lasts at most 10 ms; the condition is checked once more after the deadline so a
    // state reached in the last turn still counts.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        interface.runRunLoop(Clock::now() + 10ms);
    }
    return condition();
}

class X11Windows : public cantovela::testing::XvfbTest {
  protected:
    void SetUp() override {
        XvfbTest::SetUp();
        // A skipped or failed server start leaves the interface and peer unset, and the test body
        // does not run.
        if (IsSkipped() || HasFatalFailure()) return;
        // Written before opening, as window pixel bounds are worked out against the main display
        // described here.
        writeMachine(machine_);
        interface_ = ui::X11UserInterface::open(xvfb().name(), options_);
        ASSERT_TRUE(interface_);
        peer_.emplace(xvfb().name());
        ASSERT_TRUE(peer_->get());
    }
    void TearDown() override {
        // The interface goes first, while the server still runs, so its windows are destroyed over
        // a live connection.
        interface_.reset();
        peer_.reset();
        XvfbTest::TearDown();
    }

    // A shown window of one colour over the display frame.
    std::unique_ptr<ui::Window> showSolid(Rect frame, double scale, Color color) {
        auto window = interface_->makeWindow(overlaySettings(frame, scale));
        // Null when the settings are rejected; a window that never reaches the screen fails the
        // check but is still returned.
        if (!window) return nullptr;
        window->setContentLayer(solidLayer(frame, color));
        window->orderFrontRegardless();
        window->display();
        const std::uint64_t number = window->windowNumber();
        EXPECT_TRUE(turnUntil(*interface_, [&] { return onScreen(*interface_, number); }));
        return window;
    }

    // Set by X11Transfers before SetUp, because they are taken when the interface opens.
    ui::X11Options options_;
    TempMachineRoot machine_;
    std::unique_ptr<ui::X11UserInterface> interface_;
    std::optional<Peer> peer_;
};

// The same with pixels sent through shared memory (true) or the connection.
class X11Transfers : public X11Windows, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        // Must come before the base SetUp, which opens the interface with these options.
        options_.sharedMemory = GetParam();
        X11Windows::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Pixels, X11Transfers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "Connection"; });

// Shared-memory segments mapped into this process.
std::size_t sharedSegments() {
    // Attached System V shared memory appears in this process's maps under a /SYSV path.
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("/SYSV") != std::string::npos;
    return count;
}

// Worked case: the side frame's top is 270 + 270 = 540 points, so 1080 - 540 = 540 points below
// the main top, times scale 2 gives y 1080; x 960 and size 480 x 270 double to 1920 and 960 x 540.
TEST(X11Geometry, PixelRectsScaleAndFlipAgainstTheMainDisplay) {
    const Rect main{0, 0, 1920, 1080};
    struct Case {
        Rect frame;
        double scale;
        Rect expected;
    } cases[] = {
        {main, 1, {0, 0, 1920, 1080}},
        {main, 2, {0, 0, 3840, 2160}},
        {{1920, 0, 1280, 720}, 1, {1920, 360, 1280, 720}},  // beside, bottoms aligned
        {{0, 1080, 1920, 1080}, 1, {0, -1080, 1920, 1080}}, // above the main display
        {{-1280, -720, 1280, 720}, 1, {-1280, 1080, 1280, 720}},
        {{960, 270, 480, 270}, 2, {1920, 1080, 960, 540}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::xPixelRect(c.frame, c.scale, main), c.expected)
            << c.frame.origin.x << "," << c.frame.origin.y << " x" << c.scale;
    // A main display away from the origin flips against its own top.
    EXPECT_EQ(ui::xPixelRect({0, 0, 100, 100}, 1, {0, 100, 200, 200}), (Rect{0, 200, 100, 100}));
}

TEST(X11UserInterface, WithoutAServerThereIsNone) {
    // An empty display name gives no interface either.
    EXPECT_FALSE(ui::X11UserInterface::open(""));
    // A display number no server has.
    EXPECT_FALSE(ui::X11UserInterface::open(":65000"));
    // The scripted interface makes no windows and lists none.
    ui::ScriptedUserInterface scripted;
    EXPECT_FALSE(scripted.makeWindow(overlaySettings({0, 0, 100, 100}, 1)));
    EXPECT_TRUE(scripted.windowList().empty());
}

TEST_P(X11Transfers, TwoDisplaysShowTheirColoursJustAboveTheDesktop) {
    Peer& peer = *peer_;
    // The peer's grey window over both displays, which the interface takes as the desktop to sit
    // just above.
    const ::Window desktop = peer.makeWindow(0, 0, 3840, 2160, 0x808080, true);
    const ::Window other = peer.makeWindow(3000, 1800, 100, 100); // someone else's, on top

    const Rect mainFrame{0, 0, 1920, 1080};
    const Rect sideFrame{960, 270, 480, 270};
    // Counted before showing, so only the segments the two windows add are compared.
    const std::size_t segmentsBefore = sharedSegments();
    auto main = showSolid(mainFrame, 1, Color::rgb(1, 0, 0));
    auto side = showSolid(sideFrame, 2, Color::rgb(0, 1, 0));
    ASSERT_TRUE(main && side);
    // Xvfb takes shared memory: one segment a window when asked for.
    EXPECT_EQ(sharedSegments(), segmentsBefore + (GetParam() ? 2 : 0));
    // The windows are separate: the side display lies right of and below
    // the main one in X pixels.
    const struct {
        ui::Window* window;
        Rect pixels;
        std::uint32_t colour;
    } shown[] = {{main.get(), {0, 0, 1920, 1080}, rgb(255, 0, 0)},
                 {side.get(), {1920, 1080, 960, 540}, rgb(0, 255, 0)}};

    const auto listing = interface_->windowList();
    for (const auto& s : shown) {
        const auto entry = std::find_if(listing.begin(), listing.end(), [&](const ui::WindowInfo& i) {
            return i.number == s.window->windowNumber();
        });
        ASSERT_NE(entry, listing.end());
        EXPECT_TRUE(entry->onScreen);
        EXPECT_EQ(entry->bounds, s.pixels);
        const int x = int(s.pixels.origin.x), y = int(s.pixels.origin.y);
        const int w = int(s.pixels.size.width), h = int(s.pixels.size.height);
        // Four corners and the centre of each pixel rectangle; the side window's 480 x 270 points
        // cover 960 x 540 pixels at scale 2.
        for (const auto& [px, py] : {std::pair{x, y},
                                     {x + w - 1, y},
                                     {x, y + h - 1},
                                     {x + w - 1, y + h - 1},
                                     {x + w / 2, y + h / 2}})
            EXPECT_EQ(peer.pixel(px, py), s.colour) << px << "," << py;
    }
    // Outside both: the desktop window's grey.
    EXPECT_EQ(peer.pixel(2000, 100), rgb(0x80, 0x80, 0x80));

    // Stacking, bottom to top: desktop, then ours (the later one lowest),
    // then the other window.
    const auto stack = peer.stack();
    // Index from the bottom of the stack; a window not in it gets the stack's size.
    const auto at = [&](::Window w) { return std::find(stack.begin(), stack.end(), w) - stack.begin(); };
    // The side window, shown second, sits directly on the desktop, so each newly shown window goes
    // below those already shown.
    EXPECT_EQ(at(side->windowNumber()), at(desktop) + 1);
    EXPECT_EQ(at(main->windowNumber()), at(desktop) + 2);
    EXPECT_GT(at(other), at(main->windowNumber()));

    // The pointer passes through: no input region at all.
    for (const auto& s : shown) {
        // Starts at -1 so a failed query cannot pass as an empty region.
        int count = -1, ordering = 0;
        XRectangle* rectangles =
            XShapeGetRectangles(peer.get(), s.window->windowNumber(), ShapeInput, &count, &ordering);
        EXPECT_EQ(count, 0);
        if (rectangles) XFree(rectangles);
    }

    // Closing lets the pixels go.
    main->close();
    side.reset();
    EXPECT_EQ(sharedSegments(), segmentsBefore);
}

TEST_F(X11Windows, WithoutADesktopWindowOursGoToTheBottom) {
    Peer& peer = *peer_;
    const ::Window first = peer.makeWindow(0, 0, 200, 200);
    // Shown after the peer's window, yet lowest of all since there is no desktop window to sit
    // above.
    auto window = showSolid({0, 0, 100, 100}, 1, Color::rgb(1, 0, 0));
    ASSERT_TRUE(window);
    const auto stack = peer.stack();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.front(), window->windowNumber());
    EXPECT_NE(std::find(stack.begin(), stack.end(), first), stack.end());
}

TEST_P(X11Transfers, ExposedPartsAndNewlyPublishedTreesAreDrawnAgain) {
    Peer& peer = *peer_;
    const Rect frame{0, 0, 400, 300};
    // The 400 x 300 frame at the origin covers X pixels 0..399 by 780..1079 on the 1080-high main
    // display, so y 980 and 930 lie inside it.
    auto window = interface_->makeWindow(overlaySettings(frame, 1));
    ASSERT_TRUE(window);
    auto layer = solidLayer(frame, Color::rgb(1, 0, 0));
    window->setContentLayer(layer);
    window->orderFrontRegardless();
    window->display();
    ASSERT_TRUE(turnUntil(*interface_, [&] { return onScreen(*interface_, window->windowNumber()); }));
    // Gives the window a turn to draw before the first read.
    interface_->runRunLoop(Clock::now() + 20ms);
    ASSERT_EQ(peer.pixel(50, 1080 - 100), rgb(255, 0, 0));

    // Cover part of it and take the cover away: the server fills the part
    // with the background colour and asks for it to be drawn again.
    const ::Window cover = peer.makeWindow(0, 1080 - 200, 100, 100);
    XDestroyWindow(peer.get(), cover);
    // Read before any turn: the exposed part still shows the blue background, not the red layer.
    EXPECT_EQ(peer.pixel(50, 1080 - 150), rgb(0, 0, 255));
    EXPECT_TRUE(turnUntil(*interface_, [&] { return peer.pixel(50, 1080 - 150) == rgb(255, 0, 0); }));
    EXPECT_EQ(peer.pixel(350, 1080 - 250), rgb(255, 0, 0));

    // A new tree published for the layer is drawn in a turn.
    layer->setBackgroundColor(Color::rgb(0, 1, 0));
    plat::Transaction::flush();
    EXPECT_TRUE(turnUntil(*interface_, [&] { return peer.pixel(200, 1080 - 150) == rgb(0, 255, 0); }));
}

TEST_F(X11Windows, AFadeStepsTheOpacityAndUnmapsAtTheEnd) {
    Peer& peer = *peer_;
    auto window = showSolid({0, 0, 200, 200}, 1, Color::rgb(1, 0, 0));
    ASSERT_TRUE(window);
    const ::Window id = window->windowNumber();
    // 0xffffffff is full opacity in the property.
    EXPECT_EQ(peer.opacity(id), 0xffffffffu);

    constexpr double kDuration = 0.25;
    const auto before = Clock::now();
    interface_->animateAlpha({window.get()}, 0, kDuration);
    // Steps happen in turns only.
    EXPECT_EQ(peer.opacity(id), 0xffffffffu);
    std::vector<unsigned long> steps;
    // Samples about every 10 ms until 0.1 s past the duration, so the last step and the unmap are
    // caught.
    while (Clock::now() < before + std::chrono::duration<double>(kDuration + 0.1)) {
        interface_->runRunLoop(Clock::now() + 10ms);
        const auto now = Clock::now();
        const auto value = peer.opacity(id);
        ASSERT_TRUE(value);
        steps.push_back(*value);
        // The duration has not passed since the group started: still shown.
        if (now < before + std::chrono::duration<double>(kDuration)) {
            EXPECT_EQ(peer.mapState(id), IsViewable);
        }
    }
    // Opacity never rises, takes at least three values strictly between hidden and full, and ends
    // at 0 with the window unmapped.
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_LE(steps[i], steps[i - 1]);
    const auto between =
        std::count_if(steps.begin(), steps.end(), [](unsigned long v) { return v > 0 && v < 0xffffffffu; });
    EXPECT_GE(between, 3);
    EXPECT_EQ(steps.back(), 0u);
    EXPECT_EQ(peer.mapState(id), IsUnmapped);
    EXPECT_EQ(window->alphaValue(), 0);
    // Still a window, only off screen.
    EXPECT_TRUE(listed(*interface_, id));
    EXPECT_FALSE(onScreen(*interface_, id));
}

TEST_F(X11Windows, AlphaSetAtOnceOrToAPartialValue) {
    Peer& peer = *peer_;
    auto a = showSolid({0, 0, 200, 200}, 1, Color::rgb(1, 0, 0));
    auto b = showSolid({200, 0, 200, 200}, 1, Color::rgb(0, 1, 0));
    ASSERT_TRUE(a && b);
    // Duration 0: at once, without a turn.
    interface_->animateAlpha({a.get(), b.get()}, 0, 0);
    // Only the peer's own round trip: no interface turn runs between the call and the reads.
    XSync(peer.get(), False);
    for (ui::Window* w : {a.get(), b.get()}) {
        EXPECT_EQ(peer.opacity(w->windowNumber()), 0u);
        EXPECT_EQ(peer.mapState(w->windowNumber()), IsUnmapped);
    }
    // Back up, then half way: shown with half the opacity.
    a->setAlphaValue(1);
    EXPECT_TRUE(turnUntil(*interface_, [&] { return onScreen(*interface_, a->windowNumber()); }));
    // Half of 0xffffffff, 2147483647.5, reaches the property as 0x80000000; unlike 0, a partial
    // value keeps the window mapped.
    interface_->animateAlpha({a.get()}, 0.5, 0.05);
    interface_->runRunLoop(Clock::now() + 100ms);
    EXPECT_EQ(peer.opacity(a->windowNumber()), 0x80000000u);
    EXPECT_EQ(peer.mapState(a->windowNumber()), IsViewable);
}

TEST_F(X11Windows, ClosedAndReleasedWindowsLeaveTheListing) {
    auto closed = showSolid({0, 0, 100, 100}, 1, Color::rgb(1, 0, 0));
    auto released = showSolid({100, 0, 100, 100}, 1, Color::rgb(0, 1, 0));
    auto kept = showSolid({200, 0, 100, 100}, 1, Color::rgb(0, 0, 1));
    ASSERT_TRUE(closed && released && kept);
    const auto closedId = closed->windowNumber(), releasedId = released->windowNumber();
    const auto keptId = kept->windowNumber();

    closed->close();
    closed->close(); // twice is harmless
    // Releasing the object takes the window out of the listing as close() does.
    released.reset();
    EXPECT_FALSE(listed(*interface_, closedId));
    EXPECT_FALSE(listed(*interface_, releasedId));
    EXPECT_TRUE(onScreen(*interface_, keptId));
    // A closed window takes no more calls to the server.
    closed->orderFrontRegardless();
    closed->display();
    closed->setAlphaValue(0.5);
    EXPECT_FALSE(listed(*interface_, closedId));

    // The interface's end destroys the windows it made; their objects may
    // be released later.
    interface_.reset();
    const auto stack = peer_->stack();
    EXPECT_EQ(std::find(stack.begin(), stack.end(), keptId), stack.end());
    // Calls on a window whose interface is gone must not end the process.
    kept->display();
    kept.reset();
}

TEST_F(X11Windows, SettingsXCannotHoldMakeNoWindow) {
    const Rect ok{0, 0, 100, 100};
    const double nan = std::nan("");
    const struct {
        Rect frame;
        double scale;
    } cases[] = {
        {{0, 0, 0, 100}, 1},
        {{0, 0, 100, -1}, 1},
        {{nan, 0, 100, 100}, 1},
        {ok, 0},
        {ok, nan},
        {ok, 100},
        {{0, 0, 40000, 100}, 1},
        {{0, 0, 20000, 100}, 2},
        {{40000, 0, 100, 100}, 1},
    };
    // Each is rejected: zero or negative size, NaN origin or scale, scale 0 or 100, and a width or
    // origin of 40000 pixels, which 20000 points at scale 2 also reach.
    for (const auto& c : cases)
        EXPECT_FALSE(interface_->makeWindow(overlaySettings(c.frame, c.scale)))
            << c.frame.origin.x << " " << c.frame.size.width << " " << c.frame.size.height << " x" << c.scale;
    // The same call with a valid frame does make a window, so the rejections come from the
    // settings.
    EXPECT_TRUE(interface_->makeWindow(overlaySettings(ok, 1)));
}

TEST_F(X11Windows, PanelsAndAlertsAreShownWhileTheScriptAnswers) {
    // A single ok answer; every later panel finds the script used up.
    std::ofstream(machine_ / std::string(ui::kScriptFile))
        << R"({"openPanel": [{"response": "ok", "urls": ["file:///Users/user/Videos/"]}]})";
    std::vector<std::uint64_t> seen;
    // Called with each modal window's number while it is on screen, so its listing, title and
    // pixels can be checked there.
    interface_->setModalObserver([&](std::uint64_t id) {
        seen.push_back(id);
        EXPECT_TRUE(onScreen(*interface_, id));
        EXPECT_FALSE(peer_->title(id).empty());
        // The panel's light grey near its top left corner.
        for (const auto& info : interface_->windowList()) {
            if (info.number == id) {
                const std::uint32_t p =
                    peer_->pixel(int(info.bounds.origin.x) + 4, int(info.bounds.origin.y) + 4);
                EXPECT_NEAR(p >> 16, 237, 1);
                EXPECT_NEAR((p >> 8) & 0xff, 237, 1);
                EXPECT_NEAR(p & 0xff, 240, 1);
            }
        }
    });

    ui::OpenPanelOptions options;
    options.title = "Allow access";
    options.message = "Choose the folder";
    options.prompt = "Allow";
    options.directory = plat::machine::Url::fromFileSystemPath("/Users/user/Videos", true);
    const auto answer = interface_->runOpenPanel(options);
    EXPECT_EQ(answer.response, ui::ModalResponse::ok);
    ASSERT_EQ(answer.urls.size(), 1u);
    EXPECT_EQ(answer.urls[0].path, "/Users/user/Videos/");
    ASSERT_EQ(seen.size(), 1u);
    // Gone from the listing once runOpenPanel returns.
    EXPECT_FALSE(listed(*interface_, seen[0]));
    // Answers used up: cancel, still shown.
    EXPECT_EQ(interface_->runOpenPanel(options).response, ui::ModalResponse::cancel);
    interface_->runAlert({"Failed", "Details"});
    // The cancelled panel and the alert were shown too: three windows in all.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto id : seen)
        EXPECT_FALSE(listed(*interface_, id));

    // Logged as the scripted interface logs.
    std::ifstream log(machine_ / std::string(ui::kLogFile));
    std::vector<std::string> kinds;
    for (std::string line; std::getline(log, line);) {
        auto parsed = plat::json::parse(line);
        ASSERT_TRUE(parsed.ok()) << line;
        kinds.push_back(*plat::json::asString(*plat::json::member(*parsed, "kind")));
    }
    // One line per panel or alert, in call order, whether answered from the script or by default.
    EXPECT_EQ(kinds, (std::vector<std::string>{"openPanel", "openPanel", "alert"}));
}

// Sends a button press at a point of the window, or the window manager's
// request to close it.
void click(Peer& peer, ::Window window, int x, int y) {
    // A synthetic press at window-relative x, y with the first button; the flush sends it at once,
    // since the interface reads it while the panel runs.
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.window = window;
    event.xbutton.root = peer.root();
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(peer.get(), window, False, ButtonPressMask, &event);
    XFlush(peer.get());
}
void askToClose(Peer& peer, ::Window window) {
    // WM_PROTOCOLS carrying WM_DELETE_WINDOW in its first long is the close request a window
    // manager sends.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(peer.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(peer.get(), "WM_DELETE_WINDOW", False));
    XSendEvent(peer.get(), window, False, NoEventMask, &event);
    XFlush(peer.get());
}

TEST_F(X11Windows, APanelScriptedToAskWaitsForAClickOnItsButtons) {
    std::ofstream(machine_ / std::string(ui::kScriptFile)) << R"({"openPanel": [
        {"response": "click"}, {"response": "click", "urls": ["file:///Users/user/Other/"]},
        {"response": "click"}, {"response": "click"}]})";
    // The buttons of a panel at scale 1, in window pixels: the confirm
    // button rightmost, Cancel left of it.
    constexpr int kButtonY = 206, kConfirmX = 405, kCancelX = 285;
    std::size_t panel = 0;
    interface_->setModalObserver([&](std::uint64_t id) {
        // The count before the increment selects what this panel is sent; it ends at 5 because the
        // fifth panel is shown as well.
        switch (panel++) {
        case 0:
            click(*peer_, id, 5, 5); // not on a button: ignored
            click(*peer_, id, kConfirmX, kButtonY);
            break;
        case 1:
            click(*peer_, id, kConfirmX, kButtonY);
            break;
        case 2:
            click(*peer_, id, kCancelX, kButtonY);
            break;
        case 3:
            askToClose(*peer_, id);
            break;
        default:
            break; // no entry: answered at once
        }
    });
    ui::OpenPanelOptions options;
    options.title = "Allow access";
    options.prompt = "Allow";
    options.directory = plat::machine::Url::fromFileSystemPath("/Users/user/Videos", true);

    const auto first = interface_->runOpenPanel(options);
    EXPECT_EQ(first.response, ui::ModalResponse::ok);
    // Confirming with no scripted URLs answers with the panel's own directory.
    EXPECT_EQ(first.urls, std::vector<plat::machine::Url>{*options.directory});
    // A scripted URL is answered instead of the directory when confirmed.
    const auto second = interface_->runOpenPanel(options);
    EXPECT_EQ(second.response, ui::ModalResponse::ok);
    ASSERT_EQ(second.urls.size(), 1u);
    EXPECT_EQ(second.urls[0].path, "/Users/user/Other/");
    // Cancel button, close request, and a panel with no entry left each give the default answer.
    EXPECT_EQ(interface_->runOpenPanel(options), ui::OpenPanelAnswer{});
    EXPECT_EQ(interface_->runOpenPanel(options), ui::OpenPanelAnswer{});
    EXPECT_EQ(interface_->runOpenPanel(options), ui::OpenPanelAnswer{});
    EXPECT_EQ(panel, 5u);

    std::ifstream log(machine_ / std::string(ui::kLogFile));
    std::vector<std::string> responses;
    for (std::string line; std::getline(log, line);) {
        auto parsed = plat::json::parse(line);
        ASSERT_TRUE(parsed.ok()) << line;
        responses.push_back(*plat::json::asString(*plat::json::member(*parsed, "response")));
    }
    // A click answer is logged by its outcome, ok or cancel, never as click.
    EXPECT_EQ(responses, (std::vector<std::string>{"ok", "ok", "cancel", "cancel", "cancel"}));

    // The scripted interface, which shows nothing, cancels such an answer.
    ui::ScriptedUserInterface scripted;
    EXPECT_EQ(scripted.runOpenPanel(options), ui::OpenPanelAnswer{});
}

TEST(X11LostServer, LeavesNoWindowsAndNeverEndsTheProcess) {
    CANTOVELA_START_XVFB(xvfb);
    TempMachineRoot machine;
    writeMachine(machine);
    auto interface = ui::X11UserInterface::open(xvfb.name());
    ASSERT_TRUE(interface);
    auto window = interface->makeWindow(overlaySettings({0, 0, 100, 100}, 1));
    ASSERT_TRUE(window);
    window->setContentLayer(solidLayer({0, 0, 100, 100}, Color::rgb(1, 0, 0)));
    window->orderFrontRegardless();
    window->display();
    // Stops the server under an interface that still holds a shown window.
    xvfb.stop();

    // The loss shows at the next exchange with the server.
    EXPECT_TRUE(interface->windowList().empty());
    EXPECT_FALSE(interface->connected());
    EXPECT_FALSE(interface->makeWindow(overlaySettings({0, 0, 100, 100}, 1)));
    // Calls on the old window and a fade after the loss must neither throw nor end the process;
    // the test only has to reach its end.
    interface->animateAlpha({window.get()}, 0, 0.05);
    interface->runRunLoop(Clock::now() + 20ms);
    window->display();
    window->close();
    window.reset();
    interface.reset();
}

// current() in a fresh process: run this program again with one test and
// the environment the case needs.
int runChild(const std::vector<std::string>& environment) {
    // Drops this process's DISPLAY and GTEST_ entries, so the child sees only the display a case
    // passes and no inherited test setting overrides the filter below; all else is passed on.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
        env.push_back(entry);
    }
    // Case entries come last; "DISPLAY=" gives the child an empty display name.
    env.insert(env.end(), environment.begin(), environment.end());
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> args{self, "--gtest_filter=X11CurrentChild.DISABLED_Check",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null; its standard error is left as is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // Retried only when interrupted by a signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 0 means the child's test passed; a spawn failure or a child ended by a signal
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The DISABLED_ prefix keeps it out of ordinary runs; runChild runs it alone in a fresh process,
// where the first current() call makes the choice.
TEST(X11CurrentChild, DISABLED_Check) {
    const char* expected = std::getenv("CANTOVELA_UI_EXPECT");
    ASSERT_TRUE(expected);
    ui::UserInterface& chosen = ui::current();
    // Chosen once.
    EXPECT_EQ(&ui::current(), &chosen);
    if (std::string(expected) == "x11") {
        EXPECT_TRUE(dynamic_cast<ui::X11UserInterface*>(&chosen));
        EXPECT_TRUE(chosen.makeWindow(overlaySettings({0, 0, 100, 100}, 1)));
    } else {
        EXPECT_FALSE(dynamic_cast<ui::X11UserInterface*>(&chosen));
        EXPECT_TRUE(dynamic_cast<ui::ScriptedUserInterface*>(&chosen));
        EXPECT_FALSE(chosen.makeWindow(overlaySettings({0, 0, 100, 100}, 1)));
    }
    // An installed interface still wins.
    ui::RecordingUserInterface fake;
    {
        ui::ScopedUserInterface scope(fake);
        EXPECT_EQ(&ui::current(), &fake);
    }
    EXPECT_EQ(&ui::current(), &chosen);
}

// Four children, each a fresh process: the running server's display gives X11, while no DISPLAY,
// an empty one, and a display no server answers give the scripted interface.
TEST(X11CurrentInterface, ChosenFromDisplayWhenItsServerAnswers) {
    CANTOVELA_START_XVFB(xvfb);
    TempMachineRoot machine;
    writeMachine(machine);
    EXPECT_EQ(runChild({"CANTOVELA_UI_EXPECT=x11", "DISPLAY=" + xvfb.name()}), 0);
    EXPECT_EQ(runChild({"CANTOVELA_UI_EXPECT=scripted"}), 0);
    EXPECT_EQ(runChild({"CANTOVELA_UI_EXPECT=scripted", "DISPLAY="}), 0);
    EXPECT_EQ(runChild({"CANTOVELA_UI_EXPECT=scripted", "DISPLAY=:65000"}), 0);
}

} // namespace
