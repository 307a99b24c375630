#pragma once
// The library's value records: screens, screen savers, Spaces, displays,
// wallpapers and pluginkit extensions, with their computed texts and their
// JSON forms.
//
// JSON: the keys are the field names, an absent optional is left out, a URL
// is its absolute text, a rectangle [[x, y], [width, height]] and a size
// [width, height].

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deskward/errors.hpp"
#include "deskward/screens.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"

namespace deskward {

using Rect = plat::machine::Rect;

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Equal as rectangles: both standardized (negative sizes turned around)
// and then compared field by field.
bool rectsEqual(const Rect& a, const Rect& b);

// A URL's path as a path: percent escapes undone, a folder's trailing "/"
// dropped ("/" stays).
std::string urlPath(const Url& url);
// The last path component of a URL without its extension ("Sample.appex"
// gives "Sample").
std::string urlStem(const Url& url);

// ---- Screens ----------------------------------------------------------------

struct ScreenIdentifier {
    std::uint32_t displayID = 0;

    // From the screen's "NSScreenNumber"; nothing without one.
    static std::optional<ScreenIdentifier> from(const Screen& screen);

    friend bool operator==(const ScreenIdentifier&, const ScreenIdentifier&) = default;
};

// ---- Screen savers -----------------------------------------------------------

enum class ScreensaverType { traditional, appExtension, sequoiaVideo, builtInMac, defaultScreen };

// Every case, in the order searches go through them.
inline constexpr std::array<ScreensaverType, 5> kAllScreensaverTypes = {
    ScreensaverType::traditional, ScreensaverType::appExtension, ScreensaverType::sequoiaVideo,
    ScreensaverType::builtInMac, ScreensaverType::defaultScreen};

std::string_view rawValue(ScreensaverType type);
std::string_view fileExtension(ScreensaverType type);
std::string_view providerIdentifier(ScreensaverType type);
std::string_view displayName(ScreensaverType type);
// Exact comparison: "Saver" gives nothing.
std::optional<ScreensaverType> screensaverTypeFromRawValue(std::string_view raw);
// The first case whose file extension equals the text.
std::optional<ScreensaverType> screensaverTypeForExtension(std::string_view extension);

struct ScreensaverInfo {
    std::string name;
    std::string identifier;
    std::optional<std::string> modulePath;
    std::optional<ScreenIdentifier> screen;
    friend bool operator==(const ScreensaverInfo&, const ScreensaverInfo&) = default;
};

struct ScreensaverModule {
    std::string name;
    std::string identifier;
    Url path;
    ScreensaverType type = ScreensaverType::traditional;
    bool isSystem = false;
    std::optional<Url> thumbnail;
    friend bool operator==(const ScreensaverModule&, const ScreensaverModule&) = default;
};

// ---- Spaces and displays ------------------------------------------------------

struct SpaceInfo {
    std::string uuid;
    std::vector<std::string> displayUUIDs;
    std::optional<std::string> name;
    std::optional<std::int64_t> spaceID;
    std::optional<std::string> displayIdentifier;
    bool isCurrent = false;
    bool isHistorical = false;

    std::int64_t displayCount() const { return static_cast<std::int64_t>(displayUUIDs.size()); }
    bool contains(std::string_view displayUUID) const;

    friend bool operator==(const SpaceInfo&, const SpaceInfo&) = default;
};

struct DisplayInfo {
    std::string uuid;
    std::optional<std::uint32_t> displayID;
    std::optional<Rect> frame;
    bool isMain = false;
    bool isConnected = false;
    std::optional<Size> resolution;
    std::optional<std::int64_t> refreshRate;
    std::optional<std::int64_t> scale;
    std::optional<std::int64_t> configVersion;
    std::optional<std::string> displayName;

    // The first 8 characters of uuid and "...".
    std::string shortUUID() const;
    // "2560x1440 @ 60Hz @ 2x", "1512x982" or "Unknown resolution".
    std::string displayDescription() const;
    // "Studio (Main)", "Main Display 12345678...", "Display 12345678...
    // (last seen: Config 3)".
    std::string friendlyName() const;

