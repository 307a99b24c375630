// The pluginkit manager: the discovery grammar, and runs of the pluginkit
// stand-in ("/usr/bin/pluginkit" on a test machine) with its registry and
// its test switches.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "platform/process/process.hpp"

namespace dw = deskward;
using cantovela::testing::DeskwardMachine;
using cantovela::testing::ScopedEnv;
using dw::PluginkitError;
using dw::PluginkitManager;
using plat::machine::Url;

namespace {

// ---- Grammar ----------------------------------------------------------------------------

struct GrammarRow {
    // Printed by SCOPED_TRACE, so a failing check names its row.
    const char* label;
    std::string line;
    // When false, the line must yield nothing and the expected fields below stay empty and
    // unchecked.
    bool parsed;
    std::string identifier = {};
    std::string version = {};
    std::string uuid = {};
    // Expected path text; it is turned into a Url before comparison, because the parsed path is a
    // Url.
    std::string path = {};
};

// Each row feeds one line to parseExtensions and expects one extension or none. The rows show the
// rules: the identifier is the text before the first "(", with its leading blanks dropped but
// inner ones kept. The version runs up to the first ")" after it. The rest is split on tabs, with
// empty and blank fields dropped and fields trimmed of spaces but not of "\r". At least three
// fields must remain; the first is the UUID, the last is the path and must be absolute, and the
// fields between are ignored.
TEST(PluginkitGrammarTest, OneExtensionPerLineThatFits) {
    const GrammarRow rows[] = {
        {"full line",
         "     com.example.saver(2.1)\tB5E1A5A4-1D2C-4C55-9A39-0C2B3F0E9D11\t2024-05-01 10:00:00 +0000\t"
         "/Library/Screen Savers/Saver.appex",
         true, "com.example.saver", "2.1", "B5E1A5A4-1D2C-4C55-9A39-0C2B3F0E9D11",
         "/Library/Screen Savers/Saver.appex"},
        {"plus and blanks stay in the identifier", "+    com.example.a(1.0)\tU\tD\t/p", true,
         "+    com.example.a", "1.0", "U", "/p"},
        {"no parenthesis", "com.example.a 1.0\tU\tD\t/p", false},
        {"no closing parenthesis", "com.example.a(1.0\tU\tD\t/p", false},
        {"closing before opening", "a)b(c\tU\tD\t/p", false},
        {"two fields", "a(1)\tU\t/p", false},
        {"path not absolute", "a(1)\tU\tD\tLibrary/p", false},
        {"empty and blank fields dropped", "a(1)\t\tU\t \tD\t/p", true, "a", "1", "U", "/p"},
        {"fields trimmed", "a(1)\t U \tD\t /p q ", true, "a", "1", "U", "/p q"},
        {"middle fields ignored", "a(1)\tU\tD\tE\tF\t/p", true, "a", "1", "U", "/p"},
        {"version up to the first closing", "a(1(2)\tU\tD\t/p", true, "a", "1(2", "U", "/p"},
        {"text after the closing is a field", "a(1)x)\tU\tD\t/p", true, "a", "1", "x)", "/p"},
        {"carriage return stays", "a(1)\tU\tD\t/p\r", true, "a", "1", "U", "/p\r"},
        {"empty version", "a()\tU\tD\t/p", true, "a", "", "U", "/p"},
        {"blank line", " \t ", false},
    };
    for (const GrammarRow& row : rows) {
        SCOPED_TRACE(row.label);
        const auto parsed = PluginkitManager::parseExtensions(row.line);
        // ASSERT, not EXPECT, so parsed[0] below is never read from an empty result.
        ASSERT_EQ(parsed.size(), row.parsed ? 1u : 0u);
        if (!row.parsed) continue;
        EXPECT_EQ(parsed[0].bundleIdentifier, row.identifier);
        EXPECT_EQ(parsed[0].version, row.version);
        EXPECT_EQ(parsed[0].uuid, row.uuid);
        EXPECT_EQ(parsed[0].path, Url::fromFileSystemPath(row.path));
    }
}

// Of the five lines, "junk" has no parenthesis, the empty line is blank, and "b(2)" has only two
// fields, so only "a" and "c" survive, in input order. The last line has no trailing newline and
// is still read. Empty input gives an empty list.
TEST(PluginkitGrammarTest, LinesKeepTheirOrderAndBadOnesAreSkipped) {
    const std::string text = "junk\n a(1)\tU1\tD\t/one.appex\n\nb(2)\tU2\t/short\n c(3)\tU3\tD\t/three.appex";
    const auto parsed = PluginkitManager::parseExtensions(text);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].bundleIdentifier, "a");
    EXPECT_EQ(parsed[1].bundleIdentifier, "c");
    EXPECT_TRUE(PluginkitManager::parseExtensions("").empty());
}

