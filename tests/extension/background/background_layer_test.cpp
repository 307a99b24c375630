/*
 * Exercises WallpaperBackgroundLayer against real files: each test writes pictures or videos and a
 * manifest.json into the wallpaper directory, builds a layer on a dispatch queue the way the
 * surface does, and then checks what the layer shows, reports, samples and logs. The fixture
 * injects appearance and reduce-motion switches through the layer's sources and a manual wall
 * clock through update, so manifest checks happen only when the test moves time. Every read or
 * change of a layer goes through the queue with sync, and every test ends by dropping its layers
 * there. The video tests extend the fixture with a video writer and frame polling, and they wait
 * with eventually because poster tasks and renderers finish off the queue.
 */
#include "extension/background/wallpaper_background_layer.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vips/vips.h>

#include "common/background/wallpaper_poster_image.hpp"
#include "extension/background/wallpaper_background.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lease.hpp"
#include "platform/files/refusal.hpp"
#include "platform/graphics/bitmap_context.hpp"
#include "platform/graphics/png.hpp"
#include "platform/plist/plist.hpp"
#include "support/eventually.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/flock_holder.hpp"
#include "support/heif_fixture.hpp"
#include "support/machine_root.hpp"
#include "support/pixels.hpp"
#include "support/video_fixture.hpp"

namespace bg = cantovela::background;
namespace fs = std::filesystem;
using cantovela::testing::eventually;
using cantovela::testing::Rgba;

namespace {

// The layer is 160 x 90 points at scale 2, so a 320 x 180 pixel picture covers it exactly under
// fill.
constexpr double kWidth = 160, kHeight = 90, kScale = 2;
// Prefix shared by every content-state log line, so counting it counts lines for all displays
// together.
constexpr std::string_view kContentLine = "Background display=";
// Exact message the video tests wait for and count when a renderer cannot play its file.
constexpr std::string_view kVideoUnavailable = "Wallpaper video unavailable; using background fallback";

// Plain RGB triple; the helpers below always give it full alpha.
struct Colour {
    std::uint8_t r, g, b;
};

// The channels differ by well over 100 between any two of these colours, so near() with a
// tolerance of 4 to 24 cannot mistake one for another.
const Colour kRed{220, 40, 40}, kGreen{40, 200, 60}, kBlue{40, 60, 220}, kYellow{230, 210, 40};

// Opaque quadrants: top-left, top-right, bottom-left, bottom-right.
plat::ImageRef quadrantImage(std::size_t w, std::size_t h, Colour tl, Colour tr, Colour bl, Colour br) {
    // Four bytes per pixel in R, G, B, A order. With alpha always 255 the premultiplied values
    // equal the plain ones.
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // Quadrants split with integer halves, so for an odd size the right or bottom part
            // gets the extra column or row: with w = 5, columns 0 and 1 are left and columns 2 to
            // 4 are right.
            const Colour c = y < h / 2 ? (x < w / 2 ? tl : tr) : (x < w / 2 ? bl : br);
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    return plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
}

// All four quadrants share one colour, which gives a uniform picture.
plat::ImageRef solidImage(std::size_t w, std::size_t h, Colour c) {
    return quadrantImage(w, h, c, c, c, c);
}

void writePng(const fs::path& path, const plat::ImageRef& image) {
    // An ASSERT inside a void helper returns only from the helper; the failure is recorded, but
    // the calling test keeps running.
    ASSERT_TRUE(plat::writePng(*image, path));
}

// A JPEG of w x h stored pixels with EXIF orientation 6, made with libvips.
void writeRotatedJpeg(const fs::path& path, int w, int h) {
    // libvips must be initialised before the calls below; the helper asks for a zero result every
    // time it writes.
    ASSERT_EQ(vips_init("background-layer-test"), 0);
    // Every byte is 180, a uniform grey with three bands, so only the stored width and height
    // matter to the orientation test.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3), 180);
    VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr);
    // EXIF orientation 6 asks viewers to turn the stored pixels a quarter turn, so a stored 60 x
    // 40 is shown as 40 x 60.
    vips_image_set_int(image, "orientation", 6);
    const int rc = vips_jpegsave(image, path.c_str(), nullptr);
    // The image is released before the result is checked, so a failed save does not keep it alive.
    g_object_unref(image);
    // On failure, the libvips error buffer is streamed into the assertion message.
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

// A light/dark HEIC: image 0 light (white-ish), image 1 dark, with the
// index property list in image 0's XMP.
void writeLightDarkHeic(const fs::path& path) {
    // Binary property list that maps "l" to image 0 and "d" to image 1, in the order the images
    // are added below.
    plat::plist::Dictionary index{{"l", plat::plist::Value(std::int64_t{0})},
                                  {"d", plat::plist::Value(std::int64_t{1})}};
    auto bytes = plat::plist::write(plat::plist::Value(std::move(index)), plat::plist::Format::binary);
    ASSERT_TRUE(bytes);
    // The plist bytes go into the XMP as base64 text, because an XML attribute cannot hold raw
    // binary.
    const std::string apr = plat::base64Encode(*bytes);
    // The encoded index sits in the apr attribute under the namespace given by
    // kDesktopXmpNamespace, inside a single rdf:Description.
    const std::string xmp =
        std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:apple_desktop=\"" +
        std::string(cantovela::testing::kDesktopXmpNamespace) + "\" apple_desktop:apr=\"" + apr +
        "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    // Two 64 x 64 images in this order, so image 0 is the near-white one and image 1 the
    // near-black one.
    const cantovela::testing::HeifImage images[] = {{64, 64, 235, 235, 235}, {64, 64, 20, 20, 20}};
    // An empty result means the HEIF file could not be built, and the next assertion stops the
    // helper.
    const auto file = cantovela::testing::heifFile(heif_compression_HEVC, images, xmp);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, std::span<const std::uint8_t>(file)));
}

// Mean colour of a poster's middle.
Rgba middle(const plat::ImageRef& image) {
    // Reads the single pixel at (width / 2, height / 2) with integer halves. On a uniform poster
    // any point would give the same answer.
    return cantovela::testing::pixel(*image, image->width() / 2, image->height() / 2);
}

// Compares each colour channel by absolute difference and ignores alpha; every channel must be
// within the tolerance.
bool near(const Rgba& p, Colour c, int tolerance = 24) {
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
}

// rfind(prefix, 0) == 0 is true only when a message starts with the prefix, so the call counts
// lines with that beginning.
std::size_t countLines(const plat::LogCapture& log, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : log.messages())
        if (m.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Settings a test switches: appearance and reduce motion.
struct Switches {
    // Atomic because the test thread writes these values while the layer reads them through its
    // sources on the queue.
    std::atomic<bool> light{true};
    std::atomic<bool> reduceMotion{false};
};

// One display key and the raw JSON object for its entry, spliced into the manifest without
// escaping.
struct Entry {
    std::string key;
    std::string json;
};

// Builds the entry by plain concatenation, so extra must begin with a comma. For example,
// imageEntry("a.png") gives {"kind":"image","file":"a.png","scaling":"fill"}.
std::string imageEntry(const std::string& file, const std::string& scaling = "fill",
                       const std::string& extra = "") {
    return R"({"kind":"image","file":")" + file + R"(","scaling":")" + scaling + "\"" + extra + "}";
}

// Video entries always use fill scaling; extra adds fields such as previewFile or aerialVideo.
std::string videoEntry(const std::string& file, const std::string& extra = "") {
    return R"({"kind":"video","file":")" + file + R"(","scaling":"fill")" + extra + "}";
}

class BackgroundLayerTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The directory comes from WallpaperBackground, so the layer and the tests read and write
        // the same place.
        const auto url = bg::WallpaperBackground::directory();
        ASSERT_TRUE(url);
        directory_ = *url;
        dir_ = *url->fileSystemPath();
        // Created when absent, so the first writes of a test do not fail on a fresh machine root.
        fs::create_directories(dir_);
        queue_ = plat::dispatch::Queue::create("test.frames");
    }

    // UUID string of the display at this index in the machine layout. The tests show that display
    // id 1 matches key(0) and id 2 matches key(1); at() throws for an index past the two displays.
    std::string key(std::size_t display) const {
        return machine_.layout().displays.at(display).display.uuid->string();
    }

    void writeManifest(std::uint64_t revision, const std::vector<Entry>& entries) {
        // Produces {"version":1,"revision":N,"displays":{...}}; the revision is written in full,
        // so the largest uint64 value survives.
        std::string text = R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"displays":{)";
        for (std::size_t i = 0; i < entries.size(); ++i)
            text += (i ? "," : "") + ("\"" + entries[i].key + "\":" + entries[i].json);
        text += "}}";
        writeManifestText(text);
    }
    // Takes raw text, so the tests can also write manifests that are broken or over the size
    // limit.
    void writeManifestText(const std::string& text) {
        ASSERT_TRUE(plat::files::writeFileAtomically(dir_ / "manifest.json", text));
    }

    // Starts from the standard sources and replaces only appearance and reduce motion. The lambdas
    // capture this, so the fixture must outlive every layer, which drop ensures.
    bg::WallpaperBackgroundSources sources() {
        bg::WallpaperBackgroundSources s = bg::WallpaperBackgroundSources::standard();
        s.isLightAppearance = [this] { return switches_.light.load(); };
        s.reduceMotion = [this] { return switches_.reduceMotion.load(); };
        return s;
    }

    // Made as the surface makes it, on the queue: frame, scale, masking,
    // one reload.
    std::unique_ptr<bg::WallpaperBackgroundLayer>
    makeLayer(std::optional<std::uint32_t> display = 1, bool aerial = false,
              std::optional<bg::WallpaperBackgroundSources> s = {}) {
        // sync returns the lambda's value, so the test receives a layer that was built, sized and
        // reloaded on the queue.
        return queue_->sync([&] {
            auto layer = std::make_unique<bg::WallpaperBackgroundLayer>(directory_, display, aerial,
                                                                        s ? *s : sources());
            // Frame and scale are set before the reload, so the first poster and its displayed
            // rectangle use the 160 x 90 point size.
            layer->layer()->setFrame(plat::Rect(0, 0, kWidth, kHeight));
            layer->layer()->setContentsScale(kScale);
            layer->layer()->setMasksToBounds(true);
            // Because of this reload, a manifest already on disk is applied before makeLayer
            // returns, and many tests read the poster without calling update first.
            layer->reload();
            return layer;
        });
    }

    // update(now:) with the injected wall clock, on the queue.
    void update(bg::WallpaperBackgroundLayer& layer) {
        // Passes the manual clock's wall time, so manifest checks fall due only when advance moves
        // it.
        queue_->sync([&] { layer.update(clock_.wallSeconds()); });
    }
    // Converts seconds to nanoseconds with rounding. Negative steps are allowed and move the clock
    // back.
    void advance(double seconds) { clock_.advance(std::chrono::nanoseconds(std::llround(seconds * 1e9))); }

    // Runs f on the queue and hands its result back to the test thread.
    template <class F> auto onQueue(F&& f) { return queue_->sync(std::forward<F>(f)); }

    // Drops the layer on its queue, as the surface does.
    void drop(std::unique_ptr<bg::WallpaperBackgroundLayer>& layer) {
        // Resetting on the queue runs the layer's destructor there and leaves the pointer null.
        queue_->sync([&] { layer.reset(); });
    }

    // Two displays, which is why only key(0) and key(1) exist.
    cantovela::testing::TestMachine machine_{plat::machine::Layout::standard(2)};
    bg::Url directory_;
    fs::path dir_;
    std::shared_ptr<plat::dispatch::Queue> queue_;
    // Moves only through advance, so a test fully controls when a manifest check is due.
    plat::ManualClock clock_;
    Switches switches_;
};

// ---- Images and the manifest ----

TEST_F(BackgroundLayerTest, ShowsTheDisplaysImageAndReportsTheRevision) {
    // A 64 x 36 picture with four different quadrants, for the first display.
    writePng(dir_ / "a.png", quadrantImage(64, 36, kRed, kGreen, kBlue, kYellow));
    writePng(dir_ / "b.png", solidImage(64, 36, kGreen));
    // Revision 18446744073709551615 is the largest uint64 value, which shows the revision is kept
    // at full width.
    writeManifest(18446744073709551615ull, {{key(0), imageEntry("a.png")}, {key(1), imageEntry("b.png")}});
    // The capture starts before the layers exist, so it catches their first content lines.
    plat::LogCapture log;
    auto one = makeLayer(1);
    auto two = makeLayer(2);
    update(*one);
    update(*two);
    onQueue([&] {
        EXPECT_EQ(one->appliedManifestRevision(), 18446744073709551615ull);
        EXPECT_TRUE(one->hasContent());
        EXPECT_FALSE(one->layer()->isHidden());
        EXPECT_EQ(one->layer()->contents(), one->poster());
        EXPECT_EQ(one->layer()->contentsGravity(), plat::ContentsGravity::resizeAspectFill);
        // An image entry holds one lease, on its single file; a video with a preview holds two.
        EXPECT_EQ(one->sourceLeases().size(), 1u);
        // The second layer finds key(1) and so shows the green b.png.
        EXPECT_TRUE(near(middle(two->poster()), kGreen, 4));
    });
    // Exactly one line per display when content first appears.
    EXPECT_EQ(countLines(log, "Background display=1 original=true imported=true"), 1u);
    EXPECT_EQ(countLines(log, "Background display=2 original=true imported=true"), 1u);
    // No change of content state: no further line.
    advance(0.5);
    update(*one);
    EXPECT_EQ(countLines(log, kContentLine), 2u);
    drop(one);
    drop(two);
}

// Each scaling word in the manifest selects one contents gravity.
TEST_F(BackgroundLayerTest, ScalingSetsTheContentsGravity) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    const struct {
        const char* scaling;
        plat::ContentsGravity gravity;
    } cases[] = {{"fill", plat::ContentsGravity::resizeAspectFill},
                 {"fit", plat::ContentsGravity::resizeAspect},
                 {"stretch", plat::ContentsGravity::resize},
                 {"center", plat::ContentsGravity::center}};
    // Each case writes a higher revision and builds a fresh layer, so every case starts from a
    // manifest nobody has applied yet.
    std::uint64_t revision = 1;
    for (const auto& c : cases) {
        writeManifest(revision++, {{key(0), imageEntry("a.png", c.scaling)}});
        auto layer = makeLayer();
        onQueue([&] { EXPECT_EQ(layer->layer()->contentsGravity(), c.gravity) << c.scaling; });
        drop(layer);
    }
}

