// A laid-out machine agrees with itself: machine.json's displays and managed
// Spaces, the Spaces preference and the window server's display preference.

#include "platform/preferences/machine_layout.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/preferences/preferences.hpp"
#include "support/machine_root.hpp"

namespace pm = plat::machine;
namespace prefs = plat::preferences;
namespace plist = plat::plist;

namespace {

const plist::Array* monitorsOf(const plist::Dictionary& configuration) {
    const plist::Value* data = configuration.find("Management Data");
    const plist::Value* monitors = data ? data->find("Monitors") : nullptr;
    return monitors ? monitors->asArray() : nullptr;
}

std::string identifierOf(const plist::Value& monitor) {
    const plist::Value* id = monitor.find("Display Identifier");
    return id && id->asString() ? *id->asString() : "(none)";
}

} // namespace

TEST(MachineLayout, StandardMachineIsCoherent) {
    cantovela::testing::TestMachine machine(pm::Layout::standard(2), "layout");
    const auto& layout = machine.layout();

    auto displays = pm::displays();
    ASSERT_TRUE(displays.ok()) << displays.error().debugDescription();
    ASSERT_EQ(displays->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ((*displays)[i], layout.displays[i].display);
    EXPECT_EQ((*pm::mainScreen())->id, 1u);
    EXPECT_EQ(pm::hostUuid().valueOr(plat::Uuid()), layout.hostUuid);
    EXPECT_EQ(pm::osVersion().valueOr(pm::OsVersion{}), (pm::OsVersion{15, 0, 0}));
    EXPECT_EQ(pm::homeDirectory().valueOr(std::filesystem::path()), machine.path() / "Users/user");
    EXPECT_NE((*displays)[0].uuid, (*displays)[1].uuid);
    EXPECT_EQ(pm::Layout::standard(2).machineDescription(), layout.machineDescription()) << "deterministic";

    // The window server's monitors name the screens by UUID, each with its
    // current Space.
    auto managed = pm::managedDisplaySpaces();
    ASSERT_TRUE(managed && managed->asArray());
    ASSERT_EQ(managed->asArray()->size(), 2u);
    std::set<std::string> spaceUuids;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& monitor = (*managed->asArray())[i];
        const std::string identifier = identifierOf(monitor);
        EXPECT_EQ(pm::displayId(identifier), (*displays)[i].id.value());
        const plist::Value* current = monitor.find("Current Space");
        ASSERT_TRUE(current);
        EXPECT_EQ(current->find("id64")->asInt64(), static_cast<std::int64_t>(i + 1));
        const auto* spaces = monitor.find("Spaces")->asArray();
        ASSERT_TRUE(spaces && spaces->size() == 1);
        EXPECT_EQ((*spaces)[0], *current);
        spaceUuids.insert(*(*spaces)[0].find("uuid")->asString());
    }
    EXPECT_EQ(spaceUuids.size(), 2u);

    // com.apple.spaces, as a suite lookup finds it, lists the same monitors.
    auto suite = prefs::UserDefaults::suite(pm::kSpacesDomain);
    ASSERT_TRUE(suite);
    auto configuration = suite->dictionary(pm::kSpacesConfigurationKey);
    ASSERT_TRUE(configuration);
    const plist::Array* monitors = monitorsOf(*configuration);
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(identifierOf((*monitors)[i]), identifierOf((*managed->asArray())[i]));
        EXPECT_EQ(*(*monitors)[i].find("Spaces"), *(*managed->asArray())[i].find("Spaces"));
    }

    // com.apple.windowserver.displays (current user, current host) knows
    // both displays and has them in its current configuration.
    auto sets = prefs::copyValue(pm::kDisplaySetsKey, pm::kWindowServerDisplaysDomain, prefs::User::current,
                                 prefs::Host::current);
    ASSERT_TRUE(sets && sets->isDictionary());
    const auto* underscan = sets->find("Underscan")->asDictionary();
    ASSERT_TRUE(underscan);
    std::set<std::uint32_t> known;
    for (const auto& [uuid, value] : *underscan)
        known.insert(pm::displayId(uuid));
    EXPECT_EQ(known, (std::set<std::uint32_t>{1, 2}));
    const auto* configs = sets->find("Configs")->asArray();
    ASSERT_TRUE(configs && configs->size() == 1);
    EXPECT_EQ((*configs)[0].find("ConfigVersion")->asInt64(), 1);
    const auto* current = (*configs)[0].find("DisplayConfig")->asArray();
    ASSERT_TRUE(current && current->size() == 2);
    const auto& info = *(*current)[0].find("CurrentInfo");
    EXPECT_EQ(pm::displayId(*(*current)[0].find("UUID")->asString()), 1u);
    EXPECT_EQ(info.find("Wide")->asInt64(), 1920);
    EXPECT_EQ(info.find("High")->asInt64(), 1080);
    EXPECT_EQ(info.find("Hz")->asInt64(), 60);
    EXPECT_EQ(info.find("Scale")->asInt64(), 2);
}

