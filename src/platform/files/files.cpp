/*
 * POSIX file operations built on sys:: wrappers that each take a lazy path for error reporting.
 * Failures come back as Result errors made by fileError, with the errno and a read or write
 * operation. Atomic writes create a uniquely named temporary in the target's folder, fsync it,
 * rename it into place through the folder descriptor, then fsync the folder. Copies skip sparse
 * holes and fall back from copy_file_range to pread/pwrite, and moves fall back to copy plus
 * unlink across file systems. Removal works relative to folder descriptors, and folder creation
 * sets exact modes.
 */
#include "platform/files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "platform/files/internal.hpp"
#include "platform/files/syscalls.hpp"

namespace plat::files {

namespace fs = std::filesystem;

namespace detail {

Attributes attributesOfStat(const struct stat& st) {
    Attributes a;
    a.type = S_ISREG(st.st_mode)   ? FileType::regular
             : S_ISDIR(st.st_mode) ? FileType::folder
             : S_ISLNK(st.st_mode) ? FileType::symlink
                                   : FileType::other;
    a.size = static_cast<std::uint64_t>(st.st_size);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type
    // bits.
    a.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    a.modified = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    a.device = static_cast<std::uint64_t>(st.st_dev);
    a.inode = static_cast<std::uint64_t>(st.st_ino);
    return a;
}

} // namespace detail

namespace {

// 1 GiB per copy_file_range request and 1 MiB for the read/write fallback and for hashing.
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;  // per copy_file_range call
constexpr std::size_t kBufferSize = std::size_t{1} << 20; // read and write fallback, digests
// Each attempt uses a fresh random name; only EEXIST is retried, and the fourth collision is
// returned as an error.
constexpr int kTemporaryAttempts = 4;

Error readError(int err, const fs::path& path, std::string_view reason = {}) {
    return fileError(err, FileOperation::read, path.string(), reason);
}
Error writeError(int err, const fs::path& path) {
    return fileError(err, FileOperation::write, path.string());
}

// The lambda holds a reference, so it is valid only while path lives; every use here passes it
// straight into a call.
auto pathOf(const fs::path& path) {
    return [&path] { return path; };
}

fs::path folderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare name such as "notes.txt" has an empty parent, and "." makes it resolve against the
    // working directory.
    return parent.empty() ? fs::path(".") : parent;
}

// Gives fromDir/from the name toDir/to unless something has that name. 0 or
// an errno (EEXIST when to exists).
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to, bool isFolder,
                    const fs::path& fromPath, const fs::path& toPath) {
    if (sys::renameAt(fromDir, from, toDir, to, RENAME_NOREPLACE, pathOf(fromPath)) == 0) return 0;
    const int err = errno;
    // File systems without the flag refuse it with EINVAL (or the call with ENOSYS).
    if (err != EINVAL && err != ENOSYS) return err;
    // linkat fails with EEXIST when `to` is taken, which gives the no-replace rule. If the old
    // name cannot then be unlinked, the new link is removed so the file keeps its single original
    // name.
    if (!isFolder) {
        if (sys::linkAt(fromDir, from, toDir, to, pathOf(fromPath)) != 0) return errno;
        if (sys::unlinkAt(fromDir, from, 0, pathOf(fromPath)) != 0) {
            const int unlinkErr = errno;
            sys::unlinkAt(toDir, to, 0, pathOf(toPath));
            return unlinkErr;
        }
        return 0;
    }
    // A folder: take the name with an empty folder, then rename over it.
    if (sys::mkdirAt(toDir, to, 0700, pathOf(toPath)) != 0) return errno;
    if (sys::renameAt(fromDir, from, toDir, to, 0, pathOf(fromPath)) != 0) {
        const int renameErr = errno;
        sys::unlinkAt(toDir, to, AT_REMOVEDIR, pathOf(toPath));
        return renameErr;
    }
    return 0;
}

