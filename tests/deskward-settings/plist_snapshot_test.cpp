// The property-list manager's snapshot of a file and its atomic put-back,
// which the rollback after a failed check relies on.

#include <filesystem>

#include <gtest/gtest.h>

#include "deskward-settings/settings_fixture.hpp"
#include "platform/files/refusal.hpp"

namespace dw = deskward;
namespace files = plat::files;
using cantovela::testing::SettingsTest;
using cantovela::testing::settings::fileBytes;
using cantovela::testing::settings::writeBytes;

namespace {

using PlistSnapshotTest = SettingsTest;

TEST_F(PlistSnapshotTest, KeepsBytesAndModeAndPutsThemBack) {
    const auto& manager = dw::PlistManager::shared();
    const auto path = machine_.root() / "prefs" / "Some.plist";

    auto none = manager.snapshot(path);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);

    const plat::Bytes original = {'o', 'l', 'd', '\0', 0xff};
    writeBytes(path, original);
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    auto taken = manager.snapshot(path);
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(*taken);
    EXPECT_EQ((*taken)->bytes, original);
    EXPECT_EQ((*taken)->mode, 0600u);

    // Replaced by other content with other bits, then put back.
    writeBytes(path, plat::Bytes{'n', 'e', 'w'});
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(manager.restoreSnapshot(**taken, path).ok());
    EXPECT_EQ(fileBytes(path), original);
    EXPECT_EQ(files::attributes(path, files::Links::follow)->mode, 0600u);
    // No backup is touched or made.
    EXPECT_FALSE(files::exists(dw::PlistManager::backupPath(path), files::Links::follow));

    // A removed file comes back too.
    ASSERT_TRUE(files::removeItem(path).ok());
    ASSERT_TRUE(manager.restoreSnapshot(**taken, path).ok());
    EXPECT_EQ(fileBytes(path), original);
}

TEST_F(PlistSnapshotTest, FailuresLeaveTheFileAsItWas) {
    const auto& manager = dw::PlistManager::shared();
    const auto path = machine_.root() / "prefs" / "Some.plist";
    const plat::Bytes original = {'k', 'e', 'e', 'p'};
    writeBytes(path, original);
    {
        files::ScopedRefusal refusal(
            files::RefusalRule{.call = files::Call::read, .error = EACCES, .under = path});
        auto taken = manager.snapshot(path);
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error().root().code, EACCES);
    }
    {
        // A write cut short by a full disk never reaches the file.
        files::ScopedRefusal refusal(
            files::RefusalRule{.call = files::Call::write, .error = ENOSPC, .afterBytes = 2, .under = path});
        auto restored = manager.restoreSnapshot({plat::Bytes(64, 'x'), 0644}, path);
        ASSERT_FALSE(restored.ok());
    }
    EXPECT_EQ(fileBytes(path), original);
}

} // namespace
