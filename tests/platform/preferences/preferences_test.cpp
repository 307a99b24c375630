#include "platform/preferences/preferences.hpp"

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
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "support/temp_dir.hpp"

namespace prefs = plat::preferences;
namespace plist = plat::plist;
namespace fs = std::filesystem;
using prefs::Host;
using prefs::User;

namespace {

constexpr const char* kHost = "0F1E2D3C-4B5A-4968-8776-655443322110";

class PreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(root_ / "machine.json") << R"({"user":"alice","hostUUID":")" << kHost << R"("})";
    }
    void TearDown() override { prefs::discardPendingChangesForTesting(); }

    static fs::path path(std::string_view domain, User user, Host host) {
        auto p = prefs::domainPath(domain, user, host);
        EXPECT_TRUE(p.ok()) << domain;
        return p.valueOr(fs::path());
    }
    static void writeFile(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    static void writePlist(const fs::path& p, const plist::Dictionary& dict) {
        auto bytes = plist::write(plist::Value(dict), plist::Format::xml);
        ASSERT_TRUE(bytes.ok());
        writeFile(p, std::string(bytes->begin(), bytes->end()));
    }
    static std::string bytesOf(const fs::path& p) {
        return plat::readFile(p, 1 << 20).valueOr(std::string("(unreadable)"));
    }
    static plist::Value fileValue(const fs::path& p) {
        auto v = plist::readFile(p);
        EXPECT_TRUE(v.ok()) << p;
        return v.valueOr(plist::Value());
    }
    static bool hasCode(const plat::Error& e, prefs::ErrorCode code) {
        return e.is(prefs::kErrorDomain, static_cast<std::int64_t>(code));
    }

    cantovela::testing::TempMachineRoot machine_{"prefs"};
    const fs::path& root_ = machine_.path();
    const fs::path prefsDir_ = root_ / "Users/alice/Library/Preferences";
};

} // namespace

TEST_F(PreferencesTest, DomainFiles) {
    struct Row {
        std::string domain;
        User user;
        Host host;
        const char* file; // relative to the root; nullptr: refused
    } rows[] = {
        {"com.apple.spaces", User::current, Host::any,
         "Users/alice/Library/Preferences/com.apple.spaces.plist"},
        {"com.apple.windowserver.displays", User::current, Host::current,
         "Users/alice/Library/Preferences/ByHost/com.apple.windowserver.displays.0F1E2D3C-4B5A-4968-8776-"
         "655443322110.plist"},
        {"com.apple.screensaver", User::any, Host::any, "Library/Preferences/com.apple.screensaver.plist"},
        {"kCFPreferencesAnyApplication", User::current, Host::any,
         "Users/alice/Library/Preferences/.GlobalPreferences.plist"},
        {"NSGlobalDomain", User::current, Host::current,
         "Users/alice/Library/Preferences/ByHost/"
         ".GlobalPreferences.0F1E2D3C-4B5A-4968-8776-655443322110.plist"},
        {".GlobalPreferences", User::any, Host::any, "Library/Preferences/.GlobalPreferences.plist"},
        {"com.apple.screensaver", User::any, Host::current, nullptr},
        {"", User::current, Host::any, nullptr},
        {".", User::current, Host::any, nullptr},
        {"..", User::current, Host::any, nullptr},
        {"../../../etc/passwd", User::current, Host::any, nullptr},
        {"a/b", User::current, Host::any, nullptr},
        {std::string("a\0b", 3), User::current, Host::any, nullptr},
        {std::string(prefs::kMaxDomainBytes + 1, 'd'), User::current, Host::any, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.domain.substr(0, 40));
        auto p = prefs::domainPath(r.domain, r.user, r.host);
        if (r.file) {
            ASSERT_TRUE(p.ok()) << p.error().debugDescription();
            EXPECT_EQ(*p, root_ / r.file);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_TRUE(hasCode(p.error(), prefs::ErrorCode::invalidDomain));
            EXPECT_FALSE(prefs::setValue("k", plist::Value(1), r.domain, r.user, r.host).ok());
            EXPECT_FALSE(prefs::copyValue("k", r.domain, r.user, r.host));
            EXPECT_FALSE(prefs::synchronize(r.domain, r.user, r.host).ok());
        }
    }
    EXPECT_TRUE(prefs::domainPath(std::string(prefs::kMaxDomainBytes, 'd'), User::current, Host::any).ok());

    // Without a host UUID there is no current-host domain.
    std::ofstream(root_ / "machine.json", std::ios::trunc) << R"({"user":"alice"})";
    auto p = prefs::domainPath("com.apple.windowserver.displays", User::current, Host::current);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is(plat::machine::kErrorDomain,
                             static_cast<std::int64_t>(plat::machine::ErrorCode::noHostUuid)));
    EXPECT_FALSE(prefs::setValue("k", plist::Value(1), "d", User::current, Host::current).ok());
}