TEST_F(BackgroundLayerTest, UnusableManifestsKeepThePictureAndReportRevisionZero) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    // A folder that carries an image name, and a relative symbolic link to a.png. Both are refused
    // as entries below.
    fs::create_directory(dir_ / "folder.png");
    fs::create_symlink("a.png", dir_ / "link.png");
    // 70000 bytes of padding take the manifest past 64 KiB (65536 bytes) while every field stays
    // valid.
    const std::string big(70000, ' ');
    const struct {
        const char* name;
        std::function<void(BackgroundLayerTest&)> change;
    } cases[] = {
        {"manifest removed", [](BackgroundLayerTest& t) { fs::remove(t.dir_ / "manifest.json"); }},
        {"not JSON", [](BackgroundLayerTest& t) { t.writeManifestText("{"); }},
        {"version 2",
         [](BackgroundLayerTest& t) {
             // Only the version differs from a good manifest, so the version number alone causes
             // the refusal.
             t.writeManifestText(R"({"version":2,"revision":9,"displays":{")" + t.key(0) +
                                 "\":" + imageEntry("a.png") + "}}");
         }},
        {"over 64 KiB",
         [&big](BackgroundLayerTest& t) {
             t.writeManifestText(R"({"version":1,"revision":9,"pad":")" + big + R"(","displays":{")" +
                                 t.key(0) + "\":" + imageEntry("a.png") + "}}");
         }},
        {"bad scaling spoils all",
         [](BackgroundLayerTest& t) {
             // Scaling words are case-sensitive: "Fill" on the second display's entry spoils the
             // whole manifest, including the first display's valid entry.
             t.writeManifest(9, {{t.key(0), imageEntry("a.png")}, {t.key(1), imageEntry("a.png", "Fill")}});
         }},
        {"display not listed",
         [](BackgroundLayerTest& t) {
             // The file is valid, but no entry exists under this display's key.
             t.writeManifest(9, {{t.key(1), imageEntry("a.png")}});
         }},
        {"missing file",
         [](BackgroundLayerTest& t) {
             t.writeManifest(9, {{t.key(0), imageEntry("gone.png")}});
         }},
        {"symbolic link",
         [](BackgroundLayerTest& t) {
             t.writeManifest(9, {{t.key(0), imageEntry("link.png")}});
         }},
        {"folder",
         [](BackgroundLayerTest& t) {
             t.writeManifest(9, {{t.key(0), imageEntry("folder.png")}});
         }},
        {"sub-path",
         [](BackgroundLayerTest& t) {
             // An entry must name a plain file in the directory: both "x/a.png" and ".." are
             // refused.
             t.writeManifest(9, {{t.key(0), imageEntry("x/a.png")}});
         }},
        {"dot dot",
         [](BackgroundLayerTest& t) {
             t.writeManifest(9, {{t.key(0), imageEntry("..")}});
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a good revision-5 manifest, so the poster being compared is known.
        writeManifest(5, {{key(0), imageEntry("a.png")}});
        auto layer = makeLayer();
        const plat::ImageRef before = onQueue([&] { return layer->poster(); });
        ASSERT_TRUE(before);
        c.change(*this);
        onQueue([&] {
            layer->reload();
            // Revision 0 reports that no manifest is applied, yet the picture and source from
            // revision 5 stay.
            EXPECT_EQ(layer->appliedManifestRevision(), 0u) << c.name;
            EXPECT_EQ(layer->poster(), before) << c.name;
            EXPECT_TRUE(layer->source()) << c.name;
        });
        drop(layer);
    }
}

TEST_F(BackgroundLayerTest, ANewRevisionOfTheSameEntriesOnlyMovesTheRevision) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    writeManifest(1, {{key(0), imageEntry("a.png")}});
    auto layer = makeLayer();
    update(*layer);
    const auto poster = onQueue([&] { return layer->poster(); });
    // The decode counter is process-wide, so the test compares the values before and after instead
    // of expecting a fixed number.
    const auto decodes = bg::WallpaperPosterImage::Cache::shared().decodeCountForTesting();
    writeManifest(2, {{key(0), imageEntry("a.png")}});
    // The first update checked at once. Half a second later no check is due, so revision 2 waits.
    advance(0.5);
    update(*layer);
    EXPECT_EQ(onQueue([&] { return layer->appliedManifestRevision(); }), 1u); // not due yet
    // A full second after the check, the next update reads revision 2. It keeps the same poster
    // object and decodes nothing.
    advance(0.5);
    update(*layer);
    onQueue([&] {
        EXPECT_EQ(layer->appliedManifestRevision(), 2u);
        EXPECT_EQ(layer->poster(), poster);
    });
    EXPECT_EQ(bg::WallpaperPosterImage::Cache::shared().decodeCountForTesting(), decodes);
    drop(layer);
}

TEST_F(BackgroundLayerTest, ManifestChecksFollowTheWallClock) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    writeManifest(1, {{key(0), imageEntry("a.png")}});
    // Steps of the wall clock after a first update, and whether the next
    // update re-reads the manifest.
    const struct {
        const char* name;
        double step;
        bool rereads;
    } cases[] = {
        {"same instant", 0, false},
        {"just under a second", 0.999, false},
        {"one second", 1.0, true},
        {"an hour later", 3600, true},
        {"set back an hour", -3600, true},
        // Any step back leaves the check more than a second ahead: due.
        {"set back half a second", -0.5, true},
        {"set back a second and a half", -1.5, true},
    };
    // The manifest on disk carries over between cases. Each new layer first applies the current
    // revision, and the case then writes one more.
    int revision = 1;
    for (const auto& c : cases) {
        auto layer = makeLayer();
        // A new layer's first update always checks, which fixes the instant the step is measured
        // from.
        update(*layer); // due at once (the first check)
        writeManifest(++revision, {{key(0), imageEntry("a.png")}});
        advance(c.step);
        update(*layer);
        const auto applied = onQueue([&] { return layer->appliedManifestRevision(); });
        // For example, in the case "one second", revision 3 was written after the layer applied 2;
        // the step makes the check due, so 3 is expected.
        EXPECT_EQ(applied, c.rereads ? std::uint64_t(revision) : std::uint64_t(revision - 1)) << c.name;
        drop(layer);
    }
}

// An exclusive flock on the named file keeps the new manifest from being applied; a shared one
// does not.
TEST_F(BackgroundLayerTest, AFileLockedExclusivelyElsewhereChangesNothing) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    writePng(dir_ / "b.png", solidImage(32, 32, kBlue));
    writeManifest(3, {{key(0), imageEntry("a.png")}});
    auto layer = makeLayer();
    const auto before = onQueue([&] { return layer->poster(); });
    {
        // The holder locks b.png until it goes out of scope at the end of this block.
        cantovela::testing::FlockHolder holder(dir_ / "b.png", LOCK_EX);
        writeManifest(4, {{key(0), imageEntry("b.png")}});
        onQueue([&] {
            layer->reload();
            // The whole manifest waits, so revision 3 and the red picture stay.
            EXPECT_EQ(layer->appliedManifestRevision(), 3u);
            EXPECT_EQ(layer->poster(), before);
        });
    }
    {
        // A shared lock elsewhere does not stand in the way.
        cantovela::testing::FlockHolder holder(dir_ / "b.png", LOCK_SH);
        // Revision 4 is still on disk, so a plain reload applies it once the exclusive lock is
        // gone.
        onQueue([&] {
            layer->reload();
            EXPECT_EQ(layer->appliedManifestRevision(), 4u);
            EXPECT_TRUE(near(middle(layer->poster()), kBlue, 4));
        });
    }
    drop(layer);
}

