// tools/machine-setup installing the registry tool as the machine's
// /usr/bin/pluginkit.

#include <string>

#include <gtest/gtest.h>

#include "host-tool/program/program_support.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
using namespace program;

// The setup tool runs inside the machine through a script, so it sees the machine's paths; an
// existing link at usr/bin/pluginkit must end up as a regular executable copy of the registry
// tool, with the link's old target left unchanged.
TEST(MachineSetupPluginkit, InstallsACopyReplacingWhatWasThere) {
    TempDir root("setuproot");
    TempDir elsewhere("setupold");
    // A link to another program is there already: replaced, not written through.
    const fs::path old = elsewhere / "old-pluginkit";
    writeScript(old, "#!/bin/sh\nexit 0\n");
    fs::create_directories(root / "usr/bin");
    // The old program lives in a separate temporary folder, so writing through this link would
    // change it; the last check on its text catches that.
    fs::create_symlink(old, root / "usr/bin/pluginkit");

    ProgramMachine runner;
    // Every path in the script is single-quoted, so a path containing spaces still reaches the
    // setup tool as one argument.
    writeScript(runner.root() / "usr/bin/setup", "#!/bin/sh\nexec '" + std::string(MACHINE_SETUP) +
                                                     "' --root '" + root.path().string() + "' --pluginkit '" +
                                                     kPluginkit.string() + "'\n");
    auto ran = runner.runTool("/usr/bin/setup", {});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->termination.succeeded()) << ran->output;

    const fs::path installed = root / "usr/bin/pluginkit";
    EXPECT_FALSE(fs::is_symlink(installed));
    ASSERT_TRUE(fs::is_regular_file(installed));
    EXPECT_EQ(readText(installed), readText(kPluginkit));
    // The owner execute bit must be set, because the copy is then run as the machine's
    // /usr/bin/pluginkit below.
    EXPECT_NE((fs::status(installed).permissions() & fs::perms::owner_exec), fs::perms::none);
    EXPECT_EQ(readText(old), "#!/bin/sh\nexit 0\n");

    // The installed tool serves that machine.
    ScopedEnv machine("MACHINE_ROOT", root.path().c_str());
    // With MACHINE_ROOT set to the setup root, this listing succeeds only if the installed copy
    // runs and answers for that machine.
    auto listed = runner.runTool("/usr/bin/pluginkit", {"-m", "-A", "-D", "-vv"});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->termination.succeeded()) << listed->output;
}

// A --pluginkit path that does not exist must stop the tool with exit status 2 and a message that
// names the option.
TEST(MachineSetupPluginkit, RefusesAMissingProgramBeforeWritingAnything) {
    TempDir root("setuproot");
    ProgramMachine runner;
    writeScript(runner.root() / "usr/bin/setup", "#!/bin/sh\nexec '" + std::string(MACHINE_SETUP) +
                                                     "' --root '" + root.path().string() + "' --pluginkit '" +
                                                     (root / "missing").string() + "'\n");
    auto ran = runner.runTool("/usr/bin/setup", {});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->termination.exitStatus, 2) << ran->output;
    EXPECT_NE(ran->output.find("--pluginkit names no file"), std::string::npos) << ran->output;
    // The root has no machine.json, so the tool stopped before it wrote the machine's description.
    EXPECT_FALSE(fs::exists(root / "machine.json"));
}

} // namespace
} // namespace cantovela::testing
