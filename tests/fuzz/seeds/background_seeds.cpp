// Seeds of the background targets: manifests as the host tool writes them
// (and a few it never writes), and light/dark index property lists.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/background/wallpaper_background.hpp"
#include "fuzz/seeds/seeds.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::fuzz_seeds {

namespace {

namespace pl = plat::plist;
using cantovela::background::WallpaperBackground;
using cantovela::background::WallpaperBackgroundManifest;

// Copies the characters byte for byte, with no terminator added, so literal JSON or base64 text
// becomes a seed exactly as written.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Builds one display entry with only kind, file and scaling set. Every other field keeps its
// default, so callers set extras such as dynamicAppearance afterwards.
WallpaperBackground entry(std::string file, WallpaperBackground::Kind kind,
                          WallpaperBackground::Scaling scaling) {
    WallpaperBackground e;
    e.kind = kind;
    e.file = std::move(file);
    e.scaling = scaling;
    return e;
}

} // namespace

// Mixes manifests produced by the manifest's own encode() with hand-written JSON. The encoded ones
// take value() unchecked, so they assume encoding succeeds.
Seeds backgroundManifests() {
    const std::string a = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    const std::string b = "0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44";
    WallpaperBackgroundManifest full;
    // The largest unsigned 64-bit revision puts the top of the range in the corpus.
    full.revision = std::numeric_limits<std::uint64_t>::max();
    WallpaperBackground image = entry(std::string(64, 'a') + ".heic", WallpaperBackground::Kind::image,
                                      WallpaperBackground::Scaling::center);
    image.dynamicAppearance = true;
    image.appearance = WallpaperBackground::Appearance::automatic;
    WallpaperBackground video = entry(std::string(64, 'b') + ".mov", WallpaperBackground::Kind::video,
                                      WallpaperBackground::Scaling::fill);
    video.previewFile = std::string(64, 'b') + ".png";
    video.aerialVideo = true;
    // Display a carries an image and display b a video. The list fields below each name a, b or
    // nothing, so present-but-empty arrays sit beside filled ones.
    full.displays = {{a, image}, {b, video}};
    full.sourceIdentities = std::map<std::string, std::string>{{a, std::string(64, 'c')}};
    full.missingPhotos = std::vector<std::string>{};
    full.shuffledDisplays = std::vector<std::string>{b};
    full.unavailableDisplays = std::vector<std::string>{a};
    full.storageFullDisplays = std::vector<std::string>{};
    full.systemDisplays = std::vector<std::string>{b};
    full.unsettledDisplays = std::vector<std::string>{a};
    full.verifiedLinkedSpaceDisplays = std::vector<std::string>{a, b};
    full.tahoeStaticDisplays = std::vector<std::string>{};

    WallpaperBackgroundManifest one;
    one.revision = 1'700'000'000'123ull;
    one.displays = {{a, entry("f.jpg", WallpaperBackground::Kind::image, WallpaperBackground::Scaling::fit)}};

    // All defaults, which gives the smallest manifest the encoder writes.
    WallpaperBackgroundManifest empty;

    // In the hand-written seeds, nulls.json gives optional fields as null. extra-keys.json adds an
    // unknown nested key and revision 9223372036854775808, one above the signed 64-bit maximum.
    // bad-enum.json spells the kind "Image" where nulls.json uses "image". fractional.json uses
    // revision 1.5, and too-large.json uses 18446744073709551616, one above the unsigned 64-bit
    // maximum.
    Seeds seeds = {
        {"full.json", bytesOf(full.encode().value())},
        {"one-display.json", bytesOf(one.encode().value())},
        {"empty.json", bytesOf(empty.encode().value())},
        {"nulls.json",
         bytesOf(R"({"version":1,"revision":null,"displays":{"A":{"kind":"image","file":"x",)"
                 R"("scaling":"stretch","appearance":null,"aerialVideo":null}},"missingPhotos":null})")},
        {"extra-keys.json",
         bytesOf(R"({"z":[{"y":{}}],"version":1,"displays":{},"revision":9223372036854775808})")},
        {"bad-enum.json",
         bytesOf(R"({"version":1,"displays":{"A":{"kind":"Image","file":"x","scaling":"fill"}}})")},
        {"fractional.json", bytesOf(R"({"version":1,"displays":{},"revision":1.5})")},
        {"too-large.json", bytesOf(R"({"version":1,"displays":{},"revision":18446744073709551616})")},
    };
    return seeds;
}

// Each seed is one head byte followed by a property list. background_appearance_index splits the
// head off and reads the rest both as text and, base64-encoded, as a property list.
Seeds backgroundAppearanceIndexes() {
    // Writes a dictionary with "l" for light and "d" for dark, leaving a key out when its argument
    // is nullopt. Plain integers convert to values.
    const auto plist = [](std::optional<pl::Value> light, std::optional<pl::Value> dark, pl::Format format) {
        pl::Dictionary d;
        if (light) d.set("l", *light);
        if (dark) d.set("d", *dark);
        return pl::write(pl::Value(d), format).value();
    };
    // The first byte: image count in the low four bits, light in bit 4.
    const auto seed = [](std::uint8_t head, std::vector<std::uint8_t> body) {
        // Only the head is inserted; the body's bytes follow it unchanged.
        body.insert(body.begin(), head);
        return body;
    };
    // Traced against the target: 0x12 means count 2 with light, so binary-light expects 0 from
    // "l". 0x02 means count 2, dark, so binary-dark expects 1 and xml-dark expects 0 from "d".
    // past-end stores 2, equal to the count, and negative stores -1, so neither gives an index.
    // 0x1F is count 15 with light. real stores 0.0, which fails isInteger. no-key lacks "d", and
    // array's top level is not a dictionary.
    Seeds seeds = {
        {"binary-light", seed(0x12, plist(0, 1, pl::Format::binary))},
        {"binary-dark", seed(0x02, plist(0, 1, pl::Format::binary))},
        {"xml-dark", seed(0x02, plist(1, 0, pl::Format::xml))},
        {"past-end", seed(0x02, plist(0, 2, pl::Format::binary))},
        {"negative", seed(0x12, plist(-1, 1, pl::Format::binary))},
        {"unsigned",
         seed(0x1F, plist(pl::Value(std::numeric_limits<std::uint64_t>::max()), 1, pl::Format::binary))},
        {"real", seed(0x12, plist(pl::Value(0.0), 1, pl::Format::xml))},
        {"no-key", seed(0x02, plist(0, std::nullopt, pl::Format::binary))},
        {"array", seed(0x02, pl::write(pl::Value(pl::Array{pl::Value(0)}), pl::Format::binary).value())},
        {"base64-text",
         seed(0x12,
              bytesOf("YnBsaXN0MDDSAQIDBFFsUWQQABABCA0PERMAAAAAAAABAQAAAAAAAAAFAAAAAAAAAAAAAAAAAAAAFQ=="))},
    };
    return seeds;
}

} // namespace cantovela::fuzz_seeds
