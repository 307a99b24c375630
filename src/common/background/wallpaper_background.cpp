/*
 * Decodes and encodes the background manifest JSON. Errors use the coder error domain and carry
 * the coding path of the value that failed. The file also maps the kind, scaling and appearance
 * enums to and from their raw strings, and resolves a display's staged file inside the background
 * folder. Decoding uses a Reader for each object's members and per-type helpers that build a path
 * string only when reporting an error. readManifest reuses a decode whose path and exact text
 * match one of the last few kept, and returns only manifests of MANIFEST_VERSION.
 */
#include "common/background/wallpaper_background.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/file_io.hpp"
#include "platform/core/unicode.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::background {

namespace json = plat::json;
namespace fs = std::filesystem;

namespace {

// Cocoa coder error codes a decoder reports.
constexpr std::int64_t CODER_READ_CORRUPT = 4864;
constexpr std::int64_t CODER_VALUE_NOT_FOUND = 4865;
constexpr std::int64_t CODER_INVALID_VALUE = 4866;

// Position i holds the raw value of enumerator i: rawValue casts the enum to an index and fromRaw
// casts the index back. The order here must therefore follow the enums' numbering.
constexpr std::array<std::string_view, 2> KIND_NAMES{"image", "video"};
constexpr std::array<std::string_view, 4> SCALING_NAMES{"fill", "fit", "stretch", "center"};
constexpr std::array<std::string_view, 3> APPEARANCE_NAMES{"automatic", "light", "dark"};

// Linear, case-sensitive search. Unknown text gives nothing.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// The folder a directory URL names, with its links resolved inside the
// machine as the stager resolves them: a link at the folder leads where it
// leads on the Mac.
std::optional<fs::path> backgroundFolderOf(const Url& directory) {
    if (!directory.isFile()) return std::nullopt;
    auto folder = directory.fileSystemPath();
    if (!folder) return std::nullopt;
    // The result is the real path after links are resolved; a path that cannot be resolved gives
    // no folder.
    auto place = plat::machine::resolvedPlaceOfPath(*folder);
    if (!place) return std::nullopt;
    return std::move(place->realPath);
}

// For example, corrupt(".displays.main.kind", "expected a string") produces the fixed sentence,
// then ": .displays.main.kind: expected a string".
plat::Error corrupt(const std::string& path, std::string_view what) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), CODER_READ_CORRUPT,
                       "The data couldn't be read because it isn't in the correct format: " + path + ": " +
                           std::string(what));
}

plat::Error missing(const std::string& path) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), CODER_VALUE_NOT_FOUND,
                       "The data couldn't be read because it is missing: " + path);
}

// The coding path of a value, made only for an error.
struct CodingPath {
    // Holds a pointer to its parent and a view of its key, both in the caller's frames, so a path
    // is valid only while those frames live. text() walks up to the root: the root Reader has no
    // parent, so "version" gives ".version", a display key gives ".displays.main.kind", and an
    // array element gives ".missingPhotos[2]".
    const CodingPath* parent = nullptr;
    std::string_view key;
    std::size_t index = SIZE_MAX; // an array element when set

    std::string text() const {
        std::string out = parent ? parent->text() : std::string();
        if (index != SIZE_MAX) return out + "[" + std::to_string(index) + "]";
        return out + "." + std::string(key);
    }
};

// Decoding of one object's members.
class Reader {
  public:
    // Keeps a reference to the object and a pointer to its path; both must outlive the Reader.
    Reader(const json::Value& object, const CodingPath* path) : object_(object), path_(path) {}

    // Required: missing or null fails.
    plat::Result<const json::Value*> required(std::string_view key) const {
        // Null is treated as missing, giving the value-not-found error with the member's path.
        const json::Value* v = json::member(object_, key);
        if (!v || v->is_null()) return missing(at(key).text());
        return v;
    }
    // Optional: missing or null is absent.
    const json::Value* optional(std::string_view key) const {
        const json::Value* v = json::member(object_, key);
        return (v && !v->is_null()) ? v : nullptr;
    }
    CodingPath at(std::string_view key) const { return CodingPath{path_, key}; }

