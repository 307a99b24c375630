#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

using Names = std::vector<std::string>;

TEST(ContentsOfDirectory, SortedWithHiddenEntries) {
    TempDir dir("files-list");
    for (const char* name : {"b", "B", ".hidden", "a b", "a", "é", "Z"})
        writeText(dir / name, "");
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "link");
    auto names = pf::contentsOfDirectory(dir.path());
    ASSERT_TRUE(succeeded(names));
    EXPECT_EQ(*names, (Names{".hidden", "B", "Z", "a", "a b", "b", "folder", "link", "é"}));

    auto entries = pf::directoryEntries(dir.path());
    ASSERT_TRUE(succeeded(entries));
    for (const auto& e : *entries) {
        const auto expected = e.name == "folder" ? pf::FileType::folder
                              : e.name == "link" ? pf::FileType::symlink
                                                 : pf::FileType::regular;
        EXPECT_EQ(e.type, expected) << e.name;
    }
    // A link to a folder is listed through.
    writeText(dir / "folder/inside", "");
    EXPECT_EQ(*pf::contentsOfDirectory(dir / "link"), Names{"inside"});
}

TEST(ContentsOfDirectory, ManyEntriesAndTheCap) {
    TempDir dir("files-list");
    Names expected;
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(random()) + "-" + std::to_string(i);
        writeText(dir / name, "");
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    auto names = pf::contentsOfDirectory(dir.path());
    ASSERT_TRUE(succeeded(names));
    EXPECT_EQ(*names, expected);
    EXPECT_TRUE(succeeded(pf::contentsOfDirectory(dir.path(), 2000)));
    auto over = pf::contentsOfDirectory(dir.path(), 1999);
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(isPosix(over.error(), EFBIG));
}

TEST(ContentsOfDirectory, Failures) {
    TempDir dir("files-list");
    writeText(dir / "file", "");
    auto missing = pf::contentsOfDirectory(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));
    auto file = pf::contentsOfDirectory(dir / "file");
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(isPosix(file.error(), ENOTDIR));
    pf::ScopedRefusal refusal({.call = pf::Call::list, .error = EACCES, .under = dir.path()});
    auto refused = pf::contentsOfDirectory(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isCocoa(refused.error(), plat::cocoa::kFileReadNoPermission, EACCES));
}

TEST(PackageExtensions, FixedListInAnyCase) {
    for (const char* ext : {"app", "APP", "appex", "saver", "SAVER", "bundle", "framework", "plugin", "kext",
                            "qlgenerator", "mdimporter", "prefPane", "prefpane", "wdgt", "xpc"})
        EXPECT_TRUE(pf::isPackageExtension(ext)) << ext;
    for (const char* ext : {"", "txt", "d", "apps", "ap", "lproj", "plist"})
        EXPECT_FALSE(pf::isPackageExtension(ext)) << ext;
}

class EnumerateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(top() / ".hidden");
        writeText(top() / ".hidden/inner", "");
        writeText(top() / ".dotfile", "");
        writeText(top() / "B.txt", "12345");
        fs::create_directories(top() / "a/y");
        writeText(top() / "a/x", "");
        writeText(top() / "a/y/z", "");
        fs::create_directories(top() / "Foo.APP/Contents");
        writeText(top() / "Foo.APP/Contents/Info.plist", "");
        fs::create_directories(top() / "Saver.saver");
        writeText(top() / "Saver.saver/inner.txt", "");
        fs::create_directories(top() / "plain.d");
        writeText(top() / "plain.d/f", "");
        fs::create_directory_symlink("a", top() / "link-to-a");
        fs::create_directory_symlink(".", top() / "loop");
        fs::create_symlink("B.txt", top() / "file-link");
    }

    fs::path top() const { return dir_ / "top"; }

    // Relative paths in enumeration order.
    static Names walk(pf::DirectoryEnumerator& e) {
        Names out;
        while (auto item = e.next())
            out.push_back(item->relativePath);
        return out;
    }
    Names walk(pf::EnumerationOptions options = {}) {
        auto e = pf::DirectoryEnumerator::open(top(), std::move(options));
        EXPECT_TRUE(succeeded(e));
        return e.ok() ? walk(*e) : Names{};
    }

  private:
    TempDir dir_{"files-enum"};
};

