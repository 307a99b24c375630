// The index fixture round-trips: a written index reads back, and a module's
// slot names the module.

#include <gtest/gtest.h>

#include "deskward/index_fixture.hpp"
#include "deskward/system_paths.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
using namespace cantovela::testing;

TEST(IndexFixtureTest, ModuleSlotNamesTheInstalledModule) {
    DeskwardMachine machine;
    const dw::Url module = installScreensaverModule("Drift");
    // The lookup by name finds the bundle just installed, and its URL matches in absolute-string
    // form.
    const auto found = dw::SystemPaths::screensaverModuleURL("Drift");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->absoluteString(), module.absoluteString());

    const pl::Dictionary index{{"AllSpacesAndDisplays", pl::Dictionary{{"Idle", screensaverSlot("Drift")}}}};
    // Written as XML, the index must read back equal to the dictionary.
    writeWallpaperIndex(index, pl::Format::xml);
    EXPECT_EQ(readWallpaperIndex(), index);

    // Decoding the configuration bytes gives back the module's name.
    const auto name = dw::PlistManager::shared().decodeScreensaverConfiguration(screensaverConfiguration("Drift"));
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, std::optional<std::string>("Drift"));
}
