// Binding the stand-ins of the heavy libraries (see lazy.hpp). The stand-ins
// and each group's descriptor are generated (cmake/CantovelaLazyLibraries.cmake);
// bind.S saves a call's arguments while cantovela_lazy_bind binds its group.

#include "platform/lazy/lazy.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/lazy/group.hpp"

// The descriptors of the groups the program links, one pointer each, laid
// out by the linker; both are null in a program that links none.
extern "C" {
extern const plat::lazy::LazyGroup* const __start_cantovela_lazy_groups[]
    __attribute__((weak, visibility("hidden")));
extern const plat::lazy::LazyGroup* const __stop_cantovela_lazy_groups[]
    __attribute__((weak, visibility("hidden")));
}

namespace plat::lazy {

namespace {

constexpr std::int64_t kExecutableLoadError = 3587;
// A failed group is opened again on a use this long after the failure at
// the earliest: a passing cause (descriptors, memory) does not last.
constexpr double kRetryIntervalSeconds = 1.0;

// A group's gate reads `bound` without a lock; the rest is guarded by
// `mutex`, which is held while the group is opened, so that a second thread
// waits for the first one's result and other groups' gates wait for nothing.
struct GroupState {
    std::atomic<bool> bound{false}; // set once the table is published
    std::mutex mutex;
    std::optional<Error> failure;
    double failedAt = 0;
};

std::size_t linkedGroupCount() {
    const auto begin = reinterpret_cast<std::uintptr_t>(__start_cantovela_lazy_groups);
    const auto end = reinterpret_cast<std::uintptr_t>(__stop_cantovela_lazy_groups);
    return (end - begin) / sizeof(const LazyGroup*);
}

const LazyGroup* linkedGroup(std::size_t i) {
    const auto begin = reinterpret_cast<std::uintptr_t>(__start_cantovela_lazy_groups);
    return *reinterpret_cast<const LazyGroup* const*>(begin + i * sizeof(const LazyGroup*));
}

// The state of a group the program links is found without a lock. The
// states are never freed: a gate may run while the process exits.
GroupState& stateOf(const LazyGroup& group) {
    static const std::size_t count = linkedGroupCount();
    static GroupState* const states = new GroupState[count];
    for (std::size_t i = 0; i < count; ++i)
        if (linkedGroup(i) == &group) return states[i];
    // Every descriptor is generated with its entry in the section.
    std::abort();
}

std::atomic<const Clock*> retryClock{nullptr};

const Clock& clockForRetries() {
    const Clock* clock = retryClock.load();
    return clock ? *clock : systemClock();
}

const Logger& lazyLogger() {
    static const Logger logger("plat.lazy", "loader");
    return logger;
}

const LazyGroup* descriptorOf(Library library) {
    for (std::size_t i = 0, count = linkedGroupCount(); i < count; ++i)
        if (linkedGroup(i)->library == static_cast<std::intptr_t>(library)) return linkedGroup(i);
    return nullptr;
}

// The loader's message without the file name it starts with.
std::string reasonOf(const char* message, std::string_view soname) {
    std::string text = message ? message : "unknown error";
    std::size_t colon = text.find(": ");
    if (colon != std::string::npos && text.substr(0, colon).find(soname) != std::string::npos)
        text.erase(0, colon + 2);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

Error loadError(std::string_view soname, const std::string& reason) {
    lazyLogger().error("Cannot load %{public}s: %{public}s", std::string(soname), reason);
    return Error(std::string(kCocoaErrorDomain), kExecutableLoadError,
                 "The library “" + std::string(soname) + "” couldn’t be loaded: " + reason + ".");
}

// Opens the group's libraries and points its table at their functions.
Result<void> openGroup(const LazyGroup& group) {
    std::vector<void*> handles;
    for (std::size_t i = 0; i < group.sonameCount; ++i) {
        ::dlerror();
        void* handle = ::dlopen(group.sonames[i], RTLD_LAZY | RTLD_GLOBAL);
        if (!handle) return loadError(group.sonames[i], reasonOf(::dlerror(), group.sonames[i]));
        handles.push_back(handle);
    }
    std::vector<void*> addresses(group.count);
    for (std::size_t i = 0; i < group.count; ++i) {
        for (void* handle : handles)
            if ((addresses[i] = ::dlsym(handle, group.symbols[i]))) break;
        if (!addresses[i]) return loadError(group.sonames[0], std::string("no function ") + group.symbols[i]);
    }
    for (std::size_t i = 0; i < group.count; ++i)
        __atomic_store_n(&group.table[i], addresses[i], __ATOMIC_RELEASE);
    return success();
}

// Binds the group after the groups it needs, holding the group's lock and
// then theirs. The groups a group needs are declared before it, so this
// ends and the locks are always taken in one order.
Result<void> bindGroup(const LazyGroup& group) {
    GroupState& state = stateOf(group);
    if (state.bound.load(std::memory_order_acquire)) return success();
    std::lock_guard lock(state.mutex);
    if (state.bound.load(std::memory_order_relaxed)) return success();
    const double now = clockForRetries().uptime();
    if (state.failure && now - state.failedAt < kRetryIntervalSeconds) return *state.failure;
    for (std::size_t i = 0; i < group.needCount; ++i)
        if (auto needed = bindGroup(*group.needs[i]); !needed) return needed;
    if (auto opened = openGroup(group); !opened) {
        state.failure = opened.error();
        state.failedAt = now;
        return opened;
    }
    state.failure.reset();
    state.bound.store(true, std::memory_order_release);
    return success();
}

} // namespace

Result<void> loadGroup(const LazyGroup& group) {
    return bindGroup(group);
}

Result<void> load(Library library) {
    const LazyGroup* group = descriptorOf(library);
    if (!group) return success();
    return loadGroup(*group);
}

Result<void> load(std::initializer_list<Library> libraries) {
    for (Library library : libraries)
        if (Result<void> loaded = load(library); !loaded) return loaded;
    return success();
}

void setRetryClock(const Clock* clock) {
    retryClock.store(clock);
}

} // namespace plat::lazy

// Called by a stand-in whose group is not bound yet: binds the group and
// returns the function the call goes on to, with the caller's errno. A call
// that reaches a group that cannot be loaded has no result to return (a
// made-up one would be taken for the function's own): it ends the process,
// after a log entry naming the function. Uses that can meet a load failure
// call plat::lazy::load() before their first call.
extern "C" __attribute__((visibility("hidden"))) void* cantovela_lazy_bind(const plat::lazy::LazyGroup* group,
                                                                           std::size_t index) {
    const int callerErrno = errno;
    if (auto bound = plat::lazy::loadGroup(*group); !bound) {
        plat::lazy::lazyLogger().fault("%{public}s called without a load of its group %{public}s, which failed: "
                                       "%{public}s",
                                       group->symbols[index], group->name, bound.error().description);
        std::abort();
    }
    errno = callerErrno;
    return __atomic_load_n(&group->table[index], __ATOMIC_ACQUIRE);
}
