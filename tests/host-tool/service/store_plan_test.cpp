// What the agent takes from the store after a launch: each screen's
// picture and the registered provider to run; and the machine settings the
// host tool waits on, read fresh from machine.json.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "cantovela/signing_identities.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/machine/url.hpp"
#include "pluginkit/registry.hpp"
#include "support/machine_root.hpp"
#include "support/wallpaper_store.hpp"
#include "wallpaper-agent/service/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace agent = cantovela::wallpaper_agent::service;
using namespace cantovela::testing;

// The build's extension identifier serves both as a slot value in the store and as the identifier
// of registered plugins.
const std::string kExtension{cantovela::build::EXTENSION_ID};
// This is the provider identifier the plan lists for any slot that shows a picture.
constexpr std::string_view kImage = "com.apple.wallpaper.choice.image";
// The image URL the plan gives a screen whose store entry is "default".
const std::string kDefaultUrl = "file:///System/Library/CoreServices/DefaultDesktop.heic";

// Expected URLs come from the same conversion as the code under test. Paths with a space, such as
// "Desktop Pictures", therefore need no hand-written encoding.
std::string fileUrl(const std::string& macPath) {
    return plat::machine::Url::fromFileSystemPath(macPath).absoluteString();
}

class StorePlan : public ::testing::Test {
  public:
    // The machine layout has two displays; later checks rely on screens() returning exactly two
    // and on indexing displays[1].
    StorePlan() : machine_(plat::machine::Layout::standard(2), "svcplan") {}

    // A small picture at a macOS path.
    void picture(const std::string& macPath) {
        // resolve maps the macOS path to its place under the test machine. The 16 bytes are 2 × 2
        // pixels × 4 channels, all set to 200.
        auto place = plat::machine::resolve(macPath);
        ASSERT_TRUE(place);
        fs::create_directories(place->parent_path());
        auto image = plat::Image::make(2, 2, plat::PixelFormat::rgba8Premultiplied,
                                       std::vector<std::uint8_t>(16, 200), 8);
        ASSERT_TRUE(image);
        ASSERT_TRUE(plat::writePng(**image, *place));
    }

    // When the screen list cannot be read, this records a failure and returns an empty list. The
    // per-case size check then fails instead of indexing past the end.
    std::vector<plat::machine::Display> screens() {
        auto all = plat::machine::screens();
        EXPECT_TRUE(all);
        return all ? *all : std::vector<plat::machine::Display>{};
    }

    std::string displayUuid(std::size_t i) { return machine_.layout().displays[i].display.uuid->string(); }
    // Spaces[0] of a display is used as its current Space, which the "current Space" case relies
    // on.
    std::string currentSpace(std::size_t i) { return machine_.layout().displays[i].spaces[0].uuid; }

    // Registers a bundle path (made when exists) for an identifier.
    void registerBundle(const std::string& identifier, const std::string& macPath, bool exists) {
        auto registry = cantovela::pluginkit::registryPath();
        ASSERT_TRUE(registry);
        // With exists false, no directory is made, so the registered path names a bundle that is
        // not there.
        if (exists) fs::create_directories(*plat::machine::resolve(macPath));
        // Each registration appends to the registry and gets a uuid ending in the count of entries
        // already there. With two entries, the last group is "000000000002", so uuids stay
        // distinct.
        ASSERT_TRUE(
            cantovela::pluginkit::update(*registry, [&](std::vector<cantovela::pluginkit::Plugin>& all) {
                all.push_back({identifier, "1.0",
                               "00000000-0000-4000-8000-00000000000" + std::to_string(all.size()), macPath,
                               "com.apple.wallpaper", pl::Date{0}});
                return plat::success();
            }));
    }

    TestMachine machine_;
};

// images holds one expected imageUrl per screen in screen order; nullopt means the plan leaves
// that screen's picture alone. providers lists the expected providers in order.
struct PlanCase {
    const char* name;
    std::function<WallpaperStore(StorePlan&)> store;
    std::vector<std::optional<std::string>> images; // per screen
    std::vector<std::string> providers;
};

