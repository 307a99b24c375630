#pragma once
// A temporary folder removed with everything in it when the holder ends, and
// an environment variable set for a scope. Folders are made directly under
// /tmp so socket paths inside them stay well under the 103-byte limit.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cantovela::testing {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "cantovela") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with a null value, removes) an environment variable until the
// scope ends, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_.c_str(), saved_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A fresh machine root in a temporary folder, named by MACHINE_ROOT while
// the holder lives.
class TempMachineRoot {
  public:
    explicit TempMachineRoot(const std::string& prefix = "machine")
        : dir_(prefix), env_("MACHINE_ROOT", dir_.path().c_str()) {}

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

} // namespace cantovela::testing
