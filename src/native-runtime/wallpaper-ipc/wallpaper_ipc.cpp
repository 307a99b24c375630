#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"

#include <string>

#include "platform/core/byte_order.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::wallpaper_ipc {
namespace {

plat::Error socket_path_error(SocketPathError code, std::string description) {
    return plat::Error(std::string(ERROR_DOMAIN), static_cast<std::int64_t>(code), std::move(description));
}

} // namespace

plat::Result<std::filesystem::path> container_directory() {
    const std::optional<plat::machine::Url> container = plat::machine::appGroupContainerUrl(APP_GROUP);
    if (!container)
        return socket_path_error(SocketPathError::container_unavailable, "App Group container unavailable");
    std::optional<std::filesystem::path> directory = container->fileSystemPath();
    if (!directory)
        return socket_path_error(SocketPathError::no_filesystem_path, "App Group has no filesystem path");
    return std::move(*directory);
}

plat::Result<std::filesystem::path> socket_path() {
    const plat::Result<std::filesystem::path> directory = container_directory();
    if (!directory) return directory.error();
    std::filesystem::path joined = *directory / SOCKET_RELATIVE_PATH;
    if (joined.native().size() > MAX_SOCKET_PATH_BYTES)
        return socket_path_error(SocketPathError::path_too_long, "Wallpaper socket path exceeds 103 bytes");
    return joined;
}

bool packet_is_fresh(std::span<const std::uint8_t> packet, std::int64_t now_ns) {
    using wallpaper_wire::PACKET_TIMESTAMP_OFFSET;
    if (packet.size() < PACKET_TIMESTAMP_OFFSET + 8 || now_ns < 0) return false;
    const std::uint64_t stamp = plat::loadLittleEndian64(packet.data() + PACKET_TIMESTAMP_OFFSET);
    const auto now = static_cast<std::uint64_t>(now_ns);
    return stamp <= now && now - stamp <= static_cast<std::uint64_t>(wallpaper_wire::FRESHNESS_WINDOW_NS);
}

bool packet_is_fresh(std::span<const std::uint8_t> packet, const plat::Clock& clock) {
    return packet_is_fresh(packet, clock.wallNanoseconds());
}

} // namespace cantovela::wallpaper_ipc
