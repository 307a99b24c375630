// The keys of machine.json: displays and screens, display ids and UUIDs, the
// managed Spaces, the OS version, the host UUID, settings and protected
// folders.

#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pm = plat::machine;
namespace fs = std::filesystem;
using plat::Uuid;

namespace {

constexpr const char* kUuidA = "6F9A2C41-0B7E-4D2A-9C51-3E8B7A1D0F21";
constexpr const char* kUuidB = "1C0E6B3A-52D4-4F8E-8A97-BB20C4D5E6F7";
constexpr const char* kUuidC = "A2B3C4D5-E6F7-4A1B-9C2D-3E4F5A6B7C8D";

class DescriptionTest : public ::testing::Test {
  protected:
    void describe(const std::string& text) {
        // A new inode every time, so no read can be served from the cache.
        const fs::path tmp = root_ / "machine.json.new";
        std::ofstream(tmp, std::ios::binary) << text;
        fs::rename(tmp, root_ / "machine.json");
    }
    void describeValue(const plat::json::Value& value) { describe(plat::json::write(value)); }
    static bool hasCode(const plat::Error& e, pm::ErrorCode code) {
        return e.is(pm::kErrorDomain, static_cast<std::int64_t>(code));
    }

    cantovela::testing::TempMachineRoot machine_{"description"};
    const fs::path& root_ = machine_.path();
};

} // namespace

TEST_F(DescriptionTest, DisplaysAreReadInOrderWithDefaults) {
    describe(std::string(R"({"displays":[
        {"id":1,"uuid":")") +
             kUuidA + R"(","name":"Studio","frame":{"x":0,"y":0,"width":2560,"height":1440},
         "scale":2,"main":true},
        {"uuid":")" +
             kUuidB + R"(","frame":{"x":-1512,"y":-100.5,"width":1512,"height":982},"screen":true},
        {"id":722479231,"screen":false,"active":false},
        {"id":4294967295,"uuid":"a2b3c4d5-E6F7-4a1b-9c2d-3e4f5a6b7c8d","name":null,"scale":1.5}
    ]})");
    auto list = pm::displays();
    ASSERT_TRUE(list.ok()) << list.error().debugDescription();
    ASSERT_EQ(list->size(), 4u);

    const auto& a = (*list)[0];
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(a.uuid, Uuid::parse(kUuidA));
    EXPECT_EQ(a.name, "Studio");
    EXPECT_EQ(a.frame, (pm::Rect{0, 0, 2560, 1440}));
    EXPECT_EQ(a.scale, 2);
    EXPECT_TRUE(a.isScreen && a.isMain && a.isActive);
    EXPECT_EQ(a.index, 0u);

    const auto& b = (*list)[1];
    EXPECT_FALSE(b.id);
    EXPECT_EQ(b.name, "Display 2");
    EXPECT_EQ(b.frame, (pm::Rect{-1512, -100.5, 1512, 982}));
    EXPECT_EQ(b.scale, 1);
    EXPECT_TRUE(b.isScreen && !b.isMain && b.isActive);

    const auto& c = (*list)[2];
    EXPECT_EQ(c.id, 722479231u);
    EXPECT_FALSE(c.uuid);
    EXPECT_FALSE(c.isScreen || c.isActive);
    EXPECT_EQ(c.frame, (pm::Rect{0, 0, 1920, 1080}));

    const auto& d = (*list)[3];
    EXPECT_EQ(d.id, UINT32_MAX);
    EXPECT_EQ(d.uuid, Uuid::parse(kUuidC)) << "UUID text in any case";
    EXPECT_EQ(d.name, "Display 4");
    EXPECT_EQ(d.scale, 1.5);
    EXPECT_EQ(d.index, 3u);

    auto screens = pm::screens();
    ASSERT_TRUE(screens.ok());
    ASSERT_EQ(screens->size(), 3u);
    EXPECT_EQ((*screens)[0].index, 0u);
    EXPECT_EQ((*screens)[1].index, 1u);
    EXPECT_EQ((*screens)[2].index, 3u);
}

