// System paths and module discovery: the index path by OS version, the
// module folders, the lookup of a module by name (folders before types,
// pluginkit last, names that are no plain component refused), and the
// listings of bundles and extensions.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"

namespace dw = deskward;
namespace fs = std::filesystem;
using cantovela::testing::DeskwardMachine;
using cantovela::testing::makeBundle;
using cantovela::testing::makeFolder;
using cantovela::testing::onMachine;
using cantovela::testing::ScopedEnv;
using cantovela::testing::TempDir;
using dw::SystemPaths;
using plat::machine::Url;

namespace {

// Fixture for the system path tests. Members are initialized in declaration order, so `log_`
// exists before `logSwitch_` points `PLUGINKIT_TEST_LOG` at a file inside it. Each pluginkit run
// is then appended there, and tests can count the runs.
class SystemPathsTest : public ::testing::Test {
  protected:
    // The pluginkit runs of the test, one line of arguments each.
    std::vector<std::string> pluginkitRuns() const {
        std::vector<std::string> lines;
        // If pluginkit has not run yet, the log file is absent, the stream fails, and the loop
        // adds nothing, so the result is an empty vector rather than an error.
        std::ifstream in(log_ / "pluginkit.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void registerExtension(const std::string& macPath, const std::string& identifier) {
        makeBundle(macPath, identifier);
        // A failed ASSERT here returns only from this helper, not from the calling test, so
        // callers keep running after a failed registration.
        ASSERT_TRUE(dw::PluginkitManager::shared().registerExtension(Url::fromFileSystemPath(macPath)).ok());
    }

    DeskwardMachine machine_;
    TempDir log_{"deskward-log"};
    ScopedEnv logSwitch_{"PLUGINKIT_TEST_LOG", (log_ / "pluginkit.log").c_str()};
};

TEST_F(SystemPathsTest, TheIndexPathFollowsTheOsVersion) {
    // Versions 14 and above map to the wallpaper store index; lower ones map to the desktop
    // preferences plist. "14.0.0" and "13.9.9" sit on either side of that split. The
    // single-component "10" checks that a version without dots still parses.
    const std::pair<const char*, const char*> rows[] = {
        {"15.1", "Library/Application Support/com.apple.wallpaper/Store/Index.plist"},
        {"14.0.0", "Library/Application Support/com.apple.wallpaper/Store/Index.plist"},
        {"13.9.9", "Library/Preferences/com.apple.desktop.plist"},
        {"10", "Library/Preferences/com.apple.desktop.plist"},
    };
    for (const auto& [version, tail] : rows) {
        SCOPED_TRACE(version);
        // The layout change only reaches `wallpaperIndexPath` after `write()` stores it, so each
        // row rewrites the machine description before querying.
        machine_.machine().layout().osVersion = version;
        machine_.machine().write();
        const auto path = SystemPaths::wallpaperIndexPath();
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, machine_.root() / "Users/user" / tail);
    }
}

TEST_F(SystemPathsTest, ModuleFoldersThatExistInOrder) {
    // None of the module folders exist yet, so the list starts empty. Only folders present on disk
    // are returned.
    EXPECT_TRUE(SystemPaths::screensaverModulesDirectories().empty());
    makeFolder("~/Library/Screen Savers");
    makeFolder("/System/Library/ExtensionKit/Extensions");
    makeFolder("/Library/Screen Savers");
    // The expected order differs from the creation order above, so the function returns folders in
    // its own fixed order: system-wide, then ExtensionKit, then the user's.
    EXPECT_EQ(SystemPaths::screensaverModulesDirectories(),
              (std::vector<Url>{Url::fromFileSystemPath("/Library/Screen Savers", true),
                                Url::fromFileSystemPath("/System/Library/ExtensionKit/Extensions", true),
                                Url::fromFileSystemPath("/Users/user/Library/Screen Savers", true)}));
    // A link to a folder resolves under the machine root.
    makeFolder("/Elsewhere/Savers");
    fs::create_directories(onMachine("/System/Library"));
    // The link target is an absolute path. It only counts as an existing folder because it
    // resolves against the machine root, where `/Elsewhere/Savers` was made. The new folder then
    // takes the first place in the list.
    fs::create_directory_symlink("/Elsewhere/Savers", onMachine("/System/Library/Screen Savers"));
    EXPECT_EQ(SystemPaths::screensaverModulesDirectories().size(), 4u);
    EXPECT_EQ(SystemPaths::screensaverModulesDirectories()[0],
              Url::fromFileSystemPath("/System/Library/Screen Savers", true));

    // Without a home folder the user's folder is left out.
    auto description = plat::machine::description();
    ASSERT_TRUE(description.ok());
    (*description)["home"] = nullptr;
    ASSERT_TRUE(
        plat::files::writeFileAtomically(machine_.root() / "machine.json", plat::json::write(*description))
            .ok());
    EXPECT_EQ(SystemPaths::screensaverModulesDirectories().size(), 3u);
}

// "Same" exists as a .saver in `/Library` and as an .appex in `/System/Library`. The .appex wins,
// so the folder order is searched outermost and the suffixes are tried within each folder. A plain
// file named Flat.appex is also accepted; its URL has no directory flag.
TEST_F(SystemPathsTest, LookupSearchesFoldersBeforeTypesThenPluginkit) {
    makeBundle("/Library/Screen Savers/Same.saver", "com.a");
    makeBundle("/System/Library/Screen Savers/Same.appex", "com.b");
    makeFolder("~/Library/Screen Savers/Mine.saver");
    fs::create_directories(onMachine("/Library/Screen Savers"));
    std::ofstream(onMachine("/Library/Screen Savers/Flat.appex")) << "a file counts too";
    registerExtension("/Applications/Host.app/Contents/PlugIns/Fallback.appex", "com.example.fallback");
    const std::size_t runsBefore = pluginkitRuns().size();

    EXPECT_EQ(SystemPaths::screensaverModuleURL("Same"),
              Url::fromFileSystemPath("/System/Library/Screen Savers/Same.appex", true));
    EXPECT_EQ(SystemPaths::screensaverModuleURL("Mine"),
              Url::fromFileSystemPath("/Users/user/Library/Screen Savers/Mine.saver", true));
    EXPECT_EQ(SystemPaths::screensaverModuleURL("Flat"),
              Url::fromFileSystemPath("/Library/Screen Savers/Flat.appex"));
    // The three hits above came from folders, and the pluginkit log shows no new run for them.
    EXPECT_EQ(pluginkitRuns().size(), runsBefore) << "found in a folder: pluginkit is not asked";

    EXPECT_EQ(SystemPaths::screensaverModuleURL("Fallback"),
              Url::fromFileSystemPath("/Applications/Host.app/Contents/PlugIns/Fallback.appex"));
    EXPECT_FALSE(SystemPaths::screensaverModuleURL("Nowhere"));
    const auto runs = pluginkitRuns();
    // "Fallback" and "Nowhere" miss every folder, so each one adds exactly one pluginkit listing
    // with the arguments checked below.
    ASSERT_EQ(runs.size(), runsBefore + 2) << "one listing per lookup";
    EXPECT_EQ(runs.back(), "-m -v -p com.apple.screensaver");

    // With pluginkit exiting with status 1, even the registered "Fallback" yields an empty result.
    ScopedEnv failing("PLUGINKIT_TEST_EXIT_STATUS", "1");
    EXPECT_FALSE(SystemPaths::screensaverModuleURL("Fallback"))
        << "a failed listing is no answer, not an error";
}

TEST_F(SystemPathsTest, NamesThatAreNoPlainComponentFindNothingAndAskNothing) {
    makeFolder("/Library/Screen Savers");
    // What "../../x" would reach from "/Library/Screen Savers": "/x.saver".
    makeBundle("/x.saver", "com.outside");
    makeBundle("/Library/Screen Savers/ok.saver", "com.ok");
    // An extension whose display name is "..".
    registerExtension("/Elsewhere/...appex", "com.dots");
    // The ".." extension is findable through `PluginkitManager`. So the empty results below come
    // from the name being refused, not from nothing matching.
    const auto dots = dw::PluginkitManager::shared().findExtensionByName("..");
    ASSERT_TRUE(dots.ok() && dots->has_value());
    EXPECT_EQ((*dots)->bundleIdentifier, "com.dots");
    const std::size_t runsBefore = pluginkitRuns().size();

    // The embedded NUL makes a four-character name. If it were cut at the NUL it would become "ok"
    // and match `ok.saver`.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../../x", "a/b", "/x", std::string("ok\0x", 4)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SystemPaths::screensaverModuleURL(name));
    }
    // No refused name triggers a pluginkit run.
    EXPECT_EQ(pluginkitRuns().size(), runsBefore);
    // A plain name in the same folder still resolves, so the refusals above are about the names
    // and not the folder.
    EXPECT_EQ(SystemPaths::screensaverModuleURL("ok"),
              Url::fromFileSystemPath("/Library/Screen Savers/ok.saver", true));
}

