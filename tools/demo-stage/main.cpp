// demo-stage: gives the demo's displays their own pictures.
//
//   demo-stage [--root DIR]
//   demo-stage --help
//
// The root is DIR, else $MACHINE_ROOT. For every display of machine.json
// that has an id and a UUID it draws a picture of the display's pixel size
// (a diagonal gradient with a band and a disc, coloured by the display's
// place) and writes it as "/Library/Desktop Pictures/Cantovela Demo/<display
// UUID>.png", then writes the user's wallpaper store with one "Displays"
// entry per display whose desktop choice is that picture (the image
// provider, "imageFile" configuration), as the system keeps a user's own
// choice per display. The host program's staging reads a copy of that store
// and stages the pictures. Prints one line per display and the store's path.
// Exit status: 0 done, 1 a display could not be drawn or a write failed,
// 2 bad arguments.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"

namespace pm = plat::machine;
namespace pl = plat::plist;

namespace {

constexpr const char* kUsage = "usage: demo-stage [--root DIR]\n";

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

constexpr std::string_view kPictureFolder = "/Library/Desktop Pictures/Cantovela Demo";
constexpr std::string_view kStorePath = "~/Library/Application Support/com.apple.wallpaper/Store/Index.plist";
constexpr std::string_view kImageProvider = "com.apple.wallpaper.choice.image";
// When the choices were made: seconds since 2001 (a fixed moment).
constexpr double kChosenAt = 7.5e8;

// The desktop slot value of a picture: one image-file choice, no shuffle.
plat::Result<pl::Dictionary> pictureSlot(const std::string& macPath) {
    const pl::Dictionary url{{"relative", pl::Value(pm::Url::fromFileSystemPath(macPath).absoluteString())}};
    auto configuration =
        pl::write(pl::Value(pl::Dictionary{{"type", pl::Value("imageFile")}, {"url", pl::Value(url)}}),
                  pl::Format::binary);
    if (!configuration) return configuration.error();
    pl::Dictionary choice{{"Provider", pl::Value(kImageProvider)},
                          {"Configuration", pl::Value(std::move(*configuration))},
                          {"Files", pl::Value(pl::Array{})}};
    pl::Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                           {"Shuffle", pl::Value("$null")}};
    return pl::Dictionary{{"Content", pl::Value(std::move(content))},
                          {"LastSet", pl::Value(pl::Date{kChosenAt})},
                          {"LastUse", pl::Value(pl::Date{kChosenAt})}};
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--root" && i + 1 < argc && *argv[i + 1]) {
            ::setenv(std::string(pm::kRootVariable).c_str(), argv[++i], 1);
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!pm::hasMachineRoot()) {
        std::fprintf(stderr, "demo-stage: no --root and no MACHINE_ROOT\n");
        return 2;
    }

    auto folder = pm::resolve(kPictureFolder);
    if (!folder) return fail("cannot place the pictures: " + folder.error().debugDescription());
    if (auto made = plat::files::createDirectory(*folder); !made)
        return fail("cannot create " + folder->string() + ": " + made.error().debugDescription());

    auto displays = pm::displays();
    if (!displays) return fail("cannot read the displays: " + displays.error().debugDescription());

    pl::Dictionary perDisplay;
    for (std::size_t place = 0; place < displays->size(); ++place) {
        const auto& display = (*displays)[place];
        if (!display.id) continue;
        if (!display.uuid) return fail("display " + std::to_string(*display.id) + " has no UUID");
        const std::string key = display.uuid->string();
        const double w = std::round(display.frame.width * display.scale);
        const double h = std::round(display.frame.height * display.scale);
        if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide))
            return fail("display " + std::to_string(*display.id) + " has no drawable size");
        const auto width = static_cast<std::size_t>(w), height = static_cast<std::size_t>(h);

        auto image =
            plat::Image::make(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                              plat::PixelFormat::rgba8Premultiplied, draw(width, height, place), width * 4);
        if (!image) return fail("cannot make the picture: " + image.error().debugDescription());
        const std::string macPath = std::string(kPictureFolder) + "/" + key + ".png";
        if (auto written = plat::writePng(**image, *folder / (key + ".png")); !written)
            return fail("cannot write " + macPath + ": " + written.error().debugDescription());

        auto slot = pictureSlot(macPath);
        if (!slot) return fail("cannot encode the choice: " + slot.error().debugDescription());
        perDisplay.set(key, pl::Value(pl::Dictionary{{"Desktop", pl::Value(std::move(*slot))}}));
        std::printf("display %u %s %zux%zu %s\n", *display.id, key.c_str(), width, height, macPath.c_str());
    }

    auto storePath = pm::resolve(kStorePath);
    if (!storePath) return fail("cannot place the wallpaper store: " + storePath.error().debugDescription());
    auto bytes = pl::write(pl::Value(pl::Dictionary{{"Displays", pl::Value(std::move(perDisplay))}}),
                           pl::Format::binary);
    if (!bytes) return fail("cannot encode the wallpaper store: " + bytes.error().debugDescription());
    if (auto made = plat::files::createDirectory(storePath->parent_path()); !made)
        return fail("cannot create " + storePath->parent_path().string() + ": " +
                    made.error().debugDescription());
    if (auto written = plat::files::writeFileAtomically(*storePath, *bytes); !written)
        return fail("cannot write " + storePath->string() + ": " + written.error().debugDescription());
    std::printf("store %s\n", storePath->c_str());
    return 0;
}
