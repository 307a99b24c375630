/*
 * Sets up a simulated Mac for the transition overlay tests: a machine root built from a screen
 * layout, plus the background folder inside it where staged images and the manifest are written.
 * TransitionMachine builds the root first, then finds and creates the background directory, so
 * every write helper targets that directory. Screens are named by their UUID text, and
 * writeManifest turns screen indexes into those keys. The small helpers build manifest entries,
 * compare pixel colours within a tolerance and convert durations to seconds.
 */
#pragma once
// A simulated Mac for the transition overlay: screens from a machine layout,
// the app-group container's background folder, staged files and the
// manifest written into it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/background/background_fixture.hpp"
#include "common/background/wallpaper_background.hpp"
#include "platform/graphics/image.hpp"
#include "platform/machine/url.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/machine_root.hpp"
#include "support/pixels.hpp"

namespace cantovela::testing::transition {

namespace bg = cantovela::background;
using Background = bg::WallpaperBackground;

// Solid colours that stay far apart on every channel, so near() with its default tolerance of 40
// never takes one for another.
inline constexpr Colour kRed{220, 30, 30};
inline constexpr Colour kGreen{30, 200, 60};
inline constexpr Colour kBlue{30, 40, 220};
inline constexpr Colour kLight{230, 226, 214};
inline constexpr Colour kDark{24, 28, 40};

// `count` screens of width x height points side by side at the scale.
inline plat::machine::Layout screens(std::size_t count, double width = 1920, double height = 1080,
                                     double scale = 2) {
    // Screen i starts at x = width * i. With the defaults, screen 1 spans x 1920 to 3840, so the
    // screens touch without overlapping.
    auto layout = plat::machine::Layout::standard(count);
    for (std::size_t i = 0; i < count; ++i) {
        layout.displays[i].display.frame =
            plat::machine::Rect{width * static_cast<double>(i), 0, width, height};
        layout.displays[i].display.scale = scale;
    }
    return layout;
}

class TransitionMachine {
  public:
    explicit TransitionMachine(plat::machine::Layout layout = screens(2))
        : machine_(std::move(layout), "transition") {
        // The directory is looked up only after machine_ exists, because the path lies inside the
        // machine root.
        auto url = Background::directory();
        EXPECT_TRUE(url.has_value());
        if (url) {
            directoryUrl_ = *url;
            // If the URL has no file-system path, directory_ stays empty and the folder is not
            // created.
            directory_ = url->fileSystemPath().value_or(std::filesystem::path());
            std::filesystem::create_directories(directory_);
        }
    }

    TestMachine& machine() { return machine_; }
    const std::filesystem::path& root() const { return machine_.path(); }
    const plat::machine::Display& screen(std::size_t i) const {
        return machine_.layout().displays[i].display;
    }
    // The display key (upper-case UUID text) of screen i.
    std::string key(std::size_t i) const { return screen(i).uuid->string(); }
    // Takes the keys of screens 0 to count-1. A count above the number of screens goes past the
    // layout's displays.
    std::set<std::string> keys(std::size_t count) const {
        std::set<std::string> out;
        for (std::size_t i = 0; i < count; ++i)
            out.insert(key(i));
        return out;
    }

    const plat::machine::Url& directoryUrl() const { return directoryUrl_; }
    const std::filesystem::path& directory() const { return directory_; }

    void write(const std::string& name, std::span<const std::uint8_t> bytes) const {
        writeBytes(directory_ / name, bytes);
    }
    void writePng(const std::string& name, Colour colour, int w = 64, int h = 48) const {
        write(name, pngBytes(*solidImage(w, h, colour)));
    }
    void writeManifestText(std::string_view json) const {
        writeText(directory_ / std::string(bg::MANIFEST_FILE_NAME), json);
    }
    // The manifest with these entries, keyed by screen index.
    void writeManifest(const std::map<std::size_t, Background>& entries) const {
        // Revision 1 is fixed. Each screen index becomes its UUID key, so a manifest can only name
        // screens that have a UUID.
        bg::WallpaperBackgroundManifest manifest;
        manifest.revision = 1;
        for (const auto& [index, entry] : entries)
            manifest.displays[key(index)] = entry;
        auto json = manifest.encode();
        // ASSERT inside a void function only leaves this function; on an encode failure no
        // manifest is written and the test goes on.
        ASSERT_TRUE(json.ok());
        writeManifestText(*json);
    }

  private:
    TestMachine machine_;
    plat::machine::Url directoryUrl_;
    std::filesystem::path directory_;
};

inline Background entry(std::string file, Background::Scaling scaling = Background::Scaling::fill,
                        Background::Kind kind = Background::Kind::image) {
    return backgroundEntry(std::move(file), kind, scaling);
}

// Each channel must differ by strictly less than the tolerance, and alpha is ignored. For example,
// (250, 30, 30) is near kRed with a gap of 30, while (260, 30, 30) is not, since 40 is not less
// than 40.
inline bool near(Rgba p, Colour c, int tolerance = 40) {
    return std::abs(p.r - c.r) < tolerance && std::abs(p.g - c.g) < tolerance &&
           std::abs(p.b - c.b) < tolerance;
}

// Converts a steady-clock duration to fractional seconds, e.g. 1500 ms gives 1.5.
inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace cantovela::testing::transition
