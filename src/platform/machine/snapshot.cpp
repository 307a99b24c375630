#include "platform/machine/snapshot.hpp"

#include <cmath>
#include <set>
#include <utility>

namespace plat::machine::detail {
namespace {

Error invalid(std::string text) {
    return machineError(ErrorCode::invalidDescription, std::move(text));
}

// A member that is absent or null counts as absent.
const json::Value* present(const json::Value& object, std::string_view key) {
    const json::Value* v = json::member(object, key);
    return v && !v->is_null() ? v : nullptr;
}

Result<bool> flag(const json::Value& object, std::string_view key, bool fallback, const std::string& where) {
    const json::Value* v = present(object, key);
    if (!v) return fallback;
    auto b = json::asBool(*v);
    if (!b) return invalid(where + "\"" + std::string(key) + "\" is not a boolean");
    return *b;
}

Result<double> finiteNumber(const json::Value& object, std::string_view key, const std::string& where) {
    const json::Value* v = present(object, key);
    auto d = v ? json::asDouble(*v) : std::nullopt;
    if (!d || !std::isfinite(*d))
        return invalid(where + "\"" + std::string(key) + "\" is not a finite number");
    return *d;
}

Result<OsVersion> parseOsVersion(const json::Value& desc) {
    const json::Value* v = present(desc, "osVersion");
    if (!v) return *OsVersion::parse(kDefaultOsVersion);
    const std::string* text = json::asString(*v);
    auto version = text ? OsVersion::parse(*text) : std::nullopt;
    if (!version) return invalid("\"osVersion\" is not a version such as \"15.0.0\"");
    return *version;
}

Result<Uuid> parseHostUuid(const json::Value& desc) {
    const json::Value* v = present(desc, "hostUUID");
    if (!v) return machineError(ErrorCode::noHostUuid, "machine.json names no host UUID");
    const std::string* text = json::asString(*v);
    auto uuid = text ? Uuid::parse(*text) : std::nullopt;
    if (!uuid) return invalid("\"hostUUID\" is not a UUID");
    return *uuid;
}

Result<Rect> parseFrame(const json::Value& entry, const std::string& where) {
    const json::Value* v = present(entry, "frame");
    if (!v) return Rect{0, 0, 1920, 1080};
    if (!v->is_object()) return invalid(where + "\"frame\" is not an object");
    const std::string inner = where + "frame: ";
    auto x = finiteNumber(*v, "x", inner);
    if (!x) return x.error();
    auto y = finiteNumber(*v, "y", inner);
    if (!y) return y.error();
    auto width = finiteNumber(*v, "width", inner);
    if (!width) return width.error();
    auto height = finiteNumber(*v, "height", inner);
    if (!height) return height.error();
    if (*width < 0 || *height < 0) return invalid(inner + "negative size");
    return Rect{*x, *y, *width, *height};
}

Result<DisplayMode> parseMode(const json::Value& entry, const std::string& where) {
    if (!entry.is_object()) return invalid(where + "not an object");
    auto width = finiteNumber(entry, "width", where);
    if (!width) return width.error();
    auto height = finiteNumber(entry, "height", where);
    if (!height) return height.error();
    if (*width <= 0 || *height <= 0) return invalid(where + "the size is not positive");
    DisplayMode mode{*width, *height};
    if (const json::Value* flags = present(entry, "ioFlags")) {
        auto n = json::asUInt64(*flags);
        if (!n || *n > UINT32_MAX) return invalid(where + "\"ioFlags\" is not an unsigned 32-bit number");
        mode.ioFlags = static_cast<std::uint32_t>(*n);
    }
    auto usable = flag(entry, "usableForDesktopGUI", true, where);
    if (!usable) return usable.error();
    mode.usableForDesktopGUI = *usable;
    return mode;
}

Result<std::vector<DisplayMode>> parseModes(const json::Value& entry, const std::string& where) {
    std::vector<DisplayMode> out;
    const json::Value* list = present(entry, "modes");
    if (!list) return out;
    if (!list->is_array()) return invalid(where + "\"modes\" is not an array");
    if (list->size() > kMaxDisplayModes)
        return invalid(where + "\"modes\" has more than " + std::to_string(kMaxDisplayModes));
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto mode = parseMode((*list)[i], where + "modes[" + std::to_string(i) + "]: ");
        if (!mode) return mode.error();
        out.push_back(*mode);
    }
    return out;
}

Result<Display> parseDisplay(const json::Value& entry, std::size_t index) {
    const std::string where = "displays[" + std::to_string(index) + "]: ";
    if (!entry.is_object()) return invalid(where + "not an object");
    Display d;
    d.index = index;
    if (const json::Value* id = present(entry, "id")) {
        auto n = json::asUInt64(*id);
        if (!n || *n == 0 || *n > UINT32_MAX) return invalid(where + "\"id\" is not a display id");
        d.id = static_cast<std::uint32_t>(*n);
    }
    if (const json::Value* uuid = present(entry, "uuid")) {
        const std::string* text = json::asString(*uuid);
        auto parsed = text ? Uuid::parse(*text) : std::nullopt;
        if (!parsed) return invalid(where + "\"uuid\" is not a UUID");
        d.uuid = *parsed;
    }
    if (const json::Value* name = present(entry, "name")) {
        const std::string* text = json::asString(*name);
        if (!text || text->size() > kMaxNameBytes || text->find('\0') != std::string::npos)
            return invalid(where + "\"name\" is not a display name");
        d.name = *text;
    } else {
        d.name = "Display " + std::to_string(index + 1);
    }
    auto frame = parseFrame(entry, where);
    if (!frame) return frame.error();
    d.frame = *frame;
    if (present(entry, "scale")) {
        auto scale = finiteNumber(entry, "scale", where);
        if (!scale) return scale.error();
        if (*scale <= 0) return invalid(where + "\"scale\" is not positive");
        d.scale = *scale;
    }
    auto isScreen = flag(entry, "screen", true, where);
    if (!isScreen) return isScreen.error();
    auto isMain = flag(entry, "main", false, where);
    if (!isMain) return isMain.error();
    auto isActive = flag(entry, "active", true, where);
    if (!isActive) return isActive.error();
    d.isScreen = *isScreen;
    d.isMain = *isMain;
    d.isActive = *isActive;
    if (d.isMain && !d.isScreen) return invalid(where + "the main display is not a screen");
    if (present(entry, "rotation")) {
        auto rotation = finiteNumber(entry, "rotation", where);
        if (!rotation) return rotation.error();
        if (*rotation < 0 || *rotation >= 360) return invalid(where + "\"rotation\" is not within 0...360");
        d.rotation = *rotation;
    }
    auto modes = parseModes(entry, where);
    if (!modes) return modes.error();
    d.modes = std::move(*modes);
    return d;
}

Result<std::vector<Display>> parseDisplays(const json::Value& desc) {
    std::vector<Display> out;
    const json::Value* list = present(desc, "displays");
    if (!list) return out;
    if (!list->is_array()) return invalid("\"displays\" is not an array");
    if (list->size() > kMaxDisplays)
        return invalid("\"displays\" has more than " + std::to_string(kMaxDisplays));
    std::set<std::uint32_t> ids;
    std::set<Uuid> uuids;
    bool haveMain = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto d = parseDisplay((*list)[i], i);
        if (!d) return d.error();
        if (d->id && !ids.insert(*d->id).second)
            return invalid("displays[" + std::to_string(i) + "]: the id is given twice");
        if (d->uuid && !uuids.insert(*d->uuid).second)
            return invalid("displays[" + std::to_string(i) + "]: the UUID is given twice");
        if (d->isMain && std::exchange(haveMain, true))
            return invalid("displays[" + std::to_string(i) + "]: a second main display");
        out.push_back(std::move(*d));
    }
    return out;
}

} // namespace
} // namespace plat::machine::detail

