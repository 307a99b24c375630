/*
 * Tests the logging layer: formatLogMessage renders os_log-style format strings with public and
 * private arguments, Loggers tagged with a subsystem and category emit entries, LogCapture records
 * every entry made while it is alive, and entries otherwise go to standard error or to a log file
 * as one time-stamped line each. Captures nest, collect from many threads and by default mute
 * standard error; setLogFile redirects output for the rest of the process, so its test runs in a
 * forked child.
 */
#include "platform/core/log.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using plat::formatLogMessage;
using plat::LogLevel;

TEST(LogFormat, RendersOsLogSpecifiers) {
    const std::string name = "Extension";
    // Strings through %s are hidden as <private> unless marked {public}, numbers print unless
    // marked {private}, a bare %@ prints its argument, {bool} turns any nonzero integer into true
    // and {BOOL} gives YES.
    const std::pair<std::string, std::string> rows[] = {
        {formatLogMessage("plain text"), "plain text"},
        {formatLogMessage("key=%{public}s", "abc@1"), "key=abc@1"},
        {formatLogMessage("key=%{public}s", name), "key=Extension"},
        {formatLogMessage("key=%{public}s", std::string_view("view")), "key=view"},
        {formatLogMessage("secret=%s", "abc"), "secret=<private>"},
        {formatLogMessage("secret=%{private}s", "abc"), "secret=<private>"},
        {formatLogMessage("%@", "an NSLog line"), "an NSLog line"},
        {formatLogMessage("%{public}@ %{private}@", "a", "b"), "a <private>"},
        {formatLogMessage("display=%u", 69733248u), "display=69733248"},
        {formatLogMessage("%d %i %ld %lld", -1, 2, -3L, -4LL), "-1 2 -3 -4"},
        {formatLogMessage("%lu %llu", 5UL, 18446744073709551615ULL), "5 18446744073709551615"},
        {formatLogMessage("resumed at sequence %{public}llu", std::uint64_t{42}), "resumed at sequence 42"},
        {formatLogMessage("(code %{public}d)", 61), "(code 61)"},
        {formatLogMessage("%{private}d", 7), "<private>"},
        {formatLogMessage("active=%{bool}d clock=%{bool}d", true, false), "active=true clock=false"},
        {formatLogMessage("%{bool}d %{bool}d", 2, 0), "true false"},
        {formatLogMessage("%{BOOL}d", true), "YES"},
        {formatLogMessage("%f|%.2f|%.0f", 1.5, 3.14159, 2.5f), "1.500000|3.14|2"},
        {formatLogMessage("%.1f", 3), "3.0"},
        {formatLogMessage("%02d:%02d %x %X %5d|%-3d|", 3, 7, 255, 255u, 42, 1), "03:07 ff FF    42|1  |"},
        {formatLogMessage("100%% done"), "100% done"},
        {formatLogMessage("trailing %"), "trailing %"},
        {formatLogMessage("%d", true), "1"},
        {formatLogMessage("%{public}s", static_cast<const char*>(nullptr)), "(null)"},
        // Mismatches render "<?>" and never crash.
        {formatLogMessage("%s and %d"), "<?> and <?>"},
        {formatLogMessage("%d", "text"), "<?>"},
        {formatLogMessage("%{public}s", 5), "<?>"},
        {formatLogMessage("%f", "x"), "<?>"},
        {formatLogMessage("%{bool}d", 1.5), "<?>"},
        {formatLogMessage("%d %d", 1), "1 <?>"},
        {formatLogMessage("%d", 1, 2, "extra"), "1"},
        {formatLogMessage("%n %p %y", 1, 2, 3), "<?> <?> <?>"},
        {formatLogMessage("%{public", "x"), "<?>"},
        {formatLogMessage("%.99999999999f", 1.0).size() < 100 ? "bounded" : "unbounded", "bounded"},
        {formatLogMessage("%99999999d", 1).size() < 100 ? "bounded" : "unbounded", "bounded"},
    };
    // Beyond the mismatch rows, extra arguments are ignored and huge widths or precisions are
    // bounded, which the last two rows check by length alone.
    for (const auto& [rendered, expected] : rows)
        EXPECT_EQ(rendered, expected);
}

TEST(LogCapture, RecordsEntriesWhileAlive) {
    plat::Logger extension("com.orelin.Cantovela.LiveWallpaper", "Extension");
    plat::Logger stager("com.orelin.Cantovela", "wallpaper-background");
    // No capture is alive yet, so this entry is absent from the expected list below.
    extension.log("not recorded: no capture yet");
    std::vector<plat::LogEntry> outer;
    {
        plat::LogCapture capture;
        extension.log("Background display=%u original=%{bool}d imported=%{bool}d", 1u, true, false);
        extension.error("Wallpaper video unavailable; using background fallback");
        stager.log("Native wallpaper background unavailable: %{public}s %ld", "Cantovela.Background", 3L);
        extension.debug("d");
        extension.info("i");
        extension.fault("f");
        // logLine makes an entry with empty subsystem and category at the default level.
        plat::logLine("Effect package failed");
        {
            // A nested capture sees only entries made while it lives, and the outer one sees them
            // too.
            plat::LogCapture inner;
            extension.log("seen by both");
            EXPECT_EQ(inner.messages(), std::vector<std::string>{"seen by both"});
        }
        const std::vector<plat::LogEntry> expected{
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::defaultLevel,
             "Background display=1 original=true imported=false"},
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::error,
             "Wallpaper video unavailable; using background fallback"},
            {"com.orelin.Cantovela", "wallpaper-background", LogLevel::defaultLevel,
             "Native wallpaper background unavailable: Cantovela.Background 3"},
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::debug, "d"},
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::info, "i"},
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::fault, "f"},
            {"", "", LogLevel::defaultLevel, "Effect package failed"},
            {"com.orelin.Cantovela.LiveWallpaper", "Extension", LogLevel::defaultLevel, "seen by both"},
        };
        // Entries keep the order they were made in, each tagged with the level that was called.
        EXPECT_EQ(capture.entries(), expected);
        capture.clear();
        EXPECT_TRUE(capture.entries().empty());
    }
    // A new capture starts empty even after earlier captures recorded entries.
    plat::LogCapture later;
    EXPECT_TRUE(later.entries().empty());
}

