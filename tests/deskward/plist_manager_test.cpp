// The property-list manager: reads, whole writes with the one-time backup,
// restore, checksums, and the configuration blobs of the wallpaper index.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "deskward/plist_manager.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/refusal.hpp"
#include "platform/plist/plist.hpp"
#include "support/temp_dir.hpp"
#include "support/wallpaper_store.hpp"

namespace dw = deskward;
namespace fs = std::filesystem;
namespace files = plat::files;
namespace pl = plat::plist;
using cantovela::testing::TempDir;
using cantovela::testing::WallpaperStore;
using dw::DeskwardError;
using plat::machine::Url;

namespace {

// Every test calls through the one instance returned by shared(), so the helpers below and the
// tests all exercise the same object.
const dw::PlistManager& manager() {
    return dw::PlistManager::shared();
}

// Reads at most 64 << 20 bytes (67,108,864), enough for the 6 MiB index of the kill test; a failed
// read yields a placeholder that never equals real content, so comparisons fail instead of
// crashing.
std::string contentOf(const fs::path& path) {
    auto text = plat::readFile(path, std::size_t{64} << 20);
    return text ? *text : std::string("<unreadable>");
}

// Tests tell files apart only by the "name" entry; the integer "n" keeps the dictionary from being
// a single string entry.
pl::Dictionary dictionaryNamed(const std::string& name) {
    return pl::Dictionary{{"name", pl::Value(name)}, {"n", pl::Value(std::int64_t{42})}};
}

// Reads through the manager itself, so each check also exercises its read path; an unreadable
// file, a missing key or a non-text value all give nullopt, which never equals an expected name.
std::optional<std::string> nameIn(const fs::path& path) {
    auto read = manager().read(path);
    if (!read) return std::nullopt;
    const pl::Value* name = read->find("name");
    return name && name->asString() ? std::optional<std::string>(*name->asString()) : std::nullopt;
}

// A plat::Error that is no DeskwardError records a failure here and maps to unknownError, so the
// caller's own comparison fails as well.
DeskwardError::Case caseOf(const plat::Error& error) {
    const auto d = DeskwardError::from(error);
    EXPECT_TRUE(d.has_value()) << error.debugDescription();
    return d ? d->which() : DeskwardError::Case::unknownError;
}

// Keeps the permission bits with setuid, setgid and sticky (07777); a failed stat gives 0, which
// never matches the 0644 or 0600 the tests expect.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in a folder other than the ones given.
std::vector<std::string> strayFiles(const fs::path& folder, std::initializer_list<std::string> known) {
    std::vector<std::string> out;
    // Looks only at the folder's top level, where leftover temporaries of an atomic write or a
    // half-made backup would appear.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
}

// Each test gets its own temporary folder; the Store subfolder does not exist at the start, so the
// first write must create it, and the backup is expected beside the index with ".backup" appended.
class PlistFileTest : public ::testing::Test {
  protected:
    TempDir dir_{"deskward-plist"};
    fs::path index_ = dir_ / "Store" / "Index.plist";
    fs::path backup_ = dir_ / "Store" / "Index.plist.backup";
};

// ---- Reading -------------------------------------------------------------------------

TEST_F(PlistFileTest, ReadsEitherFormatAndRefusesWhatIsNoDictionary) {
    // The folder is made first so the read below fails on the missing file alone, which must be
    // reported as fileNotFound naming the path.
    ASSERT_TRUE(files::createDirectory(index_.parent_path()).ok());
    const auto missing = manager().read(index_);
    ASSERT_FALSE(missing);
    const auto notFound = DeskwardError::from(missing.error());
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->which(), DeskwardError::Case::fileNotFound);
    EXPECT_EQ(notFound->message(), "File not found: " + index_.string());

