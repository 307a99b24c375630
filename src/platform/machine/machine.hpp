#pragma once
// The simulated Mac. Every absolute macOS path the system uses is resolved
// under the machine root, which the MACHINE_ROOT environment variable names
// (the real root "/" when it is unset). The root's "machine.json" describes
// the machine.
//
// machine.json keys read here (all optional):
//   "user"             short user name, one path component (default "user")
//   "home"             absolute macOS path of the home folder (default
//                      "/Users/<user>"); null means the machine has no home
//   "groupContainers"  object: group identifier -> container URL text
//
// The lookups only build paths; they never create folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/url.hpp"

namespace plat::machine {

inline constexpr std::string_view kRootVariable = "MACHINE_ROOT";
inline constexpr std::string_view kDescriptionFile = "machine.json";

inline constexpr std::string_view kErrorDomain = "plat.machine";
enum class ErrorCode : std::int64_t {
    noHomeDirectory = 1,    // neither machine.json nor $HOME gives a home folder
    invalidPath = 2,        // a macOS path that is not absolute and not "~"-based
    invalidDescription = 3, // machine.json unreadable, too large, not JSON or a key of the wrong type
};

// machine.json is read whole up to this size; a larger file is refused.
inline constexpr std::size_t kMaxDescriptionBytes = 1 << 20;
inline constexpr std::size_t kMaxDescriptionDepth = 32;

// One plain path component: not empty, not "." or "..", without '/' or NUL.
bool isPathComponent(std::string_view name);

// The machine root: $MACHINE_ROOT, or "/" when unset or empty.
std::filesystem::path root();

// machine.json of the current root as a JSON object; an empty object when the
// file does not exist or MACHINE_ROOT is unset. Fails when it cannot be read, exceeds
// kMaxDescriptionBytes or kMaxDescriptionDepth, or is not a JSON object.
Result<json::Value> description();

// The user's home folder on the machine. Under a machine root it is the
// folder machine.json names under "home" (default "/Users/<user>", user from
// "user", default "user"), resolved under the root. Without a machine root it
// is $HOME. Fails when neither gives a path.
Result<std::filesystem::path> homeDirectory();

// Translates an absolute macOS path ("/System/Library/...") to its place
// under the root; "~" and "~/..." expand to the home folder. "." and ".."
// components are resolved by text and never lead above the root.
Result<std::filesystem::path> resolve(std::string_view macPath);

// The app-group container "~/Library/Group Containers/<group>", or nothing
// when the machine gives no container for the group (no home folder, or an
// identifier that is empty or not a single path component). machine.json
// may override a group's container URL under "groupContainers" (for example
// with a URL that has no file system path); the override is taken as given.
// A malformed machine.json counts as absent here.
std::optional<Url> appGroupContainerUrl(std::string_view group);

} // namespace plat::machine
