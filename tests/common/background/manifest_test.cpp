/*
 * Tests decoding, encoding and reading of the background manifest, a JSON object mapping display
 * keys to wallpaper entries. It also tests the related lookups for the folder, the entry file and
 * the display key. decode and encode run on strings. readManifest, resolvedURL and
 * WallpaperBackground::directory run against a fresh BackgroundMachine root, whose folder the
 * fixture creates. withDisplay builds the usual test manifest, revision 7 with one entry under
 * DISPLAY, so read tests can check both values.
 */
#include "common/background/wallpaper_background.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/background/background_fixture.hpp"
#include "platform/json/json.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/machine_root.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::background::readManifest;
using cantovela::background::WallpaperBackground;
using cantovela::background::WallpaperBackgroundManifest;
using cantovela::testing::BackgroundMachine;

constexpr std::string_view DISPLAY = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

// The entry text goes under DISPLAY. extra lands after the displays object and before the closing
// brace, so it must start with a comma to add top-level keys.
std::string withDisplay(std::string_view entry, std::string_view extra = "") {
    return std::string(R"({"version":1,"revision":7,"displays":{")") + std::string(DISPLAY) +
           "\":" + std::string(entry) + "}" + std::string(extra) + "}";
}

// Unknown keys are skipped however deeply nested, at the top level and inside entries. A null
// optional field decodes as absent rather than failing.
TEST(BackgroundManifestDecode, AcceptsTheFormAndIgnoresExtraKeys) {
    const std::string json = R"({"version":1,"revision":42,"future":{"deep":[1,2,{"x":null}]},
        "displays":{"A":{"kind":"image","file":"a.heic","scaling":"center","appearance":"dark",
                         "dynamicAppearance":true,"unknown":"x"},
                    "B":{"kind":"video","file":"b.mov","scaling":"fit","previewFile":"b.png",
                         "aerialVideo":false,"appearance":null}},
        "sourceIdentities":{"A":"abc"},"missingPhotos":["C"],"shuffledDisplays":[],
        "unavailableDisplays":["D"],"storageFullDisplays":["E"],"systemDisplays":["F"],
        "unsettledDisplays":["G"],"verifiedLinkedSpaceDisplays":["A"],"tahoeStaticDisplays":["B"]})";
    auto m = WallpaperBackgroundManifest::decode(json);
    ASSERT_TRUE(m.ok()) << m.error().debugDescription();
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(m->revision, 42u);
    ASSERT_EQ(m->displays.size(), 2u);
    const WallpaperBackground& a = m->displays.at("A");
    EXPECT_EQ(a.kind, WallpaperBackground::Kind::image);
    EXPECT_EQ(a.file, "a.heic");
    EXPECT_EQ(a.scaling, WallpaperBackground::Scaling::center);
    EXPECT_EQ(a.appearance, WallpaperBackground::Appearance::dark);
    EXPECT_EQ(a.dynamicAppearance, true);
    EXPECT_FALSE(a.previewFile.has_value());
    const WallpaperBackground& b = m->displays.at("B");
    EXPECT_EQ(b.kind, WallpaperBackground::Kind::video);
    EXPECT_EQ(b.previewFile, "b.png");
    EXPECT_EQ(b.aerialVideo, false);
    EXPECT_FALSE(b.appearance.has_value()); // null is absent
    EXPECT_EQ(m->sourceIdentities->at("A"), "abc");
    EXPECT_EQ(m->missingPhotos, std::vector<std::string>{"C"});
    EXPECT_EQ(m->shuffledDisplays, std::vector<std::string>{});
    EXPECT_EQ(m->tahoeStaticDisplays, std::vector<std::string>{"B"});
}