TEST_F(BackgroundLayerTest, AnImageFileThatGaveNoPictureIsNotReadAgainUntilItChanges) {
    // PNG bytes of a blue picture; the first half of them forms the truncated case.
    const auto png = plat::pngData(*solidImage(64, 48, kBlue));
    ASSERT_TRUE(png);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"not an image", std::vector<std::uint8_t>(256 * 1024, 'x')},
        {"a picture cut short", std::vector<std::uint8_t>(png->begin(), png->begin() + png->size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writePng(dir_ / "a.png", solidImage(32, 32, kRed));
        writeManifest(1, {{key(0), imageEntry("a.png")}});
        auto layer = makeLayer();
        const auto shown = onQueue([&] { return layer->poster(); });
        ASSERT_TRUE(shown);
        const fs::path bad = dir_ / "bad.png";
        ASSERT_TRUE(plat::files::writeFileAtomically(bad, std::span<const std::uint8_t>(c.bytes)));
        writeManifest(2, {{key(0), imageEntry("bad.png")}});
        // Shared check: revision 1 and the red poster are still in place.
        const auto unchanged = [&] {
            onQueue([&] {
                EXPECT_EQ(layer->appliedManifestRevision(), 1u);
                EXPECT_EQ(layer->poster(), shown);
            });
        };
        // This first reload reads bad.png, gets no picture, and keeps revision 1.
        onQueue([&] { layer->reload(); }); // read once: no picture
        unchanged();
        {
            // From here on every read of the file is refused and counted.
            plat::files::ScopedRefusal reads(
                plat::files::RefusalRule{.call = plat::files::Call::read, .error = EIO, .under = bad});
            for (int i = 0; i < 3; ++i)
                onQueue([&] { layer->reload(); });
            // Zero refusals over three reloads show the unchanged file was not read at all.
            EXPECT_EQ(reads.refusals(), 0u);
            unchanged();
            // Another version of the file is read again.
            std::vector<std::uint8_t> longer = c.bytes;
            // One extra byte makes the file differ in size and content from the one that failed.
            longer.push_back('x');
            ASSERT_TRUE(plat::files::writeFileAtomically(bad, std::span<const std::uint8_t>(longer)));
            onQueue([&] { layer->reload(); });
            // The changed file is read again, and its read is refused under the rule.
            EXPECT_GE(reads.refusals(), 1u);
            unchanged();
        }
        // And a picture put there is shown.
        writePng(bad, solidImage(64, 48, kBlue));
        onQueue([&] {
            layer->reload();
            EXPECT_EQ(layer->appliedManifestRevision(), 2u);
            EXPECT_TRUE(near(middle(layer->poster()), kBlue, 4));
        });
        drop(layer);
    }
}

TEST_F(BackgroundLayerTest, AFileSwappedInAfterTheLeaseIsNotShown) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    writePng(dir_ / "c.png", solidImage(32, 32, kYellow));
    writeManifest(1, {{key(0), imageEntry("a.png")}});
    auto layer = makeLayer();
    onQueue([&] { EXPECT_TRUE(near(middle(layer->poster()), kRed, 4)); });
    // Another picture renamed over the shown name.
    writePng(dir_ / "swap.png", solidImage(32, 32, kGreen));
    // The rename replaces the directory entry, while the lease's descriptor still refers to the
    // earlier inode.
    fs::rename(dir_ / "swap.png", dir_ / "a.png");
    writeManifest(2, {{key(0), imageEntry("a.png")}});
    onQueue([&] {
        layer->reload();
        EXPECT_EQ(layer->appliedManifestRevision(), 2u);
        // The manifest names the same file, so the layer keeps the red picture it read through its
        // lease rather than the green one now at that name.
        EXPECT_TRUE(near(middle(layer->poster()), kRed, 4));
        // The lease held is still the one the shown picture was read from.
        struct stat shown = {};
        struct stat named = {};
        // fstat on the leased descriptor and stat on the path show two different inodes.
        ASSERT_EQ(::fstat(layer->sourceLeases().at(0)->descriptor(), &shown), 0);
        ASSERT_EQ(::stat((dir_ / "a.png").c_str(), &named), 0);
        EXPECT_NE(shown.st_ino, named.st_ino);
    });
    // Until the manifest names another file.
    writeManifest(3, {{key(0), imageEntry("c.png")}});
    onQueue([&] {
        layer->reload();
        EXPECT_TRUE(near(middle(layer->poster()), kYellow, 4));
    });
    drop(layer);
}

TEST_F(BackgroundLayerTest, LightAndDarkVariantsFollowTheAppearance) {
    writeLightDarkHeic(dir_ / "day.heic");
    // Expected colours, matching the two HEIF images written by writeLightDarkHeic.
    const Colour light{235, 235, 235}, dark{20, 20, 20};
    const struct {
        const char* name;
        const char* appearance; // JSON value or nullptr for none
        bool systemLight;
        Colour expected;
    } cases[] = {
        {"automatic, light system", "\"automatic\"", true, light},
        {"automatic, dark system", "\"automatic\"", false, dark},
        {"absent, dark system", nullptr, false, dark},
        {"null, dark system", "null", false, dark},
        {"forced light", "\"light\"", false, light},
        {"forced dark", "\"dark\"", true, dark},
    };
    for (const auto& c : cases) {
        // Set before makeLayer, because the layer chooses its variant during its first reload.
        switches_.light = c.systemLight;
        writeManifest(
            1, {{key(0), imageEntry("day.heic", "fill",
                                    c.appearance ? std::string(",\"appearance\":") + c.appearance : "")}});
        auto layer = makeLayer();
        // Tolerance 16 leaves room for HEVC compression of the flat colours.
        onQueue([&] { EXPECT_TRUE(near(middle(layer->poster()), c.expected, 16)) << c.name; });
        drop(layer);
    }

    // Switching the system's style shows the other variant within a second,
    // without a new manifest.
    switches_.light = true;
    writeManifest(1, {{key(0), imageEntry("day.heic")}});
    auto layer = makeLayer();
    update(*layer);
    switches_.light = false;
    // A one-second advance makes the next check due. The variant changes to image index 1 while
    // the revision stays 1.
    advance(1);
    update(*layer);
    onQueue([&] {
        EXPECT_EQ(layer->imageIndex(), 1u);
        EXPECT_TRUE(near(middle(layer->poster()), dark, 16));
        EXPECT_EQ(layer->appliedManifestRevision(), 1u);
    });
    drop(layer);
}

TEST_F(BackgroundLayerTest, StandardSourcesReadTheMachine) {
    // The global style from ".GlobalPreferences", the display key from
    // machine.json.
    machine_.layout().interfaceStyle = "Dark";
    machine_.write();
    writeLightDarkHeic(dir_ / "day.heic");
    writeManifest(7, {{key(1), imageEntry("day.heic")}});
    // Display id 2 resolves to key(1) through machine.json.
    auto layer = makeLayer(2, false, bg::WallpaperBackgroundSources::standard());
    onQueue([&] {
        EXPECT_EQ(layer->displayKey(), key(1));
        EXPECT_EQ(layer->imageIndex(), 1u);
        EXPECT_EQ(layer->appliedManifestRevision(), 7u);
        EXPECT_TRUE(layer->allowsVideo());
    });
    // Reduce motion from machine.json.
    machine_.layout().reduceMotion = true;
    machine_.write();
    // allowsVideo changes after only the machine write, with no update or reload in between.
    onQueue([&] { EXPECT_FALSE(layer->allowsVideo()); });
    drop(layer);
}

