#pragma once
// Windows of the application: borderless windows on the displays, drawn from
// a layer tree, and the window server's listing.
//
// Coordinates: a window's content rectangle is in points, y up, in the
// screen space of plat::machine (the main display's frame at the origin).
// A display's pixels are its frame times its backing scale factor; the X11
// interface maps a rectangle to one X screen holding every display, y
// flipped against the main display.
//
// Windows are made and used on the main thread only, through the current
// UserInterface (ui.hpp): the scripted interface makes none, the X11
// interface (used when DISPLAY names a server that answers) makes real
// windows, and RecordingUserInterface records every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/layer.hpp"

namespace plat::ui {

// NSWindow animation behaviours.
enum class AnimationBehavior { defaultBehavior = 0, none = 2, documentWindow = 3, utilityWindow = 4, alertPanel = 5 };

// CGWindowLevelForKey(kCGDesktopWindowLevelKey).
inline constexpr int kDesktopWindowLevel = -2147483623;

// Collection behaviour bits (NSWindowCollectionBehavior).
inline constexpr std::uint64_t kCanJoinAllSpaces = 1 << 0;
inline constexpr std::uint64_t kStationary = 1 << 4;
inline constexpr std::uint64_t kIgnoresCycle = 1 << 6;

struct WindowSettings {
    Rect contentRect;                  // points, y up
    double backingScaleFactor = 1;     // pixels per point of the window's screen
    std::uint64_t styleMask = 0;       // 0: borderless
    bool buffered = true;              // NSBackingStoreBuffered
    bool deferred = false;
    bool releasedWhenClosed = false;
    bool ignoresMouseEvents = true;
    bool hidesOnDeactivate = false;
    AnimationBehavior animationBehavior = AnimationBehavior::none;
    std::uint64_t collectionBehavior = kCanJoinAllSpaces | kStationary | kIgnoresCycle;
    // Above kDesktopWindowLevel: stacked just above the desktop window.
    int level = kDesktopWindowLevel + 1;
    Color backgroundColor = Color::black();
    friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

class Window {
  public:
    virtual ~Window() = default;
    // The window server's number of the window (kCGWindowNumber).
    virtual std::uint64_t windowNumber() const = 0;
    // The content view's layer: the tree drawn over the background colour,
    // its bounds the content rectangle's size.
    virtual void setContentLayer(LayerRef root) = 0;
    virtual void orderFrontRegardless() = 0;
    // Draws the content layer's committed tree now.
    virtual void display() = 0;
    virtual double alphaValue() const = 0;
    virtual void setAlphaValue(double alpha) = 0;
    // Takes the window off screen; it stays usable until released.
    virtual void close() = 0;
};

// One entry of the window server's listing (CGWindowListCopyWindowInfo).
struct WindowInfo {
    std::uint64_t number = 0; // kCGWindowNumber
    bool onScreen = false;    // kCGWindowIsOnscreen
    Rect bounds;              // kCGWindowBounds, pixels
    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

using Deadline = std::chrono::steady_clock::time_point;

} // namespace plat::ui
