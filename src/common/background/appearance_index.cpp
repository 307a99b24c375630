// The light/dark index of an image file and the global interface style.

#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/preferences.hpp"

namespace cantovela::background {

namespace pl = plat::plist;
namespace prefs = plat::preferences;

// Decodes the base64 text into a property list and reads key "l" for light or "d" for dark. The
// value must be an integer in 0..imageCount-1: {"l":2} with imageCount 3 gives 2, while with
// imageCount 2 it gives nothing. An imageCount of 0 rejects every index.
std::optional<std::size_t> WallpaperBackground::appearanceIndex(std::string_view base64, bool light,
                                                                std::size_t imageCount) {
    // The byte limit applies to the base64 text here and again to the decoded bytes through
    // maxBytes.
    if (base64.size() > APPEARANCE_INDEX_MAX_BYTES) return std::nullopt;
    auto bytes = plat::base64Decode(base64);
    if (!bytes) return std::nullopt;
    pl::ReadOptions options;
    options.maxBytes = APPEARANCE_INDEX_MAX_BYTES;
    options.maxDepth = 16;
    auto value = pl::read(std::span<const std::uint8_t>(*bytes), options);
    if (!value) return std::nullopt;
    const pl::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return std::nullopt;
    const pl::Value* index = dictionary->find(light ? "l" : "d");
    if (!index || !index->isInteger()) return std::nullopt;
    // Values above INT64_MAX are past any image count.
    auto n = index->asInt64();
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) >= imageCount) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// Falls back to image 0 when image 0 has no metadata, has no text at APPEARANCE_XMP_PATH, or its
// text fails appearanceIndex.
std::size_t WallpaperBackground::appearanceImageIndex(const plat::ImageSource& source, bool light) {
    auto metadata = source.metadata(0);
    if (!metadata) return 0;
    auto text = metadata->stringValue(APPEARANCE_XMP_PATH);
    if (!text) return 0;
    return appearanceIndex(*text, light, source.count()).value_or(0);
}

// Light unless the global defaults hold the interface style key with exactly the string "Dark". A
// missing, empty or non-string value, or any other string, counts as light.
bool isLightInterfaceStyle(const std::optional<pl::Dictionary>& globalDefaults) {
    if (!globalDefaults || globalDefaults->empty()) return true;
    const pl::Value* style = globalDefaults->find(prefs::kInterfaceStyleKey);
    if (!style) return true;
    const std::string* text = style->asString();
    return !(text && *text == "Dark");
}

namespace {

// A read of a file modified this recently is not trusted for the next call:
// a change within the same timestamp tick would not move its identity.
constexpr std::int64_t RACY_WINDOW_NS = 1'000'000'000;

// The preferences file's device, inode, size and modification time in nanoseconds; two reads are
// treated as the same content only when all four match.
struct StyleIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const StyleIdentity&, const StyleIdentity&) = default;
};

struct StyleCache {
    std::string path;
    std::optional<StyleIdentity> identity; // nothing: no file
    // Set when the cached read happened within RACY_WINDOW_NS of the file's modification time; it
    // forces the next call to read the preferences again.
    bool racy = false;
    bool light = true;
};

// Guards styleCache. It is held only to compare or store, never while the preferences are read.
std::mutex styleMutex;
std::optional<StyleCache> styleCache;

// Uses the real-time clock, the same one file modification times are stamped with, so the two
// values can be subtracted.
std::int64_t nowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

bool globalLightAppearance() {
    auto path = prefs::domainPath(prefs::kGlobalDomainFile, prefs::User::current, prefs::Host::any);
    // When the file's path cannot be found, the domain is read on every call with no caching.
    if (!path) return isLightInterfaceStyle(prefs::persistentDomain(prefs::kGlobalDomainName));

    struct stat st {};
    std::optional<StyleIdentity> identity;
    // A missing file (ENOENT) is still a cacheable state, with identity left empty. Any other stat
    // error bypasses the cache.
    if (::stat(path->c_str(), &st) == 0) {
        identity =
            StyleIdentity{st.st_dev, st.st_ino, st.st_size,
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    } else if (errno != ENOENT) {
        return isLightInterfaceStyle(prefs::persistentDomain(prefs::kGlobalDomainName));
    }
    {
        std::lock_guard lock(styleMutex);
        // A cache hit needs the same path, an equal identity (both empty counts as equal) and an
        // entry not marked racy.
        if (styleCache && styleCache->path == path->native() && !styleCache->racy &&
            styleCache->identity == identity)
            return styleCache->light;
    }
    // The read happens outside the lock, so two callers may both read. The last one to store wins.
    const bool light = isLightInterfaceStyle(prefs::persistentDomain(prefs::kGlobalDomainName));
    std::lock_guard lock(styleMutex);
    // If the file was modified 0.3 s before now, racy is true, and the next call reads again even
    // when the identity is equal. Once the file is a second old, a reread stores racy false and
    // later calls hit the cache.
    styleCache = StyleCache{path->native(), identity,
                            identity && nowNs() - identity->modifiedNs < RACY_WINDOW_NS, light};
    return light;
}

} // namespace cantovela::background
