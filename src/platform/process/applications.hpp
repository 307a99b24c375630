#pragma once
// Running applications: this machine's processes whose executable lies in
// an application or extension bundle (<Name>.app/Contents/MacOS/<executable>,
// ".appex" alike), known by the bundle's identifier.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace plat::process {

// Info.plist files are read whole up to this size.
inline constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

struct RunningApplication {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    std::string bundleIdentifier;
    std::filesystem::path bundle;     // the .app or .appex folder
    std::filesystem::path executable; // as ProcessInfo gives it
};

// The bundle folder of an executable at <bundle>/Contents/MacOS/<name> whose
// bundle folder ends in ".app" or ".appex"; nothing for any other path.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// "CFBundleIdentifier" of <bundle>/Contents/Info.plist: nothing when the file
// cannot be read or parsed, its top level is not a dictionary, or the value
// is missing, not a string or empty.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// This machine's processes, in pid order, whose bundle's identifier equals
// bundleIdentifier exactly.
std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier);

} // namespace plat::process
