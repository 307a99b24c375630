#pragma once
// The application's user interface as the command-line program uses it: the
// folder-selection panel, the alert, and the activation policy. Calls go to
// the process's current UserInterface (current()): a test installs a
// RecordingUserInterface with ScopedUserInterface; otherwise the X11
// interface (x11.hpp) when DISPLAY names a server that answers, else the
// scripted interface.
//
// The scripted interface shows nothing and answers from the file
// "ui-script.json" in the machine root (MACHINE_ROOT), so a test that runs
// the program as a child can script its answers:
//
//   {"openPanel": [{"response": "ok", "urls": ["file:///Users/user/Videos/"]},
//                  {"response": "cancel"}]}
//
// Each panel of the process takes the next answer in order ("ok" or
// "cancel"; "urls" are URL texts, absent means none). Without the file, with
// a file that is not such an object, or once the answers are used up, a panel
// answers cancel. The answer "click" asks a person: an interface that shows
// the panel waits for a click on one of its buttons (the confirm button
// answers ok with "urls", or the panel's directory when there are none); the
// scripted interface answers it with cancel. The file is read at each panel
// (at most kMaxScriptBytes, kMaxScriptedAnswers answers). Every panel and
// alert shown is appended as one JSON line to "ui-log.jsonl" in the machine
// root (the X11 interface answers and logs the same way, and shows each panel
// and alert as a window meanwhile):
//
//   {"kind":"openPanel","title":...,"message":...,"prompt":...,
//    "directory":"file:///...","canChooseFiles":false,"canChooseDirectories":true,
//    "canCreateDirectories":false,"allowsMultipleSelection":false,"response":"ok"}
//   {"kind":"alert","messageText":...,"informativeText":...}
//
// Nothing is read or written without a machine root. The scripted interface
// makes no windows; the X11 interface does.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/url.hpp"
#include "platform/ui/window.hpp"

namespace plat::ui {

using machine::Url;

inline constexpr std::string_view kScriptFile = "ui-script.json";
inline constexpr std::string_view kLogFile = "ui-log.jsonl";
inline constexpr std::size_t kMaxScriptBytes = 1 << 20;
inline constexpr std::size_t kMaxScriptedAnswers = 1024;

// NSApplication activation policies.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

enum class ModalResponse { ok, cancel };

// What a folder-selection (open) panel shows and allows.
struct OpenPanelOptions {
    std::string title;
    std::string message;
    std::string prompt; // the confirm button's text
    std::optional<Url> directory;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool canCreateDirectories = true;
    bool allowsMultipleSelection = false;
    friend bool operator==(const OpenPanelOptions&, const OpenPanelOptions&) = default;
};

struct OpenPanelAnswer {
    ModalResponse response = ModalResponse::cancel;
    std::vector<Url> urls; // the selection; may be empty even with ok
    friend bool operator==(const OpenPanelAnswer&, const OpenPanelAnswer&) = default;
};

struct AlertOptions {
    std::string messageText;
    std::string informativeText;
    friend bool operator==(const AlertOptions&, const AlertOptions&) = default;
};

class UserInterface {
  public:
    virtual ~UserInterface() = default;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void activate(bool ignoringOtherApps) = 0;
    // Runs the panel modally and answers once it is dismissed.
    virtual OpenPanelAnswer runOpenPanel(const OpenPanelOptions& options) = 0;
    // Shows the alert with one OK button and returns once it is dismissed.
    virtual void runAlert(const AlertOptions& options) = 0;

    // Windows (window.hpp). Without a window server: no windows, an empty
    // listing, and run-loop turns that only wait.
    virtual void finishLaunching() {}
    virtual std::unique_ptr<Window> makeWindow(const WindowSettings& settings);
    virtual std::vector<WindowInfo> windowList();
    // NSApplication updateWindows.
    virtual void updateWindows() {}
    // One turn of the run loop: handles window-server events and animation
    // steps until `until` at the latest (callers pass slices of 10 ms).
    virtual void runRunLoop(Deadline until);
    // One animation group: every window's alpha moves to `alpha` over
    // `duration` seconds, stepped by the run-loop turns; 0 sets it at once.
    virtual void animateAlpha(const std::vector<Window*>& windows, double alpha, double duration);
};

// The interface calls go to: the newest ScopedUserInterface's, else the
// process's interface, chosen at the first call: the X11 interface when
// DISPLAY names a server that answers, else the scripted one.
UserInterface& current();

// Installs an interface for the holder's lifetime (tests). Holders nest; the
// newest is current.
class ScopedUserInterface {
  public:
    explicit ScopedUserInterface(UserInterface& ui);
    ~ScopedUserInterface();
    ScopedUserInterface(const ScopedUserInterface&) = delete;
    ScopedUserInterface& operator=(const ScopedUserInterface&) = delete;