// The revision is read from its digits as a full unsigned 64-bit value, so anything from 0 to
// 2^64-1 decodes. 2^64, a negative, a fraction, an exponent, a string or a Boolean makes the whole
// decode fail.
TEST(BackgroundManifestDecode, RevisionKeepsAll64Bits) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> revision; // nothing: undecodable
    } cases[] = {
        {"0", 0},
        {"9007199254740993", 9007199254740993ull}, // 2^53 + 1: lost through a double
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 9223372036854775808ull},
        {"9223372036854775809", 9223372036854775809ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, // 2^64
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string json = std::string(R"({"version":1,"displays":{},"revision":)") + c.text + "}";
        auto m = WallpaperBackgroundManifest::decode(json);
        ASSERT_EQ(m.ok(), c.revision.has_value());
        if (!m.ok()) {
            // Every refused revision here gives the same code as a value of the wrong JSON type.
            EXPECT_EQ(m.error().domain, plat::kCocoaErrorDomain);
            EXPECT_EQ(m.error().code, 4864);
            continue;
        }
        EXPECT_EQ(m->revision, c.revision);
        // Written back and read again: the same number, digit for digit.
        auto text = m->encode();
        ASSERT_TRUE(text.ok());
        // encode writes back the same digits that were read, so a revision above 2^53 survives a
        // decode, encode and decode round trip.
        EXPECT_NE(text->find(std::string("\"revision\":") + c.text), std::string::npos) << *text;
        EXPECT_EQ(WallpaperBackgroundManifest::decode(*text)->revision, c.revision);
    }
}

// One bad value anywhere refuses the whole manifest. Here, a missing or null required value, or a
// null inside a list, gives 4865. Unparsable text, a wrong JSON type, or an unknown or miscased
// enum spelling gives 4864.
TEST(BackgroundManifestDecode, RefusesTheWholeFileForOneBadValue) {
    const struct {
        const char* name;
        std::string json;
        std::int64_t code;
    } cases[] = {
        {"not json", "{\"version\":1,", 4864},
        {"not an object", "[1]", 4864},
        {"no version", R"({"displays":{}})", 4865},
        {"null version", R"({"version":null,"displays":{}})", 4865},
        {"string version", R"({"version":"1","displays":{}})", 4864},
        {"no displays", R"({"version":1})", 4865},
        {"null displays", R"({"version":1,"displays":null})", 4865},
        {"displays array", R"({"version":1,"displays":[]})", 4864},
        {"null entry", withDisplay("null"), 4865},
        {"entry without kind", withDisplay(R"({"file":"a","scaling":"fill"})"), 4865},
        {"entry without file", withDisplay(R"({"kind":"image","scaling":"fill"})"), 4865},
        {"entry without scaling", withDisplay(R"({"kind":"image","file":"a"})"), 4865},
        {"capital kind", withDisplay(R"({"kind":"Image","file":"a","scaling":"fill"})"), 4864},
        {"other kind", withDisplay(R"({"kind":"movie","file":"a","scaling":"fill"})"), 4864},
        {"capital scaling", withDisplay(R"({"kind":"image","file":"a","scaling":"Fill"})"), 4864},
        {"padded scaling", withDisplay(R"({"kind":"image","file":"a","scaling":"fill "})"), 4864},
        {"capital appearance",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill","appearance":"Dark"})"), 4864},
        {"number file", withDisplay(R"({"kind":"image","file":3,"scaling":"fill"})"), 4864},
        {"number for Boolean", withDisplay(R"({"kind":"image","file":"a","scaling":"fill","aerialVideo":1})"),
         4864},
        {"string for Boolean",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill","dynamicAppearance":"true"})"), 4864},
        {"number preview", withDisplay(R"({"kind":"video","file":"a","scaling":"fill","previewFile":1})"),
         4864},
        {"list of numbers",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill"})", R"(,"missingPhotos":[1])"), 4864},
        {"list holding null",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill"})", R"(,"systemDisplays":[null])"), 4865},
        {"list as text",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill"})", R"(,"unsettledDisplays":"A")"), 4864},
        {"identity number",
         withDisplay(R"({"kind":"image","file":"a","scaling":"fill"})", R"(,"sourceIdentities":{"A":1})"),
         4864},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = WallpaperBackgroundManifest::decode(c.json);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().domain, plat::kCocoaErrorDomain);
        EXPECT_EQ(m.error().code, c.code) << m.error().debugDescription();
    }
}

