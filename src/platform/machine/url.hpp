#pragma once
// URLs as the system hands them around: a scheme, a host and a
// percent-decoded path. Only "file" URLs name a place in the file system; a
// folder's file URL has a path ending in "/".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat::machine {

// A URL as the container lookup reports it: only "file" URLs have a file
// system path. path is percent-decoded. A query or fragment is not kept.
struct Url {
    std::string scheme;
    std::string path;
    std::string host;
    bool isFile() const { return scheme == "file"; }
    // The path of a file URL with an empty or "localhost" host and an
    // absolute path, without a folder's trailing "/"; nothing otherwise.
    std::optional<std::filesystem::path> fileSystemPath() const;
    // Whether the path ends in "/" (a folder's URL).
    bool hasDirectoryPath() const { return !path.empty() && path.back() == '/'; }

    // The URL's text: "scheme://host" and the percent-encoded path for a file
    // URL or one with a host ("file:///tmp/a%20b/"), "scheme:" and the path
    // otherwise, the bare path without a scheme. Path characters that stay
    // literal: letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/";
    // every other byte (UTF-8 of non-ASCII included) becomes "%XX" in upper
    // case.
    std::string absoluteString() const;

    // The last component of the path, a trailing "/" ignored; "/" for the
    // path "/", empty for an empty path.
    std::string lastPathComponent() const;
    // The last component's extension: the text after its last "." when that
    // is not its first character; empty otherwise.
    std::string pathExtension() const;

    // The path with component added after a "/"; a folder's URL when
    // isDirectory.
    Url appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    // The path without its last component, as a folder's URL ("/a/b" and
    // "/a/b/" give "/a/"); "/" stays "/".
    Url deletingLastPathComponent() const;
    // The last component with "." and extension added, trailing "/" kept.
    Url appendingPathExtension(std::string_view extension) const;
    // The last component without its extension and its ".", trailing "/"
    // kept ("Sample.SAVER/" gives "Sample/").
    Url deletingPathExtension() const;
    // "." and ".." of an absolute path resolved by text, a trailing "/" kept.
    Url standardized() const;

    // Splits URL text into scheme, host and path ("scheme://host/path" or
    // "scheme:path"); text without a scheme keeps an empty scheme. A path with
    // a broken percent escape is left empty.
    static Url parse(std::string_view text);
    // The file URL of a path; a folder's URL (path ending in "/") when
    // isDirectory or when p already ends in "/".
    static Url fromFileSystemPath(const std::filesystem::path& p, bool isDirectory = false);

    friend bool operator==(const Url&, const Url&) = default;
};

// Percent-encodes a URL path as absoluteString() does.
std::string percentEncodePath(std::string_view path);

} // namespace plat::machine