TEST_F(PreferencesTest, SetIsPendingUntilSynchronize) {
    const fs::path file = path("com.apple.screensaver", User::current, Host::current);
    EXPECT_FALSE(prefs::copyValue("idleTime", "com.apple.screensaver", User::current, Host::current));

    plist::Dictionary module{{"moduleName", plist::Value("Flurry")},
                             {"path", plist::Value("/System/Library/Screen Savers/Flurry.saver")},
                             {"type", plist::Value(0)}};
    ASSERT_TRUE(
        prefs::setValue("idleTime", plist::Value(300), "com.apple.screensaver", User::current, Host::current)
            .ok());
    ASSERT_TRUE(prefs::setValue("moduleDict", plist::Value(module), "com.apple.screensaver", User::current,
                                Host::current)
                    .ok());
    EXPECT_EQ(prefs::copyValue("idleTime", "com.apple.screensaver", User::current, Host::current),
              plist::Value(300));
    EXPECT_FALSE(fs::exists(file)) << "nothing is written before synchronize";
    EXPECT_FALSE(prefs::copyValue("idleTime", "com.apple.screensaver", User::current, Host::any))
        << "another host's domain";

    ASSERT_TRUE(prefs::synchronize("com.apple.screensaver", User::current, Host::current).ok());
    plist::Format format{};
    auto stored = plist::readFile(file, {}, &format);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(format, plist::Format::binary);
    EXPECT_EQ(*stored, plist::Value(plist::Dictionary{{"idleTime", plist::Value(300)},
                                                      {"moduleDict", plist::Value(module)}}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // What another process sees: the file alone.
    prefs::discardPendingChangesForTesting();
    EXPECT_EQ(prefs::copyValue("moduleDict", "com.apple.screensaver", User::current, Host::current),
              plist::Value(module));

    // Removal, and a second synchronize with nothing pending writes nothing.
    ASSERT_TRUE(
        prefs::setValue("idleTime", std::nullopt, "com.apple.screensaver", User::current, Host::current)
            .ok());
    EXPECT_FALSE(prefs::copyValue("idleTime", "com.apple.screensaver", User::current, Host::current));
    ASSERT_TRUE(prefs::synchronize("com.apple.screensaver", User::current, Host::current).ok());
    EXPECT_FALSE(fileValue(file).find("idleTime"));
    EXPECT_TRUE(fileValue(file).find("moduleDict"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, st.st_ino) << "the removal replaced the file";
    const auto settled = after.st_ino;
    ASSERT_TRUE(prefs::synchronize("com.apple.screensaver", User::current, Host::current).ok());
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, settled) << "nothing pending: nothing written";
}

TEST_F(PreferencesTest, SynchronizeKeepsOtherKeysOfTheFile) {
    const fs::path file = path("com.example.app", User::current, Host::any);
    writePlist(file, {{"written", plist::Value("elsewhere")}, {"shared", plist::Value(1)}});
    ASSERT_TRUE(prefs::setValue("shared", plist::Value(2), "com.example.app", User::current, Host::any).ok());
    // Another process changes the file after our set.
    writePlist(
        file, {{"written", plist::Value("later")}, {"shared", plist::Value(1)}, {"new", plist::Value(true)}});
    ASSERT_TRUE(prefs::synchronize("com.example.app", User::current, Host::any).ok());
    EXPECT_EQ(fileValue(file), plist::Value(plist::Dictionary{{"written", plist::Value("later")},
                                                              {"shared", plist::Value(2)},
                                                              {"new", plist::Value(true)}}));
}

TEST_F(PreferencesTest, CopiesReadTheFileAgain) {
    const fs::path file = path("com.example.app", User::current, Host::any);
    EXPECT_FALSE(prefs::copyValue("k", "com.example.app", User::current, Host::any));
    writePlist(file, {{"k", plist::Value("one")}});
    EXPECT_EQ(prefs::copyValue("k", "com.example.app", User::current, Host::any), plist::Value("one"));
    writePlist(file, {{"k", plist::Value("two")}});
    EXPECT_EQ(prefs::copyValue("k", "com.example.app", User::current, Host::any), plist::Value("two"));
    auto domain = prefs::copyDomain("com.example.app", User::current, Host::any);
    ASSERT_TRUE(domain.ok());
    EXPECT_EQ(*domain, (plist::Dictionary{{"k", plist::Value("two")}}));
}

TEST_F(PreferencesTest, FailedSynchronizeKeepsChangesPending) {
    const fs::path file = path("com.apple.screensaver", User::current, Host::current);
    writePlist(file, {{"idleTime", plist::Value(60)}});
    const std::string before = bytesOf(file);
    ASSERT_TRUE(
        prefs::setValue("idleTime", plist::Value(600), "com.apple.screensaver", User::current, Host::current)
            .ok());

    const plat::files::Call calls[] = {plat::files::Call::create, plat::files::Call::write,
                                       plat::files::Call::rename};
    for (auto call : calls) {
        SCOPED_TRACE(static_cast<int>(call));
        plat::files::RefusalRule rule;
        rule.call = call;
        rule.error = call == plat::files::Call::create ? EACCES : ENOSPC;
        plat::files::ScopedRefusal refuse(rule);
        EXPECT_FALSE(prefs::synchronize("com.apple.screensaver", User::current, Host::current).ok());
        EXPECT_EQ(bytesOf(file), before);
        EXPECT_EQ(prefs::copyValue("idleTime", "com.apple.screensaver", User::current, Host::current),
                  plist::Value(600));
    }
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_TRUE(entry.path() == file || entry.path().string() == file.string() + ".lock")
            << "left behind: " << entry.path();

    ASSERT_TRUE(prefs::synchronize("com.apple.screensaver", User::current, Host::current).ok());
    EXPECT_EQ(fileValue(file), plist::Value(plist::Dictionary{{"idleTime", plist::Value(600)}}));
}

TEST_F(PreferencesTest, MalformedFileFailsAndIsNeverReplaced) {
    const fs::path file = path("com.apple.spaces", User::current, Host::any);
    const std::string rows[] = {
        "garbage that is no property list",
        "bplist00",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><integer>1</integer></array></plist>)",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>a</key><integer>1</integer>)",
    };
    for (const auto& bytes : rows) {
        SCOPED_TRACE(bytes);
        writeFile(file, bytes);
        ASSERT_TRUE(prefs::setValue("k", plist::Value(1), "com.apple.spaces", User::current, Host::any).ok());
        auto sync = prefs::synchronize("com.apple.spaces", User::current, Host::any);
        ASSERT_FALSE(sync.ok());
        EXPECT_TRUE(hasCode(sync.error(), prefs::ErrorCode::malformedFile))
            << sync.error().debugDescription();
        EXPECT_EQ(bytesOf(file), bytes);
        EXPECT_EQ(prefs::copyValue("k", "com.apple.spaces", User::current, Host::any), plist::Value(1))
            << "still pending";
        EXPECT_FALSE(prefs::copyDomain("com.apple.spaces", User::current, Host::any).ok());
        prefs::discardPendingChangesForTesting();
        EXPECT_FALSE(prefs::copyValue("a", "com.apple.spaces", User::current, Host::any));
    }
    // Oversized counts as malformed too.
    writeFile(file, std::string(prefs::kMaxFileBytes + 1, ' '));
    ASSERT_TRUE(prefs::setValue("k", plist::Value(1), "com.apple.spaces", User::current, Host::any).ok());
    auto sync = prefs::synchronize("com.apple.spaces", User::current, Host::any);
    ASSERT_FALSE(sync.ok());
    EXPECT_TRUE(hasCode(sync.error(), prefs::ErrorCode::malformedFile));
    EXPECT_EQ(fs::file_size(file), prefs::kMaxFileBytes + 1);
}

TEST_F(PreferencesTest, UnstorableKeysAndValuesAreRefusedAtOnce) {
    auto badKey = prefs::setValue(std::string("\xFF\xFE", 2), plist::Value(1), "d", User::current, Host::any);
    ASSERT_FALSE(badKey.ok());
    EXPECT_TRUE(hasCode(badKey.error(), prefs::ErrorCode::invalidKey));
    EXPECT_FALSE(prefs::setValue(std::string(prefs::kMaxKeyBytes + 1, 'k'), plist::Value(1), "d",
                                 User::current, Host::any)
                     .ok());
    auto badValue = prefs::setValue("k", plist::Value(std::string("\xC3", 1)), "d", User::current, Host::any);
    ASSERT_FALSE(badValue.ok());
    EXPECT_TRUE(hasCode(badValue.error(), prefs::ErrorCode::invalidValue));
    EXPECT_FALSE(prefs::copyValue("k", "d", User::current, Host::any));
    EXPECT_TRUE(prefs::setValue("", plist::Value(1), "d", User::current, Host::any).ok())
        << "an empty key is a key";
    EXPECT_TRUE(prefs::synchronize("d", User::current, Host::any).ok());
}

TEST_F(PreferencesTest, ConcurrentSynchronizeLosesNoUpdate) {
    // Four processes and two threads of this one write their own keys into
    // one domain, synchronizing after every set.
    constexpr int kKeys = 25;
    auto writer = [](const std::string& tag) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = tag + "." + std::to_string(i);
            if (!prefs::setValue(key, plist::Value(i), "com.example.shared", User::current, Host::current))
                return false;
            if (!prefs::synchronize("com.example.shared", User::current, Host::current)) return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(writer("process" + std::to_string(c)) ? 0 : 1);
        children.push_back(pid);
    }
    bool threadsOk[2] = {false, false};
    std::thread a([&] { threadsOk[0] = writer("threadA"); });
    std::thread b([&] { threadsOk[1] = writer("threadB"); });
    a.join();
    b.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(threadsOk[0] && threadsOk[1]);

    prefs::discardPendingChangesForTesting();
    auto domain = prefs::copyDomain("com.example.shared", User::current, Host::current);
    ASSERT_TRUE(domain.ok());
    EXPECT_EQ(domain->size(), static_cast<std::size_t>(6 * kKeys));
    for (const char* tag : {"process0", "process1", "process2", "process3", "threadA", "threadB"})
        for (int i = 0; i < kKeys; ++i) {
            const plist::Value* v = domain->find(std::string(tag) + "." + std::to_string(i));
            EXPECT_TRUE(v && *v == plist::Value(i)) << tag << " " << i;
        }
}

