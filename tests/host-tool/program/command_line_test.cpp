// The program's pure parts: command-line recognition, display keys, the
// reconnect map, the answer lines and the bundle location.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/commands/answers.hpp"
#include "host-tool/commands/command_line.hpp"
#include "host-tool/commands/display_keys.hpp"
#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/staging_commands.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::host_tool {
namespace {

using Args = std::vector<std::string>;
using staging::WallpaperFolderKind;

// Matching is exact and case-sensitive, and each flag fixes its argument count. plan-activation
// takes one argument (it may be empty). stage takes three, or two plus the Low Power word. preview
// takes three, reload zero or one, and reconnect two, with only the Low Power word allowed as a
// third. Two command flags together are invalid.
TEST(HostCommandLine, EveryRowAndItsNeighbours) {
    struct Case {
        Args arguments;
        Command command;
    };
    const Case cases[] = {
        {{}, Command::invalid},
        {{"--bogus"}, Command::invalid},
        {{""}, Command::invalid},
        {{"--status", "x"}, Command::invalid},
        {{"--plan-activation"}, Command::invalid},
        {{"--plan-activation", "p", "q"}, Command::invalid},
        {{"--reload", "a", "b"}, Command::invalid},
        {{"--reconnect", "M", "S", "x"}, Command::invalid},
        {{"--reconnect", "M"}, Command::invalid},
        {{"--reconnect", "M", "S", "--pause-in-low-power", "y"}, Command::invalid},
        {{"--stage-background", "S", "R"}, Command::invalid},
        {{"--prepare-preview-background", "S", "R", "D", "E"}, Command::invalid},
        {{"--register", "--status"}, Command::invalid},
        {{"--authorize-wallpaper-cache", "x"}, Command::invalid},
        {{"--STATUS"}, Command::invalid},
        {{"--stat"}, Command::invalid},
        {{"status"}, Command::invalid},
        {{"x", "--status"}, Command::invalid},
        {{"--plan-activation", "p"}, Command::planActivation},
        {{"--plan-activation", ""}, Command::planActivation},
        {{"--authorize-wallpaper-cache"}, Command::authorize},
        {{"--authorize-tahoe-videos"}, Command::authorize},
        {{"--stage-background", "S", "R", "M"}, Command::stage},
        {{"--stage-background", "S", "", "--pause-in-low-power"}, Command::stage},
        {{"--prepare-preview-background", "S", "R", "D"}, Command::preview},
        {{"--register"}, Command::registers},
        {{"--status"}, Command::status},
        {{"--apply-restored"}, Command::applyRestored},
        {{"--refresh"}, Command::refresh},
        {{"--reload"}, Command::reload},
        {{"--reload", "A,B"}, Command::reload},
        {{"--reconnect", "{}", "S"}, Command::reconnect},
        {{"--reconnect", "{}", "S", "--pause-in-low-power"}, Command::reconnect},
    };
    for (const auto& c : cases) {
        // Brackets around each argument make empty strings visible in failure output.
        std::string shown;
        for (const auto& a : c.arguments)
            shown += "[" + a + "]";
        // Recognition and validation are separate steps. The flags are read first, and commandOf
        // then picks the command or rejects the combination.
        EXPECT_EQ(commandOf(recognizeCommandFlags(c.arguments)), c.command) << shown;
    }
}

TEST(HostCommandLine, FlagsAreRecognisedIndependently) {
    // The authorize field records which folder kind was requested, not just that the flag
    // appeared.
    EXPECT_EQ(recognizeCommandFlags({"--authorize-wallpaper-cache"}).authorize,
              WallpaperFolderKind::wallpaperCache);
    EXPECT_EQ(recognizeCommandFlags({"--authorize-tahoe-videos"}).authorize,
              WallpaperFolderKind::tahoeVideos);
    CommandFlags status;
    status.status = true;
    // Equality with a default CommandFlags that has only status set shows that no other field
    // changes.
    EXPECT_EQ(recognizeCommandFlags({"--status"}), status);

    // The Low Power word counts in fourth place whatever the first word.
    CommandFlags stage = recognizeCommandFlags({"--stage-background", "S", "R", "--pause-in-low-power"});
    EXPECT_TRUE(stage.stage);
    EXPECT_TRUE(stage.pauseInLowPower);
    EXPECT_FALSE(stage.reconnect);
    // The Low Power flag is recorded even for an unknown first word. commandOf still returns
    // invalid, so setting the flag does not make the command valid.
    CommandFlags other = recognizeCommandFlags({"--bogus", "a", "b", "--pause-in-low-power"});
    EXPECT_TRUE(other.pauseInLowPower);
    EXPECT_EQ(commandOf(other), Command::invalid);
    CommandFlags reconnect = recognizeCommandFlags({"--reconnect", "M", "S", "--pause-in-low-power"});
    EXPECT_TRUE(reconnect.reconnect);
    EXPECT_TRUE(reconnect.pauseInLowPower);
    EXPECT_FALSE(recognizeCommandFlags({"--reconnect", "M", "S"}).pauseInLowPower);
}

TEST(HostCommandLine, OnlyTheCommandsAfterTheStoreReadingReadIt) {
    // The split follows the enum's order: everything from status onward reads the store, while
    // invalid, planActivation, authorize and registers do not.
    for (Command c : {Command::status, Command::applyRestored, Command::refresh, Command::stage,
                      Command::preview, Command::reload, Command::reconnect})
        EXPECT_TRUE(readsWallpaperStore(c)) << static_cast<int>(c);
    for (Command c : {Command::invalid, Command::planActivation, Command::authorize, Command::registers})
        EXPECT_FALSE(readsWallpaperStore(c)) << static_cast<int>(c);
}

TEST(DisplayKeys, DecimalDigitsUpToTheUnsigned32BitMaximum) {
    struct Case {
        std::string key;
        std::optional<std::uint32_t> id;
    };
    // Only ASCII decimal digits are accepted. Leading zeros are allowed, and the value must fit in
    // 32 bits: 4294967295 passes, but 4294967296 overflows and gives nullopt. Signs, whitespace,
    // hex, exponents, decimals and non-ASCII digits are all refused.
    const Case cases[] = {
        {"0", 0u},
        {"1", 1u},
        {"69734208", 69734208u},
        {"4294967295", std::numeric_limits<std::uint32_t>::max()},
        {"0004294967295", std::numeric_limits<std::uint32_t>::max()},
        {"007", 7u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {std::string("1\0"
                     "2",
                     3),
         std::nullopt},
        {"\xd9\xa3", std::nullopt},     // ARABIC-INDIC DIGIT THREE
        {"\xef\xbc\x91", std::nullopt}, // FULLWIDTH DIGIT ONE
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDisplayKey(c.key), c.id) << "[" << c.key << "]";
}

TEST(SavedSpaceMap, AnObjectOfStringsAndItsDisplayIds) {
    // The decoded map keeps every string-valued key, including keys that are not valid display
    // ids, so it has five entries.
    auto map = decodeSavedSpaceMap(R"({"1":"SPACE-A","4294967295":"B","4294967296":"C","x":"D","+2":"E"})");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 5u);
    EXPECT_EQ(map->at("1"), "SPACE-A");
    // Only keys accepted by parseDisplayKey become ids. "4294967296", "x" and "+2" are dropped.
    EXPECT_EQ(savedDisplayIDsOf(map), (std::set<std::uint32_t>{1u, 4294967295u}));

    // An empty object decodes to an empty map, not nullopt.
    EXPECT_EQ(decodeSavedSpaceMap("{}"), (std::map<std::string, std::string>{}));
    // These are refused: a non-object at the top level, non-string values, nested objects, a
    // truncated object, trailing text after the object, and invalid UTF-8 in a value.
    for (const char* bad : {"", "[]", "\"1\"", "{\"1\":2}", "{\"1\":null}", "{\"1\":{\"a\":\"b\"}}",
                            "{\"1\":\"a\"", "{\"1\":\"a\"} x", "{\"1\":\"\xff\"}"})
        EXPECT_FALSE(decodeSavedSpaceMap(bad)) << bad;
    EXPECT_TRUE(savedDisplayIDsOf(std::nullopt).empty());
}

TEST(HostAnswers, DiagnosticLineBytes) {
    struct Case {
        plat::Error error;
        std::string_view phase;
        std::string line;
    };
    // POSIX code 28 is the full-disk case, placed two levels down the chain in the last row.
    const plat::Error full = plat::Error::posix(28);
    // The error's message never reaches the line. Listed domains are compared case-sensitively, so
    // the lowercase POSIX name becomes "other". Quotes, newlines and bad bytes in an unlisted
    // domain never reach the output, and INT64_MIN is printed in full.
    const Case cases[] = {
        {plat::Error("CantovelaWallpaperRegistration", 3, "x"), phase::registerProvider,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":3,"domain":"CantovelaWallpaperRegistration","phase":"register_provider"})"},
        {plat::Error("Cantovela.Background", 1), phase::prepareBackground,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":1,"domain":"Cantovela.Background","phase":"prepare_background"})"},
        {plat::Error("NSCocoaErrorDomain", 3840), phase::inspect,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":3840,"domain":"NSCocoaErrorDomain","phase":"inspect"})"},
        {plat::Error::posix(2), phase::rendererReady,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":2,"domain":"NSPOSIXErrorDomain","phase":"renderer_ready"})"},
        {plat::Error("NSOSStatusErrorDomain", -50), phase::inspect,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":-50,"domain":"NSOSStatusErrorDomain","phase":"inspect"})"},
        // Unlisted domains, near misses included, are "other" with their own code.
        {plat::Error("plat.machine", 1), phase::inspect,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":1,"domain":"other","phase":"inspect"})"},
        {plat::Error("nsposixerrordomain", 9), phase::inspect,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":9,"domain":"other","phase":"inspect"})"},
        {plat::Error("quo\"te\n\xff", -9223372036854775807 - 1), phase::inspect,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":-9223372036854775808,"domain":"other","phase":"inspect"})"},
        // A full disk anywhere in the chain is what is reported.
        {plat::Error("Wrapper", 7).withUnderlying(plat::fileError(28, plat::FileOperation::write)),
         phase::prepareBackground,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":640,"domain":"NSCocoaErrorDomain","phase":"prepare_background"})"},
        {plat::Error("Cantovela.Background", 1)
             .withUnderlying(plat::Error("Wrapper", 2).withUnderlying(full)),
         phase::prepareBackground,
         R"(CANTOVELA_DIAGNOSTIC_V1 {"code":28,"domain":"NSPOSIXErrorDomain","phase":"prepare_background"})"},
    };
    for (const auto& c : cases) {
        auto line = diagnosticLine(c.error, c.phase);
        ASSERT_TRUE(line) << c.error.debugDescription();
        // Each line ends with exactly one newline.
        EXPECT_EQ(*line, c.line + "\n");
    }
    // A phase that is not valid UTF-8 yields no line at all.
    EXPECT_FALSE(diagnosticLine(plat::Error::posix(2), "\xff"));
}

TEST(HostAnswers, WordsAndLines) {
    ::testing::internal::CaptureStdout();
    // Refresh results carry the CANTOVELA_REFRESH_V1 prefix; printLine adds nothing but the
    // newline.
    printRefreshResult("ready");
    printLine("active");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CANTOVELA_REFRESH_V1 ready\nactive\n");
    ::testing::internal::CaptureStderr();
    printErrorLine(kInvalidCommandMessage);
    emitDiagnostic(plat::Error("Elsewhere", 12), phase::rendererReady);
    // The invalid UTF-8 phase writes nothing, so stderr holds only the two lines expected below.
    emitDiagnostic(plat::Error::posix(1), "\xc3");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Invalid CantovelaLiveWallpaper command.\n"
                   R"(CANTOVELA_DIAGNOSTIC_V1 {"code":12,"domain":"other","phase":"renderer_ready"})"
                   "\n");
}

