/*
 * Maps file URLs to rooted places, each a macOS path paired with the real path below the machine
 * root, and converts command-line paths to URLs and back. placeOf is the entry check the resolving
 * functions start from; resolvedPlaceOf follows every link, parentResolvedPlaceOf every link
 * except one in the last component. commandLinePath chooses between the two and leaves paths
 * outside the machine root as they are.
 */
#include "host-tool/staging/staging_paths.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/core/error.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::staging {

namespace {

plat::Error notAFilePlace(const Url& url) {
    return plat::Error::posix(EINVAL, "not a file URL: " + url.absoluteString());
}

} // namespace

plat::Result<plat::files::RootedPath> placeOf(const Url& url) {
    // Only absolute file paths without NUL go on; a relative path or another scheme gives a POSIX
    // EINVAL error naming the URL.
    if (!url.isFile() || url.path.empty() || url.path.front() != '/' ||
        url.path.find('\0') != std::string::npos)
        return notAFilePlace(url);
    const auto path = url.fileSystemPath();
    if (!path) return notAFilePlace(url);
    return plat::machine::placeOfPath(*path);
}

plat::Result<plat::files::RootedPath> resolvedPlaceOf(const Url& url) {
    auto place = placeOf(url);
    if (!place) return place.error();
    return plat::files::resolveLinks(plat::machine::root(), place->macPath);
}

plat::Result<plat::files::RootedPath> parentResolvedPlaceOf(const Url& url) {
    auto place = placeOf(url);
    if (!place) return place.error();
    // The last component stays out of resolution, so a link there remains the link itself.
    // Example: /a/b/link resolves /a/b and appends link; /x has its slash at 0 and resolves /.
    const std::size_t slash = place->macPath.rfind('/');
    const std::string name = place->macPath.substr(slash + 1);
    // A path ending in '/' has no name to keep apart and is resolved whole.
    if (name.empty()) return plat::files::resolveLinks(plat::machine::root(), place->macPath);
    auto parent = plat::files::resolveLinks(plat::machine::root(),
                                            slash == 0 ? std::string("/") : place->macPath.substr(0, slash));
    if (!parent) return parent.error();
    // A root parent's "/" is dropped so the join gives "/name", not "//name".
    return plat::files::RootedPath{(parent->macPath == "/" ? "" : parent->macPath) + "/" + name,
                                   parent->realPath / name};
}

Url commandLineFileURL(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (!p.empty() && p.is_relative()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(p, ec);
        // If the working folder cannot be found, the relative path is kept as given.
        if (!ec) p = std::move(absolute);
    }
    return Url::fromFileSystemPath(p);
}

plat::Result<std::filesystem::path> commandLinePath(const Url& url, bool followLast) {
    const auto path = url.fileSystemPath();
    if (!url.isFile() || !path || !path->is_absolute()) return notAFilePlace(url);
    // With no machine root, or a path outside it, the path is returned without resolving any link.
    if (!plat::machine::hasMachineRoot() || !plat::files::macPathUnderRoot(plat::machine::root(), *path))
        return *path;
    auto place = followLast ? resolvedPlaceOf(url) : parentResolvedPlaceOf(url);
    if (!place) return place.error();
    return std::move(place->realPath);
}

std::optional<Url> resolvingSymlinks(const Url& url) {
    auto place = resolvedPlaceOf(url);
    if (!place) return std::nullopt;
    // The input's directory flag carries over to the resolved URL.
    return Url::fromFileSystemPath(place->macPath, url.hasDirectoryPath());
}

} // namespace cantovela::staging
