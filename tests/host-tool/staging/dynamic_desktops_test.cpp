// Dynamic desktops: the style option, and the descriptor and downloaded HEIC
// behind a dynamic choice, on a simulated Mac laid out by the fixture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/staging/dynamic_desktops.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/encoding.hpp"
#include "platform/files/files.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "support/dynamic_desktop_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_bytes.hpp"

namespace {

namespace dd = cantovela::testing::dynamic;
namespace pl = plat::plist;
namespace st = cantovela::staging;
namespace fs = std::filesystem;
using Appearance = cantovela::background::WallpaperBackground::Appearance;
using plat::machine::Url;

// Code the staging error domain uses for a refusal; both the appearance error and the behavior
// error carry it and differ only in their message.
constexpr std::int64_t kUnsupported = 3;
// Code for a picture that cannot be found or read where the descriptor says it should be, kept
// apart from the refusal code so that the message can tell the user to wait for the download.
constexpr std::int64_t kNotDownloaded = 4;

// Builds the exact text each error must carry. The appearance flag matters only for code 3,
// because code 4 returns its own text first. For example, message(4, true) still gives the
// not-downloaded text.
std::string message(std::int64_t code, bool appearance = false) {
    if (code == kNotDownloaded)
        return "The full dynamic wallpaper is not downloaded. Let System Settings finish loading it, then "
               "refresh Cantovela; the system selection was preserved.";
    if (appearance) return "This dynamic wallpaper appearance is not supported.";
    return "This dynamic wallpaper cannot yet retain its dynamic behavior in Cantovela. Choose a light/dark "
           "wallpaper or a supported image/video; the system selection was preserved.";
}

// The staging's own error with exactly the message and nothing underneath.
void expectError(const plat::Error& error, std::int64_t code, bool appearance = false) {
    EXPECT_EQ(error.domain, st::kBackgroundErrorDomain);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.description, message(code, appearance));
    // A null underlying error means the refusal wraps no lower error, so a file or parse failure
    // met on the way must not show through beneath it.
    EXPECT_EQ(error.underlying, nullptr);
}

using cantovela::testing::bytesOf;

// Binary is the default format; XML is requested only by the cases that check both forms are read.
plat::Bytes plist(pl::Value value, pl::Format format = pl::Format::binary) {
    return cantovela::testing::store::plistBytes(std::move(value), format);
}

// An XML property list {"values": {"style": ...id...}} padded with spaces to
// exactly size bytes.
plat::Bytes paddedStyle(std::string_view id, std::size_t size) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>values</key>"
        "<dict><key>style</key><dict><key>picker</key><dict><key>_0</key><dict><key>id</key>"
        "<string>" +
        std::string(id) + "</string></dict></dict></dict></dict></dict>";
    const std::string tail = "</plist>";
    // The spaces fill the gap so the result is exactly size bytes. The subtraction is unsigned, so
    // size must be at least head plus tail; both callers pass about 64 KiB, far above that.
    std::string text = head + std::string(size - head.size() - tail.size(), ' ') + tail;
    return bytesOf(text);
}

// An XML property list with spaces before its closing tag, to exactly size
// bytes.
plat::Bytes paddedXml(plat::Bytes xml, std::size_t size) {
    const std::string text(xml.begin(), xml.end());
    // The last closing tag is the insertion point, so the spaces go inside the plist element,
    // where XML allows them and the document still parses.
    const std::size_t end = text.rfind("</plist>");
    // With no closing tag, or bytes already over the target, the input comes back unchanged, so
    // the result is exactly size bytes only in the other case.
    if (end == std::string::npos || xml.size() > size) return xml;
    // Inserting size minus the current length makes the total come out exactly. For example, 65000
    // bytes padded to 65536 gain 536 spaces.
    xml.insert(xml.begin() + static_cast<long>(end), size - xml.size(), ' ');
    return xml;
}