TEST(LogCapture, CollectsFromManyThreads) {
    plat::LogCapture capture;
    plat::Logger logger("sub", "cat");
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Odd entries go through a Logger with a 40-character public argument and even ones
        // through logLine, so both paths run concurrently.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 2)
                    logger.log("thread %d entry %d %{public}s", t, i, std::string(40, 'x'));
                else
                    plat::logLine("line " + std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    // Waiting for one entry mid-way checks waitFor while writers are still running.
    EXPECT_TRUE(capture.waitFor([](const plat::LogEntry& e) { return e.message == "line 3 100"; }, 10s));
    for (auto& t : threads)
        t.join();
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> distinct;
    for (const auto& e : entries)
        distinct.insert(e.message);
    // Every message carries its thread and index, so all 1600 must be distinct; a lost or doubled
    // entry would break the count.
    EXPECT_EQ(distinct.size(), entries.size());
    EXPECT_FALSE(capture.waitFor([](const plat::LogEntry& e) { return e.message == "never"; }, 1ms));
}

namespace {

// Sends standard error to a file while alive and returns what was written.
class StderrToFile {
  public:
    // mkstemp fills in the XXXXXX suffix and opens the file; the original standard error is
    // duplicated before dup2 so restore can put it back.
    StderrToFile() {
        char path[] = "/tmp/log-stderr-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrToFile() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Restores standard error before reading, so nothing written later lands in the file.
    std::string finish() {
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    // Setting saved_ to -1 makes a second call, from the destructor after finish, do nothing.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

} // namespace

TEST(LogOutput, OneLinePerEntryOnStandardError) {
    plat::Logger logger("com.orelin.Cantovela.LiveWallpaper", "Extension");
    std::string written;
    {
        StderrToFile redirect;
        {
            plat::LogCapture muted;
            logger.error("muted while a muting capture is alive");
        }
        // This capture records but leaves standard error on, so the lines below reach the file.
        plat::LogCapture listening(/*muteStandardError=*/false);
        logger.error("first\nsecond %{public}s", "arg");
        logger.debug("below the standard error level");
        plat::logLine("plain line");
        // The muted error and the debug entry leave no line, so only two lines are expected.
        written = redirect.finish();
    }
    const std::string pid = std::to_string(::getpid());
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4} )";
    // Each line is a microsecond time stamp with UTC offset, the program name and pid,
    // subsystem:category when set, the level name, and the message with newlines written as a
    // backslash and n.
    const std::regex expected("^" + stamp + program_invocation_short_name + "\\[" + pid +
                              R"(\] com\.orelin\.Cantovela\.LiveWallpaper:Extension Error: first\\nsecond arg
)" + stamp + program_invocation_short_name +
                              "\\[" + pid + R"(\] Default: plain line
$)");
    EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

// With a log file, entries are appended to it, one line each, and nothing
// reaches standard error; the file's folder is made. In a forked child,
// since the choice holds for the rest of the process.
TEST(LogOutputDeathTest, ALogFileTakesTheEntriesInsteadOfStandardError) {
    // The fast style forks without re-executing, so the folder name made here is the same in the
    // child.
    GTEST_FLAG_SET(death_test_style, "fast");
    char folder[] = "/tmp/log-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "var/log/system.log";
    // The child ends with _Exit so no further cleanup runs, and its standard error must be empty.
    EXPECT_EXIT(
        {
            plat::setLogFile(file);
            plat::Logger logger("com.orelin.Cantovela", "wallpaper-background");
            logger.log("first %{public}s", "entry");
            {
                plat::LogCapture muted;
                logger.error("muted while a muting capture is alive");
            }
            logger.debug("below the level");
            plat::logLine("second\nline");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4} )";
    const std::string program = std::string(program_invocation_short_name) + R"(\[\d+\] )";
    // Only the default-level entry and the logLine entry appear; the muted error and the debug
    // entry leave no line.
    const std::regex expected("^" + stamp + program +
                              "com\\.orelin\\.Cantovela:wallpaper-background Default: " + "first entry\n" +
                              stamp + program + R"(Default: second\\nline
$)");
    EXPECT_TRUE(std::regex_match(text.str(), expected)) << text.str();
    std::filesystem::remove_all(folder);
}
