// The wallpaper settings choice: the view-model tree, its archive, and the
// round trip through the wallpaper framework's WallpaperSettingsViewModelsXPC
// (the real class from the framework library, or test classes in a private
// runtime).

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/settings_choice.hpp"
#include "platform/core/error.hpp"
#include "platform/core/log.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/plist/value.hpp"
#include "platform/xpc/runtime.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::host::testing {
namespace {

namespace fs = std::filesystem;
namespace choice = WallpaperSettingsChoice;
using plat::plist::Array;
using plat::plist::Dictionary;
using plat::plist::Value;

// Exact lines and prefixes the settings choice code logs; the tests compare captured messages with
// these.
constexpr const char* kPrerequisitesLine = "Wallpaper settings choice prerequisites unavailable";
constexpr const char* kProvidingLine = "Providing Cantovela desktop wallpaper settings choice";
constexpr const char* kRejectedPrefix = "Wallpaper settings choice rejected by the system decoder: ";
constexpr const char* kEncodingPrefix = "Wallpaper settings choice encoding failed: ";
// Default bundle identifier of TestBundle, and so the provider and group id the expected tree
// carries for test bundles.
constexpr const char* kTestIdentifier = "com.orelin.Cantovela.LiveWallpaper.Extension";

// ---- The expected tree, written out from the table of key paths ----

Value emptyCase(const char* name) {
    // A case without payload is written as a one-key dictionary holding an empty dictionary:
    // emptyCase("none") gives {"none": {}}.
    return Dictionary{{name, Dictionary{}}};
}

Value expectedTree(const std::string& identifier, const std::string& iconUrl, const std::string& title) {
    // The descriptor's configuration holds this identifier's characters as data;
    // "cantovela-live-wallpaper" has 24 characters, which the tree test checks as 24 bytes.
    const std::string choiceIdentifier = "cantovela-live-wallpaper";
    const Value thumbnail = Dictionary{{"image", Dictionary{{"url", Dictionary{{"relative", iconUrl}}}}}};
    // The same id dictionary appears both as the item's id and as its choice's id.
    const Value choiceID = Dictionary{
        {"id", choiceIdentifier},
        {"descriptor",
         Dictionary{{"provider", identifier},
                    {"identifier", choiceIdentifier},
                    {"files", Array{}},
                    {"configuration", plat::Bytes(choiceIdentifier.begin(), choiceIdentifier.end())}}},
    };
    const Value item = Dictionary{
        {"id", choiceID},
        {"localizedName", title},
        {"thumbnail", thumbnail},
        {"choice", Dictionary{{"id", choiceID},
                              {"provider", identifier},
                              {"identifier", choiceIdentifier},
                              {"name", title},
                              {"localizedDescription", title},
                              {"thumbnail", thumbnail},
                              {"isDownloaded", true},
                              {"options", Array{}}}},
        {"contentBadge", emptyCase("dynamic")},
        {"showInTopLevel", false},
        {"sortOrder", std::int64_t{0}},
        {"disposability", emptyCase("none")},
    };
    // The group's name is always "Cantovela", whatever the title; only the item, the choice name
    // and its description take the title.
    const Value group = Dictionary{
        {"id", Dictionary{{"id", identifier}}}, {"items", Array{item}},
        {"localizedName", "Cantovela"},         {"disposability", emptyCase("none")},
        {"sortOrder", std::int64_t{0}},         {"sortID", Dictionary{{"id", "com.apple.wallpaper.aerials"}}},
        {"shouldHideItemLabels", false},
    };
    // The root holds only the desktop section, with modification disabled and the default refresh
    // policy.
    return Dictionary{{"desktop", Dictionary{{"groups", Array{group}},
                                             {"refreshPolicy", emptyCase("default")},
                                             {"isModificationDisabled", true}}}};
}

// Gives the type name, plus the value for strings, booleans and integers or the byte count for
// data; other types show only their name.
std::string describe(const Value& value) {
    std::string text = plat::plist::typeName(value.type());
    if (const std::string* s = value.asString()) text += " \"" + *s + "\"";
    if (auto b = value.asBool()) text += *b ? " true" : " false";
    if (auto n = value.asInt64()) text += " " + std::to_string(*n);
    if (const plat::Bytes* d = value.asData()) text += " of " + std::to_string(d->size()) + " bytes";
    return text;
}

// Key paths where actual differs from expected, types included (an integer
// 0 and a real 0.0 differ here although the values compare equal).
void collectDifferences(const Value& expected, const Value& actual, const std::string& path,
                        std::vector<std::string>& out) {
    // A type mismatch is reported once and not descended into, so a wrong container yields one
    // line rather than one per child.
    if (expected.type() != actual.type()) {
        out.push_back(path + ": expected " + describe(expected) + ", got " + describe(actual));
        return;
    }
    if (const Dictionary* e = expected.asDictionary()) {
        // The types are equal here, so actual is a dictionary too and asDictionary() returns a
        // valid pointer.
        const Dictionary& a = *actual.asDictionary();
        // Keys come out as dotted paths from the root, for example
        // ".desktop.groups[0].items[0].localizedName". A key only in expected is "missing"; a key
        // only in actual is "not expected".
        for (const auto& [key, value] : *e) {
            if (const Value* found = a.find(key))
                collectDifferences(value, *found, path + "." + key, out);
            else
                out.push_back(path + "." + key + ": missing");
        }
        for (const auto& [key, value] : a)
            if (!e->contains(key)) out.push_back(path + "." + key + ": not expected");
        return;
    }
    if (const Array* e = expected.asArray()) {
        const Array& a = *actual.asArray();
        // A length mismatch is reported without comparing any element, since indices would no
        // longer line up.
        if (e->size() != a.size()) {
            out.push_back(path + ": " + std::to_string(a.size()) + " elements, expected " +
                          std::to_string(e->size()));
            return;
        }
        for (std::size_t i = 0; i < e->size(); ++i)
            collectDifferences((*e)[i], a[i], path + "[" + std::to_string(i) + "]", out);
        return;
    }
    // Leaves are compared only after their types matched, so an integer 0 against a real 0.0 was
    // already reported above.
    if (!(expected == actual))
        out.push_back(path + ": expected " + describe(expected) + ", got " + describe(actual));
}

// An empty result means the trees match; tests compare it with an empty vector so a failure prints
// every differing path.
std::vector<std::string> differences(const Value& expected, const Value& actual) {
    std::vector<std::string> out;
    collectDifferences(expected, actual, "", out);
    return out;
}

// ---- Bundles, logs and runtimes ----

void writeFile(const fs::path& path, const std::string& text) {
    // Parent folders are created first. A failed ASSERT_TRUE here fails the test but only returns
    // from this helper, so the caller carries on.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string infoPlist(const std::optional<std::string>& identifier) {
    // The executable key is always written; the identifier key only when given, which lets a test
    // build a bundle without one.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "\t<key>CFBundleExecutable</key>\n\t<string>CantovelaWallpaperExtension</string>\n";
    if (identifier) text += "\t<key>CFBundleIdentifier</key>\n\t<string>" + *identifier + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

struct BundleLayout {
    // The defaults give a complete bundle: the test identifier, the icon and no strings file.
    std::optional<std::string> identifier = std::string(kTestIdentifier);
    bool icon = true;
    // Contents of en.lproj/Localizable.strings; none: no file.
    std::optional<std::string> strings;
};

// An extension bundle in a temporary folder, with the built bundle's icon.
class TestBundle {
  public:
    // The Resources folder is created even without icon or strings, so only the files a layout
    // leaves out are missing.
    explicit TestBundle(const BundleLayout& layout) : dir_("settings-choice") {
        writeFile(contents() / "Info.plist", infoPlist(layout.identifier));
        fs::create_directories(resources());
        if (layout.icon)
            fs::copy_file(fs::path(CANTOVELA_EXTENSION_BUNDLE) / "Contents/Resources/AppIcon-ui-256.png",
                          resources() / "AppIcon-ui-256.png");
        if (layout.strings) writeFile(resources() / "en.lproj/Localizable.strings", *layout.strings);
    }

    fs::path path() const { return dir_ / "CantovelaWallpaperExtension.appex"; }
    fs::path contents() const { return path() / "Contents"; }
    fs::path resources() const { return contents() / "Resources"; }
    // Plain concatenation without escaping; it matches the tree's URL while the temporary path has
    // no characters that need escaping, unlike the spaced path in the tree test.
    std::string iconUrl() const { return "file://" + (resources() / "AppIcon-ui-256.png").string(); }
    plat::Bundle bundle() const { return plat::Bundle(path()); }

  private:
    cantovela::testing::TempDir dir_;
};

// The lines this module writes (both contain "settings choice"), from the
// extension's logger only.
std::vector<plat::LogEntry> settingsLines(const plat::LogCapture& capture) {
    // Keeps only entries whose subsystem, category and text all match, so other modules' logging
    // in the same capture is not counted.
    std::vector<plat::LogEntry> lines;
    for (const plat::LogEntry& entry : capture.entries())
        if (entry.subsystem == "com.orelin.Cantovela.LiveWallpaper" && entry.category == "Extension" &&
            entry.message.find("settings choice") != std::string::npos)
            lines.push_back(entry);
    return lines;
}

// The wallpaper framework in the process's runtime, loaded once from a
// machine root made for it (whichever test comes first).
void loadFrameworkOnce() {
    // The static is initialised once per process, even with concurrent callers, and later calls
    // reuse the stored result. An empty string means success, and a class already present in the
    // shared runtime skips the install.
    static const std::string failure = []() -> std::string {
        if (plat::xpc::Runtime::shared().getClass(choice::SYSTEM_CLASS_NAME)) return {};
        cantovela::testing::TempDir root("settings-framework");
        // MACHINE_ROOT points at the temporary root only while this lambda runs; the framework
        // file is copied under that root before the load.
        cantovela::testing::ScopedEnv env("MACHINE_ROOT", root.path().c_str());
        // relative_path() drops the leading root, so the absolute framework path nests under the
        // temporary root.
        const fs::path file = root.path() / fs::path(plat::xpc::kWallpaperFrameworkPath).relative_path();
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        fs::copy_file(WALLPAPER_EXTENSION_KIT, file, error);
        if (error) return "installing the framework: " + error.message();
        plat::Result<void> loaded = plat::xpc::loadFramework(plat::xpc::kWallpaperFrameworkPath);
        return loaded ? std::string() : loaded.error().debugDescription();
    }();
    // The second check confirms the load really provided the class rather than only reporting
    // success.
    ASSERT_EQ(failure, "");
    ASSERT_NE(plat::xpc::Runtime::shared().getClass(choice::SYSTEM_CLASS_NAME), nullptr);
}

// Requests resolved in runtime.
choice::Environment in(plat::xpc::Runtime* runtime) {
    // Every other Environment field keeps its default; tests pass nullptr to leave the runtime
    // unset.
    choice::Environment environment;
    environment.runtime = runtime;
    return environment;
}

const plat::xpc::Instance* asInstance(const std::shared_ptr<plat::plist::Object>& object) {
    // Null when the object is not a runtime instance; callers assert on that before reading its
    // tree.
    return dynamic_cast<const plat::xpc::Instance*>(object.get());
}

// A private runtime whose WallpaperSettingsViewModelsXPC decodes with hook.
std::shared_ptr<plat::xpc::Runtime>
runtimeWithSystemClass(std::function<bool(plat::xpc::Instance&, plat::plist::KeyedUnarchiver&)> hook) {
    auto runtime = plat::xpc::Runtime::make();
    plat::xpc::ClassObject::Hooks hooks;
    hooks.decode = std::move(hook);
    // Registration is checked with EXPECT, so the runtime is still returned and the test goes on
    // to report its own failures.
    auto registered =
        runtime->registerClass(std::string(choice::SYSTEM_CLASS_NAME), "NSObject", 8, {}, std::move(hooks));
    EXPECT_TRUE(registered);
    return runtime;
}

bool keepTree(plat::xpc::Instance& instance, plat::plist::KeyedUnarchiver& coder) {
    // Stores whatever the coder holds under the archive key as the instance's tree and reports
    // success, like a decoder that accepts the archive.
    instance.setTree(coder.decodeDecodable(choice::ARCHIVE_KEY));
    return true;
}

// ---- The tree and its archive ----

TEST(SettingsChoiceTreeTest, EncodedTreeFollowsTheTable) {
    // The space in the folder name checks that the icon URL is percent-escaped: the expected URL
    // carries %20.
    const auto icon = plat::machine::Url::fromFileSystemPath("/tmp/Cantovela Icons/AppIcon-ui-256.png");
    const Value tree = choice::encode(choice::makeModels(kTestIdentifier, icon, "Live Title"));
    EXPECT_EQ(differences(expectedTree(kTestIdentifier, "file:///tmp/Cantovela%20Icons/AppIcon-ui-256.png",
                                       "Live Title"),
                          tree),
              std::vector<std::string>{});

    // Walks desktop.groups[0].items[0].id.descriptor; the difference check above already showed
    // each step exists.
    const Value* descriptor = tree.find("desktop")
                                  ->find("groups")
                                  ->asArray()
                                  ->at(0)
                                  .find("items")
                                  ->asArray()
                                  ->at(0)
                                  .find("id")
                                  ->find("descriptor");
    ASSERT_NE(descriptor, nullptr);
    ASSERT_NE(descriptor->find("configuration")->asData(), nullptr);
    // 24 is the length of "cantovela-live-wallpaper", the configuration's contents.
    EXPECT_EQ(descriptor->find("configuration")->asData()->size(), 24u);
}

TEST(SettingsArchiveTest, ArchiveRootIsTheNamedClassWithOneKey) {
    const auto models =
        choice::makeModels(kTestIdentifier, plat::machine::Url::fromFileSystemPath("/i.png"), "T");
    auto archived =
        plat::plist::KeyedArchiver::archivedPlist(std::make_shared<SettingsArchive>(models), false);
    ASSERT_TRUE(archived) << archived.error().debugDescription();
    // In the keyed archive format $top.root is a UID indexing $objects, and the root object's
    // $class is another UID indexing the class record.
    const Array& objects = *archived->find("$objects")->asArray();
    const auto rootUid = archived->find("$top")->find("root")->asUid();
    ASSERT_TRUE(rootUid);
    const Dictionary& root = *objects.at(rootUid->value).asDictionary();
    std::set<std::string> keys;
    for (const auto& [key, value] : root)
        keys.insert(key);
    // The root object carries exactly its class and the single models key, nothing else.
    EXPECT_EQ(keys, (std::set<std::string>{"$class", "WallpaperSettingsViewModels"}));
    const Value& classRecord = objects.at(root.find("$class")->asUid()->value);
    EXPECT_EQ(*classRecord.find("$classname"), Value("CantovelaWallpaperSettingsArchive"));
    // $classes lists the class chain from the archive class up to NSObject.
    EXPECT_EQ(*classRecord.find("$classes"), Value(Array{"CantovelaWallpaperSettingsArchive", "NSObject"}));
}

TEST(SettingsArchiveTest, CoderOtherThanAKeyedArchiverGetsNothing) {
    const SettingsArchive archive(
        choice::makeModels(kTestIdentifier, plat::machine::Url::fromFileSystemPath("/i.png"), "T"));

    // A coder that refuses keyed coding; the encode call must return without writing to it.
    class PlainCoder final : public plat::plist::Coder {
      public:
        bool allowsKeyedCoding() const override { return false; }
    } plain;
    archive.encode(plain);

    // A keyed coder that is not an archiver is left as it was.
    auto data =
        plat::plist::KeyedArchiver::archivedData(std::make_shared<plat::plist::StringObject>("x"), true);
    ASSERT_TRUE(data);
    auto unarchiver = plat::plist::KeyedUnarchiver::forReading(*data);
    ASSERT_TRUE(unarchiver);
    archive.encode(*unarchiver);
    EXPECT_FALSE(unarchiver->error());
    auto root = unarchiver->decodeObject(plat::plist::propertyListClasses(), plat::plist::kRootObjectKey);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->className(), "NSString");
}

TEST(SettingsArchiveTest, EncodingErrorFailsTheArchive) {
    auto archive = std::make_shared<SettingsArchive>(
        choice::makeModels(kTestIdentifier, plat::machine::Url::fromFileSystemPath("/i.png"), "T"));
    // The tree nests eight levels below the archive object.
    plat::plist::ArchiverOptions shallow;
    // The tree needs eight levels below the archive object, so a limit of 4 fails with
    // kCoderInvalidValueError. The same archive with default options succeeds, which shows depth
    // alone caused the failure.
    shallow.maxDepth = 4;
    auto failed = plat::plist::KeyedArchiver::archivedData(archive, false, shallow);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(plat::kCocoaErrorDomain, plat::plist::kCoderInvalidValueError))
        << failed.error().debugDescription();
    EXPECT_TRUE(plat::plist::KeyedArchiver::archivedData(archive, false));
}

