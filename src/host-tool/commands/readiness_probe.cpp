/*
 * Finds the running wallpaper renderers and asks them over the control socket whether their render
 * surfaces are ready. runningRendererProcesses filters the process list by executable name, owner,
 * bundle path shape and then signing identity, which is the costliest check.
 * queryRendererReadiness reads the renderer generation from the bundled extension's Info.plist and
 * builds the identity bytes from it. It then connects and does the handshake in the app group
 * container, sends the not-before time, the optional revision and the display ids, and checks that
 * the reply's audit tokens match the same renderer processes one to one. The two C functions
 * expose the signing checks to code outside this namespace.
 */
#include "host-tool/commands/readiness_probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "common/control/control_frame.hpp"
#include "common/control/wallpaper_control_socket.hpp"
#include "host-tool/commands/display_keys.hpp"
#include "host-tool/commands/refresh_targets.hpp"
#include "native-runtime/peer-identity/peer_identity.hpp"
#include "platform/core/byte_order.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/process/process.hpp"

namespace {

// The extension's signing identifier, NUL-terminated for the check.
const std::string& extensionIdentifier() {
    // Built once on first use and kept, so each c_str() passed to the check points at the same
    // buffer.
    static const std::string identifier(cantovela::build::EXTENSION_ID);
    return identifier;
}

// Byte offset of the pid word in an audit token.
constexpr std::size_t kTokenPidOffset = 20;

} // namespace

extern "C" std::int32_t tg_wallpaper_process_is_renderer(std::int32_t pid) noexcept {
    // Returns 1 only when the signing check for the pid returns 0, and 0 for every other result.
    return check_signing_identity(pid, nullptr, extensionIdentifier().c_str()) == 0 ? 1 : 0;
}

extern "C" std::int32_t tg_wallpaper_renderer_matches(std::int32_t pid, const std::uint8_t* token) noexcept {
    if (!token) return 0;
    // The pid word stored in the token must equal the given pid before the signature is checked,
    // so a token issued for another process fails without a signature check.
    if (static_cast<std::int32_t>(plat::loadLittleEndian32(token + kTokenPidOffset)) != pid) return 0;
    return check_signing_identity(pid, token, extensionIdentifier().c_str()) == 0 ? 1 : 0;
}

namespace cantovela::host_tool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensionExecutableName = "CantovelaWallpaperExtension";
constexpr std::size_t kReplyHeaderSize = 3;
constexpr std::size_t kTokenSize = std::tuple_size_v<AuditTokenBytes>;

// Absolute, ".." and "." resolved by text, links resolved where the path
// exists, no trailing separator.
fs::path normalisedBundle(const fs::path& url) {
    // Each step that reports an error falls back to the previous form, so some path is always
    // returned: the given path when it cannot be made absolute, and the path tidied only by text
    // when it cannot be resolved.
    std::error_code ec;
    fs::path absolute = fs::absolute(url, ec);
    if (ec) absolute = url;
    fs::path resolved = fs::weakly_canonical(absolute.lexically_normal(), ec);
    if (ec) resolved = absolute.lexically_normal();
    // Removes a trailing separator, so /a/x.appex/ and /a/x.appex compare equal. The root path is
    // left unchanged.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool allMatchBundle(const std::vector<std::optional<fs::path>>& urls, const fs::path& bundle) {
    // An empty list never matches, so having no renderers cannot count as all of them being in the
    // bundle.
    if (urls.empty()) return false;
    const fs::path expected = normalisedBundle(bundle);
    return std::all_of(urls.begin(), urls.end(),
                       [&](const auto& url) { return url && normalisedBundle(*url) == expected; });
}