// ---- The stand-in ---------------------------------------------------------------------------

class PluginkitToolTest : public ::testing::Test {
  protected:
    // Each ScopedEnv is kept in switches_ until the fixture dies, so the switch stays set for
    // every run in the test, not only the next call.
    void setSwitch(const char* name, std::string value) {
        switches_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }

    // Declared first, so it is built before pluginkit_ fetches the shared manager, and it is
    // destroyed after switches_ restores the environment.
    DeskwardMachine machine_;
    std::vector<std::unique_ptr<ScopedEnv>> switches_;
    // The process-wide manager; the tests use only its const interface.
    const PluginkitManager& pluginkit_ = PluginkitManager::shared();
};

// Registers three bundles, one of them with a different extension point as its fifth argument.
// Discovery must return only the two screen-saver ones, the /Library one first and the /System one
// second. Lookups by identifier, by name and by bundle identifier must agree with what discovery
// returns.
TEST_F(PluginkitToolTest, RegistersDiscoversFindsAndUnregisters) {
    cantovela::testing::makeBundle("/Library/Screen Savers/Saver.appex", "com.example.saver", "2.1");
    cantovela::testing::makeBundle("/System/Library/Screen Savers/Other.appex", "com.example.other", "1.0");
    cantovela::testing::makeBundle("/Library/Wall.appex", "com.example.wallpaper", "1.0",
                                   "com.apple.wallpaper");
    // Built with an extra true argument, while the path expected from discovery below is built
    // without it; the discovered path comes from the tool's listing, not from this Url.
    const Url saver = Url::fromFileSystemPath("/Library/Screen Savers/Saver.appex", true);
    const Url other = Url::fromFileSystemPath("/System/Library/Screen Savers/Other.appex");
    ASSERT_TRUE(pluginkit_.registerExtension(saver).ok());
    ASSERT_TRUE(pluginkit_.registerExtension(other).ok());
    ASSERT_TRUE(pluginkit_.registerExtension(Url::fromFileSystemPath("/Library/Wall.appex")).ok());

    const auto found = pluginkit_.discoverScreensaverExtensions();
    ASSERT_TRUE(found.ok()) << found.error().debugDescription();
    ASSERT_EQ(found->size(), 2u) << "only the screen-saver extension point";
    EXPECT_EQ((*found)[0].bundleIdentifier, "com.example.saver");
    EXPECT_EQ((*found)[0].version, "2.1");
    EXPECT_EQ((*found)[0].path, Url::fromFileSystemPath("/Library/Screen Savers/Saver.appex"));
    // The UUID field must hold UUID text, which the tool assigns when it registers an extension.
    EXPECT_TRUE(plat::Uuid::parse((*found)[0].uuid));
    EXPECT_TRUE((*found)[1].isSystem());

    // Each valueOr default is the opposite of the expected value, so an error result fails the
    // check as well.
    EXPECT_EQ(pluginkit_.isExtensionRegistered("com.example.saver").valueOr(false), true);
    EXPECT_EQ(pluginkit_.isExtensionRegistered("com.example.wallpaper").valueOr(true), false);
    // The name is the bundle's file name without ".appex"; the full file name finds nothing.
    EXPECT_EQ(pluginkit_.findExtensionByName("Saver").valueOr(std::nullopt), (*found)[0]);
    EXPECT_EQ(pluginkit_.findExtensionByName("Saver.appex").valueOr(std::nullopt), std::nullopt);
    EXPECT_EQ(pluginkit_.findExtensionByBundleIdentifier("com.example.other").valueOr(std::nullopt),
              (*found)[1]);

    // Registering the same path again keeps one entry with the same UUID.
    ASSERT_TRUE(pluginkit_.registerExtension(saver).ok());
    // A second registration of the same path must not add an entry or change its UUID.
    const auto again = pluginkit_.discoverScreensaverExtensions();
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[0].uuid, (*found)[0].uuid);

    // Unregistering removes only that path; the /System extension is left and the saver no longer
    // reports as registered.
    ASSERT_TRUE(pluginkit_.unregisterExtension(saver).ok());
    const auto left = pluginkit_.discoverScreensaverExtensions();
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].bundleIdentifier, "com.example.other");
    EXPECT_FALSE(pluginkit_.isExtensionRegistered("com.example.saver").valueOr(true));
}

