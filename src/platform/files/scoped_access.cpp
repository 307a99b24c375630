#include "platform/files/scoped_access.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files/paths.hpp"
#include "platform/files/syscalls.hpp"

namespace plat::files {
namespace fs = std::filesystem;

namespace {

struct Lookup {
    std::mutex mutex;
    std::shared_ptr<const ProtectedFolderLookup> function; // guarded by mutex
    std::atomic<bool> installed{false};
};

Lookup& lookup() {
    static Lookup* const instance = new Lookup; // never destroyed: opens may run during exit
    return *instance;
}

std::shared_ptr<const ProtectedFolderLookup> currentLookup() {
    Lookup& l = lookup();
    if (!l.installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(l.mutex);
    return l.function;
}

struct AccessEntry {
    ProtectedPlace place;
    std::size_t count = 0;
};

struct AccessTable {
    std::mutex mutex;
    std::vector<AccessEntry> entries; // guarded by mutex
};

AccessTable& table() {
    static AccessTable* const instance = new AccessTable;
    return *instance;
}

// The absolute, standardized form of path; empty when the working folder
// cannot be read for a relative one.
fs::path absoluteStandardized(const fs::path& path) {
    if (path.empty()) return {};
    if (path.is_absolute()) return fs::path(standardizePath(path.native()));
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    return fs::path(standardizePath((cwd / path).native()));
}

// Whether inside lies at or below held, by components.
bool holdsInside(const fs::path& held, const fs::path& inside) {
    auto i = inside.begin();
    for (auto h = held.begin(); h != held.end(); ++h, ++i) {
        if (h->empty()) continue;
        if (i == inside.end() || *i != *h) return false;
    }
    return true;
}

// The place a folder of the table is kept under: its protected place, or the
// folder itself when no protected folder holds it.
ProtectedPlace tablePlace(const fs::path& folder) {
    if (auto place = protectedPlaceOf(folder)) return *place;
    return {absoluteStandardized(folder), {}};
}

bool granted(const ProtectedPlace& place) {
    AccessTable& t = table();
    std::lock_guard lock(t.mutex);
    return std::any_of(t.entries.begin(), t.entries.end(), [&](const AccessEntry& e) {
        return e.count > 0 && e.place.folder == place.folder && holdsInside(e.place.inside, place.inside);
    });
}

bool badPath(const fs::path& path) {
    return path.empty() || path.native().find('\0') != std::string::npos;
}

} // namespace

void installProtectedFolderLookup(ProtectedFolderLookup function) {
    Lookup& l = lookup();
    std::lock_guard lock(l.mutex);
    if (function) {
        l.function = std::make_shared<const ProtectedFolderLookup>(std::move(function));
        l.installed.store(true, std::memory_order_release);
    } else {
        l.function.reset();
        l.installed.store(false, std::memory_order_release);
    }
}

bool protectedFolderLookupInstalled() {
    return lookup().installed.load(std::memory_order_acquire);
}

std::optional<ProtectedPlace> protectedPlaceOf(const fs::path& path) {
    auto function = currentLookup();
    if (!function || badPath(path)) return std::nullopt;
    const fs::path absolute = absoluteStandardized(path);
    if (absolute.empty()) return std::nullopt;
    return (*function)(absolute);
}

Result<void> startAccessing(const fs::path& folder) {
    if (badPath(folder)) return fileError(EINVAL, FileOperation::read, folder.string());
    ProtectedPlace place = tablePlace(folder);
    if (place.folder.empty()) return fileError(EINVAL, FileOperation::read, folder.string());
    AccessTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto& e : t.entries) {
        if (e.place == place) {
            ++e.count;
            return success();
        }
    }
    t.entries.push_back({std::move(place), 1});
    return success();
}

void stopAccessing(const fs::path& folder) {
    if (badPath(folder)) return;
    const ProtectedPlace place = tablePlace(folder);
    AccessTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto e = t.entries.begin(); e != t.entries.end(); ++e) {
        if (e->place == place) {
            if (--e->count == 0) t.entries.erase(e);
            return;
        }
    }
}

std::size_t accessCount(const fs::path& folder) {
    if (badPath(folder)) return 0;
    const ProtectedPlace place = tablePlace(folder);
    AccessTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& e : t.entries)
        if (e.place == place) return e.count;
    return 0;
}

bool mayAccess(const fs::path& path) {
    const auto place = protectedPlaceOf(path);
    return !place || granted(*place);
}

int readAccessError(const fs::path& path) {
    return mayAccess(path) ? 0 : EPERM;
}

Result<ScopedAccess> ScopedAccess::start(const fs::path& folder) {
    if (auto started = startAccessing(folder); !started) return started.error();
    return ScopedAccess(folder);
}

ScopedAccess& ScopedAccess::operator=(ScopedAccess&& other) noexcept {
    if (this != &other) {
        stop();
        folder_ = std::move(other.folder_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void ScopedAccess::stop() {
    if (!held_) return;
    held_ = false;
    stopAccessing(folder_);
}

Result<UniqueFd> openForReading(const fs::path& path, int extraFlags) {
    if (badPath(path)) return fileError(EINVAL, FileOperation::read, path.string());
    const int flags = O_RDONLY | O_CLOEXEC | (extraFlags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC));
    UniqueFd fd(sys::openAt(Call::open, AT_FDCWD, path.c_str(), flags, 0, [&] { return path; }));
    if (!fd) return fileError(errno, FileOperation::read, path.string());
    return fd;
}

namespace sys::detail {

int protectedOpenError(const fs::path& path) {
    if (!protectedFolderLookupInstalled()) return 0;
    return readAccessError(path);
}

int protectedDescriptorError(int fd, const fs::path& opened) {
    if (!protectedFolderLookupInstalled()) return 0;
    char link[PATH_MAX + 1];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
    if (n <= 0 || link[0] != '/') return 0; // not a path on a file system
    const fs::path real(std::string(link, static_cast<std::size_t>(n)));
    if (real == absoluteStandardized(opened)) return 0; // checked before the open
    return readAccessError(real);
}

} // namespace sys::detail
} // namespace plat::files
