#pragma once
// The data socket's place and the freshness of a frame packet.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::wallpaper_ipc {

inline constexpr std::string_view APP_GROUP = "ZQ8R2MV6KT.com.orelin.Cantovela";
inline constexpr std::string_view SOCKET_RELATIVE_PATH = "ipc/d.sock";
// Longest path that fits, with its NUL, in a Unix socket address.
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = plat::net::kMaxPathBytes;

inline constexpr std::string_view ERROR_DOMAIN = "CantovelaWallpaperIPC";
enum class SocketPathError : std::int64_t {
    container_unavailable = 1,
    no_filesystem_path = 2,
    path_too_long = 3,
};

// The app-group container's folder; fails with container_unavailable or
// no_filesystem_path.
plat::Result<std::filesystem::path> container_directory();

// The app-group container joined with "ipc/d.sock", at most 103 bytes.
plat::Result<std::filesystem::path> socket_path();

// True when the packet's timestamp (offset 16) is not later than `now_ns`
// (wall-clock nanoseconds since 1970) and at most 750 ms older. Fewer than
// 24 bytes are never fresh.
bool packet_is_fresh(std::span<const std::uint8_t> packet, std::int64_t now_ns);
bool packet_is_fresh(std::span<const std::uint8_t> packet, const plat::Clock& clock);

} // namespace cantovela::wallpaper_ipc