// A folder with no bundle contents cannot be added. The result must be a commandFailed
// PluginkitError whose text names the path and contains "error", and nothing is registered
// afterwards.
TEST_F(PluginkitToolTest, AFailedRegistrationIsAFailureWhateverItsWords) {
    cantovela::testing::makeFolder("/Library/Screen Savers/Empty.appex");
    const auto added =
        pluginkit_.registerExtension(Url::fromFileSystemPath("/Library/Screen Savers/Empty.appex"));
    ASSERT_FALSE(added);
    const auto failure = PluginkitError::from(added.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->which(), PluginkitError::Case::commandFailed);
    EXPECT_NE(failure->text().find("cannot add /Library/Screen Savers/Empty.appex"), std::string::npos);
    EXPECT_NE(failure->text().find("error"), std::string::npos) << "every failure of the tool names the word";
    EXPECT_TRUE(
        pluginkit_.discoverScreensaverExtensions().valueOr(std::vector<dw::PluginkitExtension>{}).empty());
}

// The PLUGINKIT_TEST_* switches set what the tool prints, its exit status and the signal that ends
// it. Only the status and the signal decide success. On failure the text is the printed output,
// or, when that is empty or not UTF-8, "exit status N" or "terminated by signal N".
TEST_F(PluginkitToolTest, ExitStatusAndSignalsDecideNotWords) {
    // One run of the tool: its printed output, its exit status, an optional signal, the expected
    // verdict and the expected text.
    struct Row {
        const char* label;
        std::string output;
        std::string exitStatus;
        std::string signal;
        bool ok;
        std::string text; // the result or the commandFailed text
    };
    const Row rows[] = {
        {"capital Error, status 1", "Error: bad thing\n", "1", "", false, "Error: bad thing\n"},
        {"lower-case error, status 1", "an error here", "1", "", false, "an error here"},
        {"other words, status 1", "could not register", "1", "", false, "could not register"},
        {"error word, status 0", "no error at all\n", "0", "", true, "no error at all\n"},
        {"silent, status 3", "", "3", "", false, "exit status 3"},
        {"not UTF-8, status 0", "\xFF\xFE listing", "0", "", true, ""},
        {"not UTF-8, status 2", "\xFF", "2", "", false, "exit status 2"},
        {"killed silently", "", "0", "15", false, "terminated by signal 15"},
        {"killed after printing", "partial", "0", "9", false, "partial"},
    };
    // Each ScopedEnv lives for one iteration, so a row's switches are restored before the next row
    // sets its own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScopedEnv output("PLUGINKIT_TEST_OUTPUT", row.output.c_str());
        ScopedEnv status("PLUGINKIT_TEST_EXIT_STATUS", row.exitStatus.c_str());
        // Rows without a signal pass nullptr instead of the empty text.
        ScopedEnv signal("PLUGINKIT_TEST_SIGNAL", row.signal.empty() ? nullptr : row.signal.c_str());
        const auto run = pluginkit_.run({"-m"});
        // On failure this prints either the output or the error's debug description.
        ASSERT_EQ(run.ok(), row.ok) << (run ? *run : run.error().debugDescription());
        if (row.ok) {
            EXPECT_EQ(*run, row.text);
        } else {
            // The failure must be exactly commandFailed with the row's text, and the description
            // must be that text with the "pluginkit command failed: " prefix.
            EXPECT_EQ(PluginkitError::from(run.error()), PluginkitError::commandFailed(row.text));
            EXPECT_EQ(run.error().description, "pluginkit command failed: " + row.text);
        }
    }
}

// kMaxOutputBytes is 16 MiB, that is 16 × 1024 × 1024 = 16777216 bytes. Output of exactly that
// size is returned whole; one byte more (16777217) is a failure, not truncated output.
TEST_F(PluginkitToolTest, OutputIsCappedAt16MiB) {
    {
        // Kept in an inner scope so this flood switch is restored before the larger one is set.
        ScopedEnv flood("PLUGINKIT_TEST_FLOOD_BYTES",
                        std::to_string(PluginkitManager::kMaxOutputBytes).c_str());
        const auto run = pluginkit_.run({"-m"});
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->size(), PluginkitManager::kMaxOutputBytes);
    }
    ScopedEnv flood("PLUGINKIT_TEST_FLOOD_BYTES",
                    std::to_string(PluginkitManager::kMaxOutputBytes + 1).c_str());
    const auto run = pluginkit_.run({"-m"});
    ASSERT_FALSE(run);
    const auto failure = PluginkitError::from(run.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "output of 16777217 bytes exceeds 16777216 bytes");
}

