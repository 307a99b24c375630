// tools/deskward's queries and its backup and restore of the index on the
// fixture machine (tool_fixture.hpp).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward-tool/tool_fixture.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/json/json.hpp"

namespace fs = std::filesystem;
namespace json = plat::json;
using Answer = cantovela::testing::ToolAnswer;
using cantovela::testing::DeskwardToolTest;
using cantovela::testing::onMachine;
using cantovela::testing::WallpaperStore;

namespace {

// The machine has two displays, the second with a current extra desktop "SECOND-DESKTOP", and the
// index also names a space with the empty UUID. deskward() parses standard output as JSON only
// when the status is 0, so each status assertion guards the reads of value after it.
TEST_F(DeskwardToolTest, AnswersTheQueriesInJson) {
    const Answer displays = deskward({"displays"});
    ASSERT_EQ(displays.status, 0) << displays.output;
    ASSERT_EQ(displays.value.size(), 2u);
    for (const json::Value& d : displays.value) {
        EXPECT_TRUE(d["isConnected"].get<bool>());
        EXPECT_EQ(d["resolution"], json::Value::parse("[1920.0,1080.0]"));
        EXPECT_EQ(d["refreshRate"], 60);
        EXPECT_TRUE(d.contains("frame") && d.contains("displayName"));
    }

    const Answer spaces = deskward({"spaces"});
    ASSERT_EQ(spaces.status, 0) << spaces.output;
    std::vector<std::string> uuids;
    for (const json::Value& s : spaces.value)
        uuids.push_back(s["uuid"].get<std::string>());
    // The first desktops of the two displays come first, then the extra desktop, then the empty
    // UUID taken from the index; that last entry has no "spaceID", and "--all" gives the same four
    // here.
    EXPECT_EQ(uuids, (std::vector<std::string>{space1_, space2_, "SECOND-DESKTOP", ""}));
    EXPECT_EQ(spaces.value[0]["displayUUIDs"], json::Value::array({display1_}));
    EXPECT_FALSE(spaces.value[3].contains("spaceID"));
    EXPECT_EQ(deskward({"spaces", "--all"}).value.size(), 4u);

    const Answer active = deskward({"active-space"});
    ASSERT_EQ(active.status, 0);
    // Both space1_ and SECOND-DESKTOP are current, each on its own display; the query answers the
    // one that comes first.
    EXPECT_EQ(active.value["uuid"], space1_) << "the first current space in order";
    EXPECT_TRUE(active.value["isCurrent"].get<bool>());

    const Answer tree = deskward({"space-tree"});
    ASSERT_EQ(tree.status, 0);
    ASSERT_EQ(tree.value["monitors"].size(), 2u);
    // Display 2's second space carries number 3, so "space-uuid 2 3" names SECOND-DESKTOP, while
    // number 1 is not on display 2 and gives JSON null.
    EXPECT_EQ(tree.value["monitors"][1]["display_number"], 2);
    EXPECT_EQ(tree.value["monitors"][1]["spaces"][1]["space_number"], 3);
    EXPECT_EQ(tree.value["monitors"][1]["spaces"][1]["is_current"], true);

    EXPECT_EQ(deskward({"space-uuid", "2", "3"}).value, "SECOND-DESKTOP");
    EXPECT_EQ(deskward({"space-uuid", "2", "1"}).value, nullptr);

    // The .appex bundle and the .saver folder made in SetUp are both listed; a path comes back as
    // a file URL with the space percent-encoded and a trailing slash.
    const Answer modules = deskward({"modules"});
    ASSERT_EQ(modules.status, 0);
    ASSERT_EQ(modules.value.size(), 2u);
    EXPECT_EQ(modules.value[0]["name"], "Glow");
    EXPECT_EQ(modules.value[0]["type"], "appex");
    EXPECT_EQ(modules.value[1]["path"], "file:///Library/Screen%20Savers/Drift.saver/");

    const Answer extensions = deskward({"extensions"});
    ASSERT_EQ(extensions.status, 0);
    ASSERT_EQ(extensions.value.size(), 1u);
    EXPECT_EQ(extensions.value[0]["bundleIdentifier"], "com.example.glow");
    EXPECT_EQ(extensions.value[0]["version"], "3.2");
}

TEST_F(DeskwardToolTest, ChecksumBackupAndRestoreOfTheIndex) {
    // The checksum is the SHA-256 hex digest of the index file's bytes, read here with a cap of 1
    // << 24 = 16,777,216 bytes.
    const fs::path index = *WallpaperStore::indexPath();
    const Answer checksum = deskward({"index-checksum"});
    ASSERT_EQ(checksum.status, 0);
    EXPECT_EQ(checksum.value["path"], index.string());
    auto bytes = plat::readFileBytes(index, std::size_t{1} << 24);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(checksum.value["checksum"], *plat::sha256Hex(*bytes));

    // Before any backup exists, restore fails with status 1 and names the expected
    // "<index>.backup" file.
    const Answer missing = deskward({"restore"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "deskward: File not found: " + index.string() + ".backup\n");

    const Answer backup = deskward({"backup"});
    ASSERT_EQ(backup.status, 0) << backup.output;
    EXPECT_EQ(backup.value["backup"], index.string() + ".backup");
    // With the backup file already present, a second backup exits 1 rather than overwriting it.
    const Answer again = deskward({"backup"});
    EXPECT_EQ(again.status, 1) << "a backup is never replaced";

    // Installing a store with the single space "ONLY" replaces the index, so the checksum changes;
    // restore brings back the saved bytes and leaves the backup file in place.
    WallpaperStore other;
    other.space("ONLY");
    ASSERT_TRUE(other.install().ok());
    EXPECT_NE(deskward({"index-checksum"}).value["checksum"], checksum.value["checksum"]);
    ASSERT_EQ(deskward({"restore"}).status, 0);
    EXPECT_EQ(deskward({"index-checksum"}).value["checksum"], checksum.value["checksum"]);
    EXPECT_TRUE(fs::exists(index.string() + ".backup"));
}

TEST_F(DeskwardToolTest, FailuresAndBadArguments) {
    // Usage errors exit 2, unlike the status 1 of a failing query: no command, an unknown command,
    // an unknown flag, a missing or non-numeric space-uuid argument, and a surplus argument.
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"nonsense"},
                                                       {"spaces", "--none"},
                                                       {"space-uuid", "1"},
                                                       {"space-uuid", "x", "1"},
                                                       {"displays", "extra"}};
    for (const auto& arguments : bad)
        EXPECT_EQ(deskward(arguments).status, 2) << (arguments.empty() ? "" : arguments[0]);

    fs::remove(onMachine("/usr/bin/pluginkit"));
    const Answer extensions = deskward({"extensions"});
    EXPECT_EQ(extensions.status, 1);
    EXPECT_TRUE(extensions.output.starts_with("deskward: ")) << extensions.output;
    const Answer modules = deskward({"modules"});
    ASSERT_EQ(modules.status, 0) << "queries answer what they can";
    EXPECT_EQ(modules.value.size(), 1u);
}

} // namespace
