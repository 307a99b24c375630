#pragma once
// Aerial videos on a simulated Mac: the user's and the system's catalogue
// ("entries.json") with UUID asset ids, categories and subcategories,
// downloaded videos in the user's or the system's folder, and the default
// desktop picture as a link into "/System/Library/Desktop Pictures" with
// videos beside its target. Videos are tiny QuickTime files made by the
// video fixture; the picture is a small HEIC.
//
// Everything is laid under the machine root MACHINE_ROOT names (a
// TestMachine); paths are macOS paths, "~" the machine's home folder.
// Writers return an empty string, or what went wrong.
//
// Link plat_media and plat_machine (cantovela-staging brings both).

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "support/heif_fixture.hpp"
#include "support/video_fixture.hpp"

namespace cantovela::testing::aerial {

inline constexpr std::string_view kUserCatalogue =
    "~/Library/Application Support/com.apple.wallpaper/aerials/manifest/entries.json";
inline constexpr std::string_view kSystemCatalogue =
    "/System/Library/ExtensionKit/Extensions/WallpaperAerialsExtension.appex/Contents/Resources/entries.json";
inline constexpr std::string_view kUserVideos =
    "~/Library/Application Support/com.apple.wallpaper/aerials/videos";
inline constexpr std::string_view kSystemVideos =
    "/Library/Application Support/com.apple.idleassetsd/Customer/4KSDR240FPS";
inline constexpr std::string_view kDefaultDesktop = "/System/Library/CoreServices/DefaultDesktop.heic";
inline constexpr std::string_view kDesktopPictures = "/System/Library/Desktop Pictures";
inline constexpr std::string_view kAerialsProvider = "com.apple.wallpaper.choice.aerials";

// Asset ids of the standard catalogue (made up for these tests).
inline constexpr std::string_view kCoast = "5F0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F2";
inline constexpr std::string_view kDunes = "A3D94E17-2C58-4F0B-B6E3-19C7D2845A6E";
inline constexpr std::string_view kHarbour = "0E7B6C3D-94A2-4E18-8D5F-C2A61B9073E4";
// The subcategories' ids.
inline constexpr std::string_view kCoastSubcategory = "C8E1B2F4-6A37-4D90-A5C2-3F7E9B1D6084";
inline constexpr std::string_view kDunesSubcategory = "7D24A9C6-1E85-4B3F-9062-D4F8A3C51E97";

enum class Location { user, system };

struct Subcategory {
    std::string id;
    // "combineVariants" as written; absent leaves the member out.
    std::optional<plat::json::Value> combineVariants = plat::json::Value(true);
    std::optional<std::string> representativeAssetID;
};

struct Category {
    std::string id;
    std::vector<Subcategory> subcategories;
};

struct Catalogue {
    std::vector<std::string> assetIDs;
    std::vector<Category> categories;