    struct Row {
        const char* label;
        std::string bytes;
        bool ok;
    };
    // An array at the top is a valid property list but no dictionary, so it must be refused like
    // bytes that do not parse.
    const auto binary = pl::write(pl::Value(dictionaryNamed("b")), pl::Format::binary);
    const auto xml = pl::write(pl::Value(dictionaryNamed("x")), pl::Format::xml);
    const auto array = pl::write(pl::Value(pl::Array{pl::Value(1)}), pl::Format::binary);
    ASSERT_TRUE(binary && xml && array);
    // The truncated row drops the binary form's last 3 bytes, so its structure cannot be parsed.
    const Row rows[] = {
        {"binary", std::string(binary->begin(), binary->end()), true},
        {"xml", std::string(xml->begin(), xml->end()), true},
        {"array at the top", std::string(array->begin(), array->end()), false},
        {"not a property list", "hello", false},
        {"empty", "", false},
        {"truncated", std::string(binary->begin(), binary->end() - 3), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The atomic write replaces the file between rows, so each read sees only its own row's
        // bytes.
        ASSERT_TRUE(files::writeFileAtomically(index_, row.bytes).ok());
        const auto read = manager().read(index_);
        EXPECT_EQ(read.ok(), row.ok);
        // Every failure, whether a parse error or the wrong top-level shape, reports the same case
        // and the same text naming the path.
        if (!read) {
            EXPECT_EQ(caseOf(read.error()), DeskwardError::Case::plistReadError);
            EXPECT_EQ(read.error().description, "Failed to read plist: " + index_.string());
        }
    }
}

TEST_F(PlistFileTest, AnIndexOverTheCapIsAReadErrorNotAnAttemptToReadIt) {
    ASSERT_TRUE(files::createDirectory(index_.parent_path()).ok());
    { std::ofstream out(index_); }
    // One byte over kMaxFileBytes; the file is sparse, so the test stays cheap, and the refusal
    // must come from the size alone.
    fs::resize_file(index_, dw::PlistManager::kMaxFileBytes + 1); // sparse: nothing is written
    const auto read = manager().read(index_);
    ASSERT_FALSE(read);
    EXPECT_EQ(caseOf(read.error()), DeskwardError::Case::plistReadError);
}

// ---- Writing, backup and restore ---------------------------------------------------------

TEST_F(PlistFileTest, WriteBackupRestoreSequence) {
    // A missing folder chain is made; nothing to back up yet.
    ASSERT_TRUE(manager().write(dictionaryNamed("first"), index_).ok());
    // The first write created the missing Store folder and wrote no backup because there was
    // nothing to back up.
    EXPECT_EQ(nameIn(index_), "first");
    EXPECT_FALSE(fs::exists(backup_));
    // The index is written in binary form, whose first 8 bytes are "bplist00".
    EXPECT_EQ(contentOf(index_).substr(0, 8), "bplist00");
    EXPECT_EQ(modeOf(index_), 0644u);

    // The first write over a file keeps its mode and backs the old content up once.
    ASSERT_EQ(::chmod(index_.c_str(), 0600), 0);
    ASSERT_TRUE(manager().write(dictionaryNamed("second"), index_).ok());
    EXPECT_EQ(nameIn(index_), "second");
    // The backup was copied from the 0600 file holding "first" just before "second" replaced it.
    EXPECT_EQ(nameIn(backup_), "first");
    EXPECT_EQ(modeOf(index_), 0600u);
    ASSERT_TRUE(manager().write(dictionaryNamed("third"), index_).ok());
    EXPECT_EQ(nameIn(index_), "third");
    EXPECT_EQ(nameIn(backup_), "first") << "a backup is never renewed";

    // An explicit backup over an existing one fails with the copy's error.
    const auto again = manager().backup(index_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileWriteFileExists));
    EXPECT_EQ(nameIn(backup_), "first");