// With only version and displays present, every optional field is absent and reportedRevision
// reports 0 for the missing revision.
TEST(BackgroundManifestDecode, OptionalFieldsAndEquality) {
    auto m = WallpaperBackgroundManifest::decode(R"({"version":1,"displays":{}})");
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->displays.empty());
    EXPECT_FALSE(m->revision.has_value());
    EXPECT_EQ(m->reportedRevision(), 0u);
    EXPECT_FALSE(m->sourceIdentities.has_value());
    EXPECT_FALSE(m->missingPhotos.has_value());

    auto nulls = WallpaperBackgroundManifest::decode(
        R"({"version":1,"revision":null,"displays":{},"sourceIdentities":null,"tahoeStaticDisplays":null})");
    ASSERT_TRUE(nulls.ok());
    // Explicit nulls decode to the same manifest as absent keys, so equality can't tell them
    // apart.
    EXPECT_EQ(*nulls, *m);

    const WallpaperBackground base = cantovela::testing::backgroundEntry(
        "v.mov", WallpaperBackground::Kind::video, WallpaperBackground::Scaling::fill);
    // An entry keeps false or automatic distinct from an absent field, so setting either makes it
    // unequal to the base.
    WallpaperBackground aerialFalse = base;
    aerialFalse.aerialVideo = false;
    EXPECT_NE(base, aerialFalse);
    WallpaperBackground automatic = base;
    automatic.appearance = WallpaperBackground::Appearance::automatic;
    EXPECT_NE(base, automatic);
    EXPECT_EQ(aerialFalse, aerialFalse);
}

// encode writes fields in declaration order and leaves absent ones out. Quotes in the file name
// are escaped and the slash is left as it is. The text is compared byte for byte, then decoded
// back to an equal manifest.
TEST(BackgroundManifestEncode, WritesDeclarationOrderAndLeavesAbsentFieldsOut) {
    WallpaperBackgroundManifest m;
    m.revision = 18446744073709551615ull;
    WallpaperBackground e = cantovela::testing::backgroundEntry(
        "a \"quoted\"/name.heic", WallpaperBackground::Kind::image, WallpaperBackground::Scaling::stretch);
    e.dynamicAppearance = true;
    e.appearance = WallpaperBackground::Appearance::automatic;
    m.displays.emplace(std::string(DISPLAY), e);
    m.sourceIdentities = std::map<std::string, std::string>{{std::string(DISPLAY), "ff00"}};
    m.unavailableDisplays = std::vector<std::string>{"X"};
    auto text = m.encode();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string(R"({"version":1,"revision":18446744073709551615,"displays":{")") +
                         std::string(DISPLAY) +
                         R"(":{"kind":"image","file":"a \"quoted\"/name.heic","scaling":"stretch",)"
                         R"("dynamicAppearance":true,"appearance":"automatic"}},"sourceIdentities":{")" +
                         std::string(DISPLAY) + R"(":"ff00"},"unavailableDisplays":["X"]})");
    auto back = WallpaperBackgroundManifest::decode(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);

    // A lone 0xFF byte is not valid UTF-8, so encode fails, with code 4866 rather than one of the
    // decode codes.
    m.displays.begin()->second.file = "\xFF";
    auto bad = m.encode();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, 4866);
}