  private:
    UserInterface* previous_;
};

// Answers from the machine root's script file and logs what it shows (above).
class ScriptedUserInterface : public UserInterface {
  public:
    void setActivationPolicy(ActivationPolicy) override {}
    void activate(bool) override {}
    OpenPanelAnswer runOpenPanel(const OpenPanelOptions& options) override;
    void runAlert(const AlertOptions& options) override;

  protected:
    // One entry of the script: its response word and its URLs.
    struct ScriptEntry {
        std::string response;
        std::vector<Url> urls;
    };
    // The entry of the panel at `index` (0: the process's first); nothing
    // without one.
    static std::optional<ScriptEntry> scriptEntry(std::size_t index);
    // The answer of the panel at `index`, logged by runOpenPanel: "ok" with
    // its URLs, anything else cancel. Interfaces that show panels wrap it.
    virtual OpenPanelAnswer panelAnswer(std::size_t index, const OpenPanelOptions& options);

  private:
    std::size_t panelsShown_ = 0;
};

// A fake for tests: records every call and answers panels from a queue of
// scripted answers (cancel once it is empty). Not thread-safe.
class RecordingUserInterface : public UserInterface {
  public:
    void setActivationPolicy(ActivationPolicy policy) override { policies.push_back(policy); }
    void activate(bool ignoringOtherApps) override { activations.push_back(ignoringOtherApps); }
    OpenPanelAnswer runOpenPanel(const OpenPanelOptions& options) override;
    void runAlert(const AlertOptions& options) override { alerts.push_back(options); }

    // Queues the answer of a later panel.
    void answerPanel(OpenPanelAnswer answer) { answers.push_back(std::move(answer)); }
    void answerPanelOk(Url url) { answerPanel({ModalResponse::ok, {std::move(url)}}); }
    void answerPanelCancel() { answerPanel({ModalResponse::cancel, {}}); }

    std::vector<ActivationPolicy> policies;
    std::vector<bool> activations;
    std::vector<OpenPanelOptions> panels;
    std::vector<AlertOptions> alerts;
    std::vector<OpenPanelAnswer> answers; // still to give, first first

    // Windows. Each window made is recorded; its object forwards every call
    // to its record, which outlives it.
    struct RecordedWindow {
        WindowSettings settings;
        std::uint64_t number = 0; // 1, 2, ... in order of making
        LayerRef contentLayer;
        int orderFrontCount = 0;
        int displayCount = 0;
        double alpha = 1;
        bool closed = false;
        bool released = false; // the Window object was destroyed
    };
    struct AlphaAnimation {
        std::vector<std::uint64_t> windows; // window numbers
        double alpha = 0;
        double duration = 0;
        Deadline started;
    };
    std::unique_ptr<Window> makeWindow(const WindowSettings& settings) override;
    // The scripted listing when set; otherwise every window ordered front and
    // not closed, on screen, with its content rectangle times its scale.
    std::vector<WindowInfo> windowList() override;
    void finishLaunching() override { ++finishLaunchingCount; }
    void updateWindows() override { ++updateWindowsCount; }
    // Records the turn and sleeps until `until`.
    void runRunLoop(Deadline until) override;
    // Records the group and sets every window's alpha at once.
    void animateAlpha(const std::vector<Window*>& windows, double alpha, double duration) override;

    std::vector<std::shared_ptr<RecordedWindow>> windows;
    std::vector<AlphaAnimation> animations;
    std::vector<Deadline> runLoopTurns; // the `until` of each turn
    std::optional<std::vector<WindowInfo>> scriptedListing;
    std::size_t windowListCalls = 0;
    int finishLaunchingCount = 0;
    int updateWindowsCount = 0;
};

} // namespace plat::ui