TEST_F(DescriptionTest, DisplayDescriptionReadsBack) {
    pm::Display d;
    d.id = 5;
    d.uuid = Uuid::parse(kUuidB);
    d.name = "Röhre \"2\"";
    d.frame = {100.25, -50, 800, 600};
    d.scale = 3;
    d.isScreen = true;
    d.isMain = true;
    d.isActive = false;
    pm::Display bare;
    bare.name = "bare";
    bare.index = 1;
    describeValue(plat::json::Value{{"displays", {pm::displayDescription(d), pm::displayDescription(bare)}}});
    auto list = pm::displays();
    ASSERT_TRUE(list.ok()) << list.error().debugDescription();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], d);
    EXPECT_EQ((*list)[1], bare);
}

TEST_F(DescriptionTest, MalformedDisplaysAreRefused) {
    const std::string a = kUuidA;
    const std::string rows[] = {
        R"({"displays":{}})",
        R"({"displays":[7]})",
        R"({"displays":[{"id":0}]})",
        R"({"displays":[{"id":-1}]})",
        R"({"displays":[{"id":4294967296}]})",
        R"({"displays":[{"id":1.0}]})",
        R"({"displays":[{"id":"1"}]})",
        R"({"displays":[{"uuid":"not-a-uuid"}]})",
        R"({"displays":[{"uuid":"{)" + a + R"(}"}]})",
        R"({"displays":[{"name":5}]})",
        R"({"displays":[{"name":")" + std::string(pm::kMaxNameBytes + 1, 'n') + R"("}]})",
        R"({"displays":[{"frame":[0,0,1,1]}]})",
        R"({"displays":[{"frame":{"x":0,"y":0,"width":10}}]})",
        R"({"displays":[{"frame":{"x":0,"y":0,"width":-1,"height":10}}]})",
        R"({"displays":[{"frame":{"x":"0","y":0,"width":1,"height":10}}]})",
        R"({"displays":[{"scale":0}]})",
        R"({"displays":[{"scale":-2}]})",
        R"({"displays":[{"scale":"2"}]})",
        R"({"displays":[{"screen":1}]})",
        R"({"displays":[{"active":"yes"}]})",
        R"({"displays":[{"main":true,"screen":false}]})",
        R"({"displays":[{"main":true},{"main":true}]})",
        R"({"displays":[{"id":3},{"id":3}]})",
        R"({"displays":[{"uuid":")" + a + R"("},{"uuid":"6f9a2c41-0b7e-4d2a-9c51-3e8b7a1d0f21"}]})",
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.substr(0, 120));
        describe(row);
        auto list = pm::displays();
        ASSERT_FALSE(list.ok());
        EXPECT_TRUE(hasCode(list.error(), pm::ErrorCode::invalidDescription))
            << list.error().debugDescription();
        EXPECT_FALSE(pm::screens().ok());
        EXPECT_FALSE(pm::mainScreen().ok());
        EXPECT_EQ(pm::displayId(a), 0u);
        // Other keys are still read.
        EXPECT_TRUE(pm::homeDirectory().ok());
        EXPECT_TRUE(pm::osVersion().ok());
    }

    plat::json::Value many = {{"displays", plat::json::Value::array()}};
    for (std::size_t i = 0; i <= pm::kMaxDisplays; ++i)
        many["displays"].push_back(plat::json::Value::object());
    describeValue(many);
    EXPECT_FALSE(pm::displays().ok());
    many["displays"].erase(0);
    describeValue(many);
    EXPECT_TRUE(pm::displays().ok());
}

