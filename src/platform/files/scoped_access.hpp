#pragma once
// Protected folders and scoped access. The machine lists folders whose
// contents other programs may not read (another app's container, a protected
// library). Every open of this module (files, folders to list or to write in,
// lease and copy sources) refuses anything in or below a protected folder with
// POSIX EPERM, which fileError reports as Cocoa 257 on reads and 513 on
// writes, unless this process holds scoped access to that folder (or to a
// folder above the item inside it). stat and lstat are never refused, so an
// item there still exists as far as attributes go.
//
// Access is counted per folder, as the system counts it: two starts need two
// stops. The table is process-wide and thread-safe.
//
// Which folders are protected is not known here: plat::machine installs the
// lookup (from machine.json's "protectedFolders") when a program links it.
// Without an installed lookup nothing is protected.
//
// The check runs on the path as given (made absolute against the working
// folder, "." and ".." resolved by text) before the open and, when a lookup
// is installed, on the opened descriptor's real path after it, so a link
// from outside into a protected folder is refused as well.
//
// Modules that open files themselves (by path) call openForReading, or
// readAccessError just before handing a path to a library that opens it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::files {

// Where a path lies among the protected folders: the protected folder (a real
// path, in the one form the lookup gives for every path in it) and the
// path's components below it ("" for the folder itself).
struct ProtectedPlace {
    std::filesystem::path folder;
    std::filesystem::path inside;
    friend bool operator==(const ProtectedPlace&, const ProtectedPlace&) = default;
};

// Maps an absolute real path (standardized) to its protected place; nothing
// when no protected folder holds it. Called on every open: it must be cheap
// and must not open files through this module.
using ProtectedFolderLookup = std::function<std::optional<ProtectedPlace>(const std::filesystem::path&)>;

// Installs the lookup (replacing the previous one); an empty function removes
// it. plat::machine calls this at start-up.
void installProtectedFolderLookup(ProtectedFolderLookup lookup);
// Whether a lookup is installed.
bool protectedFolderLookupInstalled();

// The protected place of path (made absolute and standardized first);
// nothing when none holds it or no lookup is installed.
std::optional<ProtectedPlace> protectedPlaceOf(const std::filesystem::path& path);

// ---- The access table -------------------------------------------------------

// Starts scoped access to folder (and everything below it). Counted: each
// start needs its own stop. A folder that is not protected is counted too
// (access to it changes nothing). Fails with POSIX EINVAL for an empty path
// or one holding a NUL.
Result<void> startAccessing(const std::filesystem::path& folder);
// Ends one start of folder; no effect when it holds none.
void stopAccessing(const std::filesystem::path& folder);
// Starts not yet stopped for exactly this folder.
std::size_t accessCount(const std::filesystem::path& folder);

// Whether this process may open path's contents: it is not in a protected
// folder, or access to its protected folder (or a folder above it inside)
// is held.
bool mayAccess(const std::filesystem::path& path);
// POSIX EPERM when path lies in a protected folder without access, else 0.
int readAccessError(const std::filesystem::path& path);

// Holds one start of access to a folder while it lives.
class ScopedAccess {
  public:
    static Result<ScopedAccess> start(const std::filesystem::path& folder);
    ScopedAccess(ScopedAccess&& other) noexcept : folder_(std::move(other.folder_)), held_(other.held_) {
        other.held_ = false;
    }
    ScopedAccess& operator=(ScopedAccess&& other) noexcept;
    ~ScopedAccess() { stop(); }
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Ends the access early; no effect the second time.
    void stop();

  private:
    explicit ScopedAccess(std::filesystem::path folder) : folder_(std::move(folder)), held_(true) {}
    std::filesystem::path folder_;
    bool held_ = false;
};

// ---- Opening -----------------------------------------------------------------

// Opens path for reading with O_RDONLY | O_CLOEXEC | extraFlags (O_NONBLOCK,
// O_NOFOLLOW, O_DIRECTORY, O_NOCTTY ...) through the protected-folder check and
// the refusals of refusal.hpp (Call::open). Errors as reads: a missing file
// Cocoa 260, a protected one Cocoa 257 with POSIX EPERM underneath, a NUL in
// the path POSIX EINVAL.
Result<UniqueFd> openForReading(const std::filesystem::path& path, int extraFlags = 0);

} // namespace plat::files
