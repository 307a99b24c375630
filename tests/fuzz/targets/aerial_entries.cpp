// The aerial catalogue ("entries.json") as the aerial lookup decodes it, and
// the asset it chooses for choices made from the catalogue's own ids: a
// decoded catalogue is strict JSON, a chosen id is always a UUID text of one
// of its assets (so the video places it names stay inside their folders), a
// lone asset id chooses itself exactly when it is a UUID text, and two
// different asset ids choose nothing.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz/fuzz_target.hpp"
#include "host-tool/staging/aerial_videos.hpp"
#include "platform/json/json.hpp"

namespace st = cantovela::staging;

namespace {

using cantovela::fuzz::require;
using Strings = std::unordered_set<std::string>;

// Ids tried one by one, and pairs of them, at most this many.
constexpr std::size_t kTried = 32;

std::optional<std::string> choose(const st::AerialCatalogue& catalogue, const Strings& assetIDs,
                                  const Strings& strings) {
    auto id = st::aerialAssetID(catalogue, strings);
    if (!id) return id;
    require(st::isUUIDText(*id), "a chosen id is a UUID text");
    require(assetIDs.contains(*id), "a chosen id is an asset of the catalogue");
    const auto home = plat::machine::Url::fromFileSystemPath("/Users/user", true);
    for (const auto& video : st::aerialVideoURLs(home, *id)) {
        require(video.lastPathComponent() == *id + ".mov", "a video is named by its asset id");
        require(video.standardized() == video, "a video place leaves no folder");
    }
    return id;
}

} // namespace

void cantovela::fuzz::aerial_entries(Input data) {
    const std::string_view text = asText(data);
    const auto catalogue = st::decodeAerialCatalogue(text);
    if (!catalogue) return;
    const auto parsed = plat::json::parse(text, st::kMaxAerialCatalogueDepth);
    require(parsed.ok() && parsed->is_object() && !parsed->empty(), "a decoded catalogue is a JSON object");

    const Strings assetIDs(catalogue->assetIDs.begin(), catalogue->assetIDs.end());
    require(!choose(*catalogue, assetIDs, {}), "an empty choice chooses nothing");

    const std::size_t tried = std::min(kTried, catalogue->assetIDs.size());
    for (std::size_t i = 0; i < tried; ++i) {
        const std::string& id = catalogue->assetIDs[i];
        const auto alone = choose(*catalogue, assetIDs, {id});
        require(alone == (st::isUUIDText(id) ? std::optional<std::string>(id) : std::nullopt),
                "a lone asset id chooses itself when it is a UUID text");
        if (i + 1 < tried && catalogue->assetIDs[i + 1] != id)
            require(!choose(*catalogue, assetIDs, {id, catalogue->assetIDs[i + 1]}),
                    "two asset ids choose nothing");
    }

    Strings everything(assetIDs);
    const std::size_t subcategories = std::min(kTried, catalogue->subcategories.size());
    for (std::size_t i = 0; i < subcategories; ++i) {
        const auto& subcategory = catalogue->subcategories[i];
        if (!subcategory.id) continue;
        everything.insert(*subcategory.id);
        const auto chosen = choose(*catalogue, assetIDs, {*subcategory.id});
        if (chosen && !assetIDs.contains(*subcategory.id)) {
            const bool standsFor = std::any_of(
                catalogue->subcategories.begin(), catalogue->subcategories.end(),
                [&](const st::AerialSubcategory& s) {
                    return s.id == subcategory.id && s.combinesVariants && s.representativeAssetID == chosen;
                });
            require(standsFor, "a subcategory stands for an asset only with combined variants");
        }
    }
    (void)choose(*catalogue, assetIDs, everything);
}
