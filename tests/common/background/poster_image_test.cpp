/*
 * Tests WallpaperPosterImage::load and its shared cache, using files written into a
 * BackgroundMachine and leased the way the background layer leases them. Each test writes an image
 * and uses leased() to get a lease, an image source and a URL. It then calls load() with a limit
 * on the larger side and an image index, and reads the cache's decode counter and entry list
 * before and after. The cache is one process-wide object that every test shares, so counts are
 * compared as differences from a value read beforehand. Entries hold their images weakly, so a
 * thumbnail is found only while some caller still keeps its ImageRef.
 */
#include "common/background/wallpaper_poster_image.hpp"

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/background/background_fixture.hpp"
#include "support/pixels.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::background::LeasedImageSource;
using cantovela::background::WallpaperAssetLease;
using cantovela::background::WallpaperAssetLeaseRef;
using cantovela::background::WallpaperPosterImage;
using cantovela::testing::BackgroundMachine;
using cantovela::testing::Colour;
using cantovela::testing::pixel;

// Pure primaries and white sit far apart in every channel, so the loose match in the orientation
// test can still tell them apart after JPEG compression.
constexpr Colour kRed{255, 0, 0};
constexpr Colour kGreen{0, 255, 0};
constexpr Colour kBlue{0, 0, 255};
constexpr Colour kWhite{255, 255, 255};

WallpaperPosterImage::Cache& cache() {
    return WallpaperPosterImage::Cache::shared();
}

// This is a running total across all tests, so only the difference between two reads means
// anything.
std::size_t decodes() {
    return cache().decodeCountForTesting();
}

// A leased file and its source, as the background layer holds them.
struct Leased {
    WallpaperAssetLeaseRef lease;
    LeasedImageSource source;
    // This is the same URL the cache stores in its entries, so tests find their own entries by
    // comparing against it.
    plat::machine::Url url;
};

// A failed lease or source is recorded as a non-fatal expectation, and the partly filled value is
// still returned, so the calling test goes on with a source that may be default-constructed.
Leased leased(const BackgroundMachine& machine, const std::string& name) {
    Leased l;
    l.url = machine.url(name);
    l.lease = WallpaperAssetLease::make(l.url);
    EXPECT_TRUE(l.lease) << name;
    if (!l.lease) return l;
    auto source = l.lease->imageSource();
    EXPECT_TRUE(source.ok()) << name;
    if (source) l.source = std::move(*source);
    return l;
}

// index picks an image within the file: 0 for a single-image file, 0 or 1 for the light or dark
// picture of the HEIC. maxPixel caps the larger side of the result.
plat::ImageRef load(const Leased& l, double maxPixel, std::size_t index = 0) {
    return WallpaperPosterImage::load(l.source, index, l.url, maxPixel);
}

// This is the side that the maxPixel limit applies to.
std::size_t largerSide(const plat::ImageRef& image) {
    return std::max(image->width(), image->height());
}

TEST(BackgroundPosterImage, SharesThumbnailsBetweenSizes) {
    BackgroundMachine machine;
    // The 6000×100 source is larger than every request, so each result's size comes from the
    // request or the 4096 cap, never from the source.
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(6000, 100, kRed)));
    const Leased a = leased(machine, "a.png");

    // Each row lists requests made in order while earlier results are still held, the larger side
    // each result has, the decodes they cost and the limits of the live entries for this URL. For
    // example, 2880 then 1440 decodes once: the 1440 request is served by the 2880 thumbnail, so
    // both results are 2880. In the other order, the 1440 entry is too small for 2880 and a second
    // decode follows. 6000 is capped to 4096, and 5000 then reuses that entry.
    const struct {
        const char* name;
        std::vector<double> requests;
        std::vector<std::size_t> sides; // larger side of each result
        std::size_t decodes;
        std::vector<double> limits; // of the entries made, oldest first
    } cases[] = {
        {"larger first, smaller reuses it", {2880, 1440}, {2880, 2880}, 1, {2880}},
        {"smaller first, larger makes another", {1440, 2880}, {1440, 2880}, 2, {1440, 2880}},
        {"capped at 4096, then 5000 reuses", {6000, 5000}, {4096, 4096}, 1, {4096}},
        {"the same size twice", {1000, 1000}, {1000, 1000}, 1, {1000}},
        {"a fraction rounds down", {100.9}, {100}, 1, {100.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = decodes();
        std::vector<plat::ImageRef> shown; // kept alive, as layers do
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            shown.push_back(load(a, c.requests[i]));
            ASSERT_TRUE(shown.back());
            EXPECT_EQ(largerSide(shown.back()), c.sides[i]);
        }
        // Other tests and earlier rows also decode, so only the change since `before` is compared.
        EXPECT_EQ(decodes() - before, c.decodes);
        std::vector<double> limits;
        // Entries whose image has expired may linger from earlier rows. Only live ones for this
        // file count, listed oldest first.
        for (const auto& e : cache().entriesForTesting())
            if (e.url == a.url && !e.image.expired()) limits.push_back(e.limit);
        EXPECT_EQ(limits, c.limits);
        // One decode serving two requests means the second request got the very same image object,
        // not a copy.
        if (c.requests.size() == 2 && c.decodes == 1) {
            EXPECT_EQ(shown[0].get(), shown[1].get());
        }
        // Released everywhere: the next load decodes again.
        shown.clear();
        // Nothing holds the thumbnail now and its entry's image has expired, so even the first
        // request's size needs a fresh decode.
        const std::size_t released = decodes();
        EXPECT_TRUE(load(a, c.requests[0]));
        EXPECT_EQ(decodes() - released, 1u);
    }
}

