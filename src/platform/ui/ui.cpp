/*
 * Picks and holds the process's user interface, and implements the scripted and recording
 * interfaces plus the base class's windowless defaults. current() returns the interface installed
 * by the newest ScopedUserInterface, else a process-wide one chosen once from DISPLAY.
 * ScopedUserInterface swaps the installed pointer atomically and puts the previous one back, so
 * holders must end newest first. The scripted interface rereads the script file at each panel and
 * picks the entry by counting panels in panelsShown_. It appends one JSON line to the log for each
 * panel and alert. The recording interface stores each call in public vectors and hands out
 * windows that forward to shared records.
 */
#include "platform/ui/ui.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <thread>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"
#include "platform/ui/x11.hpp"

namespace plat::ui {
namespace {

// The interface of the newest ScopedUserInterface; null when none is installed, which sends
// current() to the process-wide choice.
std::atomic<UserInterface*> installed{nullptr};

// Made on first use and never deleted, so a reference to it stays valid for callers running during
// static destruction.
ScriptedUserInterface& scripted() {
    static ScriptedUserInterface* const instance = new ScriptedUserInterface;
    return *instance;
}

// Appends one line to the log in the machine root; failures are ignored, as
// a window that cannot be drawn would be.
void logLine(const json::Value& line) {
    if (!machine::hasMachineRoot()) return;
    const auto path = machine::root() / std::string(kLogFile);
    // O_APPEND keeps each line at the end even when other processes append to the same log, and
    // O_NOFOLLOW makes the open fail when the log's name is a symbolic link. The file is opened
    // and closed for each line, so no descriptor is held between panels.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    const std::string text = json::write(line) + "\n";
    (void)writeAll(fd.get(), text.data(), text.size());
}

} // namespace

UserInterface& current() {
    // The acquire pairs with the release in ScopedUserInterface, so an installed interface is seen
    // fully built.
    if (UserInterface* ui = installed.load(std::memory_order_acquire)) return *ui;
    // Chosen once. Never destroyed: windows may outlive static destructors,
    // and the server frees what a closed connection leaves.
    static UserInterface* const process = []() -> UserInterface* {
        // An empty DISPLAY counts as none. When the X11 interface cannot be opened, the scripted
        // one is used for the rest of the process, even if a server appears later.
        if (const char* name = std::getenv("DISPLAY"); name && *name)
            if (auto x11 = X11UserInterface::open(name)) return x11.release();
        return &scripted();
    }();
    return *process;
}

// exchange returns the interface that was current before this holder, and the destructor restores
// it; a holder that ends out of order would restore an interface of a holder already gone.
ScopedUserInterface::ScopedUserInterface(UserInterface& ui)
    : previous_(installed.exchange(&ui, std::memory_order_acq_rel)) {}

ScopedUserInterface::~ScopedUserInterface() {
    installed.store(previous_, std::memory_order_release);
}

// Reads and parses the whole file at each call, so a test can change the script between panels.
// Any failure gives nothing: no root, an index at or past kMaxScriptedAnswers, an unreadable file,
// JSON that is not an object, no openPanel array, an array too short, or an entry that is not an
// object. A missing or non-string response leaves the word empty, and non-string URLs are skipped.
// Example: with the two-entry script of the header, index 1 gives "cancel" with no URLs and index
// 2 gives nothing.
std::optional<ScriptedUserInterface::ScriptEntry> ScriptedUserInterface::scriptEntry(std::size_t index) {
    if (!machine::hasMachineRoot() || index >= kMaxScriptedAnswers) return std::nullopt;
    auto text = readFile(machine::root() / std::string(kScriptFile), kMaxScriptBytes);
    if (!text) return std::nullopt;
    auto script = json::parse(*text);
    if (!script || !script->is_object()) return std::nullopt;
    const json::Value* answers = json::member(*script, "openPanel");
    if (!answers || !answers->is_array() || index >= answers->size()) return std::nullopt;
    const json::Value& answer = (*answers)[index];
    if (!answer.is_object()) return std::nullopt;
    ScriptEntry entry;
    const json::Value* response = json::member(answer, "response");
    if (const std::string* word = response ? json::asString(*response) : nullptr) entry.response = *word;
    if (const json::Value* urls = json::member(answer, "urls"); urls && urls->is_array()) {
        for (std::size_t i = 0; i < urls->size() && i < kMaxScriptedAnswers; ++i)
            if (const std::string* url = json::asString((*urls)[i])) entry.urls.push_back(Url::parse(*url));
    }
    return entry;
}

OpenPanelAnswer ScriptedUserInterface::panelAnswer(std::size_t index, const OpenPanelOptions&) {
    auto entry = scriptEntry(index);
    // Only the word "ok" answers ok. "cancel", "click", an empty word and a missing entry all give
    // the default answer: cancel with no URLs.
    if (!entry || entry->response != "ok") return {};
    return {ModalResponse::ok, std::move(entry->urls)};
}

OpenPanelAnswer ScriptedUserInterface::runOpenPanel(const OpenPanelOptions& options) {
    // The counter moves on before answering, so each panel takes the next entry whether or not one
    // was found. panelAnswer is virtual and may show a window; the panel is logged only after it
    // has been answered, with that answer's response.
    OpenPanelAnswer answer = panelAnswer(panelsShown_++, options);
    json::Value line = json::Value::object();
    line["kind"] = "openPanel";
    line["title"] = options.title;
    line["message"] = options.message;
    line["prompt"] = options.prompt;
    // A panel without a directory is logged as JSON null.
    line["directory"] = options.directory ? json::Value(options.directory->absoluteString()) : json::Value();
    line["canChooseFiles"] = options.canChooseFiles;
    line["canChooseDirectories"] = options.canChooseDirectories;
    line["canCreateDirectories"] = options.canCreateDirectories;
    line["allowsMultipleSelection"] = options.allowsMultipleSelection;
    line["response"] = answer.response == ModalResponse::ok ? "ok" : "cancel";
    logLine(line);
    return answer;
}

void ScriptedUserInterface::runAlert(const AlertOptions& options) {
    json::Value line = json::Value::object();
    line["kind"] = "alert";
    line["messageText"] = options.messageText;
    line["informativeText"] = options.informativeText;
    logLine(line);
}

OpenPanelAnswer RecordingUserInterface::runOpenPanel(const OpenPanelOptions& options) {
    panels.push_back(options);
    // The options are recorded before answering. Answers come from the front of the queue, and an
    // empty queue gives the default cancel.
    if (answers.empty()) return {};
    OpenPanelAnswer answer = std::move(answers.front());
    answers.erase(answers.begin());
    return answer;
}

} // namespace plat::ui

