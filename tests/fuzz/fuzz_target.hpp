#pragma once
// The entry of a fuzz target: a pure function of the input bytes that must
// neither crash nor trip a sanitizer on any input. Each target's entry lives
// in targets/<name>.cpp and is shared by its libFuzzer program and by the
// replay test. Targets check what their parsers promise with require().

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace cantovela::fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view asText(Input data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Stops the run the way a crash does, so the fuzzer keeps the input, when a
// promised property does not hold.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz target property failed: %s\n", property);
    std::abort();
}

// One declaration per target, from the list in tests/fuzz/CMakeLists.txt.
#define CANTOVELA_FUZZ_TARGET(name) void name(Input data);
#include "fuzz/fuzz_targets.inc"
#undef CANTOVELA_FUZZ_TARGET

} // namespace cantovela::fuzz