namespace plat::machine {

// The depth is bounded by the parser's cap.
plist::Value plistFromJson(const json::Value& v) {
    switch (v.type()) {
    case json::Value::value_t::boolean:
        return plist::Value(v.get<bool>());
    case json::Value::value_t::number_integer:
        return plist::Value(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
        return plist::Value(v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
        return plist::Value(v.get<double>());
    case json::Value::value_t::string:
        return plist::Value(v.get<std::string>());
    case json::Value::value_t::array: {
        plist::Array out;
        out.reserve(v.size());
        for (const auto& item : v)
            out.push_back(plistFromJson(item));
        return plist::Value(std::move(out));
    }
    case json::Value::value_t::object: {
        plist::Dictionary out;
        out.reserve(v.size());
        for (const auto& [key, item] : v.items())
            out.appendUnchecked(key, plistFromJson(item));
        return plist::Value(std::move(out));
    }
    default: // null (and binary, which the parser never makes)
        return plist::Value(Bytes{});
    }
}

json::Value displayDescription(const Display& d) {
    json::Value out = json::Value::object();
    if (d.id) out["id"] = *d.id;
    if (d.uuid) out["uuid"] = d.uuid->string();
    out["name"] = d.name;
    out["frame"] = {{"x", d.frame.x}, {"y", d.frame.y}, {"width", d.frame.width}, {"height", d.frame.height}};
    out["scale"] = d.scale;
    out["screen"] = d.isScreen;
    out["main"] = d.isMain;
    out["active"] = d.isActive;
    out["rotation"] = d.rotation;
    if (!d.modes.empty()) {
        json::Value modes = json::Value::array();
        for (const auto& m : d.modes)
            modes.push_back({{"width", m.width},
                             {"height", m.height},
                             {"ioFlags", m.ioFlags},
                             {"usableForDesktopGUI", m.usableForDesktopGUI}});
        out["modes"] = std::move(modes);
    }
    return out;
}

} // namespace plat::machine

namespace plat::machine::detail {
namespace {

Result<std::vector<std::string>> parseProtectedFolders(const json::Value& desc,
                                                       const Result<std::optional<std::string>>& macHome) {
    std::vector<std::string> out;
    const json::Value* list = present(desc, "protectedFolders");
    if (!list) return out;
    if (!list->is_array()) return invalid("\"protectedFolders\" is not an array");
    if (list->size() > kMaxProtectedFolders)
        return invalid("\"protectedFolders\" has more than " + std::to_string(kMaxProtectedFolders));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string where = "protectedFolders[" + std::to_string(i) + "]: ";
        const std::string* text = json::asString((*list)[i]);
        if (!text || text->find('\0') != std::string::npos) return invalid(where + "not a path");
        if (*text == "~" || text->starts_with("~/")) {
            if (!macHome) return macHome.error();
            if (!*macHome)
                return machineError(ErrorCode::noHomeDirectory, where + "the machine has no home folder");
            out.push_back(standardizedMacPath(**macHome + text->substr(1)));
        } else if (!text->empty() && (*text)[0] == '/') {
            out.push_back(standardizedMacPath(*text));
        } else {
            return invalid(where + "not an absolute path");
        }
    }
    return out;
}

} // namespace

Snapshot parseSnapshot(json::Value description, const Result<std::optional<std::string>>& macHome) {
    std::optional<plist::Value> spaces;
    if (const json::Value* v = present(description, "managedDisplaySpaces")) spaces = plistFromJson(*v);
    auto osVersion = parseOsVersion(description);
    auto hostUuid = parseHostUuid(description);
    auto displayList = parseDisplays(description);
    auto reduceMotion = flag(description, "reduceMotion", false, "");
    auto lowPowerMode = flag(description, "lowPowerMode", false, "");
    auto folders = parseProtectedFolders(description, macHome);
    return Snapshot{std::move(description),  std::move(osVersion), std::move(hostUuid),
                    std::move(displayList),  std::move(spaces),    std::move(reduceMotion),
                    std::move(lowPowerMode), std::move(folders)};
}

} // namespace plat::machine::detail
