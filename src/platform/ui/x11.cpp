/*
 * Draws the interface's windows on an X server and shows panels and alerts as dialog windows. One
 * X11Connection holds the display, the visual's channel shifts and the interned atoms. It also
 * lists the live X11Window objects and the running alpha fades, and each window keeps it alive
 * through a shared pointer. A window renders its layer tree with a Compositor into RGBA bytes,
 * rewrites them in place into the visual's 32-bit pixels, and sends them by MIT-SHM or XPutImage.
 * runRunLoop handles events, steps fades and redraws changed trees, waiting on the connection's
 * socket in slices of at most 10 ms. X11Modal builds a dialog window, waits for it to become
 * viewable, then polls for a click inside one of its buttons.
 */
#include "platform/ui/x11.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/text.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/machine/machine.hpp"
#include "platform/lazy/lazy.hpp"

// After our own headers: Xlib defines macros (Bool, Status, None, ...).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>

namespace plat::ui {

namespace {

using Clock = std::chrono::steady_clock;

// X coordinates are 16-bit: positions signed, sizes unsigned and above 0.
constexpr double kMinPosition = -32768;
// placement() refuses a window whose rounded pixel position or size falls beyond these.
constexpr double kMaxPosition = 32767;
constexpr double kMaxSide = 32767;
// A backing scale above this, or one that is not positive and finite, also refuses the window.
constexpr double kMaxScale = 16;
// The most top-level windows listed, and the most looked through for the
// desktop window (with one level of children for a window manager's frame).
constexpr unsigned kMaxListed = 65536;
constexpr unsigned kMaxFrameChildren = 64;
// The longest wait for a panel window to come on screen.
constexpr auto kModalMapWait = std::chrono::seconds(1);
// The longest single wait of a run-loop turn, and the pace of the panel loops.
constexpr auto kSlice = std::chrono::milliseconds(10);
// Clicks kept for a panel between two looks.
constexpr std::size_t kMaxClicks = 64;

// Catches the protocol errors of the requests made on this thread while it
// lives (tells whether they failed).
struct ErrorTrap {
    ::Display* display;
    // Set by ignoreProtocolError for an error on this trap's display while the trap is on this
    // thread's chain. Errors arrive only when Xlib reads them, so a request must be synced before
    // this is read.
    bool failed = false;
    ErrorTrap* previous;
    // The innermost trap of this thread. Traps chain through previous: the constructor pushes and
    // the destructor pops, so traps must end in reverse order of making.
    static thread_local ErrorTrap* active;
    explicit ErrorTrap(::Display* d) : display(d), previous(active) { active = this; }
    ~ErrorTrap() { active = previous; }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
};
thread_local ErrorTrap* ErrorTrap::active = nullptr;

// Protocol errors (a window gone between a listing and a query) are
// answered by the failing call's status or an ErrorTrap; the default handler
// would exit.
int ignoreProtocolError(::Display* display, XErrorEvent*) {
    // Marks every trap on this thread's chain for the failing display, not only the innermost.
    // With no trap, the error is dropped and only the call's own status tells.
    for (ErrorTrap* trap = ErrorTrap::active; trap; trap = trap->previous)
        if (trap->display == display) trap->failed = true;
    return 0;
}
// A lost connection is noted by the display's exit handler (below); the
// default handler would print and exit.
int quietIoError(::Display*) {
    // Returning hands control back to Xlib, which then calls the per-display exit handler set in
    // open().
    return 0;
}

unsigned maskShift(unsigned long mask) {
    // The index of the mask's lowest set bit, or 0 for an empty mask. Example: 0xff0000 gives 16.
    return mask ? static_cast<unsigned>(std::countr_zero(mask)) : 0;
}
bool isByteMask(unsigned long mask) {
    // True when the mask is one run of exactly eight bits. Example: 0xff00 shifts to 0xff and
    // passes; 0x3ff does not.
    return mask && (mask >> maskShift(mask)) == 0xff;
}

std::uint8_t unitByte(double v) {
    // Clamps to 0...1 and rounds to one of 256 levels. Example: 0.5 gives 128.
    return static_cast<std::uint8_t>(std::lround(clampUnit(v) * 255));
}

} // namespace

class X11Window;

// One connection to the server, shared by the interface and its windows; the
// last holder closes it.
struct X11Connection {
    ::Display* display = nullptr;
    int screen = 0;
    ::Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    // The bit position of each channel in a pixel; open() replaces these defaults with the shifts
    // of the visual's masks.
    unsigned redShift = 16, greenShift = 8, blueShift = 0;
    bool hasShape = false;
    bool hasShm = false; // MIT-SHM, and allowed
    // Set by the exit handler when the connection is lost. From then on usable() is false, and
    // every request is skipped.
    bool broken = false;
    Atom windowType = 0, desktopType = 0, dialogType = 0, opacity = 0, netName = 0, utf8 = 0, protocols = 0,
         deleteWindow = 0;

    // One linear alpha fade of one window, from `from` to `to` over duration seconds after start.
    // A window has at most one, because a new fade or setAlphaValue removes the old one.
    struct Animation {
        X11Window* window = nullptr;
        double from = 1;
        double to = 0;
        Clock::time_point start;
        double duration = 0;
    };
    // Kept current by X11Window's constructor and destructor; events reach a window through this
    // list by its X id.
    std::vector<X11Window*> windows; // live, in order of making
    std::vector<Animation> animations;

