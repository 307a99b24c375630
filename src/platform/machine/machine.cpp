#include "platform/machine/machine.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/log.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/machine/snapshot.hpp"

namespace plat::machine {
namespace {

constexpr std::string_view kDefaultUser = "user";

// A file modified less than this long before it was read may change again
// within the same timestamp tick without its modification time moving; such
// a read is not trusted for the next call.
constexpr std::int64_t kRacyWindowNanoseconds = 1'000'000'000;

std::optional<std::string_view> rootVariable() {
    const char* value = std::getenv(std::string(kRootVariable).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
}

// Resolves "." and ".." of an absolute macOS path by text; ".." at the top
// stays at "/". Returns the components.
std::vector<std::string_view> normalComponents(std::string_view macPath) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < macPath.size()) {
        std::size_t j = macPath.find('/', i);
        if (j == std::string_view::npos) j = macPath.size();
        std::string_view part = macPath.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    return parts;
}

// Places an absolute macOS path under the root.
std::filesystem::path underRoot(const std::filesystem::path& base, std::string_view macPath) {
    std::filesystem::path out = base;
    for (std::string_view part : normalComponents(macPath))
        out /= std::string(part);
    return out;
}

// The home folder as a macOS path (under a machine root) or as the real path
// $HOME (without one). nullopt when the machine has no home folder.
Result<std::optional<std::string>> macHome(const json::Value& desc) {
    if (!rootVariable()) {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return std::optional<std::string>();
        return std::optional<std::string>(home);
    }
    if (const json::Value* h = json::member(desc, "home")) {
        if (h->is_null()) return std::optional<std::string>();
        const std::string* text = json::asString(*h);
        if (!text || text->empty() || (*text)[0] != '/' || text->find('\0') != std::string::npos)
            return machineError(ErrorCode::invalidDescription, "\"home\" is not an absolute path");
        return std::optional<std::string>(*text);
    }
    std::string user(kDefaultUser);
    if (const json::Value* u = json::member(desc, "user")) {
        const std::string* text = json::asString(*u);
        if (!text || !isPathComponent(*text))
            return machineError(ErrorCode::invalidDescription, "\"user\" is not a user name");
        user = *text;
    }
    return std::optional<std::string>("/Users/" + user);
}

Result<std::filesystem::path> homeFrom(const json::Value& desc) {
    auto home = macHome(desc);
    if (!home) return home.error();
    if (!*home) return machineError(ErrorCode::noHomeDirectory, "The machine has no home folder");
    return underRoot(root(), **home);
}

// ---- The cache of machine.json ----

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
            st.st_mtim.tv_nsec};
}

bool isRacy(const Identity& id) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const std::int64_t mtimeNs = id.mtimeSeconds * 1'000'000'000 + id.mtimeNanoseconds;
    return nowNs - mtimeNs < kRacyWindowNanoseconds;
}

using SnapshotResult = Result<std::shared_ptr<const detail::Snapshot>>;

struct CacheSlot {
    std::string root;
    std::optional<Identity> identity; // nothing: the file did not exist
    bool racy = false;
    SnapshotResult value;
};

std::mutex cacheMutex;
std::optional<CacheSlot> cache;
std::atomic<std::size_t> parseCount{0};

std::shared_ptr<const detail::Snapshot> snapshotOf(json::Value desc) {
    auto home = macHome(desc);
    return std::make_shared<const detail::Snapshot>(detail::parseSnapshot(std::move(desc), home));
}

Error descriptionError(std::string text, Error underlying) {
    return machineError(ErrorCode::invalidDescription, std::move(text)).withUnderlying(std::move(underlying));
}

