/*
 * Checks socket_path() against machines described in a machine.json under a temporary root. The
 * path joins the root, the home folder and the App Group container's ipc/d.sock. Each test writes
 * the description first and then calls socket_path, which answers either a path or an error
 * carrying description, domain and code. The cases cover a user name giving /Users/<name>, the
 * 103-byte limit, a null home, and group-container URLs that do not name a local file.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::wallpaper_ipc {
namespace {

namespace fs = std::filesystem;

// A fresh machine root in a short temporary folder, named by MACHINE_ROOT
// for the test's duration.
class SocketPathTest : public ::testing::Test {
  protected:
    // std::ofstream truncates, so each call replaces the previous description rather than adding
    // to it.
    void describe(const std::string& json) { std::ofstream(root_ / "machine.json") << json; }

    // The socket path for a home folder (a macOS path) under the root.
    std::string expected_for(const std::string& home) const {
        return root_.string() + home + "/Library/Group Containers/ZQ8R2MV6KT.com.orelin.Cantovela/ipc/d.sock";
    }

    // A home folder that makes the socket path exactly `bytes` long.
    std::string home_for_length(std::size_t bytes) const {
        // fixed is the path length with an empty home; the home supplies the rest as a slash plus
        // bytes - fixed - 1 letters, so fixed 90 and bytes 103 give a 13-byte home.
        const std::size_t fixed = expected_for("").size();
        EXPECT_GT(bytes, fixed + 2) << "temporary root too long";
        return "/" + std::string(bytes - fixed - 1, 'h');
    }

    testing::TempMachineRoot machine_{"wire"};
    // Declared after machine_ so the path it refers to exists when this reference is bound.
    const fs::path& root_ = machine_.path();
};

TEST_F(SocketPathTest, JoinsTheGroupContainerWithTheSocketName) {
    describe(R"({"user": "ana"})");
    const auto path = socket_path();
    ASSERT_TRUE(path) << path.error().debugDescription();
    EXPECT_EQ(path->string(), expected_for("/Users/ana"));
}

TEST_F(SocketPathTest, Accepts103BytesAndRefuses104) {
    const std::string home103 = home_for_length(103);
    describe(R"({"home": ")" + home103 + R"("})");
    const auto accepted = socket_path();
    ASSERT_TRUE(accepted) << accepted.error().debugDescription();
    EXPECT_EQ(accepted->string(), expected_for(home103));
    // The limit is counted in bytes of the native string, and exactly 103 is accepted.
    EXPECT_EQ(accepted->native().size(), 103u);

    // Replaces the description with a home one byte longer, giving a 104-byte path.
    describe(R"({"home": ")" + home_for_length(104) + R"("})");
    const auto refused = socket_path();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "Wallpaper socket path exceeds 103 bytes");
    EXPECT_EQ(refused.error().domain, ERROR_DOMAIN);
    EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(SocketPathError::path_too_long));
}

TEST_F(SocketPathTest, MachineWithoutHomeHasNoContainer) {
    describe(R"({"home": null})");
    const auto path = socket_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().description, "App Group container unavailable");
    EXPECT_EQ(path.error().code, static_cast<std::int64_t>(SocketPathError::container_unavailable));
}

TEST_F(SocketPathTest, ContainerUrlWithoutFilePathIsRefused) {
    // One URL has a non-file scheme and the other is a file URL with a host; both are refused with
    // the same error.
    for (const char* url : {"https://example.com/container", "file://elsewhere/Users/ana/container"}) {
        describe(std::string(R"({"groupContainers": {"ZQ8R2MV6KT.com.orelin.Cantovela": ")") + url +
                 R"("}})");
        const auto path = socket_path();
        ASSERT_FALSE(path) << url;
        EXPECT_EQ(path.error().description, "App Group has no filesystem path") << url;
        EXPECT_EQ(path.error().code, static_cast<std::int64_t>(SocketPathError::no_filesystem_path));
    }
}

} // namespace
} // namespace cantovela::wallpaper_ipc
