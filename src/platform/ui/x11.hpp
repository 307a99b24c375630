#pragma once
// The user interface on an X server (Xlib and the SHAPE extension). current()
// (ui.hpp) answers it when DISPLAY names a server that answers.
//
// Windows (makeWindow):
// - override-redirect top-level windows of the default screen, placed at
//   xPixelRect() of their content rectangle against the main display
//   (plat::machine; without one, the X screen at scale 1); one X screen
//   holds every display;
// - with ignoresMouseEvents, an empty input shape: the pointer passes through;
// - ordered front just above the topmost window whose _NET_WM_WINDOW_TYPE is
//   _NET_WM_WINDOW_TYPE_DESKTOP (the desktop), or at the bottom of the stack
//   when there is none, whatever their level (a later window goes below the
//   earlier ones);
// - drawn by the compositor from the content layer's committed tree over the
//   background colour at the window's backing scale, put with XShmPutImage
//   (or XPutImage when the server takes no shared memory) and put again on
//   Expose; a window drawn once is drawn again in a run-loop
//   turn when its layer has published a newer tree;
// - the alpha value is the _NET_WM_WINDOW_OPACITY property (CARDINAL,
//   alpha x 0xffffffff); a window of alpha 0 is unmapped (there may be no
//   compositing manager to honour the property);
// - windowNumber() is the X window id.
//
// The listing (windowList) is every child of the root window, bottom to top:
// on screen when viewable, bounds in X pixels.
//
// Alpha animations (animateAlpha) step in the run-loop turns (runRunLoop),
// which wait on the X connection in slices of at most 10 ms and handle its
// events.
//
// Panels and alerts answer from the machine root's script and log as the
// scripted interface does (ui.hpp); while one runs it is also shown as a
// window with its texts and buttons, closed once answered. A panel whose
// scripted answer is "click" waits for a click on one of its buttons (closing
// the window, or losing the server, answers cancel).
//
// Main thread only. Failures of the server never end the process: a lost
// connection only leaves no windows. Windows keep the connection open until
// they are released; the interface's destructor destroys every window it
// made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.hpp"

namespace plat::ui {

struct X11Connection;

// The X pixel rectangle (origin top left) of a content rectangle in points
// (y up): frame x scale, y flipped against the main display's frame.
Rect xPixelRect(const Rect& frame, double scale, const Rect& mainFrame);

struct X11Options {
    // Pixels go to the server through shared memory (MIT-SHM) when it takes
    // them; otherwise, or when false, with XPutImage through the connection.
    bool sharedMemory = true;
};

class X11UserInterface final : public ScriptedUserInterface {
  public:
    // Connects to the server `displayName` names (DISPLAY's form); nothing
    // when none answers or its default visual is not 24- or 32-bit
    // TrueColor with 32-bit pixels, and when Xlib or the drawing libraries
    // cannot be loaded.
    static std::unique_ptr<X11UserInterface> open(const std::string& displayName,
                                                  const X11Options& options = {});
    ~X11UserInterface() override;
    X11UserInterface(const X11UserInterface&) = delete;
    X11UserInterface& operator=(const X11UserInterface&) = delete;

    void runAlert(const AlertOptions& options) override;

    void finishLaunching() override;
    std::unique_ptr<Window> makeWindow(const WindowSettings& settings) override;
    std::vector<WindowInfo> windowList() override;
    void updateWindows() override;
    void runRunLoop(Deadline until) override;
    void animateAlpha(const std::vector<Window*>& windows, double alpha, double duration) override;

    // False once the connection to the server was lost.
    bool connected() const;

    // Called with the X window of each panel or alert once it is on screen,
    // before its answer is taken (tests observe the window there).
    void setModalObserver(std::function<void(std::uint64_t window)> observer);

  protected:
    // Shows the panel while the script answers (or a person, for "click").
    OpenPanelAnswer panelAnswer(std::size_t index, const OpenPanelOptions& options) override;

  private:
    explicit X11UserInterface(std::shared_ptr<X11Connection> connection);
    friend struct X11Modal;

    std::shared_ptr<X11Connection> connection_;
    std::function<void(std::uint64_t)> modalObserver_;
};

} // namespace plat::ui