// Reads and parses machine.json. identity receives the identity of the file
// read when the outcome may be kept (the file was read, or it is missing).
SnapshotResult load(const std::filesystem::path& file, std::optional<Identity>& identity, bool& keep) {
    keep = false;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) {
            keep = true;
            identity.reset();
            return snapshotOf(json::Value::object());
        }
        return descriptionError("machine.json cannot be read",
                                fileError(err, FileOperation::read, file.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return descriptionError("machine.json cannot be read",
                                fileError(errno, FileOperation::read, file.string()));
    if (!S_ISREG(st.st_mode))
        return descriptionError("machine.json cannot be read",
                                fileError(EINVAL, FileOperation::read, file.string(), kNotRegularFile));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDescriptionBytes)
        return descriptionError("machine.json cannot be read",
                                Error::posix(EFBIG, "machine.json is too large"));
    auto text = readAll(fd.get(), kMaxDescriptionBytes);
    if (!text) return descriptionError("machine.json cannot be read", text.error());
    ++parseCount;
    identity = identityOf(st);
    keep = true;
    auto value = json::parse(*text, kMaxDescriptionDepth);
    if (!value) return descriptionError("machine.json is not valid JSON", value.error());
    if (!value->is_object())
        return machineError(ErrorCode::invalidDescription, "machine.json is not an object");
    return snapshotOf(std::move(value).value());
}

} // namespace

namespace detail {

Result<std::shared_ptr<const Snapshot>> currentSnapshot() {
    const auto variable = rootVariable();
    if (!variable) {
        static const std::shared_ptr<const Snapshot> empty = snapshotOf(json::Value::object());
        return empty;
    }
    const std::string rootText(*variable);
    const std::filesystem::path file = std::filesystem::path(rootText) / std::string(kDescriptionFile);

    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    const bool statKnown = exists || errno == ENOENT;
    if (statKnown) {
        std::optional<Identity> now;
        if (exists) now = identityOf(st);
        std::lock_guard lock(cacheMutex);
        if (cache && cache->root == rootText && !cache->racy && cache->identity == now) return cache->value;
    }

    std::optional<Identity> identity;
    bool keep = false;
    SnapshotResult value = load(file, identity, keep);
    std::lock_guard lock(cacheMutex);
    if (keep)
        cache = CacheSlot{rootText, identity, identity && isRacy(*identity), value};
    else
        cache.reset();
    return value;
}

std::size_t parseCountForTesting() {
    return parseCount.load();
}

} // namespace detail

Error machineError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

bool isPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::filesystem::path root() {
    auto value = rootVariable();
    if (!value) return "/";
    return std::filesystem::path(std::string(*value));
}

bool hasMachineRoot() {
    return rootVariable().has_value();
}

std::string standardizedMacPath(std::string_view macPath) {
    std::string out;
    for (std::string_view part : normalComponents(macPath)) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

Result<json::Value> description() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->json;
}

Result<std::filesystem::path> homeDirectory() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return homeFrom((*snap)->json);
}

Result<std::filesystem::path> resolve(std::string_view macPath) {
    if (macPath.find('\0') != std::string_view::npos)
        return machineError(ErrorCode::invalidPath, "The path contains a NUL byte");
    if (!macPath.empty() && macPath[0] == '/') return underRoot(root(), macPath);
    if (macPath == "~" || macPath.starts_with("~/")) {
        auto snap = detail::currentSnapshot();
        if (!snap) return snap.error();
        auto home = macHome((*snap)->json);
        if (!home) return home.error();
        if (!*home) return machineError(ErrorCode::noHomeDirectory, "The machine has no home folder");
        // Expand as a macOS path first so ".." stays within the machine.
        std::string full = **home;
        full += macPath.substr(1);
        return underRoot(root(), full);
    }
    return machineError(ErrorCode::invalidPath, "Not an absolute path: " + std::string(macPath));
}

files::RootedPath placeOfPath(const std::filesystem::path& path) {
    const std::filesystem::path top = root();
    std::string macPath = files::standardizePath(path.string());
    if (hasMachineRoot())
        if (auto under = files::macPathUnderRoot(top, path)) macPath = std::move(*under);
    return files::RootedPath{macPath, files::realPathUnderRoot(top, macPath)};
}

Result<files::RootedPath> resolvedPlaceOfPath(const std::filesystem::path& path) {
    return files::resolveLinks(root(), placeOfPath(path).macPath);
}