    // Restore replaces the target and keeps the backup, with the backup's mode.
    ASSERT_TRUE(manager().restore(backup_, index_).ok());
    EXPECT_EQ(nameIn(index_), "first");
    EXPECT_EQ(nameIn(backup_), "first");
    // The 0600 comes from the backup, which was copied from the file after its chmod.
    EXPECT_EQ(modeOf(index_), 0600u);

    // Without a target, restore only copies.
    fs::remove(index_);
    ASSERT_TRUE(manager().restore(backup_, index_).ok());
    EXPECT_EQ(nameIn(index_), "first");

    // Without a backup: fileNotFound naming the backup; the target untouched.
    fs::remove(backup_);
    ASSERT_TRUE(manager().write(dictionaryNamed("fourth"), index_).ok());
    fs::remove(backup_);
    const auto restored = manager().restore(backup_, index_);
    ASSERT_FALSE(restored);
    // The error names the missing backup, not the target.
    EXPECT_EQ(restored.error().description, "File not found: " + backup_.string());
    EXPECT_EQ(nameIn(index_), "fourth");

    // A fresh backup names its file and copies the content.
    const auto made = manager().backup(index_);
    ASSERT_TRUE(made.ok());
    // A fresh backup returns the URL of the file it made next to the index.
    EXPECT_EQ(*made, Url::fromFileSystemPath(backup_));
    EXPECT_EQ(nameIn(backup_), "fourth");
    // Backing up a missing file reports fileNotFound naming that source.
    EXPECT_EQ(manager().backup(dir_ / "missing.plist").error().description,
              "File not found: " + (dir_ / "missing.plist").string());
    // No temporaries remain after all the writes, copies and restores above.
    EXPECT_TRUE(strayFiles(index_.parent_path(), {"Index.plist", "Index.plist.backup"}).empty());
}

