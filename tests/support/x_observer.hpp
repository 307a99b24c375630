#pragma once
// A test's own connection to an X server, to look at the windows others made
// and to make plain windows of its own.

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cantovela::testing {

class XObserver {
  public:
    explicit XObserver(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
    ~XObserver() {
        if (d_) XCloseDisplay(d_);
    }
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    bool ok() const { return d_ != nullptr; }
    ::Display* get() const { return d_; }
    ::Window root() const { return DefaultRootWindow(d_); }

    // A mapped override-redirect window of one colour (no window manager
    // here), typed as the desktop when asked.
    ::Window makeWindow(int x, int y, unsigned width, unsigned height, unsigned long rgb = 0x808080,
                        bool desktop = false) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;
        const ::Window w = XCreateWindow(d_, root(), x, y, width, height, 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        if (desktop) {
            const Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
            const Atom value = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
            XChangeProperty(d_, w, type, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }

    // Top-level windows, bottom to top.
    std::vector<::Window> stack() {
        XSync(d_, False);
        ::Window r = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::vector<::Window> out;
        if (XQueryTree(d_, root(), &r, &parent, &children, &count)) out.assign(children, children + count);
        if (children) XFree(children);
        return out;
    }

    // The window's map state; -1 when it does not exist.
    int mapState(::Window w) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d_, w, &attributes)) return -1;
        return attributes.map_state;
    }
    bool viewable(::Window w) { return mapState(w) == IsViewable; }

    // The 24-bit RGB of a screen pixel; 0xdeadbeef when it cannot be read.
    std::uint32_t rgbAt(int x, int y) {
        XSync(d_, False);
        XImage* image = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xdeadbeef;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(p & 0xffffff);
    }

  protected:
    ::Display* d_;
};

} // namespace cantovela::testing