// The listing descends into plain subfolders (Nested) but not into a .saver bundle (Outer's
// Inner). It matches the suffix regardless of case (B.SAVER) and skips hidden entries, "Default
// Collections", non-.saver items and .bundle folders. The symlinked .saver is listed without a
// trailing slash.
TEST_F(SystemPathsTest, BundleListingWalksEachFolderInNameOrder) {
    for (const char* folder :
         {"/System/Library/Screen Savers/A.saver", "/System/Library/Screen Savers/B.SAVER",
          "/System/Library/Screen Savers/Default Collections/C.saver",
          "/System/Library/Screen Savers/Nested/D.saver",
          "/System/Library/Screen Savers/Outer.saver/Contents/Inner.saver",
          "/System/Library/Screen Savers/.Hidden.saver", "/Library/Screen Savers/E.saver",
          "~/Library/Screen Savers/F.saver", "~/Library/Screen Savers/G.bundle"})
        makeFolder(folder);
    std::ofstream(onMachine("/System/Library/Screen Savers/notes.txt")) << "x";
    fs::create_directory_symlink("/Library/Screen Savers/E.saver",
                                 onMachine("/System/Library/Screen Savers/link.saver"));

    const dw::ScreensaverManager manager;
    const auto modules = manager.listBundleModules();
    std::vector<std::string> paths;
    for (const auto& m : modules) {
        paths.push_back(m.path.absoluteString());
        // Every listed bundle is traditional and has no thumbnail. It counts as system only under
        // `/System/`, and its identifier is its last path component, for example "A.saver".
        EXPECT_EQ(m.type, dw::ScreensaverType::traditional);
        EXPECT_FALSE(m.thumbnail);
        EXPECT_EQ(m.isSystem, m.path.path.starts_with("/System/"));
        EXPECT_EQ(m.identifier, m.path.lastPathComponent());
    }
    // Folders appear in the same order as `screensaverModulesDirectories`. Inside a folder,
    // "Outer.saver" precedes "link.saver", so uppercase sorts before lowercase.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "file:///System/Library/Screen%20Savers/A.saver/",
                         "file:///System/Library/Screen%20Savers/B.SAVER/",
                         "file:///System/Library/Screen%20Savers/Nested/D.saver/",
                         "file:///System/Library/Screen%20Savers/Outer.saver/",
                         "file:///System/Library/Screen%20Savers/link.saver",
                         "file:///Library/Screen%20Savers/E.saver/",
                         "file:///Users/user/Library/Screen%20Savers/F.saver/",
                     }));
    ASSERT_FALSE(modules.empty());
    // The name drops the suffix even when it is uppercase: "B.SAVER" gives "B".
    EXPECT_EQ(modules[1].name, "B");
    EXPECT_EQ(manager.listBundleModules(), modules) << "the same on every run";
}

