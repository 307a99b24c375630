/*
 * Tests WallpaperAssetLease, which opens a file in the background folder and keeps its descriptor
 * for decoding. Copies of a lease share one descriptor, which closes with the last holder. make
 * must refuse links, folders, FIFOs, missing files and other URLs without blocking. An exclusive
 * flock on the file refuses a lease while a shared one doesn't. A file swapped during make gives
 * no lease, but one swapped afterwards is still read from the opened file. imageSource enforces a
 * byte cap and refuses files that are not images.
 */
#include "common/background/wallpaper_asset_lease.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/background/background_fixture.hpp"
#include "support/flock_holder.hpp"
#include "support/pixels.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::background::WallpaperAssetLease;
using cantovela::background::WallpaperBackground;
using cantovela::testing::BackgroundMachine;
using cantovela::testing::Colour;
using cantovela::testing::pixel;
using cantovela::testing::Rgba;

constexpr Colour RED{255, 0, 0};
constexpr Colour BLUE{0, 0, 255};

// fcntl with F_GETFD returns -1 on a descriptor that isn't open, which tells whether the lease has
// closed it.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The colour at the centre of image 0 of the leased file, decoded from the
// lease.
Rgba centreOf(const WallpaperAssetLease& lease) {
    auto source = lease.imageSource();
    EXPECT_TRUE(source.ok());
    if (!source) return {};
    auto image = source->source->createImage(0);
    EXPECT_TRUE(image.ok());
    if (!image) return {};
    return pixel(**image, (*image)->width() / 2, (*image)->height() / 2);
}

TEST(BackgroundAssetLease, IsSharedAndClosesWithTheLastHolder) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, RED)));
    auto lease = WallpaperAssetLease::make(machine.url("a.png"));
    ASSERT_TRUE(lease);
    const int fd = lease->descriptor();
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(lease->url(), machine.url("a.png"));
    auto second = lease; // the renderer holding the layer's lease
    lease.reset();
    // Dropping the first holder leaves the descriptor open and still decodable through the copy;
    // it closes only when the copy goes.
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(centreOf(*second), (Rgba{255, 0, 0, 255}));
    second.reset();
    EXPECT_FALSE(isOpen(fd));
}

TEST(BackgroundAssetLease, RefusesWhatTheResolverWouldAlsoRefuse) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, RED)));
    fs::create_symlink("a.png", machine / "link.png");
    fs::create_directory(machine / "folder");
    ASSERT_EQ(::mkfifo((machine / "fifo.mov").c_str(), 0600), 0);
    const struct {
        const char* name;
        plat::machine::Url url;
    } cases[] = {
        {"link to a regular file in the same folder", machine.url("link.png")},
        {"folder", machine.url("folder")},
        {"missing", machine.url("missing.png")},
        {"FIFO", machine.url("fifo.mov")},
        {"not a file URL", plat::machine::Url::parse("https://example.com/a.png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make runs on another thread with a ten-second limit, because opening a FIFO for reading
        // can wait for a writer.
        auto pending = std::async(std::launch::async, [&] { return WallpaperAssetLease::make(c.url); });
        if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            // Opening the FIFO for writing releases a make that is stuck in open, so the thread
            // can finish before the test fails.
            const int writer = ::open((machine / "fifo.mov").c_str(), O_WRONLY | O_CLOEXEC);
            pending.wait();
            if (writer >= 0) ::close(writer);
            FAIL() << "the lease blocked";
        }
        EXPECT_FALSE(pending.get());
    }
}

TEST(BackgroundAssetLease, AnExclusiveLockHeldByAnotherProcessRefusesTheReload) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, RED)));
    const WallpaperBackground entry = cantovela::testing::backgroundEntry(
        "a.png", WallpaperBackground::Kind::image, WallpaperBackground::Scaling::fill);
    auto url = entry.resolvedURL(machine.directoryUrl());
    ASSERT_TRUE(url);
    {
        // make is refused while an exclusive flock is held on the file, and granted while only a
        // shared one is.
        cantovela::testing::FlockHolder holder(machine / "a.png", LOCK_EX);
        EXPECT_FALSE(WallpaperAssetLease::make(*url));
    }
    {
        cantovela::testing::FlockHolder holder(machine / "a.png", LOCK_SH);
        EXPECT_TRUE(WallpaperAssetLease::make(*url));
    }
}

TEST(BackgroundAssetLease, ASwapBetweenOpenAndCheckGivesNoLease) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, RED)));
    machine.write("b.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, BLUE)));
    const WallpaperBackground entry = cantovela::testing::backgroundEntry(
        "a.png", WallpaperBackground::Kind::image, WallpaperBackground::Scaling::fill);
    auto url = entry.resolvedURL(machine.directoryUrl());
    ASSERT_TRUE(url);
    // The hook runs inside make with the path. Renaming b.png over a.png there puts another file
    // at that path, and make must then give no lease.
    plat::files::ScopedLeaseHook hook(
        [&](const fs::path&) { fs::rename(machine / "b.png", machine / "a.png"); });
    EXPECT_FALSE(WallpaperAssetLease::make(*url));
}

TEST(BackgroundAssetLease, ASwapAfterTheLeaseKeepsShowingTheLeasedFile) {
    BackgroundMachine machine;
    machine.write("a.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(16, 16, RED)));
    auto lease = WallpaperAssetLease::make(machine.url("a.png"));
    ASSERT_TRUE(lease);
    machine.write("b.png", cantovela::testing::pngBytes(*cantovela::testing::solidImage(32, 32, BLUE)));
    fs::rename(machine / "b.png", machine / "a.png");

    // Replacing a.png after the lease exists changes nothing for the lease: it still decodes red,
    // 16 pixels wide, with the identity of the file it opened.
    EXPECT_EQ(centreOf(*lease), (Rgba{255, 0, 0, 255}));
    auto source = lease->imageSource();
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(source->identity, lease->file().identity());
    EXPECT_EQ(source->source->properties(0)->pixelWidth, 16u);

    // A new lease takes the new file.
    auto fresh = WallpaperAssetLease::make(machine.url("a.png"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(centreOf(*fresh), (Rgba{0, 0, 255, 255}));
    // A new make opens the replacing file, so its identity differs from the first lease's.
    EXPECT_NE(fresh->file().identity(), lease->file().identity());
}

TEST(BackgroundAssetLease, ImageSourceIsBoundedAndRefusesWhatIsNoImage) {
    BackgroundMachine machine;
    const plat::Bytes png = cantovela::testing::pngBytes(*cantovela::testing::solidImage(8, 8, RED));
    machine.write("a.png", png);
    cantovela::testing::writeText(machine / "text.png", "not an image");
    auto lease = WallpaperAssetLease::make(machine.url("a.png"));
    ASSERT_TRUE(lease);
    // The cap is in bytes and inclusive: one byte less than the PNG fails with EFBIG, and the
    // exact size succeeds.
    auto capped = lease->imageSource(png.size() - 1);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(capped.error().is(plat::kPosixErrorDomain, EFBIG));
    EXPECT_TRUE(lease->imageSource(png.size()).ok());

    auto text = WallpaperAssetLease::make(machine.url("text.png"));
    ASSERT_TRUE(text);
    // A leasable regular file whose bytes are not an image fails at imageSource, in the image
    // source error domain.
    auto source = text->imageSource();
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().domain, plat::kImageSourceErrorDomain);
}

} // namespace
