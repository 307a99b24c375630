// Binding the stand-ins of the heavy libraries (see lazy.hpp). The stand-ins
// and each group's table are generated (cmake/CantovelaLazyLibraries.cmake);
// bind.S saves a call's arguments while cantovela_lazy_bind binds its group.

#include "platform/lazy/lazy.hpp"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/log.hpp"

namespace {

// One group as the generated assembly lays it out.
struct LazyGroup {
    std::size_t id; // plat::lazy::Library
    const char* const* sonames;
    std::size_t sonameCount;
    const char* const* symbols;
    void** table;
    std::size_t count;
};

} // namespace

// Present in a program that links the group's stand-ins.
extern "C" {
extern const LazyGroup cantovela_lazy_group_glib __attribute__((weak, visibility("hidden")));
extern const LazyGroup cantovela_lazy_group_graphics __attribute__((weak, visibility("hidden")));
extern const LazyGroup cantovela_lazy_group_images __attribute__((weak, visibility("hidden")));
extern const LazyGroup cantovela_lazy_group_media __attribute__((weak, visibility("hidden")));
extern const LazyGroup cantovela_lazy_group_ui __attribute__((weak, visibility("hidden")));
extern const LazyGroup cantovela_lazy_group_gpu __attribute__((weak, visibility("hidden")));
}

namespace plat::lazy {

namespace {

constexpr std::int64_t kExecutableLoadError = 3587;
constexpr std::size_t kGroupCount = 6;

const LazyGroup* groupOf(Library library) {
    switch (library) {
    case Library::glib: return &cantovela_lazy_group_glib;
    case Library::graphics: return &cantovela_lazy_group_graphics;
    case Library::images: return &cantovela_lazy_group_images;
    case Library::media: return &cantovela_lazy_group_media;
    case Library::ui: return &cantovela_lazy_group_ui;
    case Library::gpu: return &cantovela_lazy_group_gpu;
    }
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
    static const Logger logger("plat.lazy", "loader");
    logger.error("Cannot load %{public}s: %{public}s", std::string(soname), reason);
    return Error(std::string(kCocoaErrorDomain), kExecutableLoadError,
                 "The library “" + std::string(soname) + "” couldn’t be loaded: " + reason + ".");
}

Result<void> bind(const LazyGroup& group) {
    static std::mutex mutex;
    static std::array<std::optional<Result<void>>, kGroupCount> outcomes;
    std::lock_guard lock(mutex);
    std::optional<Result<void>>& outcome = outcomes.at(group.id);
    if (outcome) return *outcome;

    std::vector<void*> handles;
    for (std::size_t i = 0; i < group.sonameCount; ++i) {
        ::dlerror();
        void* handle = ::dlopen(group.sonames[i], RTLD_LAZY | RTLD_GLOBAL);
        if (!handle) {
            outcome = loadError(group.sonames[i], reasonOf(::dlerror(), group.sonames[i]));
            return *outcome;
        }
        handles.push_back(handle);
    }
    std::vector<void*> addresses(group.count);
    for (std::size_t i = 0; i < group.count; ++i) {
        for (void* handle : handles)
            if ((addresses[i] = ::dlsym(handle, group.symbols[i]))) break;
        if (!addresses[i]) {
            outcome = loadError(group.sonames[0], std::string("no function ") + group.symbols[i]);
            return *outcome;
        }
    }
    for (std::size_t i = 0; i < group.count; ++i)
        __atomic_store_n(&group.table[i], addresses[i], __ATOMIC_RELEASE);
    outcome = success();
    return *outcome;
}

} // namespace

Result<void> load(Library library) {
    const LazyGroup* group = groupOf(library);
    if (!group) return success();
    return bind(*group);
}

Result<void> load(std::initializer_list<Library> libraries) {
    for (Library library : libraries)
        if (Result<void> loaded = load(library); !loaded) return loaded;
    return success();
}

} // namespace plat::lazy

// Called by a stand-in whose group is not bound yet: binds the group and
// returns the function the call goes on to. A program cannot go on without
// it, so a group that cannot be loaded here ends the process.
extern "C" __attribute__((visibility("hidden"))) void* cantovela_lazy_bind(const LazyGroup* group,
                                                                           std::size_t index) {
    if (!plat::lazy::bind(*group)) std::abort();
    return group->table[index];
}