    // Runs once the interface and every window have let go, so no window outlives the display it
    // uses.
    ~X11Connection() {
        if (!display) return;
        if (gc) XFreeGC(display, gc);
        XCloseDisplay(display);
    }
    bool usable() const { return display && !broken; }

    std::uint32_t pixel(const Color& color) const {
        const Color c = color.clamped();
        // The colour is premultiplied by its alpha, as if drawn over black. Example: red at alpha
        // 0.5 gives a red byte of 128 and the other channels 0, each shifted into place.
        return (std::uint32_t{unitByte(c.red * c.alpha)} << redShift) |
               (std::uint32_t{unitByte(c.green * c.alpha)} << greenShift) |
               (std::uint32_t{unitByte(c.blue * c.alpha)} << blueShift);
    }

    X11Window* find(::Window id) const;
    void removeAnimations(const X11Window* window) {
        std::erase_if(animations, [window](const Animation& a) { return a.window == window; });
    }
    void handleEvents();
    void stepAnimations(Clock::time_point now);
    void redrawChanged();
    // The top-level window holding the topmost desktop window; 0 for none.
    ::Window desktopWindow();
    bool isDesktop(::Window window);
};

namespace {

void lostConnection(::Display*, void* data) {
    // Registered per display with its connection as data. The connection outlives its display,
    // since its destructor closes it.
    static_cast<X11Connection*>(data)->broken = true;
}

} // namespace

// How a window is made beyond its settings.
struct X11WindowKind {
    // The default kind is the background window of makeWindow: not managed by a window manager,
    // stacked just above the desktop, untitled, and deaf to clicks.
    bool overrideRedirect = true;
    bool aboveDesktop = true; // else left where mapping puts it (on top)
    std::string title;        // WM_NAME and _NET_WM_NAME when not empty
    bool dialog = false;      // _NET_WM_WINDOW_TYPE_DIALOG
    bool clickable = false;   // button presses and the window manager's close
};

// An X window drawn from a layer tree. Its pixel size is fixed when it is made, and its pixels are
// made at the first display and kept to answer exposures. It is mapped only while ordered front,
// not closed, and above alpha 0.
class X11Window final : public Window {
  public:
    X11Window(std::shared_ptr<X11Connection> connection, ::Window id, const WindowSettings& settings,
              const X11WindowKind& kind, std::size_t width, std::size_t height)
        : c_(std::move(connection)), id_(id), settings_(settings), kind_(kind), width_(width),
          height_(height) {
        // Registering lets events and fades find the window; the destructor closes it before
        // unregistering.
        c_->windows.push_back(this);
    }
    ~X11Window() override {
        close();
        std::erase(c_->windows, this);
    }
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    std::uint64_t windowNumber() const override { return id_; }
    void setContentLayer(LayerRef root) override { layer_ = std::move(root); }
    void orderFrontRegardless() override {
        // A closed window stays closed. A window kept above the desktop is restacked just above
        // the top-level that holds the desktop window, or to the bottom when there is none; any
        // other window goes to the top.
        if (closed_) return;
        orderedFront_ = true;
        updateMapping();
        if (!c_->usable()) return;
        if (kind_.aboveDesktop) {
            if (const ::Window desktop = c_->desktopWindow()) {
                XWindowChanges changes{};
                changes.sibling = desktop;
                changes.stack_mode = Above;
                XConfigureWindow(c_->display, id_, CWSibling | CWStackMode, &changes);
            } else {
                XLowerWindow(c_->display, id_);
            }
        } else {
            XRaiseWindow(c_->display, id_);
        }
        XFlush(c_->display);
    }
    void display() override {
        if (closed_ || !c_->usable()) return;
        // Draws the whole tree and sends every pixel, not only the changed ones.
        render();
        put(0, 0, width_, height_);
        XFlush(c_->display);
    }
    double alphaValue() const override { return alpha_; }
    void setAlphaValue(double alpha) override {
        // Cancels a running fade first, so the value set here stands.
        c_->removeAnimations(this);
        applyAlpha(alpha);
    }
    void close() override {
        // Pixels are let go even after the server is lost, but the X window is destroyed only
        // while the connection is usable. The object stays usable and listed until it is
        // destroyed.
        if (closed_) return;
        closed_ = true;
        c_->removeAnimations(this);
        releasePixels();
        if (!c_->usable()) return;
        XDestroyWindow(c_->display, id_);
        XFlush(c_->display);
    }