TEST_F(BackgroundLayerTest, NoDisplayKeyNeverFindsAnEntry) {
    writePng(dir_ / "a.png", solidImage(32, 32, kRed));
    writeManifest(4, {{key(0), imageEntry("a.png")}});
    const struct {
        const char* name;
        std::optional<std::uint32_t> display;
    } cases[] = {{"no display id", std::nullopt}, {"unknown display", 77u}};
    for (const auto& c : cases) {
        plat::LogCapture log;
        auto layer = makeLayer(c.display);
        update(*layer);
        onQueue([&] {
            EXPECT_EQ(layer->appliedManifestRevision(), 0u) << c.name;
            EXPECT_FALSE(layer->hasContent()) << c.name;
            EXPECT_TRUE(layer->layer()->isHidden()) << c.name;
            // With no content there is no glass frame and no contrast or spectrum sample.
            EXPECT_FALSE(layer->glassFrame()) << c.name;
            EXPECT_FALSE(layer->contrastSample(plat::Rect(0, 0, 10, 10))) << c.name;
            EXPECT_FALSE(layer->spectrumSample(plat::Rect(0, 0, 10, 10))) << c.name;
        });
        const std::string expected =
            "Background display=" + std::to_string(c.display.value_or(0)) + " original=false imported=false";
        EXPECT_EQ(countLines(log, expected), 1u) << c.name;
        drop(layer);
    }
}

TEST_F(BackgroundLayerTest, CentredImageWithOrientationSixShowsNativePixels) {
    // Stored 60 x 40 with orientation 6.
    writeRotatedJpeg(dir_ / "turned.jpg", 60, 40); // shown 40 x 60
    writeManifest(1, {{key(0), imageEntry("turned.jpg", "center")}});
    auto layer = makeLayer();
    update(*layer);
    onQueue([&] {
        ASSERT_TRUE(layer->imageLayer());
        // The centred size is 40 x 60, so orientation is applied before sizing.
        EXPECT_EQ(layer->centeredPixelSize(), plat::Size(40, 60));
        EXPECT_EQ(layer->layer()->contentsGravity(), plat::ContentsGravity::center);
        // Under center gravity the picture goes on a sublayer, and the main layer has no contents.
        EXPECT_EQ(layer->layer()->contents(), nullptr);
        // 40 x 60 pixels at scale 2: 20 x 30 points, centred.
        EXPECT_EQ(layer->imageLayer()->frame(), plat::Rect((kWidth - 20) / 2, (kHeight - 30) / 2, 20, 30));
        EXPECT_EQ(layer->imageLayer()->contents(), layer->poster());
        EXPECT_EQ(layer->poster()->width(), 40u);
    });
    drop(layer);
}

// ---- Sampling and snapshots over a poster ----

TEST_F(BackgroundLayerTest, PosterSamplesAndTheirCaches) {
    // 320 x 180 pixels fill the 160 x 90 layer exactly at scale 2.
    writePng(dir_ / "q.png", quadrantImage(320, 180, kRed, kGreen, kBlue, kYellow));
    writeManifest(1, {{key(0), imageEntry("q.png")}});
    auto layer = makeLayer();
    update(*layer);
    onQueue([&] {
        const plat::Rect whole(0, 0, kWidth, kHeight);
        // Spectrum grid over the whole layer. Entry 0 lies in the bottom-left quadrant (blue) and
        // entry 63 in the top-right (green).
        const auto grid = layer->spectrumSample(whole);
        ASSERT_TRUE(grid);
        EXPECT_NEAR((*grid)[0], bg::pixelLuminance<float>(kBlue.r, kBlue.g, kBlue.b), 2e-3);
        EXPECT_NEAR((*grid)[63], bg::pixelLuminance<float>(kGreen.r, kGreen.g, kGreen.b), 2e-3);

        // The top-left quarter in layer points (y up): red.
        const auto red = layer->contrastSample(plat::Rect(0, kHeight / 2, kWidth / 2, kHeight / 2));
        ASSERT_TRUE(red);
        EXPECT_NEAR(red->brightness, bg::pixelLuminance<double>(kRed.r, kRed.g, kRed.b), 2e-3);
        EXPECT_NEAR(red->variation, 0, 1e-3);
        // The samples are tied to the poster they were taken from.
        EXPECT_EQ(layer->contrastPoster(), layer->poster());
        // Outside the content: no sample; half outside: clipped.
        EXPECT_FALSE(layer->contrastSample(plat::Rect(kWidth + 10, 0, 20, 20)));
        EXPECT_TRUE(layer->contrastSample(plat::Rect(kWidth - 10, 0, 20, 20)));
        // Eight regions kept; a ninth drops the first.
        for (int i = 0; i < 9; ++i)
            layer->contrastSample(plat::Rect(i * 10, 0, 10, 10));
        EXPECT_EQ(layer->contrastSamples().size(), bg::CONTRAST_CACHE_CAPACITY);
        const plat::Rect first = layer->contrastSamples().front().region;
        // Regions are stored normalised with a top-left origin. For example, (10, 0, 10, 10) in
        // y-up points becomes minX 10/160 and minY (90 - 10)/90 = 1 - 10/90.
        EXPECT_NEAR(first.minX(), 10 / kWidth, 1e-12);
        EXPECT_NEAR(first.minY(), 1 - 10 / kHeight, 1e-12);
        EXPECT_NEAR(first.width(), 10 / kWidth, 1e-12);

        // Rectangles with a coordinate that is not finite give no sample.
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        constexpr double inf = std::numeric_limits<double>::infinity();
        // NaN in the origin or width, and infinity in the y origin or height.
        for (const plat::Rect& r : {plat::Rect(nan, 0, 10, 10), plat::Rect(0, 0, nan, 10),
                                    plat::Rect(0, inf, 10, 10), plat::Rect(0, 0, 10, inf)}) {
            EXPECT_FALSE(layer->contrastSample(r));
            EXPECT_FALSE(layer->spectrumSample(r));
        }

        const auto glass = layer->glassFrame();
        ASSERT_TRUE(glass);
        EXPECT_EQ(glass->identity, std::static_pointer_cast<const void>(layer->poster()));
        // A poster-backed frame has revision 0, and its drawn rectangle is the whole layer because
        // 320 x 180 fills it exactly.
        EXPECT_EQ(glass->revision, 0u);
        EXPECT_EQ(glass->drawnRect, whole);
        // A second call reuses the same image while the poster is unchanged.
        EXPECT_TRUE(layer->glassFrame()->image.isSame(glass->image)); // cached
    });

    // A new poster object of the same file empties the contrast cache and
    // misses the glass cache.
    fs::copy_file(dir_ / "q.png", dir_ / "q2.png");
    writeManifest(2, {{key(0), imageEntry("q2.png")}});
    // A one-second advance makes the update read revision 2.
    advance(1);
    update(*layer);
    onQueue([&] {
        EXPECT_TRUE(layer->contrastSamples().empty());
        EXPECT_EQ(layer->contrastPoster(), nullptr);
        const auto glass = layer->glassFrame();
        ASSERT_TRUE(glass);
        EXPECT_EQ(glass->identity, std::static_pointer_cast<const void>(layer->poster()));
        // The surface's stop.
        layer->forgetContrastSamples();
        layer->stopVideo();
        EXPECT_TRUE(layer->contrastSamples().empty());
    });
    drop(layer);
}

