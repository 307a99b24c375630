// libFuzzer's entry for one target, named by CANTOVELA_FUZZ_ENTRY.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cantovela::fuzz::CANTOVELA_FUZZ_ENTRY(cantovela::fuzz::Input(data, size));
    return 0;
}
