#include "platform/ui/ui.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

namespace plat::ui {
namespace {

std::atomic<UserInterface*> installed{nullptr};

ScriptedUserInterface& scripted() {
    static ScriptedUserInterface* const instance = new ScriptedUserInterface;
    return *instance;
}

// The answer at index in the script file; cancel when there is none.
OpenPanelAnswer scriptedAnswer(std::size_t index) {
    OpenPanelAnswer cancel;
    if (!machine::hasMachineRoot()) return cancel;
    auto text = readFile(machine::root() / std::string(kScriptFile), kMaxScriptBytes);
    if (!text) return cancel;
    auto script = json::parse(*text);
    if (!script || !script->is_object()) return cancel;
    const json::Value* answers = json::member(*script, "openPanel");
    if (!answers || !answers->is_array() || index >= answers->size() || index >= kMaxScriptedAnswers)
        return cancel;
    const json::Value& answer = (*answers)[index];
    if (!answer.is_object()) return cancel;
    const json::Value* response = json::member(answer, "response");
    const std::string* word = response ? json::asString(*response) : nullptr;
    if (!word || *word != "ok") return cancel;
    OpenPanelAnswer ok{ModalResponse::ok, {}};
    if (const json::Value* urls = json::member(answer, "urls"); urls && urls->is_array()) {
        for (std::size_t i = 0; i < urls->size() && i < kMaxScriptedAnswers; ++i)
            if (const std::string* url = json::asString((*urls)[i])) ok.urls.push_back(Url::parse(*url));
    }
    return ok;
}

// Appends one line to the log in the machine root; failures are ignored, as
// a window that cannot be drawn would be.
void logLine(const json::Value& line) {
    if (!machine::hasMachineRoot()) return;
    const auto path = machine::root() / std::string(kLogFile);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    const std::string text = json::write(line) + "\n";
    (void)writeAll(fd.get(), text.data(), text.size());
}

} // namespace

UserInterface& current() {
    if (UserInterface* ui = installed.load(std::memory_order_acquire)) return *ui;
    return scripted();
}

ScopedUserInterface::ScopedUserInterface(UserInterface& ui)
    : previous_(installed.exchange(&ui, std::memory_order_acq_rel)) {}

ScopedUserInterface::~ScopedUserInterface() {
    installed.store(previous_, std::memory_order_release);
}

OpenPanelAnswer ScriptedUserInterface::runOpenPanel(const OpenPanelOptions& options) {
    OpenPanelAnswer answer = scriptedAnswer(panelsShown_++);
    json::Value line = json::Value::object();
    line["kind"] = "openPanel";
    line["title"] = options.title;
    line["message"] = options.message;
    line["prompt"] = options.prompt;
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
    if (answers.empty()) return {};
    OpenPanelAnswer answer = std::move(answers.front());
    answers.erase(answers.begin());
    return answer;
}

} // namespace plat::ui
