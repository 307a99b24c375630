#pragma once
// Fields of /proc/<pid>/stat, shared by the scan and the spawner.

#include <optional>
#include <string_view>

namespace plat::process::detail {

// Field n (1-based, n >= 3) of a /proc/<pid>/stat line; nothing when the
// line has fewer fields.
std::optional<std::string_view> statField(std::string_view line, int field);

// Field 26: the start of the program's code; 1 for a reader without the
// right to look into the process.
inline constexpr int kCodeStartField = 26;
// Field 51: the end of the environment in the process's memory; 0 until
// execve() has laid out the new program's arguments and environment.
inline constexpr int kEnvironmentEndField = 51;

} // namespace plat::process::detail
