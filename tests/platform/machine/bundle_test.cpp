#include "platform/machine/bundle.hpp"
#include "platform/plist/plist.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using plat::Bundle;

namespace {

class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        appex_ = root_ / "Host.app" / "Contents" / "Extensions" / "Wallpaper.appex";
        resources_ = appex_ / "Contents" / "Resources";
        fs::create_directories(appex_ / "Contents" / "MacOS");
        fs::create_directories(resources_ / "en.lproj");
        fs::create_directories(resources_ / "Effects" / "glass-wave");
        write(appex_ / "Contents" / "MacOS" / "Wallpaper", "");
        write(resources_ / "VinylRecord.png", "png");
        write(resources_ / "README", "plain");
        write(resources_ / "en.lproj" / "Help.txt", "help");
        write(resources_ / "Effects" / "glass-wave" / "effect.json", "{}");
        write(root_ / "outside.png", "outside");
    }
    void TearDown() override { Bundle::setMainForTesting(std::nullopt); }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    cantovela::testing::TempDir temp_{"bundle"};
    const fs::path& root_ = temp_.path();
    fs::path appex_, resources_;
};

} // namespace

TEST(BundlePath, FromTheExecutablePath) {
    struct Case {
        const char* executable;
        const char* bundle;
    };
    const Case cases[] = {
        {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app"},
        {"/b/Host.app/Contents/Extensions/Ext.appex/Contents/MacOS/Ext",
         "/b/Host.app/Contents/Extensions/Ext.appex"},
        {"/usr/local/bin/tool", "/usr/local/bin"},
        {"/b/Plugin.bundle/Contents/MacOS/Plugin", "/b/Plugin.bundle/Contents/MacOS"},
        {"/b/Tool.app/Contents/Helpers/helper", "/b/Tool.app/Contents/Helpers"},
        {"/b/Tool.app/MacOS/Tool", "/b/Tool.app/MacOS"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bundle::bundlePathForExecutable(c.executable), fs::path(c.bundle)) << c.executable;
}

TEST_F(BundleTest, MainBundleIsTheExecutablesUnlessSet) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(Bundle::main()->path(), Bundle::bundlePathForExecutable(exe));
    EXPECT_EQ(Bundle::main(), Bundle::main());

    Bundle::setMainForTesting(appex_);
    EXPECT_EQ(Bundle::main()->path(), appex_);
    EXPECT_EQ(Bundle::main()->pathExtension(), "appex");
    EXPECT_EQ(Bundle::main()->urlForResource("VinylRecord", "png"), resources_ / "VinylRecord.png");

    Bundle::setMainForTesting(std::nullopt);
    EXPECT_EQ(Bundle::main()->path(), Bundle::bundlePathForExecutable(exe));
}

TEST_F(BundleTest, ResourceLookup) {
    const Bundle bundle(appex_);
    EXPECT_EQ(bundle.resourcesDirectory(), resources_);
    EXPECT_EQ(bundle.infoPlistPath(), appex_ / "Contents" / "Info.plist");
    struct Case {
        const char* name;
        const char* extension;
        const char* subdirectory;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"VinylRecord", "png", "", resources_ / "VinylRecord.png"},
        {"VinylRecord.png", "", "", resources_ / "VinylRecord.png"},
        {"README", "", "", resources_ / "README"},
        {"Help", "txt", "", resources_ / "en.lproj" / "Help.txt"},
        {"effect", "json", "Effects/glass-wave", resources_ / "Effects" / "glass-wave" / "effect.json"},
        {"Effects", "", "", resources_ / "Effects"},
        {"AppIcon-ui-256", "png", "", std::nullopt},
        {"VinylRecord", "jpg", "", std::nullopt},
        {"", "png", "", std::nullopt},
        {"..", "", "", std::nullopt},
        {"../../../../../outside", "png", "", std::nullopt},
        {"outside", "png", "..", std::nullopt},
        {"outside", "png", "Effects/../../../../../..", std::nullopt},
        {"VinylRecord", "/png", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + c.extension + " in " + c.subdirectory);
        EXPECT_EQ(bundle.urlForResource(c.name, c.extension, c.subdirectory), c.expected);
    }
}

TEST_F(BundleTest, FlatFolderHoldsItsOwnResources) {
    const Bundle flat(root_);
    EXPECT_EQ(flat.pathExtension(), "");
    EXPECT_EQ(flat.resourcesDirectory(), root_);
    EXPECT_EQ(flat.urlForResource("outside", "png"), root_ / "outside.png");
    EXPECT_FALSE(flat.urlForResource("VinylRecord", "png"));
}

