#pragma once
// One group of lazy libraries as the generated stand-ins lay it out
// (cmake/CantovelaLazyLibraries.cmake writes the assembly); lazy.cpp binds
// it. Every group a program links is also listed in the section
// cantovela_lazy_groups.

#include <cstddef>
#include <cstdint>

#include "platform/core/result.hpp"

namespace plat::lazy {

struct LazyGroup {
    std::intptr_t library; // plat::lazy::Library, or -1 for a group outside it
    const char* name;
    const char* const* sonames;
    std::size_t sonameCount;
    const char* const* symbols; // as the libraries export them
    void** table;               // the stand-ins' targets, at first their slow paths
    std::size_t count;
    const LazyGroup* const* needs; // groups bound before this one
    std::size_t needCount;
};

// load() for one group, by its descriptor.
Result<void> loadGroup(const LazyGroup& group);

} // namespace plat::lazy