TEST(MachineLayout, VariationsAreWrittenAsAsked) {
    auto layout = pm::Layout::standard(3);
    layout.osVersion = "14.6.1";
    layout.user = "bob";
    layout.reduceMotion = true;
    layout.lowPowerMode = true;
    layout.interfaceStyle = "Dark";
    layout.globalPreferences.set("AppleLanguages",
                                 plist::Array{plist::Value("zh-Hant-TW"), plist::Value("en")});
    layout.protectedFolders = {"~/Library/Containers/com.apple.NeptuneOneExtension/Data/Library/Application "
                               "Support/Videos"};
    layout.displays[1].display.isActive = false; // known, not in the current configuration
    layout.displays[2].display.isScreen = false; // a display without Spaces of its own
    layout.displays[2].display.uuid.reset();
    layout.displays[0].spaces.push_back({10, 10, "", 0});
    layout.displays[0].currentSpace = 1;
    layout.displays[0].collapsedSpace = pm::LayoutSpace{11, 11, "COLLAPSED", 0};
    layout.displays[0].collapsedAutoCreated = true;
    layout.mainMonitorNamedMain = true;
    layout.extra = {{"groupContainers", {{"g", "file:///srv/g"}}}};
    cantovela::testing::TestMachine machine(layout, "layout");

    EXPECT_EQ(pm::osVersion().valueOr(pm::OsVersion{}), (pm::OsVersion{14, 6, 1}));
    EXPECT_EQ(pm::reduceMotion().valueOr(false), true);
    EXPECT_EQ(pm::lowPowerMode().valueOr(false), true);
    EXPECT_EQ(*pm::protectedFolders(),
              (std::vector<std::string>{"/Users/bob/Library/Containers/com.apple.NeptuneOneExtension/Data/"
                                        "Library/Application Support/Videos"}));
    EXPECT_EQ(pm::appGroupContainerUrl("g")->fileSystemPath(), machine.path() / "srv/g");
    EXPECT_FALSE(pm::displayIsActive(2));
    EXPECT_EQ(pm::screens()->size(), 2u);
    EXPECT_EQ(prefs::copyValue(prefs::kInterfaceStyleKey, prefs::kAnyApplication, prefs::User::current,
                               prefs::Host::any),
              plist::Value("Dark"));
    auto global = prefs::persistentDomain(prefs::kGlobalDomainName);
    ASSERT_TRUE(global && global->find("AppleLanguages"));
    EXPECT_EQ(*global->find("AppleLanguages"), *layout.globalPreferences.find("AppleLanguages"));

    auto managed = pm::managedDisplaySpaces();
    ASSERT_TRUE(managed && managed->asArray());
    ASSERT_EQ(managed->asArray()->size(), 2u);
    const auto& main = (*managed->asArray())[0];
    EXPECT_EQ(identifierOf(main), "Main");
    EXPECT_EQ(*main.find("Current Space")->find("uuid")->asString(), "");
    EXPECT_FALSE(main.find("Collapsed Space")) << "only the preference keeps collapsed spaces";
    EXPECT_EQ(pm::displayId(identifierOf((*managed->asArray())[1])), 2u);

    auto configuration =
        prefs::UserDefaults::suite(pm::kSpacesDomain)->dictionary(pm::kSpacesConfigurationKey);
    ASSERT_TRUE(configuration);
    const auto* monitors = monitorsOf(*configuration);
    ASSERT_TRUE(monitors && monitors->size() == 2);
    const plist::Value* collapsed = (*monitors)[0].find("Collapsed Space");
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(*collapsed->find("uuid")->asString(), "COLLAPSED");
    EXPECT_EQ(collapsed->find("AutoCreated")->asInt64(), 1);

    auto sets = prefs::copyValue(pm::kDisplaySetsKey, pm::kWindowServerDisplaysDomain, prefs::User::current,
                                 prefs::Host::current);
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->find("Underscan")->asDictionary()->size(), 2u) << "the display without a UUID is unknown";
    EXPECT_EQ((*sets->find("Configs")->asArray())[0].find("DisplayConfig")->asArray()->size(), 1u)
        << "the inactive display is not in the current configuration";

    // Shared Spaces: one "Main" monitor for every screen. Appearance removed.
    machine.layout().separateSpaces = false;
    machine.layout().sharedSpaces = {{1, 1, "", 0}, {7, 7, "SECOND", 0}};
    machine.layout().sharedCurrentSpace = 1;
    machine.layout().interfaceStyle.reset();
    machine.write();
    managed = pm::managedDisplaySpaces();
    ASSERT_TRUE(managed && managed->asArray());
    ASSERT_EQ(managed->asArray()->size(), 1u);
    EXPECT_EQ(identifierOf((*managed->asArray())[0]), "Main");
    EXPECT_EQ(*(*managed->asArray())[0].find("Current Space")->find("uuid")->asString(), "SECOND");
    configuration = prefs::UserDefaults::suite(pm::kSpacesDomain)->dictionary(pm::kSpacesConfigurationKey);
    ASSERT_TRUE(configuration && monitorsOf(*configuration));
    EXPECT_EQ(monitorsOf(*configuration)->size(), 1u);
    EXPECT_FALSE(prefs::copyValue(prefs::kInterfaceStyleKey, prefs::kAnyApplication, prefs::User::current,
                                  prefs::Host::any));
}

TEST(MachineLayout, NeverWritesTheRealRoot) {
    // (MACHINE_ROOT=/ is refused too; a test of it would write to the real
    // root should the refusal ever break.)
    cantovela::testing::ScopedEnv env("MACHINE_ROOT", nullptr);
    auto written = pm::Layout::standard(1).write();
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(
        written.error().is(pm::kErrorDomain, static_cast<std::int64_t>(pm::ErrorCode::noMachineRoot)));
}

TEST(MachineLayout, SeedUuidsAreStableVersion4) {
    const plat::Uuid a = pm::uuidFromSeed("display 1");
    EXPECT_EQ(a, pm::uuidFromSeed("display 1"));
    EXPECT_NE(a, pm::uuidFromSeed("display 2"));
    EXPECT_EQ(a.string()[14], '4');
    EXPECT_NE(std::string("89AB").find(a.string()[19]), std::string::npos);
}
