#pragma once
// The process-wide table of wallpaper surfaces: which agent connection owns
// each surface key, the acquisitions still being built, which connection
// wins a key, and the operation that stops a surface.
//
// Locking: no operation takes the lock itself. Every caller holds lock() for
// exactly one operation and releases it before doing anything else (making a
// surface, stopping one, waiting for any queue):
//
//   std::shared_ptr<Registry::Acquisition> acquisition;
//   {
//       std::lock_guard guard(registry.lock());
//       acquisition = registry.begin(key, connection);
//   }
//
// or registry.withLock([&](auto& r) { return r.begin(key, connection); }).
//
// Connections and acquisitions are compared by identity, never by value.
//
// Prefixes: a key is "<wallpaper key>@<display id>". A prefix selects the
// keys that consist of the prefix followed by a decimal display id only, so
// the prefix "abc@" of one wallpaper never selects "abc@x@1" of another
// whose key happens to start with it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/host/wallpaper_surface.hpp"

namespace cantovela::host {

// Whether key is prefix followed by a decimal display id (1 to 10 digits, at
// most 2^32-1).
bool keyMatchesPrefix(std::string_view key, std::string_view prefix);

template <class Surface> class WallpaperSurfaceRegistry {
  public:
    using SurfaceRef = std::shared_ptr<Surface>;
    using StopOperation = std::function<void(const SurfaceRef&)>;

    // One per agent connection.
    class Connection {
      public:
        explicit Connection(std::uint64_t generation) : generation(generation) {}
        const std::uint64_t generation;
        // Guarded by the registry's lock.
        bool closed = false;
    };

    // One per acquire in progress.
    class Acquisition {
      public:
        Acquisition(std::string key, std::shared_ptr<Connection> owner)
            : key(std::move(key)), owner(std::move(owner)) {}
        const std::string key;
        const std::shared_ptr<Connection> owner;
    };

    struct CommitResult {
        bool committed = false;
        // The surface the caller stops (outside the lock): the one the commit
        // replaced, or the new one when the commit was refused.
        SurfaceRef toStop;
    };

    explicit WallpaperSurfaceRegistry(StopOperation stop) : stop_(std::move(stop)) {}
    WallpaperSurfaceRegistry(const WallpaperSurfaceRegistry&) = delete;
    WallpaperSurfaceRegistry& operator=(const WallpaperSurfaceRegistry&) = delete;

    // Guards every table, the generation and every connection's closed flag.
    std::mutex& lock() const { return mutex_; }

    // Runs f(*this) with the lock held and returns what it returns.
    template <class F> auto withLock(F&& f) {
        std::lock_guard guard(mutex_);
        return f(*this);
    }

    // The next connection generation (the first is 1).
    std::uint64_t nextGeneration() { return ++generation_; }

    // A new acquisition for the key, stored as its pending one (replacing any
    // of the same or a lower generation); none when the owner is closed or a
    // committed or pending owner of the key has a higher generation.
    std::shared_ptr<Acquisition> begin(const std::string& key, const std::shared_ptr<Connection>& owner) {
        if (!owner || owner->closed) return nullptr;
        if (auto it = entries_.find(key);
            it != entries_.end() && it->second.owner->generation > owner->generation)
            return nullptr;
        if (auto it = pending_.find(key);
            it != pending_.end() && it->second->owner->generation > owner->generation)
            return nullptr;
        auto acquisition = std::make_shared<Acquisition>(key, owner);
        pending_.insert_or_assign(key, acquisition);
        return acquisition;
    }

    // Commits the surface when the acquisition is still the key's pending
    // one: (true, the surface of the entry it replaced); otherwise (false, the
    // surface just built).
    CommitResult commit(const std::shared_ptr<Acquisition>& acquisition, SurfaceRef surface) {
        if (!acquisition) return {false, std::move(surface)};
        auto it = pending_.find(acquisition->key);
        if (it == pending_.end() || it->second != acquisition) return {false, std::move(surface)};
        pending_.erase(it);
        SurfaceRef replaced;
        auto [entry, inserted] = entries_.try_emplace(acquisition->key, Entry{acquisition->owner, surface});
        if (!inserted) {
            replaced = std::move(entry->second.surface);
            entry->second = Entry{acquisition->owner, std::move(surface)};
        }
        return {true, std::move(replaced)};
    }

    // Removes the acquisition from pending while it is still the key's.
    void finish(const std::shared_ptr<Acquisition>& acquisition) {
        if (!acquisition) return;
        auto it = pending_.find(acquisition->key);
        if (it != pending_.end() && it->second == acquisition) pending_.erase(it);
    }

    // The owner's surfaces whose keys the prefix selects.
    std::vector<SurfaceRef> surfaces(const std::shared_ptr<Connection>& owner,
                                     std::string_view prefix) const {
        std::vector<SurfaceRef> out;
        for (const auto& [key, entry] : entries_)
            if (entry.owner == owner && keyMatchesPrefix(key, prefix)) out.push_back(entry.surface);
        return out;
    }

    // Without a prefix: closes the owner for good and removes all of its
    // pending acquisitions and entries. With one: removes only those whose
    // keys it selects; the owner stays open. Returns the removed surfaces.
    // Other connections' entries are never touched.
    std::vector<SurfaceRef> close(const std::shared_ptr<Connection>& owner,
                                  std::optional<std::string_view> prefix = std::nullopt) {
        std::vector<SurfaceRef> out;
        if (!owner) return out;
        if (!prefix) owner->closed = true;
        const auto selected = [&](const std::string& key) {
            return !prefix || keyMatchesPrefix(key, *prefix);
        };
        std::erase_if(pending_,
                      [&](const auto& item) { return item.second->owner == owner && selected(item.first); });
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.owner == owner && selected(it->first)) {
                out.push_back(std::move(it->second.surface));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // The stop operation; call it without the lock.
    void stop(const SurfaceRef& surface) const {
        if (surface && stop_) stop_(surface);
    }

    // Table sizes (diagnostics and tests; under the lock).
    std::size_t pendingCount() const { return pending_.size(); }
    std::size_t entryCount() const { return entries_.size(); }

  private:
    struct Entry {
        std::shared_ptr<Connection> owner;
        SurfaceRef surface;
    };

    std::map<std::string, std::shared_ptr<Acquisition>> pending_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, Entry> entries_;
    StopOperation stop_;
};

// The process-wide registry, stopping with stopSurface; made on first use,
// never released.
WallpaperSurfaceRegistry<WallpaperSurface>& surfaceRegistry();

} // namespace cantovela::host