    plat::json::Value json() const {
        plat::json::Value assets = plat::json::Value::array();
        for (std::size_t i = 0; i < assetIDs.size(); ++i) {
            assets.push_back({{"id", assetIDs[i]},
                              {"accessibilityLabel", "Aerial " + std::to_string(i + 1)},
                              {"shotID", "SHOT_" + std::to_string(i + 1)},
                              {"pointsOfInterest", {{"0", "AERIAL_" + std::to_string(i + 1) + "_START"}}},
                              {"includeInShuffle", true}});
        }
        plat::json::Value categoryList = plat::json::Value::array();
        for (const Category& category : this->categories) {
            plat::json::Value subcategories = plat::json::Value::array();
            for (const Subcategory& sub : category.subcategories) {
                plat::json::Value s = {{"id", sub.id},
                                       {"localizedNameKey", "AerialSubcategory" + sub.id.substr(0, 4)}};
                if (sub.combineVariants) s["combineVariants"] = *sub.combineVariants;
                if (sub.representativeAssetID) s["representativeAssetID"] = *sub.representativeAssetID;
                subcategories.push_back(std::move(s));
            }
            categoryList.push_back({{"id", category.id},
                                    {"localizedNameKey", "AerialCategory" + category.id.substr(0, 4)},
                                    {"subcategories", std::move(subcategories)}});
        }
        return {{"version", 1},
                {"localizationVersion", "21A1-1"},
                {"assets", std::move(assets)},
                {"categories", std::move(categoryList)}};
    }
    std::string text() const { return plat::json::write(json()); }
};

// Three assets; one category whose two subcategories stand for the coast
// (combined variants) and the dunes (variants not combined).
inline Catalogue standardCatalogue() {
    return Catalogue{
        {std::string(kCoast), std::string(kDunes), std::string(kHarbour)},
        {Category{
            "E2B5D8A1-3C46-4F79-8B0D-6A1C9E7F2354",
            {Subcategory{std::string(kCoastSubcategory), plat::json::Value(true), std::string(kCoast)},
             Subcategory{std::string(kDunesSubcategory), plat::json::Value(false), std::string(kDunes)}}}},
    };
}

// An aerial choice whose "Configuration" is a binary property list holding
// the given strings.
inline plat::plist::Dictionary aerialChoice(const std::vector<std::string>& strings) {
    plat::plist::Array values;
    for (const std::string& s : strings)
        values.push_back(plat::plist::Value(s));
    plat::plist::Dictionary configuration;
    configuration.set("assets", plat::plist::Value(std::move(values)));
    auto data = plat::plist::write(plat::plist::Value(std::move(configuration)), plat::plist::Format::binary);
    plat::plist::Dictionary choice;
    choice.set("Provider", plat::plist::Value(std::string(kAerialsProvider)));
    choice.set("Configuration", plat::plist::Value(data ? std::move(*data) : plat::Bytes{}));
    return choice;
}

// The place of a macOS path under the machine root.
inline std::filesystem::path realPath(std::string_view macPath) {
    auto place = plat::machine::resolve(macPath);
    return place ? *place : std::filesystem::path();
}

inline std::string writeBytes(std::string_view macPath, std::string_view bytes) {
    const std::filesystem::path path = realPath(macPath);
    if (path.empty()) return "no place for " + std::string(macPath);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.flush() ? std::string() : "cannot write " + path.string();
}

inline std::string writeCatalogue(Location where, std::string_view text) {
    return writeBytes(where == Location::user ? kUserCatalogue : kSystemCatalogue, text);
}

// The macOS path of an asset's video in a location.
inline std::string videoPath(Location where, std::string_view assetID) {
    return std::string(where == Location::user ? kUserVideos : kSystemVideos) + "/" + std::string(assetID) +
           ".mov";
}

// A one-frame 32 x 32 QuickTime video at a macOS path. The first one of a
// process is encoded; the others copy its bytes.
inline std::string writeVideoAt(std::string_view macPath) {
    static std::string encoded;
    if (!encoded.empty()) return writeBytes(macPath, encoded);
    const std::filesystem::path path = realPath(macPath);
    if (path.empty()) return "no place for " + std::string(macPath);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    VideoShape shape;
    shape.container = VideoContainer::mov;
    shape.width = 32;
    shape.height = 32;
    shape.frames = 1;
    if (auto e = cantovela::testing::writeVideo(path, shape); !e.empty()) return e;
    const std::vector<std::uint8_t> bytes = cantovela::testing::readAll(path);
    encoded.assign(bytes.begin(), bytes.end());
    return encoded.empty() ? "empty video " + path.string() : std::string();
}

inline std::string writeVideo(Location where, std::string_view assetID) {
    return writeVideoAt(videoPath(where, assetID));
}

// The default desktop picture: pictureName (a small HEIC) in
// kDesktopPictures, kDefaultDesktop a link to it by its absolute macOS path,
// and a video for each of videoNames beside the picture.
inline std::string layDefaultDesktop(const std::vector<std::string>& videoNames,
                                     const std::string& pictureName = "Horizon.heic") {
    const std::string picture = std::string(kDesktopPictures) + "/" + pictureName;
    const std::array<HeifImage, 1> images{HeifImage{64, 36, 40, 90, 160}};
    const plat::Bytes heic = heifFile(heif_compression_HEVC, images, "");
    if (heic.empty()) return "no HEIC encoder";
    if (auto e = writeBytes(picture, {reinterpret_cast<const char*>(heic.data()), heic.size()}); !e.empty())
        return e;
    const std::filesystem::path link = realPath(kDefaultDesktop);
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    if (!ec) std::filesystem::create_symlink(picture, link, ec);
    if (ec) return ec.message();
    for (const std::string& name : videoNames)
        if (auto e = writeVideoAt(std::string(kDesktopPictures) + "/" + name); !e.empty()) return e;
    return {};
}

} // namespace cantovela::testing::aerial
