#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

TEST(AtomicWrite, WritesAndReplacesWithExactlyTheMode) {
    TempDir dir("files-atomic");
    ScopedUmask umask(077);
    struct Row {
        mode_t mode;
        std::string text;
    } rows[] = {{0600, "first"}, {0644, ""}, {0755, std::string(3 << 20, 'x')}, {0400, "read only"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode));
        ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "f", r.text, {.mode = r.mode})));
        EXPECT_EQ(readText(dir / "f"), r.text);
        EXPECT_EQ(modeOf(dir / "f"), r.mode);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});
    }
}

TEST(AtomicWrite, NoReplaceKeepsTheExistingFile) {
    TempDir dir("files-atomic");
    writeText(dir / "f", "old");
    auto r = pf::writeFileAtomically(dir / "f", "new", {.replace = false});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isCocoa(r.error(), plat::cocoa::kFileWriteFileExists, EEXIST));
    EXPECT_EQ(readText(dir / "f"), "old");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});

    // A dangling link counts as existing too.
    fs::create_symlink("nowhere", dir / "link");
    EXPECT_FALSE(pf::writeFileAtomically(dir / "link", "x", {.replace = false}).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "g", "new", {.replace = false})));
    EXPECT_EQ(readText(dir / "g"), "new");
}

TEST(AtomicWrite, ReplacesALinkItselfNotItsTarget) {
    TempDir dir("files-atomic");
    writeText(dir / "target", "target");
    fs::create_symlink("target", dir / "link");
    ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "link", "new")));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readText(dir / "link"), "new");
    EXPECT_EQ(readText(dir / "target"), "target");
}

TEST(AtomicWrite, BadTargetsFail) {
    TempDir dir("files-atomic");
    auto missing = pf::writeFileAtomically(dir / "no/such/folder/f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileNoSuchFile, ENOENT));

    fs::create_directory(dir / "folder");
    writeText(dir / "folder/inside", "kept");
    auto overFolder = pf::writeFileAtomically(dir / "folder", "x");
    ASSERT_FALSE(overFolder.ok());
    EXPECT_TRUE(isPosix(overFolder.error(), EISDIR));
    EXPECT_EQ(readText(dir / "folder/inside"), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"folder"});

    EXPECT_FALSE(pf::writeFileAtomically(dir.path() / "", "x").ok());
}

TEST(AtomicWrite, UncommittedFileLeavesNothing) {
    TempDir dir("files-atomic");
    writeText(dir / "f", "old");
    fs::path temporary;
    {
        auto file = pf::AtomicFile::create(dir / "f", {.mode = 0600});
        ASSERT_TRUE(succeeded(file));
        temporary = file->temporaryPath();
        EXPECT_EQ(temporary.parent_path(), dir.path());
        EXPECT_EQ(temporary.filename().string()[0], '.'); // hidden from listings that skip those
        ASSERT_TRUE(succeeded(file->write("partial")));
        EXPECT_TRUE(fs::exists(temporary));
        EXPECT_EQ(modeOf(temporary), 0600u);
        // Moving hands the temporary over; only the last holder removes it.
        pf::AtomicFile moved = std::move(*file);
        EXPECT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(readText(dir / "f"), "old");

    auto file = pf::AtomicFile::create(dir / "f");
    ASSERT_TRUE(succeeded(file));
    ASSERT_TRUE(succeeded(file->write("one ")));
    ASSERT_TRUE(succeeded(file->write("two")));
    ASSERT_TRUE(succeeded(file->commit()));
    EXPECT_EQ(readText(dir / "f"), "one two");
    EXPECT_EQ(file->fd(), -1);
    EXPECT_FALSE(file->commit().ok()); // once only
    EXPECT_FALSE(file->write("more").ok());
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});
}

