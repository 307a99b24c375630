#pragma once
// The wallpaper index of a test machine and the screen-saver modules named
// in it: read and write the index, install a module bundle, and build the
// configuration and slot value a module's choice carries.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/files/files.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::testing {

// The index's real path on the current machine.
inline std::filesystem::path wallpaperIndexPath() {
    auto path = deskward::SystemPaths::wallpaperIndexPath();
    if (!path) {
        ADD_FAILURE() << "no index path: " << path.error().debugDescription();
        return {};
    }
    return *path;
}

// The index's path on the simulated Mac, as the library's messages name it.
inline constexpr std::string_view kWallpaperIndexMacPath =
    "/Users/user/Library/Application Support/com.apple.wallpaper/Store/Index.plist";

inline void writeWallpaperIndex(const plat::plist::Dictionary& index,
                                plat::plist::Format format = plat::plist::Format::binary) {
    const std::filesystem::path path = wallpaperIndexPath();
    auto bytes = plat::plist::write(plat::plist::Value(index), format);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(plat::files::createDirectory(path.parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, *bytes).ok());
}

// The index as a dictionary; an empty one (and a failure) when it cannot be
// read.
inline plat::plist::Dictionary readWallpaperIndex() {
    auto value = plat::plist::readFile(wallpaperIndexPath());
    if (!value || !value->asDictionary()) {
        ADD_FAILURE() << "cannot read the wallpaper index";
        return {};
    }
    return *value->asDictionary();
}

// "/Library/Screen Savers/<name>.saver" as a bundle; its file URL.
inline deskward::Url installScreensaverModule(const std::string& name) {
    const std::string macPath = "/Library/Screen Savers/" + name + ".saver";
    makeBundle(macPath, "com.example.saver." + name, "1.0", "");
    return deskward::Url::fromFileSystemPath(macPath, true);
}

// The configuration data of a choice of the module at
// "/Library/Screen Savers/<name>.saver" (installed or not).
inline plat::Bytes screensaverConfiguration(const std::string& name) {
    const auto url = deskward::Url::fromFileSystemPath("/Library/Screen Savers/" + name + ".saver", true);
    auto data = deskward::PlistManager::shared().createScreensaverConfiguration(url);
    if (!data) {
        ADD_FAILURE() << "cannot build a configuration for " << name;
        return {};
    }
    return *data;
}

// A screen-saver slot value choosing that module.
inline plat::plist::Dictionary screensaverSlot(const std::string& name) {
    namespace pl = plat::plist;
    pl::Dictionary choice{{"Configuration", pl::Value(screensaverConfiguration(name))},
                          {"Files", pl::Value(pl::Array{})},
                          {"Provider", pl::Value("com.apple.wallpaper.choice.screen-saver")}};
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}}};
}

} // namespace cantovela::testing
