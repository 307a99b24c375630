// "--register" through the machine's registry tool, and the own bundle
// found from the running executable however the program is started.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/program/program_support.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
using namespace program;

// The exact lines for success and the prefix of every registration failure on standard error.
constexpr std::string_view kRegistered = "Registered bundled wallpaper extension\n";
constexpr std::string_view kCannotRegister = "Cannot register bundled wallpaper extension: ";

// The domain and phase are fixed for registration's own failures; Foundation file errors use
// program::diagnostic with NSCocoaErrorDomain instead.
std::string diagnostic(long long code) {
    return "CANTOVELA_DIAGNOSTIC_V1 {\"code\":" + std::to_string(code) +
           ",\"domain\":\"CantovelaWallpaperRegistration\",\"phase\":\"register_provider\"}\n";
}

// Counts non-overlapping matches, because each search resumes after the previous match; for
// example, counting "aa" in "aaaa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class RegisterProgram : public ::testing::Test {
  protected:
    // Every test starts with the built bundle copied into the root and /usr/bin/pluginkit linked
    // to the registry tool.
    void SetUp() override {
        machine_.installBundle();
        machine_.installPluginkit();
    }

    // The line the registry listing prints for the installed extension; a match on it plus a
    // newline shows which copy is registered.
    const std::string hostPathLine = "Path = " + std::string(kInstalledExtension);
    ProgramMachine machine_;
};

TEST_F(RegisterProgram, TheHostBundleAndItsCopyKeepLayoutAndSignature) {
    // The same checks apply to the built bundle and to its copy in the root, so copying must keep
    // identifiers and signatures.
    for (const fs::path& bundle : {kBundle, machine_.installedBundle()}) {
        const plat::Bundle host(bundle);
        EXPECT_EQ(host.bundleIdentifier(), std::string(build::HOST_TOOL_ID)) << bundle;
        EXPECT_EQ(host.executableName(), "CantovelaLiveWallpaper") << bundle;
        const auto executable = host.executablePath();
        ASSERT_TRUE(executable) << bundle;
        auto signing = plat::identity::fileSigningInfo(*executable);
        ASSERT_TRUE(signing) << signing.error().debugDescription();
        EXPECT_EQ(signing->signingIdentifier, build::HOST_TOOL_ID) << bundle;
        EXPECT_EQ(signing->teamIdentifier, build::TEAM_ID) << bundle;
        // Intact: trusted or not, the block matches the file.
        EXPECT_NE(signing->status & (plat::identity::kStatusValid | plat::identity::kStatusAdhoc), 0u)
            << bundle;
        EXPECT_EQ(
            plat::Bundle(bundle / "Contents/Extensions/CantovelaWallpaperExtension.appex").bundleIdentifier(),
            std::string(build::EXTENSION_ID))
            << bundle;
    }
    // kBundle is three levels above kProgram, so the bundle's executable path must lead back to
    // the built program.
    EXPECT_EQ(plat::Bundle(kBundle).executablePath(), kProgram);
}

TEST_F(RegisterProgram, RegistersTheHostCopyWithoutTheStore) {
    // A stale copy elsewhere is registered; the store is missing.
    const fs::path stale =
        machine_.root() / "Applications/Old.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
    fs::create_directories(stale / "Contents");
    // The stale copy holds only Info.plist, which is enough for the registry to accept it with -a.
    fs::copy_file(machine_.installedExtension() / "Contents/Info.plist", stale / "Contents/Info.plist");
    ASSERT_TRUE(machine_.runTool(
        "/usr/bin/pluginkit",
        {"-a", "/Applications/Old.app/Contents/Extensions/CantovelaWallpaperExtension.appex"}));
    // The store is missing, so registration does not need the store.
    ASSERT_FALSE(fs::exists(machine_.storePath()));

    const Ran ran = machine_.run({"--register"}, machine_.installedProgram());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, kRegistered);
    EXPECT_EQ(ran.err, "");
    const std::string listed = machine_.registeredCopies();
    EXPECT_EQ(count(listed, "Path = "), 1u) << listed;
    // Exactly one registered copy remains, and it is the host's, so registering also removes the
    // stale registration.
    EXPECT_EQ(count(listed, hostPathLine + "\n"), 1u) << listed;
}

