// Records and errors: the messages and descriptions of every error case,
// the computed texts of the records, and their JSON forms.

#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "deskward/errors.hpp"
#include "deskward/models.hpp"
#include "deskward/screens.hpp"
#include "platform/json/json.hpp"
#include "support/machine_root.hpp"

namespace dw = deskward;
namespace json = plat::json;
using dw::DeskwardError;
using dw::PluginkitError;
using plat::machine::Url;

namespace {

// One error case with its expected message and its expected describe() text.
struct ErrorRow {
    const char* label;
    DeskwardError error;
    std::string message;
    std::string description;
};

// For each case: message and describe text; toError's domain and a code equal to the case number;
// both functions reading the carried error; and from() recovering an equal error.
TEST(DeskwardErrorTest, MessagesDescriptionsAndRoundTripOfEveryCase) {
    const plat::Error wrapped("Some.Domain", 7, "x");
    const ErrorRow rows[] = {
        {"unsupported", DeskwardError::unsupportedOperation("setIdle"), "Unsupported operation: setIdle",
         "unsupportedOperation(\"setIdle\")"},
        {"file URL path, not URL text",
         DeskwardError::fileNotFound(Url::fromFileSystemPath("/tmp/a b.plist")),
         "File not found: /tmp/a b.plist", "fileNotFound(file:///tmp/a%20b.plist)"},
        {"permission", DeskwardError::permissionDenied("p"), "Permission denied: p",
         "permissionDenied(\"p\")"},
        {"configuration", DeskwardError::invalidConfiguration("c"), "Invalid configuration: c",
         "invalidConfiguration(\"c\")"},
        {"read", DeskwardError::plistReadError("/p"), "Failed to read plist: /p", "plistReadError(\"/p\")"},
        {"write with quotes", DeskwardError::plistWriteError("/p: \"x\"\n"),
         "Failed to write plist: /p: \"x\"\n", "plistWriteError(\"/p: \\\"x\\\"\\n\")"},
        {"screensaver", DeskwardError::screensaverNotFound("Flurry"), "Screensaver not found: Flurry",
         "screensaverNotFound(\"Flurry\")"},
        {"display", DeskwardError::displayNotFound(3), "Display 3 not found", "displayNotFound(3)"},
        {"negative display", DeskwardError::displayNotFound(-1), "Display -1 not found",
         "displayNotFound(-1)"},
        {"space before display in the message", DeskwardError::spaceNotFoundOnDisplay(2, 5),
         "Space 5 not found on Display 2", "spaceNotFoundOnDisplay(displayNumber: 2, spaceNumber: 5)"},
        {"unknown", DeskwardError::unknownError(wrapped), "Unknown error: x",
         "unknownError(Error Domain=Some.Domain Code=7 \"x\")"},
        {"space", DeskwardError::spaceNotFound(), "Space not found", "spaceNotFound"},
        {"sonoma", DeskwardError::sonomaRequired(), "This feature requires macOS 14.0 (Sonoma) or later",
         "sonomaRequired"},
        {"screen", DeskwardError::invalidScreenIdentifier(), "Invalid screen identifier provided",
         "invalidScreenIdentifier"},
        {"version", DeskwardError::systemVersionDetectionFailed(), "Failed to detect macOS version",
         "systemVersionDetectionFailed"},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.error.message(), row.message);
        EXPECT_EQ(row.error.describe(), row.description);
        const plat::Error carried = row.error.toError();
        EXPECT_EQ(carried.domain, dw::kDeskwardErrorDomain);
        EXPECT_EQ(carried.code, static_cast<std::int64_t>(row.error.which()));
        EXPECT_EQ(dw::localizedDescription(carried), row.message);
        EXPECT_EQ(dw::describeError(carried), row.description);
        const auto back = DeskwardError::from(carried);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, row.error);
    }
}