TEST_F(PreferencesTest, SuiteLooksInHostUserGlobalThenAnyUser) {
    auto suite = prefs::UserDefaults::suite("com.apple.spaces");
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->name(), "com.apple.spaces");
    EXPECT_FALSE(suite->object("k"));

    // The key in every place, with the place as its value; then the places
    // are emptied from the front.
    struct Place {
        std::string_view domain;
        User user;
        Host host;
        const char* value;
    } places[] = {
        {"com.apple.spaces", User::current, Host::current, "current host"},
        {"com.apple.spaces", User::current, Host::any, "any host"},
        {prefs::kAnyApplication, User::current, Host::any, "global"},
        {"com.apple.spaces", User::any, Host::any, "any user"},
    };
    for (const auto& p : places)
        writePlist(path(p.domain, p.user, p.host), {{"k", plist::Value(p.value)}});
    for (const auto& p : places) {
        EXPECT_EQ(suite->string("k"), p.value);
        fs::remove(path(p.domain, p.user, p.host));
    }
    EXPECT_FALSE(suite->object("k"));

    writePlist(path("com.apple.spaces", User::current, Host::any),
               {{"SpacesDisplayConfiguration", plist::Dictionary{{"Management Data", plist::Dictionary{}}}},
                {"text", plist::Value("t")}});
    EXPECT_TRUE(suite->dictionary("SpacesDisplayConfiguration"));
    EXPECT_FALSE(suite->dictionary("text"));
    EXPECT_FALSE(suite->string("SpacesDisplayConfiguration"));

    ASSERT_TRUE(suite->set("written", plist::Value(5)).ok());
    ASSERT_TRUE(suite->synchronize().ok());
    EXPECT_EQ(*fileValue(path("com.apple.spaces", User::current, Host::any)).find("written"),
              plist::Value(5));

    for (std::string name :
         {std::string(), std::string(".."), std::string("a/b"), std::string("NSGlobalDomain"),
          std::string("kCFPreferencesAnyApplication"), std::string(".GlobalPreferences")})
        EXPECT_FALSE(prefs::UserDefaults::suite(name)) << name;
}