    bool isClosed() const { return closed_; }
    bool shares(const X11Connection* connection) const { return c_.get() == connection; }
    // Sets the alpha now (0...1) and maps or unmaps the window for it.
    void applyAlpha(double alpha) {
        alpha = clampUnit(alpha);
        // A closed window keeps the value for alphaValue() but sends nothing to the server.
        if (closed_) {
            alpha_ = alpha;
            return;
        }
        // Example: alpha 0.5 gives an opacity of 2147483648 (0xffffffff times 0.5, rounded). The
        // property is sent only when this number changes.
        const auto value = static_cast<unsigned long>(std::llround(alpha * 0xffffffffu));
        if (!opacitySet_ || value != opacity_) {
            opacity_ = value;
            opacitySet_ = true;
            if (c_->usable())
                XChangeProperty(c_->display, id_, c_->opacity, XA_CARDINAL, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&opacity_), 1);
        }
        alpha_ = alpha;
        // Alpha 0 unmaps the window, and any higher value maps it again if it has been ordered
        // front.
        updateMapping();
        if (c_->usable()) XFlush(c_->display);
    }
    void exposed(int x, int y, int width, int height) {
        // Exposed areas are resent from the last drawing, clipped to the window. Before the first
        // drawing there is nothing to send, and the background pixel shows.
        if (closed_ || !pixels_ || x < 0 || y < 0 || width <= 0 || height <= 0) return;
        const auto left = static_cast<std::size_t>(x), top = static_cast<std::size_t>(y);
        if (left >= width_ || top >= height_) return;
        put(left, top, std::min<std::size_t>(width, width_ - left),
            std::min<std::size_t>(height, height_ - top));
    }
    struct Click {
        int x = 0, y = 0;
    };
    void clicked(int x, int y) {
        // Clicks beyond kMaxClicks that have not been taken are dropped.
        if (clicks_.size() < kMaxClicks) clicks_.push_back({x, y});
    }
    std::optional<Click> takeClick() {
        if (clicks_.empty()) return std::nullopt;
        const Click click = clicks_.front();
        clicks_.erase(clicks_.begin());
        return click;
    }
    void requestClose() { closeRequested_ = true; }
    // A closed window counts as asked to close, so a panel loop ends either way.
    bool closeRequested() const { return closeRequested_ || closed_; }
    // Draws again when the layer published a tree other than the one drawn.
    void redrawIfChanged() {
        // Trees are compared by reference, so only a commit that publishes a new tree causes a
        // full redraw. A window never displayed, or whose layer was never committed, is not
        // redrawn here.
        if (closed_ || !pixels_ || !layer_) return;
        if (layer_->committedTree() != drawnTree_) display();
    }

  private:
    void updateMapping() {
        // mapped_ records what was asked of the server, so each change sends one map or unmap
        // request, and none while the connection is down.
        const bool shown = orderedFront_ && !closed_ && alpha_ > 0;
        if (shown == mapped_ || !c_->usable()) return;
        mapped_ = shown;
        if (shown)
            XMapWindow(c_->display, id_);
        else
            XUnmapWindow(c_->display, id_);
    }

    // The pixel store: a shared-memory image when the server takes one, else
    // memory of ours sent with XPutImage. False when there is none.
    bool preparePixels() {
        if (pixels_) {
            // The server may still be reading the shared pixels.
            if (shm_.shmaddr && c_->usable()) XSync(c_->display, False);
            return true;
        }
        if (!c_->usable()) return false;
        // Shared memory is tried first. Without it, ownPixels_ holds one 32-bit word per pixel.
        if (c_->hasShm) attachSharedPixels();
        if (!pixels_) {
            ownPixels_.resize(width_ * height_);
            pixels_ = ownPixels_.data();
        }
        image_ = shm_.shmaddr
                     ? XShmCreateImage(c_->display, c_->visual, static_cast<unsigned>(c_->depth), ZPixmap,
                                       reinterpret_cast<char*>(pixels_), &shm_, static_cast<unsigned>(width_),
                                       static_cast<unsigned>(height_))
                     : XCreateImage(c_->display, c_->visual, static_cast<unsigned>(c_->depth), ZPixmap, 0,
                                    reinterpret_cast<char*>(pixels_), static_cast<unsigned>(width_),
                                    static_cast<unsigned>(height_), 32, static_cast<int>(width_ * 4));
        // render() and put() assume rows of exactly width times 4 bytes of 32-bit pixels, so an
        // image in any other layout is dropped and nothing is drawn.
        if (!image_ || image_->bytes_per_line != static_cast<int>(width_ * 4) ||
            image_->bits_per_pixel != 32) {
            releasePixels();
            return false;
        }
        // Pixels are written as native 32-bit words, so the image declares the host's byte order
        // and Xlib converts for the server when they differ.
        image_->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
        return true;
    }

