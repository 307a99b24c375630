#pragma once
// Registration of the host's copy of the extension with the machine's
// plug-in registry tool ("/usr/bin/pluginkit").

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kRegistrationErrorDomain = "CantovelaWallpaperRegistration";
inline constexpr std::string_view kPluginkitPath = "/usr/bin/pluginkit";

// Code 1 of the registration domain with the message as its description.
plat::Error registrationError(std::string message);

// Lists, removes the other copies, adds the given copy (a real path).
plat::Result<void> registerBundledExtension(const std::filesystem::path& extensionURL);
// At most 64 registered copies named by "Path = " lines, in listing order.
plat::Result<std::vector<std::filesystem::path>> registeredExtensionPaths(std::string_view listing);
// Runs a tool of the machine (an absolute macOS path) with both streams on
// one pipe; its output, or its launch or status error.
plat::Result<std::string> runTool(std::string_view path, const std::vector<std::string>& arguments);

// registerBundledExtension() of the host's copy; on failure writes the
// diagnostic and message lines and exits with status 1.
void registerBundledProvider(const std::filesystem::path& bundledExtensionURL);

} // namespace cantovela::host_tool
