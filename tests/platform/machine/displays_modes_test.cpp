// The display queries of the window server: main display id, bounds, modes
// and rotation, and the strict reading of "rotation" and "modes".

#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pm = plat::machine;
namespace fs = std::filesystem;

namespace {

class DisplayModesTest : public ::testing::Test {
  protected:
    void describe(const std::string& text) {
        // A new inode every time, so no read is served from the cache.
        const fs::path tmp = root_ / "machine.json.new";
        std::ofstream(tmp, std::ios::binary) << text;
        fs::rename(tmp, root_ / "machine.json");
    }

    cantovela::testing::TempMachineRoot machine_{"modes"};
    const fs::path& root_ = machine_.path();
};

TEST_F(DisplayModesTest, BoundsModesAndRotationOfEachDisplay) {
    describe(R"({"displays":[
        {"id":3,"frame":{"x":0,"y":0,"width":1512,"height":982},"rotation":90,"modes":[
            {"width":1512,"height":982},
            {"width":3024,"height":1964,"ioFlags":7,"usableForDesktopGUI":false},
            {"width":1800,"height":1169,"ioFlags":4294967295,"usableForDesktopGUI":true}]},
        {"id":8,"frame":{"x":1512,"y":-200,"width":2560,"height":1440},"main":true},
        {"id":9,"screen":false,"rotation":270.0,"modes":null}
    ]})");
    EXPECT_EQ(pm::mainDisplayId(), 8u);
    EXPECT_EQ(pm::displayBounds(3), (pm::Rect{0, 0, 1512, 982}));
    EXPECT_EQ(pm::displayBounds(8), (pm::Rect{1512, -200, 2560, 1440}));
    EXPECT_EQ(pm::displayBounds(9), (pm::Rect{0, 0, 1920, 1080}));
    EXPECT_FALSE(pm::displayBounds(4));
    EXPECT_FALSE(pm::displayBounds(0));

    auto modes = pm::displayModes(3);
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->size(), 3u);
    EXPECT_EQ((*modes)[0], (pm::DisplayMode{1512, 982, 0, true})) << "defaults: no flags, usable";
    EXPECT_EQ((*modes)[1], (pm::DisplayMode{3024, 1964, 7, false}));
    EXPECT_EQ((*modes)[2], (pm::DisplayMode{1800, 1169, UINT32_MAX, true}));
    // A known display without modes lists none; an unknown one has no list.
    ASSERT_TRUE(pm::displayModes(8));
    EXPECT_TRUE(pm::displayModes(8)->empty());
    ASSERT_TRUE(pm::displayModes(9));
    EXPECT_TRUE(pm::displayModes(9)->empty());
    EXPECT_FALSE(pm::displayModes(4));

    EXPECT_EQ(pm::displayRotation(3), 90);
    EXPECT_EQ(pm::displayRotation(8), 0);
    EXPECT_EQ(pm::displayRotation(9), 270);
    EXPECT_EQ(pm::displayRotation(4), 0);

    // Read back through the description writer.
    auto list = pm::displays();
    ASSERT_TRUE(list.ok()) << list.error().debugDescription();
    plat::json::Value again = {{"displays", plat::json::Value::array()}};
    for (const auto& d : *list)
        again["displays"].push_back(pm::displayDescription(d));
    describe(plat::json::write(again));
    auto reread = pm::displays();
    ASSERT_TRUE(reread.ok()) << reread.error().debugDescription();
    EXPECT_EQ(*reread, *list);
}

TEST_F(DisplayModesTest, MainDisplayIdFollowsTheMainScreen) {
    const struct {
        const char* json;
        std::uint32_t id;
    } rows[] = {
        {R"({})", 0},
        {R"({"displays":[]})", 0},
        {R"({"displays":[{"id":4},{"id":5,"main":true}]})", 5},
        {R"({"displays":[{"id":4},{"id":5}]})", 4},
        // The first screen, not a display that is no screen.
        {R"({"displays":[{"id":9,"screen":false},{"id":6}]})", 6},
        {R"({"displays":[{"id":9,"screen":false}]})", 0},
        // A main screen without an id has no id to give.
        {R"({"displays":[{"main":true},{"id":6}]})", 0},
        // Malformed: nothing.
        {R"({"displays":[{"id":4,"rotation":"90"}]})", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        describe(r.json);
        EXPECT_EQ(pm::mainDisplayId(), r.id);
    }
}

TEST_F(DisplayModesTest, MalformedRotationsAndModesAreRefused) {
    const std::string rows[] = {
        R"({"displays":[{"id":1,"rotation":"90"}]})",
        R"({"displays":[{"id":1,"rotation":-90}]})",
        R"({"displays":[{"id":1,"rotation":360}]})",
        R"({"displays":[{"id":1,"rotation":1e400}]})",
        R"({"displays":[{"id":1,"rotation":true}]})",
        R"({"displays":[{"id":1,"modes":{}}]})",
        R"({"displays":[{"id":1,"modes":[7]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10}]}]})",
        R"({"displays":[{"id":1,"modes":[{"height":10}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":0,"height":10}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10,"height":-1}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":"10","height":10}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10,"height":10,"ioFlags":-1}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10,"height":10,"ioFlags":4294967296}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10,"height":10,"ioFlags":4.5}]}]})",
        R"({"displays":[{"id":1,"modes":[{"width":10,"height":10,"usableForDesktopGUI":1}]}]})",
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row);
        describe(row);
        auto list = pm::displays();
        ASSERT_FALSE(list.ok());
        EXPECT_TRUE(
            list.error().is(pm::kErrorDomain, static_cast<std::int64_t>(pm::ErrorCode::invalidDescription)))
            << list.error().debugDescription();
        EXPECT_FALSE(pm::displayBounds(1));
        EXPECT_FALSE(pm::displayModes(1));
        EXPECT_EQ(pm::displayRotation(1), 0);
        EXPECT_EQ(pm::mainDisplayId(), 0u);
    }

    // The mode cap.
    plat::json::Value modes = plat::json::Value::array();
    for (std::size_t i = 0; i <= pm::kMaxDisplayModes; ++i)
        modes.push_back({{"width", 100 + i}, {"height", 100}});
    plat::json::Value desc = {{"displays", {{{"id", 1}, {"modes", modes}}}}};
    describe(plat::json::write(desc));
    EXPECT_FALSE(pm::displayModes(1));
    desc["displays"][0]["modes"].erase(0);
    describe(plat::json::write(desc));
    ASSERT_TRUE(pm::displayModes(1));
    EXPECT_EQ(pm::displayModes(1)->size(), pm::kMaxDisplayModes);
}

} // namespace
