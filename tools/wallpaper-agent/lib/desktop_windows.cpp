/*
 * Shows frames in X11 windows, one per display id. open() connects to the server that DISPLAY
 * names and installs an error handler that only counts protocol errors. place() creates a
 * desktop-typed window on its first call for a display and moves or resizes it after that. show()
 * turns premultiplied RGBA into 32-bit pixels laid out by the default visual's colour masks and
 * puts them into that window. Server owns the connection and closes it as the last member torn
 * down, after the destructor body has destroyed every window and flushed. pixels_ is reused across
 * show() calls as the image buffer.
 */
#include "wallpaper-agent/lib/desktop_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace cantovela::wallpaper_agent {

namespace {

// Number of X protocol errors reported since open() installed count_error.
std::atomic<unsigned long> protocol_errors{0};

// Returning 0 lets Xlib carry on; the default Xlib handler prints the error and exits the process.
int count_error(Display*, XErrorEvent*) {
    ++protocol_errors;
    return 0;
}

// The largest window side drawn.
constexpr std::uint32_t kMaxSide = 16384;

} // namespace

struct DesktopWindows::Server {
    ::Display* display = nullptr;
    ~Server() {
        if (display) XCloseDisplay(display);
    }
};

std::unique_ptr<DesktopWindows> DesktopWindows::open() {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY yields null without a connection attempt, and callers take null to
    // mean running without windows.
    if (!name || !*name) return nullptr;
    auto server = std::make_unique<Server>();
    server->display = XOpenDisplay(name);
    if (!server->display) return nullptr;
    // The handler is process-wide, so it is installed only once a connection exists.
    XSetErrorHandler(count_error);
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(server)));
}

DesktopWindows::DesktopWindows(std::unique_ptr<Server> server) : server_(std::move(server)) {}

DesktopWindows::~DesktopWindows() {
    // These requests still need the display, which server_ closes only after this body, when
    // members are destroyed.
    for (const auto& [id, window] : windows_)
        XDestroyWindow(server_->display, window);
    XFlush(server_->display);
}

void DesktopWindows::place(std::uint32_t display_id, int x, int y, std::uint32_t width,
                           std::uint32_t height) {
    // Sizes outside 1 to kMaxSide are ignored, so no window is made; a later show() then places
    // the window at 0, 0 with the frame's size.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return;
    ::Display* d = server_->display;
    // An existing window is only moved and resized; its title and type stay as set at creation.
    if (const auto found = windows_.find(display_id); found != windows_.end()) {
        XMoveResizeWindow(d, found->second, x, y, width, height);
        XFlush(d);
        return;
    }
    const int screen = DefaultScreen(d);
    const Window window = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, width, height, 0,
                                              BlackPixel(d, screen), BlackPixel(d, screen));
    const std::string title = "Wallpaper " + std::to_string(display_id);
    XStoreName(d, window, title.c_str());
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    // Format 32 with one element stores the single Atom; the desktop type asks EWMH window
    // managers to keep the window below the others.
    XChangeProperty(d, window, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktop), 1);
    // Placed where asked, not where a window manager would put it.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(d, window, &hints);
    XMapWindow(d, window);
    XFlush(d);
    windows_[display_id] = window;
}

bool DesktopWindows::show(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& rgba) {
    // The buffer must hold exactly four bytes per pixel: for example, 1920x1080 needs 8294400
    // bytes.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        rgba.size() != std::size_t{width} * height * 4)
        return false;
    if (!windows_.count(display_id)) place(display_id, 0, 0, width, height);
    const auto found = windows_.find(display_id);
    // Repeats the lookup because place() may have returned without creating a window.
    if (found == windows_.end()) return false;
    ::Display* d = server_->display;
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    // Only depths 24 and 32 use the 32-bit pixels that the loop below writes.
    if (depth != 24 && depth != 32) return false;
    // Premultiplied RGBA over black is the colour itself: 32-bit pixels with
    // the visual's masks (little-endian BGRX on the usual servers).
    pixels_.resize(rgba.size());
    const unsigned long red = visual->red_mask, green = visual->green_mask, blue = visual->blue_mask;
    // Finds the position of the mask's lowest set bit: 0xff0000 gives 16, 0xff00 gives 8 and 0xff
    // gives 0, so p[0] lands in bits 16 to 23. A zero mask gives 0.
    const auto shift = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    const int rs = shift(red), gs = shift(green), bs = shift(blue);
    auto* out = reinterpret_cast<std::uint32_t*>(pixels_.data());
    for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        // Alpha p[3] is dropped, and bits outside the three masks stay 0.
        out[i] = (std::uint32_t{p[0]} << rs) | (std::uint32_t{p[1]} << gs) | (std::uint32_t{p[2]} << bs);
    }
    XImage* image =
        XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                     reinterpret_cast<char*>(pixels_.data()), width, height, 32, static_cast<int>(width * 4));
    if (!image) return false;
    // Marks the image bytes as little-endian so that Xlib converts them when the server's byte
    // order differs.
    image->byte_order = LSBFirst;
    const GC gc = DefaultGC(d, screen);
    XPutImage(d, found->second, gc, image, 0, 0, 0, 0, width, height);
    // The pixels belong to this object, not to the image.
    image->data = nullptr;
    XDestroyImage(image);
    XFlush(d);
    return true;
}

// Empty until place() or show() has created the display's window.
std::optional<unsigned long> DesktopWindows::window(std::uint32_t display_id) const {
    const auto found = windows_.find(display_id);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
}

} // namespace cantovela::wallpaper_agent
