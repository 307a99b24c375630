#pragma once
// The readiness probe: the extension's running renderer processes, found
// by their code signature and bundle, and the main application's readiness
// answer over the control socket, combined into one result word.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host-tool/commands/host_values.hpp"

// Exported by the program (dynamic symbols): 1 yes, 0 no.
extern "C" {
// The process runs code signed by our team with the extension's identifier.
std::int32_t tg_wallpaper_process_is_renderer(std::int32_t pid) noexcept;
// As above, pinned to the process instance of a 32-byte audit token whose
// pid word equals pid; 0 for a null token.
std::int32_t tg_wallpaper_renderer_matches(std::int32_t pid, const std::uint8_t* token) noexcept;
}

namespace cantovela::host_tool {

// The probe's result words.
namespace readiness_word {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view processMissing = "process_missing";
inline constexpr std::string_view identityUnavailable = "identity_unavailable";
inline constexpr std::string_view ipcConnection = "ipc_connection";
inline constexpr std::string_view ipcHandshake = "ipc_handshake";
inline constexpr std::string_view invalidDisplay = "invalid_display";
inline constexpr std::string_view readinessQuery = "readiness_query";
inline constexpr std::string_view invalidReadinessReply = "invalid_readiness_reply";
inline constexpr std::string_view renderSurfacesPending = "render_surfaces_pending";
inline constexpr std::string_view rendererIdentityMismatch = "renderer_identity_mismatch";
} // namespace readiness_word

// The key of the extension's Info.plist naming the renderer build.
inline constexpr std::string_view kRendererGenerationKey = "CantovelaRendererGeneration";
// The extension's Info.plist is read up to this size.
inline constexpr std::size_t kMaxRendererInfoPlistBytes = 1 << 20;
// The most tokens a readiness reply carries.
inline constexpr std::size_t kMaxReadinessTokens = 16;

struct RendererProcess {
    std::filesystem::path bundleURL; // the .appex folder, links resolved
    pid_t pid = 0;
    friend bool operator==(const RendererProcess&, const RendererProcess&) = default;
};

using AuditTokenBytes = std::array<std::uint8_t, 32>;

struct ReadinessReply {
    bool ready = false;
    std::vector<AuditTokenBytes> tokens;
    friend bool operator==(const ReadinessReply&, const ReadinessReply&) = default;
};

// This machine's processes of our effective user that run a signed
// extension executable (".../<x>.appex/Contents/MacOS/CantovelaWallpaperExtension",
// also after that file was replaced on disk), in pid order.
std::vector<RendererProcess> runningRendererProcesses();
// The .appex folder an extension executable lies in (links resolved), or
// nothing when the path does not have that shape.
std::optional<std::filesystem::path> rendererBundleURL(const std::filesystem::path& executable);
// "CantovelaRendererGeneration" of <bundle>/Contents/Info.plist when it is a
// non-empty string; nothing for any failure.
std::optional<std::string> rendererGeneration(const std::filesystem::path& extensionURL);
// (ready, tokens) of a kind 7 payload; nothing when it is malformed.
std::optional<ReadinessReply> parseReadinessReply(std::span<const std::uint8_t> payload);
// True when the list is not empty and every URL is present and names the
// bundle (both with links resolved).
bool renderersMatchBundle(const std::vector<std::optional<std::filesystem::path>>& urls,
                          const std::filesystem::path& bundle);
// renderersMatchBundle() of the URLs, and no pid among the previous ones.
bool renderersAreFreshBundled(
    const std::vector<std::pair<std::optional<std::filesystem::path>, pid_t>>& renderers,
    const std::filesystem::path& bundle, const std::set<pid_t>& previousPIDs);
bool renderersAreFreshBundled(const std::vector<RendererProcess>& renderers,
                              const std::filesystem::path& bundle, const std::set<pid_t>& previousPIDs);

struct ReadinessProbeOptions {
    // Checks the control socket's server (0 accepts and writes its 32-byte
    // audit token). Null: the server must be the main application.
    std::function<std::int32_t(int socket, std::uint8_t* token)> peerCheck;
};

// One probe. displays: the display keys to ask about, or nothing for the
// screens whose desktop uses the extension (values.wallpaperStore).
// revision: nothing sends the query without it (kind 6). notBefore: seconds
// since 1970. The extension bundle is values.bundledExtensionURL. Never
// fails otherwise: every failure is one of the readiness_word values.
std::string queryRendererReadiness(const HostToolValues& values,
                                   const std::vector<RendererProcess>& renderers,
                                   const std::optional<std::set<std::string>>& displays,
                                   std::optional<std::uint64_t> revision, double notBefore);
std::string queryRendererReadiness(const HostToolValues& values,
                                   const std::vector<RendererProcess>& renderers,
                                   const std::optional<std::set<std::string>>& displays,
                                   std::optional<std::uint64_t> revision, double notBefore,
                                   const ReadinessProbeOptions& options);

} // namespace cantovela::host_tool
