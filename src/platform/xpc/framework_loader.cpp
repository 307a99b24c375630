// Loading the wallpaper framework library from the machine root.

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/machine/machine.hpp"
#include "platform/xpc/runtime.hpp"

namespace plat::xpc {

namespace {

// NSExecutableLoadError and NSExecutableLinkError.
constexpr std::int64_t kExecutableLoadError = 3587;
constexpr std::int64_t kExecutableLinkError = 3588;
constexpr std::size_t kMaxClassNameBytes = 256;
constexpr const char* kEntryName = "wallpaper_extension_kit_register";

using AddClass = int (*)(void* context, const char* className);
using Entry = int (*)(AddClass add, void* context);

Error loadError(std::int64_t code, const char* message, std::string_view fallback) {
    return Error(std::string(kCocoaErrorDomain), code,
                 message ? std::string(message) : std::string(fallback));
}

// The add function handed to the library's entry: registers one class in
// the runtime passed as context; a class already known counts as done.
int addClass(void* context, const char* className) {
    if (!context || !className) return -1;
    std::size_t length = ::strnlen(className, kMaxClassNameBytes);
    if (length == 0 || length == kMaxClassNameBytes) return -1;
    auto& runtime = *static_cast<Runtime*>(context);
    std::string_view name(className, length);
    if (runtime.getClass(name)) return 0;
    return registerWallpaperFrameworkClass(runtime, name) ? 0 : -1;
}

} // namespace

Result<void> loadFramework(std::string_view macPath) {
    // Libraries whose entry has run; their handles stay open.
    static std::mutex mutex;
    static std::set<void*>* registered = new std::set<void*>();

    Result<std::filesystem::path> path = machine::resolve(macPath);
    if (!path) return path.error();

    std::lock_guard lock(mutex);
    ::dlerror();
    void* handle = ::dlopen(path->c_str(), RTLD_LAZY);
    if (!handle) return loadError(kExecutableLoadError, ::dlerror(), "the library cannot be loaded");
    if (registered->count(handle)) {
        // Already registered: drop the extra reference this call took.
        ::dlclose(handle);
        return success();
    }
    ::dlerror();
    void* symbol = ::dlsym(handle, kEntryName);
    if (!symbol) {
        Error error = loadError(kExecutableLinkError, ::dlerror(), "the library has no entry");
        ::dlclose(handle);
        return error;
    }
    auto entry = reinterpret_cast<Entry>(symbol);
    if (entry(&addClass, &Runtime::shared()) != 0)
        return Error(std::string(kCocoaErrorDomain), kExecutableLoadError,
                     "the library's entry failed to register its classes: " + path->string());
    registered->insert(handle);
    return success();
}

} // namespace plat::xpc
