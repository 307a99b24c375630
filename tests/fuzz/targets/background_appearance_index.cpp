// The light/dark index of an image file: the first byte picks the image
// count and the appearance; the rest is read both as the base64 text itself
// and as property-list bytes (base64-encoded first), whose answer is checked
// against a direct read of the property list.
#include "common/background/wallpaper_background.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/core/encoding.hpp"
#include "platform/plist/plist.hpp"

namespace {

using cantovela::background::WallpaperBackground;
using cantovela::fuzz::require;

} // namespace

void cantovela::fuzz::background_appearance_index(Input data) {
    if (data.empty()) return;
    const std::size_t count = data[0] & 0x0F;
    const bool light = (data[0] & 0x10) != 0;
    const Input rest = data.subspan(1);

    const auto asText = WallpaperBackground::appearanceIndex(cantovela::fuzz::asText(rest), light, count);
    require(!asText || *asText < count, "an index is below the image count");

    const std::string base64 = plat::base64Encode(rest);
    const auto index = WallpaperBackground::appearanceIndex(base64, light, count);
    require(!index || *index < count, "an index is below the image count");
    if (base64.size() > cantovela::background::APPEARANCE_INDEX_MAX_BYTES) {
        require(!index, "text over the cap gives no index");
        return;
    }
    // The same answer from the property list read directly.
    std::optional<std::size_t> expected;
    if (auto value = plat::plist::read(rest)) {
        if (const auto* dictionary = value->asDictionary()) {
            const auto* n = dictionary->find(light ? "l" : "d");
            if (n && n->isInteger()) {
                const auto i = n->asInt64();
                if (i && *i >= 0 && static_cast<std::uint64_t>(*i) < count)
                    expected = static_cast<std::size_t>(*i);
            }
        }
    }
    require(index == expected, "the index is the property list's own value when valid");
}
