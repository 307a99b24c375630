/*
 * Reads the signing state of executables and running processes. A descriptor is fstat'ed, and its
 * signature is taken from a process-wide least-recently-used cache keyed by FileKey or else
 * computed by inspectSignature. signingInfoFor then turns the signature into status flags and
 * identifiers, consulting the trust store. processSigningInfo opens /proc/<pid>/exe before it
 * verifies the audit token, so a token still alive afterwards vouches for the open descriptor.
 * codeSigningQuery validates the caller's buffer, then packs the result in the kernel query shape.
 * The cache's operations lock its mutex.
 */
#include "platform/identity/code_signing.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "platform/core/byte_order.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/trust_store.hpp"

namespace plat::identity {

namespace {

// What identifies one version of a file. The change time is part of it
// because the modification time can be set back by the file's owner; the
// change time cannot.
struct FileKey {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;

    static FileKey of(const struct stat& st) {
        return FileKey{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    }
    // The lexicographic tuple order gives std::map the strict ordering it needs; two keys are
    // equal only if all seven fields match.
    auto tie() const { return std::tie(device, inode, size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec); }
    friend bool operator<(const FileKey& a, const FileKey& b) { return a.tie() < b.tie(); }
};

// Least recently used signatures, at most kSignatureCacheCapacity.
class SignatureCache {
  public:
    std::optional<FileSignature> find(const FileKey& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        // splice moves the node to the front without invalidating the iterator stored in index_,
        // so the map stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void insert(const FileKey& key, const FileSignature& signature) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            // A repeated key updates the stored signature in place and refreshes its recency
            // instead of adding a second node.
            it->second->second = signature;
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, signature);
        index_.emplace(key, order_.begin());
        // The entry just added is at the front, so eviction from the back never removes it.
        while (order_.size() > kSignatureCacheCapacity) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

