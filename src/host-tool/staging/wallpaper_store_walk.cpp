/*
 * Walks the wallpaper service's store property list and the desktop-image API to find which
 * picture a display shows and how it is scaled. entriesInForce ranks the display's own entry
 * before the AllSpacesAndDisplays and SystemDefault entries. currentChoice and desktopEntry then
 * take the first ranked entry that yields a choice or a dictionary slot. Choice configurations are
 * nested opaque data, so StringCollector flattens them into candidate strings under fixed budgets,
 * and choiceFileURL keeps the first string that is a file URL of an image. The remaining functions
 * check single-choice entries against the shown workspace image and turn option values or
 * desktop-image options into a Scaling.
 */
#include "host-tool/staging/wallpaper_store_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/error.hpp"
#include "platform/core/unicode.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/image_probe.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::staging {

namespace pl = plat::plist;

namespace {

// Missing keys and non-dictionary values both give nullptr; the pointer overload below lets
// lookups chain through levels that may be absent.
const pl::Dictionary* dictionaryAt(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = dictionary.find(key);
    return value ? value->asDictionary() : nullptr;
}

const pl::Dictionary* dictionaryAt(const pl::Dictionary* dictionary, std::string_view key) {
    return dictionary ? dictionaryAt(*dictionary, key) : nullptr;
}

const std::string* stringAt(const pl::Dictionary* dictionary, std::string_view key) {
    if (!dictionary) return nullptr;
    const pl::Value* value = dictionary->find(key);
    return value ? value->asString() : nullptr;
}

// An array whose every element is a dictionary; nullptr otherwise.
const pl::Array* arrayOfDictionaries(const pl::Dictionary* dictionary, std::string_view key) {
    if (!dictionary) return nullptr;
    const pl::Value* value = dictionary->find(key);
    const pl::Array* array = value ? value->asArray() : nullptr;
    if (!array) return nullptr;
    // An empty array passes because no element fails the test; callers check for emptiness
    // themselves.
    for (const pl::Value& element : *array)
        if (!element.isDictionary()) return nullptr;
    return array;
}

// Any property-list format is accepted; only the byte size is bounded, and a parse failure gives
// nothing.
std::optional<pl::Value> readEmbeddedPlist(const plat::Bytes& data) {
    pl::ReadOptions options;
    options.maxBytes = kMaxEmbeddedPlistBytes;
    auto value = pl::read(data, options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The configuration dictionary of an image-provider choice.
std::optional<pl::Dictionary> imageConfiguration(const pl::Dictionary* choice) {
    // Configuration must be data that holds a property-list dictionary; anything else, or a choice
    // that fails the image-provider test, gives nothing.
    if (!hasProvider(choice, provider::kImage)) return std::nullopt;
    const pl::Value* configuration = choice->find("Configuration");
    const plat::Bytes* data = configuration ? configuration->asData() : nullptr;
    if (!data) return std::nullopt;
    auto decoded = readEmbeddedPlist(*data);
    if (!decoded || !decoded->isDictionary()) return std::nullopt;
    return std::move(*decoded->asDictionary());
}

// The slot value an entry holds for the desktop: "Desktop" when the key is
// there, else "Linked"; the raw value, of any type.
const pl::Value* desktopSlotValue(const pl::Dictionary& entry) {
    // A present Desktop key wins even when its value is not a dictionary, and Linked is then not
    // consulted: a Desktop string makes firstChoice fail even if Linked has choices.
    const pl::Value* slot = entry.find("Desktop");
    return slot ? slot : entry.find("Linked");
}

// The store's entries for a display, in the order they count.
std::vector<const pl::Dictionary*> entriesInForce(const pl::Dictionary& store, std::string_view display) {
    // The display's own entry is added only when every value under Displays is a dictionary, so
    // one malformed display drops the per-display entry for every display. The result holds two or
    // three pointers, and any of them may be null.
    std::vector<const pl::Dictionary*> entries;
    if (const pl::Dictionary* displays = dictionaryAt(store, "Displays")) {
        const bool wellFormed = std::all_of(displays->begin(), displays->end(),
                                            [](const auto& entry) { return entry.second.isDictionary(); });
        if (wellFormed) entries.push_back(dictionaryAt(*displays, display));
    }
    entries.push_back(dictionaryAt(store, "AllSpacesAndDisplays"));
    entries.push_back(dictionaryAt(store, "SystemDefault"));
    return entries;
}

bool isNotFound(const plat::Error& error) {
    // Both Cocoa not-found codes count; otherwise the innermost error decides, where ENOENT and
    // ENOTDIR both mean the item is not there.
    if (error.is(plat::kCocoaErrorDomain, plat::cocoa::kFileNoSuchFile) ||
        error.is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile))
        return true;
    const plat::Error& root = error.root();
    return root.domain == plat::kPosixErrorDomain && (root.code == ENOENT || root.code == ENOTDIR);
}

// Depth-first collection of strings under the caps.
class StringCollector {
  public:
    // nesting counts decoded data layers and depth counts containers; each call is charged one
    // value through enter before its type is examined.
    void visit(const pl::Value& value, std::size_t nesting, std::size_t depth) {
        if (!enter(depth)) return;
        if (const std::string* text = value.asString()) {
            add(*text);
        } else if (const plat::Bytes* data = value.asData()) {
            visitData(*data, nesting, depth);
        } else if (const pl::Dictionary* dictionary = value.asDictionary()) {
            for (const auto& [key, element] : *dictionary) {
                // Checking stopped_ between elements ends the walk as soon as any budget runs out,
                // even deep inside an earlier sibling.
                if (stopped_) return;
                visit(element, nesting, depth + 1);
            }
        } else if (const pl::Array* array = value.asArray()) {
            for (const pl::Value& element : *array) {
                if (stopped_) return;
                visit(element, nesting, depth + 1);
            }
        }
    }

    // The budgets are never restored, which is why decodeConfiguration builds a fresh collector
    // for each call.
    std::vector<std::string> take() { return std::move(strings_); }

  private:
    static constexpr std::size_t kMaxDepth = 4096;

    // Counts one visited value; false once a cap is reached.
    bool enter(std::size_t depth) {
        // Exceeding the depth skips only this value and its subtree, while running out of values
        // stops the whole walk.
        if (stopped_) return false;
        if (depth > kMaxDepth) return false;
        if (valuesLeft_ == 0) {
            stopped_ = true;
            return false;
        }
        --valuesLeft_;
        return true;
    }

    // Strings collected are charged to the byte budget too, so shared
    // references to one large string cannot multiply it.
    void add(std::string text) {
        // Exceeding the string count or the byte budget stops the walk instead of skipping this
        // string, so later, shorter strings are not collected either. For example, with 10 bytes
        // left, a 12-byte string stops everything.
        if (strings_.size() >= kMaxConfigurationStrings || text.size() > bytesLeft_) {
            stopped_ = true;
            return;
        }
        bytesLeft_ -= text.size();
        strings_.push_back(std::move(text));
    }

    void visitData(const plat::Bytes& data, std::size_t nesting, std::size_t depth) {
        // Data beyond the nesting limit, or larger than the bytes left, is skipped without
        // stopping the walk; otherwise its size is charged before any decoding.
        if (nesting >= kMaxConfigurationNesting || data.size() > bytesLeft_) return;
        bytesLeft_ -= data.size();

        pl::ReadOptions options;
        options.maxBytes = kMaxEmbeddedPlistBytes;
        // The nested read is bounded by the values and bytes still left, each clamped to at least
        // 1.
        options.maxNodes = std::max<std::size_t>(valuesLeft_, 1);
        options.maxValueBytes = std::max<std::size_t>(bytesLeft_, 1);
        if (auto decoded = pl::read(data, options)) {
            visit(*decoded, nesting + 1, depth + 1);
            return;
        }
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        // Only a JSON object or array is walked; a JSON scalar such as 42 falls through and, being
        // valid UTF-8, is kept as the text "42".
        if (auto json = plat::json::parse(text)) {
            const auto kind = plat::json::kindOf(*json);
            if (kind == plat::json::Kind::object || kind == plat::json::Kind::array) {
                visitJson(*json, depth + 1);
                return;
            }
        }
        // Bytes that are neither a property list, a JSON container nor valid UTF-8 are dropped.
        if (plat::unicode::isValidUtf8(text)) add(std::string(text));
    }

    // JSON strings are kept as they are and never decoded further, so nesting does not apply here;
    // the depth limit and the value budget still do.
    void visitJson(const plat::json::Value& value, std::size_t depth) {
        if (!enter(depth)) return;
        if (const std::string* text = plat::json::asString(value)) {
            add(*text);
        } else if (value.is_object() || value.is_array()) {
            for (const auto& element : value) {
                if (stopped_) return;
                visitJson(element, depth + 1);
            }
        }
    }

    // These budgets are shared by the whole walk: the byte budget covers both decoded data and
    // collected strings, and the value budget covers every visited node.
    std::vector<std::string> strings_;
    std::size_t bytesLeft_ = kMaxConfigurationBytes;
    std::size_t valuesLeft_ = kMaxConfigurationValues;
    bool stopped_ = false;
};

} // namespace

// The slot must be a dictionary with a Content dictionary whose Choices are all dictionaries; only
// the first choice is returned, as a copy.
std::optional<pl::Dictionary> firstChoice(const pl::Dictionary& entry) {
    const pl::Value* slot = desktopSlotValue(entry);
    const pl::Dictionary* content = slot ? dictionaryAt(slot->asDictionary(), "Content") : nullptr;
    const pl::Array* choices = arrayOfDictionaries(content, "Choices");
    if (!choices || choices->empty()) return std::nullopt;
    return *choices->front().asDictionary();
}

std::optional<pl::Dictionary> currentChoice(const pl::Dictionary& store, std::string_view display) {
    // Null entries are skipped, and an entry without a usable choice falls through to the next
    // ranked one.
    for (const pl::Dictionary* entry : entriesInForce(store, display)) {
        if (!entry) continue;
        if (auto choice = firstChoice(*entry)) return choice;
    }
    return std::nullopt;
}

std::optional<pl::Dictionary> desktopEntry(const pl::Dictionary& store, std::string_view display) {
    // Unlike currentChoice, this accepts the first slot that is a dictionary even if it holds no
    // choices.
    for (const pl::Dictionary* entry : entriesInForce(store, display)) {
        if (!entry) continue;
        const pl::Value* slot = desktopSlotValue(*entry);
        if (slot && slot->isDictionary()) return *slot->asDictionary();
    }
    return std::nullopt;
}

bool isImageFolderChoice(const pl::Dictionary* choice) {
    const auto configuration = imageConfiguration(choice);
    if (!configuration) return false;
    const std::string* type = stringAt(&*configuration, "type");
    return type && *type == "imageFolder";
}

std::optional<Url> unreadableImageFileURL(const pl::Dictionary* choice) {
    const auto configuration = imageConfiguration(choice);
    if (!configuration) return std::nullopt;
    const std::string* type = stringAt(&*configuration, "type");
    if (!type || *type != "imageFile") return std::nullopt;
    // The file URL is read from the "relative" string inside the configuration's url dictionary; a
    // URL that is not a file URL gives nothing.
    const std::string* text = stringAt(dictionaryAt(&*configuration, "url"), "relative");
    if (!text) return std::nullopt;
    Url url = Url::parse(*text);
    if (!url.isFile()) return std::nullopt;

    auto place = resolvedPlaceOf(url);
    // The URL is returned only when the file is definitely missing; any other failure, such as a
    // permission error, gives nothing.
    if (!place) return isNotFound(place.error()) ? std::optional<Url>(std::move(url)) : std::nullopt;
    // stat only: an item in a folder this process may not read still exists.
    auto attributes = plat::files::attributes(place->realPath, plat::files::Links::follow);
    // An existing item gives nothing, even one this process cannot read.
    if (attributes) return std::nullopt;
    if (isNotFound(attributes.error())) return url;
    return std::nullopt;
}

std::optional<Url> singleChoiceFileURL(const pl::Dictionary* entry,
                                       const std::vector<std::string_view>& providers) {
    const pl::Dictionary* content = dictionaryAt(entry, "Content");
    if (!content) return std::nullopt;
    // A Shuffle key is tolerated only as the string "$null"; any other value, string or not,
    // rejects the entry.
    if (const pl::Value* shuffle = content->find("Shuffle")) {
        const std::string* text = shuffle->asString();
        if (!text || *text != "$null") return std::nullopt;
    }
    const pl::Array* choices = arrayOfDictionaries(content, "Choices");
    // Exactly one choice is required; zero or two choices give nothing.
    if (!choices || choices->size() != 1) return std::nullopt;
    const pl::Dictionary& choice = *choices->front().asDictionary();
    const std::string* provider = stringAt(&choice, "Provider");
    if (!provider || std::find(providers.begin(), providers.end(), *provider) == providers.end())
        return std::nullopt;
    const auto picture = choiceFileURL(choice);
    if (!picture) return std::nullopt;
    // The picture URL is returned with symlinks resolved, so that callers can compare it with
    // other resolved URLs.
    return resolvingSymlinks(*picture);
}

bool isVerifiedLinkedSpace(const pl::Dictionary* desktopEntry, const pl::Dictionary* linkedEntry,
                           const std::optional<Url>& workspaceURL) {
    // The desktop entry may use only the image provider, while the linked entry may use either the
    // default or the image provider.
    const auto own = singleChoiceFileURL(desktopEntry, {provider::kImage});
    const auto linked = singleChoiceFileURL(linkedEntry, {provider::kDefault, provider::kImage});
    if (!own || !linked || !workspaceURL || !workspaceURL->isFile()) return false;
    const auto shown = resolvingSymlinks(*workspaceURL);
    // For example, own a.jpg, linked b.jpg and a workspace showing a.jpg give true; if own and
    // linked resolve to the same file, shown cannot differ from linked and the answer is false.
    return shown && *shown == *own && *shown != *linked;
}

std::vector<Url> restoredBackgroundURLs(const pl::Dictionary& content, const pl::Dictionary* linkedEntry) {
    const std::vector<std::string_view> providers{provider::kDefault, provider::kImage};
    // The bare content is wrapped as an entry so that singleChoiceFileURL reads it the same way as
    // linkedEntry, which may be null.
    const pl::Dictionary wrapped{{"Content", pl::Value(content)}};
    std::vector<Url> urls;
    for (const pl::Dictionary* entry : {&wrapped, linkedEntry}) {
        const auto picture = singleChoiceFileURL(entry, providers);
        if (!picture) continue;
        const auto resolved = resolvingSymlinks(picture->standardized());
        // Duplicates are dropped while the order is kept, so the result holds zero, one or two
        // URLs, with the content's URL first.
        if (resolved && std::find(urls.begin(), urls.end(), *resolved) == urls.end())
            urls.push_back(*resolved);
    }
    return urls;
}

std::optional<Url> desktopImageURL(const plat::machine::Display& screen) {
    auto image = plat::machine::desktopImage(screen);
    // A failed lookup and a screen with no image both give nothing.
    if (!image || !*image) return std::nullopt;
    return Url::parse((*image)->url);
}

std::optional<pl::Dictionary> desktopImageOptions(const plat::machine::Display& screen) {
    auto image = plat::machine::desktopImage(screen);
    if (!image || !*image) return std::nullopt;
    return std::move((*image)->options);
}

const std::string* providerOf(const pl::Dictionary* choice) {
    return stringAt(choice, "Provider");
}

bool isImportableProvider(const pl::Dictionary* choice) {
    const std::string* provider = stringAt(choice, "Provider");
    if (!provider) return false;
    return std::find(std::begin(kImportableProviders), std::end(kImportableProviders), *provider) !=
           std::end(kImportableProviders);
}

std::optional<Url> choiceFileURL(const pl::Dictionary& choice) {
    // The default provider always maps to the fixed default desktop path, without its
    // configuration being read.
    if (hasProvider(&choice, provider::kDefault))
        return Url::fromFileSystemPath(std::string(kDefaultDesktopPath));
    // Strings are tried in depth-first walk order; the first one that parses as a file URL whose
    // real path looks like an image wins.
    for (const std::string& text : decodeConfiguration(pl::Value(choice))) {
        Url url = Url::parse(text);
        if (!url.isFile()) continue;
        auto place = resolvedPlaceOf(url);
        if (place && plat::looksLikeImageFile(place->realPath)) return url;
    }
    return std::nullopt;
}

std::vector<std::string> decodeConfiguration(const pl::Value& value) {
    StringCollector collector;
    collector.visit(value, 0, 0);
    return collector.take();
}

std::optional<Scaling> scalingFromOptionValues(const pl::Dictionary* slotValue) {
    const pl::Dictionary* content = dictionaryAt(slotValue, "Content");
    const pl::Value* encoded = content ? content->find("EncodedOptionValues") : nullptr;
    const plat::Bytes* data = encoded ? encoded->asData() : nullptr;
    if (!data) return std::nullopt;
    const auto decoded = readEmbeddedPlist(*data);
    if (!decoded || !decoded->isDictionary()) return std::nullopt;
    const pl::Dictionary* step = decoded->asDictionary();
    // Each step follows one key; a missing level makes step null, and dictionaryAt keeps it null,
    // so the id lookup then gives nothing.
    for (std::string_view key : {"values", "placement", "picker", "_0"})
        step = dictionaryAt(step, key);
    const std::string* id = stringAt(step, "id");
    if (!id) return std::nullopt;
    // Only ASCII letters can lower-case into the names below.
    std::string lower = *id;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // For example, "Crop" lower-cases to crop and gives fill, while an unknown id such as "tile"
    // gives nothing.
    if (lower == "crop" || lower == "fill") return Scaling::fill;
    if (lower == "fit") return Scaling::fit;
    if (lower == "stretch") return Scaling::stretch;
    if (lower == "center" || lower == "centre") return Scaling::center;
    return std::nullopt;
}

Scaling scalingFromDesktopImageOptions(const pl::Dictionary* options) {
    // Missing or empty options default to fill.
    if (!options || options->empty()) return Scaling::fill;
    if (const pl::Value* scaling = options->find(plat::machine::kDesktopImageScalingKey)) {
        const auto number = scaling->asNumber();
        // A scaling of 1 gives stretch and 2 gives center; any other number falls through to the
        // clipping key, which a matching scaling value otherwise overrides.
        if (number && *number == 1) return Scaling::stretch;
        if (number && *number == 2) return Scaling::center;
    }
    if (const pl::Value* clipping = options->find(plat::machine::kDesktopImageAllowClippingKey)) {
        std::optional<bool> allowed = clipping->asBool();
        if (!allowed) {
            // Clipping may be stored as a boolean or as a number, where any nonzero number counts
            // as allowed: 0 gives fit and 1 gives fill.
            if (const auto number = clipping->asNumber()) allowed = *number != 0;
        }
        if (allowed) return *allowed ? Scaling::fill : Scaling::fit;
    }
    // A clipping value of neither type, or no clipping key at all, falls back to fill.
    return Scaling::fill;
}

} // namespace cantovela::staging
