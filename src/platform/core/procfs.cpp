#include "platform/core/procfs.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plat::procfs {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

ssize_t readRetrying(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

} // namespace

Error gone() {
    return Error::posix(ESRCH);
}

Error error(int err) {
    return (err == ENOENT || err == ESRCH) ? gone() : Error::posix(err);
}

Result<UniqueFd> openProcessDirectory(pid_t pid) {
    if (pid <= 0) return gone();
    const std::string path = "/proc/" + std::to_string(pid);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return error(errno);
    return dir;
}

Result<std::string> readFile(int dir, const char* name, std::size_t maxBytes, bool* truncated) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return error(errno);
    std::string text;
    if (truncated) *truncated = false;
    for (;;) {
        const std::size_t want = std::min(kReadChunk, maxBytes - text.size());
        if (want == 0) {
            char probe;
            const ssize_t more = readRetrying(fd.get(), &probe, 1);
            if (more < 0) return error(errno);
            if (truncated)
                *truncated = more > 0;
            else if (more > 0)
                return Error::posix(EFBIG);
            return text;
        }
        const std::size_t old = text.size();
        text.resize(old + want);
        const ssize_t got = readRetrying(fd.get(), text.data() + old, want);
        if (got < 0) return error(errno);
        text.resize(old + static_cast<std::size_t>(got));
        if (got == 0) return text;
    }
}

std::optional<std::string_view> statField(std::string_view line, int field) {
    const auto close = line.rfind(')');
    if (field < 3 || close == std::string_view::npos) return std::nullopt;
    line.remove_prefix(close + 1);
    for (int n = 3;; ++n) {
        const auto start = line.find_first_not_of(" \n");
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        const auto end = std::min(line.find_first_of(" \n"), line.size());
        if (n == field) return line.substr(0, end);
        line.remove_prefix(end);
    }
}

bool statusIds(std::string_view status, std::string_view key, std::uint32_t& real, std::uint32_t& effective) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        const auto end = std::min(status.find('\n', pos), status.size());
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        std::uint32_t values[2] = {};
        for (auto& value : values) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return false;
            line.remove_prefix(start);
            const auto stop = std::min(line.find_first_of(" \t"), line.size());
            if (!parseDecimal(line.substr(0, stop), value)) return false;
            line.remove_prefix(stop);
        }
        real = values[0];
        effective = values[1];
        return true;
    }
    return false;
}

} // namespace plat::procfs