  private:
    const json::Value& object_;
    const CodingPath* path_;
};

plat::Result<std::string> stringAt(const json::Value& v, const CodingPath& path) {
    if (const std::string* s = json::asString(v)) return *s;
    return corrupt(path.text(), "expected a string");
}

plat::Result<bool> boolAt(const json::Value& v, const CodingPath& path) {
    if (auto b = json::asBool(v)) return *b;
    return corrupt(path.text(), "expected a Boolean");
}

template <class E, std::size_t N>
plat::Result<E> enumAt(const json::Value& v, const CodingPath& path,
                       const std::array<std::string_view, N>& names) {
    // A non-string gives "expected a string". A string that names no case, such as "tile" for
    // scaling, gives "cannot initialize from invalid value tile".
    const std::string* text = json::asString(v);
    if (!text) return corrupt(path.text(), "expected a string");
    if (auto e = fromRaw<E>(names, *text)) return *e;
    return corrupt(path.text(), "cannot initialize from invalid value " + *text);
}

// The first bad element stops decoding. A null element is reported as missing and a non-string as
// corrupt, both with their index in the path.
plat::Result<std::vector<std::string>> stringList(const json::Value& v, const CodingPath& path) {
    if (!v.is_array()) return corrupt(path.text(), "expected an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const CodingPath element{&path, {}, i};
        if (v[i].is_null()) return missing(element.text());
        auto s = stringAt(v[i], element);
        if (!s) return s.error();
        out.push_back(std::move(*s));
    }
    return out;
}

// kind, file and scaling are required and checked in that order, so the first missing or bad one
// is reported. Absent optional members keep the values of a default-built entry.
plat::Result<WallpaperBackground> decodeEntry(const json::Value& v, const CodingPath& path) {
    if (!v.is_object()) return corrupt(path.text(), "expected an object");
    const Reader r(v, &path);
    WallpaperBackground entry;

    auto kind = r.required("kind");
    if (!kind) return kind.error();
    auto kindValue = enumAt<WallpaperBackground::Kind>(**kind, r.at("kind"), KIND_NAMES);
    if (!kindValue) return kindValue.error();
    entry.kind = *kindValue;

    auto file = r.required("file");
    if (!file) return file.error();
    auto fileValue = stringAt(**file, r.at("file"));
    if (!fileValue) return fileValue.error();
    entry.file = std::move(*fileValue);

    auto scaling = r.required("scaling");
    if (!scaling) return scaling.error();
    auto scalingValue = enumAt<WallpaperBackground::Scaling>(**scaling, r.at("scaling"), SCALING_NAMES);
    if (!scalingValue) return scalingValue.error();
    entry.scaling = *scalingValue;

    if (const json::Value* preview = r.optional("previewFile")) {
        auto s = stringAt(*preview, r.at("previewFile"));
        if (!s) return s.error();
        entry.previewFile = std::move(*s);
    }
    if (const json::Value* aerial = r.optional("aerialVideo")) {
        auto b = boolAt(*aerial, r.at("aerialVideo"));
        if (!b) return b.error();
        entry.aerialVideo = *b;
    }
    if (const json::Value* dynamic = r.optional("dynamicAppearance")) {
        auto b = boolAt(*dynamic, r.at("dynamicAppearance"));
        if (!b) return b.error();
        entry.dynamicAppearance = *b;
    }
    if (const json::Value* appearance = r.optional("appearance")) {
        auto a = enumAt<WallpaperBackground::Appearance>(*appearance, r.at("appearance"), APPEARANCE_NAMES);
        if (!a) return a.error();
        entry.appearance = *a;
    }
    return entry;
}

bool isUtf8(std::string_view text) {
    return plat::unicode::isValidUtf8(text);
}

} // namespace

