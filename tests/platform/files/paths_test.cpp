#include <cerrno>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/paths.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

TEST(StandardizePath, ResolvesDotsByText) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/../../x", "/x"},
        {"/a/../b/../", "/"},
        {"a/b/../c", "a/c"},
        {"a/..", "."},
        {".", "."},
        {"./a/./", "a"},
        {"../a", "../a"},
        {"../../a/../b", "../../b"},
        {"a/../../b", "../b"},
        {"/a/..b/.c/...", "/a/..b/.c/..."},
        {"~/x/../y", "~/y"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pf::standardizePath(r.in), r.out) << r.in;
}

TEST(PathExtension, OfNamesAndPaths) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a.txt", "txt"},
        {"a.tar.gz", "gz"},
        {"Photo.JPG", "JPG"},
        {"a", ""},
        {".profile", ""},
        {"a.", ""},
        {"..", ""},
        {"", ""},
        {"/x.y/z", ""},
        {"/x/Sample.saver/", "saver"},
        {"/x/y.app//", "app"},
        {".a.b", "b"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pf::pathExtension(r.in), r.out) << r.in;
}

TEST(RootedPaths, MapBetweenMacAndRealPaths) {
    struct Row {
        const char* root;
        const char* real;
        std::optional<std::string> mac;
    } rows[] = {
        {"/m", "/m", "/"},          {"/m/", "/m/a/b", "/a/b"},
        {"/m", "/m/a/../b/", "/b"}, {"/m", "/mx/a", std::nullopt},
        {"/m", "/", std::nullopt},  {"/m", "/m/../etc", std::nullopt},
        {"/", "/etc/x", "/etc/x"},  {"/m", "relative", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.root) + " " + r.real);
        EXPECT_EQ(pf::macPathUnderRoot(r.root, r.real), r.mac);
    }
    EXPECT_EQ(pf::realPathUnderRoot("/m", "/a/./b"), fs::path("/m/a/b"));
    EXPECT_EQ(pf::realPathUnderRoot("/m", "/../../etc/passwd"), fs::path("/m/etc/passwd"));
    EXPECT_EQ(pf::realPathUnderRoot("/m", "../etc"), fs::path("/m/etc"));
    EXPECT_EQ(pf::realPathUnderRoot("/m", "/"), fs::path("/m"));
}

// "Under the root" with links resolved: the root named through a link, a
// path that reaches the root through a link, both at once; links inside the
// root are the machine's and are not followed here.
TEST(RootedPaths, UnderTheRootWithLinksResolved) {
    TempDir dir("files-root");
    const fs::path real = dir / "machine";
    fs::create_directories(real / "Users/u/Pictures");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(real, dir / "root-link");
    fs::create_symlink("root-link", dir / "root-chain");
    fs::create_symlink(real / "Users", dir / "into-users");
    fs::create_symlink("machine/Users/u", dir / "into-home");
    fs::create_symlink(dir / "elsewhere", dir / "out");
    fs::create_symlink("/Users/u/Pictures", real / "Users/u/mac-link");
    struct Row {
        fs::path root;
        fs::path real;
        std::optional<std::string> mac;
    } rows[] = {
        {real, real / "Users/u", "/Users/u"},
        {dir / "root-link", real / "Users/u/Pictures", "/Users/u/Pictures"},
        {dir / "root-chain", real, "/"},
        {real, dir / "root-link/Users/u", "/Users/u"},
        {real, dir / "into-users/u/Pictures", "/Users/u/Pictures"},
        {dir / "root-link", dir / "into-home/missing/file", "/Users/u/missing/file"},
        {dir / "root-chain", dir / "root-link/Users/u/../u", "/Users/u"},
        {dir / "root-link", real / "Users/u/mac-link/x", "/Users/u/mac-link/x"},
        {dir / "root-link", dir / "out/Users", std::nullopt},
        {dir / "root-link", dir / "machine-not", std::nullopt},
        {dir / "root-link", dir / "missing/../machine/Users", "/Users"},
        {dir / "root-link", dir / "root-link/../elsewhere", std::nullopt},
        {dir / "no-root", dir / "no-root/x", "/x"},
        {dir / "no-root", real / "x", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.root.string() + " " + r.real.string());
        EXPECT_EQ(pf::macPathUnderRoot(r.root, r.real), r.mac);
    }
}

class ResolveLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        // /Users/u/Pictures/photo.jpg, a Library folder and links of every kind.
        fs::create_directories(root_ / "Users/u/Pictures");
        fs::create_directories(root_ / "Library/Desktop");
        writeText(root_ / "Users/u/Pictures/photo.jpg", "jpg");
        link("Users/u/relative.jpg", "Pictures/photo.jpg");
        link("Users/u/absolute.jpg", "/Users/u/Pictures/photo.jpg");
        link("Users/u/pics", "Pictures");
        link("Users/u/abs-folder", "/Users/u/Pictures");
        link("Users/u/chain", "relative.jpg");
        link("Users/u/escape", "../../../../../../..");
        link("Users/u/escape-abs", "/../../etc");
        link("Users/u/to-root", "/");
        link("Users/u/dangling", "nowhere/file");
        link("Users/u/loop-a", "loop-b");
        link("Users/u/loop-b", "loop-a");
        link("Library/Desktop/current", "../../Users/u/pics/photo.jpg");
        link("Library/Desktop/pictures", "/Users/u/Pictures");
        link("Users/u/real-path", (root_ / "Users/u/Pictures").c_str());
    }
    void link(const char* at, const char* target) { fs::create_symlink(target, root_ / at); }
    const fs::path& root() const { return root_; }

  private:
    TempDir dir_{"files-links"};
    // The root as a real path: the temporary folder itself holds no links.
    fs::path root_ = dir_.path();
};

