#include "platform/core/error.hpp"

#include <cerrno>
#include <cstring>

namespace plat {

Error::Error(std::string d, std::int64_t c, std::string desc, std::shared_ptr<const Error> u)
    : domain(std::move(d)), code(c), description(std::move(desc)), underlying(std::move(u)) {}

Error Error::withUnderlying(Error inner) const {
    Error copy = *this;
    copy.underlying = std::make_shared<const Error>(std::move(inner));
    return copy;
}

Error Error::withFilePath(std::string path) const {
    Error copy = *this;
    copy.filePath = std::move(path);
    return copy;
}

Error Error::posix(int err, std::string desc) {
    if (desc.empty()) {
        char buf[256];
        desc = ::strerror_r(err, buf, sizeof buf);
    }
    return Error(std::string(kPosixErrorDomain), err, std::move(desc));
}

const Error& Error::root() const {
    const Error* e = this;
    while (e->underlying) e = e->underlying.get();
    return *e;
}

std::string Error::debugDescription() const {
    std::string out;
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
    if (!a.underlying || !b.underlying) return !a.underlying && !b.underlying;
    return *a.underlying == *b.underlying;
}

Error fileError(int err, FileOperation operation, std::string description) {
    std::int64_t code = -1;
    const bool read = operation == FileOperation::read;
    switch (err) {
    case ENOENT: code = read ? cocoa::kFileReadNoSuchFile : cocoa::kFileNoSuchFile; break;
    case EACCES:
    case EPERM: code = read ? cocoa::kFileReadNoPermission : cocoa::kFileWriteNoPermission; break;
    case ENOSPC: code = cocoa::kFileWriteOutOfSpace; break;
    case EEXIST: code = cocoa::kFileWriteFileExists; break;
    default: return Error::posix(err, std::move(description));
    }
    Error posixError = Error::posix(err);
    if (description.empty()) description = posixError.description;
    return Error(std::string(kCocoaErrorDomain), code, std::move(description))
        .withUnderlying(std::move(posixError));
}

} // namespace plat
