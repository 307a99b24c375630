/*
 * Turns a dynamic-desktop choice into the URL of its downloaded light/dark HEIC, and reads a
 * display's style option. resolveDynamicDesktop drives the chain: dynamicDescriptorURL takes the
 * descriptor URL from the choice's Configuration data, and the descriptor must sit directly in the
 * desktop-pictures folder. readDescriptor then loads it, and dynamicMobileAssetID takes the asset
 * id that names the picture below the home folder. readPicture loads that file and
 * isLightDarkPicture vets its metadata. Every property list passes through smallDictionary with
 * the same byte and depth bounds, and failures collapse into the three error builders, so callers
 * see only code 3 or 4.
 */
#include "host-tool/staging/dynamic_desktops.hpp"

#include <fcntl.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::staging {

namespace pl = plat::plist;
using Appearance = background::WallpaperBackground::Appearance;

namespace {

// A property-list dictionary of at most kMaxDynamicPlistBytes; nothing for
// anything else.
std::optional<pl::Dictionary> smallDictionary(std::span<const std::uint8_t> bytes) {
    // Checked before parsing so an oversized input costs no work; the reader also gets the same
    // bound through maxBytes.
    if (bytes.size() > kMaxDynamicPlistBytes) return std::nullopt;
    pl::ReadOptions options;
    options.maxBytes = kMaxDynamicPlistBytes;
    options.maxDepth = kMaxDynamicPlistDepth;
    auto value = pl::read(bytes, options);
    if (!value) return std::nullopt;
    pl::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return std::nullopt;
    return std::move(*dictionary);
}

// Whether the dictionary's keys are exactly the given ones (the reader
// refuses duplicate keys).
bool hasExactlyKeys(const pl::Dictionary& dictionary, std::initializer_list<std::string_view> keys) {
    // Equal sizes plus every wanted key present means no extra key, because a dictionary cannot
    // hold one key twice. Example: keys {type, url, extra} give size 3 against 2 and fail at once.
    if (dictionary.size() != keys.size()) return false;
    for (std::string_view key : keys)
        if (!dictionary.contains(key)) return false;
    return true;
}

std::optional<Appearance> styleFromID(std::string_view id) {
    // Matched exactly and case-sensitively; "Dark" or "auto" give nothing, which dynamicStyle
    // turns into an error.
    if (id == "automatic") return Appearance::automatic;
    if (id == "light") return Appearance::light;
    if (id == "dark") return Appearance::dark;
    return std::nullopt;
}

// The macOS path of a URL, "." and ".." resolved by text; nothing when the
// URL names no place.
std::optional<std::string> standardizedMacPath(const Url& url) {
    // Uses placeOf alone, so no links are followed, unlike resolvedPlaceOf; the folder comparison
    // in resolveDynamicDesktop is therefore purely textual.
    auto place = placeOf(url);
    if (!place) return std::nullopt;
    return std::move(place->macPath);
}

// The descriptor's bytes: links resolved inside the machine root, the
// protected-folder check, then the bounded reader (regular files only, a
// FIFO or device refused without blocking, an oversized file refused from
// its size before anything is read).
std::optional<plat::Bytes> readDescriptor(const Url& descriptor) {
    auto place = resolvedPlaceOf(descriptor);
    if (!place) return std::nullopt;
    // A non-zero code from the protected-folder check ends the read before the file is opened.
    if (plat::files::readAccessError(place->realPath) != 0) return std::nullopt;
    auto bytes = plat::readFileBytes(place->realPath, kMaxDynamicPlistBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The picture's bytes after the readable test. Not a regular file this
// process may open (missing, protected, a folder, a FIFO): code 4. Larger
// than kMaxDynamicPictureBytes (refused from its size) or a failed read
// (a file that shrank meanwhile included): code 3.
plat::Result<plat::Bytes> readPicture(const Url& picture) {
    auto place = resolvedPlaceOf(picture);
    if (!place) return dynamicNotDownloadedError();
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer, and O_NOFOLLOW makes the open
    // fail if the last component is a link.
    auto fd = plat::files::openForReading(place->realPath, O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!fd) return dynamicNotDownloadedError();
    auto attributes = plat::files::attributesOf(fd->get());
    // The type comes from the open descriptor, not the path, so a file swapped after the open
    // cannot change what is read; anything but a regular file counts as not downloaded.
    if (!attributes || attributes->type != plat::files::FileType::regular) return dynamicNotDownloadedError();
    if (attributes->size > kMaxDynamicPictureBytes) return dynamicBehaviorError();
    // The size the open file had when checked, read once into place.
    plat::Bytes bytes(static_cast<std::size_t>(attributes->size));
    // Bytes appended after the size check lie beyond the buffer and are not read.
    if (!plat::readExactlyAt(fd->get(), 0, bytes.data(), bytes.size())) return dynamicBehaviorError();
    return bytes;
}

} // namespace

// Raised here by dynamicStyle; descriptor and picture failures use dynamicBehaviorError instead,
// with the same code 3 but another message.
plat::Error dynamicAppearanceError() {
    return backgroundError(BackgroundErrorCode::unsupported, message::kDynamicAppearanceUnsupported);
}

plat::Error dynamicBehaviorError() {
    return backgroundError(BackgroundErrorCode::unsupported, message::kDynamicNotRetained);
}

plat::Error dynamicNotDownloadedError() {
    return backgroundError(BackgroundErrorCode::notDownloaded, message::kDynamicNotDownloaded);
}

plat::Result<Appearance> dynamicStyle(const std::optional<plat::Bytes>& optionValues) {
    // No option data, or zero bytes, means no style was chosen, so the result is automatic rather
    // than an error.
    if (!optionValues || optionValues->empty()) return Appearance::automatic;
    if (optionValues->size() > kMaxDynamicPlistBytes) return dynamicAppearanceError();
    const auto options = smallDictionary(*optionValues);
    if (!options) return dynamicAppearanceError();
    const pl::Value* values = options->find("values");
    if (!values || !values->isDictionary()) return dynamicAppearanceError();
    const pl::Value* style = values->find("style");
    // A "values" dictionary without "style" is automatic, but once "style" exists the whole path
    // must be there. Example: {"values": {"style": {"picker": {"_0": {"id": "dark"}}}}} gives
    // dark; the same with "_1" instead of "_0" is an error.
    if (!style) return Appearance::automatic;
    const pl::Value* picker = style->find("picker");
    const pl::Value* first = picker ? picker->find("_0") : nullptr;
    const pl::Value* id = first ? first->find("id") : nullptr;
    const std::string* text = id ? id->asString() : nullptr;
    if (!text) return dynamicAppearanceError();
    if (auto appearance = styleFromID(*text)) return *appearance;
    return dynamicAppearanceError();
}

std::optional<Url> dynamicDescriptorURL(const pl::Dictionary& choice) {
    if (choice.empty()) return std::nullopt;
    const pl::Value* configurationValue = choice.find("Configuration");
    const plat::Bytes* configurationData = configurationValue ? configurationValue->asData() : nullptr;
    if (!configurationData) return std::nullopt;
    const auto configuration = smallDictionary(*configurationData);
    if (!configuration || !hasExactlyKeys(*configuration, {"type", "url"})) return std::nullopt;
    // The result of find is dereferenced without a null test because hasExactlyKeys above proved
    // both keys present.
    const std::string* type = configuration->find("type")->asString();
    if (!type || *type != "systemDesktopPicture") return std::nullopt;
    const pl::Dictionary* url = configuration->find("url")->asDictionary();
    if (!url || !hasExactlyKeys(*url, {"relative"})) return std::nullopt;
    const std::string* relative = url->find("relative")->asString();
    if (!relative) return std::nullopt;
    Url descriptor = Url::parse(*relative);
    // The text must parse as a file URL with a non-empty path that maps to a file-system path;
    // another scheme or an unparsable string ends here.
    if (!descriptor.isFile() || descriptor.path.empty() || !descriptor.fileSystemPath()) return std::nullopt;
    // Example: a relative ending in Foo.madesktop passes this test, one ending in Foo.heic is
    // refused.
    if (descriptor.pathExtension() != kDescriptorExtension) return std::nullopt;
    return descriptor;
}

std::optional<std::string> dynamicMobileAssetID(std::span<const std::uint8_t> descriptor,
                                                std::string_view descriptorName) {
    const auto fields = smallDictionary(descriptor);
    if (!fields) return std::nullopt;
    const pl::Value* isDynamic = fields->find("isDynamic");
    const pl::Value* isSolar = fields->find("isSolar");
    // asBool gives nothing for a non-Boolean, and nothing equals neither true nor false, so a
    // string "true" or the integer 1 is refused like a missing key.
    if (!isDynamic || isDynamic->asBool() != std::optional<bool>(true)) return std::nullopt;
    if (!isSolar || isSolar->asBool() != std::optional<bool>(false)) return std::nullopt;
    const pl::Value* idValue = fields->find("mobileAssetID");
    const std::string* id = idValue ? idValue->asString() : nullptr;
    // Example: descriptor Foo.madesktop gives the name Foo, and only an id of exactly Foo passes.
    if (!id || id->empty() || *id != descriptorName) return std::nullopt;
    // These tests keep the id a single path component, since resolveDynamicDesktop appends it as
    // the picture's file name below the home folder.
    if (id->find('/') != std::string::npos || id->find('\0') != std::string::npos) return std::nullopt;
    if (*id == "." || *id == "..") return std::nullopt;
    return *id;
}

bool isLightDarkPicture(std::size_t imageCount, const std::optional<plat::XmpMetadata>& metadata) {
    if (imageCount != 2 || !metadata) return false;
    // Either tag marks a solar or time-of-day desktop, refused even when an appearance index is
    // also present.
    if (metadata->stringValue(kSolarTag) || metadata->stringValue(kTimeOfDayTag)) return false;
    const auto apr = metadata->stringValue(kAppearanceTag);
    if (!apr) return false;
    const auto light = background::WallpaperBackground::appearanceIndex(*apr, true, imageCount);
    const auto dark = background::WallpaperBackground::appearanceIndex(*apr, false, imageCount);
    // An index mapping light and dark to the same image is no light/dark pair.
    return light && dark && *light != *dark;
}

plat::Result<Url> resolveDynamicDesktop(const pl::Dictionary& choice, const Url& home,
                                        const Url& desktopPictures) {
    const auto descriptor = dynamicDescriptorURL(choice);
    if (!descriptor) return dynamicBehaviorError();

    // The descriptor lies directly in the desktop-pictures folder, by text.
    const auto parent = standardizedMacPath(descriptor->deletingLastPathComponent());
    const auto folder = standardizedMacPath(desktopPictures);
    // A descriptor in a subfolder or beside the folder is refused here, before any file is
    // touched.
    if (!parent || !folder || *parent != *folder) return dynamicBehaviorError();

    const auto bytes = readDescriptor(*descriptor);
    if (!bytes) return dynamicBehaviorError();
    const std::string name = descriptor->deletingPathExtension().lastPathComponent();
    const auto id = dynamicMobileAssetID(*bytes, name);
    if (!id) return dynamicBehaviorError();

    Url picture = home;
    std::string_view rest = kMobileAssetDesktopFolder;
    // Splits the folder constant at each '/' and appends one component per piece, e.g.
    // "Library/Application Support/x" gives Library, Application Support and x; on the last piece
    // find returns npos, substr takes the rest, and rest becomes empty.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        picture = picture.appendingPathComponent(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    picture = picture.appendingPathComponent(*id).appendingPathExtension("heic");

    auto pictureBytes = readPicture(picture);
    // The picture reader's own error, code 3 or 4, passes through unchanged, so a missing picture
    // still reports not downloaded.
    if (!pictureBytes) return pictureBytes.error();
    auto source = plat::ImageSource::createWithData(std::move(*pictureBytes), kMaxDynamicPictureBytes);
    if (!source) return dynamicBehaviorError();
    // Only the image count and image 0's metadata decide; the other images' metadata is never
    // consulted.
    if (!isLightDarkPicture((*source)->count(), (*source)->metadata(0))) return dynamicBehaviorError();
    return picture;
}

} // namespace cantovela::staging
