/*
 * Finds the single downloaded video that a display's aerial choice names. A catalogue's JSON is
 * decoded into asset ids and subcategories. aerialAssetID picks one UUID asset using the choice's
 * configuration strings, and aerialVideoURLs gives the user and system places where its .mov may
 * sit. resolveAerialVideo drives this: it tries each catalogue in aerialEntries and each video
 * place in order, and returns the first regular file that opens. The default provider skips
 * catalogues and takes the single .mov beside the default desktop picture through movFiles; every
 * failure yields nothing rather than an error.
 */
#include "host-tool/staging/aerial_videos.hpp"

#include <cctype>
#include <filesystem>
#include <string>
#include <utility>

#include <fcntl.h>

#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/paths.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/json/json.hpp"

namespace cantovela::staging {

namespace {

namespace pf = plat::files;
namespace json = plat::json;
namespace pl = plat::plist;

// This path is relative to home, while the system paths below are absolute and are built with
// fromFileSystemPath instead.
constexpr std::string_view kUserCatalogue =
    "Library/Application Support/com.apple.wallpaper/aerials/manifest/entries.json";
constexpr std::string_view kSystemCatalogue =
    "/System/Library/ExtensionKit/Extensions/WallpaperAerialsExtension.appex/Contents/Resources/entries.json";
constexpr std::string_view kUserVideos = "Library/Application Support/com.apple.wallpaper/aerials/videos";
constexpr std::string_view kSystemVideos =
    "/Library/Application Support/com.apple.idleassetsd/Customer/4KSDR240FPS";
// Appended to the asset id as written, so a video name is always the id followed by a lowercase
// ".mov", unlike isMovName, which accepts any case.
constexpr std::string_view kVideoExtension = ".mov";

// The member key of v when it is an array whose elements are all objects.
const json::Value* objectsAt(const json::Value& v, std::string_view key) {
    const json::Value* array = json::member(v, key);
    if (!array || !array->is_array()) return nullptr;
    // A single non-object element rejects the whole array, so callers treat such an array exactly
    // like a missing member.
    for (const json::Value& element : *array)
        if (!element.is_object()) return nullptr;
    return array;
}

// Null when the member is absent or is not a JSON string, so a numeric "id" is skipped rather than
// converted.
const std::string* stringMember(const json::Value& v, std::string_view key) {
    const json::Value* m = json::member(v, key);
    return m ? json::asString(*m) : nullptr;
}

std::optional<std::string> optionalString(const std::string* s) {
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The extension is compared case-insensitively: "clip.MOV" and "clip.Mov" pass, while "clip.mp4"
// and a name with no extension fail on text or length.
bool isMovName(std::string_view name) {
    const std::string_view extension = pf::pathExtension(name);
    if (extension.size() != 3) return false;
    std::string lower(extension);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "mov";
}

} // namespace

// The order matters because resolveAerialVideo stops at the first catalogue that yields a video,
// so the user's catalogue wins over the system's.
std::vector<Url> aerialCatalogueURLs(const Url& home) {
    return {home.appendingPathComponent(kUserCatalogue),
            Url::fromFileSystemPath(std::string(kSystemCatalogue))};
}

// For asset id "X", both URLs end in "X.mov", and the user's folder comes first.
std::vector<Url> aerialVideoURLs(const Url& home, std::string_view assetID) {
    std::string name(assetID);
    name += kVideoExtension;
    return {home.appendingPathComponent(kUserVideos).appendingPathComponent(name),
            Url::fromFileSystemPath(std::string(kSystemVideos)).appendingPathComponent(name)};
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Positions 8, 13, 18 and 23 must be hyphens and every other position a hex digit; the
        // unsigned char cast keeps std::isxdigit defined for bytes above 127.
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::optional<AerialCatalogue> decodeAerialCatalogue(std::string_view text) {
    // The size is checked before parsing, so an oversized text costs no parse; the depth limit
    // bounds nesting during the parse itself.
    if (text.size() > kMaxAerialCatalogueBytes) return std::nullopt;
    auto parsed = json::parse(text, kMaxAerialCatalogueDepth);
    // A top-level array, a scalar or {} all give nothing.
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    const json::Value* assets = objectsAt(*parsed, "assets");
    if (!assets) return std::nullopt;

    AerialCatalogue catalogue;
    // Assets without a string id are skipped, so assetIDs can be shorter than the assets array and
    // may hold duplicates.
    for (const json::Value& asset : *assets)
        if (const std::string* id = stringMember(asset, "id")) catalogue.assetIDs.push_back(*id);
    // Unlike "assets", a missing or malformed "categories" member is not fatal; the catalogue then
    // has ids but no subcategories.
    if (const json::Value* categories = objectsAt(*parsed, "categories")) {
        for (const json::Value& category : *categories) {
            const json::Value* subcategories = objectsAt(category, "subcategories");
            if (!subcategories) continue;
            for (const json::Value& subcategory : *subcategories) {
                // combinesVariants is set only by a JSON boolean true; a missing member or a
                // non-boolean (asBool empty) counts as false.
                const json::Value* combine = json::member(subcategory, "combineVariants");
                catalogue.subcategories.push_back(AerialSubcategory{
                    optionalString(stringMember(subcategory, "id")),
                    combine && json::asBool(*combine).value_or(false),
                    optionalString(stringMember(subcategory, "representativeAssetID")),
                });
            }
        }
    }
    return catalogue;
}

std::optional<AerialCatalogue> readAerialCatalogue(const Url& url) {
    auto place = resolvedPlaceOf(url);
    // The access check comes before reading, so a protected folder without scoped access is
    // skipped before any open; readFile applies the same byte limit as the decoder.
    if (!place || pf::readAccessError(place->realPath) != 0) return std::nullopt;
    auto text = plat::readFile(place->realPath, kMaxAerialCatalogueBytes);
    if (!text) return std::nullopt;
    return decodeAerialCatalogue(*text);
}

std::optional<std::string> aerialAssetID(const AerialCatalogue& catalogue,
                                         const std::unordered_set<std::string>& choiceStrings) {
    // Choice strings must equal ids exactly, with no case folding, even though isUUIDText later
    // accepts either case.
    const std::unordered_set<std::string> assetIDs(catalogue.assetIDs.begin(), catalogue.assetIDs.end());
    std::unordered_set<std::string> chosen;
    for (const std::string& text : choiceStrings)
        if (assetIDs.contains(text)) chosen.insert(text);
    // Subcategories are consulted only when no choice string is itself an asset id. A subcategory
    // counts when the choice names its id, it combines variants and it has a representative.
    if (chosen.empty()) {
        for (const AerialSubcategory& subcategory : catalogue.subcategories) {
            if (subcategory.id && choiceStrings.contains(*subcategory.id) && subcategory.combinesVariants &&
                subcategory.representativeAssetID)
                chosen.insert(*subcategory.representativeAssetID);
        }
    }
    // Zero matches or two distinct ones both give nothing. Duplicates collapse in the set, so two
    // subcategories sharing one representative still count as one.
    if (chosen.size() != 1) return std::nullopt;
    const std::string& id = *chosen.begin();
    // Assets whose id is no UUID are never used; a representative id must
    // name an asset of the catalogue.
    if (!isUUIDText(id) || !assetIDs.contains(id)) return std::nullopt;
    return id;
}

bool isReadableRegularFile(const Url& url) {
    auto place = resolvedPlaceOf(url);
    if (!place) return false;
    // The place has its links resolved; nothing below follows one.
    auto attributes = pf::attributes(place->realPath, pf::Links::noFollow);
    if (!attributes || attributes->type != pf::FileType::regular) return false;
    // The type is checked twice: once by path without following links, then on the open
    // descriptor, so an item replaced between the steps is still refused if it is no longer
    // regular. O_NONBLOCK keeps a FIFO from blocking the open.
    auto fd = pf::openForReading(place->realPath, O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!fd) return false;
    auto opened = pf::attributesOf(fd->get());
    return opened && opened->type == pf::FileType::regular;
}

std::optional<Url> resolveAerialVideo(const pl::Dictionary& choice, const Url& home,
                                      const std::vector<Url>& aerialEntries) {
    // The default provider never reads a catalogue: the result is the single readable .mov in the
    // default desktop picture's folder, or nothing.
    if (hasProvider(&choice, provider::kDefault))
        return movFiles(Url::fromFileSystemPath(std::string(kDefaultDesktopPath)));

    const pl::Value* configuration = choice.find("Configuration");
    // A choice without a Configuration is decoded from empty data rather than skipped.
    std::vector<std::string> strings =
        decodeConfiguration(configuration ? *configuration : pl::Value(plat::Bytes{}));
    const std::unordered_set<std::string> choiceStrings(std::make_move_iterator(strings.begin()),
                                                        std::make_move_iterator(strings.end()));

    // A catalogue that cannot be read, names no single asset or has no readable video falls
    // through to the next catalogue.
    for (const Url& entries : aerialEntries) {
        const auto catalogue = readAerialCatalogue(entries);
        if (!catalogue) continue;
        const auto id = aerialAssetID(*catalogue, choiceStrings);
        if (!id) continue;
        for (const Url& video : aerialVideoURLs(home, *id))
            if (isReadableRegularFile(video)) return video;
    }
    return std::nullopt;
}

std::optional<Url> movFiles(const Url& file) {
    auto place = resolvedPlaceOf(file);
    if (!place) return std::nullopt;
    // The returned URLs keep the macOS path of the folder, while the listing goes through the
    // resolved real path; both name the parent of file.
    const std::filesystem::path folder = std::filesystem::path(place->macPath).parent_path();
    auto names = pf::contentsOfDirectory(place->realPath.parent_path());
    if (!names) return std::nullopt;

    std::optional<Url> found;
    for (const std::string& name : *names) {
        if (!isMovName(name)) continue;
        Url candidate = Url::fromFileSystemPath(folder / name);
        if (!isReadableRegularFile(candidate)) continue;
        // A second readable .mov makes the result ambiguous and returns nothing at once;
        // unreadable .mov files are not counted.
        if (found) return std::nullopt;
        found = std::move(candidate);
    }
    return found;
}

} // namespace cantovela::staging