TEST_F(BundleTest, LocalizedStringsFallBackToTheKey) {
    write(resources_ / "en.lproj" / "Localizable.strings",
          "\xEF\xBB\xBF/* Playback state */\n"
          "\"NOW PLAYING\" = \"Now Playing\";\n"
          "// A comment line\n"
          "\"quote\" = \"say \\\"hi\\\"\\n\\tand \\\\ more\";\n"
          "\"unicode\" = \"caf\\U00e9 \\Ud83c\\Udfb5\";\n"
          "bare.key = \"bare\";\n"
          "\"same\";\n"
          "\"twice\" = \"first\"; \"twice\" = \"second\";\n");
    write(resources_ / "en.lproj" / "Other.strings", "\"NOW PLAYING\" = \"Other table\";");
    const Bundle bundle(appex_);
    EXPECT_EQ(bundle.localizedString("NOW PLAYING"), "Now Playing");
    EXPECT_EQ(bundle.localizedString("quote"), "say \"hi\"\n\tand \\ more");
    EXPECT_EQ(bundle.localizedString("unicode"), "caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(bundle.localizedString("bare.key"), "bare");
    EXPECT_EQ(bundle.localizedString("same"), "same");
    EXPECT_EQ(bundle.localizedString("twice"), "second");
    EXPECT_EQ(bundle.localizedString("PAUSED"), "PAUSED");
    EXPECT_EQ(bundle.localizedString("wallpaper.settings.choice.title", "Default Title"), "Default Title");
    EXPECT_EQ(bundle.localizedString("NOW PLAYING", "Default"), "Now Playing");
    EXPECT_EQ(bundle.localizedString("NOW PLAYING", {}, "Other"), "Other table");
    EXPECT_EQ(bundle.localizedString("NOW PLAYING", {}, "Missing"), "NOW PLAYING");
    EXPECT_EQ(bundle.localizedString("NOW PLAYING", {}, "../Other"), "NOW PLAYING");
}

TEST_F(BundleTest, UnreadableTablesCountAsEmpty) {
    write(resources_ / "en.lproj" / "Localizable.strings", "\"NOW PLAYING\" = \"Now Playing\"\n"); // no ';'
    write(resources_ / "en.lproj" / "Big.strings",
          "\"k\" = \"" + std::string(Bundle::kMaxStringsFileBytes, 'x') + "\";");
    const Bundle bundle(appex_);
    EXPECT_EQ(bundle.localizedString("NOW PLAYING"), "NOW PLAYING");
    EXPECT_EQ(bundle.localizedString("k", {}, "Big"), "k");
}

TEST(StringsFile, MalformedTextIsRefused) {
    const char* cases[] = {
        "\"a\" = \"b\"",        // missing ';'
        "\"a\" = \"b;",         // unterminated string
        "\"a\" = ;",            // missing value
        "/* open comment",      //
        "\"a\" = \"\\x\";",     // unknown escape
        "\"a\" = \"\\Ud83c\";", // lone high surrogate
        "\"a\" = \"\\Udfb5\";", // lone low surrogate
        "= \"b\";",             // missing key
        "\"a\" \"b\";",         // missing '='
    };
    for (const char* c : cases)
        EXPECT_FALSE(Bundle::parseStrings(c)) << c;
    auto empty = Bundle::parseStrings("  /* nothing */ // at all\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

namespace {

void writePlist(const fs::path& p, const plat::plist::Value& value, plat::plist::Format format) {
    auto bytes = plat::plist::write(value, format);
    ASSERT_TRUE(bytes.ok());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

} // namespace

TEST_F(BundleTest, InfoDictionaryInEitherFormat) {
    const plat::plist::Dictionary info{
        {"CFBundleIdentifier", plat::plist::Value("com.orelin.Cantovela.LiveWallpaper.Extension")},
        {"CFBundleExecutable", plat::plist::Value("Wallpaper")},
        {"CFBundleShortVersionString", plat::plist::Value("1.4")},
        {"NSExtension",
         plat::plist::Dictionary{{"NSExtensionPointIdentifier", plat::plist::Value("com.apple.wallpaper")}}},
        {"CantovelaRendererGeneration", plat::plist::Value(std::int64_t{3})},
    };
    for (auto format : {plat::plist::Format::xml, plat::plist::Format::binary}) {
        writePlist(appex_ / "Contents" / "Info.plist", info, format);
        const Bundle bundle(appex_);
        auto read = bundle.readInfoDictionary();
        ASSERT_TRUE(read.ok()) << read.error().debugDescription();
        EXPECT_EQ(*read, info);
        EXPECT_EQ(*bundle.infoDictionary(), info);
        EXPECT_EQ(bundle.bundleIdentifier(), "com.orelin.Cantovela.LiveWallpaper.Extension");
        EXPECT_EQ(bundle.executableName(), "Wallpaper");
        EXPECT_EQ(bundle.executablePath(), appex_ / "Contents" / "MacOS" / "Wallpaper");
        EXPECT_EQ(bundle.infoString(Bundle::kShortVersionKey), "1.4");
        EXPECT_FALSE(bundle.infoString("CantovelaRendererGeneration")) << "not a text";
        EXPECT_EQ(bundle.objectForInfoDictionaryKey("CantovelaRendererGeneration"), plat::plist::Value(3));
        auto extension = bundle.objectForInfoDictionaryKey(Bundle::kExtensionKey);
        ASSERT_TRUE(extension);
        EXPECT_EQ(*extension->find("NSExtensionPointIdentifier")->asString(), "com.apple.wallpaper");
        EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Missing"));
    }
}

TEST_F(BundleTest, FlatBundleKeepsInfoPlistAtItsTop) {
    const fs::path flat = root_ / "Flat.bundle";
    fs::create_directories(flat);
    writePlist(flat / "Info.plist",
               plat::plist::Dictionary{{"CFBundleIdentifier", plat::plist::Value("x.flat")},
                                       {"CFBundleExecutable", plat::plist::Value("tool")}},
               plat::plist::Format::xml);
    const Bundle bundle(flat);
    EXPECT_EQ(bundle.infoPlistPath(), flat / "Info.plist");
    EXPECT_EQ(bundle.bundleIdentifier(), "x.flat");
    EXPECT_EQ(bundle.executablePath(), flat / "tool");
}

TEST_F(BundleTest, UnusableInfoPlistGivesAnEmptyDictionary) {
    const fs::path plistPath = appex_ / "Contents" / "Info.plist";
    struct Row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"missing", [&] { fs::remove(plistPath); }},
        {"not a property list", [&] { write(plistPath, "CFBundleIdentifier = x;"); }},
        {"an array",
         [&] { writePlist(plistPath, plat::plist::Array{plat::plist::Value(1)}, plat::plist::Format::xml); }},
        {"too large",
         [&] {
             writePlist(plistPath,
                        plat::plist::Dictionary{
                            {"CFBundleIdentifier", plat::plist::Value("x")},
                            {"Pad", plat::plist::Value(std::string(Bundle::kMaxInfoPlistBytes, 'p'))}},
                        plat::plist::Format::binary);
         }},
        {"a folder", [&] { fs::create_directories(plistPath); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(plistPath);
        r.make();
        const Bundle bundle(appex_);
        EXPECT_FALSE(bundle.readInfoDictionary().ok());
        EXPECT_TRUE(bundle.infoDictionary()->empty());
        EXPECT_FALSE(bundle.bundleIdentifier());
        EXPECT_FALSE(bundle.executablePath());
    }
    fs::remove_all(plistPath);
    writePlist(plistPath, plat::plist::Array{}, plat::plist::Format::xml);
    auto e = Bundle(appex_).readInfoDictionary();
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(plat::kCocoaErrorDomain, plat::plist::kReadCorruptError));
}

TEST_F(BundleTest, ExecutableNameMustStayInTheBundle) {
    for (const char* name : {"../../../outside", "a/b", "..", ""}) {
        SCOPED_TRACE(name);
        writePlist(appex_ / "Contents" / "Info.plist",
                   plat::plist::Dictionary{{"CFBundleExecutable", plat::plist::Value(name)}},
                   plat::plist::Format::xml);
        const Bundle bundle(appex_);
        EXPECT_FALSE(bundle.executableName());
        EXPECT_FALSE(bundle.executablePath());
    }
}

TEST_F(BundleTest, FirstSuccessfulReadIsKept) {
    const fs::path plistPath = appex_ / "Contents" / "Info.plist";
    const Bundle bundle(appex_);
    EXPECT_FALSE(bundle.bundleIdentifier()) << "no Info.plist yet";
    writePlist(plistPath, plat::plist::Dictionary{{"CFBundleIdentifier", plat::plist::Value("first")}},
               plat::plist::Format::xml);
    EXPECT_EQ(bundle.bundleIdentifier(), "first") << "a failed read is tried again";
    writePlist(plistPath, plat::plist::Dictionary{{"CFBundleIdentifier", plat::plist::Value("second")}},
               plat::plist::Format::xml);
    EXPECT_EQ(bundle.bundleIdentifier(), "first");
    EXPECT_EQ(Bundle(appex_).bundleIdentifier(), "second");
}
