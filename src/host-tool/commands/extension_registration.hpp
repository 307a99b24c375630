#pragma once
// Registration of the host's copy of the extension with the machine's
// plug-in registry tool ("/usr/bin/pluginkit"): list the registered copies
// of the extension's identifier, remove every copy that is not the host's
// copy, add the host's copy.
//
// Paths: the extension URL is a real path under the machine root (the own
// bundle's copy) or a macOS path; the registry tool is given macOS paths, as
// it resolves them under the root itself.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kRegistrationErrorDomain = "CantovelaWallpaperRegistration";
inline constexpr std::string_view kPluginkitPath = "/usr/bin/pluginkit";
inline constexpr std::string_view kExtensionIdentifier = "com.orelin.Cantovela.LiveWallpaper.Extension";

// Messages of the code-1 errors.
namespace registration_message {
inline constexpr std::string_view wrongIdentifier = "Bundled wallpaper extension has the wrong identifier";
inline constexpr std::string_view unidentifiedPath = "Cannot identify a registered wallpaper extension path";
inline constexpr std::string_view unreadableCopies = "Cannot read registered wallpaper extension copies";
// Followed by the tool's whole output; the code is its exit status (or the
// number of the signal that ended it).
inline constexpr std::string_view toolFailed = "Wallpaper registration failed: ";
} // namespace registration_message

// More registered copies than this: unreadableCopies.
inline constexpr std::size_t kMaxRegisteredCopies = 64;
// The tool's output kept (and quoted); the rest is read and dropped.
inline constexpr std::size_t kMaxToolOutputBytes = std::size_t{1} << 20;
// The extension's Info.plist is read whole up to this size.
inline constexpr std::size_t kMaxExtensionInfoPlistBytes = std::size_t{1} << 20;

// Code 1 of the registration domain with the message as its description.
plat::Error registrationError(std::string message);

// Resolves the extension (standardised, links resolved under the machine
// root; an extension whose real path lies outside the root fails first
// with code 1, saying the program is not on the simulated Mac and how to
// install it), checks its Info.plist's identifier, lists the registered copies,
// removes every copy that resolves to another place (by the path as
// listed) and adds the resolved extension's path. Fails with the errors of
// the registration domain, or a file, property-list or launch error (the
// Info.plist's errors name it, not a link's target); the first failure
// stops it (copies removed before stay removed). A listing
// longer than kMaxToolOutputBytes fails with unreadableCopies.
plat::Result<void> registerBundledExtension(const std::filesystem::path& extensionURL);

// The "Path = " lines of a registry listing: at most kMaxRegisteredCopies
// absolute ".appex" paths, without repetitions, in listing order. Fails with
// code 1: unidentifiedPath for a "Path = " line that is no absolute ".appex"
// path; unreadableCopies for too many copies, or for none while the text
// mentions the extension identifier.
plat::Result<std::vector<std::filesystem::path>> registeredExtensionPaths(std::string_view listing);

// Runs a tool of the machine (an absolute macOS path, resolved under the
// machine root) with both streams on one pipe, read to the end, then waits.
// Its output (the first kMaxToolOutputBytes, invalid UTF-8 replaced) when it
// exits with 0; otherwise the launch error, or the registration domain's
// error with code = exit status (signal number when a signal ended it) and
// the message toolFailed + the output.
plat::Result<std::string> runTool(std::string_view path, const std::vector<std::string>& arguments);

// registerBundledExtension() of the host's copy; on failure writes the
// diagnostic and message lines and exits with status 1.
void registerBundledProvider(const std::filesystem::path& bundledExtensionURL);

} // namespace cantovela::host_tool
