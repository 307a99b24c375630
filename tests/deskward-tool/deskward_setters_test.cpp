// tools/deskward's setters on the fixture machine with the scripted killall
// as "/usr/bin/killall": screen savers verified and kept or rolled back,
// extension providers that did or did not apply, the idle time, desktop
// pictures, and the backup information and restore of the index. The tool
// runs as a child process with a short --settle; its standard output and
// standard error are read apart.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward-tool/tool_fixture.hpp"
#include "deskward/plist_manager.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/plist.hpp"
#include "support/eventually.hpp"
#include "support/scripted_killall.hpp"

namespace fs = std::filesystem;
namespace json = plat::json;
namespace pl = plat::plist;
using cantovela::testing::eventually;
using cantovela::testing::onMachine;
using cantovela::testing::ScriptedKillall;
using cantovela::testing::ToolStreams;
using cantovela::testing::WallpaperStore;

namespace {

// The settle wait; the tool's wait also lasts until the scripted killall
// has acted.
const std::string kSettle = "0.1";

// The picture every wallpaper test sets; SetUp writes a placeholder file at this path on the
// machine, so a set finds it, and pictureAt checks for its "New.jpg" name.
const std::string kPicture = "/Library/Desktop Pictures/New.jpg";

// The first three lines of a set whose verification failed, in their order; the fourth printed
// line is the JSON answer.
const std::vector<std::string> kRollbackLines = {
    "⚠️ Semantic verification failed - screensaver configuration did not apply correctly",
    "🔧 Auto-rolling back...", "✅ Auto-rollback completed successfully"};

std::string lowercased(std::string text) {
    // Each byte goes through unsigned char, because std::tolower is undefined for negative char
    // values other than EOF, which UTF-8 bytes above 0x7F would be on a signed char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The dictionary under the keys, a key matched without regard to case
// (display UUIDs are written in either case).
const pl::Dictionary* dictionaryAt(const pl::Dictionary& top, const std::vector<std::string>& keys) {
    // Starts at top, so an empty key list returns top itself. The pointers returned point into
    // top, which must outlive them.
    const pl::Dictionary* current = &top;
    for (const std::string& key : keys) {
        const pl::Dictionary* next = nullptr;
        // No break: when several keys differ only by case, the last match decides, and a match
        // that is not a dictionary resets next to null.
        for (const auto& [name, value] : *current)
            if (lowercased(name) == lowercased(key)) next = value.asDictionary();
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

// The first choice of a slot entry.
const pl::Dictionary* firstChoice(const pl::Dictionary& entry) {
    // Walks Content, then Choices, then element 0. A missing step, a wrong type or an empty
    // Choices array gives null rather than failing the test.
    const pl::Value* content = entry.find("Content");
    if (!content || !content->asDictionary()) return nullptr;
    const pl::Value* choices = content->asDictionary()->find("Choices");
    if (!choices || !choices->asArray() || choices->asArray()->empty()) return nullptr;
    return (*choices->asArray())[0].asDictionary();
}

class DeskwardSettersTest : public cantovela::testing::DeskwardToolTest {
  protected:
    // The base SetUp runs first, and a fatal failure there stops this one, since its ASSERTs
    // return only from that function. The Calm.saver folder makes "Calm" a second installed module
    // for the rollback test. The placeholder picture only has to exist; its bytes are not an
    // image.
    void SetUp() override {
        DeskwardToolTest::SetUp();
        if (HasFatalFailure()) return;
        auto index = WallpaperStore::indexPath();
        ASSERT_TRUE(index.ok());
        index_ = *index;
        cantovela::testing::makeFolder("/Library/Screen Savers/Calm.saver");
        const fs::path picture = onMachine(kPicture);
        ASSERT_TRUE(plat::files::createDirectory(picture.parent_path()).ok());
        ASSERT_TRUE(plat::files::writeFileAtomically(picture, std::string_view("not really a picture")).ok());
    }

    // eventually retries the 50 ms check until a window passes with no new killall run, so no run
    // of a finished tool is still writing when the machine is torn down.
    void TearDown() override {
        // Runs the tool left behind end before the machine goes.
        EXPECT_TRUE(eventually([this] { return killallRunsSettled(); }));
    }

    ToolStreams tool(std::vector<std::string> arguments) { return streams(arguments); }

    // The raw bytes, read as a string of up to 16 MiB. A missing or unreadable index gives an
    // empty string, so a byte comparison fails instead of crashing.
    std::string indexBytes() const {
        auto bytes = plat::readFile(index_, std::size_t{1} << 24);
        return bytes ? *bytes : std::string();
    }

    // A read or parse failure is a non-fatal failure and returns an empty dictionary, so later
    // lookups give null or nullopt.
    pl::Dictionary index() const {
        auto value = pl::readFile(index_);
        if (!value || !value->asDictionary()) {
            ADD_FAILURE() << "cannot read the index";
            return {};
        }
        return *value->asDictionary();
    }

    // Waits until the killall log has n runs.
    bool killallRuns(std::size_t n) const {
        // Waits for at least n runs, then requires exactly n, so a stray extra run fails the
        // check. For example, with n = 1 and two runs logged, the result is false.
        return eventually([&] { return killall_.log().size() >= n; }) && killall_.log().size() == n;
    }

    // The log no longer grows.
    bool killallRunsSettled() const {
        // A single 50 ms sample: true when no killall run is logged during that window.
        const std::size_t before = killall_.log().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return killall_.log().size() == before;
    }

    // The image path a container's "Desktop" entry names, if any.
    std::optional<std::string> pictureAt(const std::vector<std::string>& keys) const {
        // The index is copied into a local here because dictionaryAt and firstChoice return
        // pointers into it.
        const pl::Dictionary top = index();
        const pl::Dictionary* container = dictionaryAt(top, keys);
        if (!container) return std::nullopt;
        const pl::Value* desktop = container->find("Desktop");
        if (!desktop || !desktop->asDictionary()) return std::nullopt;
        const pl::Dictionary* choice = firstChoice(*desktop->asDictionary());
        if (!choice) return std::nullopt;
        const pl::Value* configuration = choice->find("Configuration");
        if (!configuration || !configuration->asData()) return std::nullopt;
        // The Configuration data is decoded by the library's own decoder, so the test reads the
        // path the same way the tool writes it.
        auto decoded =
            deskward::PlistManager::shared().decodeWallpaperConfiguration(*configuration->asData());
        // Two ways to get no picture: the decode failed (!decoded), or it succeeded with no path
        // (!*decoded).
        if (!decoded || !*decoded) return std::nullopt;
        return **decoded;
    }

    // The tests script it in the order of runs: the first entry is for the first killall run, the
    // next for the second, and so on.
    ScriptedKillall killall_;
    fs::path index_;
};

// A verified set prints only the JSON answer and restarts WallpaperAgent once. The later reads
// show that the module really was stored.
TEST_F(DeskwardSettersTest, AScreenSaverSetVerifiedIsKept) {
    killall_.script({"leave"});
    const ToolStreams set = tool({"screensaver", "everywhere", "Drift", "--settle", kSettle});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    ASSERT_EQ(set.lines().size(), 1u) << "a verified set prints nothing but its answer: " << set.out;
    EXPECT_EQ(set.answer()["module"], "Drift");
    EXPECT_EQ(set.answer()["activeScreensavers"], json::Value::array({"Drift"}));
    ASSERT_TRUE(killallRuns(1));
    EXPECT_EQ(killall_.log()[0], "WallpaperAgent");

    const ToolStreams active = tool({"screensaver", "active"});
    ASSERT_EQ(active.status, 0) << active.err;
    EXPECT_EQ(active.answer()["name"], "Drift");
    const ToolStreams all = tool({"screensaver", "all-active"});
    EXPECT_EQ(all.answer(), json::Value::array({"Drift"}));
}

// Three killall runs in all. Run 1 ("leave") keeps Drift. Run 2, after the Calm write, reports
// another idle provider, so verification fails. Run 3 comes after the rollback.
TEST_F(DeskwardSettersTest, ARolledBackSetPutsBackTheBytesFromJustBeforeItsWrite) {
    // The first set is kept (and makes the one-time ".backup" of the fixture
    // index); the agent of the second one names another provider.
    killall_.script({"leave", "idle-provider com.example.other"});
    // The fixture index, which the first write copies to the backup.
    const std::string original = indexBytes();
    ASSERT_EQ(tool({"screensaver", "everywhere", "Drift", "--settle", kSettle}).status, 0);
    ASSERT_TRUE(killallRuns(1));
    // The Drift index: what the rollback of the Calm write must restore byte for byte, not the
    // fixture original.
    const std::string beforeWrite = indexBytes();
    ASSERT_NE(beforeWrite, original);

    const ToolStreams set = tool({"screensaver", "everywhere", "Calm", "--settle", kSettle});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    const auto lines = set.lines();
    ASSERT_EQ(lines.size(), 4u) << set.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), kRollbackLines);
    EXPECT_EQ(set.answer()["activeScreensavers"], json::Value::array({"Drift"}));

    ASSERT_TRUE(killallRuns(3)) << "one run for the write, one after the rollback";
    EXPECT_EQ(killall_.log()[2], "WallpaperAgent");
    EXPECT_EQ(indexBytes(), beforeWrite) << "the index as it was just before this write";
    auto backup = plat::readFile(deskward::PlistManager::backupPath(index_), std::size_t{1} << 24);
    ASSERT_TRUE(backup.ok());
    EXPECT_EQ(*backup, original) << "the one-time backup is left as it was";
}

// Seven debug lines plus the answer make eight. The checksums and size differ from run to run, so
// only their prefixes are compared.
TEST_F(DeskwardSettersTest, DebugLinesOfAWriteWithoutRestart) {
    const ToolStreams set = tool({"screensaver", "set", "Drift", "--skip-restart", "--debug"});
    ASSERT_EQ(set.status, 0) << set.err;
    const auto lines = set.lines();
    ASSERT_EQ(lines.size(), 8u) << set.out;
    EXPECT_EQ(lines[0], "🔧 DEBUG: Starting writeWithAutoRollback");
    EXPECT_EQ(lines[1], "🔧 DEBUG: Target path: " + index_.string());
    EXPECT_EQ(lines[2], "🔧 DEBUG: Restart agent: false");
    EXPECT_TRUE(lines[3].starts_with("🔧 DEBUG: Pre-write checksum: ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("🔧 DEBUG: Post-write checksum: ")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("🔧 DEBUG: File size after write: ")) << lines[5];
    EXPECT_EQ(lines[6], "🔧 DEBUG: writeWithAutoRollback completed");
    EXPECT_EQ(set.answer()["module"], "Drift");
    EXPECT_TRUE(killallRunsSettled());
    EXPECT_TRUE(killall_.log().empty()) << "--skip-restart restarts nothing";
}

// Each row is run with --skip-restart, so no killall runs at all. The fixture store is reinstalled
// per row, so a row's write cannot leak into the next one's starting state.
TEST_F(DeskwardSettersTest, EveryScreenSaverSetterWritesItsTarget) {
    struct Row {
        std::vector<std::string> arguments;
    };
    const std::vector<Row> rows = {
        {{"screensaver", "set", "Drift"}},
        {{"screensaver", "set", "Drift", "--screen", "2"}},
        {{"screensaver", "everywhere", "Drift"}},
        {{"screensaver", "set-space", "Drift", space1_}},
        {{"screensaver", "set-space", "Drift", space2_, "--screen", "2"}},
        {{"screensaver", "set-space-id", "Drift", "2"}},
        {{"screensaver", "set-display", "Drift", "2"}},
        {{"screensaver", "set-display-space", "Drift", "2", "3"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back("--skip-restart");
        // The label is word 1 plus word 3 if there is one. {"screensaver","set","Drift"} has four
        // words once --skip-restart is appended, so its label is "set --skip-restart".
        SCOPED_TRACE(arguments[1] + " " + (arguments.size() > 3 ? arguments[3] : ""));
        ASSERT_TRUE(fixtureStore().install().ok());
        // Proves that no screen saver is active before the write, so the check after it shows this
        // row's write.
        ASSERT_EQ(tool({"screensaver", "all-active"}).answer(), json::Value::array());
        const ToolStreams set = tool(arguments);
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.lines().size(), 1u) << set.out;
        EXPECT_EQ(set.answer()["activeScreensavers"], json::Value::array({"Drift"}));
    }
    EXPECT_TRUE(killallRunsSettled());
    EXPECT_TRUE(killall_.log().empty());

    // The library's failures: the message on standard error, exit 1.
    const ToolStreams unknown = tool({"screensaver", "everywhere", "Nope", "--skip-restart"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "deskward: Screensaver not found: Nope\n");
    const ToolStreams noDisplay = tool({"screensaver", "set-display", "Drift", "9", "--skip-restart"});
    EXPECT_EQ(noDisplay.status, 1);
    EXPECT_TRUE(noDisplay.err.starts_with("deskward: ")) << noDisplay.err;
    // Screen 3 parses as an argument but is rejected by the library (exit 1), whereas "--screen 0"
    // is a usage error in BadArgumentsExitWithUsage.
    const ToolStreams noScreen = tool({"screensaver", "active", "--screen", "3"});
    EXPECT_EQ(noScreen.status, 1);
    EXPECT_EQ(noScreen.err, "deskward: Invalid screen identifier provided\n");
}

// The agent reports another idle provider, so the desktop check passes and the screen-saver check
// fails. The command exits 1 but nothing is rolled back.
TEST_F(DeskwardSettersTest, AnExtensionThatDidNotApplyFailsAndStaysWritten) {
    killall_.script({"idle-provider com.example.other"});
    const ToolStreams set =
        tool({"extension", "set", "com.example.ext", "--slot", "both", "--settle", kSettle});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "deskward: Invalid configuration: Wallpaper extension 'com.example.ext' did not apply "
                       "after WallpaperAgent restart\n");
    ASSERT_TRUE(killallRuns(1));

    // No rollback: the desktop keeps the extension, the screen saver what
    // the agent left.
    const ToolStreams current = tool({"extension", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.answer(),
              (json::Value{{"desktop", "com.example.ext"}, {"screensaver", "com.example.other"}}));
}

TEST_F(DeskwardSettersTest, AnExtensionSetWithItsConfigurationAndOptions) {
    // The configuration is four arbitrary bytes that must come back unchanged. The options are an
    // XML plist whose values must be stored binary-encoded under "values".
    const fs::path configuration = machine_.root() / "configuration.bin";
    const plat::Bytes configurationBytes{0x00, 0x01, 0xfe, 0xff};
    ASSERT_TRUE(plat::files::writeFileAtomically(configuration, configurationBytes).ok());
    const fs::path options = machine_.root() / "options.plist";
    const pl::Dictionary optionValues{{"mode", pl::Value("warm")}, {"speed", pl::Value(std::int64_t{3})}};
    auto optionBytes = pl::write(pl::Value(optionValues), pl::Format::xml);
    ASSERT_TRUE(optionBytes.ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(options, *optionBytes).ok());

    killall_.script({"leave"});
    const ToolStreams set =
        tool({"extension", "set", "com.example.ext", "--configuration", configuration.string(), "--options",
              options.string(), "--settle", kSettle});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.answer()["bundleID"], "com.example.ext");
    EXPECT_EQ(set.answer()["desktop"], "com.example.ext");
    ASSERT_TRUE(killallRuns(1));

    // The extension set targets AllSpacesAndDisplays, so its Desktop entry holds both the
    // configuration, in the first choice, and the encoded options, under Content.
    const pl::Dictionary top = index();
    const pl::Dictionary* all = dictionaryAt(top, {"AllSpacesAndDisplays", "Desktop"});
    ASSERT_NE(all, nullptr);
    const pl::Dictionary* choice = firstChoice(*all);
    ASSERT_NE(choice, nullptr);
    ASSERT_NE(choice->find("Configuration"), nullptr);
    EXPECT_EQ(*choice->find("Configuration")->asData(), configurationBytes);
    const pl::Value* encoded = all->find("Content")->asDictionary()->find("EncodedOptionValues");
    ASSERT_TRUE(encoded && encoded->asData());
    auto decoded = pl::read(std::span<const std::uint8_t>(*encoded->asData()));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, pl::Value(pl::Dictionary{{"values", pl::Value(optionValues)}}));

    // --skip-restart: written, nothing restarted or checked.
    const ToolStreams skipped =
        tool({"extension", "set", "com.example.idle", "--slot", "screensaver", "--skip-restart"});
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.answer()["screensaver"], "com.example.idle");
    EXPECT_TRUE(killallRunsSettled());
    EXPECT_EQ(killall_.log().size(), 1u);

    // Unreadable inputs are the library's kind of failure.
    EXPECT_EQ(tool({"extension", "set", "com.example.ext", "--options", configuration.string()}).status, 1);
    EXPECT_EQ(tool({"extension", "set", "com.example.ext", "--configuration", "/no/such/file"}).status, 1);
    // An empty bundle identifier passes argument parsing and is rejected by the library with exit
    // 1.
    const ToolStreams empty = tool({"extension", "set", "", "--skip-restart"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "deskward: Invalid configuration: Extension bundle identifier cannot be empty\n");
}

// The fixture starts at 0. A rejected negative value leaves the stored 300 in place, and 0 can be
// set back.
TEST_F(DeskwardSettersTest, IdleTimeSetAndRead) {
    EXPECT_EQ(tool({"idle-time"}).answer(), (json::Value{{"idleTime", 0}}));
    const ToolStreams set = tool({"idle-time", "300"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.answer(), (json::Value{{"idleTime", 300}}));
    EXPECT_EQ(tool({"idle-time"}).answer(), (json::Value{{"idleTime", 300}}));

    // "-1" is parsed as a number and refused by the library (exit 1), while "x" is a usage error
    // (exit 2).
    const ToolStreams negative = tool({"idle-time", "-1"});
    EXPECT_EQ(negative.status, 1);
    EXPECT_EQ(negative.out, "");
    EXPECT_EQ(negative.err, "deskward: Invalid configuration: Idle time cannot be negative\n");
    EXPECT_EQ(tool({"idle-time"}).answer(), (json::Value{{"idleTime", 300}}));
    EXPECT_EQ(tool({"idle-time", "0"}).answer(), (json::Value{{"idleTime", 0}}));
}

TEST_F(DeskwardSettersTest, WallpaperSetAndCurrent) {
    // The answer gives the picture as a file URL with the space percent-encoded.
    const std::string pictureURL = "file:///Library/Desktop%20Pictures/New.jpg";
    const ToolStreams set = tool({"wallpaper", "set", kPicture, "--style", "fit"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.answer(), (json::Value{{"imageURL", pictureURL}, {"style", "fit"}}));
    // Two killall runs are expected, one per display of the fixture layout.
    ASSERT_TRUE(killallRuns(2)) << "one restart per display";

    const ToolStreams current = tool({"wallpaper", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.answer()["imageURL"], pictureURL);
    EXPECT_EQ(current.answer()["style"], "fit");
    const ToolStreams second = tool({"wallpaper", "current", "--screen", "2"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.answer()["imageURL"], pictureURL);
    EXPECT_EQ(second.answer()["screen"], (json::Value{{"displayID", 2}}));

    // The missing file's path appears in the message after the "File not found: " prefix.
    const ToolStreams missing = tool({"wallpaper", "set", "/Library/Desktop Pictures/Gone.jpg"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("deskward: File not found: ")) << missing.err;
    EXPECT_NE(missing.err.find("Gone.jpg"), std::string::npos) << missing.err;
}

// Each row names the key path, matched without regard to case, to the dictionary whose Desktop
// entry must name the picture after the set. The path must be empty before the set and filled
// after it.
TEST_F(DeskwardSettersTest, EveryWallpaperSetterWritesItsTarget) {
    struct Row {
        std::vector<std::string> arguments;
        std::vector<std::string> container; // where the picture must be
    };
    const std::vector<Row> rows = {
        {{"set", kPicture}, {"Displays", display2_}},
        {{"everywhere", kPicture}, {"Spaces", space1_, "Default"}},
        {{"set-space", kPicture, space1_}, {"Spaces", space1_, "Default"}},
        {{"set-space", kPicture, space2_, "--screen", "2"}, {"Spaces", space2_, "Displays", display2_}},
        {{"set-space-id", kPicture, "2"}, {"Spaces", space2_, "Default"}},
        {{"set-display", kPicture, "1"}, {"Displays", display1_}},
        {{"set-display-space", kPicture, "2", "3"}, {"Spaces", "SECOND-DESKTOP", "Default"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments{"wallpaper"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        // The label is word 0 plus word 2 if there is one; {"set-space", kPicture, space1_} gives
        // "set-space " followed by the space identifier.
        SCOPED_TRACE(row.arguments[0] + " " + (row.arguments.size() > 2 ? row.arguments[2] : ""));
        ASSERT_TRUE(fixtureStore().install().ok());
        ASSERT_EQ(pictureAt(row.container), std::nullopt);
        const ToolStreams set = tool(arguments);
        ASSERT_EQ(set.status, 0) << set.err;
        // No --style is given in these rows, so the answer's style is the default "fill".
        EXPECT_EQ(set.answer()["style"], "fill");
        const auto picture = pictureAt(row.container);
        ASSERT_TRUE(picture.has_value());
        EXPECT_NE(picture->find("New.jpg"), std::string::npos) << *picture;
    }
}

TEST_F(DeskwardSettersTest, BackupInfoAndRestore) {
    // There is no backup before the first write: backup-info reports exists false, and restore
    // exits 1 naming the backup path.
    const std::string backupPath = deskward::PlistManager::backupPath(index_).string();
    const ToolStreams none = tool({"backup-info"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.answer(), (json::Value{{"path", backupPath}, {"exists", false}}));
    const ToolStreams missing = tool({"restore"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "deskward: File not found: " + backupPath + "\n");

    // The first write keeps the fixture index as the backup.
    const std::string original = indexBytes();
    ASSERT_EQ(tool({"screensaver", "everywhere", "Drift", "--skip-restart"}).status, 0);
    const ToolStreams info = tool({"backup-info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.answer()["exists"], true);
    // The backup holds the fixture index, so its size is that of the original bytes.
    EXPECT_EQ(info.answer()["size"], original.size());
    auto attributes = plat::files::attributes(backupPath, plat::files::Links::follow);
    ASSERT_TRUE(attributes.ok());
    ASSERT_TRUE(info.answer().contains("date"));
    // The answer's date is the backup's modification time in seconds since 1970, minus 978,307,200
    // seconds.
    EXPECT_DOUBLE_EQ(info.answer()["date"].get<double>(),
                     attributes->modified.secondsSince1970() - 978'307'200.0);

    ASSERT_NE(indexBytes(), original);
    // A restore copies the backup over the index and keeps the backup. It restarts nothing.
    const ToolStreams restored = tool({"restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.answer(), (json::Value{{"path", index_.string()}, {"restoredFrom", backupPath}}));
    EXPECT_EQ(indexBytes(), original);
    EXPECT_EQ(tool({"backup-info"}).answer()["exists"], true) << "the backup stays";
    EXPECT_TRUE(killallRunsSettled());
    EXPECT_TRUE(killall_.log().empty()) << "a restore restarts nothing";

    // A missing index: the backup is copied into place.
    fs::remove(index_);
    // With the index removed, restore still succeeds by copying the backup into place.
    ASSERT_EQ(tool({"restore"}).status, 0);
    EXPECT_EQ(indexBytes(), original);
}

// Every entry must exit 2 with empty standard output and the usage text on standard error, and
// none may start a killall run.
TEST_F(DeskwardSettersTest, BadArgumentsExitWithUsage) {
    const std::vector<std::vector<std::string>> bad = {
        {"screensaver"},
        {"screensaver", "set"},
        {"screensaver", "bogus", "Drift"},
        {"screensaver", "set", "Drift", "extra"},
        {"screensaver", "set-display", "Drift", "x"},
        {"screensaver", "set-display-space", "Drift", "1"},
        {"screensaver", "everywhere", "Drift", "--screen", "1"},
        {"screensaver", "set", "Drift", "--screen", "0"},
        {"screensaver", "set", "Drift", "--screen"},
        {"screensaver", "set", "Drift", "--debug", "--debug"},
        {"screensaver", "list", "--debug"},
        {"screensaver", "set", "Drift", "--settle", "-1"},
        {"screensaver", "set", "Drift", "--settle", "nan"},
        {"screensaver", "set", "Drift", "--settle", "1e9"},
        {"idle-time", "x"},
        {"idle-time", "1", "2"},
        {"wallpaper", "set", "relative.jpg"},
        {"wallpaper", "set", kPicture, "--style", "bold"},
        {"wallpaper", "set", kPicture, "--skip-restart"},
        {"wallpaper", "set-display", kPicture, "one"},
        {"wallpaper", "current", "--debug"},
        {"extension"},
        {"extension", "set"},
        {"extension", "set", "com.example.ext", "--slot", "idle"},
        {"extension", "current", "--screen", "1"},
        {"backup-info", "extra"},
        {"displays", "--screen", "1"},
        {"restore", "--skip-restart"},
    };
    for (const auto& arguments : bad) {
        std::string shown;
        // Joins the words with trailing spaces only to label a failing entry.
        for (const std::string& word : arguments)
            shown += word + " ";
        const ToolStreams result = tool(arguments);
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_NE(result.err.find("usage: deskward"), std::string::npos) << shown;
    }
    EXPECT_TRUE(killallRunsSettled());
    EXPECT_TRUE(killall_.log().empty());
}

} // namespace
