#include "platform/core/thread.hpp"

#include <pthread.h>

namespace plat {

std::string threadNameFor(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.size() <= kMaxThreadNameBytes) return std::string(name);
    std::size_t cut = kMaxThreadNameBytes;
    // Back off continuation bytes (10xxxxxx) so no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut));
}

bool setCurrentThreadName(std::string_view name) {
    return ::pthread_setname_np(::pthread_self(), threadNameFor(name).c_str()) == 0;
}

std::string currentThreadName() {
    char buf[kMaxThreadNameBytes + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

} // namespace plat
