// The store walk over store snapshots made by the store builder, with real
// pictures in a simulated Mac; source identities and their canonical text;
// the header-only image probe.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host-tool/staging/source_identity.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/image_probe.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/plist/plist.hpp"
#include "support/bmp_writer.hpp"
#include "support/machine_root.hpp"
#include "support/temp_dir.hpp"
#include "support/text_bytes.hpp"
#include "support/wallpaper_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace st = cantovela::staging;
namespace sb = cantovela::testing::store;
using cantovela::testing::TestMachine;
using cantovela::testing::WallpaperStore;
using plat::machine::Url;
using st::Scaling;

// Display key that the place tests look up with currentChoice and desktopEntry, and that
// DesktopImage options are not tied to.
constexpr std::string_view kDisplay = "0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44";
// A second display key, used only to sit a malformed value beside a good entry under "Displays".
constexpr std::string_view kOther = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
constexpr std::string_view kPictures = "/Users/user/Pictures";
// Listed as a protected folder by layout(); a file under it is found by stat but opens only while
// a ScopedAccess on this folder is alive.
constexpr std::string_view kProtected = "/Users/user/Library/Containers/com.apple.wallpaper.agent/Data";

// Encodes a 2x2 premultiplied RGBA image whose 16 bytes (4 pixels times 4 bytes) are all 0xff; an
// empty result means making or encoding failed, which HeadersOfEveryDecodedFormat catches with
// ASSERT_FALSE(png.empty()).
plat::Bytes pngBytes() {
    auto image =
        plat::Image::make(2, 2, plat::PixelFormat::rgba8Premultiplied, std::vector<std::uint8_t>(16, 0xff));
    if (!image) return {};
    auto png = plat::pngData(**image);
    return png ? std::move(*png) : plat::Bytes{};
}

// The first bytes of a HEIC file: an "ftyp" box with brand "heic".
plat::Bytes heicHeader() {
    plat::Bytes b = {0,   0,   0,   0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',  0,   0,   0,   0,
                     'm', 'i', 'f', '1',  'h', 'e', 'i', 'c', 0,   0,   0,   0x21, 'm', 'e', 't', 'a'};
    return b;
}

// Header bytes only, with no picture data after them; ChoiceFileURL expects a file holding just
// this to count as an image, so the check looks at headers rather than decoding.
plat::Bytes jpegHeader() {
    return {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
}

using cantovela::testing::bytesOf;

// Records a non-fatal failure when the bytes do not read as a property list and returns a default
// Value, so the calling test runs on and fails on its own comparisons.
pl::Value parse(const plat::Bytes& bytes) {
    auto value = pl::read(bytes);
    EXPECT_TRUE(value.ok());
    return value ? *value : pl::Value();
}

// The provider of a choice, for comparisons.
std::string providerOf(const std::optional<pl::Dictionary>& choice) {
    if (!choice) return "<none>";
    const pl::Value* provider = choice->find("Provider");
    return provider && provider->asString() ? *provider->asString() : "<no provider>";
}

// A machine with one screen and a protected container, and helpers that
// place files at macOS paths.
class StoreWalk : public ::testing::Test {
  protected:
    // machine_ is built in the initializer from layout(), before any test body calls real() or
    // put().
    StoreWalk() : machine_(layout()) {}

    static plat::machine::Layout layout() {
        // One display, so screen() and the layout's front display are the same one.
        auto l = plat::machine::Layout::standard(1);
        l.protectedFolders = {std::string(kProtected)};
        return l;
    }

    // Turns a macOS path into its host path; on failure it records a non-fatal failure and gives
    // an empty path, so later file calls fail rather than the test stopping here.
    fs::path real(std::string_view macPath) {
        auto path = plat::machine::resolve(macPath);
        EXPECT_TRUE(path.ok());
        return path ? *path : fs::path();
    }

    // Writes bytes at a macOS path (folders made) and gives its file URL.
    Url put(std::string_view macPath, const plat::Bytes& bytes) {
        // Parent folders are made first because open with O_CREAT does not create them; O_TRUNC
        // lets a second put at the same path replace the contents.
        const fs::path path = real(macPath);
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(
            plat::writeAll(
                plat::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)).get(),
                bytes.data(), bytes.size())
                .ok());
        // The URL is built from the macOS path, not the host path, so it compares equal with URLs
        // the walk produces from store contents.
        return Url::fromFileSystemPath(std::string(macPath));
    }

    Url picture(std::string_view name) {
        // Every picture is the same small PNG; only its name and place differ.
        return put(std::string(kPictures) + "/" + std::string(name), pngBytes());
    }

    // A macOS link at linkPath pointing at the macOS path target.
    void link(std::string_view target, std::string_view linkPath) {
        // The link's text is the macOS target string as given, not a host path, and the link
        // itself is placed at the host path of linkPath.
        const fs::path path = real(linkPath);
        fs::create_directories(path.parent_path());
        fs::create_symlink(std::string(target), path);
    }

    // The first display of the one-screen layout, used to set and read the desktop image.
    const plat::machine::Display& screen() const { return machine_.layout().displays.front().display; }

    TestMachine machine_;
};

// ---- Choice and slot value in force ----------------------------------------

