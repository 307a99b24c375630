/*
 * Copies wallpaper pictures and videos into a staging folder under content-derived names, and
 * draws a PNG poster for each staged video. contentKey joins the resolved macOS path, the size and
 * the modification time, and stagedAssetName hashes that key into the copy's name.
 * stageVideoPoster reads the copy that stageAsset already placed in the same folder. Both
 * functions skip the work when the target name exists, and treat a name created by someone else at
 * the same time as success. One process-wide atomic holds the default poster timeout.
 */
#include "host-tool/staging/wallpaper_asset_staging.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>

#include "host-tool/staging/source_identity.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/error.hpp"
#include "platform/files/files.hpp"
#include "platform/files/paths.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/png.hpp"
#include "platform/media/media.hpp"

namespace cantovela::staging {

namespace {

namespace fs = std::filesystem;

plat::Error cocoaError(std::int64_t code, std::string description = {}) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), code, std::move(description));
}

// Recognises the commit failure meaning the destination name already exists; callers take that as
// another run having staged it.
bool isFileExists(const plat::Error& error) {
    return error.is(plat::kCocoaErrorDomain, plat::cocoa::kFileWriteFileExists);
}

// The real folder a folder URL names.
plat::Result<fs::path> folderOf(const Url& url) {
    auto place = placeOf(url);
    if (!place) return place.error();
    return place->realPath;
}

// A name that is one plain component: not empty, no "/", no NUL, not "." or "..".
bool isPlainName(std::string_view name) {
    // Refusing "/", NUL and the dot names keeps a file name from reaching outside the folder it is
    // joined to.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A process-wide setting. Relaxed ordering is enough because only this value is shared; nothing
// else is published with it.
std::atomic<std::int64_t> posterTimeoutMs{kPosterFrameTimeout.count()};

} // namespace

// ---- Names --------------------------------------------------------------------

std::string modificationTimeText(double seconds) {
    // Zero and non-finite inputs return "0.0" early, so the layout below never sees them.
    if (!std::isfinite(seconds) || seconds == 0) return "0.0";
    // The shortest round-trip digits come in scientific form ("1.7e+09");
    // they are laid out again without an exponent.
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::scientific);
    if (ec != std::errc()) return "0.0";
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) return "0.0";
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    std::string_view exponentText = text.substr(e + 1);
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

    // Digits before the decimal point.
    const int whole = exponent + 1;
    // Trace for 1700000000: the text is "1.7e+09", the digits are "17" and the exponent is 9. That
    // makes whole 10, so the branch below pads eight zeros and then ".0".
    const int count = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    // 1e-07 gives whole -6, which produces "0.", then six zeros, then "1", i.e. "0.0000001".
    if (whole <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-whole), '0');
        out += digits;
    } else if (whole >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(whole - count), '0');
        out += ".0";
    } else {
        // The digits straddle the point here: -1.5 is "-1.5e+00", with digits "15" and whole 1,
        // giving "-1.5".
        out += digits.substr(0, static_cast<std::size_t>(whole));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(whole));
    }
    return out;
}

// Size and time are part of the key, so a source edited in place stages under a new name.
std::string contentKey(std::string_view macPath, std::uint64_t size, double secondsSince1970) {
    std::string key(macPath);
    key += '|';
    key += std::to_string(size);
    key += '|';
    key += modificationTimeText(secondsSince1970);
    return key;
}

plat::Result<std::string> stagedAssetName(std::string_view key, std::string_view sourcePath) {
    auto hex = plat::sha256Hex(key);
    if (!hex) return hex.error();
    std::string name = std::move(*hex);
    name += '.';
    for (const char c : plat::files::pathExtension(sourcePath))
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return name;
}

bool isAerialChoice(const std::optional<plat::plist::Dictionary>& choice) {
    return hasProvider(choice, provider::kDefault) || hasProvider(choice, provider::kAerials);
}

plat::Result<std::string> videoPosterName(std::string_view file, bool aerial) {
    // Checked first so that neither branch can produce a poster name with a folder component.
    if (!isPlainName(file)) return cocoaError(kFileReadUnknown, "not a plain file name");
    if (!aerial) return std::string(file) + std::string(kPreviewSuffix);
    plat::plist::Dictionary rule{{"asset", plat::plist::Value(file)},
                                 {"poster", plat::plist::Value(kAerialPosterRule)}};
    std::string identity = sourceIdentity(plat::plist::Value(std::move(rule)));
    // Only a name that is not UTF-8 has no identity.
    if (identity.empty()) return cocoaError(kFileReadUnknown, "no poster name for the file name");
    return identity + ".png";
}

// ---- Staging ------------------------------------------------------------------

