#pragma once
// Library paths that put a broken library first. The build makes, under
// CANTOVELA_BROKEN_LIBRARIES (cantovela_broken_libraries_setup), one folder
// per heavy library holding a file of that library's name that is no
// library: a program started with that folder first in LD_LIBRARY_PATH
// fails to load the library ("file too short"). Programs that open their
// heavy libraries on first use start all the same.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace cantovela::testing {

// The folder holding the broken `soname` (one the build made).
inline std::filesystem::path brokenLibraryFolder(std::string_view soname) {
    return std::filesystem::path(CANTOVELA_BROKEN_LIBRARIES) / soname;
}

// A shell assignment that puts the broken `soname` first for the command it
// prefixes: LD_LIBRARY_PATH='<folder>'.
inline std::string brokenLibraryAssignment(std::string_view soname) {
    return "LD_LIBRARY_PATH='" + brokenLibraryFolder(soname).string() + "'";
}

// The programs this process starts while it lives find a broken `soname`
// first. This process itself keeps the path it started with.
class BrokenLibraryPath {
  public:
    explicit BrokenLibraryPath(std::string_view soname)
        : path_(brokenLibraryFolder(soname).string()), env_("LD_LIBRARY_PATH", path_.c_str()) {}

  private:
    std::string path_;
    ScopedEnv env_;
};

} // namespace cantovela::testing
