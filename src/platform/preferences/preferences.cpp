#include "platform/preferences/preferences.hpp"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/files/files.hpp"
#include "platform/machine/file_lock.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"

namespace plat::preferences {
namespace {

Error preferencesError(ErrorCode code, std::string text) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(text));
}

bool isGlobalName(std::string_view domain) {
    return domain == kAnyApplication || domain == kGlobalDomainName || domain == kGlobalDomainFile;
}

// The file name stem of a domain; nothing for a name that is refused.
std::optional<std::string> domainStem(std::string_view domain) {
    if (isGlobalName(domain)) return std::string(kGlobalDomainFile);
    if (!machine::isPathComponent(domain) || domain.size() > kMaxDomainBytes) return std::nullopt;
    return std::string(domain);
}

// Pending changes: per domain file, key -> value (nothing: removal) with the
// generation of the set that made it.
struct Change {
    std::optional<plist::Value> value;
    std::uint64_t generation = 0;
};
using Changes = std::map<std::string, Change, std::less<>>;

std::mutex pendingMutex;
std::map<std::string, Changes, std::less<>> pending;
std::uint64_t nextGeneration = 1;

// The domain file's dictionary; empty when the file does not exist.
Result<plist::Dictionary> readDomainFile(const std::filesystem::path& path) {
    plist::ReadOptions options;
    options.maxBytes = kMaxFileBytes;
    auto value = plist::readFile(path, options);
    if (!value) {
        const Error& inner = value.error().root();
        if (inner.is(kPosixErrorDomain, ENOENT) || inner.is(kPosixErrorDomain, ENOTDIR))
            return plist::Dictionary{};
        if (inner.domain == kPosixErrorDomain && inner.code != EFBIG && inner.code != EINVAL)
            return value.error();
        return preferencesError(ErrorCode::malformedFile, path.string() + " is not a property list")
            .withUnderlying(value.error());
    }
    auto* dict = value->asDictionary();
    if (!dict) return preferencesError(ErrorCode::malformedFile, path.string() + " is not a dictionary");
    return std::move(*dict);
}

void applyChanges(plist::Dictionary& dict, const Changes& changes) {
    for (const auto& [key, change] : changes) {
        if (change.value)
            dict.set(key, *change.value);
        else
            dict.erase(key);
    }
}

Changes pendingFor(const std::string& file) {
    std::lock_guard lock(pendingMutex);
    auto it = pending.find(file);
    return it == pending.end() ? Changes{} : it->second;
}

} // namespace

Result<std::filesystem::path> domainPath(std::string_view domain, User user, Host host) {
    auto stem = domainStem(domain);
    if (!stem) return preferencesError(ErrorCode::invalidDomain, "Not a preference domain name");
    if (user == User::any) {
        if (host == Host::current)
            return preferencesError(ErrorCode::invalidDomain,
                                    "Any user with the current host is not supported");
        return machine::resolve("/Library/Preferences/" + *stem + ".plist");
    }
    if (host == Host::any) return machine::resolve("~/Library/Preferences/" + *stem + ".plist");
    auto uuid = machine::hostUuid();
    if (!uuid) return uuid.error();
    return machine::resolve("~/Library/Preferences/ByHost/" + *stem + "." + uuid->string() + ".plist");
}

std::optional<plist::Value> copyValue(std::string_view key, std::string_view domain, User user, Host host) {
    auto path = domainPath(domain, user, host);
    if (!path) return std::nullopt;
    {
        std::lock_guard lock(pendingMutex);
        if (auto it = pending.find(path->string()); it != pending.end())
            if (auto change = it->second.find(key); change != it->second.end()) return change->second.value;
    }
    auto dict = readDomainFile(*path);
    if (!dict) return std::nullopt;
    if (const plist::Value* v = dict->find(key)) return *v;
    return std::nullopt;
}

Result<plist::Dictionary> copyDomain(std::string_view domain, User user, Host host) {
    auto path = domainPath(domain, user, host);
    if (!path) return path.error();
    auto dict = readDomainFile(*path);
    if (!dict) return dict.error();
    applyChanges(*dict, pendingFor(path->string()));
    return dict;
}

Result<void> setValue(std::string_view key, std::optional<plist::Value> value, std::string_view domain,
                      User user, Host host) {
    auto path = domainPath(domain, user, host);
    if (!path) return path.error();
    if (key.size() > kMaxKeyBytes || !plist::write(plist::Value(key), plist::Format::binary))
        return preferencesError(ErrorCode::invalidKey, "Not a preference key");
    if (value) {
        if (auto written = plist::write(*value, plist::Format::binary); !written)
            return preferencesError(ErrorCode::invalidValue, "The value cannot be stored")
                .withUnderlying(written.error());
    }
    std::lock_guard lock(pendingMutex);
    pending[path->string()].insert_or_assign(std::string(key), Change{std::move(value), nextGeneration++});
    return success();
}

Result<void> synchronize(std::string_view domain, User user, Host host) {
    auto path = domainPath(domain, user, host);
    if (!path) return path.error();
    const std::string file = path->string();
    const Changes changes = pendingFor(file);
    if (changes.empty()) return success();

    files::FolderOptions folder;
    folder.mode = user == User::current ? 0700 : 0755;
    if (auto made = files::createDirectory(path->parent_path(), folder); !made) return made.error();
    auto lock = machine::FileLock::acquire(file + ".lock");
    if (!lock) return lock.error();
    auto dict = readDomainFile(*path);
    if (!dict) return dict.error();
    applyChanges(*dict, changes);
    auto bytes = plist::write(plist::Value(std::move(*dict)), plist::Format::binary);
    if (!bytes) return bytes.error();
    files::AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = files::writeFileAtomically(*path, *bytes, options); !written) return written.error();

    // Drop what was written, unless it was set again meanwhile.
    std::lock_guard guard(pendingMutex);
    if (auto it = pending.find(file); it != pending.end()) {
        for (const auto& [key, change] : changes) {
            auto now = it->second.find(key);
            if (now != it->second.end() && now->second.generation == change.generation) it->second.erase(now);
        }
        if (it->second.empty()) pending.erase(it);
    }
    return success();
}

void discardPendingChangesForTesting() {
    std::lock_guard lock(pendingMutex);
    pending.clear();
}

std::optional<UserDefaults> UserDefaults::suite(std::string_view name) {
    if (isGlobalName(name) || !domainStem(name)) return std::nullopt;
    return UserDefaults(std::string(name));
}

std::optional<plist::Value> UserDefaults::object(std::string_view key) const {
    if (auto v = copyValue(key, name_, User::current, Host::current)) return v;
    if (auto v = copyValue(key, name_, User::current, Host::any)) return v;
    if (auto v = copyValue(key, kGlobalDomainFile, User::current, Host::any)) return v;
    return copyValue(key, name_, User::any, Host::any);
}

std::optional<plist::Dictionary> UserDefaults::dictionary(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->isDictionary()) return std::nullopt;
    return std::move(*v->asDictionary());
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

Result<void> UserDefaults::set(std::string_view key, std::optional<plist::Value> value) const {
    return setValue(key, std::move(value), name_, User::current, Host::any);
}

Result<void> UserDefaults::synchronize() const {
    return preferences::synchronize(name_, User::current, Host::any);
}

std::optional<plist::Dictionary> persistentDomain(std::string_view name) {
    auto dict = copyDomain(name, User::current, Host::any);
    if (!dict) return std::nullopt;
    return std::move(dict).value();
}

} // namespace plat::preferences