std::optional<Url> appGroupContainerUrl(std::string_view group) {
    if (!isPathComponent(group)) return std::nullopt;
    // A malformed description counts as absent.
    auto snap = detail::currentSnapshot();
    static const json::Value emptyObject = json::Value::object();
    const json::Value& desc = snap ? (*snap)->json : emptyObject;
    if (const json::Value* overrides = json::member(desc, "groupContainers")) {
        if (const json::Value* entry = json::member(*overrides, group)) {
            if (const std::string* text = json::asString(*entry)) {
                Url url = Url::parse(*text);
                if (const auto path = url.fileSystemPath())
                    return Url::fromFileSystemPath(placeOfPath(*path).realPath, url.hasDirectoryPath());
                return url;
            }
        }
    }
    auto home = homeFrom(desc);
    if (!home) {
        if (home.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::noHomeDirectory)))
            return std::nullopt;
        // A malformed home entry: the default home.
        home = homeFrom(emptyObject);
        if (!home) return std::nullopt;
    }
    return Url::fromFileSystemPath(*home / "Library" / "Group Containers" / std::string(group));
}

void sendLogToMachineLog() {
    // An absolute macOS path always resolves.
    if (auto path = resolve(kMachineLogPath)) setLogFile(*path);
}

// ---- Lookups over the snapshot ----

Result<OsVersion> osVersion() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->osVersion;
}

Result<Uuid> hostUuid() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->hostUuid;
}

Result<std::vector<Display>> displays() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->displays;
}

Result<std::vector<Display>> screens() {
    auto all = displays();
    if (!all) return all.error();
    std::vector<Display> out;
    for (auto& d : *all)
        if (d.isScreen) out.push_back(std::move(d));
    return out;
}

Result<std::optional<Display>> mainScreen() {
    auto list = screens();
    if (!list) return list.error();
    if (list->empty()) return std::optional<Display>();
    for (const auto& d : *list)
        if (d.isMain) return std::optional<Display>(d);
    return std::optional<Display>(list->front());
}

std::uint32_t mainDisplayId() {
    auto main = mainScreen();
    if (!main || !*main) return 0;
    return (*main)->id.value_or(0);
}

namespace {

// The display with that id; nothing when none has it or machine.json is
// malformed.
std::optional<Display> displayWithId(std::uint32_t id) {
    auto all = displays();
    if (!all) return std::nullopt;
    for (auto& d : *all)
        if (d.id == id) return std::move(d);
    return std::nullopt;
}

} // namespace

std::optional<Rect> displayBounds(std::uint32_t id) {
    auto d = displayWithId(id);
    if (!d) return std::nullopt;
    return d->frame;
}

std::optional<std::vector<DisplayMode>> displayModes(std::uint32_t id) {
    auto d = displayWithId(id);
    if (!d) return std::nullopt;
    return std::move(d->modes);
}

double displayRotation(std::uint32_t id) {
    auto d = displayWithId(id);
    return d ? d->rotation : 0;
}

std::optional<Uuid> displayUuid(std::uint32_t id) {
    auto all = displays();
    if (!all) return std::nullopt;
    for (const auto& d : *all)
        if (d.id == id) return d.uuid;
    return std::nullopt;
}

std::uint32_t displayId(const Uuid& uuid) {
    auto all = displays();
    if (!all) return 0;
    for (const auto& d : *all)
        if (d.uuid == uuid) return d.id.value_or(0);
    return 0;
}

std::uint32_t displayId(std::string_view uuidText) {
    auto uuid = Uuid::parse(uuidText);
    return uuid ? displayId(*uuid) : 0;
}

bool displayIsActive(std::uint32_t id) {
    auto all = displays();
    if (!all) return false;
    for (const auto& d : *all)
        if (d.id == id) return d.isActive;
    return false;
}

std::optional<plist::Value> managedDisplaySpaces() {
    auto snap = detail::currentSnapshot();
    if (!snap) return std::nullopt;
    return (*snap)->managedDisplaySpaces;
}

Result<bool> reduceMotion() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->reduceMotion;
}

Result<bool> lowPowerMode() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->lowPowerMode;
}

Result<std::vector<std::string>> protectedFolders() {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    return (*snap)->protectedFolders;
}

