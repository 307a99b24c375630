#pragma once
// Reading /proc/<pid>. Files are read through one descriptor of the process
// folder, which stays bound to that process even if it exits and its pid is
// reused: the reads then fail instead of describing another process. A file
// that cannot be reached means the process is gone (POSIX ESRCH).

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::procfs {

// /proc/<pid>/stat is one short line; status is about 1.5 KiB.
inline constexpr std::size_t kMaxStatBytes = 4096;
inline constexpr std::size_t kMaxStatusBytes = 64 * 1024;

// Stat fields (1-based).
inline constexpr int kStateField = 3;
inline constexpr int kSessionField = 6;
inline constexpr int kStartTimeField = 22;
// The start of the program's code; 1 for a reader without the right to look
// into the process.
inline constexpr int kCodeStartField = 26;
// The end of the environment in the process's memory; 0 until execve() has
// laid out the new program's arguments and environment.
inline constexpr int kEnvironmentEndField = 51;

// POSIX ESRCH.
Error gone();
// ESRCH for ENOENT and ESRCH, the POSIX error otherwise.
Error error(int err);

// /proc/<pid> (ESRCH for a pid <= 0).
Result<UniqueFd> openProcessDirectory(pid_t pid);

// Reads the file `name` of an open process folder, at most maxBytes. More
// data fails with EFBIG, or, when truncated is given, sets it instead.
Result<std::string> readFile(int dir, const char* name, std::size_t maxBytes, bool* truncated = nullptr);

// Field n (1-based, n >= 3) of a stat line; nothing when the line has fewer
// fields. The command name in field 2 may hold spaces and parentheses, so
// fields are counted after its last ')'.
std::optional<std::string_view> statField(std::string_view line, int field);

// The real and effective ids of the "Uid:" or "Gid:" line of status text
// ("Uid:\treal\teffective\tsaved\tfs").
bool statusIds(std::string_view status, std::string_view key, std::uint32_t& real, std::uint32_t& effective);

// A whole decimal text.
template <class T> bool parseDecimal(std::string_view text, T& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

} // namespace plat::procfs