// notBefore in nanoseconds: negative (and NaN) as 0, truncated, at most the
// largest unsigned 64-bit value.
std::uint64_t notBeforeNanoseconds(double seconds) {
    // Written as !(seconds > 0) so that NaN, zero and negative values all give 0; 1.5 seconds
    // gives 1,500,000,000.
    if (!(seconds > 0)) return 0;
    const double nanoseconds = seconds * 1'000'000'000.0;
    // 2^64 as a double: everything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    // The cast below is valid only for values under 2^64, so larger products such as 1e30 saturate
    // to the maximum value first.
    if (!(nanoseconds < kLimit)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(nanoseconds);
}

std::optional<fs::path> appGroupContainer() {
    // The group name is the team identifier, a dot, then the main app's identifier; the container
    // comes from the machine for that name.
    const std::string group = std::string(build::TEAM_ID) + "." + std::string(build::MAIN_APP_ID);
    const auto url = plat::machine::appGroupContainerUrl(group);
    if (!url) return std::nullopt;
    return url->fileSystemPath();
}

// The given keys, or the screens whose desktop uses the extension.
std::set<std::string> displayKeys(const HostToolValues& values,
                                  const std::optional<std::set<std::string>>& given) {
    // A given set is used as it is, even when empty; only a missing set falls back to the screens.
    if (given) return *given;
    std::set<std::string> keys;
    auto screens = plat::machine::screens();
    if (!screens) return keys;
    for (const auto& screen : *screens)
        if (auto key = providerDisplayID(values, screen)) keys.insert(std::move(*key));
    return keys;
}

// Steps 11.1 to 11.6: the ready reply's tokens are exactly the running
// renderers of the host bundle, one each.
bool tokensMatchRenderers(const std::vector<RendererProcess>& renderers,
                          const std::vector<AuditTokenBytes>& tokens, const fs::path& bundle) {
    std::vector<std::optional<fs::path>> urls;
    urls.reserve(renderers.size());
    for (const auto& renderer : renderers)
        urls.emplace_back(renderer.bundleURL);
    // The bundle check runs first and rejects an empty renderer list or a renderer with no bundle
    // URL.
    if (!renderersMatchBundle(urls, bundle)) return false;
    if (tokens.size() != renderers.size()) return false;

    std::vector<AuditTokenBytes> sortedTokens = tokens;
    std::sort(sortedTokens.begin(), sortedTokens.end());
    // Duplicate tokens or duplicate pids are rejected before matching, so no token can serve two
    // renderers.
    if (std::adjacent_find(sortedTokens.begin(), sortedTokens.end()) != sortedTokens.end()) return false;
    std::vector<pid_t> pids;
    pids.reserve(renderers.size());
    for (const auto& renderer : renderers)
        pids.push_back(renderer.pid);
    std::sort(pids.begin(), pids.end());
    if (std::adjacent_find(pids.begin(), pids.end()) != pids.end()) return false;

    std::vector<AuditTokenBytes> pool = tokens;
    for (const auto& renderer : renderers) {
        // Each renderer takes the first remaining token whose pid and signature match it. With
        // renderers 10 and 11 and tokens for 11 and 10, renderer 10 takes the second token and
        // renderer 11 takes the first.
        const auto match = std::find_if(pool.begin(), pool.end(), [&](const AuditTokenBytes& token) {
            return tg_wallpaper_renderer_matches(renderer.pid, token.data()) == 1;
        });
        if (match == pool.end()) return false;
        pool.erase(match);
    }
    return pool.empty();
}

} // namespace

std::vector<RendererProcess> runningRendererProcesses() {
    std::vector<RendererProcess> renderers;
    auto pids = plat::process::listPids();
    if (!pids || pids->empty()) return renderers;
    // Only the first min(list size, capacity) pids are examined.
    const std::size_t capacity = plat::process::pidListCapacity(pids->size());
    const std::size_t count = std::min(pids->size(), capacity);
    const uid_t euid = ::geteuid();
    for (std::size_t i = 0; i < count; ++i) {
        const pid_t pid = (*pids)[i];
        // The executable's name first: it is cheap, describing a process
        // (arguments, environment) is not.
        if (plat::process::executableName(pid) != kExtensionExecutableName) continue;
        auto info = plat::process::processInfo(pid);
        // Only this user's processes of this machine.
        if (!info || info->effectiveUid != euid || !info->onThisMachine) continue;
        if (info->executable.empty()) continue;
        // The path's shape first: it is cheap, the signature check is not.
        auto bundle = rendererBundleURL(info->executable);
        if (!bundle) continue;
        if (tg_wallpaper_process_is_renderer(pid) != 1) continue;
        renderers.push_back({std::move(*bundle), pid});
    }
    return renderers;
}