// The tool prints a prefix line on stdout, a line on stderr, the listing, and then sleeps 300 ms.
// The run must return all of it as one text in that order. Discovery still finds the single
// extension because the grammar skips the prefix line (no ")") and the two-field stderr line.
TEST_F(PluginkitToolTest, BothStreamsArriveInOneTextReadWhileTheToolRuns) {
    cantovela::testing::makeBundle("/Library/Screen Savers/Saver.appex", "com.example.saver");
    ASSERT_TRUE(
        pluginkit_.registerExtension(Url::fromFileSystemPath("/Library/Screen Savers/Saver.appex")).ok());
    // setSwitch, not a local ScopedEnv, so the switches also hold during the discovery call
    // further down.
    setSwitch("PLUGINKIT_TEST_PREFIX", "junk line (not one\n");
    setSwitch("PLUGINKIT_TEST_STDERR", "note(x)\tonly\ttwo\n");
    setSwitch("PLUGINKIT_TEST_SLEEP_MS", "300");
    const auto text = pluginkit_.run({"-m", "-v", "-p", "com.apple.screensaver"});
    ASSERT_TRUE(text.ok());
    // makeBundle was given no version here, and the listing shows 1.0; the identifier carries five
    // leading blanks.
    EXPECT_TRUE(text->starts_with("junk line (not one\nnote(x)\tonly\ttwo\n     com.example.saver(1.0)\t"))
        << *text;
    const auto found = pluginkit_.discoverScreensaverExtensions();
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].bundleIdentifier, "com.example.saver");
}

// The tool is told to sleep 20 s, while this manager has a 200 ms deadline. The run must fail with
// the process domain's timedOut code and return well under 10 s, so the tool is killed rather than
// awaited.
TEST_F(PluginkitToolTest, ADeadlineKillsAHangingTool) {
    setSwitch("PLUGINKIT_TEST_SLEEP_MS", "20000");
    // A separate manager whose Options carry the deadline; the shared manager is left as it is.
    const PluginkitManager impatient(PluginkitManager::Options{std::chrono::milliseconds(200)});
    const auto started = std::chrono::steady_clock::now();
    const auto run = impatient.run({"-m"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().is(plat::process::kErrorDomain,
                               static_cast<std::int64_t>(plat::process::ErrorCode::timedOut)));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Removes the tool file from the test machine, so launching fails with Cocoa's no-such-file error,
// and the localized text names only the file "pluginkit".
TEST_F(PluginkitToolTest, AMissingToolIsTheLaunchError) {
    std::filesystem::remove(cantovela::testing::onMachine("/usr/bin/pluginkit"));
    const auto run = pluginkit_.discoverScreensaverExtensions();
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile))
        << run.error().debugDescription();
    EXPECT_EQ(dw::localizedDescription(run.error()),
              "The file “pluginkit” couldn’t be opened because there is no such file.");
}

// Six threads each register their own bundle and then run discovery, all at once. No call may
// fail, and a final discovery must list all six registrations.
TEST_F(PluginkitToolTest, CallsFromSeveralThreadsRunSeveralTools) {
    constexpr int kThreads = 6;
    for (int i = 0; i < kThreads; ++i)
        cantovela::testing::makeBundle("/Library/Screen Savers/S" + std::to_string(i) + ".appex",
                                       "com.example.s" + std::to_string(i));
    std::vector<std::thread> threads;
    // One slot per thread, so each thread writes only its own element and no counter is shared.
    std::vector<int> failures(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const Url url =
                Url::fromFileSystemPath("/Library/Screen Savers/S" + std::to_string(i) + ".appex");
            if (!pluginkit_.registerExtension(url)) ++failures[i];
            if (!pluginkit_.discoverScreensaverExtensions()) ++failures[i];
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    const auto found = pluginkit_.discoverScreensaverExtensions();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), static_cast<std::size_t>(kThreads)) << "no registration lost";
}

} // namespace
