#pragma once
// A simulated Mac with four screens and one wallpaper of every kind the
// stager stages, made from the staging fixtures:
//   screen 0  a picture ("~/Pictures/Sea.heic"), shown by the workspace
//   screen 1  a dynamic desktop ("Sonoma", style dark)
//   screen 2  an aerial video (the coast, user catalogue and video)
//   screen 3  the Tahoe video wallpaper (light), portrait at scale 2; its
//             videos in the protected container folder, with a saved grant
// Screens 0 to 2 are 1920 x 1080 at scale 1. The store snapshot is written
// to "snapshot.plist" at the machine root (a real path, as the command line
// names it); the container's "wallpaper-background" is the staging folder.
//
//   StagingMachine machine;
//   ASSERT_EQ(machine.lay(), "");
//   machine.store().display(machine.key(0), ...);  machine.writeStore();
//
// Link cantovela-staging and plat_preferences.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/machine/machine.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/aerial_fixture.hpp"
#include "support/dynamic_desktop_fixture.hpp"
#include "support/heif_fixture.hpp"
#include "support/machine_root.hpp"
#include "support/tahoe_fixture.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {

class StagingMachine {
  public:
    enum ScreenIndex : std::size_t { kPicture = 0, kDynamic = 1, kAerial = 2, kTahoe = 3 };

    static constexpr std::string_view kPicturePath = "/Users/user/Pictures/Sea.heic";
    static constexpr std::string_view kOtherPicturePath = "/Users/user/Pictures/Field.heic";
    static constexpr std::string_view kDynamicName = "Sonoma";

    static plat::machine::Layout fourScreens() {
        auto layout = plat::machine::Layout::standard(4);
        for (std::size_t i = 0; i < 3; ++i)
            layout.displays[i].display.scale = 1;
        layout.displays[kTahoe].display.frame = plat::machine::Rect{5760, 0, 1080, 1920};
        layout.displays[kTahoe].display.scale = 2;
        protectTahoeVideos(layout);
        return layout;
    }

    StagingMachine() : machine_(fourScreens(), "stager") {}

    TestMachine& machine() { return machine_; }
    const std::filesystem::path& root() const { return machine_.path(); }

    // The display key of screen i (upper-case UUID text).
    std::string key(std::size_t i) const { return machine_.layout().displays[i].display.uuid->string(); }
    const plat::machine::Display& screen(std::size_t i) const {
        return machine_.layout().displays[i].display;
    }

    std::filesystem::path home() const { return root() / "Users" / "user"; }
    std::filesystem::path storePath() const { return root() / "snapshot.plist"; }
    plat::machine::Url backgroundDirectory() const {
        return *cantovela::background::WallpaperBackground::directory();
    }
    std::filesystem::path backgroundPath() const { return *backgroundDirectory().fileSystemPath(); }
    std::filesystem::path previewPath() const { return backgroundPath().parent_path() / "wallpaper-preview"; }
    std::filesystem::path tahoeVideos() const { return TahoeWallpaper(root(), home()).videos(); }

    // The store of the four wallpapers.
    WallpaperStore standardStore() const {
        WallpaperStore s;
        s.display(key(kPicture), store::entry(store::imageSlot(std::string(kPicturePath))));
        s.display(key(kDynamic), store::entry(dynamic::slot(kDynamicName, "dark")));
        s.display(key(kAerial),
                  store::entry(store::slotOf({aerial::aerialChoice({std::string(aerial::kCoast)})})));
        s.display(key(kTahoe),
                  store::entry(store::slot(std::string(kTahoeProvider), {}, tahoeOptionValues("light"))));
        return s;
    }

    WallpaperStore& store() { return store_; }
    // Writes store() as the snapshot; "" or what went wrong.
    std::string writeStore() const {
        auto written = store_.writeTo(storePath());
        return written ? std::string() : written.error().debugDescription();
    }

    // A one-image HEIC at a macOS path.
    static std::string writePicture(std::string_view macPath, std::uint8_t red = 40) {
        const std::array<HeifImage, 1> image{HeifImage{64, 36, red, 120, 180}};
        const plat::Bytes heic = heifFile(heif_compression_HEVC, image, "");
        if (heic.empty()) return "no HEIC encoder";
        return aerial::writeBytes(macPath, {reinterpret_cast<const char*>(heic.data()), heic.size()});
    }

    // The workspace's picture of screen i.
    std::string showPicture(std::size_t i, std::string_view macPath) const {
        auto set = plat::machine::setDesktopImage(
            screen(i), plat::machine::Url::fromFileSystemPath(std::string(macPath)).absoluteString());
        return set ? std::string() : set.error().debugDescription();
    }

    // Lays every file, the grant and the snapshot; "" or what went wrong.
    std::string lay() {
        if (auto e = writePicture(kPicturePath); !e.empty()) return e;
        if (auto e = writePicture(kOtherPicturePath, 200); !e.empty()) return e;
        if (auto e = showPicture(kPicture, kPicturePath); !e.empty()) return e;
        if (auto made = dynamic::installDynamicDesktop(kDynamicName); !made)
            return made.error().debugDescription();
        if (auto e = aerial::writeCatalogue(aerial::Location::user, aerial::standardCatalogue().text());
            !e.empty())
            return e;
        if (auto e = aerial::writeVideo(aerial::Location::user, aerial::kCoast); !e.empty()) return e;
        TahoeWallpaper tahoe(root(), home());
        if (auto e = tahoe.layStills(); !e.empty()) return e;
        if (auto e = tahoe.layVideos(); !e.empty()) return e;
        if (auto saved = staging::saveWallpaperFolderBookmark(
                plat::machine::Url::fromFileSystemPath(tahoe.videos(), true),
                staging::WallpaperFolderKind::tahoeVideos);
            !saved)
            return saved.error().debugDescription();
        store_ = standardStore();
        return writeStore();
    }

  private:
    TestMachine machine_;
    WallpaperStore store_;
};

} // namespace cantovela::testing