TEST_F(BackgroundLayerTest, FillSamplesOnlyTheVisibleMiddle) {
    // A 100 x 100 square fills 160 x 90 points: the top and bottom are cut,
    // so a sample of the whole layer sees only the middle rows.
    writePng(dir_ / "sq.png", quadrantImage(100, 100, kRed, kRed, kBlue, kBlue));
    writeManifest(1, {{key(0), imageEntry("sq.png")}});
    auto layer = makeLayer();
    onQueue([&] {
        const auto grid = layer->spectrumSample(plat::Rect(0, 0, kWidth, kHeight));
        ASSERT_TRUE(grid);
        const plat::Rect drawn = layer->displayedRect(plat::Size(100, 100));
        // Fill scales 100 x 100 to 160 x 160 points, so y = (90 - 160) / 2 = -35, and 35 points
        // are cut off at the top and at the bottom.
        EXPECT_EQ(drawn, plat::Rect(0, (kHeight - kWidth) / 2, kWidth, kWidth));
        // The bottom-left grid entry falls in the visible bottom band, which is blue.
        EXPECT_NEAR((*grid)[0], bg::pixelLuminance<float>(kBlue.r, kBlue.g, kBlue.b), 2e-3);
    });
    drop(layer);
}

TEST_F(BackgroundLayerTest, SnapshotDrawsThroughTheCompositor) {
    writePng(dir_ / "q.png", quadrantImage(320, 180, kRed, kGreen, kBlue, kYellow));
    writeManifest(1, {{key(0), imageEntry("q.png")}});
    auto layer = makeLayer();
    update(*layer);
    // 160 x 90 pixels, one per layer point.
    auto bitmap =
        plat::BitmapContext::make(static_cast<std::size_t>(kWidth), static_cast<std::size_t>(kHeight));
    ASSERT_TRUE(bitmap);
    bitmap->useLowerLeftOrigin(1);
    onQueue([&] { layer->render(bitmap->context()); });
    const auto image = bitmap->makeImage();
    // Top-left of the picture is red, bottom-right yellow.
    EXPECT_TRUE(near(cantovela::testing::pixel(*image, 10, 10), kRed, 8));
    EXPECT_TRUE(near(cantovela::testing::pixel(*image, 150, 80), kYellow, 8));
    drop(layer);
}

// ---- Videos ----

class BackgroundVideoTest : public BackgroundLayerTest {
  protected:
    // writeVideo returns an error text; an empty text means the file was written.
    void writeVideo(const std::string& name, cantovela::testing::VideoShape shape = {}) {
        const auto error = cantovela::testing::writeVideo(dir_ / name, shape);
        ASSERT_TRUE(error.empty()) << error;
    }
    bool hasVideoFrame(bg::WallpaperBackgroundLayer& layer) {
        // True once the layer has a renderer whose latest frame carries an image.
        return onQueue([&] { return layer.video() && layer.video()->latestFrame().image != nullptr; });
    }
};

TEST_F(BackgroundVideoTest, PreviewPosterAtOnceAndTwoDisplaysShareOneRendererAndThumbnail) {
    writeVideo("clip.mp4");
    writePng(dir_ / "clip.png", quadrantImage(64, 48, kRed, kGreen, kBlue, kYellow));
    // The preview PNG gives a poster at once, with no poster task, and adds a second lease.
    const auto entry = videoEntry("clip.mp4", R"(,"previewFile":"clip.png")");
    writeManifest(1, {{key(0), entry}, {key(1), entry}});
    auto one = makeLayer(1);
    auto two = makeLayer(2);
    onQueue([&] {
        ASSERT_TRUE(one->poster());
        // Both layers share one poster object, built from the same preview.
        EXPECT_EQ(one->poster(), two->poster()); // one thumbnail
        EXPECT_EQ(one->posterTasksStarted(), 0u);
        EXPECT_EQ(one->sourceLeases().size(), 2u);
    });
    update(*one);
    update(*two);
    onQueue([&] {
        ASSERT_TRUE(one->video());
        EXPECT_EQ(one->video(), two->video()); // one renderer
        ASSERT_TRUE(one->videoLayer());
        EXPECT_EQ(one->videoLayer()->superlayer(), one->layer());
        EXPECT_FALSE(one->videoLayer()->isHidden());
    });
    const auto renderer = onQueue([&] { return one->video(); });
    // The renderer is captured so it can be polled from the test thread until both displays are
    // attached and playing.
    EXPECT_TRUE(eventually([&] { return renderer->state().activeAttachments == 2; }));
    EXPECT_TRUE(eventually([&] { return hasVideoFrame(*one); }));

    // Frames: the grid's first value is the bottom-left quadrant's colour,
    // and the glass frame is the renderer's.
    onQueue([&] {
        const auto grid = one->spectrumSample(plat::Rect(0, 0, kWidth, kHeight));
        ASSERT_TRUE(grid);
        const auto blue = cantovela::testing::kQuadrantColours.bottomLeft;
        // The tolerance of 0.04 allows for colour changes from video compression.
        EXPECT_NEAR((*grid)[0], bg::pixelLuminance<float>(blue.r, blue.g, blue.b), 0.04);
        const auto glass = one->glassFrame();
        ASSERT_TRUE(glass);
        EXPECT_EQ(glass->identity, std::static_pointer_cast<const void>(one->video()));
        // A frame-backed glass frame is tied to the renderer and counts frames, so its revision
        // rises above 0.
        EXPECT_GT(glass->revision, 0u);
        EXPECT_TRUE(one->contrastSample(plat::Rect(0, 0, 20, 20)));
    });

    // Stopping one display leaves the other playing.
    onQueue([&] { one->stopVideo(); });
    onQueue([&] {
        EXPECT_FALSE(one->video());
        EXPECT_FALSE(one->videoLayer());
        ASSERT_TRUE(two->video());
        EXPECT_EQ(two->video()->state().attachments, 1u);
    });
    drop(one);
    drop(two);
}

TEST_F(BackgroundVideoTest, WithoutPreviewTheOldPictureStaysUntilTheFirstFrame) {
    writePng(dir_ / "old.png", solidImage(64, 48, kGreen));
    writeVideo("clip.mp4");
    writeManifest(1, {{key(0), imageEntry("old.png")}});
    // With reduce motion on, the layer makes no renderer, so only the poster task can replace the
    // picture.
    switches_.reduceMotion = true; // no frames: only the poster task
    auto layer = makeLayer();
    const auto old = onQueue([&] { return layer->poster(); });
    writeManifest(2, {{key(0), videoEntry("clip.mp4")}});
    onQueue([&] {
        layer->reload();
        EXPECT_EQ(layer->appliedManifestRevision(), 2u);
        // A video entry without a preview starts exactly one poster task.
        EXPECT_EQ(layer->posterTasksStarted(), 1u);
    });
    // The poster task runs off the queue, so the test polls until the old poster is replaced.
    EXPECT_TRUE(eventually([&] { return onQueue([&] { return layer->poster() != old; }); }));
    onQueue([&] {
        const auto poster = layer->poster();
        // Posters from video frames come in BGRA premultiplied form.
        EXPECT_EQ(poster->format(), plat::PixelFormat::bgra8Premultiplied);
        EXPECT_TRUE(cantovela::testing::near(
            cantovela::testing::quadrantColour(*poster, cantovela::testing::Quadrant::bottomLeft),
            cantovela::testing::kQuadrantColours.bottomLeft));
        EXPECT_FALSE(layer->video()); // reduce motion makes no renderer
    });
    drop(layer);
}