// Each rawValue indexes its names table by the enumerator's number; the FromRawValue functions are
// the inverse.
std::string_view rawValue(WallpaperBackground::Kind kind) {
    return KIND_NAMES[static_cast<std::size_t>(kind)];
}
std::string_view rawValue(WallpaperBackground::Scaling scaling) {
    return SCALING_NAMES[static_cast<std::size_t>(scaling)];
}
std::string_view rawValue(WallpaperBackground::Appearance appearance) {
    return APPEARANCE_NAMES[static_cast<std::size_t>(appearance)];
}
std::optional<WallpaperBackground::Kind> kindFromRawValue(std::string_view raw) {
    return fromRaw<WallpaperBackground::Kind>(KIND_NAMES, raw);
}
std::optional<WallpaperBackground::Scaling> scalingFromRawValue(std::string_view raw) {
    return fromRaw<WallpaperBackground::Scaling>(SCALING_NAMES, raw);
}
std::optional<WallpaperBackground::Appearance> appearanceFromRawValue(std::string_view raw) {
    return fromRaw<WallpaperBackground::Appearance>(APPEARANCE_NAMES, raw);
}

// A display's key is its UUID string; there is none when the machine layer has no UUID for that
// ID.
std::optional<std::string> displayKey(std::uint32_t displayID) {
    auto uuid = plat::machine::displayUuid(displayID);
    if (!uuid) return std::nullopt;
    return uuid->string();
}

std::optional<Url> WallpaperBackground::directory() {
    auto container = plat::machine::appGroupContainerUrl(BACKGROUND_APP_GROUP);
    // A container URL that names no place in the file system is no container.
    if (!container || !container->fileSystemPath()) return std::nullopt;
    return container->appendingPathComponent(BACKGROUND_FOLDER_NAME, true);
}

// Accepts only one plain component: "a.heic" passes, but "sub/a.heic", ".", "..", an empty name or
// a name with a NUL gives nothing. The name is joined to the link-resolved folder.
std::optional<Url> WallpaperBackground::resolvedURL(const Url& directory) const {
    const std::string_view name = file;
    if (name.empty()) return std::nullopt;
    // One plain component: what a file URL made from it gives back as its
    // last component.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (name == "." || name == "..") return std::nullopt;
    auto folder = backgroundFolderOf(directory);
    if (!folder) return std::nullopt;

    const fs::path path = *folder / std::string(name);
    // With noFollow, a link placed at the name reports its own type rather than regular, so it is
    // rejected along with directories and other non-regular files.
    auto attributes = plat::files::attributes(path, plat::files::Links::noFollow);
    if (!attributes || attributes->type != plat::files::FileType::regular) return std::nullopt;
    return Url::fromFileSystemPath(path);
}

