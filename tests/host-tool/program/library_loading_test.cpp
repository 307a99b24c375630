// Which shared libraries the installed program opens, read from the dynamic
// loader's own record (LD_DEBUG=files): the commands that draw nothing and
// decode nothing open none of the heavy libraries, ICU and libcrypto among
// them; staging and the restart flow open what they need, and fail with an
// error of their own when a library cannot be loaded; the folder panel
// without Xlib takes its scripted answer.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/program/program_support.hpp"
#include "platform/machine/machine.hpp"
#include "support/broken_library.hpp"
#include "support/wallpaper_store.hpp"

#if CANTOVELA_FAST_START

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
using namespace program;

const std::vector<std::string_view> kHeavyLibraries = {
    "libavformat", "libavcodec", "libswscale", "libvips",  "libheif",  "libpango",   "libcairo",
    "libX11",      "libvulkan",  "libglib",    "libgobject", "libicuuc", "libcrypto"};

class LibraryLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.installBundle();
        machine_.installPluginkit();
        WallpaperStore store;
        ASSERT_TRUE(store.install());
    }

    // Runs the installed program with the environment assignments given
    // before it, the loader's record going to files under trace().
    Ran run(const std::vector<std::string>& arguments, const std::string& environment = {}) {
        fs::remove_all(trace());
        fs::create_directories(trace());
        const fs::path wrapper = machine_.root() / "usr/bin/traced-host";
        writeScript(wrapper, "#!/bin/sh\nexec env LD_DEBUG=files LD_DEBUG_OUTPUT=" + (trace() / "ld").string() +
                                 " " + environment + " '" + machine_.installedProgram().string() + "' \"$@\"\n");
        return machine_.run(arguments, wrapper);
    }

    // The libraries the program's loader opened, as its record names them.
    std::string opened() const {
        std::string text;
        for (const auto& file : fs::directory_iterator(trace())) {
            const std::string record = readText(file.path());
            if (record.find("CantovelaLiveWallpaper") != std::string::npos) text += record;
        }
        return text;
    }

    fs::path trace() const { return machine_.root() / "trace"; }

    ProgramMachine machine_;
};

TEST_F(LibraryLoading, CommandsThatDrawNothingOpenNoHeavyLibrary) {
    const std::vector<std::vector<std::string>> commands = {
        {"--status"}, {"--register"}, {"--plan-activation", (machine_.root() / "plan.plist").string()}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const Ran ran = run(command);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        const std::string record = opened();
        ASSERT_NE(record.find("file="), std::string::npos) << "no loader record";
        for (std::string_view library : kHeavyLibraries)
            EXPECT_EQ(record.find("file=" + std::string(library)), std::string::npos) << library;
    }
}

TEST_F(LibraryLoading, StagingOpensTheLibrariesItNeeds) {
    const Ran ran = run({"--stage-background", (machine_.root() / "none.plist").string(), "",
                         (machine_.root() / "manifest.json").string()});
    EXPECT_EQ(ran.status, 1);
    const std::string record = opened();
    for (std::string_view library : {"libvips", "libavformat", "libpango", "libglib", "libicuuc", "libcrypto"})
        EXPECT_NE(record.find("file=" + std::string(library)), std::string::npos) << library;
}

TEST_F(LibraryLoading, AnUnloadableLibraryFailsOnlyTheCommandThatNeedsIt) {
    const std::string staging = "CANTOVELA_DIAGNOSTIC_V1 {\"code\":3587,\"domain\":\"NSCocoaErrorDomain\","
                                "\"phase\":\"prepare_background\"}\n"
                                "Cannot prepare original background (NSCocoaErrorDomain, code 3587); "
                                "wallpaper selection was not changed.\n";
    const std::vector<std::string> stage = {"--stage-background", (machine_.root() / "none.plist").string(),
                                            "", (machine_.root() / "manifest.json").string()};
    struct Case {
        std::string soname; // put broken first in the library path
        std::vector<std::string> command;
        std::string environment;
        int status;
        std::string out, err, logged;
    };
    const std::vector<Case> cases = {
        // Staging decodes, draws and reads videos: it fails before writing.
        {"libvips.so.42", stage, "", 1, "", staging, "Cannot load libvips.so.42: file too short"},
        {"libpango-1.0.so.0", stage, "", 1, "", staging, "libpango-1.0.so.0: file too short"},
        {"libavformat.so.59", stage, "", 1, "", staging, "Cannot load libavformat.so.59: file too short"},
        {"libicuuc.so.72", stage, "", 1, "", staging, "Cannot load libicuuc.so.72: file too short"},
        {"libcrypto.so.3", stage, "", 1, "", staging, "Cannot load libcrypto.so.3: file too short"},
        // Without Xlib the folder panel takes its scripted answer (none: cancel).
        {"libX11.so.6",
         {"--authorize-wallpaper-cache"},
         "DISPLAY=:99",
         0,
         "cancelled\n",
         "",
         "Cannot load libX11.so.6: file too short"},
    };
    const fs::path log = machine_.root() / std::string(plat::machine::kMachineLogPath).substr(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        fs::remove(log);
        const std::string environment = brokenLibraryAssignment(c.soname) + " " + c.environment;
        const Ran ran = run(c.command, environment);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_FALSE(fs::exists(machine_.root() / "manifest.json"));
        const std::string text = readText(log);
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;

        // Commands that need none of the heavy libraries go on as ever.
        const Ran status = run({"--status"}, environment);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.out, "inactive\n");
        EXPECT_EQ(status.err, "");
    }
}

TEST_F(LibraryLoading, StatusReadsUnicodeKeysWithoutIcuWhenItCannotBeLoaded) {
    // A display key that is not ASCII is compared by ICU's case folding.
    ASSERT_TRUE(WallpaperStore()
                    .allSpacesAndDisplays(store::entry(extensionDesktop()))
                    .display("\xC3\x89" "cran", store::entry(extensionDesktop()))
                    .install());
    const Ran plain = run({"--status"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(opened().find("file=libicuuc"), std::string::npos) << "ICU was not used";

    const Ran hidden = run({"--status"}, brokenLibraryAssignment("libicuuc.so.72"));
    EXPECT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_EQ(hidden.out, plain.out);
    EXPECT_EQ(hidden.err, "");
}

TEST_F(LibraryLoading, AnUnloadableLibcryptoFailsTheRefresh) {
    // The desktop uses the extension: the refresh goes on to the renderers.
    ASSERT_TRUE(WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop())).install());
    const Ran refreshed = run({"--refresh"}, brokenLibraryAssignment("libcrypto.so.3"));
    EXPECT_EQ(refreshed.status, 1);
    EXPECT_EQ(refreshed.out, "");
    EXPECT_EQ(refreshed.err, "CANTOVELA_DIAGNOSTIC_V1 {\"code\":3587,\"domain\":\"NSCocoaErrorDomain\","
                             "\"phase\":\"renderer_ready\"}\n"
                             "Wallpaper refresh failed: The library “libcrypto.so.3” couldn’t be loaded: "
                             "file too short.\n");
}

} // namespace
} // namespace cantovela::testing

#endif
