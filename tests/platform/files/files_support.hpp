#pragma once
// Helpers shared by the plat::files tests.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace files_test {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every name in folder (hidden ones too).
inline std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

inline ::testing::AssertionResult isCocoa(const plat::Error& error, std::int64_t code, int posix) {
    if (error.is(plat::kCocoaErrorDomain, code) && error.underlying &&
        error.underlying->is(plat::kPosixErrorDomain, posix))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error.debugDescription();
}

inline ::testing::AssertionResult isPosix(const plat::Error& error, int posix) {
    if (error.is(plat::kPosixErrorDomain, posix)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error.debugDescription();
}

template <class T>::testing::AssertionResult succeeded(const plat::Result<T>& result) {
    if (result.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().debugDescription();
}

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the process umask for a scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

} // namespace files_test
