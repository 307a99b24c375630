/*
 * Decides whether a display's Tahoe wallpaper shows its dark or light picture, and checks that the
 * matching downloaded video can be read. tahoeAppearanceIsDark first validates the choice
 * dictionary, then appearanceOf decodes the option values; an automatic result falls back to the
 * caller's systemDark. importTahoeVideo builds the video name from that answer and the
 * orientation, then checks it with readFirstByte. Any read failure goes through tahoeImportError,
 * which adds the original failure and the macOS path.
 */
#include "host-tool/staging/tahoe_videos.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/files/files.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::staging {

namespace pl = plat::plist;

namespace {

enum class TahoeAppearance { automatic, light, dark };

// The dictionary at key, or nullptr when it is missing or of another type.
const pl::Dictionary* dictionaryAt(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = dictionary.find(key);
    return value ? value->asDictionary() : nullptr;
}

// The appearance the option values ask for; nothing when they are not of
// the supported shape.
std::optional<TahoeAppearance> appearanceOf(const std::optional<plat::Bytes>& optionValues) {
    // Missing option values, or zero bytes of them, mean automatic before any decoding is tried.
    if (!optionValues || optionValues->empty()) return TahoeAppearance::automatic;
    // An oversized blob is refused without being parsed; maxBytes below applies the same bound
    // inside the reader.
    if (optionValues->size() > kMaxTahoeOptionValuesBytes) return std::nullopt;
    pl::ReadOptions options;
    options.maxBytes = kMaxTahoeOptionValuesBytes;
    options.maxDepth = kMaxTahoeOptionValuesDepth;
    // A 64 KiB binary list can still reference one large string many times.
    options.maxNodes = std::size_t{1} << 18;
    // Caps the total bytes of decoded values, so one large string referenced many times cannot
    // expand past 16 MiB.
    options.maxValueBytes = std::size_t{16} << 20;
    auto decoded = pl::read(*optionValues, options);
    if (!decoded) return std::nullopt;
    const pl::Dictionary* root = decoded->asDictionary();
    if (!root || root->empty()) return std::nullopt;
    const pl::Dictionary* values = dictionaryAt(*root, "values");
    if (!values) return std::nullopt;
    const pl::Value* appearance = values->find("appearance");
    // A missing "appearance" key or an empty "values" dictionary means automatic. A present
    // "appearance" of the wrong shape fails below instead.
    if (values->empty() || !appearance) return TahoeAppearance::automatic;

    const pl::Dictionary* appearanceDictionary = appearance->asDictionary();
    // Each step of appearance / picker / _0 / id yields null on a missing key or a wrong type, so
    // any break in the chain ends at the !word test.
    const pl::Dictionary* picker =
        appearanceDictionary ? dictionaryAt(*appearanceDictionary, "picker") : nullptr;
    const pl::Dictionary* first = picker ? dictionaryAt(*picker, "_0") : nullptr;
    const pl::Value* id = first ? first->find("id") : nullptr;
    const std::string* word = id ? id->asString() : nullptr;
    if (!word) return std::nullopt;
    if (*word == "automatic") return TahoeAppearance::automatic;
    if (*word == "light") return TahoeAppearance::light;
    if (*word == "dark") return TahoeAppearance::dark;
    return std::nullopt;
}

// Opens the video without blocking and reads its first byte. Only a regular
// file is read.
plat::Result<void> readFirstByte(const Url& video) {
    // Links are resolved inside the machine root, so the path opened is a real path of this
    // machine, while errors show the macOS path.
    auto place = resolvedPlaceOf(video);
    if (!place) return place.error();
    const std::string shown = place->macPath;
    // O_NONBLOCK keeps a FIFO from hanging the open. Its type is then refused below from the
    // descriptor's own attributes.
    auto fd = plat::files::openForReading(place->realPath, O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd.error();
    auto attributes = plat::files::attributesOf(fd->get());
    if (!attributes) return attributes.error();
    if (attributes->type == plat::files::FileType::folder)
        return plat::fileError(EISDIR, plat::FileOperation::read, shown);
    if (attributes->type != plat::files::FileType::regular)
        return plat::fileError(EINVAL, plat::FileOperation::read, shown, plat::kNotRegularFile);
    unsigned char byte = 0;
    ssize_t n = 0;
    do {
        // Reads at most one byte at offset 0, and retries only when a signal interrupts the read.
        n = ::pread(fd->get(), &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return plat::fileError(errno, plat::FileOperation::read, shown);
    // A zero-byte file opens but yields nothing; it is reported as a Cocoa corrupt-file error
    // rather than a POSIX one.
    if (n == 0) return plat::Error(std::string(plat::kCocoaErrorDomain), plat::cocoa::kFileReadCorruptFile);
    return plat::success();
}

// The video's macOS path for errors; the URL's own path when it names no
// place.
std::string macPathOf(const Url& video) {
    auto place = placeOf(video);
    return place ? place->macPath : video.path;
}

} // namespace

plat::Error tahoeConfigurationError() {
    return backgroundError(BackgroundErrorCode::unsupported, message::kTahoeConfigurationUnsupported);
}

plat::Result<bool> tahoeAppearanceIsDark(const pl::Dictionary& choice,
                                         const std::optional<plat::Bytes>& optionValues, bool systemDark) {
    // The choice is checked before the option values are decoded, so a foreign provider fails even
    // when its values are valid.
    if (choice.empty()) return tahoeConfigurationError();
    if (!hasProvider(&choice, provider::kTahoe)) return tahoeConfigurationError();
    const pl::Value* configuration = choice.find("Configuration");
    const plat::Bytes* data = configuration ? configuration->asData() : nullptr;
    // Configuration must be present as data holding zero bytes; a string or non-empty data is
    // unsupported.
    if (!data || !data->empty()) return tahoeConfigurationError();

    const auto appearance = appearanceOf(optionValues);
    if (!appearance) return tahoeConfigurationError();
    switch (*appearance) {
    case TahoeAppearance::dark:
        return true;
    case TahoeAppearance::light:
        return false;
    case TahoeAppearance::automatic:
        break;
    }
    return systemDark;
}

std::string tahoeVideoName(bool dark, bool portrait) {
    return std::string("Tahoe ") + (dark ? "Dark" : "Light") + " " + (portrait ? "Portrait" : "Landscape") +
           ".mov";
}

Url defaultTahoeVideosFolder(const Url& home) {
    return home.appendingPathComponent(kTahoeVideosFolder, true);
}

Url tahoeStillURL(const Url& tahoeResources, bool dark) {
    return tahoeResources.appendingPathComponent(dark ? kTahoeDarkStill : kTahoeLightStill);
}

plat::Error tahoeImportError(const plat::Error& failure, std::string filePath) {
    BackgroundErrorCode code = BackgroundErrorCode::unreadable;
    std::string_view text = message::kTahoeVideoUnreadable;
    const bool cocoa = failure.domain == plat::kCocoaErrorDomain;
    const plat::Error* below = failure.underlying.get();
    // The not-found test comes first, so a Cocoa no-such-file error counts as not downloaded
    // whatever its underlying error says.
    if (cocoa &&
        (failure.code == plat::cocoa::kFileNoSuchFile || failure.code == plat::cocoa::kFileReadNoSuchFile)) {
        code = BackgroundErrorCode::notDownloaded;
        text = message::kTahoeVideoNotDownloaded;
    } else if ((cocoa && (failure.code == plat::cocoa::kFileReadNoPermission ||
                          failure.code == plat::cocoa::kFileWriteNoPermission)) ||
               (below &&
                (below->is(plat::kPosixErrorDomain, EPERM) || below->is(plat::kPosixErrorDomain, EACCES)))) {
        // For a refusal only the code changes; the text stays the unreadable message set above.
        code = BackgroundErrorCode::accessRefused;
    }
    return backgroundError(code, text).withUnderlying(failure).withFilePath(std::move(filePath));
}

plat::Result<Url> importTahoeVideo(const pl::Dictionary& choice,
                                   const std::optional<plat::Bytes>& optionValues, const Url& home,
                                   bool systemDark, bool portrait, const std::optional<Url>& videosFolder) {
    auto dark = tahoeAppearanceIsDark(choice, optionValues, systemDark);
    if (!dark) return dark.error();
    const Url folder = videosFolder ? *videosFolder : defaultTahoeVideosFolder(home);
    const Url video = folder.appendingPathComponent(tahoeVideoName(*dark, portrait));
    // The read only proves the file can be read. No bytes are kept, and the URL returned is the
    // unresolved one built above.
    if (auto read = readFirstByte(video); !read) return tahoeImportError(read.error(), macPathOf(video));
    return video;
}

} // namespace cantovela::staging