    friend bool operator==(const DisplayInfo& a, const DisplayInfo& b);
};

// ---- Wallpapers ---------------------------------------------------------------

enum class WallpaperStyle { fill, fit, stretch, center, tile, dynamic };

inline constexpr std::array<WallpaperStyle, 6> kAllWallpaperStyles = {
    WallpaperStyle::fill,   WallpaperStyle::fit,  WallpaperStyle::stretch,
    WallpaperStyle::center, WallpaperStyle::tile, WallpaperStyle::dynamic};

std::string_view rawValue(WallpaperStyle style);
std::optional<WallpaperStyle> wallpaperStyleFromRawValue(std::string_view raw);

struct WallpaperOptions {
    WallpaperStyle style = WallpaperStyle::fill;

    // The presets: the default (fill) and one per style.
    static WallpaperOptions standard() { return {WallpaperStyle::fill}; }
    static WallpaperOptions fill() { return {WallpaperStyle::fill}; }
    static WallpaperOptions fit() { return {WallpaperStyle::fit}; }
    static WallpaperOptions stretch() { return {WallpaperStyle::stretch}; }
    static WallpaperOptions center() { return {WallpaperStyle::center}; }
    static WallpaperOptions tile() { return {WallpaperStyle::tile}; }
    static WallpaperOptions dynamic() { return {WallpaperStyle::dynamic}; }

    friend bool operator==(const WallpaperOptions&, const WallpaperOptions&) = default;
};

struct WallpaperInfo {
    Url imageURL;
    WallpaperStyle style = WallpaperStyle::fill;
    std::optional<ScreenIdentifier> screen;
    std::optional<std::string> spaceUUID;

    std::string imagePath() const { return urlPath(imageURL); }
    std::string imageName() const { return imageURL.lastPathComponent(); }
};

// ---- Pluginkit -----------------------------------------------------------------

struct PluginkitExtension {
    std::string bundleIdentifier;
    std::string version;
    std::string uuid;
    Url path;

    // The bundle's file name without its extension.
    std::string displayName() const { return urlStem(path); }
    // The path begins with "/System/".
    bool isSystem() const;

    friend bool operator==(const PluginkitExtension&, const PluginkitExtension&) = default;
};

// ---- Selectors -----------------------------------------------------------------

// Where a screen-saver choice was written.
struct ScreensaverTarget {
    struct Display {
        std::int64_t number = 0;
        friend bool operator==(const Display&, const Display&) = default;
    };
    struct Space {
        std::string uuid;
        friend bool operator==(const Space&, const Space&) = default;
    };
    struct DisplaySpace {
        std::int64_t display = 0;
        std::int64_t space = 0;
        friend bool operator==(const DisplaySpace&, const DisplaySpace&) = default;
    };
    struct Everywhere {
        friend bool operator==(const Everywhere&, const Everywhere&) = default;
    };
    std::variant<Display, Space, DisplaySpace, Everywhere> value;

    static ScreensaverTarget display(std::int64_t number) { return {Display{number}}; }
    static ScreensaverTarget space(std::string uuid) { return {Space{std::move(uuid)}}; }
    static ScreensaverTarget displaySpace(std::int64_t display, std::int64_t space) {
        return {DisplaySpace{display, space}};
    }
    static ScreensaverTarget everywhere() { return {Everywhere{}}; }

    // display(2), space("UUID"), displaySpace(display: 1, space: 2), everywhere.
    std::string describe() const;

    friend bool operator==(const ScreensaverTarget&, const ScreensaverTarget&) = default;
};

enum class WallpaperExtensionSlot { desktop, screensaver, both };

// ---- JSON ------------------------------------------------------------------------

plat::json::Value toJson(const Url& url);
plat::json::Value toJson(const Rect& rect);
plat::json::Value toJson(const Size& size);
plat::json::Value toJson(const ScreenIdentifier& value);
plat::json::Value toJson(ScreensaverType type);
plat::json::Value toJson(const ScreensaverInfo& value);
plat::json::Value toJson(const ScreensaverModule& value);
plat::json::Value toJson(const SpaceInfo& value);
plat::json::Value toJson(const DisplayInfo& value);
plat::json::Value toJson(const PluginkitExtension& value);

template <class T> plat::json::Value toJson(const std::vector<T>& values) {
    plat::json::Value out = plat::json::Value::array();
    for (const T& v : values)
        out.push_back(toJson(v));
    return out;
}

} // namespace deskward

template <> struct std::hash<deskward::PluginkitExtension> {
    std::size_t operator()(const deskward::PluginkitExtension& e) const noexcept;
};
