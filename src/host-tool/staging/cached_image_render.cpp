/*
 * Finds the wallpaper agent's cached bitmap of a desktop picture at one pixel size.
 * cachedImageRender rejects bad sizes, requires the cache folder to be a real folder reached
 * without a link, and builds the name prefix from a SHA-256 of the picture's path plus the size.
 * It then lists the folder for the single matching render, reads its bytes through a descriptor
 * that never follows a link, and decodes them to prove the shape. cachedRenderLookup binds one
 * folder so the stager can pass only the picture and the size.
 */
#include "host-tool/staging/cached_image_render.hpp"

#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/refusal.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/bmp.hpp"
#include "platform/graphics/image_source.hpp"

namespace cantovela::staging {

namespace {

// A render name is the prefix, 16 hex digits, then this extension, e.g.
// "<prefix>0123456789abcdef.bmp".
constexpr std::size_t kSuffixLength = 16;
constexpr std::string_view kRenderExtension = ".bmp";
constexpr std::size_t kThumbnailSize = 64;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// prefix, exactly 16 lower-case hex digits, ".bmp".
bool isRenderName(std::string_view name, std::string_view prefix) {
    // The length test comes first: a name must be exactly the prefix plus 20 characters, so the
    // substring below covers just the 16 digits between prefix and extension.
    if (name.size() != prefix.size() + kSuffixLength + kRenderExtension.size() || !name.starts_with(prefix) ||
        !name.ends_with(kRenderExtension))
        return false;
    for (char c : name.substr(prefix.size(), kSuffixLength))
        if (!isLowerHex(c)) return false;
    return true;
}

// The one visible entry of the folder with a render's name; nothing when
// the folder cannot be listed to its end, holds more than
// kMaxCacheFolderEntries visible entries, or two renders.
std::optional<std::string> onlyRenderIn(const std::filesystem::path& folder, std::string_view prefix) {
    // Any nonzero refusal from the platform ends the lookup before the folder is opened.
    if (plat::files::refusedError(plat::files::Call::list, folder) != 0) return std::nullopt;
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since it was checked.
    auto fd = plat::files::openForReading(folder, O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    DirPtr dir(::fdopendir(fd->get()));
    if (!dir) return std::nullopt;
    // fdopendir now owns the descriptor, so releasing it leaves closedir as its only closer and
    // avoids closing it twice.
    fd->release(); // the stream owns it now

    std::optional<std::string> found;
    std::size_t listed = 0;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // to tell the two apart; a listing cut short by an error yields nothing rather than a
        // partial answer.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const std::string_view name = entry->d_name;
        if (plat::files::isHiddenName(name)) continue; // ".", ".." and hidden items are not listed
        // Every visible entry counts, not just renders, so the walk is bounded: the 20,001st
        // visible entry ends it with nothing.
        if (listed++ >= kMaxCacheFolderEntries) return std::nullopt;
        if (!isRenderName(name, prefix)) continue;
        // A second matching render makes the answer ambiguous, so the lookup fails rather than
        // picking one.
        if (found) return std::nullopt; // ambiguous
        found = std::string(name);
    }
    return found;
}

// The render's bytes, read once from a descriptor that never followed a
// link and never waited on a FIFO: a regular file of 1 to
// kMaxCachedRenderBytes bytes, unchanged in size while read.
std::optional<std::vector<std::uint8_t>> renderBytes(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the type check below then rejects it.
    auto fd = plat::files::openForReading(path, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto attributes = plat::files::attributesOf(fd->get());
    if (!attributes || attributes->type != plat::files::FileType::regular || attributes->size < 1 ||
        attributes->size > kMaxCachedRenderBytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        // A failed allocation of up to 256 MiB counts as no render rather than an exception.
        bytes.resize(static_cast<std::size_t>(attributes->size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!plat::readExactlyAt(fd->get(), 0, bytes.data(), bytes.size())) return std::nullopt;
    // A file that grew meanwhile is not the file that was measured.
    std::uint8_t extra = 0;
    ssize_t more = 0;
    do {
        // A one-byte read at the measured end must report end of file; a byte found there, or a
        // read error, rejects the file. EINTR only retries.
        more = ::pread(fd->get(), &extra, 1, static_cast<off_t>(bytes.size()));
    } while (more < 0 && errno == EINTR);
    if (more != 0) return std::nullopt;
    return bytes;
}

bool withinLimits(std::int64_t side) {
    return side >= 1 && side <= kMaxCachedRenderSide;
}

// A bitmap of a plausible size with the requested shape that decodes.
bool isUsableRender(std::vector<std::uint8_t> bytes, std::int64_t width, std::int64_t height) {
    auto source = plat::ImageSource::createWithData(std::move(bytes), kMaxCachedRenderBytes);
    if (!source || (*source)->type() != plat::bmp::kBmpType) return false;
    auto properties = (*source)->properties(0);
    if (!properties) return false;
    const auto pixelWidth = static_cast<std::int64_t>(properties->pixelWidth);
    const auto pixelHeight = static_cast<std::int64_t>(properties->pixelHeight);
    // Each side must be 1 to 16,384 and the pixel count at most 32,000,000, so 16,384 x 16,384
    // fails on the count.
    if (!withinLimits(pixelWidth) || !withinLimits(pixelHeight) ||
        pixelWidth * pixelHeight > kMaxCachedRenderPixels)
        return false;
    const double aspect = static_cast<double>(pixelWidth) / static_cast<double>(pixelHeight);
    const double requested = static_cast<double>(width) / static_cast<double>(height);
    // The negated test also rejects a NaN. E.g. a 1920x1080 request (about 1.7778) accepts a
    // 1280x720 render but rejects 1280x800 (1.6).
    if (!(std::fabs(aspect - requested) <= kCachedRenderAspectTolerance)) return false;
    auto thumbnail = (*source)->createThumbnail(
        0, {.maxPixelSize = kThumbnailSize, .maxPixels = static_cast<std::uint64_t>(kMaxCachedRenderPixels)});
    return thumbnail.ok();
}

} // namespace

std::string cachedRenderPrefix(const Url& picture, std::int64_t width, std::int64_t height) {
    // The path is hashed as given, not resolved, so only renders named from that same spelling
    // match.
    auto digest = plat::sha256Hex(std::string_view(picture.path));
    if (!digest) return {};
    // E.g. 1920 by 1080 gives "<64 hex>-1920-1080-0-".
    return *digest + "-" + std::to_string(width) + "-" + std::to_string(height) + "-0-";
}

std::optional<Url> cachedImageRender(const Url& cacheFolder, const Url& picture, std::int64_t width,
                                     std::int64_t height) {
    // Rejecting sizes below 1 here also keeps the aspect division in isUsableRender from dividing
    // by zero.
    if (width < 1 || height < 1) return std::nullopt;

    auto place = placeOf(cacheFolder);
    if (!place) return std::nullopt;
    const std::filesystem::path& folder = place->realPath;
    // With noFollow, a link at the folder reads as a link, not a folder, and fails.
    auto attributes = plat::files::attributes(folder, plat::files::Links::noFollow);
    if (!attributes || attributes->type != plat::files::FileType::folder) return std::nullopt;

    const std::string prefix = cachedRenderPrefix(picture, width, height);
    if (prefix.empty()) return std::nullopt;
    auto name = onlyRenderIn(folder, prefix);
    if (!name) return std::nullopt;

    auto bytes = renderBytes(folder / *name);
    if (!bytes || !isUsableRender(std::move(*bytes), width, height)) return std::nullopt;
    // The result is built from the URL the caller passed, not from the resolved real path.
    return cacheFolder.appendingPathComponent(*name);
}

CachedRenderLookup cachedRenderLookup(Url cacheFolder) {
    return [folder = std::move(cacheFolder)](const Url& picture, std::int64_t width, std::int64_t height) {
        return cachedImageRender(folder, picture, width, height);
    };
}

} // namespace cantovela::staging