// dynamicStyle reads the option bytes along the path values, style, picker, _0, id. Missing bytes,
// empty bytes or a values dictionary without a style mean automatic. Any other shape or id gives
// the appearance error.
TEST(DynamicStyle, ReadsTheStyleIdOrRefusesTheOption) {
    // Each helper nests one level deeper, so each refusal case below breaks exactly one step of
    // the values, style, picker, _0, id path.
    const auto values = [](pl::Dictionary v, pl::Format format = pl::Format::binary) {
        return plist(pl::Value(pl::Dictionary{{"values", pl::Value(std::move(v))}}), format);
    };
    const auto withStyle = [&](pl::Value style) {
        return values(pl::Dictionary{{"style", std::move(style)}});
    };
    const auto withPicker = [&](pl::Value picker) {
        return withStyle(pl::Value(pl::Dictionary{{"picker", std::move(picker)}}));
    };
    // The table pairs each input with its outcome, and the cases are read in order.
    const struct {
        const char* name;
        std::optional<plat::Bytes> options;
        // The boundary pair at 65536 and 65537 bytes shows that the size limit includes 65536. The
        // id match is exact, so "Dark" is refused.
        std::optional<Appearance> expected; // nothing: the appearance error
    } cases[] = {
        {"absent", std::nullopt, Appearance::automatic},
        {"empty", plat::Bytes{}, Appearance::automatic},
        {"values without style", values({}), Appearance::automatic},
        {"values with a placement only", cantovela::testing::store::optionValues("fit"), Appearance::automatic},
        {"dark", dd::styleOptions("dark"), Appearance::dark},
        {"light", dd::styleOptions("light"), Appearance::light},
        {"automatic", dd::styleOptions("automatic"), Appearance::automatic},
        {"dark in XML", dd::styleOptions("dark", pl::Format::xml), Appearance::dark},
        {"exactly 65536 bytes", paddedStyle("light", 65536), Appearance::light},
        {"65537 bytes", paddedStyle("light", 65537), std::nullopt},
        {"capital Dark", dd::styleOptions("Dark"), std::nullopt},
        {"empty id", dd::styleOptions(""), std::nullopt},
        {"other id", dd::styleOptions("sepia"), std::nullopt},
        {"no values", plist(pl::Value(pl::Dictionary{{"style", pl::Value("dark")}})), std::nullopt},
        {"values not a dictionary", plist(pl::Value(pl::Dictionary{{"values", pl::Value("x")}})), std::nullopt},
        {"style not a dictionary", withStyle(pl::Value("dark")), std::nullopt},
        {"style without picker", withStyle(pl::Value(pl::Dictionary{})), std::nullopt},
        {"picker not a dictionary", withPicker(pl::Value(pl::Array{})), std::nullopt},
        {"picker without _0", withPicker(pl::Value(pl::Dictionary{{"_1", pl::Value(pl::Dictionary{})}})),
         std::nullopt},
        {"id not a string",
         withPicker(pl::Value(pl::Dictionary{{"_0", pl::Value(pl::Dictionary{{"id", pl::Value(2)}})}})),
         std::nullopt},
        {"an array", plist(pl::Value(pl::Array{pl::Value("dark")})), std::nullopt},
        {"not a property list", bytesOf("{\"values\": {}}"), std::nullopt},
        {"truncated", [] {
             // Halving a binary plist cuts off the trailer at its end, so the bytes no longer
             // parse.
             plat::Bytes b = dd::styleOptions("dark");
             b.resize(b.size() / 2);
             return b;
         }(),
         std::nullopt},
    };
    // SCOPED_TRACE labels each failure with the case name. An ASSERT inside the loop ends the
    // whole test at the first bad case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto style = st::dynamicStyle(c.options);
        if (c.expected) {
            ASSERT_TRUE(style) << style.error().debugDescription();
            EXPECT_EQ(*style, *c.expected);
        } else {
            ASSERT_FALSE(style);
            // Every refused style carries the appearance wording, not the behavior wording.
            expectError(style.error(), kUnsupported, true);
        }
    }
}

// Each public constructor is checked against the same domain, code, message and null-underlying
// rule as the errors produced by resolving.
TEST(DynamicDesktopErrors, CarryTheDomainCodeAndMessageOnly) {
    expectError(st::dynamicAppearanceError(), kUnsupported, true);
    expectError(st::dynamicBehaviorError(), kUnsupported);
    expectError(st::dynamicNotDownloadedError(), kNotDownloaded);
}

