/*
 * Holds the value helpers behind the models: rectangle equality that ignores sign, URL path and
 * stem text, and lookup tables mapping screen-saver types and wallpaper styles to their strings.
 * It also builds display labels and encodes each model as JSON, and it hashes PluginkitExtension.
 * The tables are indexed by enum value and searched linearly for the reverse lookups, so their row
 * order must follow the enums. JSON objects always carry their required keys and include an
 * optional key only when its value is present.
 */
#include "deskward/models.hpp"

#include <algorithm>
#include <cmath>

#include "platform/core/unicode.hpp"
#include "platform/files/paths.hpp"

namespace deskward {

namespace json = plat::json;

namespace {

// A rectangle with negative width or height is moved to the same area with positive extents: x 10
// width -4 becomes x 6 width 4, so both ways of writing one area compare equal.
Rect standardized(const Rect& r) {
    Rect out = r;
    if (out.width < 0) {
        out.x += out.width;
        out.width = -out.width;
    }
    if (out.height < 0) {
        out.y += out.height;
        out.height = -out.height;
    }
    return out;
}

// A size truncated toward zero; 0 for what no signed 64-bit number holds.
std::int64_t wholeNumber(double value) {
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    // NaN, infinities and values outside int64 give 0 instead of undefined behaviour in the cast;
    // 1920.7 gives 1920 and -0.5 gives 0.
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return 0;
    return static_cast<std::int64_t>(value);
}

// 2560.0 by 1440.0 gives "2560x1440"; fractions are cut, not rounded.
std::string sizeText(double width, double height) {
    return std::to_string(wholeNumber(width)) + "x" + std::to_string(wholeNumber(height));
}

// One row per screen-saver type: the raw string used in JSON, the file extension (empty for types
// without a file), the provider identifier and the display name.
struct TypeRow {
    std::string_view raw;
    std::string_view extension;
    std::string_view provider;
    std::string_view name;
};

// Indexed by ScreensaverType value, so rows must follow the enum order. Several rows share an
// empty extension, so screensaverTypeForExtension("") returns whichever of them
// kAllScreensaverTypes lists first.
constexpr TypeRow kTypes[] = {
    {"saver", "saver", "com.apple.wallpaper.choice.screen-saver", "Screen Saver"},
    {"appex", "appex", "com.apple.NeptuneOneExtension", "App Extension"},
    {"video", "", "com.apple.wallpaper.choice.aerials", "Video Screensaver"},
    {"macintosh", "", "com.apple.wallpaper.choice.macintosh", "Classic Mac"},
    {"default", "", "default", "Default"},
};

const TypeRow& rowOf(ScreensaverType type) {
    return kTypes[static_cast<std::size_t>(type)];
}

// Indexed by WallpaperStyle value; the order must follow the enum.
constexpr std::string_view kStyleNames[] = {"fill", "fit", "stretch", "center", "tile", "dynamic"};

// An absent value leaves the key out of the object entirely. The template encodes through toJson,
// while the exact-type overloads below are preferred for strings and integers and store them
// directly.
template <class T> void setOptional(json::Value& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = toJson(*value);
}
void setOptional(json::Value& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
void setOptional(json::Value& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value) object[key] = *value;
}
void setOptional(json::Value& object, const char* key, const std::optional<std::uint32_t>& value) {
    if (value) object[key] = *value;
}

} // namespace

bool rectsEqual(const Rect& a, const Rect& b) {
    return standardized(a) == standardized(b);
}

// Same rule as error messages use: "/a/b/" becomes "/a/b" and "/" stays.
std::string urlPath(const Url& url) {
    std::string path = url.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The extra minus one also drops the dot: "photo.jpg" gives "photo", and a name without an
// extension is returned whole.
std::string urlStem(const Url& url) {
    const std::string name = url.lastPathComponent();
    const std::string_view extension = plat::files::pathExtension(name);
    if (extension.empty()) return name;
    return name.substr(0, name.size() - extension.size() - 1);
}

std::optional<ScreenIdentifier> ScreenIdentifier::from(const Screen& screen) {
    // No identifier when the screen has no number.
    const auto number = screenNumber(screen);
    if (!number) return std::nullopt;
    return ScreenIdentifier{*number};
}

std::string_view rawValue(ScreensaverType type) {
    return rowOf(type).raw;
}
std::string_view fileExtension(ScreensaverType type) {
    return rowOf(type).extension;
}
std::string_view providerIdentifier(ScreensaverType type) {
    return rowOf(type).provider;
}
std::string_view displayName(ScreensaverType type) {
    return rowOf(type).name;
}

// Linear search in kAllScreensaverTypes order; the first match wins and an unknown string gives
// nullopt.
std::optional<ScreensaverType> screensaverTypeFromRawValue(std::string_view raw) {
    for (ScreensaverType type : kAllScreensaverTypes)
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

std::optional<ScreensaverType> screensaverTypeForExtension(std::string_view extension) {
    for (ScreensaverType type : kAllScreensaverTypes)
        if (fileExtension(type) == extension) return type;
    return std::nullopt;
}

// Exact, case-sensitive string match against every listed display.
bool SpaceInfo::contains(std::string_view displayUUID) const {
    return std::find(displayUUIDs.begin(), displayUUIDs.end(), displayUUID) != displayUUIDs.end();
}

std::string DisplayInfo::shortUUID() const {
    // Keeps at most eight grapheme clusters so multi-byte characters are not split; the "..." is
    // appended even when the UUID is shorter than that.
    return std::string(plat::unicode::graphemePrefix(uuid, 8)) + "...";
}

std::string DisplayInfo::displayDescription() const {
    // The resolution wins over the frame; the frame gives only the size text, without rate or
    // scale.
    if (!resolution) {
        if (!frame) return "Unknown resolution";
        return sizeText(frame->width, frame->height);
    }
    std::string out = sizeText(resolution->width, resolution->height);
    if (refreshRate) out += " @ " + std::to_string(*refreshRate) + "Hz";
    // A scale below 2 is left out, so only high-density displays show it.
    if (scale && *scale >= 2) out += " @ " + std::to_string(*scale) + "x";
    return out;
}

std::string DisplayInfo::friendlyName() const {
    // The precedence is a given name first, then main and connected, then connected; only a
    // disconnected display without a name shows its last config version.
    const bool mainAndConnected = isMain && isConnected;
    if (displayName) return *displayName + (mainAndConnected ? " (Main)" : "");
    if (mainAndConnected) return "Main Display " + shortUUID();
    if (isConnected) return "Display " + shortUUID();
    std::string out = "Display " + shortUUID();
    if (configVersion) out += " (last seen: Config " + std::to_string(*configVersion) + ")";
    return out;
}

bool operator==(const DisplayInfo& a, const DisplayInfo& b) {
    // Frames are compared with rectsEqual, so sign-flipped frames of the same area are equal; the
    // presence check comes first so an absent frame is never dereferenced.
    if (a.frame.has_value() != b.frame.has_value()) return false;
    if (a.frame && !rectsEqual(*a.frame, *b.frame)) return false;
    return a.uuid == b.uuid && a.displayID == b.displayID && a.isMain == b.isMain &&
           a.isConnected == b.isConnected && a.resolution == b.resolution && a.refreshRate == b.refreshRate &&
           a.scale == b.scale && a.configVersion == b.configVersion && a.displayName == b.displayName;
}

std::string_view rawValue(WallpaperStyle style) {
    return kStyleNames[static_cast<std::size_t>(style)];
}

std::optional<WallpaperStyle> wallpaperStyleFromRawValue(std::string_view raw) {
    for (WallpaperStyle style : kAllWallpaperStyles)
        if (rawValue(style) == raw) return style;
    return std::nullopt;
}

bool PluginkitExtension::isSystem() const {
    // A plain prefix test on the URL's path string.
    return path.path.starts_with("/System/");
}

std::string ScreensaverTarget::describe() const {
    // One text per target kind: display(2), space("UUID"), displaySpace(display: 1, space: 3) or
    // everywhere; the space UUID is escaped by quotedLiteral.
    struct Visitor {
        std::string operator()(const Display& d) const { return "display(" + std::to_string(d.number) + ")"; }
        std::string operator()(const Space& s) const { return "space(" + quotedLiteral(s.uuid) + ")"; }
        std::string operator()(const DisplaySpace& d) const {
            return "displaySpace(display: " + std::to_string(d.display) +
                   ", space: " + std::to_string(d.space) + ")";
        }
        std::string operator()(const Everywhere&) const { return "everywhere"; }
    };
    return std::visit(Visitor{}, value);
}

// ---- JSON ----------------------------------------------------------------------

json::Value toJson(const Url& url) {
    // URLs are written as their absolute string.
    return url.absoluteString();
}

json::Value toJson(const Rect& rect) {
    // Encoded as [[x, y], [width, height]], as stored, without standardizing negative extents.
    return json::Value::array(
        {json::Value::array({rect.x, rect.y}), json::Value::array({rect.width, rect.height})});
}

json::Value toJson(const Size& size) {
    return json::Value::array({size.width, size.height});
}

json::Value toJson(const ScreenIdentifier& value) {
    // An object with a single displayID key.
    return json::Value{{"displayID", value.displayID}};
}

json::Value toJson(ScreensaverType type) {
    return std::string(rawValue(type));
}

json::Value toJson(const ScreensaverInfo& value) {
    // name and identifier always appear; modulePath and screen only when set.
    json::Value out{{"name", value.name}, {"identifier", value.identifier}};
    setOptional(out, "modulePath", value.modulePath);
    setOptional(out, "screen", value.screen);
    return out;
}

json::Value toJson(const ScreensaverModule& value) {
    json::Value out{{"name", value.name},
                    {"identifier", value.identifier},
                    {"path", toJson(value.path)},
                    {"type", toJson(value.type)},
                    {"isSystem", value.isSystem}};
    setOptional(out, "thumbnail", value.thumbnail);
    return out;
}

json::Value toJson(const SpaceInfo& value) {
    // The display UUID list is always written, even when empty.
    json::Value out{{"uuid", value.uuid},
                    {"displayUUIDs", value.displayUUIDs},
                    {"isCurrent", value.isCurrent},
                    {"isHistorical", value.isHistorical}};
    setOptional(out, "name", value.name);
    setOptional(out, "spaceID", value.spaceID);
    setOptional(out, "displayIdentifier", value.displayIdentifier);
    return out;
}

json::Value toJson(const DisplayInfo& value) {
    // Only uuid, isMain and isConnected are always written; each other field appears only when
    // present.
    json::Value out{{"uuid", value.uuid}, {"isMain", value.isMain}, {"isConnected", value.isConnected}};
    setOptional(out, "displayID", value.displayID);
    setOptional(out, "frame", value.frame);
    setOptional(out, "resolution", value.resolution);
    setOptional(out, "refreshRate", value.refreshRate);
    setOptional(out, "scale", value.scale);
    setOptional(out, "configVersion", value.configVersion);
    setOptional(out, "displayName", value.displayName);
    return out;
}

json::Value toJson(const PluginkitExtension& value) {
    return json::Value{{"bundleIdentifier", value.bundleIdentifier},
                       {"version", value.version},
                       {"uuid", value.uuid},
                       {"path", toJson(value.path)}};
}

} // namespace deskward

std::size_t
std::hash<deskward::PluginkitExtension>::operator()(const deskward::PluginkitExtension& e) const noexcept {
    // Mixes the four fields in a fixed order into one seed, so the same values in a different
    // field give a different hash; the path is hashed through its absolute string.
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t h) {
        seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    const std::hash<std::string> text;
    mix(text(e.bundleIdentifier));
    mix(text(e.version));
    mix(text(e.uuid));
    mix(text(e.path.absoluteString()));
    return seed;
}
