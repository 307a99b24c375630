// Every way into a heavy library, tried in a new process of this program
// (linked, like the shipped programs, to open its heavy libraries on first
// use) whose library path puts a broken copy of one of them first: the use
// fails with its caller's own error and the process goes on. A use without
// its gate ends the process with SIGABRT instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "child_outcome.hpp"
#include "common/background/wallpaper_asset_lease.hpp"
#include "extension/background/wallpaper_video_renderer.hpp"
#include "extension/card/karaoke_ink.hpp"
#include "extension/card/music_info_layer.hpp"
#include "platform/core/log.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/bitmap_context.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/png.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/text.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/media/media.hpp"
#include "platform/ui/ui.hpp"
#include "platform/ui/x11.hpp"
#include "support/broken_library.hpp"
#include "support/card_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::testing::BrokenLibraryPath;

// Domains and codes down an error's chain: "domain code <- domain code".
std::string codes(const plat::Error& error) {
    // Walks the chain from the outermost error inward through `underlying`, joining each link as
    // "domain code" with " <- ". For example, an image-source error with code 8 whose underlying
    // error is NSCocoaErrorDomain 3587 gives "plat.graphics.ImageSource 8 <- NSCocoaErrorDomain
    // 3587", the exact form the expected texts below compare against.
    std::string out;
    for (const plat::Error* e = &error; e; e = e->underlying.get()) {
        if (!out.empty()) out += " <- ";
        out += e->domain + " " + std::to_string(e->code);
    }
    return out;
}
// A successful result becomes the word "success". This lets an expected text tell a use that kept
// working (as "drawing success" with ICU broken) from one that failed.
template <class T> std::string codes(const plat::Result<T>& result) {
    return result ? std::string("success") : codes(result.error());
}

// An 8 x 8 point layer, committed.
plat::LayerRef redSquare() {
    plat::LayerRef layer;
    {
        // The scope closes at the brace below, before the return. Callers read `committedTree()`
        // from the returned layer and so depend on that order.
        plat::TransactionScope transaction;
        layer = plat::Layer::make();
        layer->setFrame(plat::Rect(0, 0, 8, 8));
        layer->setBackgroundColor(plat::Color::rgb(1, 0, 0));
    }
    return layer;
}

// This program's own file: a regular file to lease that is no picture and
// no video.
cantovela::background::Url ownFile() {
    // `canonical` resolves the /proc/self/exe link to the running program's real path. The lease
    // is therefore given an ordinary regular file rather than the proc entry.
    return cantovela::background::Url::fromFileSystemPath(fs::canonical("/proc/self/exe"));
}

// Whether a log message containing `text` comes within a generous bound.
bool logs(const plat::LogCapture& capture, const std::string& text) {
    // The match is on a substring, so an expected text need not repeat whatever a message carries
    // around it. Gives false only when no such message arrives within 20 seconds.
    return capture.waitFor([&](const plat::LogEntry& e) { return e.message.find(text) != std::string::npos; },
                           std::chrono::seconds(20));
}

// Shared by the Pango and the GLib gates. It reports the system font's family name and ascender,
// and whether a second `system(18)` returns the same font. It also reports the size measured for
// "Title" and the result of loading a font configuration. The expected text has an empty family
// name and a 0 x 0 size, while the ascender is still 16.2.
std::string describeText() {
    const plat::FontRef font = plat::Font::system(18);
    const plat::Size size = plat::textSize("Title", *font);
    std::ostringstream out;
    out << "font '" << font->familyName() << "' ascender " << font->ascender()
        << (plat::Font::system(18) == font ? " kept" : " not kept") << "; 'Title' measures " << size.width
        << " x " << size.height << "; configuration "
        << codes(plat::useFontConfiguration("/etc/fonts/fonts.conf"));
    return out.str();
}

// One entry of the table below: which use is tried, which library is broken for it, and what the
// child must print.
struct Gate {
    // Named in the trace, together with the soname, when a gate's child does not print what is
    // expected.
    std::string use;
    // Put broken first in the library path.
    std::string soname;
    // Runs in the new process: what the use gave.
    std::function<std::string()> outcome;
    // Matched as the whole text between "outcome: " and the end of the child's line.
    std::string expected;
};