TEST_F(BackgroundVideoTest, PosterTaskMakesTheFirstFrameOfEachKind) {
    using cantovela::testing::VideoCodec;
    using cantovela::testing::VideoContainer;
    const struct {
        const char* name;
        cantovela::testing::VideoShape shape;
        std::size_t width, height;
    } cases[] = {
        {"H.264 in MP4", {.codec = VideoCodec::h264}, 320, 240},
        {"HEVC in MOV", {.codec = VideoCodec::hevc, .container = VideoContainer::mov}, 320, 240},
        {"ProRes in MOV", {.codec = VideoCodec::prores, .container = VideoContainer::mov}, 320, 240},
        {"turned by 90 degrees", {.rotation = 90}, 240, 320},
    };
    // Reduce motion leaves the poster task as the only source of a picture.
    switches_.reduceMotion = true; // the poster task alone
    for (const auto& c : cases) {
        // The case index from pointer arithmetic gives each case its own file name, kind-0.mov to
        // kind-3.mov.
        const std::string file = std::string("kind-") + std::to_string(&c - cases) + ".mov";
        writeVideo(file, c.shape);
        writeManifest(1, {{key(0), videoEntry(file)}});
        auto layer = makeLayer();
        ASSERT_TRUE(eventually([&] { return onQueue([&] { return layer->poster() != nullptr; }); }))
            << c.name;
        onQueue([&] {
            const auto poster = layer->poster();
            // A 90-degree rotation swaps the dimensions to 240 x 320.
            EXPECT_EQ(poster->width(), c.width) << c.name;
            EXPECT_EQ(poster->height(), c.height) << c.name;
            EXPECT_TRUE(cantovela::testing::near(
                cantovela::testing::quadrantColour(*poster, cantovela::testing::Quadrant::bottomLeft,
                                                   c.shape.rotation),
                cantovela::testing::kQuadrantColours.bottomLeft))
                << c.name;
            // A marker of 0 shows the poster was taken from the first frame.
            EXPECT_EQ(cantovela::testing::readFrameMarker(*poster, c.shape.rotation), 0) << c.name;
        });
        drop(layer);
    }
}

TEST_F(BackgroundVideoTest, NoPosterAndNoFrameHidesTheLayer) {
    // A cut-off file that gives neither a poster nor frames.
    ASSERT_TRUE(cantovela::testing::writeTruncatedVideo(dir_ / "cut.mp4").empty());
    writeManifest(1, {{key(0), videoEntry("cut.mp4")}});
    auto layer = makeLayer();
    update(*layer);
    // Leaves the poster task time to fail before the layer's state is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the poster task fails
    // A one-second advance makes the next update check again.
    advance(1);
    update(*layer);
    onQueue([&] {
        EXPECT_EQ(layer->appliedManifestRevision(), 1u);
        EXPECT_FALSE(layer->hasContent());
        // With neither a poster nor a frame, the layer hides itself and offers no samples.
        EXPECT_TRUE(layer->layer()->isHidden());
        EXPECT_FALSE(layer->glassFrame());
        EXPECT_FALSE(layer->spectrumSample(plat::Rect(0, 0, kWidth, kHeight)));
    });
    drop(layer);
}

TEST_F(BackgroundVideoTest, AQuickSecondChangeDiscardsTheFirstPosterTask) {
    writeVideo("first.mp4");
    writeVideo("second.mp4", {.width = 160, .height = 120});
    switches_.reduceMotion = true;
    // No manifest exists yet, so the layer starts empty and the hook can be set before any task
    // runs.
    auto layer = makeLayer(); // no manifest yet
    // The first task is held with its picture made until the second task
    // has stored its own (and let go however the test ends).
    struct Gate {
        // A promise fulfilled at most once; the shared future lets the hook copy and wait on it.
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        bool open = false;
        void release() {
            // The open flag keeps set_value from running twice, which would throw.
            if (!open) promise.set_value();
            open = true;
        }
        // Releasing in the destructor ensures a failed assertion that leaves the test early never
        // keeps the first task waiting.
        ~Gate() { release(); }
    } gate;
    // Shared so the hook keeps the counter alive while it runs, whenever that is.
    auto tasks = std::make_shared<std::atomic<int>>(0);
    onQueue([&] {
        layer->setPosterTaskHookForTesting([held = gate.future, tasks] {
            // fetch_add returns the earlier count, so only the first task, at count 0, waits on
            // the gate.
            if (tasks->fetch_add(1) == 0) held.wait();
        });
    });
    // Width 0 stands for no poster at all.
    const auto width = [&] {
        return onQueue([&] { return layer->poster() ? layer->poster()->width() : std::size_t{0}; });
    };
    writeManifest(1, {{key(0), videoEntry("first.mp4")}});
    onQueue([&] { layer->reload(); });
    // Waits until the first task is inside the hook with its picture made.
    ASSERT_TRUE(eventually([&] { return tasks->load() == 1; }));
    writeManifest(2, {{key(0), videoEntry("second.mp4")}});
    onQueue([&] { layer->reload(); });
    // The 160-pixel width tells the second video's poster apart from the first's.
    ASSERT_TRUE(eventually([&] { return width() == 160; }));
    // Only the second task has ended; the first is still held.
    EXPECT_EQ(onQueue([&] { return layer->posterTasksEnded(); }), 1u);

    // The late first task ends without landing over it.
    gate.release();
    // The released first task ends, and the width stays 160, so its result was discarded.
    ASSERT_TRUE(eventually([&] { return onQueue([&] { return layer->posterTasksEnded(); }) == 2; }));
    EXPECT_EQ(width(), 160u);
    drop(layer);
}

TEST_F(BackgroundVideoTest, ReduceMotionPausesTheRendererAndHidesItsLayer) {
    writeVideo("clip.mp4");
    writeManifest(1, {{key(0), videoEntry("clip.mp4")}});
    auto layer = makeLayer();
    update(*layer);
    const auto renderer = onQueue([&] { return layer->video(); });
    ASSERT_TRUE(renderer);
    // A running timer shows that playback has started.
    EXPECT_TRUE(eventually([&] { return renderer->state().timerRunning; }));
    EXPECT_TRUE(eventually([&] { return hasVideoFrame(*layer); }));

    switches_.reduceMotion = true;
    update(*layer);
    onQueue([&] {
        // Reduce motion pauses and hides the renderer but keeps it attached to the layer.
        ASSERT_TRUE(layer->video()); // still attached
        EXPECT_TRUE(layer->videoLayer()->isHidden());
        EXPECT_FALSE(layer->allowsVideo());
    });
    // Paused means no active attachments and a stopped timer.
    EXPECT_TRUE(eventually([&] {
        const auto s = renderer->state();
        return s.activeAttachments == 0 && !s.timerRunning;
    }));
    // Back on: playing and shown again.
    switches_.reduceMotion = false;
    update(*layer);
    onQueue([&] { EXPECT_FALSE(layer->videoLayer()->isHidden()); });
    EXPECT_TRUE(eventually([&] { return renderer->state().timerRunning; }));

    // An inactive surface pauses it too.
    onQueue([&] { layer->setActive(false); });
    update(*layer);
    EXPECT_TRUE(eventually([&] { return renderer->state().activeAttachments == 0; }));
    onQueue([&] { EXPECT_EQ(layer->video(), renderer); });
    drop(layer);
}