plat::Result<WallpaperBackgroundManifest> WallpaperBackgroundManifest::decode(std::string_view text) {
    auto parsed = json::parse(text);
    // A JSON syntax error becomes the corrupt-data error with the parser's error attached as its
    // underlying error.
    if (!parsed)
        return plat::Error(std::string(plat::kCocoaErrorDomain), CODER_READ_CORRUPT,
                           "The data couldn't be read because it isn't in the correct format.")
            .withUnderlying(parsed.error());
    const json::Value& root = *parsed;
    // At the root the path text is empty.
    if (!root.is_object()) return corrupt("", "expected an object");
    const Reader r(root, nullptr);
    WallpaperBackgroundManifest manifest;

    auto version = r.required("version");
    if (!version) return version.error();
    // version must fit a signed 64-bit integer. The optional revision must fit an unsigned one.
    auto versionValue = json::asInt64(**version);
    if (!versionValue) return corrupt(r.at("version").text(), "expected a 64-bit integer");
    manifest.version = *versionValue;

    if (const json::Value* revision = r.optional("revision")) {
        auto value = json::asUInt64(*revision);
        if (!value) return corrupt(r.at("revision").text(), "expected an unsigned 64-bit integer");
        manifest.revision = *value;
    }

    auto displays = r.required("displays");
    if (!displays) return displays.error();
    const CodingPath displaysPath = r.at("displays");
    if (!(*displays)->is_object()) return corrupt(displaysPath.text(), "expected an object");
    // Each display key's entry is decoded with the key as the last path component. A null entry
    // counts as missing, and the first failing entry fails the whole manifest.
    for (auto it = (*displays)->begin(); it != (*displays)->end(); ++it) {
        const CodingPath path{&displaysPath, it.key()};
        if (it->is_null()) return missing(path.text());
        auto entry = decodeEntry(*it, path);
        if (!entry) return entry.error();
        manifest.displays.emplace_hint(manifest.displays.end(), it.key(), std::move(*entry));
    }

    // sourceIdentities is optional. When present it must be an object of strings, and a null value
    // is reported as missing.
    if (const json::Value* identities = r.optional("sourceIdentities")) {
        const CodingPath identitiesPath = r.at("sourceIdentities");
        if (!identities->is_object()) return corrupt(identitiesPath.text(), "expected an object");
        std::map<std::string, std::string> out;
        for (auto it = identities->begin(); it != identities->end(); ++it) {
            const CodingPath path{&identitiesPath, it.key()};
            if (it->is_null()) return missing(path.text());
            auto s = stringAt(*it, path);
            if (!s) return s.error();
            out.emplace_hint(out.end(), it.key(), std::move(*s));
        }
        manifest.sourceIdentities = std::move(out);
    }

    // Member pointers let the eight optional string lists share one loop. An absent or null list
    // stays nullopt; a present one must be an array whose elements are all strings.
    const std::pair<std::string_view, std::optional<std::vector<std::string>> WallpaperBackgroundManifest::*>
        lists[] = {
            {"missingPhotos", &WallpaperBackgroundManifest::missingPhotos},
            {"shuffledDisplays", &WallpaperBackgroundManifest::shuffledDisplays},
            {"unavailableDisplays", &WallpaperBackgroundManifest::unavailableDisplays},
            {"storageFullDisplays", &WallpaperBackgroundManifest::storageFullDisplays},
            {"systemDisplays", &WallpaperBackgroundManifest::systemDisplays},
            {"unsettledDisplays", &WallpaperBackgroundManifest::unsettledDisplays},
            {"verifiedLinkedSpaceDisplays", &WallpaperBackgroundManifest::verifiedLinkedSpaceDisplays},
            {"tahoeStaticDisplays", &WallpaperBackgroundManifest::tahoeStaticDisplays},
        };
    for (const auto& [key, field] : lists) {
        const json::Value* value = r.optional(key);
        if (!value) continue;
        auto list = stringList(*value, r.at(key));
        if (!list) return list.error();
        manifest.*field = std::move(*list);
    }
    return manifest;
}

