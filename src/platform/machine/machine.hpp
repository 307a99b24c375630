#pragma once
// The simulated Mac. Every absolute macOS path the system uses is resolved
// under the machine root, which the MACHINE_ROOT environment variable names
// (the real root "/" when it is unset). The root's "machine.json" describes
// the machine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace plat::machine {

inline constexpr std::string_view kRootVariable = "MACHINE_ROOT";
inline constexpr std::string_view kDescriptionFile = "machine.json";

// The machine root: $MACHINE_ROOT, or "/" when unset or empty.
std::filesystem::path root();

// The user's home folder on the machine. Under a machine root it is the
// folder machine.json names under "home" (default "/Users/<user>", user from
// "user", default "user"), resolved under the root. Without a machine root it
// is $HOME. Fails when neither gives a path.
Result<std::filesystem::path> homeDirectory();

// Translates an absolute macOS path ("/System/Library/...") to its place
// under the root; "~" and "~/..." expand to the home folder.
Result<std::filesystem::path> resolve(std::string_view macPath);

// A URL as the container lookup reports it: only "file" URLs have a file
// system path.
struct Url {
    std::string scheme;
    std::string path;
    bool isFile() const { return scheme == "file"; }
    std::optional<std::filesystem::path> fileSystemPath() const;
};

// The app-group container "~/Library/Group Containers/<group>", or nothing
// when the machine gives no container for the group (no home folder, or an
// identifier that is empty or not a single path component). machine.json
// may override a group's container URL under "groupContainers" (for example
// with a URL that has no file system path); the override is taken as given.
std::optional<Url> appGroupContainerUrl(std::string_view group);

} // namespace plat::machine
