#include "host-tool/staging/staging_paths.hpp"

#include <cerrno>
#include <string>

#include "platform/core/error.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::staging {

namespace {

plat::Error notAFilePlace(const Url& url) {
    return plat::Error::posix(EINVAL, "not a file URL: " + url.absoluteString());
}

} // namespace

plat::Result<plat::files::RootedPath> placeOf(const Url& url) {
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
    const std::size_t slash = place->macPath.rfind('/');
    const std::string name = place->macPath.substr(slash + 1);
    if (name.empty()) return plat::files::resolveLinks(plat::machine::root(), place->macPath);
    auto parent = plat::files::resolveLinks(plat::machine::root(),
                                            slash == 0 ? std::string("/") : place->macPath.substr(0, slash));
    if (!parent) return parent.error();
    return plat::files::RootedPath{(parent->macPath == "/" ? "" : parent->macPath) + "/" + name,
                                   parent->realPath / name};
}

std::optional<Url> resolvingSymlinks(const Url& url) {
    auto place = resolvedPlaceOf(url);
    if (!place) return std::nullopt;
    return Url::fromFileSystemPath(place->macPath, url.hasDirectoryPath());
}

} // namespace cantovela::staging