// Writes all bytes to fd, the file at path (or its temporary).
Result<void> writeAllTo(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
    // write may accept fewer bytes than asked; the loop advances past what was taken and retries
    // EINTR until all bytes are written.
    while (size > 0) {
        const ssize_t n = sys::write(fd, data, size, pathOf(path));
        if (n < 0) {
            if (errno == EINTR) continue;
            return writeError(errno, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return success();
}

// Writes at an explicit offset and leaves the descriptor's file offset alone, advancing data and
// offset together.
Result<void> pwriteAllTo(int fd, const char* data, std::size_t size, off_t offset, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = sys::pwrite(fd, data, size, offset, pathOf(path));
        if (n < 0) {
            if (errno == EINTR) continue;
            return writeError(errno, path);
        }
        data += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return success();
}

// Removes everything in the folder name under parent (depth levels down from
// the folder removeItem was given).
Result<void> removeContents(int parent, const char* name, const fs::path& path, std::size_t depth) {
    // The depth check stops unbounded recursion on very deep trees before any descriptor is
    // opened.
    if (depth > kMaxFolderDepth)
        return writeError(ENAMETOOLONG,
                          path.string() + " is deeper than " + std::to_string(kMaxFolderDepth) + " levels");
    // O_NOFOLLOW makes the open fail on a symlink, so a link in the tree is never followed into
    // another folder; the link itself is unlinked by the caller.
    UniqueFd folder(
        sys::openAt(Call::list, parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, pathOf(path)));
    if (!folder) return writeError(errno, path);
    auto reader = detail::FolderReader::open(folder.get(), path);
    if (!reader) return reader.error();
    // In batches, so a huge folder needs no huge list; each pass starts over
    // and finds what is left.
    constexpr std::size_t kBatch = 4096;
    for (;;) {
        // Entries are deleted while being listed, so each pass rewinds and reads again; an empty
        // read means the folder is empty.
        reader->rewind();
        auto entries = reader->read(kBatch);
        if (!entries) return entries.error();
        if (entries->empty()) return success();
        for (const auto& entry : *entries) {
            const fs::path child = path / entry.name;
            int flags = 0;
            if (entry.type == FileType::folder) {
                if (auto r = removeContents(folder.get(), entry.name.c_str(), child, depth + 1); !r) return r;
                flags = AT_REMOVEDIR;
            }
            // ENOENT means the entry is already gone, which counts as success.
            if (sys::unlinkAt(folder.get(), entry.name.c_str(), flags, pathOf(child)) != 0 && errno != ENOENT)
                return writeError(errno, child);
        }
    }
}

// Copies [begin, end) at the same offsets. Returns where from ended (end, or
// earlier when from is shorter).
Result<std::uint64_t> copyRange(int from, int to, off_t begin, off_t end, bool& useCopyRange,
                                std::vector<char>& buffer, const fs::path& fromPath, const fs::path& toPath) {
    // copy_file_range advances both offsets itself, so the read and write positions are kept apart
    // and passed by pointer.
    off_t in = begin, out = begin;
    while (in < end) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(end - in, kCopyChunk));
        if (useCopyRange) {
            const ssize_t n = sys::copyRange(from, &in, to, &out, chunk, pathOf(toPath));
            if (n > 0) continue;
            // Zero bytes means the source ended before `end`, so the shorter length is returned to
            // the caller.
            if (n == 0) break;
            if (errno == EINTR) continue;
            // Unsupported here (another file system, an old kernel): plain
            // reads and writes from where it stopped.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                // useCopyRange is shared by reference, so once it falls back, later ranges of the
                // same copy skip copy_file_range.
                useCopyRange = false;
                continue;
            }
            return writeError(errno, toPath);
        }
        // The 1 MiB buffer is allocated only if the fallback is reached, and then reused for the
        // later ranges.
        if (buffer.empty()) buffer.resize(kBufferSize);
        const ssize_t n =
            sys::pread(from, buffer.data(), std::min(chunk, buffer.size()), in, pathOf(fromPath));
        if (n < 0) {
            if (errno == EINTR) continue;
            return readError(errno, fromPath);
        }
        if (n == 0) break;
        if (auto w = pwriteAllTo(to, buffer.data(), static_cast<std::size_t>(n), out, toPath); !w)
            return w.error();
        in += n;
        out += n;
    }
    // The caller compares this with `end` to find a source that got shorter.
    return static_cast<std::uint64_t>(in);
}

} // namespace