    void attachSharedPixels() {
        // Makes a private segment of width*height*4 bytes and attaches it here and on the server.
        // The server's attach is checked by syncing under an ErrorTrap, because a failure comes
        // back later as a protocol error.
        const std::size_t bytes = width_ * height_ * 4;
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return;
        void* address = ::shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return;
        }
        shm_.shmid = id;
        shm_.shmaddr = static_cast<char*>(address);
        shm_.readOnly = True;
        bool attached = false;
        {
            ErrorTrap trap(c_->display);
            attached = XShmAttach(c_->display, &shm_) && (XSync(c_->display, False), !trap.failed);
        }
        // Gone once both sides detach; nothing is left behind after a crash.
        ::shmctl(id, IPC_RMID, nullptr);
        // On failure the segment is detached here and pixels_ stays null, so preparePixels uses
        // ownPixels_ instead.
        if (!attached || !c_->usable()) {
            ::shmdt(address);
            shm_ = {};
            return;
        }
        pixels_ = reinterpret_cast<std::uint32_t*>(address);
    }

    void releasePixels() {
        // The image is destroyed first. The server then detaches and syncs before this side
        // detaches, so the server has finished with the segment before it is unmapped here.
        if (image_) {
            // The pixels are not the image's to free.
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
        if (shm_.shmaddr) {
            if (c_->usable()) {
                XShmDetach(c_->display, &shm_);
                XSync(c_->display, False);
            }
            ::shmdt(shm_.shmaddr);
            shm_ = {};
        }
        pixels_ = nullptr;
        ownPixels_ = {};
    }

    void render() {
        // The flush makes committedTree() current before it is read.
        Transaction::flush();
        LayerNodeRef tree;
        if (layer_) {
            tree = layer_->committedTree();
            // A layer never committed is drawn as it stands.
            if (!tree) tree = layer_->modelTree();
        }
        // This records the committed tree even when the model tree was drawn, so a later first
        // commit counts as a change.
        drawnTree_ = layer_ ? layer_->committedTree() : nullptr;
        if (!preparePixels()) return;
        const std::size_t count = width_ * height_;
        // Drawn as RGBA bytes into the pixels, then turned into the visual's
        // layout in place.
        auto* bytes = reinterpret_cast<std::uint8_t*>(pixels_);
        RenderOptions options;
        options.clearColor = settings_.backgroundColor;
        if (!compositor_
                 .render(tree, settings_.backingScaleFactor, PixelBuffer{bytes, width_, height_, width_ * 4},
                         options)
                 .ok()) {
            // When the compositor fails, the window is filled with its background colour instead
            // of a partial frame.
            std::fill(pixels_, pixels_ + count, c_->pixel(settings_.backgroundColor));
            return;
        }
        // Premultiplied RGBA over black is the colour itself.
        const unsigned rs = c_->redShift, gs = c_->greenShift, bs = c_->blueShift;
        // Alpha is dropped, and each channel is moved to the visual's shift. Example with shifts
        // 16, 8, 0: bytes 255, 128, 0 give 0xff8000.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = bytes + i * 4;
            pixels_[i] =
                (std::uint32_t{p[0]} << rs) | (std::uint32_t{p[1]} << gs) | (std::uint32_t{p[2]} << bs);
        }
    }

    void put(std::size_t x, std::size_t y, std::size_t width, std::size_t height) {
        if (!image_ || !c_->usable()) return;
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
        // The rectangle keeps the same position in the image and in the window; the shared-memory
        // put asks for no completion event.
        if (shm_.shmaddr)
            XShmPutImage(c_->display, id_, c_->gc, image_, ix, iy, ix, iy, w, h, False);
        else
            XPutImage(c_->display, id_, c_->gc, image_, ix, iy, ix, iy, w, h);
    }

    std::shared_ptr<X11Connection> c_;
    const ::Window id_;
    const WindowSettings settings_;
    const X11WindowKind kind_;
    const std::size_t width_, height_;
    LayerRef layer_;
    LayerNodeRef drawnTree_;
    Compositor compositor_;
    // The last drawing, in the visual's layout: in shared memory (shm_) or
    // in ownPixels_.
    std::uint32_t* pixels_ = nullptr;
    std::vector<std::uint32_t> ownPixels_;
    // Zeroed when no segment is attached, and shmaddr is the flag the other members test.
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    double alpha_ = 1;
    // The last opacity value sent; opacitySet_ tells whether one has been sent yet.
    unsigned long opacity_ = 0;
    bool opacitySet_ = false;
    bool orderedFront_ = false;
    bool mapped_ = false;       // asked to be mapped
    std::vector<Click> clicks_; // not yet taken, oldest first
    bool closeRequested_ = false;
    bool closed_ = false;
};

X11Window* X11Connection::find(::Window id) const {
    // A linear search over the live windows; another client's window id gives null.
    for (X11Window* window : windows)
        if (window->windowNumber() == id) return window;
    return nullptr;
}

void X11Connection::handleEvents() {
    if (!usable()) return;
    // XPending reads without blocking, so only events that have already arrived are handled, and
    // the loop stops mid-queue when the connection breaks. Only button-1 presses count as clicks.
    // WM_DELETE_WINDOW marks a window as asked to close without closing it.
    while (!broken && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose) {
            if (X11Window* window = find(event.xexpose.window))
                window->exposed(event.xexpose.x, event.xexpose.y, event.xexpose.width, event.xexpose.height);
        } else if (event.type == ButtonPress && event.xbutton.button == Button1) {
            if (X11Window* window = find(event.xbutton.window))
                window->clicked(event.xbutton.x, event.xbutton.y);
        } else if (event.type == ClientMessage && event.xclient.message_type == protocols &&
                   event.xclient.format == 32 && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            if (X11Window* window = find(event.xclient.window)) window->requestClose();
        }
    }
}

void X11Connection::stepAnimations(Clock::time_point now) {
    // Copied: a step may end an animation.
    const std::vector<Animation> running = animations;
    for (const Animation& a : running) {
        // Example: a fade from 1 to 0 over 0.2 s, stepped 0.05 s after its start, sets alpha 0.75.
        // At or past 0.2 s it sets exactly 0 and is removed. animateAlpha applies non-positive
        // durations at once, so none reach this division.
        const double elapsed = std::chrono::duration<double>(now - a.start).count();
        const double t = std::clamp(elapsed / a.duration, 0.0, 1.0);
        a.window->applyAlpha(t >= 1 ? a.to : a.from + (a.to - a.from) * t);
        if (t >= 1) removeAnimations(a.window);
    }
}

void X11Connection::redrawChanged() {
    for (X11Window* window : std::vector<X11Window*>(windows))
        window->redrawIfChanged();
}

