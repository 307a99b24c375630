// demo-stage: stages one picture per display for the demo.
//
//   demo-stage [--root DIR]
//
// The root is DIR, else $MACHINE_ROOT. For every display of machine.json
// that has an id and a UUID it draws a picture of the display's pixel size
// (a diagonal gradient with a band and a disc, coloured by the display's
// place) and writes it as "demo-<display key>.png" into the app-group
// container's background folder, then the manifest naming them (scaling
// "fill"). Prints one line per staged display.
// Exit status: 0 done, 1 a display could not be staged or a write failed,
// 2 bad arguments.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/machine.hpp"

namespace bg = cantovela::background;
namespace pm = plat::machine;

namespace {

// The largest picture side drawn, in pixels.
constexpr double kMaxSide = 16384;

struct Colour {
    double r, g, b;
};

// Two gradient ends per display place; the list repeats.
constexpr Colour kPalette[][2] = {
    {{0.10, 0.22, 0.45}, {0.55, 0.20, 0.45}},
    {{0.08, 0.38, 0.30}, {0.70, 0.55, 0.15}},
    {{0.40, 0.12, 0.12}, {0.15, 0.20, 0.55}},
};

std::uint8_t channel(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

// An opaque RGBA picture of width x height pixels.
std::vector<std::uint8_t> draw(std::size_t width, std::size_t height, std::size_t place) {
    const auto& ends = kPalette[place % std::size(kPalette)];
    std::vector<std::uint8_t> pixels(width * height * 4);
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    const double radius = std::min(w, h) * 0.18;
    const double cx = w * 0.72, cy = h * 0.38;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x), fy = static_cast<double>(y);
            const double t = (fx / w + fy / h) / 2;
            Colour c{ends[0].r + (ends[1].r - ends[0].r) * t, ends[0].g + (ends[1].g - ends[0].g) * t,
                     ends[0].b + (ends[1].b - ends[0].b) * t};
            // A lighter band across the middle.
            const double band = std::abs(fy / h - 0.62 + 0.25 * (fx / w - 0.5));
            if (band < 0.05) c = {c.r + 0.12, c.g + 0.12, c.b + 0.12};
            // A soft disc.
            const double d = std::hypot(fx - cx, fy - cy) / radius;
            if (d < 1) {
                const double k = 0.35 * (1 - d * d);
                c = {c.r + k, c.g + k * 0.9, c.b + k * 0.6};
            }
            std::uint8_t* p = pixels.data() + (y * width + x) * 4;
            p[0] = channel(c.r);
            p[1] = channel(c.g);
            p[2] = channel(c.b);
            p[3] = 255;
        }
    }
    return pixels;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "demo-stage: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--root" && i + 1 < argc && *argv[i + 1]) {
            ::setenv(std::string(pm::kRootVariable).c_str(), argv[++i], 1);
        } else {
            std::fprintf(stderr, "usage: demo-stage [--root DIR]\n");
            return 2;
        }
    }
    if (!pm::hasMachineRoot()) {
        std::fprintf(stderr, "demo-stage: no --root and no MACHINE_ROOT\n");
        return 2;
    }

    const auto directory = bg::WallpaperBackground::directory();
    const auto folder = directory ? directory->fileSystemPath() : std::nullopt;
    if (!folder)
        return fail("the machine has no app-group container for " + std::string(bg::BACKGROUND_APP_GROUP));
    if (auto made = plat::files::createDirectory(*folder); !made)
        return fail("cannot create " + folder->string() + ": " + made.error().debugDescription());

    auto displays = pm::displays();
    if (!displays) return fail("cannot read the displays: " + displays.error().debugDescription());

    bg::WallpaperBackgroundManifest manifest;
    manifest.revision = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    for (std::size_t place = 0; place < displays->size(); ++place) {
        const auto& display = (*displays)[place];
        if (!display.id) continue;
        const auto key = bg::displayKey(*display.id);
        if (!key) return fail("display " + std::to_string(*display.id) + " has no UUID");
        const double w = std::round(display.frame.width * display.scale);
        const double h = std::round(display.frame.height * display.scale);
        if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide))
            return fail("display " + std::to_string(*display.id) + " has no drawable size");
        const auto width = static_cast<std::size_t>(w), height = static_cast<std::size_t>(h);

        auto image =
            plat::Image::make(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                              plat::PixelFormat::rgba8Premultiplied, draw(width, height, place), width * 4);
        if (!image) return fail("cannot make the picture: " + image.error().debugDescription());
        const std::string name = "demo-" + *key + ".png";
        if (auto written = plat::writePng(**image, *folder / name); !written)
            return fail("cannot write " + name + ": " + written.error().debugDescription());

        bg::WallpaperBackground entry;
        entry.kind = bg::WallpaperBackground::Kind::image;
        entry.file = name;
        entry.scaling = bg::WallpaperBackground::Scaling::fill;
        manifest.displays[*key] = entry;
        std::printf("display %u %s %zux%zu %s\n", *display.id, key->c_str(), width, height, name.c_str());
    }

    auto json = manifest.encode();
    if (!json) return fail("cannot encode the manifest: " + json.error().debugDescription());
    const auto path = *folder / std::string(bg::MANIFEST_FILE_NAME);
    if (auto written = plat::files::writeFileAtomically(path, *json); !written)
        return fail("cannot write " + path.string() + ": " + written.error().debugDescription());
    std::printf("manifest %s revision %llu\n", path.c_str(),
                static_cast<unsigned long long>(*manifest.revision));
    return 0;
}