// ---- Attributes ---------------------------------------------------------------

Result<Attributes> attributes(const fs::path& path, Links links) {
    struct stat st {};
    // Links::noFollow reports a symlink itself; otherwise the link's target is described.
    const int flags = links == Links::noFollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (sys::statAt(AT_FDCWD, path.c_str(), &st, flags, pathOf(path)) != 0) return readError(errno, path);
    return detail::attributesOfStat(st);
}

Result<Attributes> attributesOf(int fd) {
    struct stat st {};
    // The error carries an empty path because only the descriptor is known.
    if (sys::fstat(fd, &st, [] { return fs::path(); }) != 0) return readError(errno, {});
    return detail::attributesOfStat(st);
}

bool exists(const fs::path& path, Links links) {
    struct stat st {};
    const int flags = links == Links::noFollow ? AT_SYMLINK_NOFOLLOW : 0;
    // Any stat failure, including EACCES, reads as false.
    return sys::statAt(AT_FDCWD, path.c_str(), &st, flags, pathOf(path)) == 0;
}

// ---- Atomic writes ----------------------------------------------------------

Result<AtomicFile> AtomicFile::create(const fs::path& target, AtomicWriteOptions options) {
    const fs::path name = target.filename();
    // A target with no usable final name, such as "dir/" or "..", is refused before anything is
    // opened.
    if (name.empty() || name == "." || name == "..") return writeError(EISDIR, target);
    const fs::path folder = folderOf(target);
    AtomicFile file;
    file.target_ = target;
    file.options_ = options;
    // Creating, renaming, unlinking and fsyncing all go through this descriptor, so they act on
    // one folder even if the folder's path changes meanwhile.
    file.folder_.reset(
        sys::openAt(Call::open, AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, 0, pathOf(folder)));
    if (!file.folder_) return writeError(errno, target);
    for (int attempt = 1;; ++attempt) {
        // The leading dot hides the temporary in listings; O_EXCL turns a name clash into EEXIST
        // instead of reusing someone else's file.
        std::string temporary = "." + Uuid::random().string() + ".tmp";
        const int fd = sys::openAt(Call::create, file.folder_.get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, pathOf(target));
        if (fd >= 0) {
            file.file_.reset(fd);
            file.temporaryName_ = std::move(temporary);
            break;
        }
        if (errno != EEXIST || attempt == kTemporaryAttempts) return writeError(errno, target);
    }
    // The mode is set with fchmod after creation because the 0600 given to open is reduced by the
    // umask.
    if (sys::fchmod(file.file_.get(), options.mode & 07777, pathOf(target)) != 0) {
        const int err = errno;
        file.discard();
        return writeError(err, target);
    }
    return file;
}

// Emptying the source's temporaryName_ stops the moved-from object's destructor from unlinking the
// temporary it no longer owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)), target_(std::move(other.target_)),
      temporaryName_(std::exchange(other.temporaryName_, {})), options_(other.options_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // The temporary this object already holds is removed first, since it would otherwise be
        // lost.
        discard();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
        temporaryName_ = std::exchange(other.temporaryName_, {});
        options_ = other.options_;
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    discard();
}

fs::path AtomicFile::temporaryPath() const {
    return folderOf(target_) / temporaryName_;
}

void AtomicFile::discard() {
    file_.reset();
    // After a successful commit the name is cleared, so this only closes and never unlinks the
    // renamed file.
    if (temporaryName_.empty()) return;
    sys::unlinkAt(folder_.get(), temporaryName_.c_str(), 0, pathOf(target_));
    temporaryName_.clear();
}

Result<void> AtomicFile::write(std::span<const std::uint8_t> bytes) {
    // After commit or discard file_ is empty, so further writes report EBADF.
    if (!file_) return writeError(EBADF, target_);
    return writeAllTo(file_.get(), bytes.data(), bytes.size(), target_);
}