// An unknown error built from a file error shows the platform's sentence for a denied write of
// that file.
TEST(DeskwardErrorTest, UnknownErrorShowsThePlatformErrorsText) {
    const plat::Error file = plat::fileError(EACCES, plat::FileOperation::write, "/p/Index.plist");
    const auto error = DeskwardError::unknownError(file);
    const std::string sentence = "The file “Index.plist” couldn’t be saved because you "
                                 "don’t have permission.";
    EXPECT_EQ(error.message(), "Unknown error: " + sentence);
    ASSERT_NE(error.wrapped(), nullptr);
    EXPECT_EQ(*error.wrapped(), file);
    // describeError prints the Cocoa error followed by its underlying POSIX error in braces.
    EXPECT_EQ(dw::describeError(file),
              "Error Domain=NSCocoaErrorDomain Code=513 \"" + sentence +
                  "\" {Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\"}");
    // An error without a description of its own speaks through the one beneath.
    EXPECT_EQ(dw::localizedDescription(plat::Error("D", 1).withUnderlying(file)), sentence);
}

// from() rejects another domain even when the text matches, an unused code in its own domain, and
// a message that lacks the case's prefix; PluginkitError rejects the library's errors.
TEST(DeskwardErrorTest, OtherErrorsAreNotTakenForTheLibrarysOwn) {
    EXPECT_FALSE(DeskwardError::from(plat::Error("Other", 5, "Failed to read plist: /p")));
    EXPECT_FALSE(DeskwardError::from(plat::Error(std::string(dw::kDeskwardErrorDomain), 99, "x")));
    EXPECT_FALSE(DeskwardError::from(plat::Error(std::string(dw::kDeskwardErrorDomain), 5, "no prefix")));
    EXPECT_FALSE(PluginkitError::from(DeskwardError::plistReadError("/p").toError()));
}

// Pluginkit errors keep the raw newline in the message, escape it in describe, and round-trip
// through toError the same way.
TEST(PluginkitErrorTest, MessagesAndDescriptions) {
    const auto failed = PluginkitError::commandFailed("boom\n");
    EXPECT_EQ(failed.message(), "pluginkit command failed: boom\n");
    EXPECT_EQ(failed.describe(), "commandFailed(\"boom\\n\")");
    const auto missing = PluginkitError::extensionNotFound("Saver");
    EXPECT_EQ(missing.message(), "Extension not found: Saver");
    EXPECT_EQ(missing.describe(), "extensionNotFound(\"Saver\")");
    for (const auto& e : {failed, missing}) {
        const plat::Error carried = e.toError();
        EXPECT_EQ(dw::localizedDescription(carried), e.message());
        EXPECT_EQ(dw::describeError(carried), e.describe());
        EXPECT_EQ(PluginkitError::from(carried), e);
    }
}

// Resolution is preferred over the frame's size; values are truncated toward zero (-3.7 gives -3,
// 0.99 gives 0); non-finite or out-of-range sizes print 0; "@ rate Hz" and "@ scale x" are added
// only when present, and scale 1 is left out.
TEST(DisplayInfoTest, DescriptionsFromResolutionOrFrame) {
    struct Row {
        const char* label;
        std::optional<dw::Size> resolution;
        std::optional<dw::Rect> frame;
        std::optional<std::int64_t> rate;
        std::optional<std::int64_t> scale;
        std::string expected;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"nothing", {}, {}, {}, {}, "Unknown resolution"},
        {"frame truncated", {}, dw::Rect{10, 20, 800.9, 600.2}, 60, 2, "800x600"},
        {"full", dw::Size{2560, 1440}, {}, 60, 2, "2560x1440 @ 60Hz @ 2x"},
        {"scale 1 left out", dw::Size{2560, 1440}, {}, 60, 1, "2560x1440 @ 60Hz"},
        {"no scale", dw::Size{2560, 1440}, {}, 60, {}, "2560x1440 @ 60Hz"},
        {"no rate", dw::Size{1920, 1080}, {}, {}, 3, "1920x1080 @ 3x"},
        {"toward zero", dw::Size{-3.7, 0.99}, {}, {}, {}, "-3x0"},
        {"not finite", dw::Size{inf, std::nan("")}, {}, {}, {}, "0x0"},
        {"out of range", dw::Size{1e19, -1e300}, {}, {}, {}, "0x0"},
        {"resolution wins over frame", dw::Size{1, 2}, dw::Rect{0, 0, 5, 6}, {}, {}, "1x2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        dw::DisplayInfo info;
        info.resolution = row.resolution;
        info.frame = row.frame;
        info.refreshRate = row.rate;
        info.scale = row.scale;
        EXPECT_EQ(info.displayDescription(), row.expected);
    }
}