TEST_F(BackgroundVideoTest, AerialVideoPlaysOnlyOnTheLockAndIdleScreens) {
    writeVideo("aerial.mov", {.container = cantovela::testing::VideoContainer::mov});
    writePng(dir_ / "aerial.png", solidImage(64, 48, kBlue));
    // An entry marked aerialVideo with a blue preview.
    writeManifest(1,
                  {{key(0), videoEntry("aerial.mov", R"(,"previewFile":"aerial.png","aerialVideo":true)")}});
    // The layer's aerial argument is false, so at first only the poster shows.
    auto layer = makeLayer(1, false);
    update(*layer);
    onQueue([&] {
        EXPECT_FALSE(layer->video());
        EXPECT_TRUE(layer->hasContent()); // the poster
    });
    // Playing aerial video is switched on and then off, each time followed by an update that adds
    // or removes the renderer.
    onQueue([&] { layer->setPlaysAerialVideo(true); });
    update(*layer);
    onQueue([&] { EXPECT_TRUE(layer->video()); });
    onQueue([&] { layer->setPlaysAerialVideo(false); });
    update(*layer);
    onQueue([&] {
        EXPECT_FALSE(layer->video());
        EXPECT_FALSE(layer->videoLayer());
    });
    drop(layer);
}

TEST_F(BackgroundVideoTest, UnplayableVideosKeepThePoster) {
    // name, how it is written, lines of the renderer's error expected.
    const struct {
        const char* name;
        std::function<std::string(const fs::path&)> write;
        std::size_t unavailableLines;
    } cases[] = {
        {"truncated", [](const fs::path& p) { return cantovela::testing::writeTruncatedVideo(p); }, 1},
        {"audio only", [](const fs::path& p) { return cantovela::testing::writeAudioOnly(p); }, 0},
        {"8200 x 16",
         [](const fs::path& p) { return cantovela::testing::writeVideo(p, {.width = 8200, .height = 16}); },
         1},
    };
    // Each case writes its own bad-N.mp4, reloads a layer that shows green old.png, switches the
    // manifest to the video, and drives updates.
    for (const auto& c : cases) {
        const std::string file = std::string("bad-") + std::to_string(&c - cases) + ".mp4";
        const auto error = c.write(dir_ / file);
        // A writer that fails records the failure and skips to the next case instead of testing a
        // missing file.
        if (!error.empty()) {
            ADD_FAILURE() << c.name << ": " << error;
            continue;
        }
        writePng(dir_ / "old.png", solidImage(64, 48, kGreen));
        writeManifest(1, {{key(0), imageEntry("old.png")}});
        // A fresh capture per case, so the counts below belong to this case alone.
        plat::LogCapture log;
        auto layer = makeLayer();
        const auto old = onQueue([&] { return layer->poster(); });
        writeManifest(2, {{key(0), videoEntry(file)}});
        onQueue([&] { layer->reload(); });
        // Five updates one second apart, each one with a check due.
        for (int i = 0; i < 5; ++i) {
            advance(1);
            update(*layer);
        }
        // Audio-only files log no unavailable line, so the test waits only for cases that expect
        // one.
        if (c.unavailableLines > 0) {
            EXPECT_TRUE(log.waitFor([](const plat::LogEntry& e) { return e.message == kVideoUnavailable; },
                                    cantovela::testing::WAIT))
                << c.name;
        }
        // Time for a (refused) poster task and more loads to go wrong.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Further updates after the sleep show that repeated checks neither log the message again
        // nor replace the poster.
        for (int i = 0; i < 3; ++i) {
            advance(1);
            update(*layer);
        }
        onQueue([&] {
            EXPECT_EQ(layer->poster(), old) << c.name;
            EXPECT_TRUE(layer->hasContent()) << c.name;
            EXPECT_FALSE(layer->video() && layer->video()->latestFrame().image) << c.name;
        });
        std::size_t unavailable = 0;
        for (const auto& e : log.entries())
            if (e.message == kVideoUnavailable) {
                ++unavailable;
                // Each unavailable line is logged at error level.
                EXPECT_EQ(e.level, plat::LogLevel::error);
            }
        EXPECT_EQ(unavailable, c.unavailableLines) << c.name;
        drop(layer);
    }
}

TEST_F(BackgroundVideoTest, AVideoFirstLoadedWithoutFreeDescriptorsPlaysOnceTheyAreFreed) {
    // Skipped when descriptors cannot be used up, which is the case under the sanitizers.
    if (!cantovela::testing::kDescriptorsExhaustible)
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    writeVideo("clip.mp4");
    writeManifest(1, {{key(0), videoEntry("clip.mp4")}});
    plat::LogCapture log;
    // Once the video's lease holds its descriptor none is left: the poster
    // task and the renderer cannot open the video.
    std::optional<cantovela::testing::ExhaustedDescriptors> exhausted;
    std::unique_ptr<bg::WallpaperBackgroundLayer> layer;
    {
        // The hook runs as leases are made; the first lease on clip.mp4 uses up the remaining
        // descriptors. The !exhausted condition keeps that to a single time.
        const plat::files::ScopedLeaseHook hook([&](const fs::path& path) {
            if (path.filename() == "clip.mp4" && !exhausted) exhausted.emplace();
        });
        // Layer creation and its first update both happen while the hook is in place.
        layer = makeLayer();
        update(*layer);
    }
    ASSERT_TRUE(exhausted);
    EXPECT_TRUE(log.waitFor([](const plat::LogEntry& e) { return e.message == kVideoUnavailable; },
                            cantovela::testing::WAIT));
    // Waits until every poster task that started has also ended.
    EXPECT_TRUE(eventually(
        [&] { return layer->posterTasksEnded() == onQueue([&] { return layer->posterTasksStarted(); }); }));
    onQueue([&] {
        EXPECT_FALSE(layer->poster());
        EXPECT_FALSE(layer->video() && layer->video()->latestFrame().image);
    });

    // Destroying the holder frees the descriptors.
    exhausted.reset();
    // The frames and the poster come without another change, on the frames
    // that follow.
    EXPECT_TRUE(eventually([&] {
        advance(1);
        update(*layer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return hasVideoFrame(*layer) && onQueue([&] { return layer->poster() != nullptr; });
    }));
    // The revision stays 1: the recovery needs no new manifest.
    onQueue([&] { EXPECT_EQ(layer->appliedManifestRevision(), 1u); });
    drop(layer);
}

TEST_F(BackgroundVideoTest, ASwappedVideoKeepsPlayingTheLeasedFile) {
    writeVideo("clip.mp4");
    writeManifest(1, {{key(0), videoEntry("clip.mp4")}});
    auto layer = makeLayer();
    // The lease taken when the layer was built from revision 1.
    const auto lease = onQueue([&] { return layer->sourceLeases().at(0); });
    // Something else at the name: an audio-only file.
    ASSERT_TRUE(cantovela::testing::writeAudioOnly(dir_ / "other.mp4").empty());
    // The audio-only file replaces the name clip.mp4 while the old file stays open through the
    // lease.
    fs::rename(dir_ / "other.mp4", dir_ / "clip.mp4");
    writeManifest(2, {{key(0), videoEntry("clip.mp4")}});
    advance(1);
    update(*layer);
    onQueue([&] {
        EXPECT_EQ(layer->appliedManifestRevision(), 2u);
        // Revision 2 names the same file, so the layer keeps the same lease object, and the
        // renderer plays from it.
        EXPECT_EQ(layer->sourceLeases().at(0), lease);
        ASSERT_TRUE(layer->video());
        EXPECT_EQ(layer->video()->assetLease(), lease);
    });
    // Frames keep arriving, which an audio-only file could not supply, so playback continues from
    // the leased file.
    EXPECT_TRUE(eventually([&] { return hasVideoFrame(*layer); }));
    drop(layer);
}

} // namespace
