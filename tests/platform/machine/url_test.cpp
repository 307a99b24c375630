#include "platform/machine/url.hpp"

#include <gtest/gtest.h>

namespace {

using plat::machine::Url;

TEST(FileUrl, TextIsPercentEncodedAsFoundationDoes) {
    struct Row {
        const char* path;
        bool folder;
        const char* text;
    } rows[] = {
        {"/", true, "file:///"},
        {"/tmp/a b", false, "file:///tmp/a%20b"},
        {"/tmp/a b", true, "file:///tmp/a%20b/"},
        {"/tmp/folder/", false, "file:///tmp/folder/"},
        {"/100%/x", false, "file:///100%25/x"},
        {"/a#b?c", false, "file:///a%23b%3Fc"},
        {"/caf\xC3\xA9/\xE5\xA3\x81\xE7\xBA\xB8.heic", false, "file:///caf%C3%A9/%E5%A3%81%E7%BA%B8.heic"},
        {"/keep-._~!$&'()*+,;=:@/x", false, "file:///keep-._~!$&'()*+,;=:@/x"},
        {"/q\"<>[]{}|\\^`", false, "file:///q%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60"},
        {"/tab\tnl\n", false, "file:///tab%09nl%0A"},
        {"/Library/Screen Savers/My Saver.saver", true, "file:///Library/Screen%20Savers/My%20Saver.saver/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const Url url = Url::fromFileSystemPath(r.path, r.folder);
        EXPECT_EQ(url.absoluteString(), r.text);
        // And back.
        const Url parsed = Url::parse(r.text);
        EXPECT_EQ(parsed, url);
        EXPECT_EQ(parsed.hasDirectoryPath(), std::string_view(r.text).ends_with("/"));
    }
}

TEST(Url, TextOfOtherUrls) {
    EXPECT_EQ(Url::parse("https://example.com/a%20b").absoluteString(), "https://example.com/a%20b");
    EXPECT_EQ(Url::parse("mailto:x@y").absoluteString(), "mailto:x@y");
    EXPECT_EQ(Url::parse("relative/p q").absoluteString(), "relative/p%20q");
    EXPECT_EQ(Url::parse("file://localhost/x").absoluteString(), "file://localhost/x");
    // Query and fragment are not kept.
    EXPECT_EQ(Url::parse("file:///a?b#c").absoluteString(), "file:///a");
}

TEST(Url, FileSystemPathDropsAFoldersSlash) {
    struct Row {
        const char* text;
        const char* path; // nullptr: none
    } rows[] = {
        {"file:///tmp/x/", "/tmp/x"}, {"file:///tmp/x//", "/tmp/x"}, {"file:///", "/"},
        {"file:///a%20b", "/a b"},    {"file:///%2F", "/"},          {"file:///a%00", nullptr},
        {"file:///a%2", nullptr},     {"http:///x", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto path = Url::parse(r.text).fileSystemPath();
        if (r.path) {
            ASSERT_TRUE(path);
            EXPECT_EQ(*path, std::filesystem::path(r.path));
        } else {
            EXPECT_FALSE(path);
        }
    }
}

TEST(Url, ComponentsAndExtensions) {
    struct Row {
        const char* path;
        const char* last;
        const char* extension;
        const char* withoutExtension;
        const char* parent;
    } rows[] = {
        {"/a/b.txt", "b.txt", "txt", "/a/b", "/a/"},
        {"/Library/Screen Savers/Sample.SAVER/", "Sample.SAVER", "SAVER", "/Library/Screen Savers/Sample/",
         "/Library/Screen Savers/"},
        {"/a/archive.tar.gz", "archive.tar.gz", "gz", "/a/archive.tar", "/a/"},
        {"/a/.hidden", ".hidden", "", "/a/.hidden", "/a/"},
        {"/a/Photo", "Photo", "", "/a/Photo", "/a/"},
        {"/a/trailing.", "trailing.", "", "/a/trailing", "/a/"},
        {"/top", "top", "", "/top", "/"},
        {"/", "/", "", "/", "/"},
        {"", "", "", "", ""},
        {"/a b/c d.heic", "c d.heic", "heic", "/a b/c d", "/a b/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const Url url{"file", r.path, {}};
        EXPECT_EQ(url.lastPathComponent(), r.last);
        EXPECT_EQ(url.pathExtension(), r.extension);
        EXPECT_EQ(url.deletingPathExtension().path, r.withoutExtension);
        EXPECT_EQ(url.deletingLastPathComponent().path, r.parent);
    }
}

TEST(Url, BuildingPaths) {
    const Url folder = Url::fromFileSystemPath("/Users/u/Library", true);
    EXPECT_EQ(folder.appendingPathComponent("Screen Savers", true).absoluteString(),
              "file:///Users/u/Library/Screen%20Savers/");
    EXPECT_EQ(folder.appendingPathComponent("x.plist").path, "/Users/u/Library/x.plist");
    EXPECT_EQ(Url::fromFileSystemPath("/a").appendingPathComponent("b").path, "/a/b");
    const Url index = Url::fromFileSystemPath("/s/Index.plist");
    EXPECT_EQ(index.appendingPathExtension("backup").path, "/s/Index.plist.backup");
    EXPECT_EQ(Url::fromFileSystemPath("/s/Thing", true).appendingPathExtension("saver").path,
              "/s/Thing.saver/");
    // The scheme and host stay.
    const Url remote = Url::parse("https://h/a/b.png");
    EXPECT_EQ(remote.deletingPathExtension().absoluteString(), "https://h/a/b");
}

TEST(Url, StandardizedByText) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"file:///a/./b/../c", "file:///a/c"}, {"file:///a/./b/../c/", "file:///a/c/"},
        {"file:///../x", "file:///x"},         {"file:///a/..", "file:///"},
        {"file:///a/../", "file:///"},         {"file:///a//b/", "file:///a/b/"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Url::parse(r.in).standardized().absoluteString(), r.out) << r.in;
    // A relative path is left alone.
    EXPECT_EQ(Url::parse("a/../b").standardized().path, "a/../b");
}

} // namespace
