#include "platform/files/scoped_access.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lease.hpp"
#include "platform/files/listing.hpp"
#include "platform/machine/machine.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = plat::files;
using files_test::isCocoa;
using files_test::succeeded;
using files_test::writeText;

constexpr const char* kVideos =
    "Users/user/Library/Containers/com.apple.NeptuneOneExtension/Data/Library/Application Support/Videos";

// A machine whose Tahoe videos folder is protected, with a video and a
// subfolder in it, and a folder beside it that is not.
class ProtectedFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeText(root_ / "machine.json",
                  R"({"protectedFolders":["~/Library/Containers/com.apple.NeptuneOneExtension/Data/Library/)"
                  R"(Application Support/Videos"]})");
        fs::create_directories(videos_ / "Sub");
        writeText(video_, "moov");
        writeText(videos_ / "Sub" / "inner.mov", "inner");
        fs::create_directories(open_);
        writeText(open_ / "free.txt", "free");
        // The lookup comes with the machine module.
        ASSERT_TRUE(succeeded(plat::machine::protectedFolders()));
        ASSERT_TRUE(pf::protectedFolderLookupInstalled());
    }

    // Every way this module opens a file's or folder's contents, each
    // answering its error (or none).
    std::vector<std::pair<std::string, std::optional<plat::Error>>> everyOpen(const fs::path& folder,
                                                                              const fs::path& file) {
        std::vector<std::pair<std::string, std::optional<plat::Error>>> outcomes;
        auto note = [&](const std::string& what, const auto& result) {
            outcomes.emplace_back(what,
                                  result.ok() ? std::nullopt : std::optional<plat::Error>(result.error()));
        };
        note("list", pf::directoryEntries(folder));
        note("enumerate", pf::DirectoryEnumerator::open(folder));
        note("open", pf::openForReading(file));
        note("lease", pf::FileLease::acquire(file));
        note("digest", pf::sha256OfFile(file));
        const fs::path copy = scratch_ / ("copy" + std::to_string(copies_++));
        note("copy source", pf::copyItem(file, copy));
        return outcomes;
    }

    void expectRefused(const fs::path& folder, const fs::path& file) {
        for (const auto& [what, error] : everyOpen(folder, file)) {
            ASSERT_TRUE(error.has_value()) << what << " was let through";
            EXPECT_TRUE(isCocoa(*error, plat::cocoa::kFileReadNoPermission, EPERM)) << what;
        }
    }

    void expectAllowed(const fs::path& folder, const fs::path& file) {
        for (const auto& [what, error] : everyOpen(folder, file))
            EXPECT_FALSE(error.has_value()) << what << ": " << error->debugDescription();
    }

    cantovela::testing::TempMachineRoot root_;
    fs::path videos_ = root_.path() / kVideos;
    fs::path video_ = videos_ / "a.mov";
    fs::path open_ = root_.path() / "Users/user/Movies";
    fs::path scratch_ = [this] {
        fs::create_directories(root_.path() / "scratch");
        return root_.path() / "scratch";
    }();
    int copies_ = 0;
};

TEST_F(ProtectedFolderTest, RefusesContentsWithoutAccessButNotAttributes) {
    expectRefused(videos_, video_);
    expectRefused(videos_ / "Sub", videos_ / "Sub" / "inner.mov");
    // The folder beside it is free.
    expectAllowed(open_, open_ / "free.txt");

    // Attributes still read: the video is there.
    auto attributes = pf::attributes(video_, pf::Links::noFollow);
    ASSERT_TRUE(succeeded(attributes));
    EXPECT_EQ(attributes->size, 4u);
    EXPECT_TRUE(pf::exists(video_, pf::Links::noFollow));

    // Writing into it is refused as a write.
    auto written = pf::writeFileAtomically(videos_ / "new.mov", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(isCocoa(written.error(), plat::cocoa::kFileWriteNoPermission, EPERM));
    EXPECT_FALSE(fs::exists(videos_ / "new.mov"));
}

TEST_F(ProtectedFolderTest, ProtectedFoldersCanBeMadeWithTheirMode) {
    // As a machine is laid out: the folder and its parents are made, and the
    // mode is set, though its contents stay closed.
    fs::remove_all(videos_);
    ASSERT_TRUE(succeeded(pf::createDirectory(videos_ / "Sub", {.mode = 0700})));
    EXPECT_EQ(files_test::modeOf(videos_), 0700u);
    EXPECT_EQ(files_test::modeOf(videos_ / "Sub"), 0700u);
    EXPECT_FALSE(pf::directoryEntries(videos_).ok());
}

TEST_F(ProtectedFolderTest, EnumeratorReportsTheProtectedFolderAndGoesOn) {
    const fs::path parent = videos_.parent_path();
    std::vector<std::pair<fs::path, plat::Error>> errors;
    auto e = pf::DirectoryEnumerator::open(parent,
                                           {.errorHandler = [&](const fs::path& p, const plat::Error& err) {
                                               errors.emplace_back(p, err);
                                               return true;
                                           }});
    ASSERT_TRUE(succeeded(e));
    std::vector<std::string> seen;
    while (auto item = e->next())
        seen.push_back(item->relativePath);
    EXPECT_EQ(seen, std::vector<std::string>{"Videos"}); // listed, not entered
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, videos_);
    EXPECT_TRUE(isCocoa(errors[0].second, plat::cocoa::kFileReadNoPermission, EPERM));
}