TEST_F(EnumerateFolder, OptionsTable) {
    struct Row {
        const char* name;
        pf::EnumerationOptions options;
        Names expected;
    } rows[] = {
        {"everything",
         {},
         {".dotfile", ".hidden", ".hidden/inner", "B.txt", "Foo.APP", "Foo.APP/Contents",
          "Foo.APP/Contents/Info.plist", "Saver.saver", "Saver.saver/inner.txt", "a", "a/x", "a/y", "a/y/z",
          "file-link", "link-to-a", "loop", "plain.d", "plain.d/f"}},
        {"skip hidden",
         {.skipsHiddenFiles = true},
         {"B.txt", "Foo.APP", "Foo.APP/Contents", "Foo.APP/Contents/Info.plist", "Saver.saver",
          "Saver.saver/inner.txt", "a", "a/x", "a/y", "a/y/z", "file-link", "link-to-a", "loop", "plain.d",
          "plain.d/f"}},
        {"skip packages and hidden",
         {.skipsHiddenFiles = true, .skipsPackageDescendants = true},
         {"B.txt", "Foo.APP", "Saver.saver", "a", "a/x", "a/y", "a/y/z", "file-link", "link-to-a", "loop",
          "plain.d", "plain.d/f"}},
        {"skip subdirectories and hidden",
         {.skipsHiddenFiles = true, .skipsSubdirectoryDescendants = true},
         {"B.txt", "Foo.APP", "Saver.saver", "a", "file-link", "link-to-a", "loop", "plain.d"}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(walk(r.options), r.expected);
        // Runs list alike.
        EXPECT_EQ(walk(r.options), r.expected);
    }
}

TEST_F(EnumerateFolder, ItemsCarryTypeLevelAndAttributes) {
    auto e = pf::DirectoryEnumerator::open(top(), {.skipsHiddenFiles = true, .includesAttributes = true});
    ASSERT_TRUE(succeeded(e));
    std::map<std::string, pf::EnumeratedItem> items;
    while (auto item = e->next())
        items[item->relativePath] = *item;
    EXPECT_EQ(items["B.txt"].type, pf::FileType::regular);
    EXPECT_EQ(items["B.txt"].path, top() / "B.txt");
    EXPECT_EQ(items["B.txt"].level, 1u);
    ASSERT_TRUE(items["B.txt"].attributes);
    EXPECT_EQ(items["B.txt"].attributes->size, 5u);
    EXPECT_EQ(items["a/y/z"].level, 3u);
    EXPECT_EQ(items["a/y"].type, pf::FileType::folder);
    EXPECT_EQ(items["link-to-a"].type, pf::FileType::symlink);
    ASSERT_TRUE(items["link-to-a"].attributes);
    EXPECT_EQ(items["link-to-a"].attributes->type, pf::FileType::symlink);
    EXPECT_EQ(items["file-link"].type, pf::FileType::symlink);
}

TEST_F(EnumerateFolder, SkipDescendantsOfOneFolder) {
    auto e =
        pf::DirectoryEnumerator::open(top(), {.skipsHiddenFiles = true, .skipsPackageDescendants = true});
    ASSERT_TRUE(succeeded(e));
    Names seen;
    while (auto item = e->next()) {
        seen.push_back(item->relativePath);
        if (item->relativePath == "a") e->skipDescendants();
    }
    EXPECT_EQ(seen, (Names{"B.txt", "Foo.APP", "Saver.saver", "a", "file-link", "link-to-a", "loop",
                           "plain.d", "plain.d/f"}));
}

TEST_F(EnumerateFolder, ErrorHandlerContinuesOrStops) {
    for (bool goOn : {true, false}) {
        SCOPED_TRACE(goOn ? "continue" : "stop");
        std::vector<std::pair<fs::path, plat::Error>> errors;
        pf::EnumerationOptions options{.skipsHiddenFiles = true, .skipsPackageDescendants = true};
        options.errorHandler = [&](const fs::path& path, const plat::Error& error) {
            errors.emplace_back(path, error);
            return goOn;
        };
        pf::ScopedRefusal refusal({.call = pf::Call::list, .error = EACCES, .under = top() / "a"});
        auto e = pf::DirectoryEnumerator::open(top(), options);
        ASSERT_TRUE(succeeded(e));
        const Names seen = walk(*e);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, top() / "a");
        EXPECT_TRUE(isCocoa(errors[0].second, plat::cocoa::kFileReadNoPermission, EACCES));
        if (goOn) {
            EXPECT_EQ(seen, (Names{"B.txt", "Foo.APP", "Saver.saver", "a", "file-link", "link-to-a", "loop",
                                   "plain.d", "plain.d/f"}));
            EXPECT_FALSE(e->stopped());
        } else {
            EXPECT_EQ(seen, (Names{"B.txt", "Foo.APP", "Saver.saver", "a"}));
            EXPECT_TRUE(e->stopped());
            EXPECT_FALSE(e->next());
        }
    }
    // Without a handler the folder is passed over.
    pf::ScopedRefusal refusal({.call = pf::Call::list, .error = EACCES, .under = top() / "a"});
    EXPECT_EQ(
        walk({.skipsHiddenFiles = true}),
        (Names{"B.txt", "Foo.APP", "Foo.APP/Contents", "Foo.APP/Contents/Info.plist", "Saver.saver",
               "Saver.saver/inner.txt", "a", "file-link", "link-to-a", "loop", "plain.d", "plain.d/f"}));
}