TEST_F(ResolveLinks, ResolvesEveryComponentUnderTheRoot) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"/", "/"},
        {"/Users/u/Pictures/photo.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/relative.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/absolute.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/pics/photo.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/abs-folder/photo.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/chain", "/Users/u/Pictures/photo.jpg"},
        {"/Library/Desktop/current", "/Users/u/Pictures/photo.jpg"},
        // A target written as a real path under the root names that place.
        {"/Users/u/real-path/photo.jpg", "/Users/u/Pictures/photo.jpg"},
        {"/Users/u/./pics/../pics/photo.jpg", "/Users/u/Pictures/photo.jpg"},
        // ".." after a link goes up from where the link leads.
        {"/Library/Desktop/pictures/../relative.jpg", "/Users/u/Pictures/photo.jpg"},
        // Links never lead above the root.
        {"/Users/u/escape", "/"},
        {"/Users/u/escape/Users", "/Users"},
        {"/Users/u/escape-abs", "/etc"},
        {"/Users/u/to-root/Library", "/Library"},
        {"/../../../Users", "/Users"},
        // Missing tails are kept as they are.
        {"/Users/u/missing", "/Users/u/missing"},
        {"/Users/u/pics/new/deeper", "/Users/u/Pictures/new/deeper"},
        {"/Users/u/dangling", "/Users/u/nowhere/file"},
        {"/Users/u/missing/../pics", "/Users/u/Pictures"},
        {"/Users/u/Pictures/photo.jpg/inside", "/Users/u/Pictures/photo.jpg/inside"},
        {"/Users/u/missing/x/../../relative.jpg", "/Users/u/Pictures/photo.jpg"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        auto resolved = pf::resolveLinks(root(), r.in);
        ASSERT_TRUE(succeeded(resolved));
        EXPECT_EQ(resolved->macPath, r.out);
        EXPECT_EQ(resolved->realPath, pf::realPathUnderRoot(root(), r.out));
    }
}

TEST_F(ResolveLinks, Failures) {
    for (const char* bad : {"", "relative", "Users/u"}) {
        auto r = pf::resolveLinks(root(), bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(isPosix(r.error(), EINVAL));
    }
    EXPECT_FALSE(pf::resolveLinks(root(), std::string("/a\0b", 4)).ok());

    auto loop = pf::resolveLinks(root(), "/Users/u/loop-a");
    ASSERT_FALSE(loop.ok());
    EXPECT_TRUE(isPosix(loop.error(), ELOOP));

    // A chain of exactly the allowed number of links resolves; one more fails.
    fs::create_directory(root() / "chain");
    writeText(root() / "chain/end", "x");
    fs::create_symlink("end", root() / "chain/l0");
    for (int i = 1; i < pf::kMaxLinkHops + 1; ++i)
        fs::create_symlink("l" + std::to_string(i - 1), root() / "chain" / ("l" + std::to_string(i)));
    auto longest = pf::resolveLinks(root(), "/chain/l" + std::to_string(pf::kMaxLinkHops - 1));
    ASSERT_TRUE(succeeded(longest));
    EXPECT_EQ(longest->macPath, "/chain/end");
    auto tooLong = pf::resolveLinks(root(), "/chain/l" + std::to_string(pf::kMaxLinkHops));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(isPosix(tooLong.error(), ELOOP));

    pf::ScopedRefusal refusal({.call = pf::Call::readLink, .error = EIO});
    auto refused = pf::resolveLinks(root(), "/Users/u/chain");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPosix(refused.error(), EIO));
}

// With the root named through a link, a target written as a real path under
// the root in either spelling, or through a link into the root, names that
// place, not a folder of the same name inside the machine.
TEST(ResolveLinksUnderALinkedRoot, RealPathTargetsInEitherSpelling) {
    TempDir dir("files-links");
    const fs::path real = dir / "machine";
    fs::create_directories(real / "Users/u/Pictures");
    writeText(real / "Users/u/Pictures/photo.jpg", "jpg");
    fs::create_symlink(real, dir / "root-link");
    fs::create_symlink(real / "Users", dir / "users-link");
    const fs::path root = dir / "root-link";
    for (const fs::path& target :
         {real / "Users/u/Pictures", root / "Users/u/Pictures", dir / "users-link/u/Pictures"}) {
        SCOPED_TRACE(target);
        fs::remove(real / "Users/u/pics");
        fs::create_symlink(target, real / "Users/u/pics");
        auto r = pf::resolveLinks(root, "/Users/u/pics/photo.jpg");
        ASSERT_TRUE(succeeded(r));
        EXPECT_EQ(r->macPath, "/Users/u/Pictures/photo.jpg");
        EXPECT_TRUE(fs::is_regular_file(r->realPath));
    }
}

TEST(ResolveLinksOnTheRealMachine, RootSlash) {
    TempDir dir("files-links");
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    auto r = pf::resolveLinks("/", (dir / "link/x").string());
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(r->macPath, (fs::canonical(dir.path()) / "real/x").string());
    EXPECT_EQ(r->realPath, fs::path(r->macPath));
}

} // namespace