TEST_F(StorePlan, PicksEachScreensPictureAndTheProviders) {
    picture("/Library/Desktop Pictures/Sea.png");
    picture("/Users/user/Pictures/Own.png");
    picture("/Users/user/Pictures/Space.png");
    const std::string sea = fileUrl("/Library/Desktop Pictures/Sea.png");
    const std::string own = fileUrl("/Users/user/Pictures/Own.png");
    const std::string space = fileUrl("/Users/user/Pictures/Space.png");
    const std::string image(kImage);

    const std::vector<PlanCase> cases = {
        {"picture everywhere",
         [](StorePlan&) {
             WallpaperStore s;
             s.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Sea.png")));
             return s;
         },
         {sea, sea},
         {image}},
        {"default",
         [](StorePlan&) {
             WallpaperStore s;
             s.allSpacesAndDisplays(store::entryWith("Desktop", "default"));
             return s;
         },
         {kDefaultUrl, kDefaultUrl},
         {"default"}},
        {"the extension on desktop and screen saver: pictures left alone",
         [](StorePlan&) {
             WallpaperStore s;
             // The same extension fills both the Desktop and Idle slots, and it appears once in
             // providers.
             s.allSpacesAndDisplays(store::entryWith({{"Desktop", kExtension}, {"Idle", kExtension}}));
             return s;
         },
         {std::nullopt, std::nullopt},
         {kExtension}},
        {"a picture desktop, the extension as screen saver",
         [](StorePlan&) {
             WallpaperStore s;
             s.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Sea.png"),
                                                 store::slot(kExtension)));
             return s;
         },
         {sea, sea},
         {image, kExtension}},
        {"a display's own entry over all displays",
         [](StorePlan& t) {
             WallpaperStore s;
             // Display 1 has its own entry, which wins over the all-displays default. Display 0
             // still shows the default, so the providers are "default" then image.
             s.allSpacesAndDisplays(store::entryWith("Desktop", "default"))
                 .display(t.displayUuid(1), store::entry(store::imageSlot("/Users/user/Pictures/Own.png")));
             return s;
         },
         {kDefaultUrl, own},
         {"default", image}},
        {"the current Space's entry first",
         [](StorePlan& t) {
             WallpaperStore s;
             // Display 0's current Space uses Space.png, display 1 falls back to Sea.png, and
             // Own.png under a Space that is not current is never chosen.
             s.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Sea.png")))
                 .spaceDisplay(t.currentSpace(0), t.displayUuid(0),
                               store::entry(store::imageSlot("/Users/user/Pictures/Space.png")))
                 .spaceDefault("not-a-current-space",
                               store::entry(store::imageSlot("/Users/user/Pictures/Own.png")));
             return s;
         },
         {space, sea},
         {image}},
        {"a picture that is not there",
         [](StorePlan&) {
             WallpaperStore s;
             // A picture file that does not exist gives no URL for either screen, yet the image
             // provider is still listed.
             s.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Gone.png")));
             return s;
         },
         {std::nullopt, std::nullopt},
         {image}},
        {"an empty store", [](StorePlan&) { return WallpaperStore(); }, {std::nullopt, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c.store(*this) lets cases that need them read the fixture's display and Space uuids
        // before the dictionary is planned.
        const auto plan = agent::planFor(c.store(*this).dictionary(), screens());
        ASSERT_EQ(plan.screens.size(), c.images.size());
        for (std::size_t i = 0; i < c.images.size(); ++i)
            EXPECT_EQ(plan.screens[i].imageUrl, c.images[i]) << "screen " << i;
        EXPECT_EQ(plan.providers, c.providers);
    }
}

TEST_F(StorePlan, ReadsTheInstalledStoreAndSetsThePictures) {
    // No store yet: an empty one, nothing set.
    auto missing = agent::readStore();
    ASSERT_TRUE(missing) << missing.error().debugDescription();
    EXPECT_TRUE(missing->empty());
    // With no store on disk, the plan sets no picture.
    EXPECT_EQ(agent::applyDesktopImages(agent::readPlan()), 0u);

    picture("/Library/Desktop Pictures/Sea.png");
    WallpaperStore s;
    s.allSpacesAndDisplays(store::entryWith("Desktop", "default"))
        .display(displayUuid(1), store::entry(store::imageSlot("/Library/Desktop Pictures/Sea.png")));
    ASSERT_TRUE(s.install());
    // Both screens are set: display 0 with the default picture, and display 1 with Sea.png from
    // its own entry.
    EXPECT_EQ(agent::applyDesktopImages(agent::readPlan()), 2u);
    const auto all = screens();
    ASSERT_EQ(all.size(), 2u);
    const auto first = plat::machine::desktopImage(all[0]);
    const auto second = plat::machine::desktopImage(all[1]);
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->url, kDefaultUrl);
    EXPECT_EQ((*second)->url, fileUrl("/Library/Desktop Pictures/Sea.png"));

    // A store that is no property list fails to read, and is reported.
    auto path = WallpaperStore::indexPath();
    ASSERT_TRUE(path);
    {
        // The store index is overwritten with text that is not a property list.
        std::FILE* f = std::fopen(path->c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("not a store", f);
        std::fclose(f);
    }
    EXPECT_FALSE(agent::readStore());
    std::vector<std::string> reports;
    // readPlan passes each problem to the callback. A store it cannot read gives exactly one
    // report and a plan with no providers.
    const auto plan = agent::readPlan([&](const std::string& text) { reports.push_back(text); });
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(plan.providers.empty());
}