namespace plat::ui {

// The defaults for an interface without a window server: no windows and an empty listing.
std::unique_ptr<Window> UserInterface::makeWindow(const WindowSettings&) { return nullptr; }

std::vector<WindowInfo> UserInterface::windowList() { return {}; }

// A turn with nothing to handle only waits until the deadline.
void UserInterface::runRunLoop(Deadline until) { std::this_thread::sleep_until(until); }

// There are no animation steps here, so the duration is ignored and each window's alpha is set at
// once; null entries are skipped.
void UserInterface::animateAlpha(const std::vector<Window*>& windows, double alpha, double) {
    for (Window* window : windows)
        if (window) window->setAlphaValue(alpha);
}

namespace {

// Forwards every call to its shared record, so a test can still read the window's state after the
// object is destroyed; destruction marks the record released.
class RecordingWindow final : public Window {
  public:
    explicit RecordingWindow(std::shared_ptr<RecordingUserInterface::RecordedWindow> record)
        : record_(std::move(record)) {}
    ~RecordingWindow() override { record_->released = true; }
    std::uint64_t windowNumber() const override { return record_->number; }
    void setContentLayer(LayerRef root) override { record_->contentLayer = std::move(root); }
    void orderFrontRegardless() override { ++record_->orderFrontCount; }
    void display() override { ++record_->displayCount; }
    double alphaValue() const override { return record_->alpha; }
    void setAlphaValue(double alpha) override { record_->alpha = alpha; }
    void close() override { record_->closed = true; }

  private:
    std::shared_ptr<RecordingUserInterface::RecordedWindow> record_;
};

} // namespace

std::unique_ptr<Window> RecordingUserInterface::makeWindow(const WindowSettings& settings) {
    auto record = std::make_shared<RecordedWindow>();
    record->settings = settings;
    // Numbers start at 1 and follow the order of making, so 0 never names a recorded window.
    record->number = windows.size() + 1;
    windows.push_back(record);
    return std::make_unique<RecordingWindow>(std::move(record));
}

std::vector<WindowInfo> RecordingUserInterface::windowList() {
    ++windowListCalls;
    // A scripted listing replaces the computed one entirely, but the call is still counted.
    if (scriptedListing) return *scriptedListing;
    std::vector<WindowInfo> listing;
    for (const auto& window : windows) {
        if (window->orderFrontCount == 0 || window->closed) continue;
        const Rect& frame = window->settings.contentRect;
        const double scale = window->settings.backingScaleFactor;
        // Example: content origin (10, 20), size 100 by 50 at scale 2 lists as on screen with
        // bounds origin (20, 40), size 200 by 100. y is scaled, not flipped.
        listing.push_back({window->number, true,
                           Rect{{frame.origin.x * scale, frame.origin.y * scale},
                                {frame.size.width * scale, frame.size.height * scale}}});
    }
    return listing;
}

void RecordingUserInterface::runRunLoop(Deadline until) {
    runLoopTurns.push_back(until);
    std::this_thread::sleep_until(until);
}

void RecordingUserInterface::animateAlpha(const std::vector<Window*>& group, double alpha, double duration) {
    // started is taken once, before any window is touched. Windows are kept by number, and null
    // entries are left out.
    AlphaAnimation animation{{}, alpha, duration, std::chrono::steady_clock::now()};
    for (Window* window : group) {
        if (!window) continue;
        animation.windows.push_back(window->windowNumber());
        window->setAlphaValue(alpha);
    }
    animations.push_back(std::move(animation));
}

} // namespace plat::ui