bool X11Connection::isDesktop(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 32 atoms of _NET_WM_WINDOW_TYPE; a failed read or a missing property counts as
    // not the desktop. For format 32, Xlib returns each item as a long, which is why the data is
    // read as unsigned long.
    if (XGetWindowProperty(display, window, windowType, 0, 32, False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success)
        return false;
    bool desktop = false;
    if (data && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !desktop; ++i)
            desktop = atoms[i] == desktopType;
    }
    if (data) XFree(data);
    return desktop;
}

::Window X11Connection::desktopWindow() {
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // The root's children come bottom to top. Each top-level that is not a desktop window itself
    // has up to kMaxFrameChildren of its children checked.
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
    ::Window found = 0;
    // Bottom to top: the last match is the topmost.
    for (unsigned i = 0; i < count && i < kMaxListed; ++i) {
        const ::Window top = children[i];
        // Our own windows are skipped, so a window kept above the desktop is never taken for the
        // desktop.
        if (find(top)) continue;
        bool desktop = isDesktop(top);
        if (!desktop) {
            // A window manager's frame holds the client one level down.
            ::Window* inner = nullptr;
            unsigned innerCount = 0;
            if (XQueryTree(display, top, &rootReturn, &parent, &inner, &innerCount)) {
                for (unsigned j = 0; j < innerCount && j < kMaxFrameChildren && !desktop; ++j)
                    desktop = isDesktop(inner[j]);
                if (inner) XFree(inner);
            }
        }
        if (desktop) found = top;
    }
    if (children) XFree(children);
    return found;
}

Rect xPixelRect(const Rect& frame, double scale, const Rect& mainFrame) {
    // Maps points with y up to X pixels with y down, measured from the main display's top.
    // Example: main frame 0,0,1440x900 at scale 2, and a frame at y 800 with height 100, gives
    // pixel y (900 - 900) * 2 = 0 and height 200.
    const double mainTop = mainFrame.origin.y + mainFrame.size.height;
    return Rect{frame.origin.x * scale, (mainTop - (frame.origin.y + frame.size.height)) * scale,
                frame.size.width * scale, frame.size.height * scale};
}

namespace {

// The main display's frame in points and its scale; without one, the X
// screen at scale 1.
struct MainDisplay {
    Rect frame;
    double scale = 1;
};
MainDisplay mainDisplay(const X11Connection& c) {
    auto main = machine::mainScreen();
    // When the machine gives no main screen, the X screen's size is used at scale 1.
    if (!main || !*main)
        return {
            Rect{0, 0, double(DisplayWidth(c.display, c.screen)), double(DisplayHeight(c.display, c.screen))},
            1};
    const machine::Rect& f = (*main)->frame;
    return {Rect{f.x, f.y, f.width, f.height}, (*main)->scale};
}

bool finitePositive(double v) {
    return std::isfinite(v) && v > 0;
}

// The window's pixel rectangle when X can hold it.
std::optional<Rect> placement(const X11Connection& c, const WindowSettings& settings) {
    const Rect& content = settings.contentRect;
    const double scale = settings.backingScaleFactor;
    // Refuses origins that are not finite, sizes that are not positive and finite, and scales
    // outside (0, kMaxScale]. After rounding, a side that rounds to 0 becomes 1 pixel; for
    // example, width 0.2 at scale 1 gives 1.
    if (!finitePositive(scale) || scale > kMaxScale || !finitePositive(content.size.width) ||
        !finitePositive(content.size.height) || !std::isfinite(content.origin.x) ||
        !std::isfinite(content.origin.y))
        return std::nullopt;
    Rect r = xPixelRect(content, scale, mainDisplay(c).frame);
    r = Rect{std::round(r.origin.x), std::round(r.origin.y), std::max(1.0, std::round(r.size.width)),
             std::max(1.0, std::round(r.size.height))};
    if (r.origin.x < kMinPosition || r.origin.x > kMaxPosition || r.origin.y < kMinPosition ||
        r.origin.y > kMaxPosition || r.size.width > kMaxSide || r.size.height > kMaxSide)
        return std::nullopt;
    return r;
}

std::unique_ptr<X11Window> createWindow(const std::shared_ptr<X11Connection>& c,
                                        const WindowSettings& settings, const X11WindowKind& kind,
                                        bool passThrough) {
    // Null when the connection is down, the placement is refused or XCreateWindow gives no id.
    if (!c->usable()) return nullptr;
    const auto place = placement(*c, settings);
    if (!place) return nullptr;
    XSetWindowAttributes attributes{};
    // override_redirect keeps a window manager from framing, moving or restacking the window.
    attributes.override_redirect = kind.overrideRedirect ? True : False;
    attributes.background_pixel = c->pixel(settings.backgroundColor);
    attributes.border_pixel = 0;
    attributes.event_mask = ExposureMask | (kind.clickable ? ButtonPressMask : 0);
    const ::Window id = XCreateWindow(
        c->display, c->root, static_cast<int>(place->origin.x), static_cast<int>(place->origin.y),
        static_cast<unsigned>(place->size.width), static_cast<unsigned>(place->size.height), 0, c->depth,
        InputOutput, c->visual, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    if (!id) return nullptr;
    // An empty input shape lets mouse events pass to the windows below; without the SHAPE
    // extension, the window receives them.
    if (passThrough && c->hasShape)
        XShapeCombineRectangles(c->display, id, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (!kind.title.empty()) {
        XStoreName(c->display, id, kind.title.c_str());
        XChangeProperty(c->display, id, c->netName, c->utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kind.title.data()),
                        static_cast<int>(std::min<std::size_t>(kind.title.size(), 4096)));
    }
    // With WM_DELETE_WINDOW registered, a window manager's close arrives as a ClientMessage that
    // handleEvents turns into a close request.
    if (kind.clickable) XSetWMProtocols(c->display, id, &c->deleteWindow, 1);
    if (kind.dialog)
        XChangeProperty(c->display, id, c->windowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&c->dialogType), 1);
    if (!kind.overrideRedirect) {
        // Placed where asked, not where a window manager would put it.
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = static_cast<int>(place->origin.x);
        hints.y = static_cast<int>(place->origin.y);
        hints.width = static_cast<int>(place->size.width);
        hints.height = static_cast<int>(place->size.height);
        XSetWMNormalHints(c->display, id, &hints);
    }
    auto window =
        std::make_unique<X11Window>(c, id, settings, kind, static_cast<std::size_t>(place->size.width),
                                    static_cast<std::size_t>(place->size.height));
    // Sets the opacity property at full alpha. The window stays unmapped until it is ordered
    // front.
    window->applyAlpha(1);
    return window;
}

std::shared_ptr<TextLayer> textLayer(const std::string& text, double size, FontWeight weight, Color color,
                                     Rect frame, TextAlignment alignment = TextAlignment::left) {
    // Wrapped text, truncated at its end when it overflows the frame; the frame is in points, y
    // up.
    auto layer = TextLayer::make();
    layer->setString(text);
    layer->setFont(Font::system(size, weight));
    layer->setFontSize(size);
    layer->setForegroundColor(color);
    layer->setAlignment(alignment);
    layer->setWrapped(true);
    layer->setTruncationMode(TruncationMode::end);
    layer->setFrame(frame);
    return layer;
}

} // namespace