Result<void> AtomicFile::commit() {
    if (!file_ || temporaryName_.empty()) return writeError(EBADF, target_);
    auto fail = [&](int err) {
        discard();
        return writeError(err, target_);
    };
    // The data is flushed before the rename, so the target name never points at contents that are
    // not yet on disk.
    if (sys::fsync(file_.get(), pathOf(target_)) != 0) return fail(errno);
    // release() hands the descriptor over so UniqueFd does not close it again; EINTR from close is
    // not treated as a failure.
    if (::close(file_.release()) != 0 && errno != EINTR) return fail(errno);
    const std::string name = target_.filename().string();
    int err = 0;
    // A plain renameat replaces an existing target atomically; with replace off, renameNoReplace
    // reports EEXIST instead.
    if (options_.replace) {
        if (sys::renameAt(folder_.get(), temporaryName_.c_str(), folder_.get(), name.c_str(), 0,
                          pathOf(target_)) != 0)
            err = errno;
    } else {
        err = renameNoReplace(folder_.get(), temporaryName_.c_str(), folder_.get(), name.c_str(), false,
                              target_, target_);
    }
    if (err) return fail(err);
    // Cleared before the folder fsync, so a failure there does not try to unlink the temporary,
    // which is now gone.
    temporaryName_.clear();
    const fs::path folder = folderOf(target_);
    // The folder fsync makes the rename itself durable; if it fails the file is already in place,
    // but an error is still returned.
    if (sys::fsync(folder_.get(), pathOf(folder)) != 0) return writeError(errno, target_);
    return success();
}

Result<void> writeFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                                 AtomicWriteOptions options) {
    auto file = AtomicFile::create(path, options);
    // On any early return the AtomicFile destructor discards the temporary, so a failed write
    // leaves the target untouched.
    if (!file) return file.error();
    if (auto w = file->write(bytes); !w) return w;
    return file->commit();
}

// ---- Copies, moves and removal ----------------------------------------------

Result<std::uint64_t> copyFileContents(int from, int to, std::uint64_t length, const fs::path& fromPath,
                                       const fs::path& toPath) {
    // Offsets are off_t, so a length beyond its range cannot be addressed and is refused as EFBIG.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return writeError(EFBIG, toPath);
    const off_t end = static_cast<off_t>(length);
    bool useCopyRange = true;
    std::vector<char> buffer;
    off_t pos = 0;
    off_t copiedEnd = end;
    while (pos < end) {
        // SEEK_DATA and SEEK_HOLE find the data extents, and only those are copied, so holes stay
        // unwritten and the target stays sparse. For example, a 10 MiB file with data in [0, 1
        // MiB) and [9 MiB, 10 MiB) needs two copyRange calls.
        off_t data = ::lseek(from, pos, SEEK_DATA);
        off_t hole = end;
        if (data < 0) {
            if (errno == ENXIO) break; // nothing but a hole from pos on
            if (errno != EINVAL && errno != EOPNOTSUPP) return readError(errno, fromPath);
            // EINVAL or EOPNOTSUPP means no hole support, so everything from pos to the end is
            // copied as data.
            data = pos; // no hole support: all data
        } else {
            hole = ::lseek(from, data, SEEK_HOLE);
            if (hole < 0) hole = end;
        }
        if (data >= end) break;
        hole = std::min(hole, end);
        auto reached = copyRange(from, to, data, hole, useCopyRange, buffer, fromPath, toPath);
        if (!reached) return reached.error();
        // The source ended inside this range, so the copy stops there.
        if (static_cast<off_t>(*reached) < hole) {
            copiedEnd = static_cast<off_t>(*reached);
            break;
        }
        pos = hole;
    }
    // A source that shrank meanwhile ends the copy where it now ends.
    struct stat st {};
    // A failed fstat is ignored and leaves copiedEnd as it was.
    if (::fstat(from, &st) == 0) copiedEnd = std::min(copiedEnd, st.st_size);
    // truncate also extends the target over a trailing hole; in the 10 MiB example it sets the
    // final size even if the last range were a hole.
    if (sys::truncate(to, copiedEnd, pathOf(toPath)) != 0) return writeError(errno, toPath);
    return static_cast<std::uint64_t>(copiedEnd);
}

