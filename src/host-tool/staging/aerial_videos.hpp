#pragma once
// Aerial videos: the one downloaded video file a display's aerial choice
// stands for, found through the system's aerial catalogues ("entries.json"),
// and the video the default wallpaper may have beside its picture.
//
// Nothing here raises: an unreadable or oversized catalogue, malformed JSON,
// a choice that names no single asset, a video that is not downloaded or a
// folder that cannot be listed all give nothing, and the resolver stages the
// picture instead.
//
// Catalogue and video URLs name macOS paths (or real paths under the machine
// root); every look at the file system goes through staging_paths.hpp. A
// catalogue is read through the platform's bounded reader: regular files
// only, never blocking, an oversized one refused from its size before a byte
// is read. A video is "readable" when it is a regular file (links followed)
// that this process may open: outside protected folders, or in one it holds
// scoped access to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using plat::machine::Url;

// Largest catalogue read, in bytes (16 MiB); a larger one is skipped unread.
inline constexpr std::size_t kMaxAerialCatalogueBytes = 16777216;
// Deepest nesting of arrays and objects a catalogue may have.
inline constexpr std::size_t kMaxAerialCatalogueDepth = 512;

// One subcategory of a catalogue, as far as it is read.
struct AerialSubcategory {
    std::optional<std::string> id;
    // "combineVariants" is the JSON literal true.
    bool combinesVariants = false;
    std::optional<std::string> representativeAssetID;
    friend bool operator==(const AerialSubcategory&, const AerialSubcategory&) = default;
};

// What a catalogue holds of interest here.
struct AerialCatalogue {
    // The string "id" of every asset that has one, in catalogue order.
    std::vector<std::string> assetIDs;
    // The subcategories of all categories, in category order. A "categories"
    // or "subcategories" member that is no array of objects counts as empty.
    std::vector<AerialSubcategory> subcategories;
    friend bool operator==(const AerialCatalogue&, const AerialCatalogue&) = default;
};

// The two catalogues, in the order they are tried: the user's, under home,
// then the system's.
std::vector<Url> aerialCatalogueURLs(const Url& home);

// The two places an asset's video is downloaded to, in the order they are
// tried: the user's aerials folder under home, then the system's.
std::vector<Url> aerialVideoURLs(const Url& home, std::string_view assetID);

// A UUID text: 36 characters, hex digits of either case with hyphens after
// the 8th, 12th, 16th and 20th digit.
bool isUUIDText(std::string_view text);

// Decodes a catalogue text: strict UTF-8 JSON within
// kMaxAerialCatalogueBytes and kMaxAerialCatalogueDepth whose top level is an
// object with at least one member and an "assets" array of objects. Nothing
// otherwise.
std::optional<AerialCatalogue> decodeAerialCatalogue(std::string_view text);

// Reads and decodes the catalogue at url; nothing when it cannot be read
// (missing, no regular file, in a protected folder without access, larger
// than kMaxAerialCatalogueBytes) or decoded.
std::optional<AerialCatalogue> readAerialCatalogue(const Url& url);

// The asset a choice stands for in a catalogue: the choice strings that are
// asset ids, or when there are none, the representative assets of the
// subcategories the choice names with "combineVariants" true. Exactly one id
// must result, and an asset of the catalogue must have it as a UUID text;
// nothing otherwise.
std::optional<std::string> aerialAssetID(const AerialCatalogue& catalogue,
                                         const std::unordered_set<std::string>& choiceStrings);

// Whether the item at url is a regular file (links resolved inside the
// machine root) that this process may open. Only regular files are opened.
bool isReadableRegularFile(const Url& url);

// The readable video a choice stands for, or nothing. Provider "default":
// movFiles of the default desktop picture, no catalogue read. Otherwise the
// strings of the choice's "Configuration" (empty data when it has none) are
// looked up in each catalogue of aerialEntries in order, and the first
// readable video of the chosen asset is the result.
std::optional<Url> resolveAerialVideo(const plat::plist::Dictionary& choice, const Url& home,
                                      const std::vector<Url>& aerialEntries);

// The only readable ".mov" file (extension in any letter case) in the folder
// of file, its links resolved; nothing when the folder holds none or several,
// or cannot be listed.
std::optional<Url> movFiles(const Url& file);

} // namespace cantovela::staging