  private:
    using Entry = std::pair<FileKey, FileSignature>;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::map<FileKey, std::list<Entry>::iterator> index_;
};

SignatureCache& signatureCache() {
    // Allocated once and never destroyed, so the cache stays usable from code running during
    // static destruction.
    static SignatureCache* cache = new SignatureCache();
    return *cache;
}

// File times come from a coarse clock: a file changed again within the same
// tick keeps its key. Only files whose last change is comfortably in the past
// are cached, so such a change is never served from the cache.
constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

std::atomic<const Clock*> cacheClock{nullptr};

bool settled(const struct stat& st) {
    const Clock* clock = cacheClock.load();
    // For example, with kSettleNanoseconds at two seconds, a file changed at 100.5 s is cacheable
    // from 102.5 s on.
    const std::int64_t nowNs = (clock ? *clock : systemClock()).wallNanoseconds();
    const std::int64_t changedNs =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return nowNs - changedNs >= kSettleNanoseconds;
}

Result<FileSignature> signatureOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::posix(errno);
    if (!S_ISREG(st.st_mode)) return Error::posix(EINVAL);
    const FileKey key = FileKey::of(st);
    // A cache hit skips inspectSignature entirely; the key changes whenever size, mtime or ctime
    // changes.
    if (auto cached = signatureCache().find(key)) return *cached;
    auto signature = inspectSignature(fd, static_cast<std::uint64_t>(st.st_size));
    if (!signature) return signature.error();
    // Files changed too recently are returned uncached, so the next call hashes them again.
    if (settled(st)) signatureCache().insert(key, *signature);
    return signature;
}

Result<UniqueFd> openExecutable(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    UniqueFd fd(::open((dir + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    if (err == ENOENT || err == ESRCH) {
        // Gone, or a process without an executable (a kernel thread).
        struct stat st {};
        // If /proc/<pid> still exists, the process lives but has no executable, giving ENOENT.
        // Otherwise it is gone, giving ESRCH.
        return Error::posix(::stat(dir.c_str(), &st) == 0 ? ENOENT : ESRCH);
    }
    // Reports a permission refusal on another user's process as EACCES, as documented for
    // processSigningInfo.
    if (err == EPERM) return Error::posix(EACCES);
    return Error::posix(err);
}

} // namespace

CodeSigningInfo signingInfoFor(const FileSignature& signature) {
    CodeSigningInfo info;
    switch (signature.state) {
    // Without a block the status stays 0 and both identifiers stay empty.
    case SignatureState::none:
        return info;
    // A block that cannot be read is signed but carries no identifiers.
    case SignatureState::malformed:
        info.status = kStatusSigned;
        return info;
    case SignatureState::broken:
    // A broken block keeps its identifiers but gets neither kStatusValid nor kStatusAdhoc.
    case SignatureState::intact:
        break;
    }
    const SignatureBlock& block = *signature.block;
    info.status = kStatusSigned;
    info.teamIdentifier = block.teamIdentifier;
    info.signingIdentifier = block.signingIdentifier;
    if (signature.state == SignatureState::intact) {
        // Valid requires all three conditions: no ad hoc flag, a non-empty team and a key trusted
        // for that team. Failing any one of them yields kStatusAdhoc.
        const bool trusted = (block.flags & kBlockFlagAdhoc) == 0 && !block.teamIdentifier.empty() &&
                             isTrustedTeamKey(block.teamIdentifier, block.publicKey);
        info.status |= trusted ? kStatusValid : kStatusAdhoc;
    }
    return info;
}

Result<CodeSigningInfo> fileSigningInfo(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fileError(errno, FileOperation::read, file.string());
    auto signature = signatureOf(fd.get());
    if (!signature) return signature.error();
    return signingInfoFor(*signature);
}

Result<CodeSigningInfo> processSigningInfo(pid_t pid, const AuditToken* token) {
    if (pid <= 0) return Error::posix(ESRCH);
    // A token naming a different pid is treated like a process that is gone.
    if (token && token->pid() != pid) return Error::posix(ESRCH);
    // The executable first, then the token: if the token's process is still
    // alive afterwards, the descriptor is its executable.
    auto exe = openExecutable(pid);
    if (!exe) return exe.error();
    // A pid reused after the open fails here, because the new process's start time differs from
    // word 7.
    if (token)
        if (auto alive = verifyAuditToken(*token); !alive) return alive.error();
    auto signature = signatureOf(exe->get());
    if (!signature) return signature.error();
    return signingInfoFor(*signature);
}

Result<void> writeIdentifierBlob(std::string_view text, std::span<std::uint8_t> buffer) {
    if (buffer.size() < kBlobHeaderSize) return Error::posix(ERANGE);
    // The length always counts the full blob, header and NUL included. For example, "abc" gives
    // 8+3+1 = 12, even in a 10-byte buffer that receives only "ab".
    const std::uint32_t length = static_cast<std::uint32_t>(kBlobHeaderSize + text.size() + 1);
    storeBigEndian32(buffer.data(), kBlobMagic);
    storeBigEndian32(buffer.data() + 4, length);
    const std::size_t room = buffer.size() - kBlobHeaderSize;
    const std::size_t copied = std::min(room, text.size());
    std::memcpy(buffer.data() + kBlobHeaderSize, text.data(), copied);
    // The NUL is written only when room remains after the copied text; a cut blob ends without
    // one.
    if (copied < room) buffer[kBlobHeaderSize + copied] = 0;
    return success();
}

Result<void> codeSigningQuery(pid_t pid, CodeSigningOperation operation, const AuditToken* token,
                              std::span<std::uint8_t> buffer) {
    switch (operation) {
    case CodeSigningOperation::status:
        // The buffer is checked before the process is looked up, so a too-small buffer fails even
        // for a pid that does not exist.
        if (buffer.size() < sizeof(std::uint32_t)) return Error::posix(EINVAL);
        break;
    case CodeSigningOperation::signingIdentifier:
    case CodeSigningOperation::teamIdentifier:
        if (buffer.size() < kBlobHeaderSize) return Error::posix(ERANGE);
        break;
    default:
        return Error::posix(EINVAL);
    }
    auto info = processSigningInfo(pid, token);
    if (!info) return info.error();
    switch (operation) {
    case CodeSigningOperation::status:
        // The status flags are copied in host byte order, unlike the big-endian blob header.
        std::memcpy(buffer.data(), &info->status, sizeof info->status);
        return success();
    case CodeSigningOperation::signingIdentifier:
        return writeIdentifierBlob(info->signingIdentifier, buffer);
    case CodeSigningOperation::teamIdentifier:
        return writeIdentifierBlob(info->teamIdentifier, buffer);
    }
    return Error::posix(EINVAL);
}

void clearSignatureCache() {
    signatureCache().clear();
}

std::size_t signatureCacheSize() {
    return signatureCache().size();
}

void setSignatureCacheClock(const Clock* clock) {
    cacheClock.store(clock);
}

} // namespace plat::identity
