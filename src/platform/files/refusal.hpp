#pragma once
// Injected refusals: a test makes chosen file calls of this module fail with a
// chosen errno (ENOSPC after N bytes, EACCES on create, EXDEV on rename ...),
// since file modes refuse nothing to root. A ScopedRefusal holds its rules
// while it lives; with none installed a call pays one relaxed atomic load.
//
// Every file call of plat::files goes through these checks, so modules built
// on it see the refusals too. A module making its own calls can ask
// refusedError() before each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace plat::files {

// The kinds of call a rule can refuse. The path a call is matched by is the
// file it acts on; for rename and link it is the source. Calls on the
// temporary of an atomic write or a copy are matched by the final path.
enum class Call {
    open,          // opening an existing file (or a folder, to sync it or write in it)
    create,        // creating a file (the temporary of an atomic write or copy)
    read,          // reading file data
    write,         // writing file data, copy_file_range included; bytes counted
    truncate,      // setting a file's size
    sync,          // fsync of a file or folder
    setMode,       // chmod and fchmod
    setTimes,      // futimens
    rename,        // rename and renameat2
    link,          // link
    unlink,        // unlink and rmdir
    makeDirectory, // mkdir
    makeLink,      // symlink
    stat,          // stat and lstat
    readLink,      // readlink
    list,          // opening a folder to read its entries or walk into it
};

struct RefusalRule {
    Call call = Call::open;
    int error = 0; // the errno the refused call fails with
    // Matching calls let through before the first refusal.
    std::uint64_t afterCalls = 0;
    // write only: bytes let through (over all matching calls) before writes
    // fail; the call that reaches the budget is cut short, as a full disk does.
    std::optional<std::uint64_t> afterBytes{};
    // How many refusals the rule makes before it stops matching; unlimited
    // when absent.
    std::optional<std::uint64_t> times{};
    // Only calls on this path or below it (by components); every path when
    // empty.
    std::filesystem::path under{};
};

// Installs rules for the holder's lifetime. The first rule that matches a call
// decides it; holders may nest (the newest is asked first). Thread-safe.
class ScopedRefusal {
  public:
    explicit ScopedRefusal(std::vector<RefusalRule> rules);
    explicit ScopedRefusal(RefusalRule rule) : ScopedRefusal(std::vector<RefusalRule>{std::move(rule)}) {}
    ~ScopedRefusal();
    ScopedRefusal(const ScopedRefusal&) = delete;
    ScopedRefusal& operator=(const ScopedRefusal&) = delete;

    // Calls refused so far, all rules together.
    std::size_t refusals() const;

    struct State; // the rules and their counters, kept by the module

  private:
    std::unique_ptr<State> state_;
};

namespace detail {
inline std::atomic<int> installedRefusals{0};
} // namespace detail

// True while any ScopedRefusal lives.
inline bool refusalsInstalled() {
    return detail::installedRefusals.load(std::memory_order_relaxed) != 0;
}

// The errno a call of this kind on path must fail with, or 0 to go ahead.
int refusedError(Call call, const std::filesystem::path& path);

// For byte-counted calls: how many of the requested bytes may go ahead
// (between 1 and requested when requested > 0), or the errno to fail with.
struct ByteDecision {
    int error = 0;
    std::size_t allowed = 0;
};
ByteDecision refusedBytes(Call call, const std::filesystem::path& path, std::size_t requested);

} // namespace plat::files
