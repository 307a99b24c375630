// The transition overlay on a real X server (Xvfb): the posters are shown on
// their displays just above the desktop window, listed on screen, and gone
// after finish().

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/commands/wallpaper_transition.hpp"
#include "platform/ui/x11.hpp"
#include "support/xvfb.hpp"
#include "transition_fixture.hpp"

// Last: Xlib's macros (None, Status, ...) stay out of the headers above.
#include "support/forwarding_ui.hpp"
#include "support/x_observer.hpp"

namespace {

using cantovela::host_tool::WallpaperTransition;
using namespace cantovela::testing;
using namespace cantovela::testing::transition;
using Clock = std::chrono::steady_clock;

// An observer's own connection to the server.
class XView : public XObserver {
  public:
    using XObserver::XObserver;

    Rgba pixel(int x, int y) {
        const std::uint32_t p = rgbAt(x, y);
        if (p == 0xdeadbeef) return {-1, -1, -1, 0};
        return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                static_cast<int>(p & 0xff), 255};
    }
};

// Forwards to the X11 interface and counts the listings asked for.
class CountingInterface final : public ForwardingUserInterface {
  public:
    using ForwardingUserInterface::ForwardingUserInterface;
    std::vector<plat::ui::WindowInfo> windowList() override {
        ++listings;
        return ForwardingUserInterface::windowList();
    }
    int listings = 0;
};

std::ptrdiff_t place(const std::vector<::Window>& stack, std::uint64_t w) {
    const auto it = std::find(stack.begin(), stack.end(), static_cast<::Window>(w));
    return it == stack.end() ? -1 : it - stack.begin();
}

TEST(TransitionOverlayOnX11, TwoDisplaysShowTheirPostersAndLeaveNothingAfterFinish) {
    CANTOVELA_START_XVFB(xvfb, "1280x720x24");
    auto ui = plat::ui::X11UserInterface::open(xvfb.name());
    ASSERT_TRUE(ui);
    XView view(xvfb.name());
    ASSERT_TRUE(view.ok());

    // The agent's desktop window under everything, and another program's
    // window over the second display's lower right corner.
    const ::Window desktop = view.makeWindow(0, 0, 1280, 720, 0x404040, true);
    const ::Window other = view.makeWindow(560, 200, 80, 40, 0xffff00, false);

    // Display 0 at X (0, 0, 320, 240); display 1 at (320, 0, 320, 240).
    TransitionMachine m(screens(2, 320, 240, 1));
    m.writePng("red.png", kRed);
    m.writePng("blue.png", kBlue);
    m.writeManifest({{0, entry("red.png")}, {1, entry("blue.png", Background::Scaling::stretch)}});

    CountingInterface counting(*ui);
    auto overlay = std::make_unique<WallpaperTransition>(m.keys(2), m.directoryUrl(), counting);
    ASSERT_EQ(overlay->windows().size(), 2u);
    // Drawn at once and listed on screen within the first turns.
    EXPECT_GE(counting.listings, 1);
    EXPECT_LE(counting.listings, 3);

    const std::uint64_t numbers[] = {overlay->windows()[0]->windowNumber(),
                                     overlay->windows()[1]->windowNumber()};
    const std::vector<plat::ui::WindowInfo> listing = ui->windowList();
    const plat::Rect expectedBounds[] = {plat::Rect(0, 0, 320, 240), plat::Rect(320, 0, 320, 240)};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto it = std::find_if(listing.begin(), listing.end(),
                                     [&](const plat::ui::WindowInfo& w) { return w.number == numbers[i]; });
        ASSERT_NE(it, listing.end());
        EXPECT_TRUE(it->onScreen);
        EXPECT_EQ(it->bounds, expectedBounds[i]);
        EXPECT_TRUE(view.viewable(static_cast<::Window>(numbers[i])));
    }

    // Each display shows its colour; the other program's window stays on
    // top; outside the displays the desktop shows.
    EXPECT_TRUE(near(view.pixel(10, 10), kRed)) << view.pixel(10, 10);
    EXPECT_TRUE(near(view.pixel(310, 230), kRed)) << view.pixel(310, 230);
    EXPECT_TRUE(near(view.pixel(330, 10), kBlue)) << view.pixel(330, 10);
    EXPECT_TRUE(near(view.pixel(500, 120), kBlue)) << view.pixel(500, 120);
    EXPECT_TRUE(near(view.pixel(600, 220), Colour{255, 255, 0})) << view.pixel(600, 220);
    EXPECT_TRUE(near(view.pixel(900, 500), Colour{64, 64, 64})) << view.pixel(900, 500);

    // Just above the desktop, below the other window.
    const auto stack = view.stack();
    const auto desktopAt = place(stack, desktop), otherAt = place(stack, other);
    for (std::uint64_t n : numbers) {
        EXPECT_GT(place(stack, n), desktopAt);
        EXPECT_LT(place(stack, n), otherAt);
    }

    const auto fadeStart = Clock::now();
    overlay->finish();
    const double fade = seconds(Clock::now() - fadeStart);
    EXPECT_GE(fade, 0.2);
    EXPECT_LT(fade, 1.0);
    EXPECT_TRUE(overlay->windows().empty());

    // No overlay window remains: not listed on screen, not viewable, and the
    // desktop shows through again.
    for (const plat::ui::WindowInfo& w : ui->windowList())
        for (std::uint64_t n : numbers)
            if (w.number == n) {
                EXPECT_FALSE(w.onScreen) << n;
            }
    for (::Window w : view.stack()) {
        if (w == desktop || w == other) continue;
        EXPECT_FALSE(view.viewable(w)) << w;
    }
    EXPECT_TRUE(near(view.pixel(10, 10), Colour{64, 64, 64})) << view.pixel(10, 10);
    EXPECT_TRUE(near(view.pixel(330, 10), Colour{64, 64, 64})) << view.pixel(330, 10);
    overlay.reset();
}

// With Reduce Motion the windows go at once, 0.02 s after the group.
TEST(TransitionOverlayOnX11, ReduceMotionRemovesTheWindowsWithoutAFade) {
    CANTOVELA_START_XVFB(xvfb, "1280x720x24");
    auto ui = plat::ui::X11UserInterface::open(xvfb.name());
    ASSERT_TRUE(ui);
    XView view(xvfb.name());
    ASSERT_TRUE(view.ok());

    auto layout = screens(1, 320, 240, 1);
    layout.reduceMotion = true;
    TransitionMachine m(layout);
    m.writePng("green.png", kGreen);
    m.writeManifest({{0, entry("green.png")}});
    WallpaperTransition overlay(m.keys(1), m.directoryUrl(), *ui);
    ASSERT_EQ(overlay.windows().size(), 1u);
    const auto number = static_cast<::Window>(overlay.windows()[0]->windowNumber());
    EXPECT_TRUE(near(view.pixel(100, 100), kGreen)) << view.pixel(100, 100);

    const auto fadeStart = Clock::now();
    overlay.finish();
    const double fade = seconds(Clock::now() - fadeStart);
    EXPECT_GE(fade, 0.02);
    EXPECT_LT(fade, 0.19);
    const auto stack = view.stack();
    if (std::find(stack.begin(), stack.end(), number) != stack.end()) {
        EXPECT_FALSE(view.viewable(number));
    }
    EXPECT_FALSE(near(view.pixel(100, 100), kGreen)) << view.pixel(100, 100);
}

} // namespace
