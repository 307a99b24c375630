#pragma once
// Error values in the shape the system reports them: a domain, a code, a
// human description, an optional chain of underlying errors and an optional
// path of the file concerned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";

// Cocoa file error codes the errno mapping produces.
namespace cocoa {
inline constexpr std::int64_t kFileNoSuchFile = 4;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadCorruptFile = 259;
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileWriteNoPermission = 513;
inline constexpr std::int64_t kFileWriteFileExists = 516;
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;
// Content that is not a property list (or not in the expected format).
inline constexpr std::int64_t kPropertyListReadCorrupt = 3840;
} // namespace cocoa

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    std::shared_ptr<const Error> underlying;
    // The file the error is about, where one was named (the system's file
    // path key); absent for most errors.
    std::optional<std::string> filePath;

    Error() = default;
    Error(std::string domain, std::int64_t code, std::string description = {},
          std::shared_ptr<const Error> underlying = nullptr);

    Error withUnderlying(Error inner) const;
    Error withFilePath(std::string path) const;

    // The error in the POSIX domain with the system's text for the number.
    static Error posix(int err, std::string description = {});

    bool is(std::string_view d, std::int64_t c) const { return domain == d && code == c; }
    // Innermost error of the chain (this one when there is no underlying error).
    const Error& root() const;
    // "domain code: description" for this error and each underlying one,
    // each followed by " [path]" when it names a file.
    std::string debugDescription() const;

    // Domain, code, description and file path equal, down the whole chain.
    friend bool operator==(const Error& a, const Error& b);
};

// Which side of a file operation failed; the Cocoa codes differ for reads.
enum class FileOperation { read, write, other };

// Maps an errno from a file operation onto the Cocoa file error it reports:
//   ENOENT        -> 260 on read, 4 otherwise
//   EACCES, EPERM -> 257 on read, 513 otherwise
//   ENOSPC        -> 640
//   EEXIST        -> 516
// Mapped errors carry the POSIX error underneath. Any other errno stays a
// POSIX error.
//
// path names the file (a real path or a macOS path; empty when there is
// none). A real path under the machine root counts as the macOS path it
// stands for. The error's file path is that macOS path, and its
// description is one sentence in Foundation's words naming the file by its
// name and giving the reason once:
//   "The file “Info.plist” couldn’t be opened because there is no such file."
// An errno outside the mapping gives its reason after the sentence's head,
// the system's text unless reason is given:
//   "The file “a” couldn’t be opened: Not a directory."
Error fileError(int err, FileOperation operation, std::string_view path = {}, std::string_view reason = {});

// The error of the file at path (its file path as fileError names it) whose
// content is not in its format, such as a property list that does not
// parse: Cocoa 3840 in Foundation's words,
//   "The data couldn’t be read because it isn’t in the correct format."
// and detail (the parser's own error) underneath.
Error fileFormatError(std::string_view path, Error detail);

// error, which a read of a link's target gave, as the error of the file
// asked for at path (the link; named as fileError names it): its file path
// and the name in its sentence become path's, the rest stays. An error
// that names no file is returned as it is.
Error fileErrorNaming(const Error& error, std::string_view path);

// The reason fileError gives for an item that is not a regular file.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// The description fileError gives for the errno, operation and file name
// (empty: no name).
std::string fileErrorDescription(int err, FileOperation operation, std::string_view name,
                                 std::string_view reason = {});

// The macOS path a real path stands for when it lies under the machine root
// (MACHINE_ROOT, or the place its links lead to); the path as given
// otherwise.
std::string macPathOfRealPath(std::string_view path);

} // namespace plat
