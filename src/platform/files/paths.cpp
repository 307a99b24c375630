#include "platform/files/paths.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/files/components.hpp"
#include "platform/files/syscalls.hpp"

namespace plat::files {
namespace {

using detail::joinAbsolute;
using detail::splitInto;

std::filesystem::path under(const std::filesystem::path& root, const std::vector<std::string>& parts) {
    std::filesystem::path out = root;
    for (const auto& part : parts)
        out /= part;
    return out;
}

} // namespace

std::string_view pathExtension(std::string_view name) {
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

Result<RootedPath> resolveLinks(const std::filesystem::path& root, std::string_view macPath) {
    if (macPath.empty() || macPath[0] != '/' || macPath.find('\0') != std::string_view::npos)
        return Error::posix(EINVAL, "Not an absolute path: " + std::string(macPath));
    std::deque<std::string> pending;
    splitInto(macPath, pending);
    std::vector<std::string> resolved;
    // Once a component is missing, everything after it is missing too; its
    // text is kept and only ".." can bring the walk back to existing folders.
    std::size_t missingFrom = SIZE_MAX;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            if (resolved.size() <= missingFrom) missingFrom = SIZE_MAX;
            continue;
        }
        resolved.push_back(std::move(part));
        if (missingFrom != SIZE_MAX) continue;
        const std::filesystem::path real = under(root, resolved);
        struct stat st {};
        if (sys::statAt(AT_FDCWD, real.c_str(), &st, AT_SYMLINK_NOFOLLOW, [&] { return real; }) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                missingFrom = resolved.size() - 1;
                continue;
            }
            return fileError(errno, FileOperation::read, real.string());
        }
        if (!S_ISLNK(st.st_mode)) continue;
        if (++hops > kMaxLinkHops)
            return fileError(ELOOP, FileOperation::read,
                             "Too many symbolic links in " + std::string(macPath));
        std::string target(PATH_MAX, '\0');
        const ssize_t n =
            sys::readLinkAt(AT_FDCWD, real.c_str(), target.data(), target.size(), [&] { return real; });
        if (n < 0) return fileError(errno, FileOperation::read, real.string());
        if (static_cast<std::size_t>(n) >= target.size())
            return fileError(ENAMETOOLONG, FileOperation::read, real.string());
        target.resize(static_cast<std::size_t>(n));
        resolved.pop_back();
        if (!target.empty() && target[0] == '/') {
            resolved.clear();
            // A target written as a real path under the root, as this
            // machine follows it, names that place.
            if (root != "/")
                if (auto under = macPathUnderRoot(root, target)) target = std::move(*under);
        }
        std::vector<std::string> targetParts;
        splitInto(target, targetParts);
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    RootedPath out;
    out.macPath = joinAbsolute(resolved);
    out.realPath = under(root, resolved);
    return out;
}

std::filesystem::path realPathUnderRoot(const std::filesystem::path& root, std::string_view macPath) {
    // Read as absolute, so ".." never leads above the root.
    std::vector<std::string> parts;
    splitInto(standardizePath("/" + std::string(macPath)), parts);
    return under(root, parts);
}

} // namespace plat::files
