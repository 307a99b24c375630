/*
 * Builds and inspects Error chains. Each Error holds its cause through a shared_ptr to a const
 * Error, so copies share the chain, and withUnderlying and withFilePath return changed copies.
 * fileError maps an errno to a Cocoa code and a Foundation-style sentence, keeps the POSIX error
 * underneath, and names the file by the macOS path that macPathOfRealPath derives from
 * MACHINE_ROOT. fileErrorNaming renames the file in an existing sentence, relying on fileSubject
 * producing the same head that the description starts with.
 */
#include "platform/core/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files/paths.hpp"

namespace plat {

Error::Error(std::string d, std::int64_t c, std::string desc, std::shared_ptr<const Error> u)
    : domain(std::move(d)), code(c), description(std::move(desc)), underlying(std::move(u)) {}

Error Error::withUnderlying(Error inner) const {
    Error copy = *this;
    // Replaces any existing cause; it does not append. Whatever chain inner already carries stays
    // beneath it.
    copy.underlying = std::make_shared<const Error>(std::move(inner));
    return copy;
}

Error Error::withFilePath(std::string path) const {
    Error copy = *this;
    copy.filePath = std::move(path);
    return copy;
}

Error Error::posix(int err, std::string desc) {
    // An empty description takes the system's text for err.
    if (desc.empty()) {
        char buf[256];
        desc = ::strerror_r(err, buf, sizeof buf);
    }
    return Error(std::string(kPosixErrorDomain), err, std::move(desc));
}

const Error& Error::root() const {
    const Error* e = this;
    // Follows underlying links to the error that has none, which is this error if it has no cause.
    while (e->underlying)
        e = e->underlying.get();
    return *e;
}

std::string Error::debugDescription() const {
    std::string out;
    // Links each error to its cause with " <- ", outermost first, for example "NSCocoaErrorDomain
    // 260: The file … [/x/a] <- NSPOSIXErrorDomain 2: <system text>".
    for (const Error* e = this; e; e = e->underlying.get()) {
        if (!out.empty()) out += " <- ";
        out += e->domain + " " + std::to_string(e->code);
        if (!e->description.empty()) out += ": " + e->description;
        if (e->filePath) out += " [" + *e->filePath + "]";
    }
    return out;
}

bool operator==(const Error& a, const Error& b) {
    if (a.domain != b.domain || a.code != b.code || a.description != b.description ||
        a.filePath != b.filePath)
        return false;
    // When either side lacks a cause, they are equal only if both lack one. Otherwise the causes
    // are compared recursively.
    if (!a.underlying || !b.underlying) return !a.underlying && !b.underlying;
    return *a.underlying == *b.underlying;
}

namespace {

std::string systemText(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

// The file's name as a sentence gives it: the path's last component,
// trailing separators dropped.
std::string fileNameOf(std::string_view path) {
    // Trailing slashes are removed, but a lone "/" is kept. "/a/b/" gives "b", "a" gives "a", and
    // "/" gives an empty name, which fileSubject renders as "The file".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The head of a file error's sentence (empty name: no name).
std::string fileSubject(std::string_view name) {
    return name.empty() ? std::string("The file") : "The file “" + std::string(name) + "”";
}

// The path a file error names: the macOS path of path; none for no path.
std::optional<std::string> namedPath(std::string_view path) {
    // An empty path means no file, so the error gets no file path and its sentence names no file.
    if (path.empty()) return std::nullopt;
    return macPathOfRealPath(path);
}

} // namespace

std::string macPathOfRealPath(std::string_view text) {
    const char* variable = std::getenv("MACHINE_ROOT");
    // Only absolute paths are translated, and only when MACHINE_ROOT is set and nonempty. Any path
    // that files::macPathUnderRoot does not map is returned as given.
    if (!variable || !*variable || text.empty() || text.front() != '/') return std::string(text);
    if (auto under = files::macPathUnderRoot(variable, text)) return *under;
    return std::string(text);
}

std::string fileErrorDescription(int err, FileOperation operation, std::string_view name,
                                 std::string_view reason) {
    const std::string file = fileSubject(name);
    const bool read = operation == FileOperation::read;
    // For ENOENT, EACCES and EPERM the wording depends on whether the operation is a read, and
    // FileOperation::other takes the write wording. ENOSPC and EEXIST always take the save
    // wording.
    switch (err) {
    case ENOENT:
        return read ? file + " couldn’t be opened because there is no such file." : file + " doesn’t exist.";
    case EACCES:
    case EPERM:
        return read ? file + " couldn’t be opened because you don’t have permission to view it."
                    : file + " couldn’t be saved because you don’t have permission.";
    case ENOSPC:
        return file + " couldn’t be saved because there isn’t enough space.";
    case EEXIST:
        return file + " couldn’t be saved because a file with the same name already exists.";
    default:
        // A reason the caller gives takes precedence over the system's text, and the sentence ends
        // with a period.
        return file + (read ? " couldn’t be opened: " : " couldn’t be saved: ") +
               (reason.empty() ? systemText(err) : std::string(reason)) + ".";
    }
}

Error fileError(int err, FileOperation operation, std::string_view path, std::string_view reason) {
    // -1 marks an errno with no Cocoa code. Such an errno stays a POSIX error whose description is
    // the sentence.
    std::int64_t code = -1;
    const bool read = operation == FileOperation::read;
    switch (err) {
    case ENOENT:
        code = read ? cocoa::kFileReadNoSuchFile : cocoa::kFileNoSuchFile;
        break;
    case EACCES:
    case EPERM:
        code = read ? cocoa::kFileReadNoPermission : cocoa::kFileWriteNoPermission;
        break;
    case ENOSPC:
        code = cocoa::kFileWriteOutOfSpace;
        break;
    case EEXIST:
        code = cocoa::kFileWriteFileExists;
        break;
    default:
        break;
    }
    std::optional<std::string> macPath = namedPath(path);
    const std::string description =
        fileErrorDescription(err, operation, macPath ? fileNameOf(*macPath) : std::string(), reason);
    Error error =
        code < 0 ? Error::posix(err, description)
                 : Error(std::string(kCocoaErrorDomain), code, description).withUnderlying(Error::posix(err));
    error.filePath = std::move(macPath);
    return error;
}

Error fileFormatError(std::string_view path, Error detail) {
    Error error = Error(std::string(kCocoaErrorDomain), cocoa::kPropertyListReadCorrupt,
                        "The data couldn’t be read because it isn’t in the correct format.")
                      .withUnderlying(std::move(detail));
    error.filePath = namedPath(path);
    return error;
}

Error fileErrorNaming(const Error& error, std::string_view path) {
    // Only an error that already names a file is renamed, and an empty path leaves the error
    // unchanged.
    if (!error.filePath || path.empty()) return error;
    Error named = error;
    named.filePath = namedPath(path);
    const std::string before = fileSubject(fileNameOf(*error.filePath));
    // Only the leading "The file “name”" head is swapped. A description that starts differently
    // keeps its wording, though its file path still changes.
    if (named.description.starts_with(before))
        named.description.replace(0, before.size(), fileSubject(fileNameOf(*named.filePath)));
    return named;
}

} // namespace plat