TEST(StoreWalkPlaces, ChoiceAndSlotValueInForceFollowTheStoreOrder) {
    // Three slots with distinct providers, so the provider of the result shows which layer of the
    // store it came from.
    const auto a = sb::slot("com.example.a");
    const auto b = sb::slot("com.example.b");
    const auto c = sb::slot("com.example.c");
    // Desktop is a string while Linked is a valid slot b; the case using it expects c, so a wrong
    // Desktop does not fall through to Linked.
    pl::Dictionary notADictionary{{"Desktop", pl::Value("text")}, {"Linked", pl::Value(b)}};

    // choice is what currentChoice gives; slotValue is what firstChoice finds inside
    // desktopEntry's result, which may differ when a slot has no usable choice.
    struct Case {
        const char* name;
        WallpaperStore store;
        const char* choice;    // provider of currentChoice, "<none>" when absent
        const char* slotValue; // provider of desktopEntry's first choice
    };
    std::vector<Case> cases;
    {
        WallpaperStore s;
        // The display's own entry beats both AllSpacesAndDisplays and SystemDefault.
        s.display(std::string(kDisplay), sb::entry(a))
            .allSpacesAndDisplays(sb::entry(b))
            .systemDefault(sb::entry(c));
        cases.push_back({"own display entry first", s, "com.example.a", "com.example.a"});
    }
    {
        WallpaperStore s;
        // One non-dictionary value under "Displays" makes the walk skip Displays entirely, even
        // for kDisplay whose own entry is good, so b wins.
        s.set("Displays", pl::Value(pl::Dictionary{{std::string(kDisplay), pl::Value(sb::entry(a))},
                                                   {std::string(kOther), pl::Value("broken")}}))
            .allSpacesAndDisplays(sb::entry(b));
        cases.push_back(
            {"one malformed display value ignores Displays for all", s, "com.example.b", "com.example.b"});
    }
    {
        WallpaperStore s;
        // An array in place of the Desktop slot sends both lookups on to AllSpacesAndDisplays.
        s.display(std::string(kDisplay), pl::Dictionary{{"Desktop", pl::Value(pl::Array{})}})
            .allSpacesAndDisplays(sb::entry(b));
        cases.push_back(
            {"Desktop not a dictionary falls back for both", s, "com.example.b", "com.example.b"});
    }
    {
        WallpaperStore s;
        s.display(std::string(kDisplay), notADictionary).allSpacesAndDisplays(sb::entry(c));
        cases.push_back({"wrong Desktop with a valid Linked passes on", s, "com.example.c", "com.example.c"});
    }
    {
        WallpaperStore s;
        // The third argument fills Linked with no Desktop, and Linked is then read for the
        // display.
        s.display(std::string(kDisplay), sb::entry(std::nullopt, std::nullopt, a))
            .allSpacesAndDisplays(sb::entry(b));
        cases.push_back({"Linked read when Desktop is absent", s, "com.example.a", "com.example.a"});
    }
    {
        WallpaperStore s;
        // A lower-cased copy of the key does not match, so the lookup falls to b.
        s.display(sb::lowerCaseKey(kDisplay), sb::entry(a)).allSpacesAndDisplays(sb::entry(b));
        cases.push_back({"display keys are exact", s, "com.example.b", "com.example.b"});
    }
    {
        WallpaperStore s;
        // With empty Choices, currentChoice keeps going to SystemDefault and finds c, while
        // desktopEntry stops at this slot, whose firstChoice is then none.
        s.allSpacesAndDisplays(sb::entry(sb::slotOf({}))).systemDefault(sb::entry(c));
        cases.push_back({"empty Choices gives no choice but a slot value", s, "com.example.c", "<none>"});
    }
    {
        WallpaperStore s;
        // An entry with no Desktop slot leaves both lookups to SystemDefault, the last layer.
        s.allSpacesAndDisplays(sb::entry(std::nullopt, sb::slot("idle"))).systemDefault(sb::entry(c));
        cases.push_back({"SystemDefault last", s, "com.example.c", "com.example.c"});
    }
    {
        WallpaperStore s;
        pl::Dictionary slot = sb::slot("com.example.a");
        // Choices gets a good dictionary followed by a plain string; the one bad element yields no
        // choice for either lookup, not just the first element.
        slot.find("Content")->asDictionary()->set(
            "Choices", pl::Value(pl::Array{pl::Value(sb::choice("com.example.a")), pl::Value("x")}));
        s.allSpacesAndDisplays(sb::entry(slot));
        cases.push_back({"a Choices element that is no dictionary", s, "<none>", "<none>"});
    }
    // A default WallpaperStore holds no layers, so neither lookup finds anything.
    cases.push_back({"empty store", WallpaperStore{}, "<none>", "<none>"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pl::Dictionary& store = c.store.dictionary();
        EXPECT_EQ(providerOf(st::currentChoice(store, kDisplay)), c.choice);
        const auto slotValue = st::desktopEntry(store, kDisplay);
        // When no slot value is expected and none is found, the firstChoice check is skipped;
        // otherwise the slot value must exist.
        if (std::string_view(c.slotValue) == "<none>" && !slotValue) continue;
        ASSERT_TRUE(slotValue.has_value());
        // Wraps the slot value under "Desktop" so firstChoice can read it the way it reads a store
        // entry.
        const auto choice = st::firstChoice(pl::Dictionary{{"Desktop", pl::Value(*slotValue)}});
        EXPECT_EQ(providerOf(choice), c.slotValue);
    }
}

// Desktop holding the integer 3 gives no first choice and Linked is not consulted, while an entry
// with only Linked does give Linked's choice; desktopEntry, by contrast, moves on to
// AllSpacesAndDisplays.
TEST(StoreWalkPlaces, FirstChoiceDoesNotTryLinkedWhenDesktopHasTheWrongType) {
    const pl::Dictionary entry{{"Desktop", pl::Value(std::int64_t{3})},
                               {"Linked", pl::Value(sb::slot("default"))}};
    EXPECT_FALSE(st::firstChoice(entry));
    EXPECT_EQ(providerOf(st::firstChoice(sb::entry(std::nullopt, std::nullopt, sb::slot("default")))),
              "default");
    WallpaperStore store;
    store.display(std::string(kDisplay), entry).allSpacesAndDisplays(sb::entry(sb::slot("com.example.all")));
    const auto slotValue = st::desktopEntry(store.dictionary(), kDisplay);
    ASSERT_TRUE(slotValue);
    EXPECT_EQ(*slotValue, sb::slot("com.example.all"));
}

TEST(StoreWalkPlaces, ImportableProviders) {
    // Each name in kImportableProviders must be accepted when wrapped in a choice.
    for (std::string_view provider : st::kImportableProviders) {
        const auto choice = sb::choice(std::string(provider));
        EXPECT_TRUE(st::isImportableProvider(&choice)) << provider;
    }
    // Matching is exact: another extension's name, "Default" in that capitalization and the empty
    // string are all refused.
    for (const char* provider : {"com.orelin.Cantovela.LiveWallpaper.Extension", "Default", ""}) {
        const auto choice = sb::choice(provider);
        EXPECT_FALSE(st::isImportableProvider(&choice)) << provider;
    }
    // A Provider that is a number is refused, as is a null choice pointer.
    const pl::Dictionary numberProvider{{"Provider", pl::Value(std::int64_t{1})}};
    EXPECT_FALSE(st::isImportableProvider(&numberProvider));
    EXPECT_FALSE(st::isImportableProvider(nullptr));
}

// ---- Pictures of choices ------------------------------------------------------

TEST_F(StoreWalk, ChoiceFileURLTakesTheFirstFileURLThatOpensAsAnImage) {
    const Url png = picture("Sea.png");
    // A text file with a .png name: the contents are probed, not the extension, so this is
    // skipped.
    const Url text = put(std::string(kPictures) + "/notes.png", bytesOf("not a picture"));
    const Url jpeg = put(std::string(kPictures) + "/Hills.jpg", jpegHeader());

    // Strings in order: a provider name, a missing file, a text file, then two pictures.
    const auto configuration = sb::plistBytes(pl::Value(pl::Array{
        pl::Value("https://example.com/a.png"), pl::Value("file:///Users/user/Pictures/missing.png"),
        pl::Value(text.absoluteString()), pl::Value(pl::Dictionary{{"z", pl::Value(jpeg.absoluteString())}}),
        pl::Value(png.absoluteString())}));
    // A provider that is not one of the image providers is still searched through its
    // configuration strings.
    const auto choice = sb::choice("com.example.other", configuration);
    EXPECT_EQ(st::choiceFileURL(choice), jpeg);

    // The "default" provider gives the system's default HEIC path without any configuration.
    EXPECT_EQ(st::choiceFileURL(sb::choice("default")),
              Url::fromFileSystemPath("/System/Library/CoreServices/DefaultDesktop.heic"));
    // An image-provider choice whose file is missing yields no URL.
    EXPECT_FALSE(st::choiceFileURL(sb::choice(
        "com.apple.wallpaper.choice.image", sb::imageFileConfiguration("/Users/user/Pictures/missing.png"))));
    // Text without a scheme names no file.
    EXPECT_FALSE(st::choiceFileURL(sb::choice("x", bytesOf(std::string(kPictures) + "/Sea.png"))));
    // Raw configuration data that is not a property list is read as text; the text must be a file
    // URL, because a bare path gives nothing.
    EXPECT_EQ(st::choiceFileURL(sb::choice("x", bytesOf(png.absoluteString()))), png);
}

TEST_F(StoreWalk, ProtectedPicturesExistButDoNotOpen) {
    // The file is written directly to the host path, so it exists on disk inside the protected
    // folder.
    const Url hidden = put(std::string(kProtected) + "/Render.png", pngBytes());
    const auto choice = sb::choice("com.apple.wallpaper.choice.image",
                                   sb::imageFileConfiguration(std::string(kProtected) + "/Render.png"));
    // Not unreadable: stat finds it even though it cannot be opened here.
    EXPECT_FALSE(st::unreadableImageFileURL(&choice));
    // Outside an access scope the protected file cannot be opened, so no URL is given.
    EXPECT_FALSE(st::choiceFileURL(choice));

    // While access lives, to the end of the test, the same choice resolves to the protected file.
    auto access = plat::files::ScopedAccess::start(real(kProtected));
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(st::choiceFileURL(choice), hidden);
}

TEST_F(StoreWalk, UnreadableImageFileURLOnlyForPicturesThatAreNotThere) {
    const Url present = picture("Sea.png");
    // A regular file named "file", so a path through it as a folder fails with ENOTDIR.
    put(std::string(kPictures) + "/file", bytesOf("x"));

    struct Case {
        const char* name;
        pl::Dictionary choice;
        std::optional<Url> expected;
    };
    const std::string missing = std::string(kPictures) + "/Gone.png";
    const std::string throughFile = std::string(kPictures) + "/file/Gone.png";
    // Only an image-provider choice whose configuration property list names a file URL that stat
    // cannot find is reported; a present file, text without a scheme, a non-file URL, a folder
    // configuration, another provider or raw-text configuration all give nothing.
    const std::vector<Case> cases = {
        {"existing picture",
         sb::choice(std::string(st::provider::kImage), sb::imageFileConfiguration(std::string(present.path))),
         std::nullopt},
        {"missing picture",
         sb::choice(std::string(st::provider::kImage), sb::imageFileConfiguration(missing)),
         Url::fromFileSystemPath(missing)},
        {"a file where a folder should be (ENOTDIR)",
         sb::choice(std::string(st::provider::kImage), sb::imageFileConfiguration(throughFile)),
         Url::fromFileSystemPath(throughFile)},
        {"missing folder",
         sb::choice(std::string(st::provider::kImage), sb::imageFileConfiguration("/Nowhere/at/all.png")),
         Url::fromFileSystemPath("/Nowhere/at/all.png")},
        {"text without a scheme",
         sb::choice(std::string(st::provider::kImage), sb::imageConfiguration("imageFile", missing)),
         std::nullopt},
        {"not a file URL",
         sb::choice(std::string(st::provider::kImage),
                    sb::imageConfiguration("imageFile", "https://example.com/Gone.png")),
         std::nullopt},
        {"an image folder",
         sb::choice(std::string(st::provider::kImage), sb::imageFolderConfiguration("/Gone")), std::nullopt},
        {"another provider", sb::choice("com.example", sb::imageFileConfiguration(missing)), std::nullopt},
        {"configuration not a property list",
         sb::choice(std::string(st::provider::kImage), bytesOf("file:///Gone.png")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(st::unreadableImageFileURL(&c.choice), c.expected);
    }
    // A null choice pointer gives nothing.
    EXPECT_FALSE(st::unreadableImageFileURL(nullptr));
}

TEST_F(StoreWalk, ImageFolderChoices) {
    // The folder configuration is recognized whether written as a binary or an XML property list.
    const auto folder =
        sb::choice(std::string(st::provider::kImage), sb::imageFolderConfiguration("/Users/user/Pictures"));
    const auto folderXml = sb::choice(std::string(st::provider::kImage),
                                      sb::imageFolderConfiguration("/Users/user/Pictures", pl::Format::xml));
    const auto file = sb::choice(std::string(st::provider::kImage), sb::imageFileConfiguration("/a.png"));
    const auto other = sb::choice("com.example", sb::imageFolderConfiguration("/Users/user/Pictures"));
    // JSON text naming imageFolder is refused: the configuration must be a property list.
    const auto broken = sb::choice(std::string(st::provider::kImage), bytesOf("{\"type\":\"imageFolder\"}"));
    EXPECT_TRUE(st::isImageFolderChoice(&folder));
    EXPECT_TRUE(st::isImageFolderChoice(&folderXml));
    EXPECT_FALSE(st::isImageFolderChoice(&file));
    EXPECT_FALSE(st::isImageFolderChoice(&other));
    EXPECT_FALSE(st::isImageFolderChoice(&broken));
    EXPECT_FALSE(st::isImageFolderChoice(nullptr));
}

TEST_F(StoreWalk, SingleChoiceNeedsOneNonShufflingChoiceOfTheProviders) {
    picture("Sea.png");
    // The link lives on the Desktop and points at the Pictures file.
    link("/Users/user/Pictures/Sea.png", "/Users/user/Desktop/Sea link.png");
    // The expected URL is the link's target, so the single choice's path is resolved through the
    // link.
    const Url resolved = Url::fromFileSystemPath("/Users/user/Pictures/Sea.png");
    const auto viaLink = sb::choice(std::string(st::provider::kImage),
                                    sb::imageFileConfiguration("/Users/user/Desktop/Sea link.png"));
    const std::vector<std::string_view> image{st::provider::kImage};

    // Builds a slot holding one choice through the link, with the given Shuffle value, or none
    // when nullopt.
    const auto withShuffle = [&](std::optional<pl::Value> shuffle) {
        sb::SlotOptions options;
        options.shuffle = std::move(shuffle);
        return sb::slotOf({viaLink}, options);
    };
    // The exact string "$null" counts as not shuffling, the same as no Shuffle at all.
    const auto nullShuffle = withShuffle(pl::Value("$null"));
    EXPECT_EQ(st::singleChoiceFileURL(&nullShuffle, image), resolved);
    const auto noShuffle = withShuffle(std::nullopt);
    EXPECT_EQ(st::singleChoiceFileURL(&noShuffle, image), resolved);
    // Anything else is shuffling: "$null" with a trailing space, a schedule name, the number 0 and
    // false.
    for (const pl::Value& shuffle :
         {pl::Value("$null "), pl::Value("daily"), pl::Value(std::int64_t{0}), pl::Value(false)}) {
        const auto shuffling = withShuffle(shuffle);
        EXPECT_FALSE(st::singleChoiceFileURL(&shuffling, image));
    }
    // Two choices, even identical ones, or none at all, give no single URL.
    const auto two = sb::slotOf({viaLink, viaLink});
    EXPECT_FALSE(st::singleChoiceFileURL(&two, image));
    const auto none = sb::slotOf({});
    EXPECT_FALSE(st::singleChoiceFileURL(&none, image));
    const auto single = sb::slotOf({viaLink});
    // The choice's provider must be in the given list; a list with only the default provider
    // refuses an image choice.
    EXPECT_FALSE(st::singleChoiceFileURL(&single, {st::provider::kDefault}));
    EXPECT_FALSE(st::singleChoiceFileURL(nullptr, image));
    // A Content that is not a dictionary, like a null slot, gives nothing.
    const pl::Dictionary contentNotDictionary{{"Content", pl::Value("x")}};
    EXPECT_FALSE(st::singleChoiceFileURL(&contentNotDictionary, image));
}

TEST_F(StoreWalk, VerifiedLinkedSpaceAndRestoredPictures) {
    const Url own = picture("Own.png");
    const Url linked = picture("Linked.png");
    // Shown.png on the Desktop is a link to Own.png, so showing it counts as showing the display's
    // own picture.
    link("/Users/user/Pictures/Own.png", "/Users/user/Desktop/Shown.png");
    const auto ownSlot = sb::imageSlot("/Users/user/Pictures/Own.png");
    const auto linkedSlot = sb::imageSlot("/Users/user/Pictures/Linked.png");
    const Url shownViaLink = Url::fromFileSystemPath("/Users/user/Desktop/Shown.png");

    // The space is verified only when the shown URL, directly or through a link, is the own slot's
    // picture and the linked slot is a different slot.
    EXPECT_TRUE(st::isVerifiedLinkedSpace(&ownSlot, &linkedSlot, shownViaLink));
    EXPECT_TRUE(st::isVerifiedLinkedSpace(&ownSlot, &linkedSlot, own));
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&ownSlot, &linkedSlot, linked));
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&ownSlot, &ownSlot, own));
    // No shown URL, a non-file URL or a null linked slot all fail the check.
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&ownSlot, &linkedSlot, std::nullopt));
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&ownSlot, &linkedSlot, Url::parse("https://example.com/Own.png")));
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&ownSlot, nullptr, own));
    // The display's own picture must be an image-provider choice.
    const auto defaultSlot = sb::slot("default");
    EXPECT_FALSE(st::isVerifiedLinkedSpace(&defaultSlot, &linkedSlot, own));

    const pl::Dictionary& content = *ownSlot.find("Content")->asDictionary();
    // Restored URLs list the own picture then the linked one; when the linked slot is the own
    // slot, or is null, only the own picture is given.
    EXPECT_EQ(st::restoredBackgroundURLs(content, &linkedSlot), (std::vector<Url>{own, linked}));
    EXPECT_EQ(st::restoredBackgroundURLs(content, &ownSlot), (std::vector<Url>{own}));
    EXPECT_EQ(st::restoredBackgroundURLs(content, nullptr), (std::vector<Url>{own}));
    pl::Dictionary shuffled = content;
    // A shuffling own slot gives no restored URLs at all, even with no linked slot.
    shuffled.set("Shuffle", pl::Value("hourly"));
    EXPECT_TRUE(st::restoredBackgroundURLs(shuffled, nullptr).empty());
}