namespace {

// Whether the standardized path `path` is `folder` or lies inside it.
bool holds(std::string_view folder, std::string_view path) {
    if (folder == "/") return true;
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

} // namespace

Result<std::optional<std::string>> protectedFolderHolding(std::string_view macPath) {
    auto snap = detail::currentSnapshot();
    if (!snap) return snap.error();
    const auto& folders = (*snap)->protectedFolders;
    if (!folders) return folders.error();
    std::string path;
    if (macPath == "~" || macPath.starts_with("~/")) {
        auto home = macHome((*snap)->json);
        if (!home) return home.error();
        if (!*home) return machineError(ErrorCode::noHomeDirectory, "The machine has no home folder");
        path = standardizedMacPath(**home + std::string(macPath.substr(1)));
    } else if (!macPath.empty() && macPath[0] == '/' && macPath.find('\0') == std::string_view::npos) {
        path = standardizedMacPath(macPath);
    } else {
        return machineError(ErrorCode::invalidPath, "Not an absolute path: " + std::string(macPath));
    }
    for (const auto& folder : *folders)
        if (holds(folder, path)) return std::optional<std::string>(folder);
    return std::optional<std::string>();
}

Result<std::optional<std::filesystem::path>> protectedFolderHoldingPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    const std::string rootText = root().string();
    if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos)
        return std::optional<std::filesystem::path>();
    const auto rootParts = normalComponents(rootText);
    const auto parts = normalComponents(text);
    if (parts.size() < rootParts.size()) return std::optional<std::filesystem::path>();
    for (std::size_t i = 0; i < rootParts.size(); ++i)
        if (parts[i] != rootParts[i]) return std::optional<std::filesystem::path>();
    std::string macPath;
    for (std::size_t i = rootParts.size(); i < parts.size(); ++i) {
        macPath += '/';
        macPath += parts[i];
    }
    auto folder = protectedFolderHolding(macPath.empty() ? "/" : macPath);
    if (!folder) return folder.error();
    if (!*folder) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(underRoot(root(), **folder));
}

// ---- OsVersion ----

std::string OsVersion::string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<OsVersion> OsVersion::parse(std::string_view text) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t count = 0, i = 0;
    for (;;) {
        if (count == 3) return std::nullopt;
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (++digits > 6) return std::nullopt;
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        if (digits == 0) return std::nullopt;
        parts[count++] = value;
        if (i == text.size()) break;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
    return OsVersion{parts[0], parts[1], parts[2]};
}

} // namespace plat::machine

// ---- Protected folders for the file module ----

namespace plat::machine {
namespace {

// The root with its links resolved, for descriptors whose real path the
// kernel reports: remembered for the last root seen.
std::filesystem::path canonicalRoot(const std::filesystem::path& rootPath) {
    static std::mutex mutex;
    static std::filesystem::path lastRoot, lastCanonical;
    std::lock_guard lock(mutex);
    if (rootPath != lastRoot) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(rootPath, ec);
        lastRoot = rootPath;
        lastCanonical = ec ? rootPath : canonical;
    }
    return lastCanonical;
}

// path with its leading base components replaced by replacement; nothing
// when base does not hold path.
std::optional<std::filesystem::path> rebased(const std::filesystem::path& path,
                                             const std::filesystem::path& base,
                                             const std::filesystem::path& replacement) {
    const auto baseParts = normalComponents(base.native());
    const auto parts = normalComponents(path.native());
    if (parts.size() < baseParts.size()) return std::nullopt;
    for (std::size_t i = 0; i < baseParts.size(); ++i)
        if (parts[i] != baseParts[i]) return std::nullopt;
    std::filesystem::path out = replacement;
    for (std::size_t i = baseParts.size(); i < parts.size(); ++i)
        out /= std::string(parts[i]);
    return out;
}

// A machine.json that cannot be read protects nothing: every other lookup
// fails on it already, and refusing every file would hide that fault.
std::optional<files::ProtectedPlace> protectedPlace(const std::filesystem::path& path) {
    if (!hasMachineRoot()) return std::nullopt;
    std::filesystem::path inRoot = path;
    const std::filesystem::path rootPath = root();
    if (!rebased(path, rootPath, rootPath)) {
        const auto canonical = canonicalRoot(rootPath);
        auto moved = rebased(path, canonical, rootPath);
        if (!moved) return std::nullopt;
        inRoot = std::move(*moved);
    }
    auto folder = protectedFolderHoldingPath(inRoot);
    if (!folder || !*folder) return std::nullopt;
    auto inside = rebased(inRoot, **folder, {});
    if (!inside) return std::nullopt;
    return files::ProtectedPlace{**folder, *inside};
}

[[maybe_unused]] const bool protectedFoldersInstalled = [] {
    files::installProtectedFolderLookup(protectedPlace);
    return true;
}();

} // namespace
} // namespace plat::machine