// texts collects a view of every string taken from this manifest. The lambda returns a copy for
// the JSON while the view points at the field or key itself, which lives as long as *this. All of
// them are checked after the tree is built.
plat::Result<std::string> WallpaperBackgroundManifest::encode() const {
    using Ordered = nlohmann::ordered_json;
    std::vector<std::string_view> texts;
    const auto text = [&texts](const std::string& s) {
        texts.push_back(s);
        return s;
    };

    // ordered_json keeps insertion order, so keys come out in the order they are written here, not
    // sorted.
    Ordered root = Ordered::object();
    root["version"] = version;
    if (revision) root["revision"] = *revision;
    Ordered displaysObject = Ordered::object();
    for (const auto& [key, entry] : displays) {
        Ordered e = Ordered::object();
        e["kind"] = std::string(rawValue(entry.kind));
        e["file"] = text(entry.file);
        e["scaling"] = std::string(rawValue(entry.scaling));
        if (entry.previewFile) e["previewFile"] = text(*entry.previewFile);
        if (entry.aerialVideo) e["aerialVideo"] = *entry.aerialVideo;
        if (entry.dynamicAppearance) e["dynamicAppearance"] = *entry.dynamicAppearance;
        if (entry.appearance) e["appearance"] = std::string(rawValue(*entry.appearance));
        displaysObject[text(key)] = std::move(e);
    }
    root["displays"] = std::move(displaysObject);
    if (sourceIdentities) {
        Ordered identities = Ordered::object();
        for (const auto& [key, value] : *sourceIdentities)
            identities[text(key)] = text(value);
        root["sourceIdentities"] = std::move(identities);
    }
    const std::pair<const char*, const std::optional<std::vector<std::string>>*> lists[] = {
        {"missingPhotos", &missingPhotos},
        {"shuffledDisplays", &shuffledDisplays},
        {"unavailableDisplays", &unavailableDisplays},
        {"storageFullDisplays", &storageFullDisplays},
        {"systemDisplays", &systemDisplays},
        {"unsettledDisplays", &unsettledDisplays},
        {"verifiedLinkedSpaceDisplays", &verifiedLinkedSpaceDisplays},
        {"tahoeStaticDisplays", &tahoeStaticDisplays},
    };
    for (const auto& [key, list] : lists) {
        if (!*list) continue;
        Ordered array = Ordered::array();
        for (const std::string& s : **list)
            array.push_back(text(s));
        root[key] = std::move(array);
    }
    // Any collected text that is not valid UTF-8 fails the whole encode with the invalid-value
    // error, before anything is dumped.
    for (std::string_view s : texts)
        if (!isUtf8(s))
            return plat::Error(std::string(plat::kCocoaErrorDomain), CODER_INVALID_VALUE,
                               "The data couldn't be written because a text is not valid UTF-8.");
    // An indent of -1 gives compact output with no line breaks, and false leaves non-ASCII
    // characters unescaped.
    return root.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

namespace {

// The last manifests decoded, by file and exact content: every layer reads
// the unchanged file once a second, and decoding the same bytes again gives
// the same result.
struct DecodedManifest {
    std::string path;
    std::string text;
    // The decode result is shared, so an entry evicted here stays alive for any caller still
    // holding it. An empty optional records a file that failed to decode or had another version.
    std::shared_ptr<const std::optional<WallpaperBackgroundManifest>> manifest;
};
// With four kept, a fifth path pushes out the oldest entry.
constexpr std::size_t DECODED_MANIFESTS_KEPT = 4;
std::mutex decodedMutex;
std::vector<DecodedManifest> decodedManifests; // newest last

} // namespace

std::optional<WallpaperBackgroundManifest> readManifest(const Url& directory) {
    auto folder = backgroundFolderOf(directory);
    if (!folder) return std::nullopt;
    const fs::path path = *folder / std::string(MANIFEST_FILE_NAME);
    // If the read fails, for example because the file is missing or too large, there is no
    // manifest.
    auto text = plat::readFile(path, MANIFEST_MAX_BYTES);
    if (!text) return std::nullopt;

    std::shared_ptr<const std::optional<WallpaperBackgroundManifest>> decoded;
    {
        std::lock_guard lock(decodedMutex);
        // A hit needs the same path and byte-identical text. Any change to the file's content
        // misses and is decoded again.
        for (const DecodedManifest& d : decodedManifests)
            if (d.path == path.native() && d.text == *text) decoded = d.manifest;
    }
    if (!decoded) {
        auto manifest = WallpaperBackgroundManifest::decode(*text);
        std::optional<WallpaperBackgroundManifest> result;
        // A decode failure or a version other than MANIFEST_VERSION is cached as nothing, so
        // repeated reads of the same bad bytes also skip decoding.
        if (manifest && manifest->version == MANIFEST_VERSION) result = std::move(*manifest);
        decoded = std::make_shared<const std::optional<WallpaperBackgroundManifest>>(std::move(result));
        std::lock_guard lock(decodedMutex);
        // Keeps at most one entry per path by dropping this path's older entry first, then evicts
        // the oldest entry when the limit is reached.
        std::erase_if(decodedManifests, [&](const DecodedManifest& d) { return d.path == path.native(); });
        if (decodedManifests.size() >= DECODED_MANIFESTS_KEPT)
            decodedManifests.erase(decodedManifests.begin());
        decodedManifests.push_back({path.native(), std::move(*text), decoded});
    }
    // Returns a copy of the cached result, so callers can change it without touching the shared
    // entry.
    return *decoded;
}

} // namespace cantovela::background
