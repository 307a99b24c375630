#pragma once
// Internal to plat::files: reading the entries of an open folder, and
// attributes from a stat record.

#include <cstddef>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/files/listing.hpp"

namespace plat::files::detail {

Attributes attributesOfStat(const struct stat& st);

// A readdir stream over its own duplicate of a folder descriptor.
class FolderReader {
  public:
    // path names the folder in errors and refusals.
    static Result<FolderReader> open(int folderFd, const std::filesystem::path& path);
    FolderReader(FolderReader&& other) noexcept : dir_(other.dir_), path_(std::move(other.path_)) {
        other.dir_ = nullptr;
    }
    FolderReader& operator=(FolderReader&&) = delete;
    ~FolderReader();

    // Up to max entries from the stream's position, "." and ".." left out,
    // unsorted, with DT_UNKNOWN types looked up (lstat). Fewer than max means
    // the end was reached.
    Result<std::vector<DirectoryEntry>> read(std::size_t max);
    // Back to the first entry.
    void rewind();

  private:
    FolderReader(DIR* dir, std::filesystem::path path) : dir_(dir), path_(std::move(path)) {}
    DIR* dir_ = nullptr;
    std::filesystem::path path_;
};

// Every entry of the open folder, sorted by name; more than max: POSIX EFBIG.
Result<std::vector<DirectoryEntry>> sortedEntries(int folderFd, const std::filesystem::path& path,
                                                  std::size_t max);

} // namespace plat::files::detail
