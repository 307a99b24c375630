// machine-setup installs the system's programs of the wallpaper service:
// killall, pluginkit and the WallpaperAgent.app copy of the agent.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host-tool/service/service_support.hpp"
#include "platform/plist/plist.hpp"

namespace {

using namespace cantovela::testing;
using namespace cantovela::testing::service;

// lstat reports a symlink's own mode, not its target's, so a link left in place fails S_ISREG. A
// path that cannot be read yields 0, which also fails that check.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// machine-setup must replace existing symlinks with regular copies, not write through them into
// files outside the root.
TEST(MachineSetupService, InstallsCopiesReplacingLinks) {
    ServiceMachine machine;
    // Links already in place point outside the root: they are replaced,
    // never written through.
    TempDir elsewhere("svcelsewhere");
    const fs::path outside = elsewhere / "old-tool";
    writeText(outside, "old\n", true);
    fs::create_directories(machine.place("/usr/bin"));
    // killall and the agent's program start out as links to a file outside the machine root.
    fs::create_symlink(outside, machine.place("/usr/bin/killall"));
    fs::create_directories(machine.place(kAgentProgram).parent_path());
    fs::create_symlink(outside, machine.place(kAgentProgram));

    machine.setup({"--killall", kKillall.string(), "--pluginkit", kPluginkit.string(), "--wallpaper-agent",
                   kWallpaperAgent.string()});
    // The outside file keeps its text, so setup removed the links instead of writing into their
    // target.
    EXPECT_EQ(readText(outside), "old\n");

    const std::pair<std::string_view, fs::path> installed[] = {
        {"/usr/bin/killall", kKillall}, {"/usr/bin/pluginkit", kPluginkit}, {kAgentProgram, kWallpaperAgent}};
    for (const auto& [macPath, source] : installed) {
        const fs::path place = machine.place(macPath);
        const mode_t mode = modeOf(place);
        EXPECT_TRUE(S_ISREG(mode)) << macPath;
        // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, so the mode
        // must be exactly 0755.
        EXPECT_EQ(mode & 07777, 0755u) << macPath;
        // The same size as the built tool is taken as evidence that each place holds a copy of
        // that tool.
        EXPECT_EQ(fs::file_size(place), fs::file_size(source)) << macPath;
    }

    // The agent's bundle names it: found as the system's agent by identifier.
    const fs::path bundle = machine.place("/System/Library/CoreServices/WallpaperAgent.app");
    EXPECT_EQ(plat::process::bundleIdentifier(bundle), std::string(kAgentIdentifier));
    auto info = plat::plist::readFile(bundle / "Contents/Info.plist");
    ASSERT_TRUE(info) << info.error().debugDescription();
    const auto* executable = info->find("CFBundleExecutable");
    ASSERT_TRUE(executable && executable->asString());
    EXPECT_EQ(*executable->asString(), "WallpaperAgent");
    // The mapping also works backwards: from the installed executable to the bundle that holds it.
    EXPECT_EQ(plat::process::bundleOfExecutable(machine.place(kAgentProgram)), bundle);

    // Installed again over itself: still one good copy.
    machine.setup({"--wallpaper-agent", kWallpaperAgent.string()});
    EXPECT_EQ(fs::file_size(machine.place(kAgentProgram)), fs::file_size(kWallpaperAgent));
}

TEST(MachineSetupService, RefusesMissingProgramsBeforeWriting) {
    // Each missing program is tried on its own fresh machine, so one case's files cannot affect
    // another.
    for (const char* option : {"--killall", "--wallpaper-agent"}) {
        ServiceMachine machine;
        const Ran ran =
            machine.runBuilt(kMachineSetup, {"--root", machine.root().string(), option, "/nonexistent/tool"});
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_NE(ran.output.find(std::string(option) + " names no file"), std::string::npos) << ran.output;
        // No machine.json under the root shows the refusal came before anything was written.
        EXPECT_FALSE(fs::exists(machine.root() / "machine.json"));
    }
}

} // namespace