// readManifest gives nothing, rather than an error, for a missing, empty, too large or undecodable
// file, and for any version other than 1.
TEST(BackgroundManifestRead, AppliesTheReadingRules) {
    BackgroundMachine machine;
    const std::string entry = R"({"kind":"image","file":"a.png","scaling":"fill"})";
    const std::string valid = withDisplay(entry);

    // Pads a valid manifest with spaces to exactly n bytes.
    const auto padded = [&](std::size_t n) {
        std::string text = valid;
        // Spaces go before the final brace, giving exactly n bytes of JSON that still parses;
        // 65536 bytes is read and 65537 is not.
        text.insert(text.size() - 1, n - text.size(), ' ');
        return text;
    };
    const struct {
        const char* name;
        std::optional<std::string> text; // nothing: no file
        bool read;
    } cases[] = {
        {"valid", valid, true},
        {"no file", std::nullopt, false},
        {"65536 bytes", padded(65536), true},
        {"65537 bytes", padded(65537), false},
        {"version 2", R"({"version":2,"displays":{}})", false},
        {"version 0", R"({"version":0,"displays":{}})", false},
        {"undecodable", withDisplay(R"({"kind":"image","file":"a","scaling":"Fill"})"), false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before each case, so the no-file case really has none.
        fs::remove(machine / "manifest.json");
        if (c.text) machine.writeManifest(*c.text);
        auto m = readManifest(machine.directoryUrl());
        ASSERT_EQ(m.has_value(), c.read);
        if (m) {
            EXPECT_EQ(m->revision, 7u);
            EXPECT_EQ(m->displays.at(std::string(DISPLAY)).file, "a.png");
        }
    }
}

TEST(BackgroundManifestRead, SeesEveryRewrite) {
    BackgroundMachine machine;
    const std::string entry = R"({"kind":"image","file":"a.png","scaling":"fill"})";
    const auto revisionOf = [&](std::string_view text) -> std::optional<std::uint64_t> {
        machine.writeManifest(text);
        auto m = readManifest(machine.directoryUrl());
        if (!m) return std::nullopt;
        return m->reportedRevision();
    };
    // Same length each time, so only the content tells them apart.
    const std::string seven = withDisplay(entry);
    std::string eight = seven;
    // Swaps the 12 characters "revision":7 for "revision":8, keeping the length the same.
    eight.replace(eight.find("\"revision\":7"), 12, "\"revision\":8");
    std::string broken = seven;
    // A miscased scaling makes this text undecodable, still at the same length.
    broken.replace(broken.find("\"fill\""), 6, "\"Fill\"");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(revisionOf(seven), 7u);
        EXPECT_EQ(revisionOf(eight), 8u);
        // A failed read gives nothing, and the next valid write is read again in both rounds, so
        // no earlier result survives a rewrite.
        EXPECT_EQ(revisionOf(broken), std::nullopt);
        EXPECT_EQ(revisionOf(seven), 7u);
    }
    // Another folder with the same text is read on its own.
    BackgroundMachine other("bgcommon-other");
    // Before any write, the other folder has no manifest, although the first folder holds text
    // that is about to be written there.
    EXPECT_FALSE(readManifest(other.directoryUrl()).has_value());
    other.writeManifest(eight);
    EXPECT_EQ(readManifest(other.directoryUrl())->reportedRevision(), 8u);
}

