#pragma once
// A two-display machine for the wallpaper manager: display 1 with the spaces
// S1A (current) and S1B, display 2 with the machine's first desktop (the
// empty UUID), the scripted killall installed, a manual clock and a settle
// sleeper that records its waits, a picture file, and helpers that build
// the index entries the manager writes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/index_fixture.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/screens.hpp"
#include "deskward/wallpaper_manager.hpp"
#include "platform/core/clock.hpp"
#include "platform/files/files.hpp"
#include "platform/plist/plist.hpp"
#include "support/scripted_killall.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {

namespace wallpaper {

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;

inline constexpr std::string_view kSpace1A = "A1A1A1A1-0000-4000-8000-00000000001A";
inline constexpr std::string_view kSpace1B = "B1B1B1B1-0000-4000-8000-00000000001B";
inline constexpr std::string_view kPictureMacPath = "/Library/Desktop Pictures/Sea.heic";
inline constexpr std::string_view kOtherPictureMacPath = "/Library/Desktop Pictures/Dune.heic";
inline const std::string k1A(kSpace1A);

// The library's own error of a failed call, if it has one.
inline std::optional<dw::DeskwardError> deskwardError(const plat::Result<void>& result) {
    if (result.ok()) return std::nullopt;
    return dw::DeskwardError::from(result.error());
}

// The screen saver's slot of a store entry.
inline pl::Dictionary saverSlot() {
    return store::slot("com.apple.wallpaper.choice.screen-saver");
}

// Display 1: spaces id 1 (S1A, current) and id 3 (S1B); display 2: space id
// 2 with the empty UUID.
inline pm::Layout twoDisplays(std::string osVersion = std::string(pm::kDefaultOsVersion)) {
    pm::Layout layout = pm::Layout::standard(2);
    layout.osVersion = std::move(osVersion);
    layout.displays[0].spaces = {{1, 1, std::string(kSpace1A), 0}, {3, 3, std::string(kSpace1B), 0}};
    layout.displays[1].spaces = {{2, 2, "", 0}};
    return layout;
}

// The value at a path of dictionaries; nullptr when a step is missing.
inline const pl::Value* at(const pl::Dictionary& root, std::initializer_list<std::string_view> path) {
    const pl::Dictionary* dictionary = &root;
    const pl::Value* value = nullptr;
    for (std::string_view key : path) {
        if (!dictionary) return nullptr;
        value = dictionary->find(key);
        if (!value) return nullptr;
        dictionary = value->asDictionary();
    }
    return value;
}

// The dictionary at a path, made (empty) where missing.
inline pl::Dictionary& dictionaryAt(pl::Dictionary& root, std::initializer_list<std::string_view> path) {
    pl::Dictionary* dictionary = &root;
    for (std::string_view key : path) {
        pl::Value* value = dictionary->find(key);
        if (!value || !value->isDictionary())
            value = &dictionary->set(std::string(key), pl::Value(pl::Dictionary{}));
        dictionary = value->asDictionary();
    }
    return *dictionary;
}

// The container at a path with its "Desktop" replaced; a missing container
// starts as {"Type": "individual"}.
inline void setDesktopAt(pl::Dictionary& root, std::initializer_list<std::string_view> path,
                         const pl::Dictionary& entry) {
    std::vector<std::string_view> parents(path.begin(), path.end() - 1);
    pl::Dictionary* parent = &root;
    for (std::string_view key : parents)
        parent = &dictionaryAt(*parent, {key});
    const std::string key(*(path.end() - 1));
    pl::Value* container = parent->find(key);
    if (!container || !container->isDictionary())
        container = &parent->set(key, pl::Value(pl::Dictionary{{"Type", pl::Value("individual")}}));
    container->asDictionary()->set("Desktop", pl::Value(entry));
}

// A bundle identifier of an extension used as a provider.
inline constexpr std::string_view kExtension = "com.example.wallpaper.Extension";

class WallpaperFixture : public ::testing::Test {
  protected:
    explicit WallpaperFixture(pm::Layout layout = twoDisplays())
        : layout_(std::move(layout)), machine_(layout_) {
        writePicture(kPictureMacPath);
        writePicture(kOtherPictureMacPath);
    }
    ~WallpaperFixture() override { EXPECT_TRUE(ScriptedKillall::waitForRuns()) << "a killall did not end"; }

    static void writePicture(std::string_view macPath) {
        const std::filesystem::path path = onMachine(macPath);
        ASSERT_TRUE(plat::files::createDirectory(path.parent_path()).ok());
        ASSERT_TRUE(plat::files::writeFileAtomically(path, std::string_view("not really a picture")).ok());
    }

    static dw::Url pictureURL(std::string_view macPath = kPictureMacPath) {
        return dw::Url::fromFileSystemPath(std::string(macPath));
    }

    dw::Runtime runtime() {
        dw::Runtime r;
        r.clock = &clock_;
        r.sleeper = &sleeper_;
        r.print = [this](std::string_view line) { lines_.emplace_back(line); };
        return r;
    }

    std::string displayUUID(std::size_t i) const { return layout_.displays[i].display.uuid->string(); }
    dw::Screen screen(std::size_t i) const { return dw::allScreens().at(i); }

    // The date the manager writes (the manual clock does not move).
    pl::Value now() { return pl::Value(runtime().now()); }

    // The image entry for the picture with a style, as the manager writes it
    // now.
    pl::Dictionary imageEntry(std::string_view macPath = kPictureMacPath,
                              dw::WallpaperStyle style = dw::WallpaperStyle::fill) {
        const auto& plists = dw::PlistManager::shared();
        auto configuration = plists.createWallpaperConfiguration(pictureURL(macPath));
        auto options = plists.createWallpaperOptions(style);
        EXPECT_TRUE(configuration.ok() && options.ok());
        pl::Dictionary choice{{"Configuration", pl::Value(*configuration)},
                              {"Files", pl::Value(pl::Array{})},
                              {"Provider", pl::Value("com.apple.wallpaper.choice.image")}};
        pl::Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                               {"EncodedOptionValues", pl::Value(*options)}};
        return pl::Dictionary{
            {"Content", pl::Value(std::move(content))}, {"LastSet", now()}, {"LastUse", now()}};
    }

    // The bytes of the index file, empty when there is none.
    static std::string indexBytes() {
        std::ifstream in(wallpaperIndexPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    pm::Layout layout_;
    DeskwardMachine machine_;
    ScriptedKillall killall_;
    plat::ManualClock clock_;
    KillallSettleSleeper sleeper_;
    std::vector<std::string> lines_;
    dw::WallpaperManager manager_{dw::PlistManager::shared(), runtime()};
};

} // namespace wallpaper

} // namespace cantovela::testing