TEST_F(StoreWalk, DesktopImageOfTheScreen) {
    // Before anything is set the screen has no desktop image URL and no options.
    EXPECT_FALSE(st::desktopImageURL(screen()));
    EXPECT_FALSE(st::desktopImageOptions(screen()));
    pl::Dictionary options{{std::string(plat::machine::kDesktopImageScalingKey), pl::Value(std::int64_t{2})}};
    ASSERT_TRUE(
        plat::machine::setDesktopImage(screen(), "file:///Users/user/Pictures/A%20b.png", options).ok());
    // The percent-encoded space in the set URL reads back as a plain space in the path.
    EXPECT_EQ(st::desktopImageURL(screen()), Url::fromFileSystemPath("/Users/user/Pictures/A b.png"));
    const auto read = st::desktopImageOptions(screen());
    ASSERT_TRUE(read);
    EXPECT_EQ(st::scalingFromDesktopImageOptions(&*read), Scaling::center);
}

// ---- Strings inside a choice ------------------------------------------------------

TEST(StoreWalkStrings, DecodeConfigurationCollectsStringsDepthFirst) {
    // A dictionary with key b before a, whose strings come out as "two" then "three", showing that
    // insertion order is kept rather than key order.
    const plat::Bytes nestedPlist = sb::plistBytes(pl::Value(
        pl::Dictionary{{"b", pl::Value("two")},
                       {"a", pl::Value(pl::Array{pl::Value("three"), pl::Value(std::int64_t{4})})}}));
    const plat::Bytes xmlPlist = sb::plistBytes(pl::Value(pl::Array{pl::Value("x1")}), pl::Format::xml);

    struct Case {
        const char* name;
        pl::Value value;
        std::vector<std::string> strings;
    };
    // Data is expanded in place as a binary or XML property list, then as JSON, and else kept as
    // text; a JSON top-level string stays text with its quotes, empty data gives one empty string,
    // non-UTF-8 data gives none, and dictionary keys, numbers, dates, booleans and UIDs give none.
    const std::vector<Case> cases = {
        {"a string", pl::Value("one"), {"one"}},
        {"dictionary values in their order, keys left out",
         pl::Value(pl::Dictionary{
             {"k1", pl::Value("one")}, {"k0", pl::Value(nestedPlist)}, {"k2", pl::Value("four")}}),
         {"one", "two", "three", "four"}},
        {"XML data", pl::Value(xmlPlist), {"x1"}},
        {"JSON data",
         pl::Value(bytesOf("{\"u\":[\"file:///a.png\",1,{\"v\":\"w\"}]}")),
         {"file:///a.png", "w"}},
        {"a JSON fragment is text", pl::Value(bytesOf("\"quoted\"")), {"\"quoted\""}},
        {"neither a property list nor JSON",
         pl::Value(bytesOf("file:///Library/a b.png")),
         {"file:///Library/a b.png"}},
        {"empty data", pl::Value(plat::Bytes{}), {""}},
        {"not UTF-8", pl::Value(plat::Bytes{0xff, 0xfe, 0x80}), {}},
        {"numbers, dates and booleans give none",
         pl::Value(pl::Array{pl::Value(1.5), pl::Value(pl::Date{1}), pl::Value(true), pl::Value(pl::Uid{3})}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(st::decodeConfiguration(c.value), c.strings);
    }
}

// Wraps the string in an array and encodes it as property-list data kMaxConfigurationNesting plus
// 2 times; the decoder gives up before reaching it.
TEST(StoreWalkStrings, DataNestedInDataStopsAtTheNestingCap) {
    pl::Value value("deepest");
    for (std::size_t i = 0; i < st::kMaxConfigurationNesting + 2; ++i)
        value = pl::Value(sb::plistBytes(pl::Value(pl::Array{value})));
    EXPECT_TRUE(st::decodeConfiguration(value).empty());

    // Wrapped exactly kMaxConfigurationNesting times, the string is still reached.
    pl::Value shallow("found");
    for (std::size_t i = 0; i < st::kMaxConfigurationNesting; ++i)
        shallow = pl::Value(sb::plistBytes(pl::Value(pl::Array{shallow})));
    EXPECT_EQ(st::decodeConfiguration(shallow), std::vector<std::string>{"found"});
}

// ---- Fitting ----------------------------------------------------------------------

TEST(StoreWalkScaling, PlacementIdsInAnyLetterCase) {
    struct Case {
        std::string id;
        std::optional<Scaling> scaling;
    };
    // Ids are matched in any letter case; "crop" maps to fill and both "center" and "centre" to
    // center, while "tile", the empty id and "fit" with a trailing space give no placement.
    const std::vector<Case> cases = {
        {"crop", Scaling::fill},     {"Fill", Scaling::fill},
        {"FIT", Scaling::fit},       {"stretch", Scaling::stretch},
        {"center", Scaling::center}, {"centre", Scaling::center},
        {"CeNtRe", Scaling::center}, {"CENTRE", Scaling::center},
        {"tile", std::nullopt},      {"", std::nullopt},
        {"fit ", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each id is stored as both a binary and an XML property list; the trace names only the
        // id, not the format.
        for (const auto format : {pl::Format::binary, pl::Format::xml}) {
            SCOPED_TRACE(c.id);
            const auto slot = sb::slot("default", {}, sb::optionValues(c.id, format));
            EXPECT_EQ(st::scalingFromOptionValues(&slot), c.scaling);
        }
    }
}

TEST(StoreWalkScaling, MissingStepsGiveNoPlacement) {
    // Option values follow placement, picker, _0, id; here id is a number, so no placement
    // results.
    const auto idNotString = sb::optionValuesWith(pl::Dictionary{
        {"placement",
         pl::Value(pl::Dictionary{
             {"picker", pl::Value(pl::Dictionary{
                            {"_0", pl::Value(pl::Dictionary{{"id", pl::Value(std::int64_t{1})}})}})}})}});
    const auto noPicker = sb::optionValuesWith(pl::Dictionary{{"placement", pl::Value(pl::Dictionary{})}});
    // Also no placement for a placement without picker, plain text "fit", and empty data.
    for (const plat::Bytes& values : {idNotString, noPicker, bytesOf("fit"), plat::Bytes{}}) {
        const auto slot = sb::slot("default", {}, values);
        EXPECT_FALSE(st::scalingFromOptionValues(&slot));
    }
    // A slot without option values and a null slot give no placement either.
    const auto without = sb::slot("default");
    EXPECT_FALSE(st::scalingFromOptionValues(&without));
    EXPECT_FALSE(st::scalingFromOptionValues(nullptr));
}

TEST(StoreWalkScaling, WorkspaceOptionsDecideWhenThePlacementIsUnlisted) {
    const std::string scaleKey(plat::machine::kDesktopImageScalingKey);
    const std::string clipKey(plat::machine::kDesktopImageAllowClippingKey);
    struct Case {
        const char* name;
        std::optional<pl::Dictionary> options;
        Scaling scaling;
    };
    // Scaling 1 gives stretch and 2 center; 3 gives fill unless clipping is false, which gives
    // fit; without a usable scaling value, clipping false or 0 gives fit and anything else fill.
    const std::vector<Case> cases = {
        {"no options", std::nullopt, Scaling::fill},
        {"empty options", pl::Dictionary{}, Scaling::fill},
        {"axes independently", pl::Dictionary{{scaleKey, pl::Value(std::int64_t{1})}}, Scaling::stretch},
        {"no scaling", pl::Dictionary{{scaleKey, pl::Value(std::int64_t{2})}, {clipKey, pl::Value(false)}},
         Scaling::center},
        {"proportional, clipping allowed",
         pl::Dictionary{{scaleKey, pl::Value(std::int64_t{3})}, {clipKey, pl::Value(true)}}, Scaling::fill},
        {"proportional, no clipping",
         pl::Dictionary{{scaleKey, pl::Value(std::int64_t{3})}, {clipKey, pl::Value(false)}}, Scaling::fit},
        {"proportional, clipping unset", pl::Dictionary{{scaleKey, pl::Value(std::int64_t{3})}},
         Scaling::fill},
        {"clipping as a number", pl::Dictionary{{clipKey, pl::Value(std::int64_t{0})}}, Scaling::fit},
        {"scaling of the wrong type", pl::Dictionary{{scaleKey, pl::Value("1")}, {clipKey, pl::Value(false)}},
         Scaling::fit},
    };
    // "tile" is unlisted, asserted first so the cases below are the ones that decide the fitting.
    const auto unlisted = sb::slot("default", {}, sb::optionValues("tile"));
    ASSERT_FALSE(st::scalingFromOptionValues(&unlisted));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // orNull passes a pointer to the options, or null for the case with none.
        EXPECT_EQ(st::scalingFromDesktopImageOptions(st::orNull(c.options)), c.scaling);
    }
}

// ---- Source identity ----------------------------------------------------------------

TEST(SourceIdentity, CanonicalText) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600: UTF-16 D83D DE00
    const std::string highBmp = "\xEF\xBF\xBD";   // U+FFFD
    const std::string eAcute = "\xC3\xA9";        // U+00E9
    struct Case {
        const char* name;
        pl::Value value;
        std::optional<std::string> text;
    };
    // Keys sort by UTF-16 code units, so "" < "B" < "ab" < "b" < U+00E9 < the emoji (first unit
    // D83D) < U+FFFD, though by code point the emoji would come last; output has no spaces,
    // integers use the full 64-bit ranges, reals take their shortest form (2.0 as "2", -0.0 as
    // "-0"), and only quote, backslash and control characters are escaped; NaN, infinity, UIDs,
    // raw data and non-UTF-8 keys give no text.
    const std::vector<Case> cases = {
        {"empty dictionary", pl::Value(pl::Dictionary{}), "{}"},
        {"keys by UTF-16 code units",
         pl::Value(pl::Dictionary{{highBmp, pl::Value(std::int64_t{1})},
                                  {emoji, pl::Value(std::int64_t{2})},
                                  {eAcute, pl::Value(std::int64_t{3})},
                                  {"b", pl::Value(std::int64_t{4})},
                                  {"B", pl::Value(std::int64_t{5})},
                                  {"", pl::Value(std::int64_t{6})},
                                  {"ab", pl::Value(std::int64_t{7})}}),
         "{\"\":6,\"B\":5,\"ab\":7,\"b\":4,\"" + eAcute + "\":3,\"" + emoji + "\":2,\"" + highBmp + "\":1}"},
        {"nested, compact",
         pl::Value(pl::Dictionary{
             {"z", pl::Value(pl::Array{pl::Value(true), pl::Value(false), pl::Value(pl::Array{})})},
             {"a", pl::Value(pl::Dictionary{{"y", pl::Value("s")}})}}),
         "{\"a\":{\"y\":\"s\"},\"z\":[true,false,[]]}"},
        {"2^64-1", pl::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"2^63", pl::Value(std::uint64_t{1} << 63), "9223372036854775808"},
        {"-2^63", pl::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"0.1", pl::Value(0.1), "0.1"},
        {"1e300", pl::Value(1e300), "1e+300"},
        {"5e-324", pl::Value(5e-324), "5e-324"},
        {"-0.0", pl::Value(-0.0), "-0"},
        {"a whole real", pl::Value(2.0), "2"},
        {"1/3", pl::Value(1.0 / 3.0), "0.3333333333333333"},
        {"escapes", pl::Value(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + eAcute),
         std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f") + eAcute + "\""},
        {"NaN", pl::Value(pl::Array{pl::Value(std::nan(""))}), std::nullopt},
        {"infinity", pl::Value(pl::Dictionary{{"x", pl::Value(std::numeric_limits<double>::infinity())}}),
         std::nullopt},
        {"a UID", pl::Value(pl::Dictionary{{"x", pl::Value(pl::Uid{1})}}), std::nullopt},
        {"raw data", pl::Value(plat::Bytes{1}), std::nullopt},
        {"a key that is not UTF-8",
         pl::Value(pl::Dictionary{{std::string("\xff"), pl::Value(std::int64_t{1})}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt in a case means no canonical text exists for that value.
        EXPECT_EQ(st::canonicalJSON(c.value), c.text);
    }
}

TEST(SourceIdentity, JsonSafeReplacesDataAndDates) {
    // 60 bytes of data and a date nested in an array, beside a plain string that must pass through
    // unchanged.
    const pl::Value value(pl::Dictionary{{"d", pl::Value(plat::Bytes(60, 0xAB))},
                                         {"t", pl::Value(pl::Array{pl::Value(pl::Date{0.5})})},
                                         {"s", pl::Value("kept")}});
    const pl::Value safe = st::jsonSafe(value);
    // 60 bytes encode to 80 base64 characters; the assertion makes sure the expected text holds
    // them on one line.
    const std::string base64 = plat::base64Encode(plat::Bytes(60, 0xAB));
    ASSERT_EQ(base64.find('\n'), std::string::npos);
    // Data becomes {"data": base64} and a date {"date": seconds}, where the seconds are the Date's
    // number plus 978307200: 0.5 gives 978307200.5.
    EXPECT_EQ(st::canonicalJSON(safe),
              "{\"d\":{\"data\":\"" + base64 + "\"},\"s\":\"kept\",\"t\":[{\"date\":978307200.5}]}");
    // The same shift traced back: -978307200 plus 978307200 gives 0.0.
    EXPECT_EQ(st::jsonSafe(pl::Value(pl::Date{-978307200.0})),
              pl::Value(pl::Dictionary{{"date", pl::Value(0.0)}}));
    // A date that is not finite has no text.
    EXPECT_EQ(st::sourceIdentity(pl::Value(pl::Date{std::nan("")})), "");
}

TEST(SourceIdentity, SameContentSameIdentityWhateverTheStoreFormatOrKeyOrder) {
    WallpaperStore store;
    // One image slot with "fit" option values, written to both formats below.
    store.allSpacesAndDisplays(
        sb::entry(sb::imageSlot("/Users/user/Pictures/Sea.png", sb::optionValues("fit"))));

    // The same content with its keys in another order.
    pl::Dictionary reordered;
    // Reaches into the store's own dictionary to copy Content with its entries reversed.
    const pl::Dictionary& slot =
        *store.dictionary().find("AllSpacesAndDisplays")->find("Desktop")->asDictionary();
    const pl::Dictionary& content = *slot.find("Content")->asDictionary();
    for (auto it = content.entries().rbegin(); it != content.entries().rend(); ++it)
        reordered.set(it->first, it->second);

    const pl::Value binary = parse(*store.binary());
    const pl::Value xml = parse(*store.xml());
    const auto contentOf = [](const pl::Value& s) {
        return *s.find("AllSpacesAndDisplays")->find("Desktop")->find("Content");
    };
    // The identity is 64 lower-case hex characters, one pair per SHA-256 byte.
    const std::string identity = st::sourceIdentity(contentOf(binary));
    ASSERT_EQ(identity.size(), 64u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(st::sourceIdentity(contentOf(xml)), identity);
    // Canonical text sorts keys, so reversed insertion order gives the same identity.
    EXPECT_EQ(st::sourceIdentity(pl::Value(reordered)), identity);

    // Base64 laid out differently in the XML text.
    const plat::Bytes xmlBytes = *store.xml();
    const std::string text(xmlBytes.begin(), xmlBytes.end());
    // Every data element's base64 in lines of 10 characters.
    const std::string relaid = [&] {
        std::string out;
        std::size_t at = 0;
        while (true) {
            const std::size_t open = text.find("<data>", at);
            if (open == std::string::npos) break;
            const std::size_t start = open + 6;
            const std::size_t close = text.find("</data>", start);
            out += text.substr(at, start - at);
            std::size_t column = 0;
            for (std::size_t i = start; i < close; ++i) {
                if (std::isspace(static_cast<unsigned char>(text[i]))) continue;
                if (column++ % 10 == 0) out += "\n\t ";
                out += text[i];
            }
            out += "\n";
            at = close;
        }
        return out + text.substr(at);
    }();
    // Guards that the store's XML had at least one data element, so the relaid text really
    // differs.
    ASSERT_NE(relaid, text);
    // The identity depends on the decoded bytes, not on how base64 is laid out in the text.
    EXPECT_EQ(st::sourceIdentity(contentOf(parse(bytesOf(relaid)))), identity);

    // A new "LastUse" outside "Content" changes nothing; a new placement does.
    WallpaperStore used = store;
    sb::SlotOptions options;
    options.optionValues = sb::optionValues("fit");
    options.lastUse = sb::kSetAt + 3600;
    used.allSpacesAndDisplays(
        sb::entry(sb::slotOf({sb::choice(std::string(st::provider::kImage),
                                         sb::imageFileConfiguration("/Users/user/Pictures/Sea.png"))},
                             options)));
    // The stores differ as property lists, yet their Content identities match.
    EXPECT_NE(parse(*used.binary()), binary);
    EXPECT_EQ(st::sourceIdentity(contentOf(parse(*used.binary()))), identity);

    WallpaperStore refitted;
    // Changing only the placement from fit to fill changes the identity.
    refitted.allSpacesAndDisplays(
        sb::entry(sb::imageSlot("/Users/user/Pictures/Sea.png", sb::optionValues("fill"))));
    EXPECT_NE(st::sourceIdentity(contentOf(parse(*refitted.binary()))), identity);
}

TEST(SourceIdentity, AnEmptyIdentityNeverMatches) {
    // Two different choices that both have no identity (a UID, a NaN).
    const pl::Value withUid(pl::Dictionary{{"Choices", pl::Value(pl::Array{pl::Value(pl::Uid{7})})}});
    const pl::Value withNaN(pl::Dictionary{{"Choices", pl::Value(pl::Array{pl::Value(std::nan(""))})}});
    const std::string a = st::sourceIdentity(withUid);
    const std::string b = st::sourceIdentity(withNaN);
    ASSERT_EQ(a, "");
    ASSERT_EQ(b, "");
    // An empty identity matches nothing, not even itself, so two unidentifiable choices are never
    // taken as the same source.
    EXPECT_FALSE(st::sameSourceIdentity(a, b));
    EXPECT_FALSE(st::sameSourceIdentity(a, a));

    // {} has a real identity, which matches itself but not an empty string in either position nor
    // the identity of [].
    const std::string c = st::sourceIdentity(pl::Value(pl::Dictionary{}));
    EXPECT_TRUE(st::sameSourceIdentity(c, c));
    EXPECT_FALSE(st::sameSourceIdentity(c, ""));
    EXPECT_FALSE(st::sameSourceIdentity("", c));
    EXPECT_FALSE(st::sameSourceIdentity(c, st::sourceIdentity(pl::Value(pl::Array{}))));
}

TEST(SourceIdentity, HexStringIsOneLowerCasePairPerByte) {
    // Byte i is i*8+5: byte 0 is 5, written "05", and byte 31 is 253, written "fd".
    plat::Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 8 + 5);
    const auto pairs = st::hexString(digest);
    ASSERT_EQ(pairs.size(), 32u);
    EXPECT_EQ(pairs[0], "05");
    EXPECT_EQ(pairs[31], "fd");
    std::string joined;
    for (const auto& p : pairs)
        joined += p;
    // Joining the pairs gives the same text as hexEncode.
    EXPECT_EQ(joined, plat::hexEncode(digest));
    // The identity of {} is the SHA-256 of "{}".
    EXPECT_EQ(st::sourceIdentity(pl::Value(pl::Dictionary{})), *plat::sha256Hex(std::string_view("{}")));
}

// ---- The image probe ----------------------------------------------------------------

TEST(ImageProbe, HeadersOfEveryDecodedFormat) {
    using cantovela::testing::BmpHeader;
    using cantovela::testing::BmpOptions;
    // A 32-bit BMP with a V5 header, which the probe must also accept.
    BmpOptions v5;
    v5.header = BmpHeader::v5;
    v5.bitsPerPixel = 32;
    const plat::Bytes png = pngBytes();
    ASSERT_FALSE(png.empty());

    struct Case {
        const char* name;
        plat::Bytes bytes;
        std::optional<std::string_view> type;
    };
    // Each recognized header maps to its type name; AVIF shares the HEIF type, and empty bytes, a
    // 5-byte PNG signature, a 15-byte BMP, a BMP with header size 12 written at offset 14, a video
    // brand and an overlong ftyp box are refused.
    const std::vector<Case> cases = {
        {"PNG", png, "public.png"},
        {"JPEG", jpegHeader(), "public.jpeg"},
        {"HEIC", heicHeader(), "public.heif"},
        {"AVIF",
         [] {
             auto b = heicHeader();
             // Replaces the four brand bytes after "ftyp" at offsets 8 to 11.
             b[8] = 'a', b[9] = 'v', b[10] = 'i', b[11] = 'f';
             return b;
         }(),
         "public.heif"},
        {"BMP", cantovela::testing::solidBmp(3, 2), "com.microsoft.bmp"},
        {"BMP V5", cantovela::testing::solidBmp(3, 2, {}, v5), "com.microsoft.bmp"},
        {"GIF", bytesOf("GIF89a\x01\x00\x01\x00"), "com.compuserve.gif"},
        {"TIFF", bytesOf(std::string("II*\0\x08\0\0\0", 8)), "public.tiff"},
        {"big-endian TIFF", bytesOf(std::string("MM\0*\0\0\0\x08", 8)), "public.tiff"},
        {"WebP", bytesOf(std::string("RIFF\x24\0\0\0WEBPVP8 ", 16)), "org.webmproject.webp"},
        {"text", bytesOf("just some words, long enough to fill the probe's buffer entirely"), std::nullopt},
        {"empty", {}, std::nullopt},
        {"truncated PNG signature", plat::Bytes(png.begin(), png.begin() + 5), std::nullopt},
        {"truncated BMP header", plat::Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}, std::nullopt},
        {"BMP with a core header", cantovela::testing::withU32(cantovela::testing::solidBmp(3, 2), 14, 12),
         std::nullopt},
        {"ftyp of a video",
         [] {
             auto b = heicHeader();
             // A brand the probe does not list, so the box is refused even though its layout is
             // valid.
             b[8] = 'q', b[9] = 't', b[10] = ' ', b[11] = ' ';
             return b;
         }(),
         std::nullopt},
        {"ftyp box too long",
         [] {
             auto b = heicHeader();
             // Raises the box length in the fourth byte from 0x18 to 0xF0, far more than the 32
             // bytes present.
             b[3] = 0xF0;
             return b;
         }(),
         std::nullopt},
    };
    cantovela::testing::TempDir dir("probe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::imageTypeOfHeader(c.bytes), c.type);
        // One file name is reused for every case; O_TRUNC below clears the previous case's bytes.
        const fs::path path = dir / "file";
        {
            // The inner scope closes the descriptor before the probe opens the file.
            plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_TRUE(plat::writeAll(fd.get(), c.bytes.data(), c.bytes.size()).ok());
        }
        // The file probe must agree with the header probe for every case.
        EXPECT_EQ(plat::looksLikeImageFile(path), c.type.has_value());
    }
}

TEST(ImageProbe, OnlyRegularFilesThatOpen) {
    cantovela::testing::TempDir dir("probe");
    // A directory and a missing path are both refused.
    EXPECT_FALSE(plat::looksLikeImageFile(dir.path()));
    EXPECT_FALSE(plat::looksLikeImageFile(dir / "missing.png"));
    const fs::path fifo = dir / "fifo.png";
    // A FIFO is not a regular file, so it is refused.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(plat::looksLikeImageFile(fifo)); // returns at once, no writer needed
    const plat::Bytes png = pngBytes();
    {
        // A fresh file, so no O_TRUNC is needed.
        plat::UniqueFd fd(::open((dir / "a.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(plat::writeAll(fd.get(), png.data(), png.size()).ok());
    }
    // The link is followed: a symlink to a PNG counts as an image file.
    fs::create_symlink(dir / "a.png", dir / "link.png");
    EXPECT_TRUE(plat::looksLikeImageFile(dir / "link.png"));
}

} // namespace
