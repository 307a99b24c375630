// The staged manifest's revision, read under the manifest's reading rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/commands/restart_flow.hpp"
#include "host-tool/program/program_support.hpp"

namespace cantovela::host_tool {
namespace {

namespace fs = std::filesystem;

// Fixture whose ProgramMachine lives for the whole test, so each manifestFile call and
// manifestRevision call in a test work against the same machine.
class ManifestRevisionTest : public ::testing::Test {
  protected:
    // Resolves the wallpaper background directory and creates its folder, so writing the manifest
    // cannot fail for want of a parent directory.
    fs::path manifestFile() {
        const auto directory = background::WallpaperBackground::directory();
        EXPECT_TRUE(directory && directory->fileSystemPath());
        const fs::path folder = *directory->fileSystemPath();
        fs::create_directories(folder);
        return folder / "manifest.json";
    }

    testing::program::ProgramMachine machine;
};

TEST_F(ManifestRevisionTest, OnlyAReadableVersionOneManifestGivesItsRevision) {
    // UINT64_MAX in decimal, so the "all 64 bits" case checks that the largest revision is read
    // back whole.
    const std::string max = "18446744073709551615";
    // Trailing spaces are valid JSON, so only the total size decides the two size cases: the
    // 40-byte object plus 65,496 spaces makes exactly 65,536 bytes, and plus 65,497 spaces makes
    // 65,537.
    const std::string padding(65536, ' ');
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::uint64_t> revision;
    };
    const Case cases[] = {
        {"revision", R"({"version":1,"revision":42,"displays":{}})", 42},
        {"all 64 bits", R"({"version":1,"revision":)" + max + R"(,"displays":{}})", UINT64_MAX},
        {"no revision", R"({"version":1,"displays":{}})", std::nullopt},
        {"version 2", R"({"version":2,"revision":42,"displays":{}})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"wrong type", R"({"version":1,"revision":"42","displays":{}})", std::nullopt},
        // 65,536 bytes are read; one more is too long.
        {"65,536 bytes",
         R"({"version":1,"revision":7,"displays":{}})" +
             padding.substr(0, 65536 - std::string(R"({"version":1,"revision":7,"displays":{}})").size()),
         7},
        {"65,537 bytes",
         R"({"version":1,"revision":7,"displays":{}})" +
             padding.substr(0, 65537 - std::string(R"({"version":1,"revision":7,"displays":{}})").size()),
         std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before each case so nothing left from an earlier case is read, which
        // the "no file" case depends on.
        const auto file = manifestFile();
        fs::remove(file);
        if (c.text) testing::program::writeText(file, *c.text);
        EXPECT_EQ(manifestRevision(), c.revision);
    }
}

TEST_F(ManifestRevisionTest, NoContainerGivesNoRevision) {
    // A container override without a file system path.
    machine.machine().layout().extra["groupContainers"][std::string(background::BACKGROUND_APP_GROUP)] =
        "https://example.com/c/";
    // The override is written out before the call so the program reads a layout whose background
    // container has no file system path.
    machine.machine().write();
    EXPECT_EQ(manifestRevision(), std::nullopt);
}

} // namespace
} // namespace cantovela::host_tool
