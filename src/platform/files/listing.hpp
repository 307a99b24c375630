#pragma once
// Folder listings: the entries of one folder, and a deep enumerator that never
// follows folder links. Names come sorted by their bytes so that every run
// lists alike.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"

namespace plat::files {

// Most entries one folder may hold before a listing of it fails (POSIX
// EFBIG), unless the caller gives another cap.
inline constexpr std::size_t kMaxFolderEntries = std::size_t{1} << 20;

struct DirectoryEntry {
    std::string name;
    FileType type = FileType::other; // of the entry itself, links not followed
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The entries of folder (a link to a folder is followed), "." and ".." left
// out, hidden ones included, sorted by name. Errors as reads (missing:
// Cocoa 260; not a folder: POSIX ENOTDIR); more than maxEntries: POSIX EFBIG.
Result<std::vector<DirectoryEntry>> directoryEntries(const std::filesystem::path& folder,
                                                     std::size_t maxEntries = kMaxFolderEntries);
// Their names only.
Result<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& folder,
                                                     std::size_t maxEntries = kMaxFolderEntries);

// Opens the folder at path for listing without following a link at path
// itself: a link there fails with POSIX ENOTDIR, as anything else that is no
// folder does (links among its parents are followed). Errors as reads.
Result<UniqueFd> openFolderNoFollow(const std::filesystem::path& path);

// Hidden: the name begins with ".".
inline bool isHiddenName(std::string_view name) {
    return !name.empty() && name[0] == '.';
}
// Whether a folder with this path extension is a package (app, appex, saver,
// bundle, framework, plugin, kext, ...), compared in any letter case.
bool isPackageExtension(std::string_view extension);

struct EnumerationOptions {
    bool skipsHiddenFiles = false;             // neither listed nor entered
    bool skipsPackageDescendants = false;      // packages listed, not entered
    bool skipsSubdirectoryDescendants = false; // only the folder's own entries
    // Each item's lstat attributes; a failure goes to the error handler and the
    // item comes without them.
    bool includesAttributes = false;
    // Items are listed down to this level (1: the folder's own entries); a
    // folder at the last level is listed but not entered, and the error
    // handler hears of it (POSIX ENAMETOOLONG).
    std::size_t maxDepth = kMaxFolderDepth;
    std::size_t maxFolderEntries = kMaxFolderEntries;
    // Called with the path and error of a folder that cannot be listed (or an
    // item whose attributes cannot be read); true goes on without it, false
    // stops the enumeration. Without a handler every error is passed over.
    std::function<bool(const std::filesystem::path&, const Error&)> errorHandler{};
};

struct EnumeratedItem {
    std::filesystem::path path;      // the enumerated folder's path joined with relativePath
    std::string relativePath;        // "a/b/name"
    FileType type = FileType::other; // links not followed
    std::size_t level = 1;           // 1 for the folder's own entries
    std::optional<Attributes> attributes;
};

// Walks a folder tree depth first: each item, then (for a folder) its
// descendants, names sorted within each folder. Links, to folders or not, are
// listed as links and never entered; subfolders are opened relative to their
// parent with O_NOFOLLOW, so a folder swapped for a link meanwhile is an
// error, not a detour. One descriptor is held per level being walked.
class DirectoryEnumerator {
  public:
    // Opens folder (a link to a folder is followed, as a listing does).
    // Errors as directoryEntries().
    static Result<DirectoryEnumerator> open(const std::filesystem::path& folder,
                                            EnumerationOptions options = {});

    DirectoryEnumerator(DirectoryEnumerator&&) noexcept = default;
    DirectoryEnumerator& operator=(DirectoryEnumerator&&) noexcept = default;
    ~DirectoryEnumerator() = default;

    // The next item; nothing at the end or once the error handler stopped.
    std::optional<EnumeratedItem> next();
    // Does not enter the folder next() returned last.
    void skipDescendants() { descend_.reset(); }
    // True when the error handler stopped the enumeration.
    bool stopped() const { return stopped_; }

  private:
    struct Frame {
        UniqueFd fd;
        std::filesystem::path path;
        std::string relativePath;
        std::vector<DirectoryEntry> entries;
        std::size_t index = 0;
        std::size_t level = 1; // of its entries
    };
    struct Descend {
        std::string name;
        std::filesystem::path path;
        std::string relativePath;
        std::size_t level = 1; // of the folder's entries
    };

    DirectoryEnumerator() = default;
    bool reportError(const std::filesystem::path& path, const Error& error);
    void enterPending();

    EnumerationOptions options_;
    std::vector<Frame> frames_;
    std::optional<Descend> descend_;
    bool stopped_ = false;
};

} // namespace plat::files