TEST_F(DescriptionTest, MainScreenIsTheMarkedOneElseTheFirst) {
    struct Row {
        const char* json;
        std::optional<std::uint32_t> mainId;
    } rows[] = {
        {R"({})", std::nullopt},
        {R"({"displays":[{"id":9,"screen":false}]})", std::nullopt},
        {R"({"displays":[{"id":9,"screen":false},{"id":4},{"id":5}]})", 4},
        {R"({"displays":[{"id":4},{"id":5,"main":true}]})", 5},
        {R"({"displays":[{"id":4,"active":false},{"id":5}]})", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        describe(r.json);
        auto main = pm::mainScreen();
        ASSERT_TRUE(main.ok()) << main.error().debugDescription();
        if (!r.mainId) {
            EXPECT_FALSE(*main);
        } else {
            ASSERT_TRUE(*main);
            EXPECT_EQ((*main)->id, r.mainId);
        }
    }
}

TEST_F(DescriptionTest, DisplayIdsAndUuidsMapBothWays) {
    describe(std::string(R"({"displays":[
        {"id":1,"uuid":")") +
             kUuidA + R"("},
        {"uuid":")" +
             kUuidB + R"("},
        {"id":7},
        {"id":8,"uuid":")" +
             kUuidC + R"(","screen":false,"active":false}]})");
    EXPECT_EQ(pm::displayUuid(1), Uuid::parse(kUuidA));
    EXPECT_EQ(pm::displayUuid(8), Uuid::parse(kUuidC)) << "displays that are no screens count";
    EXPECT_FALSE(pm::displayUuid(7)) << "a display without a UUID";
    EXPECT_FALSE(pm::displayUuid(2)) << "an unknown id";
    EXPECT_FALSE(pm::displayUuid(0));

    struct Row {
        std::string text;
        std::uint32_t id;
    } rows[] = {
        {kUuidA, 1},
        {"6f9a2c41-0b7e-4d2a-9c51-3e8b7a1d0f21", 1},
        {"6F9a2C41-0b7E-4D2a-9c51-3E8B7A1D0F21", 1},
        {kUuidB, 0}, // a display without an id
        {kUuidC, 8},
        {"00000000-0000-0000-0000-000000000000", 0},
        {std::string("{") + kUuidA + "}", 0},
        {"6F9A2C410B7E4D2A9C513E8B7A1D0F21", 0},
        {std::string(kUuidA) + " ", 0},
        {"", 0},
        {"Main", 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pm::displayId(r.text), r.id) << r.text;
    EXPECT_EQ(pm::displayId(*Uuid::parse(kUuidC)), 8u);

    EXPECT_TRUE(pm::displayIsActive(1));
    EXPECT_TRUE(pm::displayIsActive(7));
    EXPECT_FALSE(pm::displayIsActive(8));
    EXPECT_FALSE(pm::displayIsActive(2));

    // A malformed machine.json knows no displays.
    describe("{\"displays\":");
    EXPECT_FALSE(pm::displayUuid(1));
    EXPECT_EQ(pm::displayId(kUuidA), 0u);
    EXPECT_FALSE(pm::displayIsActive(1));
}