TEST_F(PlistFileTest, RefusedWritesLeaveTheOldFileWhole) {
    ASSERT_TRUE(manager().write(dictionaryNamed("old"), index_).ok());
    const std::string old = contentOf(index_);
    struct Row {
        const char* label;
        files::RefusalRule rule;
    };
    // One row for each stage of the atomic replacement: creating the temporary, writing into it,
    // renaming it over the index, and syncing.
    const Row rows[] = {
        {"creating the temporary (EACCES)",
         {files::Call::create, EACCES, 0, std::nullopt, std::nullopt, index_}},
        {"disk full after 10 bytes", {files::Call::write, ENOSPC, 0, 10, std::nullopt, index_}},
        {"rename refused", {files::Call::rename, EACCES, 0, std::nullopt, std::nullopt, index_}},
        {"sync fails", {files::Call::sync, EIO, 0, std::nullopt, std::nullopt, index_}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        {
            files::ScopedRefusal refusal(row.rule);
            const auto written = manager().write(dictionaryNamed("new"), index_);
            ASSERT_FALSE(written);
            EXPECT_EQ(caseOf(written.error()), DeskwardError::Case::plistWriteError);
            // The description names the path, followed after ": " by the underlying reason.
            EXPECT_TRUE(
                written.error().description.starts_with("Failed to write plist: " + index_.string() + ": "))
                << written.error().description;
            // A positive count shows the injected failure fired, so the failure is not due to some
            // unrelated error.
            EXPECT_GT(refusal.refusals(), 0u);
        }
        // The refusal has been lifted at this point; the old index must be byte-for-byte unchanged
        // and its temporary removed.
        EXPECT_EQ(contentOf(index_), old);
        EXPECT_TRUE(strayFiles(index_.parent_path(), {"Index.plist", "Index.plist.backup"}).empty());
    }
    files::ScopedRefusal refusal(
        files::RefusalRule{files::Call::create, EACCES, 0, std::nullopt, std::nullopt, index_});
    // The full text carries the file system's permission message with the file name in curly
    // quotes after the manager's prefix.
    EXPECT_EQ(manager().write(dictionaryNamed("new"), index_).error().description,
              "Failed to write plist: " + index_.string() + ": The file “" + index_.filename().string() +
                  "” couldn’t be saved because you don’t have permission.");
}

TEST_F(PlistFileTest, AFailedBackupIsIgnoredAndNeverLeftHalfCopied) {
    // The index holds "old" and no backup exists yet, so the next write first tries to copy it.
    ASSERT_TRUE(manager().write(dictionaryNamed("old"), index_).ok());
    {
        // The copy into the backup runs out of space after 5 bytes.
        files::ScopedRefusal refusal(
            files::RefusalRule{files::Call::write, ENOSPC, 0, 5, std::nullopt, backup_});
        // The write of the index still succeeds although the backup copy fails.
        ASSERT_TRUE(manager().write(dictionaryNamed("new"), index_).ok());
        EXPECT_GT(refusal.refusals(), 0u);
    }
    EXPECT_EQ(nameIn(index_), "new");
    // A copy that failed partway leaves nothing, not a 5-byte backup.
    EXPECT_FALSE(fs::exists(backup_)) << "no half-copied backup";
    EXPECT_TRUE(strayFiles(index_.parent_path(), {"Index.plist"}).empty());
    // The next write makes the backup it could not make before.
    ASSERT_TRUE(manager().write(dictionaryNamed("newer"), index_).ok());
    // The backup copies the content present at that write, "new", not the "old" that could not be
    // backed up earlier.
    EXPECT_EQ(nameIn(backup_), "new");
}

TEST_F(PlistFileTest, AFailedFolderCreationPassesItsOwnError) {
    // The rule names no path, and the Store folder does not exist, so the write fails while
    // creating it.
    files::ScopedRefusal refusal(files::RefusalRule{files::Call::makeDirectory, EACCES});
    const auto written = manager().write(dictionaryNamed("x"), index_);
    ASSERT_FALSE(written);
    // That failure is not wrapped as a DeskwardError; its root still carries EACCES.
    EXPECT_FALSE(DeskwardError::from(written.error()));
    EXPECT_EQ(written.error().root().code, EACCES);
}

TEST_F(PlistFileTest, AFailedRestoreLeavesTheTargetAsItWas) {
    // After these three calls the backup holds "backed up" and the index holds "current", because
    // the last write does not renew the existing backup.
    ASSERT_TRUE(manager().write(dictionaryNamed("backed up"), index_).ok());
    ASSERT_TRUE(manager().backup(index_).ok());
    ASSERT_TRUE(manager().write(dictionaryNamed("current"), index_).ok());
    const std::string current = contentOf(index_);
    // Refusals during the restore's writing, creating and renaming steps must each leave the index
    // exactly as "current".
    for (const files::RefusalRule& rule :
         {files::RefusalRule{files::Call::write, ENOSPC, 0, 3, std::nullopt, index_},
          files::RefusalRule{files::Call::create, EACCES, 0, std::nullopt, std::nullopt, index_},
          files::RefusalRule{files::Call::rename, EACCES, 0, std::nullopt, std::nullopt, index_}}) {
        files::ScopedRefusal refusal(rule);
        EXPECT_FALSE(manager().restore(backup_, index_).ok());
        EXPECT_EQ(contentOf(index_), current);
    }
    EXPECT_TRUE(strayFiles(index_.parent_path(), {"Index.plist", "Index.plist.backup"}).empty());
}

// A process killed while it writes a large index leaves the old index or the
// new one, never a torn file, and never a torn backup. Each kill lands while a
// write is under way: a temporary holding at least some share of the bytes is
// in the folder, or the index is not whole.
TEST_F(PlistFileTest, KillDuringWritesOfALargeIndexNeverTearsIt) {
    WallpaperStore a;
    // Padding to 6 MiB makes each write take long enough for a watcher to catch it under way; b
    // differs from a only in Version.
    a.set("Version", pl::Value("A")).paddedTo(std::size_t{6} << 20);
    WallpaperStore b = a;
    b.set("Version", pl::Value("B"));
    const auto bytesA = a.binary();
    const auto bytesB = b.binary();
    ASSERT_TRUE(bytesA && bytesB);
    const std::string textA(bytesA->begin(), bytesA->end()), textB(bytesB->begin(), bytesB->end());
    // A is written without the manager, so no backup exists yet; the child's first write makes one
    // from A.
    ASSERT_TRUE(a.writeTo(index_).ok());

    const fs::path folder = index_.parent_path();
    const auto strays = [&] { return strayFiles(folder, {"Index.plist", "Index.plist.backup"}); };
    // A write counts as under way when any file besides the index and backup has at least
    // temporaryBytes, or when the index cannot be sized or has the size of neither whole version.
    const auto writeUnderWay = [&](std::uintmax_t temporaryBytes) {
        std::error_code ec;
        for (const auto& name : strays())
            if (const auto size = fs::file_size(folder / name, ec); !ec && size >= temporaryBytes)
                return true;
        const auto size = fs::file_size(index_, ec);
        return ec || (size != textA.size() && size != textB.size());
    };
    // A writer of b and a in turn, killed once a write is under way.
    const auto killWhileWriting = [&](const std::string& label, std::uintmax_t temporaryBytes) {
        SCOPED_TRACE(label);
        // The child writes b and a in turn forever; _exit(3) on a failed write avoids the test
        // framework's exit handlers and lets the parent tell an early stop from the kill.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                if (!manager().write(b.dictionary(), index_)) ::_exit(3);
                if (!manager().write(a.dictionary(), index_)) ::_exit(3);
            }
        }
        // The parent polls for at most 20 seconds for a write to be under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool caught = false;
        while (!(caught = writeUnderWay(temporaryBytes)) && std::chrono::steady_clock::now() < deadline) {
        }
        // The child is killed and reaped even if nothing was caught, so no writer outlives the
        // check; the catch is asserted afterwards.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: status " << status;
        ASSERT_TRUE(caught) << "no write was seen under way";

        const std::string now = contentOf(index_);
        // Whatever the moment of the kill, the index must be one whole version.
        ASSERT_TRUE(now == textA || now == textB) << "a torn index of " << now.size() << " bytes";
        // A backup is only ever made from A, the content before the first manager write, and must
        // be complete.
        if (fs::exists(backup_)) {
            ASSERT_EQ(contentOf(backup_), textA) << "the backup is the first content, whole";
        }
        // The killed writer's temporaries go before the next watch.
        for (const auto& name : strays())
            fs::remove(folder / name);
    };

    // The first write copies the backup; the kill lands during that copy.
    killWhileWriting("during the backup's copy", 0);
    if (HasFatalFailure()) return;
    // Either the killed child finished the backup or this write makes it; either way it must hold
    // A's bytes.
    ASSERT_TRUE(manager().write(a.dictionary(), index_));
    ASSERT_EQ(contentOf(backup_), textA);
    // With the backup made, every kill lands in a write of the index: as it
    // starts, halfway through, and with every byte written.
    for (const std::uintmax_t share : {0, 2, 4, 2, 4, 0}) {
        // For a 6,300,000-byte A, a share of 2 waits for a temporary of at least 3,150,000 bytes.
        killWhileWriting(std::to_string(share) + " quarters written", textA.size() * share / 4);
        if (HasFatalFailure()) return;
    }
}