TEST_F(ProtectedFolderTest, AccessOpensTheFolderUntilItStops) {
    {
        auto access = pf::ScopedAccess::start(videos_);
        ASSERT_TRUE(succeeded(access));
        EXPECT_EQ(pf::accessCount(videos_), 1u);
        expectAllowed(videos_, video_);
        expectAllowed(videos_ / "Sub", videos_ / "Sub" / "inner.mov");
        auto written = pf::writeFileAtomically(videos_ / "new.mov", "x");
        EXPECT_TRUE(succeeded(written));
    }
    EXPECT_EQ(pf::accessCount(videos_), 0u);
    expectRefused(videos_, video_);
}

TEST_F(ProtectedFolderTest, AccessIsCountedPerFolder) {
    // The same folder by another spelling counts as the same.
    const fs::path spelled = videos_ / "Sub" / ".." / ".";
    ASSERT_TRUE(succeeded(pf::startAccessing(videos_)));
    ASSERT_TRUE(succeeded(pf::startAccessing(spelled)));
    EXPECT_EQ(pf::accessCount(videos_), 2u);

    pf::stopAccessing(videos_);
    EXPECT_EQ(pf::accessCount(videos_), 1u);
    expectAllowed(videos_, video_);

    pf::stopAccessing(spelled);
    EXPECT_EQ(pf::accessCount(videos_), 0u);
    expectRefused(videos_, video_);

    // A stop without a start changes nothing.
    pf::stopAccessing(videos_);
    EXPECT_EQ(pf::accessCount(videos_), 0u);
    ASSERT_TRUE(succeeded(pf::startAccessing(videos_)));
    expectAllowed(videos_, video_);
    pf::stopAccessing(videos_);
}

TEST_F(ProtectedFolderTest, AccessToASubfolderOpensThatSubfolderOnly) {
    auto access = pf::ScopedAccess::start(videos_ / "Sub");
    ASSERT_TRUE(succeeded(access));
    expectAllowed(videos_ / "Sub", videos_ / "Sub" / "inner.mov");
    expectRefused(videos_, video_);
}

TEST_F(ProtectedFolderTest, LinksFromOutsideAreRefusedToo) {
    fs::create_symlink(video_, open_ / "video-link.mov");
    fs::create_symlink(videos_, open_ / "folder-link");
    // A lease never follows a link (ELOOP) and a copy copies the link itself,
    // so neither reads the video; every other open is refused.
    for (const auto& [what, error] : everyOpen(open_ / "folder-link", open_ / "video-link.mov")) {
        if (what == "lease" || what == "copy source") continue;
        ASSERT_TRUE(error.has_value()) << what << " was let through";
        EXPECT_TRUE(isCocoa(*error, plat::cocoa::kFileReadNoPermission, EPERM)) << what;
    }
    // Through the folder link and a ".." that only text resolution would
    // take out of the folder.
    expectRefused(open_ / "folder-link" / "Sub", open_ / "folder-link" / "Sub" / "inner.mov");

    auto access = pf::ScopedAccess::start(videos_);
    ASSERT_TRUE(succeeded(access));
    EXPECT_TRUE(succeeded(pf::openForReading(open_ / "video-link.mov")));
    EXPECT_TRUE(succeeded(pf::directoryEntries(open_ / "folder-link")));
}

TEST_F(ProtectedFolderTest, OpenForReadingTakesFlagsAndReportsErrorsAsReads) {
    auto access = pf::ScopedAccess::start(videos_);
    ASSERT_TRUE(succeeded(access));
    auto fd = pf::openForReading(video_, O_NONBLOCK | O_NOFOLLOW);
    ASSERT_TRUE(succeeded(fd));
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    // Write flags asked for are not granted.
    auto readOnly = pf::openForReading(video_, O_RDWR);
    ASSERT_TRUE(succeeded(readOnly));
    EXPECT_EQ(::write(readOnly->get(), "x", 1), -1);

    fs::create_symlink(video_, videos_ / "link.mov");
    auto link = pf::openForReading(videos_ / "link.mov", O_NOFOLLOW);
    ASSERT_FALSE(link.ok());
    EXPECT_TRUE(files_test::isPosix(link.error(), ELOOP));

    auto missing = pf::openForReading(videos_ / "none.mov");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));

    auto nul = pf::openForReading(fs::path(std::string("a\0b", 3)));
    ASSERT_FALSE(nul.ok());
    EXPECT_TRUE(files_test::isPosix(nul.error(), EINVAL));
    EXPECT_FALSE(pf::startAccessing(fs::path()).ok());
}

TEST_F(ProtectedFolderTest, NothingIsProtectedWithoutTheMachineRoot) {
    cantovela::testing::ScopedEnv unset("MACHINE_ROOT", nullptr);
    EXPECT_FALSE(pf::protectedPlaceOf(video_).has_value());
    expectAllowed(videos_, video_);
}

TEST_F(ProtectedFolderTest, ProtectedPlaceNamesTheFolderAndThePathInside) {
    auto place = pf::protectedPlaceOf(videos_ / "Sub" / "inner.mov");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->folder, videos_);
    EXPECT_EQ(place->inside, fs::path("Sub/inner.mov"));
    auto folder = pf::protectedPlaceOf(videos_);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->inside, fs::path());
    EXPECT_FALSE(pf::protectedPlaceOf(open_ / "free.txt").has_value());
    EXPECT_FALSE(pf::protectedPlaceOf(videos_.parent_path()).has_value());
    EXPECT_EQ(pf::readAccessError(video_), EPERM);
    EXPECT_EQ(pf::readAccessError(open_ / "free.txt"), 0);
}

} // namespace