std::optional<fs::path> rendererBundleURL(const fs::path& executable) {
    const fs::path path = executable.lexically_normal();
    // The path is tested from the file name upwards:
    // <bundle>.appex/Contents/MacOS/CantovelaWallpaperExtension gives <bundle>.appex after
    // normalising.
    if (path.filename() != kExtensionExecutableName) return std::nullopt;
    const fs::path macOS = path.parent_path();
    if (macOS.filename() != "MacOS") return std::nullopt;
    const fs::path contents = macOS.parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    const fs::path bundle = contents.parent_path();
    const fs::path name = bundle.filename();
    // A path extension: text after a "." that is not the name's first character.
    if (name.extension() != ".appex" || name.string().size() <= std::string_view(".appex").size())
        return std::nullopt;
    return normalisedBundle(bundle);
}

std::optional<std::string> rendererGeneration(const fs::path& extensionURL) {
    plat::plist::ReadOptions options;
    options.maxBytes = kMaxRendererInfoPlistBytes;
    options.maxDepth = 32;
    auto plist = plat::plist::readFile(extensionURL / "Contents" / "Info.plist", options);
    if (!plist) return std::nullopt;
    const plat::plist::Dictionary* top = plist->asDictionary();
    if (!top) return std::nullopt;
    const plat::plist::Value* value = top->find(kRendererGenerationKey);
    if (!value) return std::nullopt;
    const std::string* text = value->asString();
    // An empty generation string counts as missing, like an absent key or a value that is not a
    // string.
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

std::optional<ReadinessReply> parseReadinessReply(std::span<const std::uint8_t> payload) {
    if (payload.size() < kReplyHeaderSize) return std::nullopt;
    const std::uint8_t ready = payload[0];
    // The first byte is a flag and must be 0 or 1; any other value makes the whole reply invalid.
    if (ready > 1) return std::nullopt;
    const std::size_t count = plat::loadLittleEndian16(payload.data() + 1);
    if (count > kMaxReadinessTokens) return std::nullopt;
    // The length must be exact: a reply with count 2 is 3 header bytes plus two token sizes, and
    // any extra or missing byte rejects it.
    if (payload.size() != kReplyHeaderSize + kTokenSize * count) return std::nullopt;
    ReadinessReply reply;
    reply.ready = ready == 1;
    reply.tokens.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(kReplyHeaderSize + kTokenSize * i),
                    kTokenSize, reply.tokens[i].begin());
    return reply;
}

bool renderersMatchBundle(const std::vector<std::optional<fs::path>>& urls, const fs::path& bundle) {
    return allMatchBundle(urls, bundle);
}

bool renderersAreFreshBundled(const std::vector<std::pair<std::optional<fs::path>, pid_t>>& renderers,
                              const fs::path& bundle, const std::set<pid_t>& previousPIDs) {
    std::vector<std::optional<fs::path>> urls;
    urls.reserve(renderers.size());
    for (const auto& [url, pid] : renderers)
        urls.push_back(url);
    if (!allMatchBundle(urls, bundle)) return false;
    // Fresh means that every renderer is in the bundle and that no pid appears in the previous
    // set, so a renderer that was already running fails the check.
    return std::none_of(renderers.begin(), renderers.end(),
                        [&](const auto& renderer) { return previousPIDs.contains(renderer.second); });
}