TEST(BackgroundPosterImage, AppliesTheOrientation) {
    BackgroundMachine machine;
    // The JPEG stores 80×40 quadrants (red, blue, green and white from top left to bottom right)
    // and carries the orientation value 6.
    machine.write("turned.jpg",
                  cantovela::testing::jpegBytes(
                      *cantovela::testing::quadrantImage(80, 40, kRed, kBlue, kGreen, kWhite), 6));
    const Leased l = leased(machine, "turned.jpg");
    auto poster = load(l, 40);
    ASSERT_TRUE(poster);
    // After the quarter turn the picture is 40×80. A limit of 40 on the larger side halves it to
    // 20×40.
    EXPECT_EQ(poster->width(), 20u);
    EXPECT_EQ(poster->height(), 40u);
    // Turned a quarter clockwise: stored bottom left shows top left.
    const auto near = [](cantovela::testing::Rgba p, Colour c) {
        return std::abs(p.r - c.r) < 60 && std::abs(p.g - c.g) < 60 && std::abs(p.b - c.b) < 60;
    };
    // Each sample lies inside one 10×20 quadrant, away from the blurred borders between them.
    EXPECT_TRUE(near(pixel(*poster, 4, 4), kGreen)) << pixel(*poster, 4, 4);
    EXPECT_TRUE(near(pixel(*poster, 15, 4), kRed)) << pixel(*poster, 15, 4);
    EXPECT_TRUE(near(pixel(*poster, 4, 35), kWhite)) << pixel(*poster, 4, 35);
    EXPECT_TRUE(near(pixel(*poster, 15, 35), kBlue)) << pixel(*poster, 15, 35);
}

TEST(BackgroundPosterImage, KeysOnTheLeasedFileNotThePath) {
    BackgroundMachine machine;
    const plat::Bytes red = cantovela::testing::pngBytes(*cantovela::testing::solidImage(64, 64, kRed));
    const plat::Bytes blue = cantovela::testing::pngBytes(*cantovela::testing::solidImage(64, 64, kBlue));
    // Both files must have the same size so that the replacement matches the leased file in size
    // and modification time alike.
    ASSERT_EQ(red.size(), blue.size());
    machine.write("a.png", red);
    const Leased first = leased(machine, "a.png");

    // Another file of the same size and modification time moved over the
    // name: by path it looks the same as the leased one.
    machine.write("b.png", blue);
    struct stat st {};
    // Copies a.png's access and modification times onto b.png before the rename puts b.png under
    // a.png's name.
    ASSERT_EQ(::stat((machine / "a.png").c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (machine / "b.png").c_str(), times, 0), 0);
    fs::rename(machine / "b.png", machine / "a.png");

    // The leased file's picture, cached under its own identity.
    auto old = load(first, 64);
    ASSERT_TRUE(old);
    EXPECT_EQ(pixel(*old, 32, 32), (cantovela::testing::Rgba{255, 0, 0, 255}));

    const Leased second = leased(machine, "a.png");
    // After the rename, a new lease sees a different file identity, and that identity is what
    // keeps the two cache entries apart.
    ASSERT_NE(second.source.identity, first.source.identity);
    auto fresh = load(second, 64);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_EQ(pixel(*fresh, 32, 32), (cantovela::testing::Rgba{0, 0, 255, 255}));

    // Rewritten in place (same inode, new size): a new thumbnail.
    machine.write("a.png", cantovela::testing::pngBytes(
                               *cantovela::testing::quadrantImage(64, 64, kGreen, kGreen, kGreen, kRed)));
    const Leased third = leased(machine, "a.png");
    // The inode is the same as second's, so the cache has to tell the two versions apart by more
    // than the inode.
    EXPECT_EQ(third.source.identity.inode, second.source.identity.inode);
    auto rewritten = load(third, 64);
    ASSERT_TRUE(rewritten);
    EXPECT_NE(rewritten.get(), fresh.get());
    // The first quadrant is now green, so a point near the top left shows green and not the old
    // blue.
    EXPECT_EQ(pixel(*rewritten, 10, 10), (cantovela::testing::Rgba{0, 255, 0, 255}));
}

