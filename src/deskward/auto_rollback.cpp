// The index write that checks its effect after the wallpaper agent's restart
// and puts the index back when the screen saver did not apply.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskward/screensaver_manager.hpp"
#include "platform/files/files.hpp"

namespace deskward {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDebug = "🔧 DEBUG: ";

// The settle time as a wait: seconds x 1e9 truncated to whole nanoseconds.
// A value that is not finite, negative or not below 2^64 ns waits nothing;
// one beyond what the wait can hold waits its longest.
std::chrono::nanoseconds settleDuration(double seconds) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(seconds) || seconds < 0) return std::chrono::nanoseconds::zero();
    const double nanoseconds = seconds * 1e9;
    if (!(nanoseconds < kTwoTo64)) return std::chrono::nanoseconds::zero();
    if (nanoseconds >= kTwoTo63) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

// The shortest text that reads back as the value: in plain decimals with at
// least one digit after the point from 1e-4 up to 2^53 (3.0, 0.25), in
// exponent form outside that range (1e+30), nan and inf as such.
std::string secondsText(double seconds) {
    constexpr double kTwoTo53 = 9007199254740992.0;
    const double magnitude = std::fabs(seconds);
    const bool plain =
        std::isfinite(seconds) && (magnitude == 0 || (magnitude >= 1e-4 && magnitude < kTwoTo53));
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds,
                                         plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(seconds);
    std::string text(buffer, end);
    if (plain && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// The file's size in bytes, or "unknown".
std::string sizeText(const fs::path& path) {
    auto attributes = plat::files::attributes(path, plat::files::Links::follow);
    if (!attributes) return "unknown";
    return std::to_string(attributes->size);
}

// The whole operation; writeIndex writes the new index to the path.
template <class WriteIndex>
plat::Result<void> writeChecked(const ScreensaverManager& manager, const WriteIndex& writeIndex,
                                const fs::path& path, bool restartAgent, double settleSeconds,
                                bool enableDebug, const std::optional<std::string>& expectedModule,
                                const std::optional<ScreensaverTarget>& target, std::stop_token stop) {
    const PlistManager& plistManager = manager.plistManager();
    const auto say = [&manager](std::string_view line) { manager.runtime().print(line); };
    const auto debug = [&](std::string_view text) {
        if (enableDebug) say(std::string(kDebug) + std::string(text));
    };
    const std::string pathText = path.string();

    debug("Starting writeWithAutoRollback");
    debug("Target path: " + pathText);
    debug(std::string("Restart agent: ") + (restartAgent ? "true" : "false"));
    if (enableDebug) {
        auto preChecksum = plistManager.calculateChecksum(path);
        debug("Pre-write checksum: " + (preChecksum ? *preChecksum : std::string("N/A")));
    }

    // The index as it is now, for a rollback to this very content (the
    // ".backup" copy is only made once and may be much older). Only kept
    // when a rollback can happen; an index that exists but cannot be kept
    // is not written over.
    std::optional<PlistManager::Snapshot> before;
    if (restartAgent && expectedModule && target) {
        auto taken = plistManager.snapshot(path);
        if (!taken) return taken.error();
        before = std::move(*taken);
    }

    if (auto written = writeIndex(); !written) return written.error();
    auto postChecksum = plistManager.calculateChecksum(path);
    if (!postChecksum) return postChecksum.error();
    debug("Post-write checksum: " + *postChecksum);
    debug("File size after write: " + sizeText(path));

    if (!restartAgent) {
        debug("writeWithAutoRollback completed");
        return plat::success();
    }

    debug("Restarting WallpaperAgent...");
    restartWallpaperAgent();
    debug("Waiting " + secondsText(settleSeconds) + " seconds for system to settle...");
    if (auto settled = manager.runtime().settle(settleDuration(settleSeconds), stop); !settled)
        return settled.error();

    if (!expectedModule || !target) {
        debug("No verification parameters provided - skipping semantic verification");
        if (enableDebug) {
            auto restartChecksum = plistManager.calculateChecksum(path);
            if (!restartChecksum) {
                debug("Could not read post-restart file info: " + describeError(restartChecksum.error()));
            } else {
                debug("Post-restart checksum: " + *restartChecksum);
                debug("File size after restart: " + sizeText(path));
                debug(std::string("Checksums match: ") +
                      (*restartChecksum == *postChecksum ? "true" : "false"));
            }
        }
        debug("writeWithAutoRollback completed");
        return plat::success();
    }

    // The index before this write; the ".backup" copy when there was none.
    const auto rollback = [&]() -> plat::Result<void> {
        if (before) return plistManager.restoreSnapshot(*before, path);
        return plistManager.restore(PlistManager::backupPath(path), path);
    };
    const auto completeRollback = [&]() {
        debug("Restarting WallpaperAgent after rollback...");
        restartWallpaperAgent();
        say("✅ Auto-rollback completed successfully");
        debug("writeWithAutoRollback completed");
    };

    const bool applied = manager.verifyScreensaverApplied(*expectedModule, *target);
    debug(std::string("Semantic verification result: ") + (applied ? "SUCCESS" : "FAILED"));
    debug("Expected module: " + *expectedModule);
    debug("Target: " + target->describe());
    if (applied) {
        debug("Semantic verification passed - screensaver correctly applied");
        debug("writeWithAutoRollback completed");
        return plat::success();
    }

    say("⚠️ Semantic verification failed - screensaver configuration did not apply correctly");
    debug("Expected module '" + *expectedModule + "' not found for target " + target->describe());
    say("🔧 Auto-rolling back...");
    auto restored = rollback();
    if (restored) {
        completeRollback();
        return plat::success();
    }

    // A failed first restore is reported as a failed check and tried once more.
    say("⚠️ Unable to verify screensaver configuration after WallpaperAgent restart");
    debug("Verification error: " + describeError(restored.error()));
    say("🔧 Auto-rolling back...");
    if (auto again = rollback(); !again) return again.error();
    completeRollback();
    return plat::success();
}

} // namespace

plat::Result<void> ScreensaverManager::writeWithAutoRollback(const plat::plist::Dictionary& index,
                                                             const fs::path& path, bool restartAgent,
                                                             double settleSeconds, bool enableDebug,
                                                             const std::optional<std::string>& expectedModule,
                                                             const std::optional<ScreensaverTarget>& target,
                                                             std::stop_token stop) const {
    const auto writeIndex = [&]() { return plistManager().write(index, path); };
    return writeChecked(*this, writeIndex, path, restartAgent, settleSeconds, enableDebug, expectedModule,
                        target, std::move(stop));
}

plat::Result<void> ScreensaverManager::writeWithAutoRollback(plat::plist::Dictionary&& index,
                                                             const fs::path& path, bool restartAgent,
                                                             double settleSeconds, bool enableDebug,
                                                             const std::optional<std::string>& expectedModule,
                                                             const std::optional<ScreensaverTarget>& target,
                                                             std::stop_token stop) const {
    const auto writeIndex = [&]() { return plistManager().write(std::move(index), path); };
    return writeChecked(*this, writeIndex, path, restartAgent, settleSeconds, enableDebug, expectedModule,
                        target, std::move(stop));
}

} // namespace deskward