Result<void> copyItem(const fs::path& from, const fs::path& to, CopyOptions options) {
    struct stat st {};
    if (sys::statAt(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW, pathOf(from)) != 0)
        return readError(errno, from);
    // Refused before any data moves; the final no-replace step decides.
    struct stat existing {};
    if (sys::statAt(AT_FDCWD, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW, pathOf(to)) == 0)
        return writeError(EEXIST, to);
    if (S_ISLNK(st.st_mode)) {
        // A result that fills the whole PATH_MAX buffer may be cut off, so it is refused as
        // ENAMETOOLONG.
        std::string target(PATH_MAX, '\0');
        const ssize_t n = sys::readLinkAt(AT_FDCWD, from.c_str(), target.data(), target.size(), pathOf(from));
        if (n < 0) return readError(errno, from);
        if (static_cast<std::size_t>(n) >= target.size()) return readError(ENAMETOOLONG, from);
        target.resize(static_cast<std::size_t>(n));
        if (sys::symlinkAt(target.c_str(), AT_FDCWD, to.c_str(), pathOf(to)) != 0)
            return writeError(errno, to);
        return success();
    }
    if (S_ISDIR(st.st_mode)) return readError(EISDIR, from, "Folders are not copied");
    if (!S_ISREG(st.st_mode)) return readError(EINVAL, from, kNotRegularFile);

    // O_NONBLOCK keeps the open from blocking if a FIFO replaced the file after the stat, and the
    // fstat on the opened descriptor checks again that it is regular.
    UniqueFd source(sys::openAt(Call::open, AT_FDCWD, from.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, pathOf(from)));
    if (!source) return readError(errno, from);
    if (sys::fstat(source.get(), &st, pathOf(from)) != 0) return readError(errno, from);
    if (!S_ISREG(st.st_mode)) return readError(EINVAL, from, kNotRegularFile);

    // Without an explicit mode, the source's permission bits are used, without setuid, setgid or
    // sticky; replace is off so commit will not overwrite.
    auto file = AtomicFile::create(to, {options.mode.value_or(st.st_mode & 0777), false});
    if (!file) return file.error();
    auto copied =
        copyFileContents(source.get(), file->fd(), static_cast<std::uint64_t>(st.st_size), from, to);
    if (!copied) return copied.error();
    // The source's access and modification times are set on the temporary before commit, so the
    // finished copy carries them.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (sys::futimens(file->fd(), times, pathOf(to)) != 0) return writeError(errno, to);
    return file->commit();
}

Result<void> moveItem(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (sys::statAt(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW, pathOf(from)) != 0)
        return writeError(errno, from);
    // The folder flag selects renameNoReplace's mkdir-based fallback instead of link and unlink.
    const bool folder = S_ISDIR(st.st_mode);
    const int err = renameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), folder, from, to);
    if (err == 0) return success();
    if (err == EEXIST) return writeError(EEXIST, to);
    // Only non-folders fall through to copying; a folder on another file system returns EXDEV.
    if (err != EXDEV || folder) return writeError(err, from);
    // Another file system: copy, then remove the source.
    if (auto copied = copyItem(from, to); !copied) return copied;
    if (sys::unlinkAt(AT_FDCWD, from.c_str(), 0, pathOf(from)) != 0) {
        const int unlinkErr = errno;
        (void)removeItem(to);
        return writeError(unlinkErr, from);
    }
    return success();
}

Result<void> removeItem(const fs::path& path) {
    struct stat st {};
    if (sys::statAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW, pathOf(path)) != 0)
        return writeError(errno, path);
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
        // Depth starts at 1 for the folder's direct children.
        if (auto r = removeContents(AT_FDCWD, path.c_str(), path, 1); !r) return r;
        flags = AT_REMOVEDIR;
    }
    if (sys::unlinkAt(AT_FDCWD, path.c_str(), flags, pathOf(path)) != 0) return writeError(errno, path);
    return success();
}

