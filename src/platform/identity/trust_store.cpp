/*
 * Decides whether a public key belongs to a team by scanning that team's folder in the trust store
 * for PEM files. Each candidate file is read and parsed through a process-wide cache keyed by the
 * PEM text. A repeated check of an unchanged store re-reads files but does not re-parse them. The
 * scan stops at the first file whose key matches.
 */
#include "platform/identity/trust_store.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/signing.hpp"
#include "platform/machine/machine.hpp"

namespace plat::identity {

namespace {

// Longest name of one folder entry.
constexpr std::size_t kMaxFileNameBytes = 255;

// Parsed keys by their PEM text, so a store that has not changed costs reads
// but no parsing. Bounded: cleared when it grows past its limit.
class PemCache {
  public:
    // Failed parses are cached as well, so a file that is not an Ed25519 PEM is not parsed again
    // each time.
    std::optional<PublicKey> parse(const std::string& pem) {
        std::lock_guard lock(mutex_);
        if (auto it = keys_.find(pem); it != keys_.end()) return it->second;
        auto key = parsePublicKeyPem(pem);
        // The whole map is dropped when full rather than evicting single entries. With each text
        // at most 16 KiB, it holds at most 256 of them.
        if (keys_.size() >= kLimit) keys_.clear();
        keys_.emplace(pem, key);
        return key;
    }

  private:
    static constexpr std::size_t kLimit = 256;
    std::mutex mutex_;
    std::map<std::string, std::optional<PublicKey>> keys_;
};

PemCache& pemCache() {
    // Allocated once and never destroyed, so no destructor runs under a caller late in the
    // process.
    static PemCache* cache = new PemCache();
    return *cache;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

Result<std::filesystem::path> trustStoreTeamFolder(std::string_view teamIdentifier) {
    // A name longer than 255 bytes cannot be one folder entry, so it is refused with EINVAL like
    // other non-components.
    if (teamIdentifier.size() > kMaxFileNameBytes || !machine::isPathComponent(teamIdentifier))
        return Error::posix(EINVAL);
    auto root = machine::resolve(kTrustStorePath);
    if (!root) return root.error();
    return *root / std::string(teamIdentifier);
}

bool isTrustedTeamKey(std::string_view teamIdentifier, const PublicKey& key) {
    auto folder = trustStoreTeamFolder(teamIdentifier);
    if (!folder) return false;
    const int dirFd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    // After fdopendir succeeds, the DIR owns dirFd and closedir closes it; only on failure must it
    // be closed here.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // A file named just ".pem" is skipped, since the name must be longer than the extension.
        if (name.size() <= kTrustedKeyExtension.size() || !name.ends_with(kTrustedKeyExtension)) continue;
        // Every .pem name counts, even one that fails to open, so the 65th name ends the scan.
        // readdir's order decides which 64 are read.
        if (++seen > kMaxTrustedKeysPerTeam) break;
        // O_NONBLOCK keeps opening a FIFO or device from blocking before fstat rejects anything
        // that is not a regular file.
        UniqueFd fd(::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto pem = readAll(fd.get(), kMaxKeyFileBytes);
        if (!pem) continue;
        if (auto trusted = pemCache().parse(*pem); trusted && *trusted == key) return true;
    }
    return false;
}

} // namespace plat::identity
