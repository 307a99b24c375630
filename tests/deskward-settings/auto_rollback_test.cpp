// The index write with its check after the wallpaper agent's restart: the
// printed lines (debug and plain), the settle wait, the rollback to the
// index as it was just before the write, and the failures passed on.

#include <cmath>
#include <limits>
#include <stop_token>

#include <gtest/gtest.h>

#include "deskward-settings/settings_fixture.hpp"
#include "platform/files/refusal.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
namespace files = plat::files;
using namespace std::chrono_literals;
using cantovela::testing::SettingsTest;
using cantovela::testing::settings::binary;
using cantovela::testing::settings::debugLine;
using cantovela::testing::settings::described;
using cantovela::testing::settings::fileBytes;
using cantovela::testing::settings::indexChoosing;
using cantovela::testing::settings::sha256Hex;
using cantovela::testing::settings::writeBytes;

namespace {

// These plain lines are printed whether or not debug output is on. The tests compare the whole
// list of printed lines against them.
const std::string kSemanticFailed =
    "⚠️ Semantic verification failed - screensaver configuration did not apply correctly";
const std::string kRollingBack = "🔧 Auto-rolling back...";
const std::string kRollbackDone = "✅ Auto-rollback completed successfully";
const std::string kUnableToVerify =
    "⚠️ Unable to verify screensaver configuration after WallpaperAgent restart";

// SettingsTest supplies `manager()`, the index and backup paths, the scripted killall, the
// recording sleeper and the captured lines.
class AutoRollbackTest : public SettingsTest {
  protected:
    // The index before the call, choosing "Old".
    plat::Bytes installPreIndex() {
        // Writes a binary plist whose "Marker" is "before", and returns its bytes so tests can
        // compare later states against them.
        const plat::Bytes bytes = binary(indexChoosing("Old", "before"));
        writeBytes(indexPath(), bytes);
        return bytes;
    }

    // Defaults: module "Alpha", the default space, a 3.0-second settle, and an empty stop token
    // that can never be stopped. This helper takes debug before settle, whereas the manager takes
    // settle before debug.
    plat::Result<void> write(const pl::Dictionary& index, bool restart, bool debug,
                             std::optional<std::string> module = "Alpha",
                             std::optional<dw::ScreensaverTarget> target = dw::ScreensaverTarget::space(""),
                             double settle = 3.0, std::stop_token stop = {}) {
        return manager().writeWithAutoRollback(index, indexPath(), restart, settle, debug, module, target,
                                               stop);
    }

    std::string sizeOf(const plat::Bytes& bytes) const { return std::to_string(bytes.size()); }

