#pragma once
// A simulated Mac for the screen-saver setters: pluginkit, the scripted
// killall as "/usr/bin/killall", a settle sleeper that waits for the
// killall runs, a manual clock, and a line sink that keeps every printed
// line. Index helpers read and write the index as bytes, so a test can tell
// that a rollback put back exactly what was there.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/index_fixture.hpp"
#include "deskward/screensaver_manager.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/preferences.hpp"
#include "support/scripted_killall.hpp"

namespace cantovela::testing {

namespace settings {

namespace pl = plat::plist;

// The debug prefix of the progress lines.
inline std::string debugLine(std::string_view text) {
    return "🔧 DEBUG: " + std::string(text);
}

// An index choosing the module everywhere through "AllSpacesAndDisplays",
// with a marker key that tells indexes apart.
inline pl::Dictionary indexChoosing(const std::string& module, const std::string& marker) {
    pl::Dictionary all{{"Type", pl::Value("idle")}, {"Idle", pl::Value(screensaverSlot(module))}};
    return pl::Dictionary{{"AllSpacesAndDisplays", pl::Value(std::move(all))}, {"Marker", pl::Value(marker)}};
}

inline plat::Bytes binary(const pl::Dictionary& index) {
    auto bytes = pl::write(pl::Value(index), pl::Format::binary);
    EXPECT_TRUE(bytes.ok());
    return bytes ? *bytes : plat::Bytes{};
}

// The file's bytes; empty (and a failure) when it cannot be read.
inline plat::Bytes fileBytes(const std::filesystem::path& path) {
    auto bytes = plat::readFileBytes(path, std::size_t{64} << 20);
    if (!bytes) {
        ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().debugDescription();
        return {};
    }
    return *bytes;
}

inline void writeBytes(const std::filesystem::path& path, const plat::Bytes& bytes) {
    ASSERT_TRUE(plat::files::createDirectory(path.parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, bytes).ok());
}

inline std::string sha256Hex(const plat::Bytes& bytes) {
    auto hex = plat::sha256Hex(bytes);
    return hex ? *hex : std::string();
}

// The library's error behind a failure, described ("plistReadError(...)").
inline std::string described(const plat::Error& error) {
    auto own = deskward::DeskwardError::from(error);
    return own ? own->describe() : error.debugDescription();
}

} // namespace settings

class SettingsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_TRUE(ScriptedKillall::waitForRuns()) << "a killall run did not end";
        plat::preferences::discardPendingChangesForTesting();
    }

    // Lays the machine out again.
    void relayout(plat::machine::Layout layout) {
        machine_.machine().layout() = std::move(layout);
        machine_.machine().write();
    }

    // A manager printing into lines().
    deskward::ScreensaverManager manager() {
        deskward::Runtime runtime;
        runtime.clock = &clock_;
        runtime.sleeper = &sleeper_;
        runtime.print = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        return deskward::ScreensaverManager(deskward::PlistManager::shared(),
                                            deskward::PluginkitManager::shared(), std::move(runtime));
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clearLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // The killall runs so far, once every launched one has ended.
    std::vector<std::string> killallRuns() const {
        EXPECT_TRUE(ScriptedKillall::waitForRuns());
        return killall_.log();
    }

    std::filesystem::path indexPath() const { return wallpaperIndexPath(); }
    std::filesystem::path backupPath() const { return deskward::PlistManager::backupPath(indexPath()); }

    DeskwardMachine machine_;
    ScriptedKillall killall_;
    plat::ManualClock clock_;
    KillallSettleSleeper sleeper_;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace cantovela::testing
