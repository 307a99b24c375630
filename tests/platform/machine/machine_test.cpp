#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pm = plat::machine;
namespace fs = std::filesystem;

namespace {

using cantovela::testing::ScopedEnv;
using cantovela::testing::TempMachineRoot;

// A fresh machine root in a temporary folder, named by MACHINE_ROOT while the
// test runs.
class MachineTest : public ::testing::Test {
  protected:
    void writeDescription(const std::string& text) {
        std::ofstream(root_ / "machine.json", std::ios::binary) << text;
    }
    static bool hasCode(const plat::Error& e, pm::ErrorCode code) {
        return e.is(pm::kErrorDomain, static_cast<std::int64_t>(code));
    }

    TempMachineRoot machine_;
    const fs::path& root_ = machine_.path();
};

} // namespace

TEST_F(MachineTest, RootFollowsTheVariable) {
    EXPECT_EQ(pm::root(), root_);
    {
        ScopedEnv empty(std::string(pm::kRootVariable).c_str(), "");
        EXPECT_EQ(pm::root(), fs::path("/"));
    }
    ScopedEnv unset(std::string(pm::kRootVariable).c_str(), nullptr);
    EXPECT_EQ(pm::root(), fs::path("/"));
}

TEST_F(MachineTest, HomeFolderFromDescription) {
    struct Row {
        const char* json; // nullptr: no machine.json
        const char* home; // nullptr: failure with code
        pm::ErrorCode code;
    } rows[] = {
        {nullptr, "Users/user", {}},
        {"{}", "Users/user", {}},
        {R"({"user":"alice"})", "Users/alice", {}},
        {R"({"user":"alice","home":"/Volumes/Data/alice/"})", "Volumes/Data/alice", {}},
        {R"({"home":null})", nullptr, pm::ErrorCode::noHomeDirectory},
        {R"({"home":"relative/home"})", nullptr, pm::ErrorCode::invalidDescription},
        {R"({"home":7})", nullptr, pm::ErrorCode::invalidDescription},
        {R"({"user":"a/b"})", nullptr, pm::ErrorCode::invalidDescription},
        {R"({"user":".."})", nullptr, pm::ErrorCode::invalidDescription},
        {R"({"user":""})", nullptr, pm::ErrorCode::invalidDescription},
        {R"({"user":"alice")", nullptr, pm::ErrorCode::invalidDescription},
        {"[]", nullptr, pm::ErrorCode::invalidDescription},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json ? r.json : "(no machine.json)");
        std::error_code ec;
        fs::remove(root_ / "machine.json", ec);
        if (r.json) writeDescription(r.json);
        auto home = pm::homeDirectory();
        if (r.home) {
            ASSERT_TRUE(home.ok()) << home.error().debugDescription();
            EXPECT_EQ(*home, root_ / r.home);
        } else {
            ASSERT_FALSE(home.ok());
            EXPECT_TRUE(hasCode(home.error(), r.code)) << home.error().debugDescription();
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "Users")) << "lookups must not create folders";
}

TEST_F(MachineTest, HomeFolderWithoutMachineRootIsHomeVariable) {
    ScopedEnv noRoot(std::string(pm::kRootVariable).c_str(), nullptr);
    {
        ScopedEnv home("HOME", "/home/someone");
        auto h = pm::homeDirectory();
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(*h, fs::path("/home/someone"));
        auto r = pm::resolve("~/Library/Group Containers");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, fs::path("/home/someone/Library/Group Containers"));
    }
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative"}) {
        ScopedEnv home("HOME", value);
        auto h = pm::homeDirectory();
        ASSERT_FALSE(h.ok());
        EXPECT_TRUE(hasCode(h.error(), pm::ErrorCode::noHomeDirectory));
        EXPECT_FALSE(pm::appGroupContainerUrl("group.x"));
    }
}

TEST_F(MachineTest, ResolveMapsMacPathsUnderTheRoot) {
    writeDescription(R"({"user":"alice"})");
    struct Row {
        std::string mac;
        const char* expected; // relative to the root; nullptr: invalid path
    } rows[] = {
        {"/System/Library/CoreServices", "System/Library/CoreServices"},
        {"/usr/bin/pluginkit", "usr/bin/pluginkit"},
        {"/", ""},
        {"//a///b/./c/", "a/b/c"},
        {"/a/../../../b", "b"},
        {"~", "Users/alice"},
        {"~/", "Users/alice"},
        {"~/Library/Preferences/x.plist", "Users/alice/Library/Preferences/x.plist"},
        {"~/../../../../etc", "etc"},
        {"relative/path", nullptr},
        {"", nullptr},
        {"~alice/x", nullptr},
        {std::string("/a\0b", 4), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mac);
        auto p = pm::resolve(r.mac);
        if (r.expected) {
            ASSERT_TRUE(p.ok()) << p.error().debugDescription();
            EXPECT_EQ(*p, *r.expected ? root_ / r.expected : root_);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_TRUE(hasCode(p.error(), pm::ErrorCode::invalidPath));
        }
    }
    writeDescription(R"({"home":null})");
    auto p = pm::resolve("~/x");
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(hasCode(p.error(), pm::ErrorCode::noHomeDirectory));
    EXPECT_TRUE(pm::resolve("/Library/x").ok());
}

