#pragma once
// Places the staging works with. URLs from the wallpaper store, a screen or
// a catalogue name macOS paths of the simulated Mac; the container is a real
// path under the machine root already. Both forms resolve to one place here,
// so names derived from a path (the staged copy's content key) do not depend
// on the form. A path on the command line is a path of this machine
// (commandLinePath).

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/files/paths.hpp"
#include "platform/machine/url.hpp"

namespace cantovela::staging {

using plat::machine::Url;

// The place a file URL names, its path taken as a real path when it lies
// under the machine root (and a root is set), else as a macOS path; nothing
// resolved. Fails with POSIX EINVAL for a URL that is no file URL with an
// absolute path.
plat::Result<plat::files::RootedPath> placeOf(const Url& url);

// The same with every symbolic link resolved inside the root
// (plat::files::resolveLinks).
plat::Result<plat::files::RootedPath> resolvedPlaceOf(const Url& url);

// The same with the links of the folders above it resolved and its last
// component kept as it is: a link there is not followed.
plat::Result<plat::files::RootedPath> parentResolvedPlaceOf(const Url& url);

// The file URL of a command-line path, made absolute against the working
// folder.
Url commandLineFileURL(std::string_view path);

// The real path a command-line file URL (commandLineFileURL) names: a path of
// this machine, used as it is. One that lies under the machine root is a
// place on the Mac and has its links resolved inside the machine, all of
// them, or with followLast false those of the folders above it (a file to be
// replaced). Fails with POSIX EINVAL for a URL that is no file URL with an
// absolute path.
plat::Result<std::filesystem::path> commandLinePath(const Url& url, bool followLast = true);

// The file URL of a macOS path with its links resolved; nothing when the URL
// is no file URL or resolution fails. Two URLs naming one file compare equal
// in this form.
std::optional<Url> resolvingSymlinks(const Url& url);

} // namespace cantovela::staging
