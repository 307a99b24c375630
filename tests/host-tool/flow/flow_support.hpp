#pragma once
// Helpers of the flow tests: renderer stubs (a copy of sleep(1) signed with
// the extension's identifier by this build's key, inside an extension bundle
// the test makes under the machine root) and the trusted team key.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/program/program_support.hpp"
#include "platform/process/spawn.hpp"

namespace cantovela::testing::flow {

namespace fs = std::filesystem;
using program::ProgramMachine;

inline const fs::path kCodesign{CODESIGN_TOOL};
inline const fs::path kSigningKey{SIGNING_KEY};
inline const fs::path kSigningPublicKey{SIGNING_PUBLIC_KEY};

// sleep(1) as found on this system.
inline fs::path sleepProgram() {
    for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"})
        if (fs::exists(candidate)) return candidate;
    return {};
}

// Runs a program of this system (not the machine's) and returns its exit
// status.
inline int runHost(const fs::path& program, const std::vector<std::string>& arguments) {
    std::string line = "'" + program.string() + "'";
    for (const auto& argument : arguments)
        line += " '" + argument + "'";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The build's team key in the machine's trust store.
inline void trustBuildKey(const fs::path& root) {
    const auto folder = root / "Library/Security/CodeSignatureTrust" / std::string(build::TEAM_ID);
    fs::create_directories(folder);
    fs::copy_file(kSigningPublicKey, folder / "development.pem", fs::copy_options::overwrite_existing);
}

// A stub renderer at <root><macBundle>/Contents/MacOS/CantovelaWallpaperExtension,
// signed with `identifier` (empty: left unsigned). Returns the macOS path
// of the executable.
inline std::string makeStub(const fs::path& root, const std::string& macBundle,
                            std::string_view identifier = build::EXTENSION_ID) {
    const std::string macExecutable = macBundle + "/Contents/MacOS/CantovelaWallpaperExtension";
    const fs::path executable = root / macExecutable.substr(1);
    fs::create_directories(executable.parent_path());
    fs::copy_file(sleepProgram(), executable, fs::copy_options::overwrite_existing);
    if (!identifier.empty()) {
        EXPECT_EQ(
            runHost(kCodesign, {"sign", "--team", std::string(build::TEAM_ID), "--identifier",
                                std::string(identifier), "--key", kSigningKey.string(), executable.string()}),
            0);
    }
    return macExecutable;
}

// Starts a stub as this machine's process (sleeping a minute).
inline plat::Result<plat::process::Child> startStub(const std::string& macExecutable) {
    return plat::process::spawn({macExecutable, {"60"}, std::nullopt});
}

} // namespace cantovela::testing::flow
