/*
 * Tests the interfaces that show no windows. A recording fake answers open panels from a queue
 * filled beforehand and keeps every panel, alert, activation policy and activation it is given. A
 * scope guard installs an interface as ui::current() and restores the previous one on leaving, so
 * guards nest like a stack. The scripted interface takes open-panel answers in order from
 * ui-script.json under the machine root and appends one JSON line per panel or alert to the log
 * file. With no usable answer left, it gives the default OpenPanelAnswer, which the tests treat as
 * a cancel.
 */
#include "platform/ui/ui.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = plat::ui;
using plat::machine::Url;

// Shared by every panel call: equality with what the fake recorded shows options are kept as
// passed, the é checks that the log keeps non-ASCII text, and the folder's space becomes %20 in
// the logged URL.
ui::OpenPanelOptions folderPanel() {
    ui::OpenPanelOptions options;
    options.title = "Title";
    options.message = "Message é";
    options.prompt = "Allow";
    options.directory = Url::fromFileSystemPath("/Users/user/Some Folder", true);
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.canCreateDirectories = false;
    return options;
}

// One JSON value per log line; a line that fails to parse fails the test but is left out, and a
// missing log gives an empty list.
std::vector<plat::json::Value> logLines(const fs::path& root) {
    std::ifstream in(root / std::string(ui::kLogFile));
    std::vector<plat::json::Value> lines;
    for (std::string line; std::getline(in, line);) {
        auto parsed = plat::json::parse(line);
        EXPECT_TRUE(parsed.ok()) << line;
        if (parsed) lines.push_back(*parsed);
    }
    return lines;
}

TEST(RecordingUserInterface, RecordsCallsAndAnswersInOrder) {
    ui::RecordingUserInterface fake;
    // Queued answers are used in order: ok with /a (a directory, so its path gains a trailing
    // slash), then cancel, then the default.
    fake.answerPanelOk(Url::fromFileSystemPath("/a", true));
    fake.answerPanelCancel();
    fake.setActivationPolicy(ui::ActivationPolicy::accessory);
    fake.activate(true);

    const auto first = fake.runOpenPanel(folderPanel());
    EXPECT_EQ(first.response, ui::ModalResponse::ok);
    ASSERT_EQ(first.urls.size(), 1u);
    EXPECT_EQ(first.urls[0].path, "/a/");
    EXPECT_EQ(fake.runOpenPanel(folderPanel()).response, ui::ModalResponse::cancel);
    // Answers used up: cancel.
    EXPECT_EQ(fake.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{});
    fake.runAlert({"Failed", "Details"});

    EXPECT_EQ(fake.panels.size(), 3u);
    EXPECT_EQ(fake.panels[0], folderPanel());
    EXPECT_EQ(fake.alerts, (std::vector<ui::AlertOptions>{{"Failed", "Details"}}));
    EXPECT_EQ(fake.policies, std::vector<ui::ActivationPolicy>{ui::ActivationPolicy::accessory});
    EXPECT_EQ(fake.activations, std::vector<bool>{true});
}

TEST(UserInterface, ScopedInterfacesNestAndRestore) {
    ui::UserInterface& standard = ui::current();
    // With nothing installed, current() in this test process is the scripted interface.
    EXPECT_NE(dynamic_cast<ui::ScriptedUserInterface*>(&standard), nullptr);
    ui::RecordingUserInterface outer, inner;
    {
        ui::ScopedUserInterface a(outer);
        EXPECT_EQ(&ui::current(), &outer);
        {
            ui::ScopedUserInterface b(inner);
            EXPECT_EQ(&ui::current(), &inner);
            ui::current().runAlert({"x", "y"});
        }
        EXPECT_EQ(&ui::current(), &outer);
    }
    EXPECT_EQ(&ui::current(), &standard);
    EXPECT_EQ(inner.alerts.size(), 1u);
    EXPECT_TRUE(outer.alerts.empty());
}

TEST(ScriptedUserInterface, AnswersFromTheScriptInOrderAndLogs) {
    cantovela::testing::TempMachineRoot root("ui");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the interface is made.
    std::ofstream(root / "ui-script.json") << R"({"openPanel":[
        {"response":"ok","urls":["file:///Users/user/Movies/","file:///Users/user/Some%20Folder/"]},
        {"response":"cancel","urls":["file:///Users/user/Movies/"]},
        {"response":"ok"},
        "not an answer"]})";
    ui::ScriptedUserInterface scripted;
    const auto first = scripted.runOpenPanel(folderPanel());
    EXPECT_EQ(first.response, ui::ModalResponse::ok);
    ASSERT_EQ(first.urls.size(), 2u);
    EXPECT_EQ(first.urls[1].path, "/Users/user/Some Folder/");
    // The second entry says cancel with URLs, yet the answer is the default, so a cancel carries
    // no URLs.
    EXPECT_EQ(scripted.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{});
    EXPECT_EQ(scripted.runOpenPanel(folderPanel()), (ui::OpenPanelAnswer{ui::ModalResponse::ok, {}}));
    // The string entry is no answer object: it is used up and gives the default, leaving nothing
    // for the next call.
    EXPECT_EQ(scripted.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{});
    EXPECT_EQ(scripted.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{}); // used up
    scripted.runAlert({"Could not", "Because"});

    const auto lines = logLines(root.path());
    // Five panel lines and one alert line: every call is logged, even those answered by default.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["kind"], "openPanel");
    EXPECT_EQ(lines[0]["title"], "Title");
    EXPECT_EQ(lines[0]["message"], "Message é");
    EXPECT_EQ(lines[0]["prompt"], "Allow");
    EXPECT_EQ(lines[0]["directory"], "file:///Users/user/Some%20Folder/");
    EXPECT_EQ(lines[0]["canChooseFiles"], false);
    EXPECT_EQ(lines[0]["canChooseDirectories"], true);
    EXPECT_EQ(lines[0]["canCreateDirectories"], false);
    EXPECT_EQ(lines[0]["allowsMultipleSelection"], false);
    EXPECT_EQ(lines[0]["response"], "ok");
    EXPECT_EQ(lines[1]["response"], "cancel");
    EXPECT_EQ(lines[5]["kind"], "alert");
    EXPECT_EQ(lines[5]["messageText"], "Could not");
    EXPECT_EQ(lines[5]["informativeText"], "Because");
}

TEST(ScriptedUserInterface, WithoutAUsableScriptEveryPanelIsCancelled) {
    cantovela::testing::TempMachineRoot root("ui");
    // Each gives a cancel: no file, text that is not JSON, a top-level array, openPanel as an
    // object rather than a list, and a response spelt OK in capitals.
    for (const char* script :
         {"", "not json", "[]", R"({"openPanel":{}})", R"({"openPanel":[{"response":"OK"}]})"}) {
        if (*script) std::ofstream(root / "ui-script.json") << script;
        ui::ScriptedUserInterface scripted;
        EXPECT_EQ(scripted.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{}) << script;
    }
    // Without a machine root nothing is read or logged.
    cantovela::testing::ScopedEnv unset("MACHINE_ROOT", nullptr);
    ui::ScriptedUserInterface scripted;
    EXPECT_EQ(scripted.runOpenPanel(folderPanel()), ui::OpenPanelAnswer{});
    scripted.runAlert({"a", "b"});
    // Still five lines, one from each pass of the loop: without the root the later panel and alert
    // add none.
    EXPECT_EQ(logLines(root.path()).size(), 5u);
}

} // namespace
