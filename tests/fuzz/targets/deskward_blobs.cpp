// The configuration blobs of the wallpaper index: the decoders agree with
// each other and with the reader, and a blob made from the input as a URL
// decodes to a name.
#include <cmath>

#include "deskward/errors.hpp"
#include "deskward/plist_manager.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/plist/plist.hpp"

namespace {

using cantovela::fuzz::require;

bool holdsNaN(const plat::plist::Value& v) {
    if (const auto real = v.asReal()) return std::isnan(*real);
    if (const auto date = v.asDate()) return std::isnan(date->seconds);
    if (const auto* array = v.asArray()) {
        for (const auto& e : *array)
            if (holdsNaN(e)) return true;
    } else if (const auto* dictionary = v.asDictionary()) {
        for (const auto& [key, e] : *dictionary)
            if (holdsNaN(e)) return true;
    }
    return false;
}

} // namespace

void cantovela::fuzz::deskward_blobs(Input data) {
    if (data.size() > (std::size_t{1} << 20)) return;
    const deskward::PlistManager& manager = deskward::PlistManager::shared();
    const auto top = manager.readBinaryPlist(data);
    const auto name = manager.decodeScreensaverConfiguration(data);
    const auto typed = manager.decodeScreensaverConfigurationWithType(data);
    const auto wallpaper = manager.decodeWallpaperConfiguration(data);
    require(name.ok() == top.ok() && typed.ok() == top.ok() && wallpaper.ok() == top.ok(),
            "the decoders fail exactly when the reader does");
    if (!top) {
        require(top.error().description == "Failed to read plist: binary data",
                "plistReadError(binary data)");
        require(name.error() == top.error() && typed.error() == top.error(), "the same failure");
    } else {
        require(*name == typed->name, "both decoders find the same name");
        if (!typed->name)
            require(typed->type == deskward::ScreensaverType::traditional, "no name: traditional");
        const auto written = manager.createBinaryPlist(*top);
        if (!written) {
            require(written.error().description == "Failed to write plist: binary data",
                    "plistWriteError(binary data)");
        } else {
            const auto again = manager.readBinaryPlist(*written);
            require(again.ok(), "what is written reads back");
            if (!holdsNaN(plat::plist::Value(*top))) require(*again == *top, "and equal");
        }
    }

    // The input as the path of a module or an image.
    const auto url = plat::machine::Url::fromFileSystemPath(std::string(asText(data)));
    if (const auto blob = manager.createScreensaverConfiguration(url); blob && !blob->empty()) {
        const auto decoded = manager.decodeScreensaverConfigurationWithType(*blob);
        require(decoded.ok() && decoded->name.has_value(), "a made configuration names its screen saver");
    }
    if (const auto blob = manager.createWallpaperConfiguration(url)) {
        const auto decoded = manager.decodeWallpaperConfiguration(*blob);
        require(decoded.ok() && *decoded == url.absoluteString(),
                "an image configuration gives its URL back");
    }
}