TEST_F(PlistFileTest, ChecksumsStreamTheFile) {
    // A missing file is fileNotFound rather than a digest.
    const auto missing = manager().calculateChecksum(index_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(caseOf(missing.error()), DeskwardError::Case::fileNotFound);

    ASSERT_TRUE(files::createDirectory(index_.parent_path()).ok());
    ASSERT_TRUE(files::writeFileAtomically(index_, std::string_view()).ok());
    // An empty file is valid input and gives a fixed 64-hex-digit digest; the three bytes "abc"
    // give another.
    EXPECT_EQ(manager().calculateChecksum(index_).valueOr(std::string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_TRUE(files::writeFileAtomically(index_, std::string_view("abc")).ok());
    EXPECT_EQ(manager().calculateChecksum(index_).valueOr(std::string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- Blobs -------------------------------------------------------------------------------

std::span<const std::uint8_t> span(const plat::Bytes& b) {
    // The view borrows the bytes without copying, so it is valid only while the Bytes object
    // lives; each caller keeps it alive for the call.
    return {b.data(), b.size()};
}

pl::Dictionary parsed(const plat::Bytes& bytes) {
    auto value = pl::read(span(bytes));
    EXPECT_TRUE(value && value->isDictionary());
    // A failed parse is recorded above, and the empty dictionary makes the caller's comparison
    // fail too.
    return value && value->isDictionary() ? *value->asDictionary() : pl::Dictionary{};
}

TEST(PlistBlobTest, ScreensaverConfigurationsByExtension) {
    struct Row {
        const char* label;
        Url url;
        const char* relative; // nullptr: the video configuration
        const char* name;
        dw::ScreensaverType type;
    };
    using T = dw::ScreensaverType;
    // The extension picks the type regardless of letter case; a directory URL's trailing slash is
    // dropped, spaces in the relative text become %20, and a path without an extension gets the
    // video configuration.
    const Row rows[] = {
        {"My Saver", Url::fromFileSystemPath("/Library/Screen Savers/My Saver.saver"),
         "file:///Library/Screen%20Savers/My%20Saver.saver", "My Saver", T::traditional},
        {"trailing slash, capitals", Url::fromFileSystemPath("/Library/Screen Savers/Sample.SAVER", true),
         "file:///Library/Screen%20Savers/Sample.SAVER", "Sample", T::traditional},
        {"app extension", Url::fromFileSystemPath("/System/Library/X.APPEX", true),
         "file:///System/Library/X.APPEX", "X", T::appExtension},
        {"other extension", Url::fromFileSystemPath("/x/a.bundle"), "file:///x/a.bundle", "a",
         T::traditional},
        {"no extension", Url::fromFileSystemPath("/x/Video"), nullptr, "Sequoia Video (automatic)",
         T::sequoiaVideo},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto blob = manager().createScreensaverConfiguration(row.url);
        ASSERT_TRUE(blob.ok());
        // At least 8 bytes are required before the header is compared.
        ASSERT_GE(blob->size(), 8u);
        EXPECT_EQ(std::string(blob->begin(), blob->begin() + 8), "bplist00");
        const pl::Dictionary top = parsed(*blob);
        if (row.relative) {
            // Module blobs must equal the static builder's output for the same URL.
            EXPECT_EQ(top, dw::PlistManager::moduleConfiguration(row.url));
            const pl::Value* relative = top.find("module") ? top.find("module")->find("relative") : nullptr;
            ASSERT_TRUE(relative && relative->asString());
            EXPECT_EQ(*relative->asString(), row.relative);
        } else {
            EXPECT_EQ(top,
                      (pl::Dictionary{
                          {"values", pl::Dictionary{{"appearance", pl::Value("automatic")},
                                                    {"picker", pl::Dictionary{{"id", pl::Value(0)}}}}}}));
        }
        // The decoded name is the file name without its extension for a module, or the video name
        // for the video configuration.
        EXPECT_EQ(manager().decodeScreensaverConfiguration(span(*blob)).valueOr(std::nullopt), row.name);
        const auto typed = manager().decodeScreensaverConfigurationWithType(span(*blob));
        ASSERT_TRUE(typed.ok());
        EXPECT_EQ(typed->name, row.name);
        EXPECT_EQ(typed->type, row.type);
    }
    // These two types produce an empty blob and still succeed.
    for (T type : {T::builtInMac, T::defaultScreen}) {
        const auto blob = manager().createScreensaverConfiguration(Url::fromFileSystemPath("/x.saver"), type);
        ASSERT_TRUE(blob.ok());
        EXPECT_TRUE(blob->empty());
    }
    // An explicit type overrides the extension: a path without one, forced to appExtension, gets
    // the module configuration.
    const auto forced =
        manager().createScreensaverConfiguration(Url::fromFileSystemPath("/x/Video"), T::appExtension);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(parsed(*forced), dw::PlistManager::moduleConfiguration(Url::fromFileSystemPath("/x/Video")));
}

TEST(PlistBlobTest, DecodersFollowTheirOrderOfTests) {
    using T = dw::ScreensaverType;
    struct Row {
        const char* label;
        pl::Dictionary top;
        std::optional<std::string> name;
        T type;
    };
    const pl::Dictionary noUrlModule{{"relative", pl::Value("")}};
    // Rows follow the decoders' precedence: legacyScreenSaverGenerationCount beats appearance, a
    // text appearance beats assetID, and a module with empty or unparseable relative text falls
    // through to the values.
    const Row rows[] = {
        {"dynamic desktop",
         {{"values", pl::Dictionary{{"legacyScreenSaverGenerationCount", pl::Value(3)},
                                    {"appearance", pl::Value("x")}}}},
         "Dynamic Desktop",
         T::appExtension},
        {"appearance",
         {{"values", pl::Dictionary{{"appearance", pl::Value("dark")}}}},
         "Sequoia Video (dark)",
         T::sequoiaVideo},
        {"appearance not text, asset",
         {{"values", pl::Dictionary{{"appearance", pl::Value(1)}, {"assetID", pl::Value("a")}}}},
         "Aerials (Apple)",
         T::sequoiaVideo},
        {"values without asset",
         {{"values", pl::Dictionary{{"other", pl::Value(1)}}}},
         std::nullopt,
         T::traditional},
        {"empty relative falls through",
         {{"module", noUrlModule}, {"values", pl::Dictionary{{"assetID", pl::Value(1)}}}},
         "Aerials (Apple)",
         T::sequoiaVideo},
        {"broken escape falls through",
         {{"module", pl::Dictionary{{"relative", pl::Value("file:///a%zz.saver")}}}},
         std::nullopt,
         T::traditional},
        {"relative URL text",
         {{"module", pl::Dictionary{{"relative", pl::Value("Saver.appex")}}}},
         "Saver",
         T::appExtension},
        {"module URL without extension",
         {{"module", pl::Dictionary{{"relative", pl::Value("file:///x/Thing")}}}},
         "Thing",
         T::sequoiaVideo},
        {"nothing known", {{"x", pl::Value(1)}}, std::nullopt, T::traditional},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto blob = manager().createBinaryPlist(row.top);
        ASSERT_TRUE(blob.ok());
        // The "<failed>" default tells a decode error apart from a successful decode that found no
        // name.
        EXPECT_EQ(manager().decodeScreensaverConfiguration(span(*blob)).valueOr(std::string("<failed>")),
                  row.name);
        const auto typed = manager().decodeScreensaverConfigurationWithType(span(*blob));
        ASSERT_TRUE(typed.ok());
        // Both the name and the type are compared at once.
        EXPECT_EQ(*typed, (dw::PlistManager::DecodedScreensaver{row.name, row.type}));
    }
}

TEST(PlistBlobTest, DataThatIsNoDictionaryIsAReadErrorOfBinaryData) {
    const auto array = pl::write(pl::Value(pl::Array{pl::Value("module")}), pl::Format::binary);
    ASSERT_TRUE(array.ok());
    const plat::Bytes garbage = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    // A non-dictionary top, bytes with a valid header but broken body, and empty input must fail
    // alike in all four decoders.
    for (const plat::Bytes& bytes : {*array, garbage, plat::Bytes{}}) {
        for (const plat::Error& error :
             {manager().decodeScreensaverConfiguration(span(bytes)).error(),
              manager().decodeScreensaverConfigurationWithType(span(bytes)).error(),
              manager().decodeWallpaperConfiguration(span(bytes)).error(),
              manager().readBinaryPlist(span(bytes)).error()}) {
            // With no path to name, the description says "binary data" instead.
            EXPECT_EQ(error.description, "Failed to read plist: binary data");
            EXPECT_EQ(caseOf(error), DeskwardError::Case::plistReadError);
        }
    }
    // XML is read too.
    const auto xml = pl::write(pl::Value(dw::PlistManager::videoScreensaverConfiguration()), pl::Format::xml);
    ASSERT_TRUE(xml.ok());
    // Decoding accepts XML as well as binary input.
    EXPECT_EQ(manager().decodeScreensaverConfiguration(span(*xml)).valueOr(std::nullopt),
              "Sequoia Video (automatic)");
}

TEST(PlistBlobTest, WallpaperConfigurationAndOptions) {
    const Url image = Url::fromFileSystemPath("/Users/me/Pictures/a b.png");
    const auto blob = manager().createWallpaperConfiguration(image);
    ASSERT_TRUE(blob.ok());
    // The image URL is stored under url.relative with its space percent-encoded.
    EXPECT_EQ(parsed(*blob),
              (pl::Dictionary{
                  {"type", pl::Value("imageFile")},
                  {"url", pl::Dictionary{{"relative", pl::Value("file:///Users/me/Pictures/a%20b.png")}}}}));
    EXPECT_EQ(manager().decodeWallpaperConfiguration(span(*blob)).valueOr(std::nullopt),
              "file:///Users/me/Pictures/a%20b.png");
    // A url that is text, a dictionary without relative, or a relative that is not text gives no
    // URL and no error.
    for (const pl::Dictionary& top :
         {pl::Dictionary{{"url", pl::Value("x")}}, pl::Dictionary{{"url", pl::Dictionary{}}},
          pl::Dictionary{{"url", pl::Dictionary{{"relative", pl::Value(1)}}}}}) {
        const auto other = manager().createBinaryPlist(top);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(manager().decodeWallpaperConfiguration(span(*other)).valueOr(std::string("<failed>")),
                  std::nullopt);
    }
    for (dw::WallpaperStyle style : dw::kAllWallpaperStyles) {
        const auto options = manager().createWallpaperOptions(style);
        ASSERT_TRUE(options.ok());
        const pl::Dictionary top = parsed(*options);
        // Each style is stored at values.style.picker._0.id as its raw value.
        const pl::Value* id = top.find("values") ? top.find("values")->find("style") : nullptr;
        id = id ? id->find("picker") : nullptr;
        id = id ? id->find("_0") : nullptr;
        id = id ? id->find("id") : nullptr;
        ASSERT_TRUE(id && id->asString());
        EXPECT_EQ(*id->asString(), dw::rawValue(style));
    }
}

TEST(PlistBlobTest, AFailedSerialisationIsAWriteErrorOfBinaryData) {
    // The bytes 0xFF 0xFE are not valid UTF-8, so the string cannot be serialised.
    const pl::Dictionary bad{{"name", pl::Value(std::string("\xFF\xFE"))}};
    const auto blob = manager().createBinaryPlist(bad);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().description, "Failed to write plist: binary data");

    TempDir dir("deskward-plist");
    // The same serialisation failure in write() is a plistWriteError naming the path, and no file
    // is left at that path.
    const auto written = manager().write(bad, dir / "x.plist");
    ASSERT_FALSE(written);
    EXPECT_EQ(caseOf(written.error()), DeskwardError::Case::plistWriteError);
    EXPECT_TRUE(written.error().description.starts_with(
        "Failed to write plist: " + (dir / "x.plist").string() + ": "));
    EXPECT_FALSE(fs::exists(dir / "x.plist"));
}

} // namespace