bool renderersAreFreshBundled(const std::vector<RendererProcess>& renderers, const fs::path& bundle,
                              const std::set<pid_t>& previousPIDs) {
    std::vector<std::pair<std::optional<fs::path>, pid_t>> pairs;
    pairs.reserve(renderers.size());
    for (const auto& renderer : renderers)
        pairs.emplace_back(renderer.bundleURL, renderer.pid);
    return renderersAreFreshBundled(pairs, bundle, previousPIDs);
}

std::string queryRendererReadiness(const HostToolValues& values,
                                   const std::vector<RendererProcess>& renderers,
                                   const std::optional<std::set<std::string>>& displays,
                                   std::optional<std::uint64_t> revision, double notBefore) {
    return queryRendererReadiness(values, renderers, displays, revision, notBefore, ReadinessProbeOptions{});
}

std::string queryRendererReadiness(const HostToolValues& values,
                                   const std::vector<RendererProcess>& renderers,
                                   const std::optional<std::set<std::string>>& displays,
                                   std::optional<std::uint64_t> revision, double notBefore,
                                   const ReadinessProbeOptions& options) {
    using control::ControlMessageKind;
    // Each failure returns its own readiness word, checked in this order: no process, no identity,
    // no connection, failed handshake, bad display key, failed query, then reply checks.
    if (renderers.empty()) return std::string(readiness_word::processMissing);

    const auto generation = rendererGeneration(values.bundledExtensionURL);
    if (!generation) return std::string(readiness_word::identityUnavailable);
    const auto identity = control::buildIdentityBytes(*generation);
    if (!identity) return std::string(readiness_word::identityUnavailable);
    const auto container = appGroupContainer();
    if (!container) return std::string(readiness_word::identityUnavailable);

    control::WallpaperControlSocket::Options socketOptions;
    socketOptions.peerCheck = options.peerCheck;
    // Closed when the last reference goes, on every return below.
    auto socket = control::WallpaperControlSocket::init(*container / control::CONTROL_SOCKET_RELATIVE_PATH,
                                                        std::move(socketOptions));
    if (!socket) return std::string(readiness_word::ipcConnection);
    if (!(*socket)->handshake(*identity, true)) return std::string(readiness_word::ipcHandshake);

    plat::Bytes payload;
    control::appendUInt64(payload, notBeforeNanoseconds(notBefore));
    // The payload is the not-before word, the revision word only when a revision is given, then
    // one 32-bit id per display key in the set's sorted order.
    if (revision) control::appendUInt64(payload, *revision);
    for (const std::string& key : displayKeys(values, displays)) {
        const auto id = parseDisplayKey(key);
        // One key that is not a display id stops the query before anything is sent.
        if (!id) return std::string(readiness_word::invalidDisplay);
        control::appendUInt32(payload, *id);
    }

    const auto kind =
        revision ? ControlMessageKind::readinessQueryWithRevision : ControlMessageKind::readinessQuery;
    if (!(*socket)->send(kind, payload)) return std::string(readiness_word::readinessQuery);
    auto frame = (*socket)->receive();
    if (!frame) return std::string(readiness_word::readinessQuery);

    if (frame->kind != control::raw(ControlMessageKind::readinessReply))
        return std::string(readiness_word::invalidReadinessReply);
    const auto reply = parseReadinessReply(frame->payload);
    if (!reply) return std::string(readiness_word::invalidReadinessReply);
    // A well-formed reply that says not ready is reported as pending, before its tokens are
    // checked.
    if (!reply->ready) return std::string(readiness_word::renderSurfacesPending);
    // Ready counts only when the reply's tokens belong to exactly the renderers found here, each
    // from the host's bundled extension.
    if (!tokensMatchRenderers(renderers, reply->tokens, values.bundledExtensionURL))
        return std::string(readiness_word::rendererIdentityMismatch);
    return std::string(readiness_word::ready);
}

} // namespace cantovela::host_tool
