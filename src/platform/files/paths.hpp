#pragma once
// Paths on the simulated Mac: "." and ".." by text, and symbolic links
// resolved under a machine root so that no link leads outside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace plat::files {

// Links followed in one resolution before it fails with ELOOP (Linux's own
// limit).
inline constexpr int kMaxLinkHops = 40;

// "." and ".." resolved by text, repeated and trailing separators dropped:
// "/a/./b/../c/" -> "/a/c". ".." at the top of an absolute path stays at "/";
// leading ".." of a relative path are kept ("../a"), and a relative path that
// reduces to nothing gives ".". The empty path stays empty. No "~" expansion
// and no file system access.
std::string standardizePath(std::string_view path);

// The extension of a file name: the text after its last ".", where that
// "." is not the name's first character ("a.tar.gz" -> "gz", ".profile" and
// "a" -> "", "a." -> ""). Trailing separators are ignored; a path gives its
// last component's extension.
std::string_view pathExtension(std::string_view name);

// A place on the simulated Mac: its absolute macOS path and the real path
// under the machine root.
struct RootedPath {
    std::string macPath;
    std::filesystem::path realPath;
    friend bool operator==(const RootedPath&, const RootedPath&) = default;
};

// Resolves every symbolic link in the absolute macOS path macPath on the
// machine whose root folder is root ("/" for the real machine). A link's
// absolute target is a macOS path again, resolved under the root, unless it
// is written as a real path under the root (macPathUnderRoot), which names
// that place; ".." never leads above the root. Components that do not exist
// (ENOENT, ENOTDIR) are kept as they are and the walk goes on, so
// "/a/missing/../b" still resolves b. The result's macPath is standardised.
// Errors: POSIX EINVAL for a path that is not absolute or holds a NUL byte;
// POSIX ELOOP after kMaxLinkHops links; a failed lstat or readlink as
// fileError(errno, read).
Result<RootedPath> resolveLinks(const std::filesystem::path& root, std::string_view macPath);

// The macOS path of realPath when it lies under root ("/" for the root
// itself); nothing otherwise. Both are standardised and compared as given,
// then with their links resolved as this machine resolves them: a root named
// through a link, and a path that reaches the root through one, are
// recognised. Inside the root nothing is resolved: its links are the
// machine's (resolveLinks). The one test of "under the machine root".
std::optional<std::string> macPathUnderRoot(const std::filesystem::path& root,
                                            const std::filesystem::path& realPath);

// The real path of a macOS path: root plus its standardised components, the
// path read as absolute (".." never leads above the root). No links are
// resolved.
std::filesystem::path realPathUnderRoot(const std::filesystem::path& root, std::string_view macPath);

} // namespace plat::files