TEST_F(MachineTest, DefaultGroupContainerIsBuiltNotCreated) {
    auto url = pm::appGroupContainerUrl("ZQ8R2MV6KT.com.orelin.Cantovela");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isFile());
    auto path = url->fileSystemPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root_ / "Users/user/Library/Group Containers/ZQ8R2MV6KT.com.orelin.Cantovela");
    EXPECT_FALSE(fs::exists(root_ / "Users"));

    // A malformed description counts as absent.
    writeDescription(R"({"groupContainers": )");
    url = pm::appGroupContainerUrl("g");
    ASSERT_TRUE(url && url->fileSystemPath());
    EXPECT_EQ(*url->fileSystemPath(), root_ / "Users/user/Library/Group Containers/g");
}

TEST_F(MachineTest, NoContainerForBadGroupOrMissingHome) {
    for (std::string group : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                              std::string("/abs"), std::string("g\0x", 3)}) {
        SCOPED_TRACE(group);
        EXPECT_FALSE(pm::appGroupContainerUrl(group));
    }
    writeDescription(R"({"home":null})");
    EXPECT_FALSE(pm::appGroupContainerUrl("g"));
    // An override still answers when the machine has no home folder.
    writeDescription(R"({"home":null,"groupContainers":{"g":"file:///srv/g"}})");
    EXPECT_TRUE(pm::appGroupContainerUrl("g"));
    EXPECT_FALSE(pm::appGroupContainerUrl("other"));
}

// An override with a file system path names a place on the machine: a real
// path under the root stays, any other path is a macOS path under the root.
// Other URLs are taken as given.
TEST_F(MachineTest, ContainerOverridesNamePlacesOnTheMachine) {
    const std::string underRoot = "file://" + pm::percentEncodePath((root_ / "own/g").string());
    struct Row {
        std::string text;
        const char* scheme;
        std::optional<fs::path> fsPath; // nullopt: no file system path
    } rows[] = {
        {"file:///srv/containers/g", "file", root_ / "srv/containers/g"},
        {"FILE:///srv/g", "file", root_ / "srv/g"},
        {"file://localhost/srv/g", "file", root_ / "srv/g"},
        {"file:///Users/user/Library/Group%20Containers/g/", "file",
         root_ / "Users/user/Library/Group Containers/g"},
        {"file:///srv/g?x=1#frag", "file", root_ / "srv/g"},
        {"file:///", "file", root_},
        {"file:///srv/../../g", "file", root_ / "g"},
        {underRoot, "file", root_ / "own/g"},
        {"file://remote/srv/g", "file", std::nullopt},
        {"file:relative", "file", std::nullopt},
        {"file:", "file", std::nullopt},
        {"file:///bad%zzescape", "file", std::nullopt},
        {"file:///nul%00byte", "file", std::nullopt},
        {"http://x/y", "http", std::nullopt},
        {"/srv/no/scheme", "", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        plat::json::Value desc = {{"groupContainers", {{"g", r.text}}}};
        writeDescription(plat::json::write(desc));
        auto url = pm::appGroupContainerUrl("g");
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme, r.scheme);
        auto path = url->fileSystemPath();
        if (r.fsPath) {
            ASSERT_TRUE(path);
            EXPECT_EQ(*path, *r.fsPath);
            EXPECT_EQ(url->hasDirectoryPath(), r.text.ends_with('/'));
        } else {
            EXPECT_FALSE(path) << *path;
        }
    }
    // A non-string override is ignored.
    writeDescription(R"({"groupContainers":{"g":5}})");
    auto url = pm::appGroupContainerUrl("g");
    ASSERT_TRUE(url && url->fileSystemPath());
    EXPECT_EQ(*url->fileSystemPath(), root_ / "Users/user/Library/Group Containers/g");
}

TEST_F(MachineTest, DescriptionReadIsBounded) {
    auto d = pm::description();
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->is_object() && d->empty());

    // Too large, even though it would be valid JSON.
    std::string big = "{\"pad\":\"" + std::string(pm::kMaxDescriptionBytes, 'x') + "\"}";
    writeDescription(big);
    d = pm::description();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(hasCode(d.error(), pm::ErrorCode::invalidDescription));

    // Too deep.
    std::string deep = "{\"a\":" + std::string(pm::kMaxDescriptionDepth, '[') +
                       std::string(pm::kMaxDescriptionDepth, ']') + "}";
    writeDescription(deep);
    d = pm::description();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(hasCode(d.error(), pm::ErrorCode::invalidDescription));

    // Not a regular file: a FIFO must not block the read.
    fs::remove(root_ / "machine.json");
    ASSERT_EQ(::mkfifo((root_ / "machine.json").c_str(), 0600), 0);
    d = pm::description();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(hasCode(d.error(), pm::ErrorCode::invalidDescription));
    EXPECT_TRUE(pm::appGroupContainerUrl("g"));
}
