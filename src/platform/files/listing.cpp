#include "platform/files/listing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "platform/files/internal.hpp"
#include "platform/files/paths.hpp"
#include "platform/files/syscalls.hpp"

namespace plat::files {
namespace detail {

Result<FolderReader> FolderReader::open(int folderFd, const std::filesystem::path& path) {
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fileError(errno, FileOperation::read, path.string());
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return fileError(err, FileOperation::read, path.string());
    }
    // The duplicate shares the offset; start from the first entry.
    ::rewinddir(dir);
    return FolderReader(dir, path);
}

FolderReader::~FolderReader() {
    if (dir_) ::closedir(dir_);
}

void FolderReader::rewind() {
    ::rewinddir(dir_);
}

Result<std::vector<DirectoryEntry>> FolderReader::read(std::size_t max) {
    std::vector<DirectoryEntry> entries;
    while (entries.size() < max) {
        errno = 0;
        const dirent* d = ::readdir(dir_);
        if (!d) {
            if (errno != 0) return fileError(errno, FileOperation::read, path_.string());
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry{std::string(name), FileType::other};
        switch (d->d_type) {
        case DT_REG:
            entry.type = FileType::regular;
            break;
        case DT_DIR:
            entry.type = FileType::folder;
            break;
        case DT_LNK:
            entry.type = FileType::symlink;
            break;
        case DT_UNKNOWN: {
            struct stat st {};
            if (sys::statAt(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW,
                            [&] { return path_ / entry.name; }) != 0) {
                // Gone since it was listed: leave it out.
                if (errno == ENOENT) continue;
                return fileError(errno, FileOperation::read, (path_ / entry.name).string());
            }
            entry.type = S_ISREG(st.st_mode)   ? FileType::regular
                         : S_ISDIR(st.st_mode) ? FileType::folder
                         : S_ISLNK(st.st_mode) ? FileType::symlink
                                               : FileType::other;
            break;
        }
        default:
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<DirectoryEntry>> sortedEntries(int folderFd, const std::filesystem::path& path,
                                                  std::size_t max) {
    auto reader = FolderReader::open(folderFd, path);
    if (!reader) return reader.error();
    // One more than allowed tells a folder over the cap apart.
    auto entries = reader->read(max == SIZE_MAX ? max : max + 1);
    if (!entries) return entries.error();
    if (entries->size() > max)
        return fileError(EFBIG, FileOperation::read, path.string(),
                         "More than " + std::to_string(max) + " entries");
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

} // namespace detail

namespace {

Result<UniqueFd> openFolder(int parent, const std::filesystem::path& name, const std::filesystem::path& path,
                            bool followLink) {
    const int flags = O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW);
    UniqueFd fd(sys::openAt(Call::list, parent, name.c_str(), flags, 0, [&] { return path; }));
    if (!fd) return fileError(errno, FileOperation::read, path.string());
    return fd;
}

constexpr std::array<std::string_view, 19> kPackageExtensions = {
    "app",    "appex",         "bundle",      "component", "framework",       "kext", "mdimporter",
    "plugin", "prefPane",      "qlgenerator", "saver",     "systemextension", "wdgt", "xpc",
    "rtfd",   "photoslibrary", "docset",      "ideplugin", "colorPicker",
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

Result<std::vector<DirectoryEntry>> directoryEntries(const std::filesystem::path& folder,
                                                     std::size_t maxEntries) {
    auto fd = openFolder(AT_FDCWD, folder, folder, true);
    if (!fd) return fd.error();
    return detail::sortedEntries(fd->get(), folder, maxEntries);
}

Result<UniqueFd> openFolderNoFollow(const std::filesystem::path& path) {
    return openFolder(AT_FDCWD, path, path, false);
}

Result<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& folder,
                                                     std::size_t maxEntries) {
    auto entries = directoryEntries(folder, maxEntries);
    if (!entries) return entries.error();
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries)
        names.push_back(std::move(entry.name));
    return names;
}

bool isPackageExtension(std::string_view extension) {
    return std::any_of(kPackageExtensions.begin(), kPackageExtensions.end(),
                       [&](std::string_view known) { return equalsIgnoringCase(known, extension); });
}

Result<DirectoryEnumerator> DirectoryEnumerator::open(const std::filesystem::path& folder,
                                                      EnumerationOptions options) {
    auto fd = openFolder(AT_FDCWD, folder, folder, true);
    if (!fd) return fd.error();
    auto entries = detail::sortedEntries(fd->get(), folder, options.maxFolderEntries);
    if (!entries) return entries.error();
    DirectoryEnumerator e;
    e.options_ = std::move(options);
    Frame top;
    top.fd = std::move(*fd);
    top.path = folder;
    top.entries = std::move(*entries);
    e.frames_.push_back(std::move(top));
    return e;
}

bool DirectoryEnumerator::reportError(const std::filesystem::path& path, const Error& error) {
    if (!options_.errorHandler || options_.errorHandler(path, error)) return true;
    stopped_ = true;
    frames_.clear();
    descend_.reset();
    return false;
}

void DirectoryEnumerator::enterPending() {
    Descend d = std::move(*descend_);
    descend_.reset();
    if (d.level > options_.maxDepth) {
        reportError(d.path, fileError(ENAMETOOLONG, FileOperation::read, d.path.string(),
                                      "Deeper than " + std::to_string(options_.maxDepth) + " levels"));
        return;
    }
    auto fd = openFolder(frames_.back().fd.get(), d.name, d.path, false);
    if (!fd) {
        reportError(d.path, fd.error());
        return;
    }
    auto entries = detail::sortedEntries(fd->get(), d.path, options_.maxFolderEntries);
    if (!entries) {
        reportError(d.path, entries.error());
        return;
    }
    Frame frame;
    frame.fd = std::move(*fd);
    frame.path = std::move(d.path);
    frame.relativePath = std::move(d.relativePath);
    frame.entries = std::move(*entries);
    frame.level = d.level;
    frames_.push_back(std::move(frame));
}

std::optional<EnumeratedItem> DirectoryEnumerator::next() {
    if (descend_) enterPending();
    while (!frames_.empty()) {
        Frame& frame = frames_.back();
        if (frame.index == frame.entries.size()) {
            frames_.pop_back();
            continue;
        }
        const DirectoryEntry& entry = frame.entries[frame.index++];
        if (options_.skipsHiddenFiles && isHiddenName(entry.name)) continue;
        EnumeratedItem item;
        item.path = frame.path / entry.name;
        item.relativePath = frame.relativePath.empty() ? entry.name : frame.relativePath + "/" + entry.name;
        item.type = entry.type;
        item.level = frame.level;
        if (options_.includesAttributes) {
            struct stat st {};
            if (sys::statAt(frame.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW,
                            [&] { return item.path; }) == 0) {
                auto attrs = detail::attributesOfStat(st);
                item.type = attrs.type;
                item.attributes = attrs;
            } else if (errno == ENOENT) {
                continue; // gone since the folder was read
            } else if (!reportError(item.path, fileError(errno, FileOperation::read, item.path.string()))) {
                return std::nullopt;
            }
        }
        const bool enter =
            item.type == FileType::folder && !options_.skipsSubdirectoryDescendants &&
            !(options_.skipsPackageDescendants && isPackageExtension(pathExtension(entry.name)));
        if (enter) descend_ = Descend{entry.name, item.path, item.relativePath, frame.level + 1};
        return item;
    }
    return std::nullopt;
}

} // namespace plat::files
