/*
 * Builds a throwaway machine root for probe tests. The constructor copies the build's signing
 * public key into the team's trust directory and writes a two-screen standard layout. makeBundle
 * lays out an extension bundle holding a copy of the renderer stub and an Info.plist. start spawns
 * a bundle's executable and keeps the child. Machine paths, which begin with a slash, are mapped
 * under the root by real; a bundle must be made before it is started, and every started child is
 * killed when the non-copyable holder is destroyed.
 */
#pragma once
// A machine root for probe tests: the build's trust store, two screens, and
// extension bundles holding copies of renderer-stub, started as this
// machine's processes and ended with the holder.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "platform/process/spawn.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing {

// The host bundle and extension as the machine names them.
inline constexpr const char* kHostBundle = "/Applications/CantovelaLiveWallpaper.app";
inline constexpr const char* kHostExtension =
    "/Applications/CantovelaLiveWallpaper.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
// 64 hex characters written as the bundle's generation. badGeneration drops the first character,
// and the readiness test checks that the hello's build bytes hex-encode to this string.
inline constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the bundle's Info.plist holds.
enum class InfoPlist { generation, withoutGeneration, badGeneration, absent };

class ProbeMachine {
  public:
    // The key goes under the build's team ID in the trust directory. A failed layout write is
    // reported through ADD_FAILURE, and construction continues.
    ProbeMachine() : root_("probe") {
        const auto trust = root_.path() / "Library/Security/CodeSignatureTrust" / std::string(build::TEAM_ID);
        std::filesystem::create_directories(trust);
        std::filesystem::copy_file(CANTOVELA_SIGNING_PUBLIC_KEY, trust / "development.pem");
        auto written = plat::machine::Layout::standard(2).write();
        if (!written) ADD_FAILURE() << written.error().debugDescription();
    }
    // Kills every started child when the holder goes away; the result of kill is ignored.
    ~ProbeMachine() {
        for (auto& child : children_)
            (void)child.kill();
    }
    ProbeMachine(const ProbeMachine&) = delete;
    ProbeMachine& operator=(const ProbeMachine&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    // Drops the leading slash of a machine path, because appending an absolute path would replace
    // the root. A path without that slash would lose its first character.
    std::filesystem::path real(const std::string& macPath) const { return root_.path() / macPath.substr(1); }

    // <bundle>/Contents/MacOS/<executable> (a copy of the stub) and its
    // Info.plist; returns the bundle's real path.
    std::filesystem::path makeBundle(const std::string& macBundle, InfoPlist plist = InfoPlist::generation,
                                     const std::string& executable = "CantovelaWallpaperExtension") {
        const auto bundle = real(macBundle);
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        // Overwriting lets makeBundle be called again for a bundle that already exists.
        std::filesystem::copy_file(RENDERER_STUB, bundle / "Contents/MacOS" / executable,
                                   std::filesystem::copy_options::overwrite_existing);
        writeInfoPlist(bundle, plist);
        return bundle;
    }

    static void writeInfoPlist(const std::filesystem::path& bundle, InfoPlist plist) {
        const auto file = bundle / "Contents/Info.plist";
        // Removed first, so InfoPlist::absent leaves no file and a rewrite never mixes with the
        // old one.
        std::filesystem::remove(file);
        if (plist == InfoPlist::absent) return;
        plat::plist::Dictionary info;
        info.set("CFBundleIdentifier", plat::plist::Value(std::string(build::EXTENSION_ID)));
        if (plist == InfoPlist::generation)
            info.set("CantovelaRendererGeneration", plat::plist::Value(kGeneration));
        if (plist == InfoPlist::badGeneration)
            info.set("CantovelaRendererGeneration", plat::plist::Value(std::string(kGeneration).substr(1)));
        auto bytes = plat::plist::write(plat::plist::Value(std::move(info)), plat::plist::Format::xml);
        // Inside a void function this assertion returns early, leaving the bundle without an
        // Info.plist.
        ASSERT_TRUE(bytes);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }

    // Starts <macBundle>/Contents/MacOS/<executable> on this machine (or with
    // the given environment); returns its pid.
    pid_t start(const std::string& macBundle, const std::string& executable = "CantovelaWallpaperExtension",
                std::optional<std::vector<std::string>> environment = std::nullopt) {
        plat::process::Command command{
            macBundle + "/Contents/MacOS/" + executable, {}, std::move(environment)};
        plat::process::SpawnOptions options;
        options.output = plat::process::Stream::nullDevice;
        auto child = plat::process::spawn(command, options);
        // Returns -1 when the spawn fails; callers check that the pid is positive.
        if (!child) {
            ADD_FAILURE() << child.error().debugDescription();
            return -1;
        }
        const pid_t pid = child->pid();
        // Kept so the destructor can kill it.
        children_.push_back(std::move(*child));
        return pid;
    }

  private:
    TempMachineRoot root_;
    std::vector<plat::process::Child> children_;
};

} // namespace cantovela::testing