X11UserInterface::X11UserInterface(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

X11UserInterface::~X11UserInterface() {
    X11Connection& c = *connection_;
    // Closes every window still open, working on a copy of the list, and drops fades. The window
    // objects stay valid, and the connection lives while they hold it. The sync makes the destroys
    // reach the server before returning.
    for (X11Window* window : std::vector<X11Window*>(c.windows))
        window->close();
    c.animations.clear();
    if (c.usable()) XSync(c.display, False);
}

std::unique_ptr<X11UserInterface> X11UserInterface::open(const std::string& displayName,
                                                         const X11Options& options) {
    // Needs the lazily loaded ui and graphics libraries. Without them, or with an empty name,
    // there is no X11 interface.
    if (displayName.empty() || !lazy::load({lazy::Library::ui, lazy::Library::graphics})) return nullptr;
    static std::once_flag handlers;
    // Xlib's error handlers are process-wide, so they are installed once for every connection.
    std::call_once(handlers, [] {
        XSetErrorHandler(ignoreProtocolError);
        XSetIOErrorHandler(quietIoError);
    });
    auto c = std::make_shared<X11Connection>();
    c->display = XOpenDisplay(displayName.c_str());
    if (!c->display) return nullptr;
    // Registered right after opening, so a connection lost during setup is marked broken and
    // caught by the check before returning.
    XSetIOErrorExitHandler(c->display, lostConnection, c.get());
    c->screen = DefaultScreen(c->display);
    c->root = RootWindow(c->display, c->screen);
    c->visual = DefaultVisual(c->display, c->screen);
    c->depth = DefaultDepth(c->display, c->screen);
    // Only TrueColor visuals of depth 24 or 32 with 8-bit channels are taken, because render()
    // writes 8 bits per channel into 32-bit words.
    if (!c->visual || c->visual->c_class != TrueColor || (c->depth != 24 && c->depth != 32) ||
        !isByteMask(c->visual->red_mask) || !isByteMask(c->visual->green_mask) ||
        !isByteMask(c->visual->blue_mask))
        return nullptr;
    int formats = 0;
    bool thirtyTwoBits = false;
    // The depth must be stored in 32 bits per pixel; the last listed format for that depth
    // decides.
    if (XPixmapFormatValues* list = XListPixmapFormats(c->display, &formats)) {
        for (int i = 0; i < formats; ++i)
            if (list[i].depth == c->depth) thirtyTwoBits = list[i].bits_per_pixel == 32;
        XFree(list);
    }
    if (!thirtyTwoBits) return nullptr;
    c->redShift = maskShift(c->visual->red_mask);
    c->greenShift = maskShift(c->visual->green_mask);
    c->blueShift = maskShift(c->visual->blue_mask);
    int shapeEvent = 0, shapeError = 0;
    c->hasShape = XShapeQueryExtension(c->display, &shapeEvent, &shapeError);
    // Shared memory needs both the caller's permission and the server's extension.
    c->hasShm = options.sharedMemory && XShmQueryExtension(c->display);
    c->gc = XCreateGC(c->display, c->root, 0, nullptr);
    c->windowType = XInternAtom(c->display, "_NET_WM_WINDOW_TYPE", False);
    c->desktopType = XInternAtom(c->display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    c->dialogType = XInternAtom(c->display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    c->opacity = XInternAtom(c->display, "_NET_WM_WINDOW_OPACITY", False);
    c->netName = XInternAtom(c->display, "_NET_WM_NAME", False);
    c->utf8 = XInternAtom(c->display, "UTF8_STRING", False);
    c->protocols = XInternAtom(c->display, "WM_PROTOCOLS", False);
    c->deleteWindow = XInternAtom(c->display, "WM_DELETE_WINDOW", False);
    if (c->broken || !c->gc) return nullptr;
    return std::unique_ptr<X11UserInterface>(new X11UserInterface(std::move(c)));
}

bool X11UserInterface::connected() const {
    return connection_->usable();
}

void X11UserInterface::setModalObserver(std::function<void(std::uint64_t)> observer) {
    modalObserver_ = std::move(observer);
}

void X11UserInterface::finishLaunching() {
    if (connection_->usable()) XSync(connection_->display, False);
}

std::unique_ptr<Window> X11UserInterface::makeWindow(const WindowSettings& settings) {
    // A window that ignores mouse events gets an empty input shape.
    return createWindow(connection_, settings, X11WindowKind{}, settings.ignoresMouseEvents);
}

std::vector<WindowInfo> X11UserInterface::windowList() {
    std::vector<WindowInfo> listing;
    X11Connection& c = *connection_;
    if (!c.usable()) return listing;
    // The flush sends our pending maps and moves first, so the query sees them.
    XFlush(c.display);
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(c.display, c.root, &rootReturn, &parent, &children, &count)) return listing;
    // Every top-level child of the root is listed, ours or not, bottom to top, in X's own pixel
    // coordinates; viewable windows count as on screen.
    for (unsigned i = 0; i < count && i < kMaxListed; ++i) {
        XWindowAttributes attributes{};
        // Zero for a window gone since the query.
        if (!XGetWindowAttributes(c.display, children[i], &attributes)) continue;
        listing.push_back({children[i], attributes.map_state == IsViewable,
                           Rect{double(attributes.x), double(attributes.y), double(attributes.width),
                                double(attributes.height)}});
    }
    if (children) XFree(children);
    return listing;
}

void X11UserInterface::updateWindows() {
    // One pass that neither waits nor steps fades.
    connection_->handleEvents();
    connection_->redrawChanged();
    if (connection_->usable()) XFlush(connection_->display);
}

void X11UserInterface::runRunLoop(Deadline until) {
    X11Connection& c = *connection_;
    // Repeats event handling, fade steps and redraws until the deadline, waiting between passes
    // for input on the connection's socket for at most kSlice. An error or a signal from ppoll
    // only starts the next pass. Example: with the deadline 25 ms away, the waits are at most 10,
    // 10 and 5 ms. A lost connection turns the rest into a plain sleep.
    for (;;) {
        if (!c.usable()) {
            std::this_thread::sleep_until(until);
            return;
        }
        c.handleEvents();
        Deadline now = Clock::now();
        c.stepAnimations(now);
        c.redrawChanged();
        if (c.usable()) XFlush(c.display);
        now = Clock::now();
        if (now >= until) return;
        const auto wait = std::min<Clock::duration>(until - now, kSlice);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
        pollfd fd{ConnectionNumber(c.display), POLLIN, 0};
        (void)::ppoll(&fd, 1, &timeout, nullptr);
    }
}

void X11UserInterface::animateAlpha(const std::vector<Window*>& group, double alpha, double duration) {
    X11Connection& c = *connection_;
    const auto start = Clock::now();
    alpha = clampUnit(alpha);
    for (Window* window : group) {
        if (!window) continue;
        auto* ours = dynamic_cast<X11Window*>(window);
        // Windows of another interface or type, closed windows, and non-positive or non-finite
        // durations get the alpha at once. Any other window's running fade is replaced by one from
        // its current alpha, and the whole group shares one start time.
        if (!ours || !ours->shares(&c) || ours->isClosed() || !std::isfinite(duration) || duration <= 0) {
            window->setAlphaValue(alpha);
            continue;
        }
        c.removeAnimations(ours);
        c.animations.push_back({ours, ours->alphaValue(), alpha, start, duration});
    }
}

// A panel or alert window: its texts and buttons, shown until released
// (the window closes with its object).
struct X11Modal {
    std::unique_ptr<X11Window> window;
    std::vector<Rect> buttons; // X pixels in the window, first the confirm button

    static X11Modal show(X11UserInterface& ui, const std::string& title,
                         const std::vector<std::string>& lines, const std::vector<std::string>& buttonLabels);
    // The index of the button a person clicked; nothing when the window was
    // closed or the server lost first.
    std::optional<std::size_t> waitForClick(X11UserInterface& ui) const;
};

X11Modal X11Modal::show(X11UserInterface& ui, const std::string& title, const std::vector<std::string>& lines,
                        const std::vector<std::string>& buttonLabels) {
    X11Modal modal;
    X11Connection& c = *ui.connection_;
    // Without a usable connection, or when the window cannot be made, the modal has no window;
    // callers test for that.
    if (!c.usable()) return modal;
    // Sizes are in points, and the window is centred on the main display.
    constexpr double kWidth = 480, kHeight = 240, kMargin = 20;
    constexpr double kButtonWidth = 110, kButtonHeight = 28, kButtonGap = 10;
    const MainDisplay main = mainDisplay(c);
    WindowSettings settings;
    settings.contentRect =
        Rect{main.frame.origin.x + (main.frame.size.width - kWidth) / 2,
             main.frame.origin.y + (main.frame.size.height - kHeight) / 2, kWidth, kHeight};
    settings.backingScaleFactor = main.scale;
    settings.ignoresMouseEvents = false;
    settings.backgroundColor = Color::rgb(0.93, 0.93, 0.94);
    X11WindowKind kind;
    kind.overrideRedirect = false;
    kind.aboveDesktop = false;
    kind.title = title.empty() ? "Cantovela" : title;
    kind.dialog = true;
    kind.clickable = true;
    modal.window = createWindow(ui.connection_, settings, kind, false);
    if (!modal.window) return modal;

    const Color ink = Color::rgb(0.1, 0.1, 0.12);
    auto root = Layer::make();
    root->setFrame(Rect{0, 0, kWidth, kHeight});
    root->setContentsScale(settings.backingScaleFactor);
    // Texts are laid out from the top down: a 22-point title row, then 40 points for each
    // non-empty line.
    double top = kHeight - kMargin;
    root->addSublayer(
        textLayer(title, 15, FontWeight::bold, ink, Rect{kMargin, top - 22, kWidth - 2 * kMargin, 22}));
    top -= 32;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        root->addSublayer(
            textLayer(line, 12, FontWeight::regular, ink, Rect{kMargin, top - 36, kWidth - 2 * kMargin, 36}));
        top -= 40;
    }
    // Right to left, the confirm button rightmost.
    double right = kWidth - kMargin;
    for (std::size_t i = 0; i < buttonLabels.size(); ++i) {
        const bool confirm = i == 0;
        const Rect frame{right - kButtonWidth, kMargin, kButtonWidth, kButtonHeight};
        auto button = Layer::make();
        button->setFrame(frame);
        button->setBackgroundColor(confirm ? Color::rgb(0.16, 0.42, 0.86) : Color::white());
        button->setCornerRadius(6);
        button->addSublayer(textLayer(buttonLabels[i], 13, FontWeight::medium, confirm ? Color::white() : ink,
                                      Rect{4, 6, kButtonWidth - 8, 18}, TextAlignment::center));
        root->addSublayer(button);
        const double scale = settings.backingScaleFactor;
        // Button rectangles are kept in X pixels with y down, for hit tests. Example at scale 2:
        // the confirm frame 350,20,110x28 becomes 700, (240 - 20 - 28) * 2 = 384, 220x56.
        modal.buttons.push_back(Rect{frame.origin.x * scale,
                                     (kHeight - frame.origin.y - frame.size.height) * scale,
                                     frame.size.width * scale, frame.size.height * scale});
        right -= kButtonWidth + kButtonGap;
    }
    Transaction::flush();
    modal.window->setContentLayer(root);
    modal.window->orderFrontRegardless();
    modal.window->display();

    // On screen before the answer is taken (bounded: a window manager may
    // hold it back).
    const auto deadline = Clock::now() + kModalMapWait;
    while (Clock::now() < deadline && c.usable()) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(c.display, modal.window->windowNumber(), &attributes) &&
            attributes.map_state == IsViewable)
            break;
        ui.runRunLoop(std::min(deadline, Clock::now() + kSlice));
    }
    ui.updateWindows();
    // The observer receives the X window id once the window is viewable or the wait has run out.
    if (ui.modalObserver_) ui.modalObserver_(modal.window->windowNumber());
    return modal;
}