TEST_F(PreferencesTest, InterfaceStyleLivesInTheGlobalDomain) {
    EXPECT_FALSE(
        prefs::copyValue(prefs::kInterfaceStyleKey, prefs::kAnyApplication, User::current, Host::any));
    ASSERT_TRUE(prefs::setValue(prefs::kInterfaceStyleKey, plist::Value("Dark"), prefs::kGlobalDomainName,
                                User::current, Host::any)
                    .ok());
    ASSERT_TRUE(prefs::synchronize(prefs::kGlobalDomainName, User::current, Host::any).ok());
    prefs::discardPendingChangesForTesting();
    EXPECT_TRUE(fs::exists(prefsDir_ / ".GlobalPreferences.plist"));
    EXPECT_EQ(prefs::copyValue(prefs::kInterfaceStyleKey, prefs::kAnyApplication, User::current, Host::any),
              plist::Value("Dark"));
    auto global = prefs::persistentDomain(prefs::kGlobalDomainName);
    ASSERT_TRUE(global);
    EXPECT_EQ(*global->find(prefs::kInterfaceStyleKey), plist::Value("Dark"));
    EXPECT_EQ(prefs::UserDefaults::suite("com.example.app")->string(prefs::kInterfaceStyleKey), "Dark");
    EXPECT_FALSE(prefs::persistentDomain("a/b"));
}
