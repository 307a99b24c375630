/*
 * Keeps the plug-in registry on disk and builds its entries. registryPath resolves the file under
 * the machine root, load turns the property list into Plugin records, and save writes them back in
 * one step. update holds a lock file while it loads, applies the caller's change and saves, so
 * each change sees the latest contents. describeBundle fills a Plugin from a bundle's Info.plist
 * but leaves uuid and registered for the caller to set. formatDate renders a stored date as UTC
 * text.
 */
#include "pluginkit/registry.hpp"

#include <cmath>
#include <ctime>

#include "platform/files/files.hpp"
#include "platform/files/paths.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/file_lock.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::pluginkit {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace machine = plat::machine;

namespace {

constexpr std::string_view kErrorDomain = "pluginkit";

// Every error raised here uses the "pluginkit" domain and code 1.
plat::Error failure(std::string text) {
    return plat::Error(std::string(kErrorDomain), 1, std::move(text));
}

// Returns null both when the key is missing and when its value is not a string, so callers treat a
// wrong type like an absent key.
const std::string* text(const pl::Dictionary& d, std::string_view key) {
    const pl::Value* v = d.find(key);
    return v ? v->asString() : nullptr;
}

// A control character in a field would break the listing's lines and tab
// fields (a line feed could forge a "Path = " line).
bool hasControlCharacter(std::string_view text) {
    // The unsigned cast makes bytes 0x80 and above count as ordinary, so UTF-8 text passes while
    // bytes 0x00–0x1F and DEL fail.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Seconds since 1970 between the two epochs.
constexpr double kEpochOffset = 978307200.0;

} // namespace

plat::Result<fs::path> registryPath() {
    if (!machine::hasMachineRoot())
        return failure("MACHINE_ROOT is not set; the real machine's registry is never used");
    return machine::resolve(kRegistryMacPath);
}

plat::Result<std::vector<Plugin>> load(const fs::path& registry) {
    std::vector<Plugin> plugins;
    // A registry that does not exist yet loads as an empty list, so the first "-a" can create it.
    if (!plat::files::exists(registry, plat::files::Links::noFollow)) return plugins;
    pl::ReadOptions options;
    options.maxBytes = kMaxRegistryBytes;
    auto value = pl::readFile(registry, options);
    if (!value) return value.error();
    const pl::Value* list = value->find("Plugins");
    // The entry cap is checked before any entry is parsed.
    if (!list || !list->asArray() || list->asArray()->size() > kMaxPlugins)
        return failure("the registry " + registry.string() + " is malformed");
    for (const pl::Value& entry : *list->asArray()) {
        const pl::Dictionary* d = entry.asDictionary();
        if (!d) return failure("the registry " + registry.string() + " is malformed");
        Plugin p;
        const std::string* fields[] = {text(*d, "Identifier"), text(*d, "Version"), text(*d, "UUID"),
                                       text(*d, "Path"), text(*d, "ExtensionPoint")};
        // A missing or non-string value in any of the five fields rejects the whole file.
        for (const std::string* f : fields)
            if (!f) return failure("the registry " + registry.string() + " is malformed");
        p.identifier = *fields[0];
        p.version = *fields[1];
        p.uuid = *fields[2];
        p.path = *fields[3];
        p.extensionPoint = *fields[4];
        // "Registered" is optional: when it is absent or not a date, the default Date is kept.
        if (const pl::Value* date = d->find("Registered"); date && date->asDate())
            p.registered = *date->asDate();
        plugins.push_back(std::move(p));
    }
    return plugins;
}

plat::Result<void> save(const fs::path& registry, const std::vector<Plugin>& plugins) {
    pl::Array list;
    list.reserve(plugins.size());
    for (const Plugin& p : plugins)
        list.push_back(pl::Dictionary{{"Identifier", pl::Value(p.identifier)},
                                      {"Version", pl::Value(p.version)},
                                      {"UUID", pl::Value(p.uuid)},
                                      {"Path", pl::Value(p.path)},
                                      {"ExtensionPoint", pl::Value(p.extensionPoint)},
                                      {"Registered", pl::Value(p.registered)}});
    auto bytes =
        pl::write(pl::Value(pl::Dictionary{{"Plugins", pl::Value(std::move(list))}}), pl::Format::binary);
    if (!bytes) return bytes.error();
    return plat::files::writeFileAtomically(registry, *bytes, {0644, true});
}

plat::Result<void> update(const fs::path& registry,
                          const std::function<plat::Result<void>(std::vector<Plugin>&)>& change) {
    // The parent directory has to exist first, because the lock file is created beside the
    // registry.
    if (auto made = plat::files::createDirectory(registry.parent_path()); !made) return made;
    fs::path lockFile = registry;
    lockFile += ".lock";
    // The lock lives until update returns, so it covers load, change and save. A change that fails
    // returns before save and leaves the file as it was.
    auto lock = machine::FileLock::acquire(lockFile);
    if (!lock) return lock.error();
    auto plugins = load(registry);
    if (!plugins) return plugins.error();
    if (auto changed = change(*plugins); !changed) return changed;
    return save(registry, *plugins);
}

plat::Result<Plugin> describeBundle(std::string_view macPath) {
    if (macPath.empty() || macPath[0] != '/') return failure("not an absolute path: " + std::string(macPath));
    if (hasControlCharacter(macPath)) return failure("a control character in the path");
    // Only the bundle is read through the resolved real path. p.path keeps the standardized macOS
    // path, which is what "-r" compares against after the same standardization.
    auto resolved = plat::files::resolveLinks(machine::root(), macPath);
    if (!resolved) return resolved.error();
    const plat::Bundle bundle(resolved->realPath);
    auto info = bundle.readInfoDictionary();
    if (!info) return failure("cannot read the Info.plist of " + std::string(macPath));
    Plugin p;
    p.path = plat::files::standardizePath(macPath);
    const std::string* identifier = text(*info, "CFBundleIdentifier");
    if (!identifier || identifier->empty())
        return failure(std::string(macPath) + " has no bundle identifier");
    p.identifier = *identifier;
    // A version key that is present but empty is still used: "" wins over CFBundleVersion, and "0"
    // is used only when neither key holds a string.
    if (const std::string* v = text(*info, "CFBundleShortVersionString"))
        p.version = *v;
    else if (const std::string* v2 = text(*info, "CFBundleVersion"))
        p.version = *v2;
    else
        p.version = "0";
    // NSExtension is tried first, so when both containers name a point, its value is kept. A
    // container that is not a dictionary is skipped.
    for (const auto& [container, key] :
         {std::pair<std::string_view, std::string_view>{"NSExtension", "NSExtensionPointIdentifier"},
          {"EXAppExtensionAttributes", "EXExtensionPointIdentifier"}}) {
        const pl::Value* attributes = info->find(container);
        if (!attributes || !attributes->asDictionary()) continue;
        if (const std::string* point = text(*attributes->asDictionary(), key)) {
            p.extensionPoint = *point;
            break;
        }
    }
    // An empty point string counts the same as no point.
    if (p.extensionPoint.empty())
        return failure(std::string(macPath) + " is not an extension (no extension point)");
    for (const std::string* field : {&p.identifier, &p.version, &p.extensionPoint})
        if (hasControlCharacter(*field))
            return failure(std::string(macPath) + " has a control character in its Info.plist values");
    // The listing writes "identifier(version)".
    for (const std::string* field : {&p.identifier, &p.version})
        if (field->find_first_of("()") != std::string::npos)
            return failure(std::string(macPath) + " has a parenthesis in its bundle identifier or version");
    return p;
}

std::string formatDate(pl::Date date) {
    const double unix = date.seconds + kEpochOffset;
    std::time_t seconds =
        std::isfinite(unix) && std::fabs(unix) < 1e15 ? static_cast<std::time_t>(std::floor(unix)) : 0;
    std::tm parts{};
    // If gmtime_r fails, this preset text is returned unchanged.
    char buffer[64] = "1970-01-01 00:00:00 +0000";
    if (::gmtime_r(&seconds, &parts)) std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

} // namespace cantovela::pluginkit