std::optional<std::size_t> X11Modal::waitForClick(X11UserInterface& ui) const {
    // Polls in turns of kSlice. Clicks outside every button are dropped, and the loop ends with
    // nothing when the window is asked to close, is closed, or the connection is lost. Example:
    // with Open and Cancel, a click on Cancel, the left button, returns 1.
    while (window && ui.connected() && !window->closeRequested()) {
        ui.runRunLoop(Clock::now() + kSlice);
        while (const auto click = window->takeClick()) {
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                const Rect& b = buttons[i];
                if (click->x >= b.origin.x && click->x < b.origin.x + b.size.width &&
                    click->y >= b.origin.y && click->y < b.origin.y + b.size.height)
                    return i;
            }
        }
    }
    return std::nullopt;
}

OpenPanelAnswer X11UserInterface::panelAnswer(std::size_t index, const OpenPanelOptions& options) {
    std::vector<std::string> lines{options.message};
    if (options.directory) lines.push_back(options.directory->path);
    // The panel is shown whatever the script says, and stays up until modal is destroyed on
    // return.
    const X11Modal modal = X11Modal::show(*this, options.title, lines,
                                          {options.prompt.empty() ? "Open" : options.prompt, "Cancel"});
    auto entry = scriptEntry(index);
    // Only a "click" entry with a window waits for a person; anything else takes the scripted
    // answer. Cancel, closing the window or losing the server answers cancel. Confirm answers the
    // entry's URLs, or the panel's directory when the entry lists none.
    if (!entry || entry->response != "click" || !modal.window)
        return ScriptedUserInterface::panelAnswer(index, options);
    if (modal.waitForClick(*this) != std::size_t{0}) return {};
    if (entry->urls.empty() && options.directory) entry->urls.push_back(*options.directory);
    return {ModalResponse::ok, std::move(entry->urls)};
}

void X11UserInterface::runAlert(const AlertOptions& options) {
    // Shows the informative text with one OK button, then logs as the scripted interface does; the
    // window closes when modal is released on return.
    const X11Modal modal = X11Modal::show(*this, options.messageText, {options.informativeText}, {"OK"});
    ScriptedUserInterface::runAlert(options);
}

} // namespace plat::ui
