#pragma once
// File work as the system's file manager does it, on plain paths: attributes,
// atomic writes with a mode, copies and moves that never replace, removal
// that never follows links, folders with intermediates, and SHA-256 of a
// file's content.
//
// Errors are fileError values: the Cocoa file code where errno maps to one
// (ENOENT 4 or 260 on reads, EACCES/EPERM 513 or 257, ENOSPC 640, EEXIST 516)
// with the POSIX error underneath, else the POSIX error itself. The
// description is the path concerned. Every call honours the refusals of
// refusal.hpp, and every opening the protected folders of scoped_access.hpp
// (POSIX EPERM without scoped access; attributes still read).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::files {

enum class FileType { regular, folder, symlink, other };

// Whether the last component of a path is followed when it is a link.
enum class Links { follow, noFollow };

// A file time with the file system's nanoseconds.
struct FileTime {
    std::int64_t seconds = 0;     // since 1970-01-01 00:00 UTC
    std::int64_t nanoseconds = 0; // 0 ... 999,999,999
    double secondsSince1970() const {
        return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    }
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct Attributes {
    FileType type = FileType::other;
    std::uint64_t size = 0; // bytes; a link's size is the length of its target text
    std::uint32_t mode = 0; // permission bits (07777)
    FileTime modified;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const Attributes&, const Attributes&) = default;
};

// The attributes of the item at path (lstat with Links::noFollow).
// Errors as for a read: a missing item is Cocoa 260.
Result<Attributes> attributes(const std::filesystem::path& path, Links links);
// The attributes of an open descriptor (fstat).
Result<Attributes> attributesOf(int fd);
// Whether anything is at path: stat (lstat with Links::noFollow) succeeds.
bool exists(const std::filesystem::path& path, Links links);

// Deepest folder tree removeItem walks (and the enumerator's default cap).
inline constexpr std::size_t kMaxFolderDepth = 256;

// ---- Atomic writes ----------------------------------------------------------

struct AtomicWriteOptions {
    mode_t mode = 0644; // exactly these permission bits, whatever the umask
    // false: never replace an existing file; the write then fails with Cocoa
    // 516 and leaves the existing file as it was.
    bool replace = true;
};

// A file written under a temporary name in its target's folder and given its
// name at commit(): readers see the old file or the complete new one, never a
// part. The temporary is created exclusively (O_EXCL) with the requested
// mode; commit() syncs it, renames it into place (renameat2 with
// RENAME_NOREPLACE when not replacing, or link and unlink where the file
// system lacks that flag), then syncs the folder. The temporary is removed on
// every failure and when the holder ends without a commit.
class AtomicFile {
  public:
    static Result<AtomicFile> create(const std::filesystem::path& target, AtomicWriteOptions options = {});

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    ~AtomicFile();

    // The temporary's descriptor, open for writing; -1 after commit().
    int fd() const { return file_.get(); }
    const std::filesystem::path& target() const { return target_; }
    std::filesystem::path temporaryPath() const;

    // Appends all bytes at the descriptor's offset.
    Result<void> write(std::span<const std::uint8_t> bytes);
    Result<void> write(std::string_view text) { return write(asBytes(text)); }

    // Gives the file its name. Any failure removes the temporary. May be
    // called once.
    Result<void> commit();

  private:
    AtomicFile() = default;
    void discard();

    UniqueFd folder_;
    UniqueFd file_;
    std::filesystem::path target_;
    std::string temporaryName_; // empty once committed or discarded
    AtomicWriteOptions options_;
};

// Writes bytes to path through an AtomicFile.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 AtomicWriteOptions options = {});
inline Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view text,
                                        AtomicWriteOptions options = {}) {
    return writeFileAtomically(path, asBytes(text), options);
}

// ---- Copies, moves and removal ----------------------------------------------

struct CopyOptions {
    // Permission bits of the copy; the source's when absent.
    std::optional<mode_t> mode{};
};

// Copies the item at from to to, never replacing: an existing item at to
// (a dangling link included) fails with Cocoa 516 and is left alone.
// - A regular file: its content (holes kept; copy_file_range, read and write
//   where that is unsupported), permission bits and modification time go to
//   a temporary in to's folder that is synced and then linked into place
//   without replacing, so to is never seen half-written. Files over 4 GiB
//   copy like any other.
// - A symbolic link: a new link with the same target text.
// - A folder: not copied (POSIX EISDIR); nothing here needs folder copies.
// - Anything else (FIFO, socket, device): POSIX EINVAL, nothing opened.
// A missing source is Cocoa 260.
Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                      CopyOptions options = {});

// Moves the item at from to to, never replacing (Cocoa 516 when to exists):
// renameat2 with RENAME_NOREPLACE; where the file system lacks it, link and
// unlink (a folder: an exclusive mkdir of to, then a rename over that empty
// folder). Across file systems (EXDEV) a file or link is copied (copyItem)
// and the source removed; should the removal fail, the copy is removed again
// and the error returned. A folder across file systems fails with EXDEV.
Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the item at path without following links: a link is removed, not
// its target; a folder with everything in it, links inside removed as links.
// Stops at the first failure. Trees deeper than kMaxFolderDepth fail with
// POSIX ENAMETOOLONG. A missing item is Cocoa 4.
Result<void> removeItem(const std::filesystem::path& path);

// Removes the items of the open folder (folderPath names it in errors) whose
// names chooses picks, each relative to the folder and as removeItem does:
// links as links, folders with everything in them. Fails without removing
// anything when the folder cannot be listed (more than kMaxFolderEntries:
// POSIX EFBIG); a failing item does not stop the others, and the first such
// failure is returned.
Result<void> removeItemsIn(int folderFd, const std::filesystem::path& folderPath,
                           const std::function<bool(const std::string& name)>& chooses);

// Copies bytes [0, length) of the regular file open as from into to at the
// same offsets, keeping holes (SEEK_DATA/SEEK_HOLE), and sets to's size to
// the copy's. Stops early when from ends first. Returns the copy's size.
// fromPath and toPath name the two files in errors and refusals.
Result<std::uint64_t> copyFileContents(int from, int to, std::uint64_t length,
                                       const std::filesystem::path& fromPath = {},
                                       const std::filesystem::path& toPath = {});

// ---- Folders ----------------------------------------------------------------

struct FolderOptions {
    mode_t mode = 0755; // exactly these bits for every folder the call creates
    // true: create missing parents too, and succeed when the folder exists.
    // false: the parent must exist and an existing folder fails with 516.
    bool intermediates = true;
};

// Creates the folder at path. An existing non-folder at path is Cocoa 516;
// one in place of a parent is POSIX ENOTDIR. Folders that already exist keep
// their mode.
Result<void> createDirectory(const std::filesystem::path& path, FolderOptions options = {});

// ---- Digests ----------------------------------------------------------------

// SHA-256 of a regular file's content, read in chunks (any size). Open, stat
// and read failures as reads (missing: Cocoa 260); anything but a regular
// file is POSIX EINVAL and is never read.
Result<Sha256Digest> sha256OfFile(const std::filesystem::path& path);
// The same as 64 lower-case hex digits.
Result<std::string> sha256HexOfFile(const std::filesystem::path& path);

} // namespace plat::files