TEST_F(EnumerateFolder, AFolderSwappedForALinkIsNotEntered) {
    TempDir elsewhere("files-elsewhere");
    writeText(elsewhere / "secret", "");
    std::vector<fs::path> errors;
    pf::EnumerationOptions options;
    options.errorHandler = [&](const fs::path& path, const plat::Error&) {
        errors.push_back(path);
        return true;
    };
    auto e = pf::DirectoryEnumerator::open(top(), options);
    ASSERT_TRUE(succeeded(e));
    Names seen;
    while (auto item = e->next()) {
        seen.push_back(item->relativePath);
        if (item->relativePath == "plain.d") {
            // Between listing the folder and entering it.
            fs::remove_all(top() / "plain.d");
            fs::create_directory_symlink(elsewhere.path(), top() / "plain.d");
        }
    }
    EXPECT_EQ(seen.back(), "plain.d");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "plain.d/secret"), 0);
    EXPECT_EQ(errors, std::vector<fs::path>{top() / "plain.d"});
}

TEST(EnumerateFolderDepth, CappedAndReported) {
    TempDir dir("files-enum");
    fs::create_directories(dir / "1/2/3/4");
    writeText(dir / "1/2/3/4/file", "");
    std::vector<fs::path> errors;
    pf::EnumerationOptions options{.maxDepth = 3};
    options.errorHandler = [&](const fs::path& path, const plat::Error& error) {
        EXPECT_TRUE(isPosix(error, ENAMETOOLONG));
        errors.push_back(path);
        return true;
    };
    auto e = pf::DirectoryEnumerator::open(dir.path(), options);
    ASSERT_TRUE(succeeded(e));
    Names seen;
    while (auto item = e->next())
        seen.push_back(item->relativePath);
    EXPECT_EQ(seen, (Names{"1", "1/2", "1/2/3"}));
    EXPECT_EQ(errors, std::vector<fs::path>{dir / "1/2/3"});
}

TEST(EnumerateFolderOpen, FailsLikeAListing) {
    TempDir dir("files-enum");
    writeText(dir / "file", "");
    auto missing = pf::DirectoryEnumerator::open(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));
    auto file = pf::DirectoryEnumerator::open(dir / "file");
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(isPosix(file.error(), ENOTDIR));
    // A link to a folder is walked from its target.
    fs::create_directory(dir / "folder");
    writeText(dir / "folder/x", "");
    fs::create_directory_symlink("folder", dir / "link");
    auto link = pf::DirectoryEnumerator::open(dir / "link");
    ASSERT_TRUE(succeeded(link));
    auto item = link->next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, dir / "link/x");
    EXPECT_FALSE(link->next());
}

} // namespace
