#pragma once
// The system's Tahoe wallpaper on a simulated Mac: the light and dark stills
// (HEIC, libheif) in the wallpaper extension's Resources folder and the four
// downloaded videos (QuickTime, small) in the extension's container, which
// the machine protects. Also Tahoe choices and their option values.
//
//   auto layout = plat::machine::Layout::standard(1);
//   protectTahoeVideos(layout);
//   TestMachine machine(layout);
//   TahoeWallpaper tahoe(machine.path(), machine.path() / "Users/user");
//   ASSERT_EQ(tahoe.layStills(), "");
//   ASSERT_EQ(tahoe.layVideos(), "");
//
// Files are written directly, not through plat, so the protected folder does
// not refuse them. Link plat_media and plat_graphics (FFmpeg, libheif).

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <libheif/heif.h>

#include "host-tool/staging/tahoe_videos.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/files/paths.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/heif_fixture.hpp"
#include "support/video_fixture.hpp"

namespace cantovela::testing {

inline constexpr std::string_view kTahoeProvider = "com.apple.NeptuneOneExtension";

// The container's videos folder as a protected folder of the layout.
inline void protectTahoeVideos(plat::machine::Layout& layout) {
    layout.protectedFolders.push_back("~/" + std::string(staging::kTahoeVideosFolder));
}

// Stills: 128 x 72, light near white, dark near navy. Videos: two frames,
// landscape wider than tall and portrait taller than wide; the dark ones a
// little larger than the light ones, so every video has its own bytes.
struct TahoeStillShape {
    int width = 128;
    int height = 72;
};

inline VideoShape tahoeVideoShape(bool dark, bool portrait) {
    VideoShape shape;
    shape.container = VideoContainer::mov;
    shape.frames = 2;
    const int longSide = dark ? 112 : 96;
    shape.width = portrait ? 64 : longSide;
    shape.height = portrait ? longSide : 64;
    return shape;
}

class TahoeWallpaper {
  public:
    // root: the machine root; home: the user's home folder (a real path
    // under root).
    TahoeWallpaper(std::filesystem::path root, std::filesystem::path home)
        : root_(std::move(root)), home_(std::move(home)) {}

    // The real folders.
    std::filesystem::path resources() const {
        return plat::files::realPathUnderRoot(root_, staging::kTahoeResourcesPath);
    }
    std::filesystem::path videos() const { return home_ / std::string(staging::kTahoeVideosFolder); }
    std::filesystem::path still(bool dark) const {
        return resources() / std::string(dark ? staging::kTahoeDarkStill : staging::kTahoeLightStill);
    }
    std::filesystem::path video(bool dark, bool portrait) const {
        return videos() / staging::tahoeVideoName(dark, portrait);
    }

    // Writes both stills; "" or what went wrong.
    std::string layStills(TahoeStillShape shape = {}) const {
        std::error_code ec;
        std::filesystem::create_directories(resources(), ec);
        if (ec) return ec.message();
        for (const bool dark : {false, true}) {
            const std::array<HeifImage, 1> image{
                HeifImage{shape.width, shape.height, std::uint8_t(dark ? 20 : 235),
                          std::uint8_t(dark ? 30 : 230), std::uint8_t(dark ? 70 : 215)}};
            const plat::Bytes bytes = heifFile(heif_compression_HEVC, image, {});
            if (bytes.empty()) return "libheif could not encode the still";
            std::ofstream out(still(dark), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            if (!out) return "cannot write " + still(dark).string();
        }
        return {};
    }

    // Writes the videos folder and the four videos; "" or what went wrong.
    std::string layVideos() const {
        std::error_code ec;
        std::filesystem::create_directories(videos(), ec);
        if (ec) return ec.message();
        for (const bool dark : {false, true})
            for (const bool portrait : {false, true})
                if (auto failed = writeVideo(video(dark, portrait), tahoeVideoShape(dark, portrait));
                    !failed.empty())
                    return failed;
        return {};
    }

  private:
    std::filesystem::path root_;
    std::filesystem::path home_;
};

// A Tahoe choice: the provider and a "Configuration" of these bytes.
inline plat::plist::Dictionary tahoeChoice(plat::Bytes configuration = {}) {
    plat::plist::Dictionary choice;
    choice.set("Provider", plat::plist::Value(kTahoeProvider));
    choice.set("Configuration", plat::plist::Value(std::move(configuration)));
    return choice;
}

// {"values": {"appearance": {"picker": {"_0": {"id": id}}}}} in the format.
inline plat::plist::Dictionary tahoeOptionDictionary(std::string_view id) {
    using plat::plist::Dictionary;
    using plat::plist::Value;
    return Dictionary{
        {"values",
         Value(Dictionary{
             {"appearance", Value(Dictionary{{"picker", Value(Dictionary{
                                                            {"_0", Value(Dictionary{{"id", Value(id)}})},
                                                        })}})},
         })},
    };
}

inline plat::Bytes plistBytes(const plat::plist::Value& value,
                              plat::plist::Format format = plat::plist::Format::binary) {
    auto bytes = plat::plist::write(value, format);
    return bytes ? *bytes : plat::Bytes{};
}

inline plat::Bytes tahoeOptionValues(std::string_view id,
                                     plat::plist::Format format = plat::plist::Format::binary) {
    return plistBytes(plat::plist::Value(tahoeOptionDictionary(id)), format);
}

} // namespace cantovela::testing