TEST(SettingsArchiveTest, WithoutTheMappingTheRootIsNone) {
    auto runtime = plat::xpc::Runtime::make();
    const plat::xpc::ClassObject* cls = SettingsArchive::registerClass(*runtime);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->name(), "CantovelaWallpaperSettingsArchive");
    // Registering twice returns the same class object, not a second class.
    EXPECT_EQ(SettingsArchive::registerClass(*runtime), cls);

    auto data = plat::plist::KeyedArchiver::archivedData(
        std::make_shared<SettingsArchive>(
            choice::makeModels(kTestIdentifier, plat::machine::Url::fromFileSystemPath("/i.png"), "T")),
        false);
    ASSERT_TRUE(data);
    plat::plist::UnarchiverOptions options;
    // The unarchiver resolves classes through a runtime that holds only the archive class.
    options.classes = runtime->resolver();
    auto unarchiver = plat::plist::KeyedUnarchiver::forReading(*data, options);
    ASSERT_TRUE(unarchiver);
    unarchiver->setRequiresSecureCoding(false);
    unarchiver->setDecodingFailurePolicy(plat::plist::DecodingFailurePolicy::setErrorAndReturn);
    EXPECT_TRUE(unarchiver->containsValue(plat::plist::kRootObjectKey));
    // The root key is present, yet decoding yields no object and leaves no error under the
    // set-error policy.
    EXPECT_EQ(unarchiver->decodeObject(plat::plist::kRootObjectKey), nullptr);
    EXPECT_FALSE(unarchiver->error()) << unarchiver->error()->debugDescription();
}

