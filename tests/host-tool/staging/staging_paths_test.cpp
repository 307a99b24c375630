#include "host-tool/staging/staging_paths.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;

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

    const auto url = resolvingSymlinks(Url::parse("file:///Users/user/./Link.png"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/Users/user/Pictures/Sea.png");
}

TEST(StagingPaths, OnlyAbsoluteFileUrls) {
    testing::TempMachineRoot root("paths");
    for (const char* text : {"https://example.com/a.png", "relative/a.png", "file:relative", ""}) {
        EXPECT_FALSE(placeOf(Url::parse(text))) << text;
        EXPECT_FALSE(resolvingSymlinks(Url::parse(text))) << text;
    }
    // A link never leads above the root.
    fs::create_directories(root / "a");
    fs::create_symlink("../../../../etc/passwd", root / "a/up");
    const auto place = resolvedPlaceOf(Url::fromFileSystemPath("/a/up"));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->macPath, "/etc/passwd");
    EXPECT_EQ(place->realPath, root / "etc/passwd");
}

} // namespace
} // namespace cantovela::staging