// A simulated Mac with the HEICs made once for the whole suite.
class DynamicDesktop : public ::testing::Test {
  public:
    // Every picture kind is made once, before the first test of the suite, and shared by all
    // tests, instead of being built again for each one.
    static void SetUpTestSuite() {
        for (dd::Picture kind :
             {dd::Picture::lightDark, dd::Picture::swapped, dd::Picture::solar, dd::Picture::timeOfDay,
              dd::Picture::threeImages, dd::Picture::sameImage, dd::Picture::darkPastEnd,
              dd::Picture::noAppearance, dd::Picture::noXmp, dd::Picture::oneImage})
            pictures()[static_cast<int>(kind)] = dd::picture(kind);
    }
    // A function-local static keyed by the enum's int value, so the pictures live for the whole
    // run.
    static std::map<int, plat::Bytes>& pictures() {
        static std::map<int, plat::Bytes> made;
        return made;
    }
    // operator[] inserts empty bytes for a kind that was never made, so an unbuilt kind reads as
    // empty rather than failing.
    static const plat::Bytes& heic(dd::Picture kind) { return pictures()[static_cast<int>(kind)]; }

    void SetUp() override {
        // Empty light/dark bytes are taken to mean that the HEIC could not be encoded, so every
        // test of this fixture is skipped rather than failed.
        if (heic(dd::Picture::lightDark).empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    }

    // A descriptor "Sonoma" of these bytes and the light/dark picture.
    static void withDescriptorBytes(const plat::Bytes& bytes) {
        // An ASSERT here returns only from this helper. The case loop therefore checks
        // HasFatalFailure before going on.
        ASSERT_TRUE(dd::installDescriptor("Sonoma", bytes));
        ASSERT_TRUE(dd::installPicture("Sonoma", heic(dd::Picture::lightDark)));
    }

    // The usual pair: descriptor "Sonoma" and its light/dark picture.
    void installValid(std::string_view name = "Sonoma") {
        // The descriptor is named after the picture, so its mobileAssetID leads to the picture
        // installed next to it.
        auto descriptor = dd::installDescriptor(name, dd::descriptor(name));
        ASSERT_TRUE(descriptor) << descriptor.error().debugDescription();
        auto picture = dd::installPicture(name, heic(dd::Picture::lightDark));
        ASSERT_TRUE(picture) << picture.error().debugDescription();
    }

    // The expected result is given in the Mac's own path form under the home, not as the temporary
    // directory's real path. For example, "Sonoma" gives the home path followed by
    // /Library/Application Support/com.apple.mobileAssetDesktop/Sonoma.heic.
    static Url expectedPicture(std::string_view id) {
        return Url::fromFileSystemPath(dd::homeMacPath() +
                                       "/Library/Application Support/com.apple.mobileAssetDesktop/" +
                                       std::string(id) + ".heic");
    }

  protected:
    // The temporary directory that stands in for the Mac's root. Absolute macOS paths such as
    // /System/Library/Desktop Pictures are laid out beneath it.
    cantovela::testing::TempMachineRoot machine_{"dynamic"};
};

// One case: what to lay out, the choice, and the outcome (0 for the picture).
struct DynamicCase {
    // Shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Lays out files for the case; it may stop early through a fatal ASSERT.
    std::function<void(DynamicDesktop&)> setUp;
    // Builds the wallpaper choice that is passed to the resolver.
    std::function<pl::Dictionary()> choice;
    // 0 expects the Sonoma picture URL; any other value is the error code expected.
    std::int64_t code;
};

// Each case starts from an empty machine, lays out a descriptor and a picture, and resolves one
// choice. Most cases break a single rule of the configuration, the descriptor's place, its fields
// or the picture.
TEST_F(DynamicDesktop, VetsTheChoiceDescriptorAndPicture) {
    const auto sonoma = [] { return dd::choice("Sonoma"); };
    // Returns a factory rather than a dictionary, so each case builds a fresh choice around its
    // configuration bytes under the dynamic provider.
    const auto choiceOf = [](plat::Bytes configuration) {
        return [configuration] {
            return cantovela::testing::store::choice(std::string(dd::kProvider), configuration);
        };
    };
    // Wraps a hand-made configuration dictionary in binary plist bytes, for the cases that break
    // its shape directly.
    const auto configOf = [](pl::Dictionary d) { return plist(pl::Value(std::move(d))); };
    // A url entry holding only a relative string, which is the shape the valid configuration uses.
    const auto urlDict = [](std::string text) {
        return pl::Value(pl::Dictionary{{"relative", pl::Value(std::move(text))}});
    };
    const std::string sonomaURL = dd::descriptorURLText("Sonoma");
    const auto valid = [](DynamicDesktop& t) { t.installValid(); };
    // Installs caller-chosen descriptor bytes next to a valid light/dark picture, so only the
    // descriptor can cause the outcome.
    const auto withDescriptor = [](plat::Bytes bytes) {
        return [bytes](DynamicDesktop& t) {
            ASSERT_TRUE(dd::installDescriptor("Sonoma", bytes));
            ASSERT_TRUE(dd::installPicture("Sonoma", t.heic(dd::Picture::lightDark)));
        };
    };
    // Installs a valid descriptor with a chosen picture kind, so only the picture can cause the
    // outcome.
    const auto withPicture = [](dd::Picture kind) {
        return [kind](DynamicDesktop& t) {
            ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
            ASSERT_TRUE(dd::installPicture("Sonoma", t.heic(kind)));
        };
    };
    // Starts from the default descriptor fields and applies one change, so each case differs from
    // the valid descriptor in a single field.
    const auto field = [](auto change) {
        dd::DescriptorFields fields;
        change(fields);
        return dd::descriptor("Sonoma", fields);
    };

    // The cases are grouped by what they break: configuration, location, descriptor, then picture.
    // "Sub/.." is accepted because it leads back into the folder, while a path that ends above the
    // folder is refused. The extension match is exact, so capitals are refused.
    const std::vector<DynamicCase> cases = {
        {"light/dark pair", valid, sonoma, 0},
        {"light and dark swapped", withPicture(dd::Picture::swapped), sonoma, 0},
        {"XML configuration", valid, [] { return dd::choice("Sonoma", pl::Format::xml); }, 0},
        {"binary descriptor", withDescriptor(dd::descriptor("Sonoma", {}, pl::Format::binary)), sonoma, 0},
        {"descriptor path with dot-dot inside the folder", valid,
         choiceOf(dd::configuration(
             dd::descriptorURLText("Sonoma", "/System/Library/Desktop Pictures/Sub/.."))),
         0},
        // The configuration.
        {"empty choice", valid, [] { return pl::Dictionary{}; }, kUnsupported},
        {"no configuration", valid, [] { return pl::Dictionary{{"Provider", pl::Value(dd::kProvider)}}; },
         kUnsupported},
        {"configuration not data", valid,
         [&] { return pl::Dictionary{{"Configuration", pl::Value(sonomaURL)}}; }, kUnsupported},
        {"configuration not a property list", valid, choiceOf(bytesOf("not a plist")), kUnsupported},
        {"configuration over 65536 bytes", valid,
         choiceOf(configOf(pl::Dictionary{{"type", pl::Value("systemDesktopPicture")},
                                          {"url", urlDict(sonomaURL + std::string(70000, 'x'))}})),
         kUnsupported},
        {"third configuration key", valid,
         choiceOf(configOf(pl::Dictionary{{"type", pl::Value("systemDesktopPicture")},
                                          {"url", urlDict(sonomaURL)},
                                          {"extra", pl::Value(1)}})),
         kUnsupported},
        {"url with a second key", valid,
         choiceOf(configOf(pl::Dictionary{
             {"type", pl::Value("systemDesktopPicture")},
             {"url", pl::Value(pl::Dictionary{{"relative", pl::Value(sonomaURL)}, {"base", pl::Value("")}})}})),
         kUnsupported},
        {"type imageFile", valid, choiceOf(cantovela::testing::store::imageConfiguration("imageFile", sonomaURL)),
         kUnsupported},
        {"relative not a string", valid,
         choiceOf(configOf(pl::Dictionary{{"type", pl::Value("systemDesktopPicture")},
                                          {"url", pl::Value(pl::Dictionary{{"relative", pl::Value(7)}})}})),
         kUnsupported},
        {"not a file URL", valid,
         choiceOf(dd::configuration("https://example.com/System/Library/Desktop%20Pictures/Sonoma.madesktop")),
         kUnsupported},
        {"bare path", valid, choiceOf(dd::configuration("/System/Library/Desktop Pictures/Sonoma.madesktop")),
         kUnsupported},
        {"other extension", valid, choiceOf(dd::configuration("file:///System/Library/Desktop%20Pictures/Sonoma.heic")),
         kUnsupported},
        {"extension in capitals", valid,
         choiceOf(dd::configuration("file:///System/Library/Desktop%20Pictures/Sonoma.MADESKTOP")), kUnsupported},
        // Where the descriptor lies.
        {"descriptor outside the folder",
         [](DynamicDesktop& t) {
             // The valid pair is installed too, so the refusal comes from where the URL points,
             // not from a missing descriptor.
             t.installValid();
             // A valid descriptor placed outside the system Desktop Pictures folder, which the
             // configuration then names.
             auto place = plat::machine::resolve("/Library/Desktop Pictures/Sonoma.madesktop");
             ASSERT_TRUE(dd::writeFile(place, dd::descriptor("Sonoma")));
         },
         choiceOf(dd::configuration(dd::descriptorURLText("Sonoma", "/Library/Desktop Pictures"))), kUnsupported},
        {"descriptor in a subfolder",
         [](DynamicDesktop& t) {
             // Only files sitting directly in the folder are accepted; a valid descriptor one
             // level down is refused.
             t.installValid();
             ASSERT_TRUE(dd::writeFile(
                 plat::machine::resolve("/System/Library/Desktop Pictures/Sub/Sonoma.madesktop"),
                 dd::descriptor("Sonoma")));
         },
         choiceOf(dd::configuration(dd::descriptorURLText("Sonoma", "/System/Library/Desktop Pictures/Sub"))),
         kUnsupported},
        {"dot-dot leading out of the folder", valid,
         choiceOf(dd::configuration(
             dd::descriptorURLText("Sonoma", "/System/Library/Desktop Pictures/../Desktop Pictures/.."))),
         kUnsupported},
        // The descriptor.
        {"descriptor missing", [](DynamicDesktop& t) { ASSERT_TRUE(dd::installPicture("Sonoma", t.heic(dd::Picture::lightDark))); },
         sonoma, kUnsupported},
        {"descriptor not a property list", withDescriptor(bytesOf("isDynamic = 1;")), sonoma, kUnsupported},
        {"descriptor an array", withDescriptor(plist(pl::Value(pl::Array{}), pl::Format::xml)), sonoma,
         kUnsupported},
        {"not dynamic", withDescriptor(field([](auto& f) { f.isDynamic = pl::Value(false); })), sonoma,
         kUnsupported},
        {"isDynamic missing", withDescriptor(field([](auto& f) { f.isDynamic.reset(); })), sonoma, kUnsupported},
        {"isDynamic an integer", withDescriptor(field([](auto& f) { f.isDynamic = pl::Value(1); })), sonoma,
         kUnsupported},
        {"isDynamic a string", withDescriptor(field([](auto& f) { f.isDynamic = pl::Value("true"); })), sonoma,
         kUnsupported},
        {"solar", withDescriptor(field([](auto& f) { f.isSolar = pl::Value(true); })), sonoma, kUnsupported},
        {"isSolar missing", withDescriptor(field([](auto& f) { f.isSolar.reset(); })), sonoma, kUnsupported},
        {"mobileAssetID missing", withDescriptor(field([](auto& f) { f.nameAsID = false; })), sonoma,
         kUnsupported},
        {"mobileAssetID another name",
         [](DynamicDesktop& t) {
             // The picture for "Ventura" exists, so the refusal shows that the mobileAssetID must
             // equal the descriptor's own name, not merely name some picture that exists.
             ASSERT_TRUE(dd::installDescriptor("Sonoma", [] {
                 dd::DescriptorFields f;
                 f.mobileAssetID = pl::Value("Ventura");
                 return dd::descriptor("Sonoma", f);
             }()));
             ASSERT_TRUE(dd::installPicture("Ventura", t.heic(dd::Picture::lightDark)));
         },
         sonoma, kUnsupported},
        {"mobileAssetID with a slash",
         [](DynamicDesktop& t) {
             dd::DescriptorFields f;
             // An id holding a path step, with a real picture placed where that step would lead,
             // so refusing cannot be blamed on a missing file.
             f.mobileAssetID = pl::Value("../Sonoma");
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma", f)));
             // The file where "../Sonoma" would land if it were joined onto the asset folder.
             ASSERT_TRUE(dd::writeFile(plat::machine::resolve("~/Library/Application Support/Sonoma.heic"),
                                       t.heic(dd::Picture::lightDark)));
         },
         sonoma, kUnsupported},
        {"mobileAssetID empty", withDescriptor(field([](auto& f) { f.mobileAssetID = pl::Value(""); })), sonoma,
         kUnsupported},
        {"mobileAssetID dot-dot",
         [](DynamicDesktop& t) {
             // A descriptor and picture both named "..", so every file exists and only the name
             // itself can cause the refusal.
             ASSERT_TRUE(dd::installDescriptor("..", dd::descriptor("..")));
             ASSERT_TRUE(dd::installPicture("..", t.heic(dd::Picture::lightDark)));
         },
         [] { return dd::choice(".."); }, kUnsupported},
        {"descriptor is a folder",
         [](DynamicDesktop& t) {
             // A directory where the descriptor file should be; it is refused as unsupported, not
             // as missing.
             auto place = dd::descriptorPath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(*place));
             ASSERT_TRUE(dd::installPicture("Sonoma", t.heic(dd::Picture::lightDark)));
         },
         sonoma, kUnsupported},
        {"descriptor is a FIFO",
         [](DynamicDesktop& t) {
             auto place = dd::descriptorPath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(place->parent_path()));
             // No writer ever opens this FIFO, so the case completes only if the descriptor is
             // refused without waiting on a read from it.
             ASSERT_EQ(::mkfifo(place->c_str(), 0644), 0);
             ASSERT_TRUE(dd::installPicture("Sonoma", t.heic(dd::Picture::lightDark)));
         },
         sonoma, kUnsupported},
        {"descriptor of exactly 65536 bytes",
         [](DynamicDesktop&) { DynamicDesktop::withDescriptorBytes(paddedXml(dd::descriptor("Sonoma"), 65536)); },
         sonoma, 0},
        {"descriptor of 65537 bytes",
         [](DynamicDesktop&) { DynamicDesktop::withDescriptorBytes(paddedXml(dd::descriptor("Sonoma"), 65537)); },
         sonoma, kUnsupported},
        // The picture.
        {"picture missing", [](DynamicDesktop&) { ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma"))); },
         sonoma, kNotDownloaded},
        {"picture is a folder",
         [](DynamicDesktop&) {
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             auto place = dd::picturePath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(*place));
         },
         sonoma, kNotDownloaded},
        {"picture is a FIFO",
         [](DynamicDesktop&) {
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             auto place = dd::picturePath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(place->parent_path()));
             ASSERT_EQ(::mkfifo(place->c_str(), 0644), 0);
         },
         sonoma, kNotDownloaded},
        {"picture a dangling link",
         [](DynamicDesktop&) {
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             auto place = dd::picturePath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(place->parent_path()));
             // The link target does not exist under the simulated root, so the link dangles.
             ASSERT_EQ(::symlink("/Library/Nowhere/Sonoma.heic", place->c_str()), 0);
         },
         sonoma, kNotDownloaded},
        {"picture a link with a macOS target",
         [](DynamicDesktop& t) {
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             // The target is written under the simulated root at a macOS absolute path, which the
             // link names as it would on the Mac.
             ASSERT_TRUE(dd::writeFile(plat::machine::resolve("/Library/Assets/Sonoma.heic"),
                                       t.heic(dd::Picture::lightDark)));
             auto place = dd::picturePath("Sonoma");
             ASSERT_TRUE(place);
             ASSERT_TRUE(plat::files::createDirectory(place->parent_path()));
             // The link is followed, yet the expected result is still the link's own path in the
             // asset folder, not its target.
             ASSERT_EQ(::symlink("/Library/Assets/Sonoma.heic", place->c_str()), 0);
         },
         sonoma, 0},
        {"three images", withPicture(dd::Picture::threeImages), sonoma, kUnsupported},
        {"one image", withPicture(dd::Picture::oneImage), sonoma, kUnsupported},
        {"solar tag", withPicture(dd::Picture::solar), sonoma, kUnsupported},
        {"h24 tag", withPicture(dd::Picture::timeOfDay), sonoma, kUnsupported},
        {"light equal to dark", withPicture(dd::Picture::sameImage), sonoma, kUnsupported},
        {"dark index past the end", withPicture(dd::Picture::darkPastEnd), sonoma, kUnsupported},
        {"no apr tag", withPicture(dd::Picture::noAppearance), sonoma, kUnsupported},
        {"no XMP", withPicture(dd::Picture::noXmp), sonoma, kUnsupported},
        {"picture not an image",
         [](DynamicDesktop&) {
             // Bytes that exist but decode as no image are a refusal, not a download still to
             // come.
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             ASSERT_TRUE(dd::installPicture("Sonoma", bytesOf("not a picture")));
         },
         sonoma, kUnsupported},
        {"picture empty",
         [](DynamicDesktop&) {
             ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
             // An empty file also counts as present but unreadable, so it gives code 3, not code
             // 4.
             ASSERT_TRUE(dd::installPicture("Sonoma", plat::Bytes{}));
         },
         sonoma, kUnsupported},
    };
    for (const DynamicCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Failures of the wipe are ignored; a leftover file would surface as a wrong outcome in
        // the case itself.
        std::error_code ignored;
        // The root is wiped and rebuilt before each case, so files from earlier cases never affect
        // a later one.
        fs::remove_all(machine_.path(), ignored);
        fs::create_directories(machine_.path(), ignored);
        c.setUp(*this);
        // ASSERTs inside the setUp lambdas return only from the lambda, so a failed layout is
        // caught here before resolving on a half-built machine.
        if (HasFatalFailure()) return;
        // The resolver takes the choice, the home URL and the Desktop Pictures folder URL, and
        // returns either the picture URL or an error.
        const auto found = st::resolveDynamicDesktop(c.choice(), dd::homeURL(), dd::desktopPicturesURL());
        if (c.code == 0) {
            ASSERT_TRUE(found) << found.error().debugDescription();
            EXPECT_EQ(*found, expectedPicture("Sonoma"));
        } else {
            ASSERT_FALSE(found);
            expectError(found.error(), c.code);
        }
    }
}