    // The debug lines of the write itself (the checksum before it given as
    // text), then, with a restart, those of the restart and the wait; more
    // lines follow.
    std::vector<std::string> writeLines(const std::string& preChecksum, const plat::Bytes& written,
                                        bool restart, std::vector<std::string> more) const {
        // The six lines the write prints first, in this fixed order.
        std::vector<std::string> lines = {
            debugLine("Starting writeWithAutoRollback"),
            debugLine("Target path: " + indexPath().string()),
            debugLine(std::string("Restart agent: ") + (restart ? "true" : "false")),
            debugLine("Pre-write checksum: " + preChecksum),
            debugLine("Post-write checksum: " + sha256Hex(written)),
            debugLine("File size after write: " + sizeOf(written)),
        };
        // The wait line hard-codes "3.0", so this helper only fits calls that use the default
        // settle.
        if (restart) {
            lines.push_back(debugLine("Restarting WallpaperAgent..."));
            lines.push_back(debugLine("Waiting 3.0 seconds for system to settle..."));
        }
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    }
};

// ---- Writes without a restart -----------------------------------------------------------------

TEST_F(AutoRollbackTest, RestartOffPrintsTheWriteLinesOnlyWithDebug) {
    const plat::Bytes pre = installPreIndex();
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    const plat::Bytes expected = binary(next);

    // Without debug and without a restart, nothing is printed.
    ASSERT_TRUE(write(next, false, false).ok());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(fileBytes(indexPath()), expected);

    ASSERT_TRUE(write(next, false, true).ok());
    // The pre-write checksum equals the new bytes' hash, because the first call already wrote the
    // same index.
    EXPECT_EQ(lines(), writeLines(sha256Hex(expected), expected, false,
                                  {debugLine("writeWithAutoRollback completed")}));
    EXPECT_TRUE(killallRuns().empty());
    EXPECT_TRUE(sleeper_.sleeps().empty());
    // The first write over the index kept the one-time backup.
    EXPECT_EQ(fileBytes(backupPath()), pre);
}

TEST_F(AutoRollbackTest, NoIndexBeforeGivesTheNotAvailableChecksum) {
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    const plat::Bytes expected = binary(next);
    // The index's directory does not exist, so the pre-write checksum is printed as "N/A" and no
    // backup can be made.
    ASSERT_FALSE(files::exists(indexPath().parent_path(), files::Links::follow));

    ASSERT_TRUE(write(next, false, true).ok());
    EXPECT_EQ(lines(), writeLines("N/A", expected, false, {debugLine("writeWithAutoRollback completed")}));
    EXPECT_EQ(fileBytes(indexPath()), expected);
    EXPECT_FALSE(files::exists(backupPath(), files::Links::follow));
}

// ---- Restart, settle and check ----------------------------------------------------------------

TEST_F(AutoRollbackTest, VerifiedWriteIsKeptAndQuietWithoutDebug) {
    installPreIndex();
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    // The scripted restart leaves the index untouched, so the check finds "Alpha".
    killall_.script({"leave"});

    ASSERT_TRUE(write(next, true, false).ok());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(fileBytes(indexPath()), binary(next));
    EXPECT_EQ(killallRuns(), std::vector<std::string>{"WallpaperAgent"});
    // A settle of 3.0 seconds becomes a single 3 s wait.
    EXPECT_EQ(sleeper_.sleeps(), std::vector<std::chrono::nanoseconds>{3s});
}

TEST_F(AutoRollbackTest, VerifiedWriteDebugLines) {
    const plat::Bytes pre = installPreIndex();
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    const plat::Bytes expected = binary(next);

    ASSERT_TRUE(write(next, true, true).ok());
    EXPECT_EQ(lines(),
              writeLines(sha256Hex(pre), expected, true,
                         {
                             debugLine("Semantic verification result: SUCCESS"),
                             debugLine("Expected module: Alpha"),
                             debugLine("Target: space(\"\")"),
                             debugLine("Semantic verification passed - screensaver correctly applied"),
                             debugLine("writeWithAutoRollback completed"),
                         }));
    EXPECT_EQ(killallRuns().size(), 1u);
}

TEST_F(AutoRollbackTest, WithoutVerificationParametersComparesChecksums) {
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    const plat::Bytes expected = binary(next);
    const std::vector<std::string> head =
        writeLines("N/A", expected, true,
                   {debugLine("No verification parameters provided - skipping semantic verification")});
    // When only one of module and target is given, the semantic check is skipped and only
    // checksums are compared.
    struct Row {
        const char* action;
        bool withModule; // module given, target absent; else the reverse
    };
    for (const Row row : {Row{"leave", true}, Row{"leave", false},
                          Row{"idle-provider com.example.other", true}, Row{"delete", false}}) {
        SCOPED_TRACE(row.action);
        // Removes the index directory and the killall log, so each row starts with no index
        // ("N/A") and counts its own restarts.
        std::filesystem::remove_all(indexPath().parent_path());
        std::filesystem::remove(cantovela::testing::ScriptedKillall::root() / "killall.log");
        killall_.script({row.action});
        clearLines();

        const auto module = row.withModule ? std::optional<std::string>("Alpha") : std::nullopt;
        const auto target = row.withModule ? std::nullopt : std::optional(dw::ScreensaverTarget::space(""));
        ASSERT_TRUE(write(next, true, true, module, target).ok());

        std::vector<std::string> want = head;
        const std::string action = row.action;
        // A deleted index cannot be read after the restart. The printed error is the described
        // file-not-found for the index URL.
        if (action == "delete") {
            auto gone = dw::DeskwardError::fileNotFound(dw::Url::fromFileSystemPath(indexPath()));
            want.push_back(debugLine("Could not read post-restart file info: " + gone.describe()));
        } else {
            const plat::Bytes now = fileBytes(indexPath());
            want.push_back(debugLine("Post-restart checksum: " + sha256Hex(now)));
            want.push_back(debugLine("File size after restart: " + sizeOf(now)));
            // A provider change made by the restart makes the checksums differ. Without the
            // semantic check, no rollback follows.
            want.push_back(
                debugLine(std::string("Checksums match: ") + (action == "leave" ? "true" : "false")));
        }
        want.push_back(debugLine("writeWithAutoRollback completed"));
        EXPECT_EQ(lines(), want);
        // Nothing is checked, so nothing is rolled back.
        EXPECT_EQ(killallRuns().size(), 1u);
    }
}

TEST_F(AutoRollbackTest, FailedCheckRollsBackToTheIndexBeforeThisWrite) {
    // An older ".backup" from an earlier write holds other content: the
    // rollback must not bring it back.
    const plat::Bytes oldest = binary(indexChoosing("Oldest", "first write ever"));
    // This stale backup must survive unchanged. The rollback restores the bytes read just before
    // this write, not the backup.
    writeBytes(backupPath(), oldest);
    const plat::Bytes pre = installPreIndex();
    // The index's 0640 mode is expected back after the rollback.
    std::filesystem::permissions(indexPath(), std::filesystem::perms(0640));
    // The first restart breaks the check. The second, run after the rollback, leaves the restored
    // index alone.
    killall_.script({"idle-provider com.example.other", "leave"});

    ASSERT_TRUE(write(indexChoosing("Alpha", "after"), true, false).ok());
    EXPECT_EQ(lines(), (std::vector<std::string>{kSemanticFailed, kRollingBack, kRollbackDone}));
    EXPECT_EQ(fileBytes(indexPath()), pre);
    EXPECT_EQ(files::attributes(indexPath(), files::Links::follow)->mode, 0640u);
    EXPECT_EQ(fileBytes(backupPath()), oldest);
    // Restarted for the check and again after the rollback.
    EXPECT_EQ(killallRuns(), (std::vector<std::string>{"WallpaperAgent", "WallpaperAgent"}));
}

TEST_F(AutoRollbackTest, FailedCheckDebugLines) {
    const plat::Bytes pre = installPreIndex();
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    const plat::Bytes expected = binary(next);
    killall_.script({"delete"});

    // The target is described as "displaySpace(display: 1, space: 2)" in the lines below.
    ASSERT_TRUE(write(next, true, true, "Alpha", dw::ScreensaverTarget::displaySpace(1, 2)).ok());
    EXPECT_EQ(
        lines(),
        writeLines(
            sha256Hex(pre), expected, true,
            {
                debugLine("Semantic verification result: FAILED"),
                debugLine("Expected module: Alpha"),
                debugLine("Target: displaySpace(display: 1, space: 2)"),
                kSemanticFailed,
                debugLine("Expected module 'Alpha' not found for target displaySpace(display: 1, space: 2)"),
                kRollingBack,
                debugLine("Restarting WallpaperAgent after rollback..."),
                kRollbackDone,
                debugLine("writeWithAutoRollback completed"),
            }));
    // The deleted index is back as it was.
    EXPECT_EQ(fileBytes(indexPath()), pre);
    EXPECT_EQ(killallRuns().size(), 2u);
}

TEST_F(AutoRollbackTest, WithoutAnEarlierIndexTheBackupIsPutBack) {
    // The index was removed after its backup was made.
    const plat::Bytes older = binary(indexChoosing("Older", "backup"));
    // No index exists before the write, so the rollback falls back to this backup. The backup
    // itself stays as it was.
    writeBytes(backupPath(), older);
    killall_.script({"delete"});

    ASSERT_TRUE(write(indexChoosing("Alpha", "after"), true, false).ok());
    EXPECT_EQ(lines(), (std::vector<std::string>{kSemanticFailed, kRollingBack, kRollbackDone}));
    EXPECT_EQ(fileBytes(indexPath()), older);
    EXPECT_EQ(fileBytes(backupPath()), older);
    EXPECT_EQ(killallRuns().size(), 2u);
}

TEST_F(AutoRollbackTest, WithoutAnEarlierIndexOrBackupTheRestoreErrorIsPassedOn) {
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    killall_.script({"idle-provider com.example.other"});

    // With neither an earlier index nor a backup, the rollback fails. The call returns a
    // file-not-found for the backup path.
    auto result = write(next, true, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(described(result.error()),
              dw::DeskwardError::fileNotFound(dw::Url::fromFileSystemPath(backupPath())).describe());
    // After the first failed restore, "Unable to verify" is printed and the rollback is tried a
    // second time. That attempt fails too.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{kSemanticFailed, kRollingBack, kUnableToVerify, kRollingBack}));
    // No restart after a failed rollback; the index stays as the agent left it.
    EXPECT_EQ(killallRuns().size(), 1u);
    EXPECT_TRUE(files::exists(indexPath(), files::Links::follow));
}

// The refusal lets one create through (the write's temporary file) and refuses the next one (the
// first restore's). The second restore succeeds.
TEST_F(AutoRollbackTest, FailedFirstRestoreIsTriedOnceMore) {
    const plat::Bytes pre = installPreIndex();
    killall_.script({"idle-provider com.example.other"});
    // The write creates its temporary; the first restore's is refused, the
    // second goes through.
    files::ScopedRefusal refusal(files::RefusalRule{
        .call = files::Call::create, .error = ENOSPC, .afterCalls = 1, .times = 1, .under = indexPath()});

    ASSERT_TRUE(write(indexChoosing("Alpha", "after"), true, true).ok());
    EXPECT_EQ(refusal.refusals(), 1u);
    const auto all = lines();
    std::vector<std::string> plain;
    std::vector<std::string> verificationErrors;
    for (const auto& line : all) {
        // `rfind` with position 0 is a starts-with test. Lines without the debug prefix are the
        // plain ones.
        if (line.rfind(debugLine("Verification error: "), 0) == 0) verificationErrors.push_back(line);
        if (line.rfind(debugLine(""), 0) != 0) plain.push_back(line);
    }
    EXPECT_EQ(plain, (std::vector<std::string>{kSemanticFailed, kRollingBack, kUnableToVerify, kRollingBack,
                                               kRollbackDone}));
    ASSERT_EQ(verificationErrors.size(), 1u);
    // The single verification-error line is expected to contain "640".
    EXPECT_NE(verificationErrors[0].find("640"), std::string::npos) << verificationErrors[0];
    EXPECT_EQ(all.back(), debugLine("writeWithAutoRollback completed"));
    EXPECT_EQ(fileBytes(indexPath()), pre);
    EXPECT_EQ(killallRuns().size(), 2u);
}

TEST_F(AutoRollbackTest, CancelledSettleEndsTheCallWithTheCancellation) {
    installPreIndex();
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    killall_.script({"idle-provider com.example.other"});
    // Stopping before the call ends the settle wait at once with the cancellation error.
    std::stop_source stop;
    stop.request_stop();

    auto result = write(next, true, true, "Alpha", dw::ScreensaverTarget::space(""), 3.0, stop.get_token());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(plat::kCocoaErrorDomain, dw::kCancelledErrorCode));
    // The wait line is the last one printed: neither the check nor the rollback ran.
    EXPECT_EQ(lines().back(), debugLine("Waiting 3.0 seconds for system to settle..."));
    // No check, no rollback: the new index stays as the agent left it.
    EXPECT_EQ(killallRuns().size(), 1u);
    const auto index = cantovela::testing::readWallpaperIndex();
    EXPECT_EQ(*index.find("Marker")->asString(), "after");
}

TEST_F(AutoRollbackTest, SettleSecondsBecomeTheWait) {
    struct Row {
        double seconds;
        std::chrono::nanoseconds wait;
        const char* text;
    };
    // The wait is the seconds times 10^9 ns. Non-finite, negative and ≥2^64 ns values give no
    // wait. 1e10 s is 1e19 ns, below 2^64 ≈ 1.8447e19 but above the int64 limit ≈ 9.22e18, so it
    // clamps to the longest wait. 18446744073.709553 s reaches 2^64 ns and gives none.
    const Row rows[] = {
        {3.0, 3s, "3.0"},
        {0.25, 250ms, "0.25"},
        {2.0, 2s, "2.0"},
        {0.0, 0ns, "0.0"},
        {0.0001, 100us, "0.0001"},
        {0.00001, 10us, "1e-05"},
        // Not finite, negative or too large: no wait.
        {std::nan(""), 0ns, "nan"},
        {std::numeric_limits<double>::infinity(), 0ns, "inf"},
        {-5.0, 0ns, "-5.0"},
        {-0.5, 0ns, "-0.5"},
        {1e30, 0ns, "1e+30"},
        // Below 2^64 ns but beyond what a wait holds: the longest wait.
        {1e10, std::chrono::nanoseconds::max(), "10000000000.0"},
        {18446744073.709553, 0ns, "18446744073.709553"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        clearLines();
        const auto before = sleeper_.sleeps().size();
        ASSERT_TRUE(write(indexChoosing("Alpha", "after"), true, true, "Alpha",
                          dw::ScreensaverTarget::space(""), row.seconds)
                        .ok());
        const auto sleeps = sleeper_.sleeps();
        ASSERT_EQ(sleeps.size(), before + 1);
        EXPECT_EQ(sleeps.back(), row.wait);
        // Index 7 is the eighth line: the six write lines, then the restart line, then the wait
        // line.
        EXPECT_EQ(lines()[7],
                  debugLine(std::string("Waiting ") + row.text + " seconds for system to settle..."));
    }
}

// ---- Failures before the restart ----------------------------------------------------------------

TEST_F(AutoRollbackTest, FailedWriteIsPassedOnAndNothingElseHappens) {
    const plat::Bytes pre = installPreIndex();
    // Every create under the index path fails, so the write cannot make its file.
    files::ScopedRefusal refusal(
        files::RefusalRule{.call = files::Call::create, .error = EACCES, .under = indexPath()});

    auto result = write(indexChoosing("Alpha", "after"), true, false);
    ASSERT_FALSE(result.ok());
    const auto error = dw::DeskwardError::from(result.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->which(), dw::DeskwardError::Case::plistWriteError);
    // The error text starts with the index's macOS path followed by ": ".
    EXPECT_EQ(error->text().rfind(std::string(cantovela::testing::kWallpaperIndexMacPath) + ": ", 0), 0u) << error->text();
    // A failed write prints nothing, restarts nothing and leaves the earlier index as it was.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(fileBytes(indexPath()), pre);
    EXPECT_TRUE(killallRuns().empty());
}

TEST_F(AutoRollbackTest, FailedChecksumAfterTheWriteKeepsTheNewIndexWithoutRestart) {
    const pl::Dictionary next = indexChoosing("Alpha", "after");
    {
        // No index before: the checksum is the only read of the index.
        files::ScopedRefusal refusal(
            files::RefusalRule{.call = files::Call::read, .error = EIO, .under = indexPath()});
        // With no index before, the pre-write checksum is "N/A" without reading the file. The
        // refused read is the post-write one, so the call fails after the write.
        auto result = write(next, true, true);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().root().code, EIO);
    }
    EXPECT_EQ(lines().back(), debugLine("Pre-write checksum: N/A"));
    // The new index stays on disk, and no restart follows.
    EXPECT_TRUE(killallRuns().empty());
    EXPECT_EQ(fileBytes(indexPath()), binary(next));
}

TEST_F(AutoRollbackTest, IndexThatCannotBeKeptIsNotWrittenOver) {
    const plat::Bytes pre = installPreIndex();
    {
        files::ScopedRefusal refusal(
            files::RefusalRule{.call = files::Call::read, .error = EACCES, .under = indexPath()});
        // The index exists but cannot be read, so it cannot be kept for rollback.
        auto result = write(indexChoosing("Alpha", "after"), true, false);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().root().code, EACCES);
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(fileBytes(indexPath()), pre);
    // Nothing is written over the index, no backup is made, and there is no restart.
    EXPECT_FALSE(files::exists(backupPath(), files::Links::follow));
    EXPECT_TRUE(killallRuns().empty());
}

} // namespace