Result<void> removeItemsIn(int folderFd, const fs::path& folderPath,
                           const std::function<bool(const std::string& name)>& chooses) {
    // Entries are listed once up front, up to kMaxFolderEntries, and processed in that order. The
    // loop keeps going after failures and returns the first error.
    auto entries = detail::sortedEntries(folderFd, folderPath, kMaxFolderEntries);
    if (!entries) return entries.error();
    Result<void> outcome = success();
    for (const auto& entry : *entries) {
        if (!chooses(entry.name)) continue;
        const fs::path child = folderPath / entry.name;
        int flags = 0;
        if (entry.type == FileType::folder) {
            if (auto emptied = removeContents(folderFd, entry.name.c_str(), child, 1); !emptied) {
                if (outcome) outcome = emptied.error();
                continue;
            }
            flags = AT_REMOVEDIR;
        }
        if (sys::unlinkAt(folderFd, entry.name.c_str(), flags, pathOf(child)) != 0 && outcome)
            outcome = writeError(errno, child);
    }
    return outcome;
}

// ---- Folders ----------------------------------------------------------------

namespace {

// mkdir with exactly mode (chmod after, so the umask takes nothing away).
// 0 or an errno.
int makeFolder(const fs::path& path, mode_t mode) {
    // Created as 0700, then fchmod sets mode exactly, because the umask would otherwise clear
    // bits.
    if (sys::mkdirAt(AT_FDCWD, path.c_str(), 0700, pathOf(path)) != 0) return errno;
    UniqueFd fd(
        sys::openForAttributes(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, pathOf(path)));
    if (!fd || sys::fchmod(fd.get(), mode & 07777, pathOf(path)) != 0) return errno;
    return 0;
}

bool isFolder(const fs::path& path) {
    struct stat st {};
    // stat follows links here, so a symlink to a folder counts as a folder.
    return sys::statAt(AT_FDCWD, path.c_str(), &st, 0, pathOf(path)) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

Result<void> createDirectory(const fs::path& path, FolderOptions options) {
    fs::path target = path;
    // A trailing separator gives an empty filename: "a/b/" becomes "a/b", while "/" has no
    // relative path and stays as is.
    while (!target.has_filename() && target.has_relative_path())
        target = target.parent_path();
    if (target.empty()) return writeError(ENOENT, path);
    if (!options.intermediates) {
        if (const int err = makeFolder(target, options.mode)) return writeError(err, target);
        return success();
    }
    // Walk up to the deepest folder that exists, then create downwards.
    std::vector<fs::path> missing;
    for (fs::path p = target;;) {
        struct stat st {};
        if (sys::statAt(AT_FDCWD, p.c_str(), &st, 0, pathOf(p)) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            // The target itself existing as a non-folder is EEXIST; an ancestor that is not a
            // folder makes the path ENOTDIR.
            return writeError(missing.empty() ? EEXIST : ENOTDIR, p);
        }
        if (errno != ENOENT) return writeError(errno, p);
        missing.push_back(p);
        fs::path parent = p.parent_path();
        // The walk stops at the top of a relative path or at the root. For example, for "x/y/z"
        // with only "x" present, missing holds x/y/z and x/y, and they are created in reverse.
        if (parent.empty() || parent == p) break;
        p = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (const int err = makeFolder(*it, options.mode)) {
            // Made by someone else meanwhile: fine, as long as it is a folder.
            if (err == EEXIST && isFolder(*it)) continue;
            return writeError(err, *it);
        }
    }
    return success();
}

// ---- Digests ----------------------------------------------------------------

Result<Sha256Digest> sha256OfFile(const fs::path& path) {
    UniqueFd fd(
        sys::openAt(Call::open, AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, pathOf(path)));
    if (!fd) return readError(errno, path);
    struct stat st {};
    if (sys::fstat(fd.get(), &st, pathOf(path)) != 0) return readError(errno, path);
    if (!S_ISREG(st.st_mode)) return readError(EINVAL, path, kNotRegularFile);
    Sha256Hasher hasher;
    std::vector<std::uint8_t> buffer(kBufferSize);
    for (;;) {
        const ssize_t n = sys::read(fd.get(), buffer.data(), buffer.size(), pathOf(path));
        if (n < 0) {
            if (errno == EINTR) continue;
            return readError(errno, path);
        }
        if (n == 0) break;
        // The file is read to EOF in 1 MiB pieces rather than trusting st_size, so bytes appended
        // meanwhile are hashed too.
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finish();
}

Result<std::string> sha256HexOfFile(const fs::path& path) {
    auto digest = sha256OfFile(path);
    if (!digest) return digest.error();
    return hexEncode(*digest);
}

} // namespace plat::files