// ---- Through the wallpaper framework's class ----

TEST(SettingsChoiceTest, BuiltBundleGivesTheSystemClassWithTheTable) {
    loadFrameworkOnce();
    // The real built bundle: identifier, icon URL and localized title are all read from it, the
    // title falling back to "Cantovela Live Wallpaper".
    const plat::Bundle bundle(CANTOVELA_EXTENSION_BUNDLE);
    const auto identifier = bundle.bundleIdentifier();
    ASSERT_TRUE(identifier);
    const std::string iconUrl = "file://" + (bundle.resourcesDirectory() / "AppIcon-ui-256.png").string();
    const std::string title =
        bundle.localizedString("wallpaper.settings.choice.title", "Cantovela Live Wallpaper");

    plat::LogCapture capture;
    // With the default environment the request resolves classes in the shared runtime, where
    // loadFrameworkOnce put the framework.
    const auto object = choice::makeSettingsViewModels(bundle);
    ASSERT_NE(object, nullptr);
    const plat::xpc::ClassObject* systemClass =
        plat::xpc::Runtime::shared().getClass(choice::SYSTEM_CLASS_NAME);
    EXPECT_EQ(object->className(), "WallpaperSettingsViewModelsXPC");
    EXPECT_TRUE(plat::xpc::isKindOfClass(*object, *systemClass));
    const plat::xpc::Instance* instance = asInstance(object);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->tree());
    EXPECT_EQ(differences(expectedTree(*identifier, iconUrl, title), *instance->tree()),
              std::vector<std::string>{});

    // One successful request writes exactly one settings line, at the default level.
    const auto lines = settingsLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, kProvidingLine);
    EXPECT_EQ(lines[0].level, plat::LogLevel::defaultLevel);
}