// A refusal at any step fails the write, keeps the old file and leaves no
// temporary behind.
TEST(AtomicWrite, RefusedStepsKeepTheOldFileAndLeaveNoTemporary) {
    TempDir dir("files-atomic");
    struct Row {
        const char* name;
        pf::RefusalRule rule;
        std::int64_t code; // Cocoa code, or -1 for a plain POSIX error
    } rows[] = {
        {"EACCES on create",
         {.call = pf::Call::create, .error = EACCES},
         plat::cocoa::kFileWriteNoPermission},
        {"ENOSPC at once", {.call = pf::Call::write, .error = ENOSPC}, plat::cocoa::kFileWriteOutOfSpace},
        {"ENOSPC after 100000 bytes",
         {.call = pf::Call::write, .error = ENOSPC, .afterBytes = 100000},
         plat::cocoa::kFileWriteOutOfSpace},
        {"EIO on fsync", {.call = pf::Call::sync, .error = EIO}, -1},
        {"EPERM on chmod", {.call = pf::Call::setMode, .error = EPERM}, plat::cocoa::kFileWriteNoPermission},
        {"EIO on rename", {.call = pf::Call::rename, .error = EIO}, -1},
        {"EXDEV on rename", {.call = pf::Call::rename, .error = EXDEV}, -1},
    };
    const std::string payload(1 << 20, 'n');
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeText(dir / "f", "old content");
        // Calls on the temporary are matched by the final name.
        r.rule.under = dir / "f";
        pf::ScopedRefusal refusal(r.rule);
        auto result = pf::writeFileAtomically(dir / "f", payload);
        ASSERT_FALSE(result.ok());
        if (r.code < 0)
            EXPECT_TRUE(isPosix(result.error(), r.rule.error));
        else
            EXPECT_TRUE(isCocoa(result.error(), r.code, r.rule.error));
        // The error names the file written, not its temporary.
        EXPECT_EQ(result.error().filePath, (dir / "f").string());
        EXPECT_GE(refusal.refusals(), 1u);
        EXPECT_EQ(readText(dir / "f"), "old content");
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});
    }
}

TEST(AtomicWrite, PartialWriteReachesTheDiskBeforeTheRefusal) {
    // The budget is spent exactly: a short write, then ENOSPC.
    TempDir dir("files-atomic");
    pf::ScopedRefusal refusal(
        {.call = pf::Call::write, .error = ENOSPC, .afterBytes = 10, .under = dir.path()});
    auto file = pf::AtomicFile::create(dir / "f");
    ASSERT_TRUE(succeeded(file));
    ASSERT_TRUE(succeeded(file->write("0123456789")));
    EXPECT_EQ(readText(file->temporaryPath()), "0123456789");
    auto more = file->write("a");
    ASSERT_FALSE(more.ok());
    EXPECT_TRUE(isCocoa(more.error(), plat::cocoa::kFileWriteOutOfSpace, ENOSPC));
}

TEST(AtomicWrite, NoReplaceWorksWhereRenameLacksTheFlag) {
    // EINVAL from renameat2 is what a file system without RENAME_NOREPLACE
    // answers; link and unlink take over.
    TempDir dir("files-atomic");
    pf::ScopedRefusal refusal({.call = pf::Call::rename, .error = EINVAL, .under = dir.path()});
    ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "f", "first", {.replace = false})));
    EXPECT_EQ(readText(dir / "f"), "first");
    auto second = pf::writeFileAtomically(dir / "f", "second", {.replace = false});
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(isCocoa(second.error(), plat::cocoa::kFileWriteFileExists, EEXIST));
    EXPECT_EQ(readText(dir / "f"), "first");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});
    EXPECT_EQ(refusal.refusals(), 2u);
}

TEST(AtomicWrite, ReadersSeeOnlyWholeVersions) {
    TempDir dir("files-atomic");
    const std::string a(256 << 10, 'a'), b(300 << 10, 'b');
    ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "f", a)));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readText(dir / "f");
            if (seen != a && seen != b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(succeeded(pf::writeFileAtomically(dir / "f", i % 2 ? a : b)));
    // Let the reader see at least a few versions.
    while (reads < 20)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
