// The desktop picture per screen: a state file beside machine.json.

#include "platform/machine/desktop_image.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/file_io.hpp"
#include "platform/files/refusal.hpp"
#include "platform/plist/plist.hpp"
#include "support/temp_dir.hpp"

namespace pm = plat::machine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kImageUuidA = "6F9A2C41-0B7E-4D2A-9C51-3E8B7A1D0F21";

class DesktopImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A screen with a UUID, one with only an id, one with neither, and a
        // display that is no screen.
        std::ofstream(root_ / "machine.json") << R"({"displays":[
            {"id":1,"uuid":")" << kImageUuidA << R"("},
            {"id":2},
            {},
            {"id":3,"screen":false}]})";
        auto list = pm::displays();
        ASSERT_TRUE(list.ok());
        displays_ = *list;
    }
    fs::path stateFile() const { return root_ / std::string(pm::kDesktopImageStateFile); }
    std::string stateBytes() const {
        return plat::readFile(stateFile(), 1 << 20).valueOr(std::string("(none)"));
    }

    cantovela::testing::TempMachineRoot machine_{"desktop"};
    const fs::path& root_ = machine_.path();
    std::vector<pm::Display> displays_;
};

} // namespace

TEST_F(DesktopImageTest, ScreenKeys) {
    EXPECT_EQ(pm::screenKey(displays_[0]), kImageUuidA);
    EXPECT_EQ(pm::screenKey(displays_[1]), "id 2");
    EXPECT_EQ(pm::screenKey(displays_[2]), "index 2");
}

TEST_F(DesktopImageTest, SetAndReadEachScreen) {
    for (const auto& d : displays_) {
        auto none = pm::desktopImage(d);
        ASSERT_TRUE(none.ok()) << none.error().debugDescription();
        EXPECT_FALSE(*none);
    }
    plat::plist::Dictionary options{
        {std::string(pm::kDesktopImageScalingKey), plat::plist::Value(std::int64_t{3})},
        {std::string(pm::kDesktopImageAllowClippingKey), plat::plist::Value(false)}};
    ASSERT_TRUE(
        pm::setDesktopImage(displays_[0], "file:///Users/user/Pictures/Sea%20View.heic", options).ok());
    ASSERT_TRUE(
        pm::setDesktopImage(displays_[1], "file:///System/Library/Desktop%20Pictures/Solid.png").ok());
    ASSERT_TRUE(pm::setDesktopImage(displays_[2], "file://localhost/Library/Desktop/x.jpg").ok());

    auto a = pm::desktopImage(displays_[0]);
    ASSERT_TRUE(a.ok() && *a);
    EXPECT_EQ((*a)->url, "file:///Users/user/Pictures/Sea%20View.heic");
    EXPECT_EQ((*a)->options, options);
    auto b = pm::desktopImage(displays_[1]);
    ASSERT_TRUE(b.ok() && *b);
    EXPECT_EQ((*b)->url, "file:///System/Library/Desktop%20Pictures/Solid.png");
    EXPECT_TRUE((*b)->options.empty());
    auto c = pm::desktopImage(displays_[2]);
    ASSERT_TRUE(c.ok() && *c);
    EXPECT_EQ((*c)->url, "file://localhost/Library/Desktop/x.jpg");

    // Setting again replaces only that screen.
    ASSERT_TRUE(pm::setDesktopImage(displays_[1], "file:///b.png").ok());
    EXPECT_EQ((*pm::desktopImage(displays_[1]))->url, "file:///b.png");
    EXPECT_EQ((*pm::desktopImage(displays_[0]))->options, options);

    struct stat st {};
    ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "machine.json" || name == pm::kDesktopImageStateFile ||
                    name == std::string(pm::kDesktopImageStateFile) + ".lock")
            << "left behind: " << name;
    }
}

