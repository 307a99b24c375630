#pragma once
// URLs as the system hands them around: a scheme, a host and a
// percent-decoded path. Only "file" URLs name a place in the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat::machine {

// A URL as the container lookup reports it: only "file" URLs have a file
// system path. path is percent-decoded.
struct Url {
    std::string scheme;
    std::string path;
    std::string host;
    bool isFile() const { return scheme == "file"; }
    // The path of a file URL with an empty or "localhost" host and an
    // absolute path; nothing otherwise.
    std::optional<std::filesystem::path> fileSystemPath() const;

    // Splits URL text into scheme, host and path ("scheme://host/path" or
    // "scheme:path"); text without a scheme keeps an empty scheme. A path with
    // a broken percent escape is left empty.
    static Url parse(std::string_view text);
    static Url fromFileSystemPath(const std::filesystem::path& p) { return Url{"file", p.string(), {}}; }
};

} // namespace plat::machine
