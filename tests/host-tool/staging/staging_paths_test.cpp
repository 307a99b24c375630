/*
 * Tests the helpers that name one file in two forms: a macOS path and a real path under the test
 * machine root. placeOf gives both forms of a file URL, resolvedPlaceOf also follows symlinks
 * first, and resolvingSymlinks returns the URL with its links followed. All three give nothing for
 * a URL that is not an absolute file URL. A link's absolute target is read as a macOS path, and a
 * relative target that climbs too far stops at the root.
 */
#include "host-tool/staging/staging_paths.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;

// The link's target is an absolute macOS path, so resolving it lands under the root. Starting from
// the link's macOS form or its real form gives equal places.
TEST(StagingPaths, RealAndMacFormsNameOnePlace) {
    testing::TempMachineRoot root("paths");
    fs::create_directories(root / "Users/user/Pictures");
    std::ofstream(root / "Users/user/Pictures/Sea.png") << "x";
    fs::create_symlink("/Users/user/Pictures/Sea.png", root / "Users/user/Link.png");

    const auto fromMac = resolvedPlaceOf(Url::fromFileSystemPath("/Users/user/Link.png"));
    const auto fromReal = resolvedPlaceOf(Url::fromFileSystemPath(root / "Users/user/Link.png"));
    ASSERT_TRUE(fromMac && fromReal);
    EXPECT_EQ(fromMac->macPath, "/Users/user/Pictures/Sea.png");
    EXPECT_EQ(*fromMac, *fromReal);
    EXPECT_EQ(fromMac->realPath, root / "Users/user/Pictures/Sea.png");

    // The "." segment drops out while the link is followed, which leaves the target's macOS path.
    const auto url = resolvingSymlinks(Url::parse("file:///Users/user/./Link.png"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/Users/user/Pictures/Sea.png");
}

// The root is reached through the link m, and the expected realPath is always spelled through m,
// the form MACHINE_ROOT gives, whichever spelling was passed in.
TEST(StagingPaths, RootNamedThroughALink) {
    testing::TempDir dir("paths-link");
    fs::create_directories(dir / "real/Applications/Host.app");
    fs::create_symlink(dir / "real", dir / "m");
    testing::ScopedEnv env("MACHINE_ROOT", (dir / "m").c_str());

    // The resolved real path and the path through the link name one place.
    for (const fs::path& real : {dir / "real/Applications/Host.app", dir / "m/Applications/Host.app"}) {
        const auto place = placeOf(Url::fromFileSystemPath(real));
        ASSERT_TRUE(place) << real;
        EXPECT_EQ(place->macPath, "/Applications/Host.app") << real;
        EXPECT_EQ(place->realPath, dir / "m/Applications/Host.app") << real;
    }
}

TEST(StagingPaths, OnlyAbsoluteFileUrls) {
    testing::TempMachineRoot root("paths");
    for (const char* text : {"https://example.com/a.png", "relative/a.png", "file:relative", ""}) {
        EXPECT_FALSE(placeOf(Url::parse(text))) << text;
        EXPECT_FALSE(resolvingSymlinks(Url::parse(text))) << text;
    }
    // A link never leads above the root.
    fs::create_directories(root / "a");
    // From root/a, four ".." steps would climb past the root. Resolution stops at the root, so the
    // place is /etc/passwd inside the machine root.
    fs::create_symlink("../../../../etc/passwd", root / "a/up");
    const auto place = resolvedPlaceOf(Url::fromFileSystemPath("/a/up"));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->macPath, "/etc/passwd");
    EXPECT_EQ(place->realPath, root / "etc/passwd");
}

} // namespace
} // namespace cantovela::staging