TEST_F(RegisterProgram, AWrongIdentifierNeverRunsTheRegistry) {
    const fs::path info = machine_.installedExtension() / "Contents/Info.plist";
    std::string text = readText(info);
    const auto at = text.find(build::EXTENSION_ID);
    ASSERT_NE(at, std::string::npos);
    // Only the first occurrence of the extension identifier is replaced.
    text.replace(at, build::EXTENSION_ID.size(), "com.example.Other");
    writeText(info, text);
    TempDir marker("hostmark");
    // The registry tool's run log is pointed into an empty folder, so the runs file stays absent
    // unless the tool was started.
    ScopedEnv log("PLUGINKIT_TEST_LOG", (marker / "runs").c_str());

    const Ran ran = machine_.run({"--register"}, machine_.installedProgram());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, diagnostic(1) + std::string(kCannotRegister) +
                           "Bundled wallpaper extension has the wrong identifier\n");
    EXPECT_FALSE(fs::exists(marker / "runs"));
}

TEST_F(RegisterProgram, AFailingRegistryIsQuotedWhole) {
    writeScript(machine_.root() / "usr/bin/pluginkit.sh", "#!/bin/sh\n"
                                                          "echo 'pluginkit: registry error'\n"
                                                          "echo 'second line' >&2\n"
                                                          "exit 3\n");
    fs::remove(machine_.root() / "usr/bin/pluginkit");
    // The link is removed first, and the script is renamed into its place.
    fs::rename(machine_.root() / "usr/bin/pluginkit.sh", machine_.root() / "usr/bin/pluginkit");

    const Ran ran = machine_.run({"--register"}, machine_.installedProgram());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // The exit status 3 becomes the diagnostic code, and both output lines are quoted in full,
    // followed by a blank line.
    EXPECT_EQ(ran.err, diagnostic(3) + std::string(kCannotRegister) +
                           "Wallpaper registration failed: pluginkit: registry error\nsecond line\n\n");
}