// Built once in a function-local static. The test runs the gates in this order, each in its own
// child.
const std::vector<Gate>& gates() {
    static const std::vector<Gate> all = {
        {"a bitmap context", "libcairo.so.2",
         [] {
             // A 4 x 4 buffer at 4 bytes a pixel is 64 bytes, with a row stride of 4 * 4 = 16.
             // Both creating a new context and wrapping this buffer are expected to give null.
             std::uint8_t pixels[4 * 4 * 4] = {};
             const bool made = plat::BitmapContext::make(4, 4) != nullptr;
             const bool wrapped = plat::BitmapContext::wrap(pixels, 4, 4, 16) != nullptr;
             return std::string(made ? "made" : "none made") + ", " + (wrapped ? "wrapped" : "none wrapped");
         },
         "none made, none wrapped"},
        {"the compositor", "libcairo.so.2",
         [] {
             plat::Compositor compositor;
             // The 8 x 8 layer rendered at scale 1. The result is expected to be an error, not a
             // crash.
             return codes(compositor.renderImage(redSquare()->committedTree(), 8, 8, 1));
         },
         "NSCocoaErrorDomain 3587"},
        {"a remote context", "libcairo.so.2",
         [] {
             // Created before the context, so the messages logged while it draws are captured.
             plat::LogCapture capture;
             auto context = plat::RemoteContext::create({});
             if (!context) return std::string("no context");
             context->setLayer(redSquare());
             // Each later step that fails returns its own error chain, which would not match the
             // expected text. Only a context that maps and copies its buffer reaches the log
             // check.
             context->drain();
             auto file = plat::RemoteContext::surfaceFile(context->contextId());
             if (!file) return codes(file);
             auto view = plat::RemoteContextView::map(std::move(*file));
             if (!view) return codes(view);
             auto frame = view->copyFrontBuffer();
             if (!frame) return codes(frame);
             // The copied front buffer counts as "nothing drawn" only when every byte in it is
             // zero.
             bool blank = true;
             for (std::uint8_t byte : frame->pixels)
                 blank = blank && byte == 0;
             return std::string(logs(capture, ": NSCocoaErrorDomain 3587: ") ? "logged the load error"
                                                                             : "logged nothing") +
                    (blank ? ", nothing drawn" : ", drawn");
         },
         "logged the load error, nothing drawn"},
        {"a PNG", "libpng16.so.16",
         [] {
             // A 1 x 1 opaque black pixel. Encoding it must fail with the load error rather than
             // end the process.
             auto image = plat::Image::make(1, 1, plat::PixelFormat::rgba8Premultiplied, {0, 0, 0, 255});
             return codes(plat::pngData(**image));
         },
         "NSCocoaErrorDomain 3587"},
        {"fonts and measuring", "libpango-1.0.so.0", describeText,
         "font '' ascender 16.2 kept; 'Title' measures 0 x 0; configuration NSCocoaErrorDomain 3587"},
        {"a typesetter", "libpango-1.0.so.0",
         [] {
             // Range {0, 5} covers "alpha". The expected zeros show that the typesetter and its
             // line still exist, but hold no text.
             const auto typesetter = plat::Typesetter::make("alpha beta", plat::Font::system(18));
             const auto line = typesetter->line(plat::TextRange{0, 5});
             return "length " + std::to_string(typesetter->length()) + ", " +
                    std::to_string(typesetter->lines(100).size()) + " lines, a line of " +
                    std::to_string(line->runs().size()) + " runs";
         },
         "length 0, 0 lines, a line of 0 runs"},
        {"the card's text", "libpango-1.0.so.0",
         [] {
             cantovela::testing::SongJson song;
             song.title = "Paper Lanterns";
             // The song is placed with the same clock value, 1'700'000'000, that is passed to
             // placeCard below.
             song.at(10, 1'700'000'000, 200);
             auto card = cantovela::testing::makeCard(
                 cantovela::testing::cardLayout(cantovela::WallpaperPresentationMode::desktop));
             const auto placed = cantovela::testing::placeCard(
                 *card, cantovela::testing::liveSnapshot(1, song), 1'700'000'000,
                 cantovela::card::TimedLyrics::Window{"First line", "Second line", false, std::nullopt});
             // The expected text shows the card placed and its title and lyric strings set, while
             // the title's font has an empty family name.
             return std::string(placed ? "placed" : "not placed") + "; title '" + card->title->string() +
                    "' in font '" + card->title->font()->familyName() + "'; lyric '" + card->lyric->string() +
                    "'";
         },
         "placed; title 'Paper Lanterns' in font ''; lyric 'First line'"},
        {"the karaoke ink", "libpango-1.0.so.0",
         [] {
             cantovela::card::KaraokeInk ink;
             // A 200 x 40 rectangle with the words "alpha beta". The layer is expected to stay
             // shown, with no mask and no rows.
             ink.update(cantovela::card::TimedLyrics::Window{"alpha beta", std::nullopt, true, std::nullopt},
                        plat::Font::system(20), false, plat::Rect(0, 0, 200, 40), 2);
             return std::string(ink.layer()->isHidden() ? "hidden" : "shown") +
                    (ink.glyphs()->contents() ? ", a mask" : ", no mask") + ", " +
                    std::to_string(ink.rows().size()) + " rows";
         },
         "shown, no mask, 0 rows"},
        {"text without ICU", "libicuuc.so.72",
         [] {
             // With only ICU broken, drawing and measuring still work, so the expected text has
             // "success" and "some width".
             plat::Compositor compositor;
             const plat::FontRef font = plat::Font::system(18);
             // Both samples begin with "(1) ". The Hebrew sample is expected to read right to
             // left. The Latin one, which ends with a single Hebrew letter, is expected to read
             // left to right.
             const auto direction = [&](const char* text) {
                 return plat::Typesetter::make(text, font)->rightToLeft() ? "right to left" : "left to right";
             };
             return "drawing " + codes(compositor.renderImage(redSquare()->committedTree(), 8, 8, 1)) +
                    "; 'Title' measures " + (plat::textSize("Title", *font).width > 0 ? "some" : "no") +
                    " width; Hebrew reads " + direction("(1) \u05E9\u05DC\u05D5\u05DD abc") + ", Latin " +
                    direction("(1) Title \u05E9");
         },
         "drawing success; 'Title' measures some width; Hebrew reads right to left, Latin left to right"},
        {"text on GLib", "libglib-2.0.so.0", describeText,
         "font '' ascender 16.2 kept; 'Title' measures 0 x 0; configuration NSCocoaErrorDomain 3587"},
        {"pictures on GLib", "libglib-2.0.so.0",
         [] {
             // Only four bytes are given, and the expected chain shows the image-source error
             // (code 8) wrapping the load error.
             return codes(plat::ImageSource::createWithData(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
         },
         "plat.graphics.ImageSource 8 <- NSCocoaErrorDomain 3587"},
        {"a leased picture", "libvips.so.42",
         [] {
             const auto lease = cantovela::background::WallpaperAssetLease::make(ownFile());
             // Making a lease does not itself need the broken library. "no lease" would not match,
             // so the failure must come from `imageSource()`.
             if (!lease) return std::string("no lease");
             return codes(lease->imageSource());
         },
         "plat.graphics.ImageSource 8 <- NSCocoaErrorDomain 3587"},
        {"a video asset", "libavformat.so.59",
         [] {
             // /dev/null is opened read-only and is closed by the UniqueFd when the lambda
             // returns. The asset must fail with the media error wrapping the load error.
             const plat::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
             return codes(plat::media::Asset::open(fd.get()));
         },
         "plat.media 8 <- NSCocoaErrorDomain 3587"},
        {"the video renderer", "libavformat.so.59",
         [] {
             plat::LogCapture capture;
             const auto url = ownFile();
             // The shared renderer is still expected to exist. The test then waits for the
             // fallback line in the log, which shows that the broken library was met and handled.
             const auto renderer = cantovela::background::WallpaperVideoRenderer::shared(
                 url, cantovela::background::WallpaperAssetLease::make(url));
             if (!renderer) return std::string("no renderer");
             const std::string line = "Wallpaper video unavailable; using background fallback";
             return logs(capture, line) ? "logged " + line : std::string("logged nothing");
         },
         "logged Wallpaper video unavailable; using background fallback"},
        {"the Vulkan device", "libvulkan.so.1",
         [] {
             // Both the explicit Vulkan device and the default device are expected to be missing.
             return codes(plat::gpu::makeVulkanDevice()) +
                    (plat::gpu::defaultDevice() ? "; a default device" : "; no default device");
         },
         "NSCocoaErrorDomain 3587; no default device"},
        {"the X11 interface", "libX11.so.6",
         [] {
             ::setenv("DISPLAY", ":99", 1);
             // DISPLAY is set to the same ":99" before opening. The expected text needs both the
             // explicit open to give null and the current interface not to be the X11 one.
             const bool opened = plat::ui::X11UserInterface::open(":99") != nullptr;
             const bool x11 = dynamic_cast<plat::ui::X11UserInterface*>(&plat::ui::current()) != nullptr;
             return std::string(opened ? "an X11 interface" : "no X11 interface") +
                    (x11 ? ", windows on X11" : ", scripted answers");
         },
         "no X11 interface, scripted answers"},
    };
    return all;
}

TEST(LibraryGates, AnUnloadableLibraryFailsTheUseThatNeedsIt) {
    for (const Gate& gate : gates()) {
        SCOPED_TRACE(gate.use + " without " + gate.soname);
        // Constructed before the child is started, so the child begins with this library broken.
        // It is destroyed at the end of each pass, before the next gate sets up its own.
        const BrokenLibraryPath broken(gate.soname);
        // The "threadsafe" death-test style re-runs this program for the child, so every library
        // is opened fresh there.
        cantovela::testing::expectOutcomeInChild(gate.outcome, gate.expected);
    }
}

} // namespace