TEST_F(SystemPathsTest, ExtensionListingFromPluginkit) {
    registerExtension("/System/Library/ExtensionKit/Extensions/Drift.appex", "com.apple.drift");
    registerExtension("/Library/Screen Savers/Legacy.appex", "com.apple.legacyScreenSaver.x");
    registerExtension("/Library/Screen Savers/Mine.appex", "com.example.mine");
    makeFolder("/Library/Screen Savers/Old.saver");

    const dw::ScreensaverManager manager;
    const auto extensions = manager.listExtensionModules();
    // Three extensions are registered, but the one whose identifier starts with
    // `com.apple.legacyScreenSaver` is left out, and `Old.saver` is no extension.
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(
        extensions[0],
        (dw::ScreensaverModule{"Drift", "Drift.appex",
                               Url::fromFileSystemPath("/System/Library/ExtensionKit/Extensions/Drift.appex"),
                               dw::ScreensaverType::appExtension, true, std::nullopt}));
    EXPECT_EQ(extensions[1].name, "Mine");
    EXPECT_FALSE(extensions[1].isSystem);

    // The combined list puts the extensions first (Drift, Mine) and the bundles after them, so Old
    // comes last.
    const auto all = manager.listAvailableScreensavers();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].name, "Drift");
    EXPECT_EQ(all[1].name, "Mine");
    EXPECT_EQ(all.back().name, "Old");

    // Empty output plus a nonzero exit leaves no extensions. The combined list shrinks by exactly
    // the two extensions, so the bundle listing is unaffected.
    ScopedEnv failing("PLUGINKIT_TEST_OUTPUT", "");
    ScopedEnv status("PLUGINKIT_TEST_EXIT_STATUS", "70");
    EXPECT_TRUE(manager.listExtensionModules().empty());
    EXPECT_EQ(manager.listAvailableScreensavers().size(), all.size() - 2);
}

} // namespace