TEST(HostAnswers, StagingFailureText) {
    const std::string diagnostic = "CANTOVELA_DIAGNOSTIC_V1 ";
    // Another domain: the diagnostic and one line.
    EXPECT_EQ(stagingFailureText(plat::Error::posix(20, "Not a directory")),
              diagnostic + R"({"code":20,"domain":"NSPOSIXErrorDomain","phase":"prepare_background"})"
                           "\n"
                           "Cannot prepare original background (NSPOSIXErrorDomain, code 20); wallpaper "
                           "selection was not changed.\n");
    // The staging's own domain: a second line with the description.
    const auto own =
        staging::backgroundError(staging::BackgroundErrorCode::incomplete, staging::message::kIncomplete);
    // Only the Cantovela.Background domain adds a third line with the error's description.
    EXPECT_EQ(stagingFailureText(own),
              diagnostic +
                  R"({"code":1,"domain":"Cantovela.Background","phase":"prepare_background"})"
                  "\n"
                  "Cannot prepare original background (Cantovela.Background, code 1); wallpaper "
                  "selection was not changed.\n" +
                  std::string(staging::message::kIncomplete) + "\n");
    // A wrapped full disk: the diagnostic names it, the message the failure itself.
    const auto wrapped = plat::Error("Cantovela.Background", 6, "Unreadable")
                             .withUnderlying(plat::fileError(28, plat::FileOperation::write));
    // With a wrapped full disk, the diagnostic reports the underlying file error, while the
    // message line and description still describe the outer failure.
    EXPECT_EQ(stagingFailureText(wrapped),
              diagnostic + R"({"code":640,"domain":"NSCocoaErrorDomain","phase":"prepare_background"})"
                           "\n"
                           "Cannot prepare original background (Cantovela.Background, code 6); wallpaper "
                           "selection was not changed.\nUnreadable\n");
    const auto posixFull = plat::Error("Other.Domain", 77).withUnderlying(plat::Error::posix(28));
    // An outer domain other than Cantovela.Background adds no description line, even when the
    // chain holds a full disk.
    EXPECT_EQ(stagingFailureText(posixFull),
              diagnostic + R"({"code":28,"domain":"NSPOSIXErrorDomain","phase":"prepare_background"})"
                           "\n"
                           "Cannot prepare original background (Other.Domain, code 77); wallpaper "
                           "selection was not changed.\n");
}

