/*
 * Tests how a wallpaper's light or dark image is chosen and how the global interface style is
 * read. The first test feeds base64 property-list text straight to appearanceIndex along with an
 * image count. The second writes HEIC, JPEG and plain files into a fresh machine root, leases each
 * one, and reads the index from the image source, from the leased source's memo and from a copy.
 * The last two tests check isLightInterfaceStyle on a defaults dictionary, and
 * globalLightAppearance against the global domain's file as it is rewritten.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/background/background_fixture.hpp"
#include "common/background/wallpaper_asset_lease.hpp"
#include "common/background/wallpaper_background.hpp"
#include "platform/core/encoding.hpp"
#include "platform/plist/plist.hpp"
#include "support/pixels.hpp"

namespace {

namespace pl = plat::plist;
using cantovela::background::globalLightAppearance;
using cantovela::background::isLightInterfaceStyle;
using cantovela::background::WallpaperAssetLease;
using cantovela::background::WallpaperBackground;
using cantovela::testing::appearancePlist;
using cantovela::testing::appearanceXmp;
using cantovela::testing::BackgroundMachine;
using cantovela::testing::Colour;

// The two colours are far apart, so a lossily encoded HEIC still decodes to a clearly light or
// clearly dark pixel.
constexpr Colour LIGHT{240, 240, 240};
constexpr Colour DARK{20, 20, 20};

TEST(BackgroundAppearanceIndex, ReadsTheLightAndDarkIndexes) {
    // The light key holds unsigned 2^63, one above INT64_MAX, which must be refused while the dark
    // key 1 still reads.
    const std::string unsignedBig = [] {
        pl::Dictionary d;
        d.set("l", pl::Value(std::uint64_t{1} << 63));
        d.set("d", pl::Value(1));
        return plat::base64Encode(pl::write(pl::Value(d), pl::Format::binary).value());
    }();
    const std::string array =
        plat::base64Encode(pl::write(pl::Value(pl::Array{pl::Value(0)}), pl::Format::xml).value());
    // An XML property list padded with whitespace to n bytes, in base64.
    const auto paddedXml = [](std::size_t n) {
        pl::Dictionary d;
        d.set("l", pl::Value(0));
        d.set("d", pl::Value(1));
        auto bytes = pl::write(pl::Value(d), pl::Format::xml).value();
        std::string xml(bytes.begin(), bytes.end());
        // Spaces go just before the closing tag, so the list still parses and is exactly n bytes
        // long. Base64 turns n bytes into 4·ceil(n/3) characters, so 49152 gives 65536 and 49153
        // gives 65540.
        xml.insert(xml.rfind("</plist>"), n - xml.size(), ' ');
        return plat::base64Encode(xml);
    };
    // An index counts only when it is a non-negative integer below the count. So index 2 of 2
    // images, or any index with 0 images, gives none. A string, real, Boolean or oversized
    // unsigned is refused while the other key still reads. Text that isn't strict base64 of a
    // property-list dictionary, or is longer than 65536 characters, gives neither index.
    const struct {
        const char* name;
        std::string text;
        std::size_t count;
        std::optional<std::size_t> light, dark;
    } cases[] = {
        {"binary", appearancePlist(0, 1), 2, 0, 1},
        {"XML", appearancePlist(1, 0, pl::Format::xml), 2, 1, 0},
        {"dark one past the last image", appearancePlist(0, 2), 2, 0, std::nullopt},
        {"negative", appearancePlist(-1, 1), 2, std::nullopt, 1},
        {"no dark key", appearancePlist(0, std::nullopt), 2, 0, std::nullopt},
        {"no images", appearancePlist(0, 0), 0, std::nullopt, std::nullopt},
        {"string index", appearancePlist(pl::Value("0"), 1), 2, std::nullopt, 1},
        {"real index", appearancePlist(pl::Value(0.0), 1), 2, std::nullopt, 1},
        {"Boolean index", appearancePlist(pl::Value(true), 1), 2, std::nullopt, 1},
        {"unsigned above INT64_MAX", unsignedBig, 2, std::nullopt, 1},
        {"array, not a dictionary", array, 2, std::nullopt, std::nullopt},
        {"not a property list", plat::base64Encode(std::string_view("hello")), 2, std::nullopt, std::nullopt},
        {"outside the alphabet", "YnBsaXN0!!==", 2, std::nullopt, std::nullopt},
        {"missing padding", appearancePlist(0, 1).substr(0, appearancePlist(0, 1).size() - 1), 2,
         std::nullopt, std::nullopt},
        {"whitespace", " " + appearancePlist(0, 1), 2, std::nullopt, std::nullopt},
        {"empty", "", 2, std::nullopt, std::nullopt},
        {"65536 bytes", paddedXml(49152), 2, 0, 1},
        {"65540 bytes", paddedXml(49153), 2, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WallpaperBackground::appearanceIndex(c.text, true, c.count), c.light);
        EXPECT_EQ(WallpaperBackground::appearanceIndex(c.text, false, c.count), c.dark);
    }
}

// appearanceImageIndex yields 0 in every case here that lacks a usable entry for the asked
// appearance, including a plain HEIC and a JPEG. The swapped file shows that the index follows the
// metadata, not the pixels.
TEST(BackgroundAppearanceIndex, PicksTheImageOfALeasedFile) {
    BackgroundMachine machine;
    const plat::Bytes heic = cantovela::testing::lightDarkHeic(LIGHT, DARK);
    // lightDarkHeic returns empty bytes when libheif can't encode HEVC, so the test is skipped
    // rather than failed.
    if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    machine.write("dynamic.heic", heic);
    machine.write("swapped.heic", cantovela::testing::lightDarkHeic(LIGHT, DARK, 64, 48,
                                                                    appearanceXmp(appearancePlist(1, 0))));
    machine.write("no-dark.heic", cantovela::testing::lightDarkHeic(
                                      LIGHT, DARK, 64, 48, appearanceXmp(appearancePlist(0, std::nullopt))));
    machine.write("past-end.heic", cantovela::testing::lightDarkHeic(LIGHT, DARK, 64, 48,
                                                                     appearanceXmp(appearancePlist(0, 2))));
    machine.write("plain.heic",
                  cantovela::testing::heifFile(
                      heif_compression_HEVC,
                      std::vector<cantovela::testing::HeifImage>{{32, 32, 1, 2, 3}, {32, 32, 4, 5, 6}}, ""));
    machine.write("plain.jpg",
                  cantovela::testing::jpegBytes(*cantovela::testing::solidImage(16, 16, LIGHT), 6));

    const struct {
        const char* file;
        std::size_t light, dark;
    } cases[] = {
        {"dynamic.heic", 0, 1},  {"swapped.heic", 1, 0}, {"no-dark.heic", 0, 0},
        {"past-end.heic", 0, 0}, {"plain.heic", 0, 0},   {"plain.jpg", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto lease = WallpaperAssetLease::make(machine.url(c.file));
        ASSERT_TRUE(lease);
        auto source = lease->imageSource();
        ASSERT_TRUE(source.ok()) << source.error().debugDescription();
        EXPECT_EQ(WallpaperBackground::appearanceImageIndex(*source->source, true), c.light);
        EXPECT_EQ(WallpaperBackground::appearanceImageIndex(*source->source, false), c.dark);
        // The same through the leased source, twice (its text read once), and
        // through a copy.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(source->appearanceImageIndex(true), c.light);
            EXPECT_EQ(source->appearanceImageIndex(false), c.dark);
        }
        // A copy must carry the same memo as the source it was copied from.
        const cantovela::background::LeasedImageSource copy = *source;
        EXPECT_EQ(copy.appearanceImageIndex(false), c.dark);
        EXPECT_EQ(copy.memo, source->memo);
    }

    // The chosen image is the dark one.
    auto lease = WallpaperAssetLease::make(machine.url("dynamic.heic"));
    auto source = lease->imageSource();
    ASSERT_TRUE(source.ok());
    ASSERT_EQ(source->source->count(), 2u);
    auto dark =
        source->source->createImage(WallpaperBackground::appearanceImageIndex(*source->source, false));
    ASSERT_TRUE(dark.ok());
    // DARK has red 20 and LIGHT has 240, so red under 60 shows that image 1 was decoded despite
    // lossy HEVC.
    EXPECT_LT(cantovela::testing::pixel(**dark, 10, 10).r, 60);
}

// Only a string exactly equal to Dark means dark. A missing dictionary or key, other letter case,
// a trailing space, another type, or Data holding the same bytes all count as light.
TEST(BackgroundInterfaceStyle, OnlyDarkExactlyIsDark) {
    const auto dict = [](std::optional<pl::Value> style) {
        pl::Dictionary d;
        d.set("AppleLocale", pl::Value("en_GB"));
        if (style) d.set("AppleInterfaceStyle", *style);
        return std::optional<pl::Dictionary>(d);
    };
    const struct {
        const char* name;
        std::optional<pl::Dictionary> defaults;
        bool light;
    } cases[] = {
        {"no dictionary", std::nullopt, true},
        {"empty dictionary", pl::Dictionary{}, true},
        {"no key", dict(std::nullopt), true},
        {"Dark", dict(pl::Value("Dark")), false},
        {"dark", dict(pl::Value("dark")), true},
        {"Dark with a space", dict(pl::Value("Dark ")), true},
        {"Light", dict(pl::Value("Light")), true},
        {"not a string", dict(pl::Value(1)), true},
        {"data", dict(pl::Value(plat::Bytes{'D', 'a', 'r', 'k'})), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLightInterfaceStyle(c.defaults), c.light);
    }
}

// Each rewrite made by setInterfaceStyle shows on the next call, and removing the key brings back
// light.
TEST(BackgroundInterfaceStyle, FollowsTheGlobalDomainsFile) {
    BackgroundMachine machine;
    EXPECT_TRUE(globalLightAppearance()); // no file
    machine.setInterfaceStyle("Dark");
    EXPECT_FALSE(globalLightAppearance());
    EXPECT_FALSE(globalLightAppearance());
    machine.setInterfaceStyle(std::nullopt);
    EXPECT_TRUE(globalLightAppearance());
    machine.setInterfaceStyle("Dark");
    EXPECT_FALSE(globalLightAppearance());
    machine.setInterfaceStyle("dark");
    EXPECT_TRUE(globalLightAppearance());

    // Written through the preference domain as another process does.
    namespace prefs = plat::preferences;
    // The same key, set through the preferences API and synchronized to disk, must be seen too.
    ASSERT_TRUE(prefs::setValue("AppleInterfaceStyle", pl::Value("Dark"), prefs::kGlobalDomainName,
                                prefs::User::current, prefs::Host::any)
                    .ok());
    ASSERT_TRUE(prefs::synchronize(prefs::kGlobalDomainName, prefs::User::current, prefs::Host::any).ok());
    EXPECT_FALSE(globalLightAppearance());
    // Pending preference changes are discarded, so this write doesn't stay pending after the test.
    prefs::discardPendingChangesForTesting();

    // Another machine root is read afresh.
    BackgroundMachine other("bgcommon-other");
    // The new root has no global domain file, so the previous root's dark style doesn't carry
    // over.
    EXPECT_TRUE(globalLightAppearance());
}

} // namespace