TEST_F(DescriptionTest, ManagedSpacesAreTakenAsGiven) {
    EXPECT_FALSE(pm::managedDisplaySpaces()) << "no machine.json";
    describe(R"({"managedDisplaySpaces":null})");
    EXPECT_FALSE(pm::managedDisplaySpaces());

    describe(R"({"managedDisplaySpaces":[
        {"Display Identifier":"Main","Current Space":{"id64":1,"ManagedSpaceID":1,"uuid":""},
         "Spaces":[{"id64":1,"ManagedSpaceID":1,"uuid":"","type":0},{"id64":18446744073709551615,"uuid":5}]},
        "not a monitor", 7, null, [1, 2.5, -3, true],
        {"Display Identifier":null,"Spaces":{}}]})");
    auto spaces = pm::managedDisplaySpaces();
    ASSERT_TRUE(spaces);
    const auto* list = spaces->asArray();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 6u);

    const auto& monitor = (*list)[0];
    ASSERT_TRUE(monitor.isDictionary());
    EXPECT_EQ(*monitor.find("Display Identifier")->asString(), "Main");
    EXPECT_EQ(monitor.find("Current Space")->find("id64")->asInt64(), 1);
    const auto* monitorSpaces = monitor.find("Spaces")->asArray();
    ASSERT_TRUE(monitorSpaces);
    ASSERT_EQ(monitorSpaces->size(), 2u);
    EXPECT_EQ(*(*monitorSpaces)[0].find("uuid")->asString(), "");
    EXPECT_EQ((*monitorSpaces)[1].find("id64")->asUInt64(), UINT64_MAX);
    EXPECT_TRUE((*monitorSpaces)[1].find("id64")->isUnsignedInteger());
    EXPECT_EQ((*monitorSpaces)[1].find("uuid")->asInt64(), 5) << "a wrong type stays as given";

    EXPECT_EQ(*(*list)[1].asString(), "not a monitor");
    EXPECT_EQ((*list)[2].asInt64(), 7);
    ASSERT_TRUE((*list)[3].asData()) << "null has no property-list form";
    EXPECT_TRUE((*list)[3].asData()->empty());
    const auto* mixed = (*list)[4].asArray();
    ASSERT_TRUE(mixed && mixed->size() == 4);
    EXPECT_EQ((*mixed)[0].asInt64(), 1);
    EXPECT_EQ((*mixed)[1].asReal(), 2.5);
    EXPECT_EQ((*mixed)[2].asInt64(), -3);
    EXPECT_EQ((*mixed)[3].asBool(), true);
    EXPECT_TRUE((*list)[5].find("Display Identifier")->isData());
    EXPECT_TRUE((*list)[5].find("Spaces")->isDictionary());

    // Not an array: still as given, for the callers to refuse.
    describe(R"({"managedDisplaySpaces":{"Monitors":[]}})");
    spaces = pm::managedDisplaySpaces();
    ASSERT_TRUE(spaces);
    EXPECT_TRUE(spaces->isDictionary());
}

TEST_F(DescriptionTest, OsVersion) {
    auto v = pm::osVersion();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, (pm::OsVersion{15, 0, 0}));
    EXPECT_EQ(v->string(), "15.0.0");

    struct Row {
        const char* text;
        std::optional<pm::OsVersion> version;
    } rows[] = {
        {"14.0.0", pm::OsVersion{14, 0, 0}},
        {"13.6", pm::OsVersion{13, 6, 0}},
        {"26", pm::OsVersion{26, 0, 0}},
        {"14.10.2", pm::OsVersion{14, 10, 2}},
        {"", std::nullopt},
        {"14.", std::nullopt},
        {".14", std::nullopt},
        {"14..1", std::nullopt},
        {"14.0.0.1", std::nullopt},
        {"-14", std::nullopt},
        {"14.0 ", std::nullopt},
        {"v14", std::nullopt},
        {"1234567", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(pm::OsVersion::parse(r.text), r.version);
        describeValue(plat::json::Value{{"osVersion", r.text}});
        auto read = pm::osVersion();
        if (r.version) {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(*read, *r.version);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_TRUE(hasCode(read.error(), pm::ErrorCode::invalidDescription));
        }
    }
    describe(R"({"osVersion":14})");
    EXPECT_FALSE(pm::osVersion().ok());

    EXPECT_LT((pm::OsVersion{13, 6, 9}), (pm::OsVersion{14, 0, 0}));
    EXPECT_LT((pm::OsVersion{14, 9, 0}), (pm::OsVersion{14, 10, 0}));
    EXPECT_GE((pm::OsVersion{14, 0, 0}), (pm::OsVersion{14, 0, 0}));
}

TEST_F(DescriptionTest, HostUuid) {
    auto host = pm::hostUuid();
    ASSERT_FALSE(host.ok());
    EXPECT_TRUE(hasCode(host.error(), pm::ErrorCode::noHostUuid));

    describe(R"({"hostUUID":"6f9a2c41-0b7e-4d2a-9c51-3e8b7a1d0f21"})");
    host = pm::hostUuid();
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->string(), kUuidA);

    for (const char* bad : {R"({"hostUUID":"host"})", R"({"hostUUID":7})"}) {
        describe(bad);
        host = pm::hostUuid();
        ASSERT_FALSE(host.ok());
        EXPECT_TRUE(hasCode(host.error(), pm::ErrorCode::invalidDescription));
    }
}

