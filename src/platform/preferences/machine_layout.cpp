#include "platform/preferences/machine_layout.hpp"

#include <cmath>

#include "platform/files/files.hpp"
#include "platform/preferences/preferences.hpp"

namespace plat::machine {
namespace {

namespace prefs = plat::preferences;

json::Value spaceRecord(const LayoutSpace& s) {
    return {{"ManagedSpaceID", s.managedSpaceId}, {"id64", s.id64}, {"type", s.type}, {"uuid", s.uuid}};
}

json::Value spaceList(const std::vector<LayoutSpace>& spaces) {
    json::Value out = json::Value::array();
    for (const auto& s : spaces)
        out.push_back(spaceRecord(s));
    return out;
}

// One monitor as the window server lists it.
json::Value monitor(std::string identifier, const std::vector<LayoutSpace>& spaces, std::size_t current) {
    json::Value m = json::Value::object();
    m["Display Identifier"] = std::move(identifier);
    m["Spaces"] = spaceList(spaces);
    if (current < spaces.size()) m["Current Space"] = spaceRecord(spaces[current]);
    return m;
}

bool isMainScreen(const Layout& layout, const LayoutDisplay& d) {
    const LayoutDisplay* main = nullptr;
    for (const auto& candidate : layout.displays) {
        if (!candidate.display.isScreen) continue;
        if (!main) main = &candidate;
        if (candidate.display.isMain) {
            main = &candidate;
            break;
        }
    }
    return main == &d;
}

std::int64_t rounded(double x) {
    return std::isfinite(x) ? static_cast<std::int64_t>(std::llround(x)) : 0;
}

Error noRoot() {
    return machineError(ErrorCode::noMachineRoot, "MACHINE_ROOT is not set; the real root is never laid out");
}

} // namespace

Uuid uuidFromSeed(std::string_view seed) {
    Uuid::Value bytes{};
    if (auto digest = sha256(seed))
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (*digest)[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

Layout Layout::standard(std::size_t count) {
    Layout layout;
    layout.hostUuid = uuidFromSeed("host");
    for (std::size_t i = 0; i < count; ++i) {
        LayoutDisplay d;
        d.display.id = static_cast<std::uint32_t>(i + 1);
        d.display.uuid = uuidFromSeed("display " + std::to_string(i + 1));
        d.display.name = "Display " + std::to_string(i + 1);
        d.display.frame = Rect{1920.0 * static_cast<double>(i), 0, 1920, 1080};
        d.display.scale = 2;
        d.display.isMain = i == 0;
        d.display.index = i;
        const auto n = static_cast<std::int64_t>(i + 1);
        d.spaces.push_back({n, n, uuidFromSeed("space " + std::to_string(i + 1)).string(), 0});
        layout.displays.push_back(std::move(d));
    }
    return layout;
}

json::Value Layout::managedDisplaySpaces() const {
    json::Value out = json::Value::array();
    if (!separateSpaces) {
        out.push_back(monitor(std::string(kMainDisplayIdentifier), sharedSpaces, sharedCurrentSpace));
        return out;
    }
    for (const auto& d : displays) {
        if (!d.display.isScreen) continue;
        std::string identifier;
        if (mainMonitorNamedMain && isMainScreen(*this, d))
            identifier = kMainDisplayIdentifier;
        else if (d.display.uuid)
            identifier = d.display.uuid->string();
        else
            continue; // a screen without a UUID has no monitor of its own
        out.push_back(monitor(std::move(identifier), d.spaces, d.currentSpace));
    }
    return out;
}

json::Value Layout::machineDescription() const {
    json::Value desc = json::Value::object();
    desc["osVersion"] = osVersion;
    desc["hostUUID"] = hostUuid.string();
    desc["user"] = user;
    json::Value list = json::Value::array();
    for (const auto& d : displays)
        list.push_back(displayDescription(d.display));
    desc["displays"] = std::move(list);
    desc["managedDisplaySpaces"] = managedDisplaySpaces();
    desc["reduceMotion"] = reduceMotion;
    desc["lowPowerMode"] = lowPowerMode;
    desc["protectedFolders"] = protectedFolders;
    for (const auto& [key, value] : extra.items())
        desc[key] = value;
    return desc;
}

plist::Dictionary Layout::spacesConfiguration() const {
    plist::Array monitors;
    plist::Array properties;
    const json::Value wsMonitors = managedDisplaySpaces();
    // The preference lists the window server's monitors, with the collapsed
    // spaces that only it keeps.
    std::size_t next = 0;
    for (const auto& d : displays) {
        if (!separateSpaces || !d.display.isScreen) continue;
        if (!(mainMonitorNamedMain && isMainScreen(*this, d)) && !d.display.uuid) continue;
        plist::Value m = plistFromJson(wsMonitors[next++]);
        if (d.collapsedSpace) {
            plist::Value collapsed = plistFromJson(spaceRecord(*d.collapsedSpace));
            collapsed.asDictionary()->set("AutoCreated",
                                          plist::Value(std::int64_t{d.collapsedAutoCreated ? 1 : 0}));
            m.asDictionary()->set("Collapsed Space", std::move(collapsed));
        }
        monitors.push_back(std::move(m));
    }
    if (!separateSpaces) monitors.push_back(plistFromJson(wsMonitors[0]));
    for (const auto& m : monitors)
        if (const plist::Value* spaces = m.find("Spaces"); spaces && spaces->asArray())
            for (const auto& s : *spaces->asArray())
                if (const plist::Value* uuid = s.find("uuid"))
                    properties.push_back(plist::Dictionary{{"name", *uuid}, {"windows", plist::Array{}}});
    plist::Dictionary management{{"Monitors", plist::Value(std::move(monitors))}};
    return plist::Dictionary{{"Management Data", plist::Value(std::move(management))},
                             {"Space Properties", plist::Value(std::move(properties))}};
}

plist::Dictionary Layout::displaySets() const {
    plist::Array current;
    plist::Dictionary underscan;
    for (const auto& d : displays) {
        if (!d.display.uuid) continue;
        const std::string uuid = d.display.uuid->string();
        underscan.set(uuid, plist::Dictionary{{"Underscan", plist::Value(std::int64_t{0})}});
        if (!d.display.isActive) continue;
        plist::Dictionary info{{"Wide", plist::Value(rounded(d.display.frame.width))},
                               {"High", plist::Value(rounded(d.display.frame.height))},
                               {"Hz", plist::Value(d.refreshRate)},
                               {"Scale", plist::Value(rounded(d.display.scale))},
                               {"OriginX", plist::Value(rounded(d.display.frame.x))},
                               {"OriginY", plist::Value(rounded(d.display.frame.y))}};
        current.push_back(
            plist::Dictionary{{"UUID", plist::Value(uuid)}, {"CurrentInfo", plist::Value(std::move(info))}});
    }
    plist::Dictionary config{{"ConfigVersion", plist::Value(std::int64_t{1})},
                             {"DisplayConfig", plist::Value(std::move(current))}};
    return plist::Dictionary{{"Configs", plist::Array{plist::Value(std::move(config))}},
                             {"Underscan", plist::Value(std::move(underscan))}};
}

Result<void> Layout::write() const {
    if (!hasMachineRoot()) return noRoot();
    std::error_code ec;
    if (std::filesystem::weakly_canonical(root(), ec) == "/") return noRoot();
    const std::string text = json::write(machineDescription());
    if (auto w = files::writeFileAtomically(root() / std::string(kDescriptionFile), text); !w)
        return w.error();

    struct Entry {
        std::string_view domain;
        prefs::Host host;
        std::string_view key;
        std::optional<plist::Value> value;
    };
    const Entry entries[] = {
        {kSpacesDomain, prefs::Host::any, kSpacesConfigurationKey, plist::Value(spacesConfiguration())},
        {kWindowServerDisplaysDomain, prefs::Host::current, kDisplaySetsKey, plist::Value(displaySets())},
        {prefs::kAnyApplication, prefs::Host::any, prefs::kInterfaceStyleKey,
         interfaceStyle ? std::optional<plist::Value>(*interfaceStyle) : std::nullopt},
    };
    for (const auto& e : entries) {
        if (auto set = prefs::setValue(e.key, e.value, e.domain, prefs::User::current, e.host); !set)
            return set;
        if (auto sync = prefs::synchronize(e.domain, prefs::User::current, e.host); !sync) return sync;
    }
    for (const auto& [key, value] : globalPreferences) {
        auto set =
            prefs::setValue(key, value, prefs::kAnyApplication, prefs::User::current, prefs::Host::any);
        if (!set) return set;
    }
    return prefs::synchronize(prefs::kAnyApplication, prefs::User::current, prefs::Host::any);
}

} // namespace plat::machine