// " (Main)" is added only when the display is main and connected; without a name the text is "Main
// Display" or "Display" plus the short UUID; "(last seen: Config n)" is added only when the
// display is disconnected and a config version is known.
TEST(DisplayInfoTest, FriendlyNamesAndShortUuid) {
    struct Row {
        const char* label;
        std::optional<std::string> name;
        bool isMain;
        bool isConnected;
        std::optional<std::int64_t> configVersion;
        std::string expected;
    };
    const Row rows[] = {
        {"named main", "Studio", true, true, {}, "Studio (Main)"},
        {"named main, disconnected", "Studio", true, false, 3, "Studio"},
        {"named", "Studio", false, true, {}, "Studio"},
        {"main", {}, true, true, {}, "Main Display 37D8832A..."},
        {"connected", {}, false, true, 3, "Display 37D8832A..."},
        {"disconnected", {}, false, false, {}, "Display 37D8832A..."},
        {"disconnected, last seen", {}, false, false, 3, "Display 37D8832A... (last seen: Config 3)"},
        {"main but disconnected", {}, true, false, {}, "Display 37D8832A..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        dw::DisplayInfo info;
        info.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
        info.displayName = row.name;
        info.isMain = row.isMain;
        info.isConnected = row.isConnected;
        info.configVersion = row.configVersion;
        EXPECT_EQ(info.friendlyName(), row.expected);
    }
    // shortUUID keeps up to eight characters and always appends "..."; three characters stay
    // whole.
    dw::DisplayInfo shortOne;
    shortOne.uuid = "ABC";
    EXPECT_EQ(shortOne.shortUUID(), "ABC...");
    shortOne.uuid = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; // nine é
    // It counts characters, not bytes: eight of the nine two-byte é are kept.
    EXPECT_EQ(shortOne.shortUUID(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...");
}

// Frames compare as rectangles, not field by field: x 10 with width -5 spans 5 to 10, the same as
// x 5 with width 5; a present frame never equals an absent one.
TEST(DisplayInfoTest, EqualityComparesFramesAsRectangles) {
    dw::DisplayInfo a;
    a.frame = dw::Rect{10, 10, -5, 4};
    dw::DisplayInfo b = a;
    b.frame = dw::Rect{5, 10, 5, 4};
    EXPECT_EQ(a, b);
    b.frame.reset();
    EXPECT_NE(a, b);
}

TEST(ScreensaverTypeTest, FixedValuesAndLookups) {
    using T = dw::ScreensaverType;
    struct Row {
        T type;
        const char* raw;
        const char* extension;
        const char* provider;
        const char* name;
    };
    const Row rows[] = {
        {T::traditional, "saver", "saver", "com.apple.wallpaper.choice.screen-saver", "Screen Saver"},
        {T::appExtension, "appex", "appex", "com.apple.NeptuneOneExtension", "App Extension"},
        {T::sequoiaVideo, "video", "", "com.apple.wallpaper.choice.aerials", "Video Screensaver"},
        {T::builtInMac, "macintosh", "", "com.apple.wallpaper.choice.macintosh", "Classic Mac"},
        {T::defaultScreen, "default", "", "default", "Default"},
    };
    // The rows follow kAllScreensaverTypes in order, and there are as many rows as types.
    ASSERT_EQ(std::size(rows), dw::kAllScreensaverTypes.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(dw::kAllScreensaverTypes[i], row.type);
        EXPECT_EQ(dw::rawValue(row.type), row.raw);
        EXPECT_EQ(dw::fileExtension(row.type), row.extension);
        EXPECT_EQ(dw::providerIdentifier(row.type), row.provider);
        EXPECT_EQ(dw::displayName(row.type), row.name);
        EXPECT_EQ(dw::screensaverTypeFromRawValue(row.raw), row.type);
        EXPECT_EQ(dw::toJson(row.type), json::Value(row.raw));
    }
    // Raw-value and extension lookups are case-sensitive; the empty extension resolves to
    // sequoiaVideo.
    EXPECT_FALSE(dw::screensaverTypeFromRawValue("Saver"));
    EXPECT_EQ(dw::screensaverTypeForExtension(""), T::sequoiaVideo);
    EXPECT_FALSE(dw::screensaverTypeForExtension("SAVER"));
}

TEST(WallpaperModelsTest, StylesPresetsAndImageTexts) {
    // kAllWallpaperStyles is in this order, and each raw name maps back to its style; "Fill" does
    // not.
    const char* names[] = {"fill", "fit", "stretch", "center", "tile", "dynamic"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(dw::rawValue(dw::kAllWallpaperStyles[i]), names[i]);
        EXPECT_EQ(dw::wallpaperStyleFromRawValue(names[i]), dw::kAllWallpaperStyles[i]);
    }
    EXPECT_FALSE(dw::wallpaperStyleFromRawValue("Fill"));
    EXPECT_EQ(dw::WallpaperOptions::standard().style, dw::WallpaperStyle::fill);
    EXPECT_EQ(dw::WallpaperOptions::tile().style, dw::WallpaperStyle::tile);
    EXPECT_EQ(dw::WallpaperOptions::dynamic().style, dw::WallpaperStyle::dynamic);

    dw::WallpaperInfo info;
    info.imageURL = Url::parse("file:///Users/me/My%20Pictures/a%20b.png");
    // imagePath percent-decodes the URL path, and imageName is its last component.
    EXPECT_EQ(info.imagePath(), "/Users/me/My Pictures/a b.png");
    EXPECT_EQ(info.imageName(), "a b.png");
}

TEST(PluginkitExtensionTest, DisplayNameSystemTestAndHashing) {
    struct Row {
        const char* path;
        const char* name;
        bool system;
    };
    // displayName drops only the last extension and ignores a trailing slash; isSystem holds only
    // under the exact "/System/" prefix.
    const Row rows[] = {
        {"/System/Library/a.appex", "a", true},
        {"/SystemX/a.appex", "a", false},
        {"/Library/System/a.appex", "a", false},
        {"/Library/Screen Savers/Sample.appex", "Sample", false},
        {"/Library/Screen Savers/Sample.appex/", "Sample", false},
        {"/x/Plain", "Plain", false},
        {"/x/two.dots.appex", "two.dots", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const dw::PluginkitExtension e{"id", "1", "U", Url::fromFileSystemPath(row.path)};
        EXPECT_EQ(e.displayName(), row.name);
        EXPECT_EQ(e.isSystem(), row.system);
    }
    const dw::PluginkitExtension a{"com.a", "1.0", "U1", Url::fromFileSystemPath("/a.appex")};
    dw::PluginkitExtension b = a;
    // Equal extensions hash alike and collapse in a set; a version change alone makes them
    // distinct.
    std::unordered_set<dw::PluginkitExtension> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(std::hash<dw::PluginkitExtension>{}(a), std::hash<dw::PluginkitExtension>{}(b));
    b.version = "1.1";
    set.insert(b);
    EXPECT_EQ(set.size(), 2u);
}

// contains compares UUIDs exactly, with no case folding.
TEST(SpaceInfoTest, CountAndContainsCompareExactly) {
    dw::SpaceInfo space;
    space.displayUUIDs = {"AAAA", "bbbb"};
    EXPECT_EQ(space.displayCount(), 2);
    EXPECT_TRUE(space.contains("AAAA"));
    EXPECT_FALSE(space.contains("aaaa"));
    EXPECT_FALSE(space.contains("BBBB"));
}

TEST(ScreenIdentifierTest, OnlyScreensWithANumber) {
    plat::machine::Layout layout = plat::machine::Layout::standard(2);
    // The second display loses its ID, so its screen has no NSScreenNumber and gives no
    // ScreenIdentifier.
    layout.displays[1].display.id.reset();
    cantovela::testing::TestMachine machine(layout);
    const auto screens = dw::allScreens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(dw::ScreenIdentifier::from(screens[0]), dw::ScreenIdentifier{1});
    EXPECT_FALSE(dw::ScreenIdentifier::from(screens[1]));
    EXPECT_FALSE(screens[1].deviceDescription().contains("NSScreenNumber"));
    EXPECT_EQ(dw::toJson(dw::ScreenIdentifier{7}), json::Value({{"displayID", 7}}));
}

// JSON keys come out in sorted order, and optionals with no value are left out; the display frame
// is written as [[x,y],[w,h]] in doubles.
TEST(RecordJsonTest, KeysAreFieldNamesAndAbsentOptionalsAreLeftOut) {
    dw::SpaceInfo space;
    space.uuid = "S";
    space.displayUUIDs = {"D"};
    EXPECT_EQ(json::write(dw::toJson(space)),
              R"({"displayUUIDs":["D"],"isCurrent":false,"isHistorical":false,"uuid":"S"})");
    space.spaceID = 4;
    space.displayIdentifier = "Main";
    space.name = "n";
    EXPECT_EQ(json::write(dw::toJson(space)),
              R"({"displayIdentifier":"Main","displayUUIDs":["D"],"isCurrent":false,"isHistorical":false,)"
              R"("name":"n","spaceID":4,"uuid":"S"})");

    dw::DisplayInfo display;
    display.uuid = "U";
    display.displayID = 2;
    display.frame = dw::Rect{1920, 0, 1920, 1080};
    display.resolution = dw::Size{3840, 2160};
    display.refreshRate = 60;
    display.scale = 2;
    display.configVersion = 1;
    display.displayName = "Display 2";
    display.isConnected = true;
    const json::Value d = dw::toJson(display);
    EXPECT_EQ(d["frame"], json::Value::parse("[[1920.0,0.0],[1920.0,1080.0]]"));
    EXPECT_EQ(d["resolution"], json::Value::parse("[3840.0,2160.0]"));
    EXPECT_EQ(d["displayID"], 2);
    EXPECT_EQ(d.size(), 10u);
    // A default DisplayInfo writes only its three non-optional fields.
    EXPECT_EQ(dw::toJson(dw::DisplayInfo{}).size(), 3u);

    const dw::ScreensaverModule module{"My Saver",
                                       "My Saver.saver",
                                       Url::fromFileSystemPath("/Library/Screen Savers/My Saver.saver", true),
                                       dw::ScreensaverType::traditional,
                                       false,
                                       std::nullopt};
    // A module's path was built as a directory URL, so it ends with a slash.
    EXPECT_EQ(json::write(dw::toJson(module)),
              R"({"identifier":"My Saver.saver","isSystem":false,"name":"My Saver",)"
              R"("path":"file:///Library/Screen%20Savers/My%20Saver.saver/","type":"saver"})");

    const dw::PluginkitExtension extension{"com.a", "2.1", "U",
                                           Url::fromFileSystemPath("/Library/A B.appex")};
    EXPECT_EQ(
        json::write(dw::toJson(extension)),
        R"({"bundleIdentifier":"com.a","path":"file:///Library/A%20B.appex","uuid":"U","version":"2.1"})");

    const dw::ScreensaverInfo info{"Saver", "com.saver", std::nullopt, dw::ScreenIdentifier{3}};
    EXPECT_EQ(json::write(dw::toJson(info)),
              R"({"identifier":"com.saver","name":"Saver","screen":{"displayID":3}})");
}

// Each target case describes itself with its labels; display(1) is not equal to displaySpace(1,
// 0).
TEST(ScreensaverTargetTest, CasesDescribeThemselves) {
    EXPECT_EQ(dw::ScreensaverTarget::display(2).describe(), "display(2)");
    EXPECT_EQ(dw::ScreensaverTarget::space("").describe(), "space(\"\")");
    EXPECT_EQ(dw::ScreensaverTarget::displaySpace(1, 3).describe(), "displaySpace(display: 1, space: 3)");
    EXPECT_EQ(dw::ScreensaverTarget::everywhere().describe(), "everywhere");
    EXPECT_NE(dw::ScreensaverTarget::display(1), dw::ScreensaverTarget::displaySpace(1, 0));
}

} // namespace
