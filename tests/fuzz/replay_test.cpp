// Runs every fuzz target's entry over its seed corpus (written into the
// build tree by fuzz-seeds) and its saved crashes (crashes/<target>/), so a
// crash found once stays fixed. A crash or sanitizer report ends the
// program; the input it was running is the last one named on standard error.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.hpp"
#include "platform/core/file_io.hpp"

namespace fs = std::filesystem;

namespace {

struct Target {
    const char* name;
    void (*entry)(cantovela::fuzz::Input);
};

const Target kTargets[] = {
#define CANTOVELA_FUZZ_TARGET(name) {#name, &cantovela::fuzz::name},
#include "fuzz/fuzz_targets.inc"
#undef CANTOVELA_FUZZ_TARGET
};

// Seed and crash files are small; anything larger is a mistake.
constexpr std::size_t kMaxInputBytes = std::size_t{16} << 20;

// The regular files of a folder in name order, hidden files left out.
std::vector<fs::path> inputsIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::size_t replay(const Target& target, const fs::path& folder) {
    const std::vector<fs::path> files = inputsIn(folder);
    for (const fs::path& file : files) {
        auto bytes = plat::readFileBytes(file, kMaxInputBytes);
        if (!bytes) {
            ADD_FAILURE() << file << ": " << bytes.error().debugDescription();
            continue;
        }
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        target.entry(*bytes);
    }
    return files.size();
}

class FuzzReplay : public ::testing::Test {
  public:
    explicit FuzzReplay(const Target& target) : target_(target) {}

    void TestBody() override {
        const fs::path seeds = fs::path(CANTOVELA_FUZZ_SEED_DIR) / target_.name;
        const fs::path crashes = fs::path(CANTOVELA_FUZZ_CRASH_DIR) / target_.name;
        ASSERT_TRUE(fs::is_directory(seeds)) << seeds << " is missing: the seed generator did not run";
        ASSERT_TRUE(fs::is_directory(crashes)) << crashes << " is missing: every target keeps a crash folder";
        EXPECT_GT(replay(target_, seeds), 0u) << "no seeds for " << target_.name;
        replay(target_, crashes);
        // Empty and one-byte inputs reach every entry whatever the corpora hold.
        target_.entry({});
        for (unsigned value = 0; value < 256; ++value) {
            const auto byte = static_cast<std::uint8_t>(value);
            target_.entry(cantovela::fuzz::Input(&byte, 1));
        }
    }

  private:
    const Target& target_;
};

// One test per target, named after it: FuzzReplay.<target>.
[[maybe_unused]] const bool kRegistered = [] {
    for (const Target& target : kTargets)
        ::testing::RegisterTest("FuzzReplay", target.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&target]() -> ::testing::Test* { return new FuzzReplay(target); });
    return true;
}();

} // namespace