TEST(SettingsChoiceTest, TitleFollowsTheLocalization) {
    loadFrameworkOnce();
    struct Case {
        const char* name;
        std::optional<std::string> strings;
        std::string title;
    };
    // The \U00e4 escape in the strings file must come out as UTF-8 ä (bytes C3 A4). A missing
    // file, a table without the key or a malformed table all fall back to the default title.
    const Case cases[] = {
        {"localized", "/* the choice */\n\"wallpaper.settings.choice.title\" = \"Musik \\U00e4 Live\";\n",
         "Musik \xC3\xA4 Live"},
        {"no strings file", std::nullopt, "Cantovela Live Wallpaper"},
        {"other keys only", "\"PAUSED\" = \"Pausiert\";\n", "Cantovela Live Wallpaper"},
        {"malformed table", "\"wallpaper.settings.choice.title\" = \n", "Cantovela Live Wallpaper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleLayout layout;
        layout.strings = c.strings;
        const TestBundle test(layout);
        plat::LogCapture capture;
        const auto object = choice::makeSettingsViewModels(test.bundle());
        ASSERT_NE(object, nullptr);
        ASSERT_NE(asInstance(object), nullptr);
        ASSERT_TRUE(asInstance(object)->tree());
        // The group keeps its own name; item, choice name and description
        // follow the title.
        EXPECT_EQ(
            differences(expectedTree(kTestIdentifier, test.iconUrl(), c.title), *asInstance(object)->tree()),
            std::vector<std::string>{});
        // Each request, localized or not, logs exactly one line.
        ASSERT_EQ(settingsLines(capture).size(), 1u);
    }
}

TEST(SettingsChoiceTest, MissingPrerequisitesGiveNone) {
    loadFrameworkOnce();
    // A runtime without the framework classes, so the system class cannot be found in it.
    const auto noFramework = plat::xpc::Runtime::make();
    struct Case {
        const char* name;
        BundleLayout layout;
        plat::xpc::Runtime* runtime;
    };
    // The first three cases pass a null runtime; the last passes a complete bundle but the empty
    // runtime.
    const Case cases[] = {
        {"no identifier", BundleLayout{.identifier = std::nullopt, .icon = true, .strings = std::nullopt},
         nullptr},
        {"no icon", BundleLayout{.identifier = kTestIdentifier, .icon = false, .strings = std::nullopt},
         nullptr},
        {"no identifier and no icon",
         BundleLayout{.identifier = std::nullopt, .icon = false, .strings = std::nullopt}, nullptr},
        {"framework not loaded", BundleLayout{}, noFramework.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestBundle test(c.layout);
        plat::LogCapture capture;
        // Each missing prerequisite gives no object and one error line, never a partial result.
        EXPECT_EQ(choice::makeSettingsViewModels(test.bundle(), in(c.runtime)), nullptr);
        const auto lines = settingsLines(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, kPrerequisitesLine);
        EXPECT_EQ(lines[0].level, plat::LogLevel::error);
    }
    // Nothing was registered in the runtime without the framework either.
    EXPECT_EQ(noFramework->getClass(SettingsArchive::CLASS_NAME), nullptr);
}

TEST(SettingsChoiceTest, SystemDecoderRejections) {
    // One error shared by the cases; its debug description forms the expected log argument.
    const plat::Error refusal(std::string(plat::kCocoaErrorDomain), plat::plist::kCoderReadCorruptError,
                              "settings tree refused");
    struct Case {
        const char* name;
        std::function<bool(plat::xpc::Instance&, plat::plist::KeyedUnarchiver&)> decode;
        std::string argument;
    };
    // The logged argument is "Optional(...)" with the error when the coder holds one, and "nil"
    // when it does not. An object decoded with an error is still rejected.
    const Case cases[] = {
        {"object with an error",
         [&](plat::xpc::Instance& instance, plat::plist::KeyedUnarchiver& coder) {
             keepTree(instance, coder);
             coder.failWithError(refusal);
             return true;
         },
         "Optional(" + refusal.debugDescription() + ")"},
        {"no object and an error",
         [&](plat::xpc::Instance&, plat::plist::KeyedUnarchiver& coder) {
             coder.failWithError(refusal);
             return false;
         },
         "Optional(" + refusal.debugDescription() + ")"},
        {"no object and no error", [](plat::xpc::Instance&, plat::plist::KeyedUnarchiver&) { return false; },
         "nil"},
    };
    // One bundle serves every case, while each case gets a fresh runtime so the decode hooks do
    // not mix.
    const TestBundle test(BundleLayout{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runtime = runtimeWithSystemClass(c.decode);
        plat::LogCapture capture;
        EXPECT_EQ(choice::makeSettingsViewModels(test.bundle(), in(runtime.get())), nullptr);
        const auto lines = settingsLines(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, kRejectedPrefix + c.argument);
        EXPECT_EQ(lines[0].level, plat::LogLevel::error);
    }

    // The same archive is accepted by a class that decodes it without error.
    const auto accepting = runtimeWithSystemClass(keepTree);
    plat::LogCapture capture;
    const auto object = choice::makeSettingsViewModels(test.bundle(), in(accepting.get()));
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(asInstance(object)->tree());
    EXPECT_EQ(differences(expectedTree(kTestIdentifier, test.iconUrl(), "Cantovela Live Wallpaper"),
                          *asInstance(object)->tree()),
              std::vector<std::string>{});
    ASSERT_EQ(settingsLines(capture).size(), 1u);
    EXPECT_EQ(settingsLines(capture)[0].message, kProvidingLine);
}

TEST(SettingsChoiceTest, ArchivingFailureIsLogged) {
    const auto runtime = runtimeWithSystemClass(keepTree);
    const TestBundle test(BundleLayout{});
    choice::Environment environment = in(runtime.get());
    // The same depth limit as the archive test makes encoding fail inside the request.
    environment.archiving.maxDepth = 4;
    plat::LogCapture capture;
    EXPECT_EQ(choice::makeSettingsViewModels(test.bundle(), environment), nullptr);
    const auto lines = settingsLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, plat::LogLevel::error);
    // rfind at position 0 checks the message starts with the prefix and error code; the text after
    // them is not compared.
    EXPECT_EQ(lines[0].message.rfind(std::string(kEncodingPrefix) + "NSCocoaErrorDomain 4866", 0), 0u)
        << lines[0].message;
}

TEST(SettingsChoiceTest, EveryRequestReturnsANewObject) {
    loadFrameworkOnce();
    const TestBundle test(BundleLayout{});
    const plat::Bundle bundle = test.bundle();
    plat::LogCapture quiet;
    const auto first = choice::makeSettingsViewModels(bundle);
    const auto second = choice::makeSettingsViewModels(bundle);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Each request builds a new object, while the trees of both are equal.
    EXPECT_NE(first.get(), second.get());
    ASSERT_TRUE(asInstance(first)->tree());
    EXPECT_EQ(*asInstance(first)->tree(), *asInstance(second)->tree());

    // The icon removed: the next request notices; nothing was kept.
    fs::remove(test.resources() / "AppIcon-ui-256.png");
    plat::LogCapture capture;
    EXPECT_EQ(choice::makeSettingsViewModels(bundle), nullptr);
    ASSERT_EQ(settingsLines(capture).size(), 1u);
    EXPECT_EQ(settingsLines(capture)[0].message, kPrerequisitesLine);
}

TEST(SettingsChoiceTest, ConcurrentRequestsInAFreshRuntime) {
    // The framework's classes in a runtime of their own: the archive class is
    // registered there by whichever request comes first.
    auto runtime = plat::xpc::Runtime::make();
    // Registers the framework's classes in the fresh runtime without loading the framework file.
    ASSERT_TRUE(plat::xpc::registerWallpaperFrameworkClasses(*runtime));
    const TestBundle test(BundleLayout{});
    const plat::Bundle bundle = test.bundle();
    plat::LogCapture quiet;
    constexpr int kThreads = 4;
    constexpr int kRequests = 5;
    std::vector<std::vector<std::shared_ptr<plat::plist::Object>>> results(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i)
                    results[t].push_back(choice::makeSettingsViewModels(bundle, in(runtime.get())));
            });
    }
    const Value expected = expectedTree(kTestIdentifier, test.iconUrl(), "Cantovela Live Wallpaper");
    std::set<const plat::plist::Object*> distinct;
    for (const auto& perThread : results)
        for (const auto& object : perThread) {
            ASSERT_NE(object, nullptr);
            ASSERT_NE(asInstance(object), nullptr);
            ASSERT_TRUE(asInstance(object)->tree());
            EXPECT_EQ(*asInstance(object)->tree(), expected);
            distinct.insert(object.get());
        }
    // Twenty objects, four threads of five requests, all distinct.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRequests));
    // Whichever request came first registered the archive class in this runtime.
    EXPECT_NE(runtime->getClass(SettingsArchive::CLASS_NAME), nullptr);
}

} // namespace
} // namespace cantovela::host::testing