TEST(HostValues, StatusWords) {
    // The first argument selects desktop use and the second screensaver use.
    EXPECT_EQ(statusWord(true, true), "active");
    EXPECT_EQ(statusWord(true, false), "desktop-only");
    EXPECT_EQ(statusWord(false, true), "screensaver-only");
    EXPECT_EQ(statusWord(false, false), "inactive");
}

TEST(HostValues, BundledExtensionOfTheInstalledLayout) {
    // From an executable in Contents/MacOS, the result climbs to the .app and appends
    // Contents/Extensions/CantovelaWallpaperExtension.appex.
    EXPECT_EQ(bundledExtensionFor("/Applications/Cantovela.app/Contents/Library/CantovelaLiveWallpaper.app/"
                                  "Contents/MacOS/CantovelaLiveWallpaper"),
              "/Applications/Cantovela.app/Contents/Library/CantovelaLiveWallpaper.app/Contents/Extensions/"
              "CantovelaWallpaperExtension.appex");
    // The running test program: its own folder's parent.
    auto self = plat::Bundle::runningExecutablePath();
    ASSERT_TRUE(self) << self.error().debugDescription();
    EXPECT_TRUE(self->is_absolute());
    // A relative argument is not used as given. The result equals the one derived from the running
    // program's absolute path.
    EXPECT_EQ(locateBundledExtension("relative/name"), bundledExtensionFor(*self));
}

} // namespace
} // namespace cantovela::host_tool