TEST(BackgroundPosterImage, LightAndDarkVariantsAreDistinctEntries) {
    BackgroundMachine machine;
    // Empty bytes mean no HEIC could be encoded on this machine, and the test is skipped rather
    // than failed.
    const plat::Bytes heic = cantovela::testing::lightDarkHeic({240, 240, 240}, {20, 20, 20});
    if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    machine.write("dynamic.heic", heic);
    const Leased l = leased(machine, "dynamic.heic");
    // The same file at indexes 0 and 1 yields two separate images, each cached under its own
    // entry.
    auto light = load(l, 64, 0);
    auto dark = load(l, 64, 1);
    ASSERT_TRUE(light && dark);
    EXPECT_NE(light.get(), dark.get());
    EXPECT_GT(pixel(*light, 5, 5).r, 200);
    EXPECT_LT(pixel(*dark, 5, 5).r, 60);
    // Asking for index 1 again returns the held dark image from the cache.
    EXPECT_EQ(load(l, 64, 1).get(), dark.get());
    EXPECT_FALSE(load(l, 64, 2)); // no third image
}

TEST(BackgroundPosterImage, KeepsSixteenLiveEntriesAndPrunesDeadOnes) {
    BackgroundMachine machine;
    std::vector<Leased> files;
    // There are 18 files: 16 fill the cache, one overflows it, and one leaves a dead entry first.
    for (int i = 0; i < 18; ++i) {
        const std::string name = "f" + std::to_string(i) + ".png";
        machine.write(name, cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, kRed)));
        files.push_back(leased(machine, name));
    }
    // A dead entry first: pruned before counting, so it never evicts.
    EXPECT_TRUE(load(files[17], 8));

    std::vector<plat::ImageRef> shown;
    // Every result is held, so all 16 entries stay live. The dead entry for files[17] was pruned,
    // which leaves files[0] the oldest.
    for (int i = 0; i < 16; ++i)
        shown.push_back(load(files[static_cast<std::size_t>(i)], 8));
    auto entries = cache().entriesForTesting();
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries.front().url, files[0].url);

    // The 17th live entry evicts the oldest live one.
    shown.push_back(load(files[16], 8));
    entries = cache().entriesForTesting();
    ASSERT_EQ(entries.size(), 16u);
    // files[0] was the oldest of the 17 live entries and is the one evicted. The rest keep their
    // order.
    EXPECT_EQ(entries.front().url, files[1].url);
    EXPECT_EQ(entries.back().url, files[16].url);

    // The evicted file's picture is no longer found, though still shown.
    const std::size_t before = decodes();
    // shown[0] still holds the old thumbnail, but with its entry gone the cache cannot reach it,
    // so a second copy is decoded.
    auto again = load(files[0], 8);
    EXPECT_EQ(decodes() - before, 1u);
    EXPECT_NE(again.get(), shown[0].get());
}

TEST(BackgroundPosterImage, AMissingFileReturnsNothingWithoutTheLock) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, kRed)));
    const Leased l = leased(machine, "a.png");
    // The file is removed after leasing, so the source is in hand but nothing remains at the path.
    fs::remove(machine / "a.png");

    // This thread holds the cache's lock. A load that needed the lock would block until the
    // 10-second wait gives up.
    auto held = cache().lockForTesting();
    auto pending = std::async(std::launch::async, [&] { return load(l, 8); });
    const bool returned = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The lock is released before asserting, because otherwise a stuck load could never finish and
    // the std::async future's destructor would block forever.
    held.unlock();
    ASSERT_TRUE(returned) << "the load waited for the cache's lock";
    EXPECT_FALSE(pending.get());

    // The same for a URL that names nothing.
    Leased elsewhere = l;
    elsewhere.url = machine.url("never-there.png");
    EXPECT_FALSE(load(elsewhere, 8));
}

TEST(BackgroundPosterImage, RefusesUnusableRequests) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, kRed)));
    const Leased l = leased(machine, "a.png");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, a limit under one pixel, a negative limit and NaN are all refused with no image.
    for (double maxPixel : {0.0, 0.5, -10.0, nan}) {
        SCOPED_TRACE(maxPixel);
        EXPECT_FALSE(load(l, maxPixel));
    }
    auto huge = load(l, std::numeric_limits<double>::infinity());
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->width(), 8u); // never enlarged
    // A default-constructed source gives nothing, even with a valid URL and limit.
    EXPECT_FALSE(WallpaperPosterImage::load(LeasedImageSource{}, 0, l.url, 8));
}

TEST(BackgroundPosterImage, ConcurrentRequestsDecodeOnce) {
    BackgroundMachine machine;
    machine.write("big.jpg",
                  cantovela::testing::jpegBytes(*cantovela::testing::solidImage(2000, 1500, kBlue)));
    const Leased l = leased(machine, "big.jpg");
    const std::size_t before = decodes();
    std::vector<std::future<plat::ImageRef>> displays;
    // Four threads ask for the same file and limit at the same time.
    for (int i = 0; i < 4; ++i)
        displays.push_back(std::async(std::launch::async, [&] { return load(l, 1000); }));
    std::vector<plat::ImageRef> posters;
    for (auto& d : displays)
        posters.push_back(d.get());
    // There is a single decode between them, and every thread receives the same image object.
    EXPECT_EQ(decodes() - before, 1u);
    for (const auto& p : posters)
        EXPECT_EQ(p.get(), posters[0].get());
}

} // namespace