TEST(BackgroundManifestRead, AFifoOrFolderAtTheNameIsNoManifest) {
    BackgroundMachine machine;
    ASSERT_EQ(::mkfifo((machine / "manifest.json").c_str(), 0600), 0);
    // readManifest must return, with nothing, when the name is a FIFO, which an open for reading
    // could wait on. The ten-second limit turns a block into a failure.
    auto pending = std::async(std::launch::async, [&] { return readManifest(machine.directoryUrl()); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the read blocked on a FIFO";
    EXPECT_FALSE(pending.get().has_value());

    fs::remove(machine / "manifest.json");
    // A folder at the manifest's name, and a URL that isn't a file URL, give no manifest either.
    fs::create_directory(machine / "manifest.json");
    EXPECT_FALSE(readManifest(machine.directoryUrl()).has_value());
    EXPECT_FALSE(readManifest(plat::machine::Url::parse("https://example.com/x/")).has_value());
}

TEST(BackgroundDirectory, IsTheContainersBackgroundFolder) {
    {
        BackgroundMachine machine;
        auto url = WallpaperBackground::directory();
        ASSERT_TRUE(url.has_value());
        EXPECT_TRUE(url->hasDirectoryPath());
        // The folder is a fixed path under the user's group containers inside the machine root,
        // and its URL is a directory URL.
        EXPECT_EQ(url->fileSystemPath(), machine.root() / "Users/user/Library/Group Containers" /
                                             "ZQ8R2MV6KT.com.orelin.Cantovela" / "wallpaper-background");
    }
    // With machine.json setting the home to null, directory gives nothing.
    cantovela::testing::TempMachineRoot homeless("bgcommon-nohome");
    cantovela::testing::writeText(homeless / "machine.json", R"({"home":null})");
    EXPECT_FALSE(WallpaperBackground::directory().has_value());
}

TEST(BackgroundResolve, NamesOnlyAPlainRegularFile) {
    BackgroundMachine machine;
    cantovela::testing::writeText(machine / "a.png", "x");
    cantovela::testing::writeText(machine / "..png", "x");
    fs::create_symlink("a.png", machine / "link.png");
    fs::create_symlink(machine / "a.png", machine / "absolute-link.png");
    fs::create_directory(machine / "folder.png");
    fs::create_directory(machine / "sub");
    cantovela::testing::writeText(machine / "sub" / "b.png", "x");
    ASSERT_EQ(::mkfifo((machine / "fifo.png").c_str(), 0600), 0);

    // resolvedURL accepts file only as one name of a regular file directly in the folder. ..png
    // passes as an ordinary name. An empty name, dot components, paths with a slash, links (even
    // to a sibling), folders, FIFOs, missing files and a name with an embedded NUL all fail.
    const struct {
        std::string file;
        bool resolves;
    } cases[] = {
        {"a.png", true},
        {"..png", true},
        {"", false},
        {".", false},
        {"..", false},
        {"sub/b.png", false},
        {"a.png/", false},
        {"/a.png", false},
        {"../wallpaper-background/a.png", false},
        {"link.png", false},
        {"absolute-link.png", false},
        {"folder.png", false},
        {"sub", false},
        {"fifo.png", false},
        {"missing.png", false},
        {std::string("a.png\0x", 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const WallpaperBackground entry = cantovela::testing::backgroundEntry(
            c.file, WallpaperBackground::Kind::image, WallpaperBackground::Scaling::fill);
        auto url = entry.resolvedURL(machine.directoryUrl());
        ASSERT_EQ(url.has_value(), c.resolves);
        if (url) {
            EXPECT_TRUE(url->isFile());
            // A resolved URL is a file URL for the folder joined with the name as given.
            EXPECT_EQ(url->fileSystemPath(), machine / c.file);
        }
    }
    // previewFile is never looked at.
    WallpaperBackground video = cantovela::testing::backgroundEntry(
        "missing.mov", WallpaperBackground::Kind::video, WallpaperBackground::Scaling::fill);
    video.previewFile = "a.png";
    // A video whose file is missing doesn't resolve, even though its previewFile names an existing
    // file.
    EXPECT_FALSE(video.resolvedURL(machine.directoryUrl()).has_value());
}

// A link at the background folder leads where it leads on the Mac: a target
// written as a macOS path, as a real path under the root, or relative.
TEST(BackgroundDirectory, ALinkAtTheFolderIsFollowedOnTheMachine) {
    BackgroundMachine machine;
    const fs::path pictures = machine.root() / "Users/user/Pictures/Wallpapers";
    fs::create_directories(pictures);
    cantovela::testing::writeText(pictures / "a.png", "x");
    cantovela::testing::writeText(pictures / "manifest.json",
                                  withDisplay(R"({"kind":"image","file":"a.png","scaling":"fill"})"));
    const WallpaperBackground entry = cantovela::testing::backgroundEntry(
        "a.png", WallpaperBackground::Kind::image, WallpaperBackground::Scaling::fill);
    // A relative link target is taken from the directory that holds the link, so it is computed
    // against the background folder's parent.
    const fs::path relative = fs::relative(pictures, machine.directory().parent_path());
    // The macOS-style absolute target resolves under the machine root, and the second target is
    // the real path on the test host.
    for (const fs::path& target : {fs::path("/Users/user/Pictures/Wallpapers"), pictures, relative}) {
        SCOPED_TRACE(target);
        // The real folder the fixture made is removed so a directory link can take its name.
        fs::remove_all(machine.directory());
        fs::create_directory_symlink(target, machine.directory());
        const auto manifest = readManifest(machine.directoryUrl());
        ASSERT_TRUE(manifest.has_value());
        EXPECT_EQ(manifest->revision, 7u);
        const auto url = entry.resolvedURL(machine.directoryUrl());
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->fileSystemPath(), pictures / "a.png");
    }
}

// displayKey gives the display's UUID as 36 characters of upper-case hex digits and dashes, equal
// to the layout's uuid string.
TEST(BackgroundDisplayKey, IsTheDisplaysUpperCaseUuid) {
    cantovela::testing::TestMachine machine(plat::machine::Layout::standard(2), "bgcommon-displays");
    const auto& first = machine.layout().displays[0].display;
    ASSERT_TRUE(first.id && first.uuid);
    auto key = cantovela::background::displayKey(*first.id);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, first.uuid->string());
    EXPECT_EQ(key->size(), 36u);
    for (char c : *key)
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *key;
    EXPECT_FALSE(cantovela::background::displayKey(0xFFFF'FFF0u).has_value());

    // Once the second display's uuid is removed and the layout written out, that display has no
    // key.
    machine.layout().displays[1].display.uuid.reset();
    machine.write();
    EXPECT_FALSE(cantovela::background::displayKey(*machine.layout().displays[1].display.id).has_value());
}

} // namespace