TEST_F(DesktopImageTest, RefusedSettings) {
    struct Row {
        const pm::Display* screen;
        std::string url;
        pm::ErrorCode code;
    } rows[] = {
        {&displays_[3], "file:///a.png", pm::ErrorCode::unknownScreen},
        {&displays_[0], "", pm::ErrorCode::invalidPath},
        {&displays_[0], "https://example.com/a.png", pm::ErrorCode::invalidPath},
        {&displays_[0], "/Users/user/a.png", pm::ErrorCode::invalidPath},
        {&displays_[0], "file://remote/a.png", pm::ErrorCode::invalidPath},
        {&displays_[0], "file:relative.png", pm::ErrorCode::invalidPath},
        {&displays_[0], "file:///" + std::string(pm::kMaxDesktopImageUrlBytes, 'x'),
         pm::ErrorCode::invalidPath},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url.substr(0, 40));
        auto set = pm::setDesktopImage(*r.screen, r.url);
        ASSERT_FALSE(set.ok());
        EXPECT_TRUE(set.error().is(pm::kErrorDomain, static_cast<std::int64_t>(r.code)))
            << set.error().debugDescription();
    }
    pm::Display stranger;
    stranger.uuid = plat::Uuid::random();
    EXPECT_FALSE(pm::setDesktopImage(stranger, "file:///a.png").ok());
    EXPECT_FALSE(fs::exists(stateFile()));

    cantovela::testing::ScopedEnv noRoot("MACHINE_ROOT", nullptr);
    auto set = pm::setDesktopImage(displays_[0], "file:///a.png");
    ASSERT_FALSE(set.ok());
    EXPECT_TRUE(set.error().is(pm::kErrorDomain, static_cast<std::int64_t>(pm::ErrorCode::noMachineRoot)));
    auto read = pm::desktopImage(displays_[0]);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(*read);
}

TEST_F(DesktopImageTest, MalformedStateIsReportedAndNeverReplaced) {
    const std::string rows[] = {
        "not a property list",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array/></plist>)",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Screens</key><string>x</string></dict></plist>)",
    };
    for (const auto& bytes : rows) {
        SCOPED_TRACE(bytes);
        std::ofstream(stateFile(), std::ios::binary | std::ios::trunc) << bytes;
        auto read = pm::desktopImage(displays_[0]);
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(read.error().is(pm::kErrorDomain, static_cast<std::int64_t>(pm::ErrorCode::invalidState)))
            << read.error().debugDescription();
        EXPECT_FALSE(pm::setDesktopImage(displays_[0], "file:///a.png").ok());
        EXPECT_EQ(stateBytes(), bytes);
    }

    // An entry of the wrong shape fails its own screen's read only.
    plat::plist::Dictionary screens{
        {kImageUuidA, plat::plist::Dictionary{{"URL", plat::plist::Value(5)}}},
        {"id 2", plat::plist::Dictionary{{"URL", plat::plist::Value("file:///b.png")}}}};
    auto bytes = plat::plist::write(plat::plist::Dictionary{{"Screens", plat::plist::Value(screens)}},
                                    plat::plist::Format::xml);
    ASSERT_TRUE(bytes.ok());
    std::ofstream(stateFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    EXPECT_FALSE(pm::desktopImage(displays_[0]).ok());
    auto b = pm::desktopImage(displays_[1]);
    ASSERT_TRUE(b.ok() && *b);
    EXPECT_EQ((*b)->url, "file:///b.png");
}

TEST_F(DesktopImageTest, FailedWriteLeavesTheStateAsItWas) {
    ASSERT_TRUE(pm::setDesktopImage(displays_[0], "file:///a.png").ok());
    const std::string before = stateBytes();
    {
        plat::files::RefusalRule rule;
        rule.call = plat::files::Call::rename;
        rule.error = ENOSPC;
        plat::files::ScopedRefusal refuse(rule);
        EXPECT_FALSE(pm::setDesktopImage(displays_[0], "file:///b.png").ok());
    }
    EXPECT_EQ(stateBytes(), before);
    EXPECT_EQ((*pm::desktopImage(displays_[0]))->url, "file:///a.png");
}

TEST_F(DesktopImageTest, ConcurrentSettersLoseNothing) {
    // Two processes and two threads each set their screen many times; every
    // last setting survives.
    constexpr int kRounds = 40;
    auto setMany = [&](const pm::Display& screen, const std::string& tag) {
        for (int i = 0; i < kRounds; ++i)
            if (!pm::setDesktopImage(screen, "file:///" + tag + "/" + std::to_string(i) + ".png"))
                return false;
        return true;
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(setMany(displays_[c], "proc" + std::to_string(c)) ? 0 : 1);
        children.push_back(pid);
    }
    bool threadOk = false;
    std::thread t([&] { threadOk = setMany(displays_[2], "thread"); });
    t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(threadOk);
    const std::string last = "/" + std::to_string(kRounds - 1) + ".png";
    EXPECT_EQ((*pm::desktopImage(displays_[0]))->url, "file:///proc0" + last);
    EXPECT_EQ((*pm::desktopImage(displays_[1]))->url, "file:///proc1" + last);
    EXPECT_EQ((*pm::desktopImage(displays_[2]))->url, "file:///thread" + last);
}
