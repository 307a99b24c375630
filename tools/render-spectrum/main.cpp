// Draws each of the five visualizer styles with the Metal renderer on the
// system's default GPU device and the bundle's effect packages, and writes
// what the layer shows to PNG, so the effects can be looked at:
//   <style>.png          the layer's frame as it is (transparent background)
//   <style>-on-base.png  the same over the wallpaper's base colour
//   <style>-dimmed.png   drawn with the strongest background dimming, over a
//                        light grey (where the wash shows)
//   <style>-dimmed-in-context.png
//                        the same frame as the wallpaper shows it: the layer
//                        in the middle of a flat mid-grey twice its height
//                        (where the edges of the drawable would show)
//
// Usage: render-spectrum <output folder> [--width points] [--height points]
//                        [--scale s] [--time seconds] [--bundle path]
//        render-spectrum --help
// The frames are the simulated main application's spectrum at that time.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/script.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/bundle.hpp"
#include "render-spectrum/in_context.hpp"
#include "render-spectrum/local_feed.hpp"

namespace {

using namespace cantovela;
namespace sim = main_app_sim;
namespace wire = wallpaper_wire;

struct Style {
    const char* name;
    std::uint8_t code;
};
constexpr std::array<Style, 5> STYLES = {{
    {"glass-wave", sim::STYLE_GLASS_WAVE},
    {"silk-ribbons", sim::STYLE_SILK_RIBBONS},
    {"classic-spectrum", sim::STYLE_CLASSIC_SPECTRUM},
    {"floating-notes", sim::STYLE_FLOATING_NOTES},
    {"light-trace", sim::STYLE_LIGHT_TRACE},
}};

// The wallpaper's base colour behind the spectrum, and a light background
// for the dimmed pictures.
constexpr std::array<double, 3> BASE = {0.025, 0.035, 0.075};
constexpr std::array<double, 3> LIGHT = {0.62, 0.66, 0.72};
constexpr plat::Color MID_GREY = plat::Color::rgb(0.5, 0.5, 0.5);

struct Options {
    std::filesystem::path output;
    float width = 960, height = 300, scale = 2;
    double time = 3.0;
    std::filesystem::path bundle = CANTOVELA_EXTENSION_BUNDLE;
};

constexpr const char* kUsage =
    "usage: render-spectrum <output folder> [--width points] [--height points] [--scale s]"
    " [--time seconds] [--bundle path]\n"
    "       render-spectrum --help\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool parse(int argc, char** argv, Options& o) {
    // The folder comes first: one starting with "-" is an option in its place.
    if (argc < 2 || argv[1][0] == '-') return false;
    o.output = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        const bool number = end && *end == '\0' && std::isfinite(v);
        if (key == "--bundle") {
            o.bundle = argv[i + 1];
        } else if (key == "--width" && number && v >= 1 && v <= 8192) {
            o.width = static_cast<float>(v);
        } else if (key == "--height" && number && v >= 1 && v <= 8192) {
            o.height = static_cast<float>(v);
        } else if (key == "--scale" && number && v >= 0.5 && v <= 4) {
            o.scale = static_cast<float>(v);
        } else if (key == "--time" && number && v >= 0) {
            o.time = v;
        } else {
            return false;
        }
    }
    return (argc % 2) == 0;
}

// The premultiplied frame over an opaque colour.
plat::ImageRef over(const plat::Image& frame, const std::array<double, 3>& background) {
    std::vector<std::uint8_t> pixels(frame.width() * frame.height() * 4);
    for (std::size_t y = 0; y < frame.height(); ++y) {
        const std::uint8_t* src = frame.row(y);
        for (std::size_t x = 0; x < frame.width(); ++x) {
            const double a = src[x * 4 + 3] / 255.0;
            std::uint8_t* dst = &pixels[(y * frame.width() + x) * 4];
            for (std::size_t c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>(
                    std::lround(std::clamp(src[x * 4 + c] + 255.0 * background[c] * (1 - a), 0.0, 255.0)));
            dst[3] = 255;
        }
    }
    return *plat::Image::make(frame.width(), frame.height(), plat::PixelFormat::rgba8Premultiplied,
                              std::move(pixels));
}

bool write(const plat::Image& image, const std::filesystem::path& path) {
    if (auto r = plat::writePng(image, path); !r) {
        std::fprintf(stderr, "render-spectrum: %s\n", r.error().debugDescription().c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options options;
    if (!parse(argc, argv, options)) return usage();
    std::error_code ec;
    std::filesystem::create_directories(options.output, ec);
    plat::Bundle::setMainForTesting(options.bundle);

    auto device = plat::gpu::defaultDevice();
    if (!device) {
        std::fprintf(stderr, "render-spectrum: no usable GPU device\n");
        return 1;
    }
    auto local = tools::LocalFeed::start();
    if (!local) {
        std::fprintf(stderr, "render-spectrum: %s\n", local.error().debugDescription().c_str());
        return 1;
    }

    int failures = 0;
    for (const Style& style : STYLES) {
        for (const bool dimmed : {false, true}) {
            auto layer = plat::MetalLayer::make();
            layer->setDrawableSize({options.width * options.scale, options.height * options.scale});
            auto renderer = wallpaper_runtime::MetalRenderer::create(layer, options.width, options.height,
                                                                     options.scale, device, (*local)->feed());
            if (!renderer) {
                std::fprintf(stderr, "render-spectrum: %s\n", renderer.error().debugDescription().c_str());
                return 1;
            }
            const wire::FrameValues values = sim::generated_values(options.time, style.code);
            if (!(*local)->show(values)) {
                std::fprintf(stderr, "render-spectrum: the frame of %s never arrived\n", style.name);
                return 1;
            }
            const bool mirror = (*local)->feed().latest_frame()->reserves_mirror();
            if (!(*renderer)->draw(mirror, nullptr, 0, dimmed ? wallpaper_runtime::MAX_DIMMING : 0.0f) ||
                (*renderer)->in_flight() != 1) {
                std::fprintf(stderr, "render-spectrum: %s was not drawn\n", style.name);
                ++failures;
                continue;
            }
            plat::gpu::waitUntilIdle(*device);
            const plat::ImageRef shown = layer->shownFrame().image;
            if (!shown) {
                std::fprintf(stderr, "render-spectrum: %s shows nothing\n", style.name);
                ++failures;
                continue;
            }
            const std::string name = style.name;
            if (dimmed) {
                failures += !write(*over(*shown, LIGHT), options.output / (name + "-dimmed.png"));
                auto context =
                    tools::in_context(layer, options.width, options.height, options.scale, MID_GREY);
                if (!context) {
                    std::fprintf(stderr, "render-spectrum: %s\n", context.error().debugDescription().c_str());
                    ++failures;
                    continue;
                }
                failures += !write(*context->picture, options.output / (name + "-dimmed-in-context.png"));
            } else {
                failures += !write(*shown, options.output / (name + ".png"));
                failures += !write(*over(*shown, BASE), options.output / (name + "-on-base.png"));
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
