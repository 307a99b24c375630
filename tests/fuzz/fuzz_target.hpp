#pragma once
// The entry of a fuzz target: a pure function of the input bytes that must
// neither crash nor trip a sanitizer on any input. Each target's entry lives
// in targets/<name>.cpp and is shared by its libFuzzer program and by the
// replay test. Targets check what their parsers promise with require().

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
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

// MACHINE_ROOT names a place that does not exist while a target runs, so its
// answers never depend on the host's files; the old value comes back
// afterwards (the replay test runs other targets in the same process).
class EmptyMachine {
  public:
    EmptyMachine() {
        if (const char* old = std::getenv("MACHINE_ROOT")) saved_ = old;
        ::setenv("MACHINE_ROOT", "/nonexistent/cantovela-fuzz-machine", 1);
    }
    ~EmptyMachine() {
        if (saved_)
            ::setenv("MACHINE_ROOT", saved_->c_str(), 1);
        else
            ::unsetenv("MACHINE_ROOT");
    }
    EmptyMachine(const EmptyMachine&) = delete;
    EmptyMachine& operator=(const EmptyMachine&) = delete;

  private:
    std::optional<std::string> saved_;
};

// One declaration per target, from the list in tests/fuzz/CMakeLists.txt.
#define CANTOVELA_FUZZ_TARGET(name) void name(Input data);
#include "fuzz/fuzz_targets.inc"
#undef CANTOVELA_FUZZ_TARGET

} // namespace cantovela::fuzz
