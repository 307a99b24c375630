#pragma once
// The plug-in registry of the simulated Mac: the extension bundles added
// with "pluginkit -a", kept in one binary property list under the machine
// root (kRegistryMacPath) and changed under an exclusive lock on
// "<registry>.lock", so concurrent runs never lose each other's entries.
//
//   {"Plugins": [{"Identifier", "Version", "UUID", "Path", "ExtensionPoint",
//                 "Registered" (date)}, ...]}
//
// Paths are macOS paths as registered (standardized, links not resolved);
// entries keep their registration order.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::pluginkit {

inline constexpr std::string_view kRegistryMacPath = "~/Library/Caches/com.apple.pluginkit/Registry.plist";
inline constexpr std::size_t kMaxRegistryBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPlugins = 65536;

struct Plugin {
    std::string identifier;
    std::string version;
    std::string uuid; // fixed when first registered
    std::string path; // macOS path of the bundle
    std::string extensionPoint;
    plat::plist::Date registered;
    friend bool operator==(const Plugin&, const Plugin&) = default;
};

// The registry file under the machine root. Fails without MACHINE_ROOT: the
// real machine's registry is never touched.
plat::Result<std::filesystem::path> registryPath();

// The registered plugins; none when the file does not exist. A file that is
// not a registry (or exceeds the caps) fails.
plat::Result<std::vector<Plugin>> load(const std::filesystem::path& registry);
// Replaces the registry in one step.
plat::Result<void> save(const std::filesystem::path& registry, const std::vector<Plugin>& plugins);

// Reads a bundle's Info.plist: CFBundleIdentifier (required), the version
// (CFBundleShortVersionString, else CFBundleVersion, else "0") and the
// extension point (NSExtension / NSExtensionPointIdentifier, or
// EXAppExtensionAttributes / EXExtensionPointIdentifier; required).
// macPath must be absolute; links resolve under the machine root. A control
// character in the path or in those values fails, and so does "(" or ")" in
// the identifier or the version.
plat::Result<Plugin> describeBundle(std::string_view macPath);

// Loads, changes and saves the registry under its lock.
plat::Result<void> update(const std::filesystem::path& registry,
                          const std::function<plat::Result<void>(std::vector<Plugin>&)>& change);

// "YYYY-MM-DD HH:MM:SS +0000".
std::string formatDate(plat::plist::Date date);

} // namespace cantovela::pluginkit