plat::Result<WallpaperBackground> stageAsset(const Url& source, WallpaperBackground::Kind kind,
                                             WallpaperBackground::Scaling scaling, const Url& into,
                                             const AssetStagingOptions& options) {
    // Links are resolved once, and the name derives from this resolved macOS path, so two links to
    // one file share one staged copy.
    auto place = resolvedPlaceOf(source);
    if (!place) return place.error();
    auto folder = folderOf(into);
    if (!folder) return folder.error();

    // One open: a FIFO opens at once without a writer and is refused below,
    // a link put in place after the resolution is not followed.
    auto opened = plat::files::openForReading(place->realPath, O_NONBLOCK | O_NOFOLLOW);
    if (!opened) return opened.error();
    const int fd = opened->get();
    auto before = plat::files::attributesOf(fd);
    if (!before) return before.error();
    // Only videos get the larger limit; every other kind is held to the image limit.
    const std::uint64_t limit = kind == WallpaperBackground::Kind::video ? kMaxVideoBytes : kMaxImageBytes;
    // Type, size and limit come from the open descriptor, not from a second lookup of the path. An
    // empty file is refused like an oversized one.
    if (before->type != plat::files::FileType::regular || before->size < 1 || before->size > limit)
        return cocoaError(kFileReadTooLarge);

    auto name = stagedAssetName(contentKey(place->macPath, before->size, before->modified.secondsSince1970()),
                                place->macPath);
    if (!name) return name.error();
    WallpaperBackground entry;
    entry.kind = kind;
    entry.file = *name;
    entry.scaling = scaling;

    const fs::path destination = *folder / *name;
    // An existing destination is taken on its name alone: the same path, size and time are assumed
    // to mean the same content, so nothing is read or compared.
    if (plat::files::exists(destination, plat::files::Links::noFollow)) return entry;

    auto copy = plat::files::AtomicFile::create(destination, {.mode = 0600, .replace = false});
    if (!copy) return copy.error();
    auto copied = plat::files::copyFileContents(fd, copy->fd(), before->size, place->realPath, destination);
    if (!copied) return copied.error();
    if (options.afterCopy) options.afterCopy();
    // Reading the attributes from the same descriptor after the copy catches a source that grew,
    // shrank or was rewritten meanwhile. In that case the return comes before commit, so the
    // temporary is never moved into place.
    auto after = plat::files::attributesOf(fd);
    if (!after) return after.error();
    if (*copied != before->size || after->size != before->size || after->modified != before->modified)
        return cocoaError(kFileReadUnknown, "the file changed while it was copied: " + place->macPath);
    if (auto committed = copy->commit(); !committed) {
        // Another run staged the same source meanwhile: its copy is as good.
        if (isFileExists(committed.error())) return entry;
        return committed.error();
    }
    return entry;
}

std::chrono::milliseconds posterFrameTimeout() {
    return std::chrono::milliseconds(posterTimeoutMs.load(std::memory_order_relaxed));
}

void setPosterFrameTimeout(std::chrono::milliseconds timeout) {
    posterTimeoutMs.store(timeout.count(), std::memory_order_relaxed);
}

plat::Result<plat::ImageRef> posterFrame(const Url& of, int maxDimension,
                                         std::optional<std::chrono::milliseconds> timeout) {
    // The deadline is fixed before resolution and open, so the whole call shares one time budget,
    // not only the decoding.
    const auto allowed = timeout.value_or(posterFrameTimeout());
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    auto place = resolvedPlaceOf(of);
    if (!place) return place.error();
    auto opened = plat::files::openForReading(place->realPath, O_NONBLOCK | O_NOFOLLOW);
    if (!opened) return opened.error();

    const auto outOfTime = [](const plat::Error& error) {
        return error.is(plat::media::kErrorDomain,
                        static_cast<std::int64_t>(plat::media::MediaError::timedOut)) ||
               error.is(plat::media::kErrorDomain,
                        static_cast<std::int64_t>(plat::media::MediaError::cancelled));
    };
    plat::media::Limits limits;
    // The probe gets whatever remains of the budget, clamped at zero and truncated to whole
    // milliseconds. The poster step uses the same absolute deadline.
    limits.probeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now()));
    auto asset = plat::media::Asset::open(opened->get(), limits);
    // Timeout and cancellation both become Cocoa kFileReadUnknown; any other media error passes
    // unchanged.
    if (!asset) return outOfTime(asset.error()) ? cocoaError(kFileReadUnknown) : asset.error();
    plat::media::PosterOptions poster;
    poster.maximumSize = {maxDimension, maxDimension};
    poster.appliesRotation = true;
    poster.deadline = deadline;
    auto frame = plat::media::firstFramePoster(*asset, poster);
    if (!frame) return outOfTime(frame.error()) ? cocoaError(kFileReadUnknown) : frame.error();
    return frame;
}

plat::Result<WallpaperBackground> stageVideoPoster(WallpaperBackground entry,
                                                   const std::optional<plat::plist::Dictionary>& choice,
                                                   const Url& directory,
                                                   std::optional<std::chrono::milliseconds> frameTimeout) {
    const bool aerial = isAerialChoice(choice);
    // Set to true or left absent, never to false.
    entry.aerialVideo = aerial ? std::optional<bool>(true) : std::nullopt;
    auto name = videoPosterName(entry.file, aerial);
    if (!name) return name.error();
    auto folder = folderOf(directory);
    if (!folder) return folder.error();
    const fs::path destination = *folder / *name;
    // An existing poster is kept and no frame is decoded, but its name is still recorded in the
    // entry.
    if (!plat::files::exists(destination, plat::files::Links::noFollow)) {
        // The frame comes from the staged copy in this same folder, so entry.file must already be
        // there.
        const Url video = Url::fromFileSystemPath(*folder / entry.file);
        auto frame = posterFrame(video, aerial ? kAerialPosterSide : kVideoPosterSide, frameTimeout);
        if (!frame) return frame.error();
        auto png = plat::pngData(**frame);
        // PNG encoding, temporary creation and writing all become Cocoa kFileWriteUnknown,
        // dropping their own errors. A commit error, by contrast, passes through.
        if (!png) return cocoaError(kFileWriteUnknown);
        auto file = plat::files::AtomicFile::create(destination, {.mode = 0600, .replace = false});
        if (!file) return cocoaError(kFileWriteUnknown);
        if (auto written = file->write(*png); !written) return cocoaError(kFileWriteUnknown);
        // Losing the race to another writer of the same poster name counts as success.
        if (auto committed = file->commit(); !committed && !isFileExists(committed.error()))
            return committed.error();
    }
    entry.previewFile = *name;
    return entry;
}

void removeItemQuietly(const Url& url) {
    auto place = placeOf(url);
    if (!place) return;
    (void)plat::files::removeItem(place->realPath);
}

} // namespace cantovela::staging
