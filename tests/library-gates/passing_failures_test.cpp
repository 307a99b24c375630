// What a program that opens its heavy libraries on first use could not load
// or read while its descriptors were exhausted shows once they are freed,
// with nothing else changed: the background picture, the card's record and
// placeholder cover, the GPU device. Each case runs in a new process of this
// program (linked, like the shipped programs, to open its heavy libraries on
// first use), so that no library is open and no picture loaded before it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_outcome.hpp"
#include "extension/background/wallpaper_background_layer.hpp"
#include "extension/card/music_info_layer.hpp"
#include "extension/card/vinyl_artwork_layer.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lease.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/graphics/png.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/machine/bundle.hpp"
#include "support/card_fixture.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/machine_root.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bg = cantovela::background;
namespace fs = std::filesystem;
using cantovela::testing::ExhaustedDescriptors;

// Runs `step` until `done` holds; false when it still does not after a
// generous bound.
bool within(const std::function<void()>& step, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

plat::ImageRef solid(std::size_t side, cantovela::testing::Rgba colour) {
    std::vector<std::uint8_t> pixels(side * side * 4);
    for (std::size_t i = 0; i < side * side; ++i) {
        pixels[4 * i] = colour.r;
        pixels[4 * i + 1] = colour.g;
        pixels[4 * i + 2] = colour.b;
        pixels[4 * i + 3] = 255;
    }
    return plat::Image::make(side, side, plat::PixelFormat::rgba8Premultiplied, std::move(pixels)).value();
}

// A display's staged picture whose decoder could not be loaded: the lease on
// the picture takes the last free descriptor.
std::string backgroundPicture() {
    const cantovela::testing::TestMachine machine;
    const auto directory = bg::WallpaperBackground::directory();
    if (!directory) return "no background folder";
    const fs::path dir = *directory->fileSystemPath();
    fs::create_directories(dir);
    if (!plat::writePng(*solid(64, {40, 60, 220, 255}), dir / "a.png")) return "no picture written";
    const std::string key = machine.layout().displays.at(0).display.uuid->string();
    if (!plat::files::writeFileAtomically(dir / "manifest.json",
                                          R"({"version":1,"revision":1,"displays":{")" + key +
                                              R"(":{"kind":"image","file":"a.png","scaling":"fill"}}})"))
        return "no manifest written";

    bg::WallpaperBackgroundLayer layer(*directory, 1, false);
    layer.layer()->setFrame(plat::Rect(0, 0, 160, 90));
    std::optional<ExhaustedDescriptors> exhausted;
    {
        const plat::files::ScopedLeaseHook hook([&](const fs::path& path) {
            if (path.filename() == "a.png" && !exhausted) exhausted.emplace();
        });
        layer.reload();
    }
    std::string outcome = std::string(exhausted ? "exhausted" : "never exhausted") + ": " +
                          (layer.poster() ? "a picture" : "nothing");
    exhausted.reset();
    double now = 1'700'000'000;
    const bool shown = within([&] { layer.update(now += 1); }, [&] { return layer.poster() != nullptr; });
    if (!shown) return outcome + "; freed: nothing";
    const auto middle = cantovela::testing::pixel(*layer.poster(), 32, 24);
    return outcome + "; freed: " + (middle.b > 200 && middle.r < 60 ? "the picture" : "another picture") +
           ", revision " + std::to_string(layer.appliedManifestRevision());
}

void frame(cantovela::card::MusicInfoLayer& card, const cantovela::card::LiveMusicSnapshot& live,
           const cantovela::testing::CardClock& clock) {
    plat::TransactionScope scope(true);
    card.setActive(true);
    card.update(live, true, clock.now, clock.media);
}

// The card's bundled pictures, first asked for while no descriptor is free:
// the record under a vinyl card's own cover, and the placeholder cover of a
// song without one.
std::string cardPictures() {
    using namespace cantovela::testing;
    const TempDir bundle("gates-bundle");
    for (const char* name : {"VinylRecord.png", "AppIcon-ui-256.png"})
        if (!plat::writePng(*solid(32, {90, 90, 90, 255}), bundle / name)) return "no bundle written";
    plat::Bundle::setMainForTesting(bundle.path());

    CardClock clock;
    const auto layout = cardLayout(cantovela::WallpaperPresentationMode::desktop);
    SongJson covered;
    covered.title = "Warm Up";
    covered.artworkPng = coverPng(64, 64);
    covered.at(10, clock.now, 200);
    SongJson vinyl = covered;
    vinyl.title = "Spinning";
    vinyl.musicCardStyle = "vinyl";
    SongJson bare;
    bare.title = "Bare";
    bare.at(10, clock.now, 200);
    const auto coveredLive = liveSnapshot(1, covered), vinylLive = liveSnapshot(1, vinyl),
               bareLive = liveSnapshot(1, bare);
    // Fonts are opened before the descriptors run out.
    frame(*makeCard(layout), coveredLive, clock);

    const auto vinylCard = makeCard(layout), bareCard = makeCard(layout);
    std::optional<ExhaustedDescriptors> exhausted(std::in_place);
    frame(*vinylCard, vinylLive, clock);
    frame(*bareCard, bareLive, clock);
    const auto describe = [&] {
        return std::string(vinylCard->vinyl.layer->isHidden()      ? "no vinyl"
                           : vinylCard->vinyl.material->contents() ? "a record"
                                                                   : "no record") +
               ", " + (bareCard->artwork->contents() ? "a placeholder" : "no placeholder");
    };
    const std::string before = describe();
    exhausted.reset();
    within(
        [&] {
            clock.advance(0.05);
            frame(*vinylCard, vinylLive, clock);
            frame(*bareCard, bareLive, clock);
        },
        [&] { return vinylCard->vinyl.material->contents() && bareCard->artwork->contents(); });
    const bool placeholder = bareCard->artwork->contents() &&
                             bareCard->artwork->contents() == cantovela::card::loadFallbackArtwork();
    return "exhausted: " + before + "; freed: " + describe() +
           (placeholder ? " (the bundle's)" : " (not the bundle's)");
}

// The default GPU device, first asked for while no descriptor is free.
std::string gpuDevice() {
    std::optional<ExhaustedDescriptors> exhausted(std::in_place);
    const bool none = plat::gpu::defaultDevice() == nullptr;
    exhausted.reset();
    std::shared_ptr<plat::gpu::Device> device;
    const bool made = within([&] { device = plat::gpu::defaultDevice(); }, [&] { return device != nullptr; });
    return std::string("exhausted: ") + (none ? "no device" : "a device") + "; freed: " +
           (!made                                  ? "no device"
            : plat::gpu::defaultDevice() == device ? "a device, kept"
                                                   : "a new device each time");
}

struct Case {
    std::string use;
    std::function<std::string()> outcome;
    std::string expected;
};

TEST(PassingLoadFailures, WhatCouldNotLoadShowsOnceTheDescriptorsAreFreed) {
    const std::vector<Case> cases = {
        {"the background picture", backgroundPicture, "exhausted: nothing; freed: the picture, revision 1"},
        {"the card's pictures", cardPictures,
         "exhausted: no record, no placeholder; freed: a record, a placeholder (the bundle's)"},
        {"the GPU device", gpuDevice, "exhausted: no device; freed: a device, kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.use);
        cantovela::testing::expectOutcomeInChild(c.outcome, c.expected);
    }
}

} // namespace
