#pragma once
// Thread naming. Linux keeps at most 15 bytes of a thread's name.

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the kernel will keep it: cut at the first NUL byte and to at
// most 15 bytes, never inside a UTF-8 sequence.
std::string threadNameFor(std::string_view name);

// Names the calling thread. Returns whether naming worked; a failure leaves
// the thread running unnamed.
bool setCurrentThreadName(std::string_view name);

// The calling thread's name; empty when it cannot be read.
std::string currentThreadName();

} // namespace plat