// File, property-list and launch failures name the file once, by its name,
// with the reason once, and the diagnostic line carries Foundation's error.
TEST_F(RegisterProgram, FileAndLaunchFailuresAreFoundationsFileErrors) {
    const fs::path pluginkit = machine_.root() / "usr/bin/pluginkit";
    const fs::path info = machine_.installedExtension() / "Contents/Info.plist";
    const std::string infoText = readText(info);
    struct Case {
        const char* name;
        std::function<void()> change;
        long long code;
        std::string description;
    };
    // Codes 260 (no such file) and 257 (no permission) are Foundation file-read errors, and 3840
    // is its format error.
    const std::vector<Case> cases = {
        {"no registry tool", [&] { fs::remove(pluginkit); }, 260,
         "The file “pluginkit” couldn’t be opened because there is no such file."},
        {"a registry tool that is not executable",
         [&] {
             fs::remove(pluginkit);
             writeText(pluginkit, "not a program");
         },
         257, "The file “pluginkit” couldn’t be opened because you don’t have permission to view it."},
        {"no Info.plist", [&] { fs::remove(info); }, 260,
         "The file “Info.plist” couldn’t be opened because there is no such file."},
        // A link is named as asked for, not by its target.
        {"an Info.plist that is a link to a missing file",
         [&] {
             fs::remove(info);
             fs::create_symlink("nonexistent", info);
         },
         260, "The file “Info.plist” couldn’t be opened because there is no such file."},
        {"an Info.plist that is no property list", [&] { writeText(info, "CFBundleIdentifier = x"); }, 3840,
         "The data couldn’t be read because it isn’t in the correct format."},
        {"an Info.plist of malformed XML",
         [&] { writeText(info, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"); }, 3840,
         "The data couldn’t be read because it isn’t in the correct format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from an intact machine: the registry link is restored and
        // Info.plist is rewritten before the case's change.
        machine_.installPluginkit();
        // The old Info.plist is removed first, so a link left by the previous case is replaced and
        // not written through.
        fs::remove(info);
        writeText(info, infoText);
        c.change();
        const Ran ran = machine_.run({"--register"}, machine_.installedProgram());
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, program::diagnostic(c.code, "NSCocoaErrorDomain", "register_provider") +
                               std::string(kCannotRegister) + c.description + "\n");
    }
}

// The program run from outside the machine root (the build tree) is not on
// the simulated Mac: it says so and how to install it, and registers nothing.
TEST_F(RegisterProgram, AProgramOutsideTheMachineSaysHowToInstallIt) {
    // The message names the bundle's resolved path, so the expected text uses the canonical form.
    const fs::path bundle = fs::canonical(kBundle);
    // The default program is the built one outside the root.
    const Ran ran = machine_.run({"--register"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, diagnostic(1) + std::string(kCannotRegister) +
                           "This program is not on the simulated Mac at " + machine_.root().string() +
                           "; install it by copying " + bundle.string() + " into " +
                           (machine_.root() / "Applications").string() + " and run the copy\n");
    EXPECT_EQ(count(machine_.registeredCopies(), "Path = "), 0u);
}

TEST_F(RegisterProgram, TheBundleIsFoundFromTheRunningExecutable) {
    const fs::path macos = machine_.installedProgram().parent_path();
    // A link to the program, a link to the bundle.
    fs::create_directories(machine_.root() / "usr/local/bin");
    fs::create_symlink(machine_.installedProgram(), machine_.root() / "usr/local/bin/cantovela");
    fs::create_symlink(machine_.installedBundle(), machine_.root() / "Applications/Linked.app");
    // Started through PATH, and with an argument 0 that names nothing.
    writeScript(machine_.root() / "usr/bin/start-by-name",
                "#!/bin/sh\ncd / && PATH='" + macos.string() + "' exec CantovelaLiveWallpaper --register\n");
    // bash's exec -a sets argument 0 to a relative name that resolves to nothing from /tmp, so the
    // bundle must be found from the executable itself.
    writeScript(machine_.root() / "usr/bin/start-renamed",
                "#!/bin/bash\ncd /tmp && exec -a elsewhere/Tool '" + machine_.installedProgram().string() +
                    "' --register\n");

    struct Start {
        const char* name;
        std::string script; // a machine program that starts it, or empty
        fs::path program;
        fs::path folder;
    };
    // The relative programs are resolved from their working folders; "relative upwards" climbs out
    // of the extension's Contents into the host's Contents.
    const std::vector<Start> starts = {
        {"full path", "", machine_.installedProgram(), "/"},
        {"program link", "", machine_.root() / "usr/local/bin/cantovela", "/"},
        {"bundle link", "", machine_.root() / "Applications/Linked.app/Contents/MacOS/CantovelaLiveWallpaper",
         "/"},
        {"relative", "", "./MacOS/CantovelaLiveWallpaper", machine_.installedBundle() / "Contents"},
        {"relative upwards", "", "../../../MacOS/CantovelaLiveWallpaper",
         machine_.installedExtension() / "Contents"},
        {"by name", "/usr/bin/start-by-name", {}, {}},
        {"renamed", "/usr/bin/start-renamed", {}, {}},
    };
    for (const Start& s : starts) {
        // Each start first removes the host extension's registration, so the count afterwards
        // shows only what this start registered.
        ASSERT_TRUE(machine_.runTool("/usr/bin/pluginkit", {"-r", std::string(kInstalledExtension)}));
        ASSERT_EQ(count(machine_.registeredCopies(), "Path = "), 0u) << s.name;
        if (s.script.empty()) {
            const Ran ran = machine_.run({"--register"}, s.program, s.folder);
            EXPECT_EQ(ran.status, 0) << s.name << ": " << ran.err;
            EXPECT_EQ(ran.out, kRegistered) << s.name;
        } else {
            auto ran = machine_.runTool(s.script, {});
            ASSERT_TRUE(ran);
            EXPECT_TRUE(ran->termination.succeeded()) << s.name << ": " << ran->output;
            EXPECT_EQ(ran->output, kRegistered) << s.name;
        }
        const std::string listed = machine_.registeredCopies();
        EXPECT_EQ(count(listed, "Path = "), 1u) << s.name << ": " << listed;
        // Every way of starting the program, whether through links, PATH or a false argument 0,
        // registers the one installed extension path.
        EXPECT_EQ(count(listed, hostPathLine + "\n"), 1u) << s.name << ": " << listed;
    }
}

} // namespace
} // namespace cantovela::testing