// The home and the folder may each be given as the Mac's path or as the real temporary path. The
// form of the home decides the form of the result.
TEST_F(DynamicDesktop, TakesTheHomeAndFolderInEitherForm) {
    installValid();
    // The folder as its real location under the temporary root, which still resolves to the
    // Mac-form picture URL.
    const Url realFolder = Url::fromFileSystemPath(machine_.path() / "System/Library/Desktop Pictures", true);
    // The same folder given without the trailing slash, which must match just as well.
    const Url plainFolder = Url::fromFileSystemPath(std::string(dd::kDescriptorFolder));
    const struct {
        const char* name;
        Url home;
        Url folder;
        Url expected;
    } cases[] = {
        {"macOS paths", dd::homeURL(), dd::desktopPicturesURL(), expectedPicture("Sonoma")},
        {"folder without trailing slash", dd::homeURL(), plainFolder, expectedPicture("Sonoma")},
        {"real home", dd::homeURL(true), dd::desktopPicturesURL(),
         Url::fromFileSystemPath(*dd::picturePath("Sonoma"))},
        {"real folder", dd::homeURL(), realFolder, expectedPicture("Sonoma")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = st::resolveDynamicDesktop(dd::choice("Sonoma"), c.home, c.folder);
        ASSERT_TRUE(found) << found.error().debugDescription();
        EXPECT_EQ(*found, c.expected);
    }
    // A home that names no place finds no picture.
    const auto nowhere = st::resolveDynamicDesktop(dd::choice("Sonoma"), Url::parse("https://example.com/"),
                                                   dd::desktopPicturesURL());
    ASSERT_FALSE(nowhere);
    expectError(nowhere.error(), kNotDownloaded);
}

// A descriptor far larger than memory is refused from its size, unread: a
// sparse 64 GiB file would take minutes and all memory to read.
TEST_F(DynamicDesktop, RefusesAnOversizedDescriptorUnread) {
    installValid();
    const auto place = dd::descriptorPath("Sonoma");
    ASSERT_TRUE(place);
    // off_t{64} << 30 is 68719476736 bytes. truncate grows the valid descriptor into a sparse file
    // of that size without writing its data.
    ASSERT_EQ(::truncate(place->c_str(), off_t{64} << 30), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto found =
        st::resolveDynamicDesktop(dd::choice("Sonoma"), dd::homeURL(), dd::desktopPicturesURL());
    ASSERT_FALSE(found);
    expectError(found.error(), kUnsupported);
    // The five-second bound checks that the refusal comes from the file's size alone, not from
    // reading the whole file.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A picture in a protected folder is not readable without access: not
// downloaded, as far as this process can tell; with access it is found.
TEST_F(DynamicDesktop, PictureInAProtectedFolderNeedsAccess) {
    installValid();
    const std::string folder =
        dd::homeMacPath() + "/Library/Application Support/com.apple.mobileAssetDesktop";
    // machine.json marks the asset folder as protected for this simulated machine, so reads there
    // fail until access is started.
    ASSERT_TRUE(plat::files::writeFileAtomically(machine_.path() / "machine.json",
                                                 "{\"protectedFolders\": [\"" + folder + "\"]}"));
    const auto refused =
        st::resolveDynamicDesktop(dd::choice("Sonoma"), dd::homeURL(), dd::desktopPicturesURL());
    ASSERT_FALSE(refused);
    // A protected picture reads as not downloaded, the same as a missing one.
    expectError(refused.error(), kNotDownloaded);

    auto realFolder = plat::machine::resolve(folder);
    ASSERT_TRUE(realFolder);
    // Access to the real folder is held in a local until the test ends, and the same resolve call
    // then succeeds.
    auto access = plat::files::ScopedAccess::start(*realFolder);
    ASSERT_TRUE(access);
    const auto found =
        st::resolveDynamicDesktop(dd::choice("Sonoma"), dd::homeURL(), dd::desktopPicturesURL());
    ASSERT_TRUE(found) << found.error().debugDescription();
    EXPECT_EQ(*found, expectedPicture("Sonoma"));
}

// The pure steps agree with the whole road on the fixture's pictures.
TEST_F(DynamicDesktop, LightDarkPictureTestReadsCountAndTags) {
    // isLightDarkPicture takes the image count and the metadata of image 0. Of the fixture's
    // kinds, only the plain pair and the swapped pair pass.
    const struct {
        dd::Picture kind;
        bool lightDark;
    } cases[] = {
        {dd::Picture::lightDark, true},    {dd::Picture::swapped, true},
        {dd::Picture::solar, false},       {dd::Picture::timeOfDay, false},
        {dd::Picture::threeImages, false}, {dd::Picture::sameImage, false},
        {dd::Picture::darkPastEnd, false}, {dd::Picture::noAppearance, false},
        {dd::Picture::noXmp, false},       {dd::Picture::oneImage, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Each picture is opened from its bytes as an image source to get the count and metadata
        // that the check needs.
        auto source = plat::ImageSource::createWithData(heic(c.kind));
        ASSERT_TRUE(source) << source.error().debugDescription();
        EXPECT_EQ(st::isLightDarkPicture((*source)->count(), (*source)->metadata(0)), c.lightDark);
    }
    // A count of two is not enough without metadata, so an image lacking it is never taken as a
    // light/dark pair.
    EXPECT_FALSE(st::isLightDarkPicture(2, std::nullopt));
}

// The store walk hands over the choice and the option values as the store
// holds them: the dynamic road reads both.
TEST_F(DynamicDesktop, ReadsTheChoiceAndStyleTheStoreWalkFinds) {
    // Installs the descriptor and picture for "Sonoma" in one step, as the store walk would find
    // them.
    auto installed = dd::installDynamicDesktop("Sonoma");
    ASSERT_TRUE(installed) << installed.error().debugDescription();
    const std::string display = "0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44";
    cantovela::testing::WallpaperStore store;
    // The display entry carries a dark style, while the all-Spaces entry carries the same picture
    // with no style.
    store.display(display, cantovela::testing::store::entry(dd::slot("Sonoma", "dark")))
        .allSpacesAndDisplays(cantovela::testing::store::entry(dd::slot("Sonoma")));

    // The store walk chooses the display's entry, and the choice it returns resolves to the same
    // picture as a choice built by hand.
    const auto choice = st::currentChoice(store.dictionary(), display);
    ASSERT_TRUE(choice);
    const auto found = st::resolveDynamicDesktop(*choice, dd::homeURL(), dd::desktopPicturesURL());
    ASSERT_TRUE(found) << found.error().debugDescription();
    EXPECT_EQ(*found, expectedPicture("Sonoma"));

    // Follows entry, then Content, then EncodedOptionValues. Any missing step or non-data value
    // gives nullopt, which dynamicStyle treats as automatic.
    const auto optionValuesOf = [&](std::string_view key) -> std::optional<plat::Bytes> {
        const auto entry = st::desktopEntry(store.dictionary(), key);
        const pl::Value* content = entry ? entry->find("Content") : nullptr;
        const pl::Value* options = content ? content->find("EncodedOptionValues") : nullptr;
        if (!options || !options->asData()) return std::nullopt;
        return *options->asData();
    };
    const auto dark = st::dynamicStyle(optionValuesOf(display));
    ASSERT_TRUE(dark);
    EXPECT_EQ(*dark, Appearance::dark);
    // Another display falls back to the all-Spaces entry, which has no style.
    const auto automatic = st::dynamicStyle(optionValuesOf("37D8832A-2D66-02CA-B9F7-8F30A301B230"));
    ASSERT_TRUE(automatic);
    EXPECT_EQ(*automatic, Appearance::automatic);
}

} // namespace