TEST_F(DescriptionTest, SettingsDefaultToOffAndFailAlone) {
    EXPECT_EQ(pm::reduceMotion().valueOr(true), false);
    EXPECT_EQ(pm::lowPowerMode().valueOr(true), false);
    describe(R"({"reduceMotion":true,"lowPowerMode":false})");
    EXPECT_EQ(pm::reduceMotion().valueOr(false), true);
    EXPECT_EQ(pm::lowPowerMode().valueOr(true), false);
    describe(R"({"reduceMotion":"yes","lowPowerMode":true,"displays":[{"id":2}]})");
    ASSERT_FALSE(pm::reduceMotion().ok());
    EXPECT_TRUE(hasCode(pm::reduceMotion().error(), pm::ErrorCode::invalidDescription));
    EXPECT_EQ(pm::lowPowerMode().valueOr(false), true);
    EXPECT_TRUE(pm::displays().ok());
}

TEST_F(DescriptionTest, ProtectedFolders) {
    describe(R"({"user":"alice","protectedFolders":[
        "~/Library/Containers/com.apple.wallpaper.agent/Data/Library/Caches/com.apple.wallpaper.caches/",
        "/Library/Protected/./Deep/../Inner",
        "~"]})");
    auto folders = pm::protectedFolders();
    ASSERT_TRUE(folders.ok()) << folders.error().debugDescription();
    const std::string caches = "/Users/alice/Library/Containers/com.apple.wallpaper.agent/Data/Library/"
                               "Caches/com.apple.wallpaper.caches";
    EXPECT_EQ(*folders, (std::vector<std::string>{caches, "/Library/Protected/Inner", "/Users/alice"}));

    struct Row {
        std::string path;
        std::optional<std::string> folder;
    } rows[] = {
        {caches, caches},
        {caches + "/", caches},
        {caches + "/extension-com.apple.wallpaper.extension.image/a.png", caches},
        {"~/Library/Containers/com.apple.wallpaper.agent/Data/Library/Caches/com.apple.wallpaper.caches/x",
         caches},
        {"/Library/Protected/Inner", "/Library/Protected/Inner"},
        {"/Library/Protected/Inner2", std::nullopt},
        {"/Library/Protected", std::nullopt},
        {"/Library/Protected/Inner/../Other", std::nullopt},
        {"/Library//Protected/./Inner/file", "/Library/Protected/Inner"},
        {"/Users/alice/Documents", "/Users/alice"},
        {"/Users/alicex", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto held = pm::protectedFolderHolding(r.path);
        ASSERT_TRUE(held.ok()) << held.error().debugDescription();
        EXPECT_EQ(*held, r.folder);
        if (r.path[0] != '/') continue;
        auto real = pm::protectedFolderHoldingPath(root_ / r.path.substr(1));
        ASSERT_TRUE(real.ok());
        if (r.folder)
            EXPECT_EQ(*real, root_ / r.folder->substr(1));
        else
            EXPECT_FALSE(*real);
    }
    EXPECT_FALSE(pm::protectedFolderHolding("relative/path").ok());
    auto outside = pm::protectedFolderHoldingPath("/Library/Protected/Inner");
    ASSERT_TRUE(outside.ok());
    EXPECT_FALSE(*outside) << "a path outside the machine root";
    auto escaping = pm::protectedFolderHoldingPath(root_ / ".." / "Users" / "alice");
    ASSERT_TRUE(escaping.ok());
    EXPECT_FALSE(*escaping);

    for (const char* bad : {R"({"protectedFolders":"/Library"})", R"({"protectedFolders":["relative"]})",
                            R"({"protectedFolders":[5]})", R"({"home":null,"protectedFolders":["~/x"]})"}) {
        SCOPED_TRACE(bad);
        describe(bad);
        EXPECT_FALSE(pm::protectedFolders().ok());
        EXPECT_FALSE(pm::protectedFolderHolding("/Library/x").ok())
            << "an unusable list protects nothing silently";
    }
    describe(R"({"protectedFolders":["/"]})");
    auto all = pm::protectedFolderHolding("/System/Library");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "/");
}