TEST_F(StorePlan, FindsTheRegisteredProvider) {
    agent::Plan plan;
    plan.providers = {std::string(kImage), kExtension};
    // No registry at all.
    EXPECT_FALSE(agent::registeredProvider(plan));

    const std::string gone = "/Applications/Old.app/Contents/Extensions/E.appex";
    const std::string live = "/Applications/New.app/Contents/Extensions/E.appex";
    registerBundle(kExtension, gone, false);
    // A registered identifier whose bundle directory is missing does not count as found.
    EXPECT_FALSE(agent::registeredProvider(plan)) << "a registered bundle that is gone is not run";

    registerBundle("com.example.other", "/Applications/Other.appex", true);
    // The same identifier is now registered a second time with a bundle that exists. The lookup
    // skips the missing bundle and the other identifier, and returns this entry.
    registerBundle(kExtension, live, true);
    const auto found = agent::registeredProvider(plan);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identifier, kExtension);
    EXPECT_EQ(found->macPath, live);
    // macPath keeps the registered macOS path, while bundlePath is its resolved place under the
    // machine root.
    EXPECT_EQ(found->bundlePath, *plat::machine::resolve(live));

    // Only providers the store names count.
    plan.providers = {std::string(kImage)};
    // With the extension no longer named by the plan, its registration is ignored.
    EXPECT_FALSE(agent::registeredProvider(plan));
}

// Managed Spaces, display activity, Low Power and Reduce Motion follow
// machine.json when it is replaced by a rename, on the next call.
TEST_F(StorePlan, MachineSettingsAreReadFreshOnEveryCall) {
    // valueOr(true) makes a failed read fail these checks instead of passing as false.
    ASSERT_TRUE(plat::machine::managedDisplaySpaces());
    ASSERT_TRUE(plat::machine::displayIsActive(2));
    ASSERT_EQ(plat::machine::lowPowerMode().valueOr(true), false);
    ASSERT_EQ(plat::machine::reduceMotion().valueOr(true), false);

    const fs::path file = machine_.path() / "machine.json";
    // replace reads the current description, applies the change, writes it to machine.json.new and
    // renames that over machine.json. The next call must then see the new file.
    const auto replace = [&](const std::function<void(plat::json::Value&)>& change) {
        auto text = plat::machine::description();
        ASSERT_TRUE(text);
        plat::json::Value description = *text;
        change(description);
        const fs::path temporary = machine_.path() / "machine.json.new";
        {
            std::FILE* f = std::fopen(temporary.c_str(), "w");
            ASSERT_TRUE(f);
            const std::string written = plat::json::write(description);
            std::fwrite(written.data(), 1, written.size(), f);
            std::fclose(f);
        }
        fs::rename(temporary, file);
    };

    replace([](plat::json::Value& d) {
        d["lowPowerMode"] = true;
        d["reduceMotion"] = true;
        // The second entry of "displays" is the one queried as displayIsActive(2).
        d["displays"][1]["active"] = false;
        d["managedDisplaySpaces"] = nullptr;
    });
    EXPECT_EQ(plat::machine::lowPowerMode().valueOr(false), true);
    EXPECT_EQ(plat::machine::reduceMotion().valueOr(false), true);
    EXPECT_FALSE(plat::machine::displayIsActive(2));
    EXPECT_FALSE(plat::machine::managedDisplaySpaces()) << "null Spaces stand for none";

    replace([](plat::json::Value& d) {
        // Erasing the keys shows that an absent lowPowerMode reads as false and absent Spaces read
        // as none.
        d.erase("lowPowerMode");
        d.erase("managedDisplaySpaces");
    });
    EXPECT_EQ(plat::machine::lowPowerMode().valueOr(true), false);
    EXPECT_FALSE(plat::machine::managedDisplaySpaces()) << "absent Spaces stand for none";

    replace([](plat::json::Value& d) {
        // An empty array, unlike null or a missing key, reads as a list of Spaces with no entries.
        d["managedDisplaySpaces"] = plat::json::Value::array();
        d["displays"][1]["active"] = true;
    });
    const auto spaces = plat::machine::managedDisplaySpaces();
    ASSERT_TRUE(spaces && spaces->asArray());
    EXPECT_TRUE(spaces->asArray()->empty());
    EXPECT_TRUE(plat::machine::displayIsActive(2));
}

} // namespace
