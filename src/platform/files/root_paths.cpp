// Path text and the machine root. Compiled into the core, whose file errors
// name the macOS path of the file they concern (plat::macPathOfRealPath).

#include <climits>
#include <cstdlib>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/components.hpp"
#include "platform/files/paths.hpp"

namespace plat::files {
namespace {

// The part of path below root ("/" for the root itself), both standardised
// absolute paths compared by components.
std::optional<std::string> tailBelow(const std::string& root, const std::string& path) {
    if (root == "/") return path;
    if (path == root) return std::string("/");
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return std::nullopt;
}

// Walks path as this machine resolves it, link by link, until the walk stands
// on resolvedRoot; what follows is a place on the machine, whose own links
// are the machine's and are not followed here. Nothing when the walk never
// reaches the root.
std::optional<std::string> tailThroughLinks(const std::string& resolvedRoot, const std::string& path) {
    std::deque<std::string> pending;
    detail::splitInto(path, pending);
    std::vector<std::string> at;
    std::size_t inRootFrom = SIZE_MAX; // components of at that name the root
    std::size_t missingFrom = SIZE_MAX;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
            if (at.size() < inRootFrom && inRootFrom != SIZE_MAX) inRootFrom = SIZE_MAX;
            if (at.size() <= missingFrom) missingFrom = SIZE_MAX;
            continue;
        }
        at.push_back(std::move(part));
        if (inRootFrom != SIZE_MAX || missingFrom != SIZE_MAX) continue;
        const std::string real = detail::joinAbsolute(at);
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0) {
            missingFrom = at.size() - 1;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return std::nullopt;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(real.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
            at.pop_back();
            if (target[0] == '/') at.clear();
            std::vector<std::string> targetParts;
            detail::splitInto(std::string_view(target, static_cast<std::size_t>(n)), targetParts);
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            continue;
        }
        if (real == resolvedRoot) inRootFrom = at.size();
    }
    if (inRootFrom == SIZE_MAX) return std::nullopt;
    std::vector<std::string> rest(at.begin() + static_cast<std::ptrdiff_t>(inRootFrom), at.end());
    return detail::joinAbsolute(rest);
}

} // namespace

std::string standardizePath(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path[0] == '/';
    std::vector<std::string_view> parts;
    detail::splitInto(path, parts);
    std::vector<std::string_view> kept;
    for (std::string_view part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::string_view part : kept) {
        if (!out.empty() || absolute) out += '/';
        out += part;
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

std::optional<std::string> macPathUnderRoot(const std::filesystem::path& root,
                                            const std::filesystem::path& realPath) {
    const std::string r = standardizePath(root.string());
    const std::string p = standardizePath(realPath.string());
    if (r.empty() || r[0] != '/' || p.empty() || p[0] != '/') return std::nullopt;
    if (auto tail = tailBelow(r, p)) return tail;
    // With their links resolved: the root named through a link, or the path
    // reaching the root through one.
    char resolved[PATH_MAX];
    if (!::realpath(r.c_str(), resolved)) return std::nullopt;
    const std::string resolvedRoot = resolved;
    if (resolvedRoot == "/") return p;
    if (auto tail = tailBelow(resolvedRoot, p)) return tail;
    return tailThroughLinks(resolvedRoot, p);
}

} // namespace plat::files
