#pragma once
// Preference domains: property-list files under the machine root, read and
// written the way the system's preferences are.
//
// Where a domain lives:
//   current user, any host      ~/Library/Preferences/<domain>.plist
//   current user, current host  ~/Library/Preferences/ByHost/<domain>.<host UUID>.plist
//   any user, any host          /Library/Preferences/<domain>.plist
// (any user with the current host is not a place of its own: refused). The
// global domain, named kAnyApplication, kGlobalDomainName or
// kGlobalDomainFile, is the file ".GlobalPreferences". Any other domain name
// must be one plain path component of at most kMaxDomainBytes bytes; other
// names are refused.
//
// Values set are pending in this process: copies see them at once, the file
// only after synchronize. Synchronizing takes an exclusive flock on
// "<file>.lock" beside the domain's file, reads the file again, applies the
// pending changes to it and replaces it in one step with a binary property
// list (mode 0600), so processes that synchronize the same domain never lose
// each other's keys. On failure nothing is written and the changes stay
// pending; a file that is not a property-list dictionary fails the call and
// is never replaced.
//
// Copies read the file again on every call (bounded by kMaxFileBytes). A
// missing, unreadable or malformed file reads as an empty domain.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace plat::preferences {

inline constexpr std::string_view kErrorDomain = "plat.preferences";
enum class ErrorCode : std::int64_t {
    invalidDomain = 1, // not a plain path component, too long, or an unsupported user and host
    invalidKey = 2,    // too long or not UTF-8
    invalidValue = 3,  // a value that cannot be written as a property list
    malformedFile = 4, // the domain's file is not a property-list dictionary
};

// The names of the global domain.
inline constexpr std::string_view kAnyApplication = "kCFPreferencesAnyApplication";
inline constexpr std::string_view kGlobalDomainName = "NSGlobalDomain";
inline constexpr std::string_view kGlobalDomainFile = ".GlobalPreferences";

// The appearance ("Dark" or absent) lives in the global domain.
inline constexpr std::string_view kInterfaceStyleKey = "AppleInterfaceStyle";

inline constexpr std::size_t kMaxDomainBytes = 200;
inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

enum class User { current, any };
enum class Host { current, any };

// The domain's file under the machine root. Fails with invalidDomain, with
// the machine's error when there is no home folder (current user) or no
// host UUID (current host).
Result<std::filesystem::path> domainPath(std::string_view domain, User user, Host host);

// The value of key in the domain: a pending change, else the file's.
// Nothing when absent, or when the domain or its file is not usable.
std::optional<plist::Value> copyValue(std::string_view key, std::string_view domain, User user, Host host);

// The domain's whole dictionary with pending changes applied. Fails with
// invalidDomain, the file's read error or malformedFile; a missing file is
// an empty dictionary.
Result<plist::Dictionary> copyDomain(std::string_view domain, User user, Host host);

// Sets (value) or removes (nothing) key, pending until synchronize. Fails,
// changing nothing, with invalidDomain, invalidKey or invalidValue.
Result<void> setValue(std::string_view key, std::optional<plist::Value> value, std::string_view domain,
                      User user, Host host);

// Writes the domain's pending changes as described above. Succeeds without
// writing when nothing is pending.
Result<void> synchronize(std::string_view domain, User user, Host host);

// Drops this process's pending changes of every domain (for tests).
void discardPendingChangesForTesting();

// User defaults of a suite: values are looked up in the suite's domain for
// the current user and host, then for the current user and any host, then in
// the global domain (current user, any host), then in the suite's domain
// for any user. Setting writes the current user's, any host.
class UserDefaults {
  public:
    // Nothing for a name that is not a usable domain or names the global
    // domain.
    static std::optional<UserDefaults> suite(std::string_view name);

    const std::string& name() const { return name_; }

    std::optional<plist::Value> object(std::string_view key) const;
    std::optional<plist::Dictionary> dictionary(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;

    Result<void> set(std::string_view key, std::optional<plist::Value> value) const;
    Result<void> synchronize() const;

  private:
    explicit UserDefaults(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The persistent domain for a name (the current user's, any host), as the
// standard user defaults give it; the global domain's names are accepted.
// Nothing when the domain is not usable or its file is malformed.
std::optional<plist::Dictionary> persistentDomain(std::string_view name);

} // namespace plat::preferences
