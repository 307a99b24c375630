#include "extension/host/live_feed_receivers.hpp"

#include <string_view>
#include <utility>

#include "extension/host/extension_logger.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/image_source.hpp"

namespace cantovela::host {

namespace {

std::uint64_t nativeMediaRevision(std::size_t* length) {
    return tg_wallpaper_media_revision(length);
}
std::size_t nativeMaxMediaBytes() {
    return tg_wallpaper_max_media_bytes();
}
bool nativeCopyMedia(std::uint64_t revision, std::uint8_t* destination, std::size_t capacity) {
    return tg_wallpaper_copy_media(revision, destination, capacity);
}
std::size_t nativeFrameFloats() {
    return tg_wallpaper_frame_floats();
}
bool nativeCopyFrame(std::uint64_t* sequence, float* values, std::size_t capacity, double* mirrorReserve) {
    return tg_wallpaper_copy_frame(sequence, values, capacity, mirrorReserve);
}
std::size_t nativeBandCount() {
    return tg_wallpaper_band_count();
}
std::size_t nativeDisplayHeightIndex() {
    return tg_wallpaper_display_height_index();
}
std::size_t nativeHeldIndex() {
    return tg_wallpaper_held_index();
}
std::int32_t nativeFeedError() {
    return tg_wallpaper_feed_error();
}

// The cover of `song`: base64 text, strictly decoded, then an image of at
// most kCoverMaxPixelSize on its longer side. The source's pixel cap refuses
// oversized pictures from their header, before any pixel is decoded.
std::shared_ptr<const plat::Image> decodeCover(const card::NowPlayingSnapshot* song) {
    if (!song || !song->artworkData) return nullptr;
    auto bytes = plat::base64Decode(*song->artworkData);
    if (!bytes) return nullptr;
    auto source = plat::ImageSource::createWithData(std::move(*bytes));
    if (!source) return nullptr;
    plat::ThumbnailOptions options;
    options.maxPixelSize = kCoverMaxPixelSize;
    options.applyOrientation = true;
    auto image = (*source)->createThumbnail(0, options);
    if (!image) return nullptr;
    return std::move(image).value();
}

const std::optional<std::string>& artworkOf(const std::shared_ptr<const card::NowPlayingSnapshot>& song) {
    static const std::optional<std::string> none;
    return song ? song->artworkData : none;
}

} // namespace

LiveFeedFunctions LiveFeedFunctions::native() {
    LiveFeedFunctions f;
    f.mediaRevision = nativeMediaRevision;
    f.maxMediaBytes = nativeMaxMediaBytes;
    f.copyMedia = nativeCopyMedia;
    f.frameFloats = nativeFrameFloats;
    f.copyFrame = nativeCopyFrame;
    f.bandCount = nativeBandCount;
    f.displayHeightIndex = nativeDisplayHeightIndex;
    f.heldIndex = nativeHeldIndex;
    f.feedError = nativeFeedError;
    return f;
}

namespace {

// The table with every missing entry taken from the real runtime.
LiveFeedFunctions completed(LiveFeedFunctions f) {
    const LiveFeedFunctions real = LiveFeedFunctions::native();
    if (!f.mediaRevision) f.mediaRevision = real.mediaRevision;
    if (!f.maxMediaBytes) f.maxMediaBytes = real.maxMediaBytes;
    if (!f.copyMedia) f.copyMedia = real.copyMedia;
    if (!f.frameFloats) f.frameFloats = real.frameFloats;
    if (!f.copyFrame) f.copyFrame = real.copyFrame;
    if (!f.bandCount) f.bandCount = real.bandCount;
    if (!f.displayHeightIndex) f.displayHeightIndex = real.displayHeightIndex;
    if (!f.heldIndex) f.heldIndex = real.heldIndex;
    if (!f.feedError) f.feedError = real.feedError;
    return f;
}

} // namespace

std::vector<float> sliceFloats(std::span<const float> values, std::size_t from, std::size_t to) {
    if (from >= to || to > values.size()) return {};
    return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(from),
                              values.begin() + static_cast<std::ptrdiff_t>(to));
}

// ---- LiveMusicReceiver -------------------------------------------------

LiveMusicReceiver& LiveMusicReceiver::shared() {
    // Surface queues call it until exit, so it is never destroyed.
    static LiveMusicReceiver* const receiver = new LiveMusicReceiver();
    return *receiver;
}

LiveMusicReceiver::LiveMusicReceiver(LiveFeedFunctions functions) : functions_(completed(functions)) {}

card::LiveMusicSnapshot LiveMusicReceiver::snapshot() {
    std::lock_guard guard(lock_);
    std::size_t length = 0;
    const std::uint64_t revision = functions_.mediaRevision(&length);
    if (revision == 0) {
        cached_ = {};
        return cached_;
    }
    if (revision == cached_.revision) return cached_;
    // A length of 0 or above the limit, or media that changed since the
    // revision was read, keeps the previous record; the next call retries.
    if (length == 0 || length > functions_.maxMediaBytes()) return cached_;
    std::vector<std::uint8_t> bytes(length, 0);
    if (!functions_.copyMedia(revision, bytes.data(), bytes.size())) return cached_;

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::shared_ptr<const card::NowPlayingSnapshot> song;
    if (auto decoded = card::NowPlayingSnapshot::decode(text))
        song = std::make_shared<const card::NowPlayingSnapshot>(std::move(*decoded));

    std::shared_ptr<const plat::Image> artwork;
    if (artworkOf(song) == artworkOf(cached_.song))
        artwork = cached_.artwork;
    else
        artwork = decodeCover(song.get());

    cached_ = {revision, std::move(song), std::move(artwork)};
    return cached_;
}

// ---- LiveSpectrumReceiver ----------------------------------------------

LiveSpectrumReceiver& LiveSpectrumReceiver::shared() {
    // Surface queues call it until exit, so it is never destroyed.
    static LiveSpectrumReceiver* const receiver = new LiveSpectrumReceiver();
    return *receiver;
}

LiveSpectrumReceiver::LiveSpectrumReceiver(LiveFeedFunctions functions) : functions_(completed(functions)) {}

std::optional<LiveSpectrumFrame> LiveSpectrumReceiver::frame() {
    std::optional<LiveSpectrumFrame> frame;
    std::int32_t error = 0;

    const std::size_t count = functions_.frameFloats();
    const std::size_t bands = functions_.bandCount();
    const std::size_t heightIndex = functions_.displayHeightIndex();
    const std::size_t heldIndex = functions_.heldIndex();
    // The layout must fit the frame; a runtime that says otherwise gives no
    // frames rather than reads past the buffer.
    const bool layoutFits =
        count > 0 && count <= kMaxFrameFloats && bands < count && heightIndex < count && heldIndex < count;
    bool ok = false;
    std::uint64_t sequence = 0;
    double mirrorReserve = 0;
    std::vector<float> values;
    if (layoutFits) {
        values.assign(count, 0.0f);
        ok = functions_.copyFrame(&sequence, values.data(), values.size(), &mirrorReserve);
    }
    if (ok) {
        LiveSpectrumFrame f;
        f.sequence = sequence;
        f.opacity = values[0];
        f.bands = sliceFloats(values, 1, bands + 1);
        f.displayHeight = values[heightIndex];
        f.mirrorReserve = mirrorReserve;
        f.held = values[heldIndex] == 1.0f;
        frame = std::move(f);
    } else {
        error = functions_.feedError();
    }

    const bool fresh = frame.has_value();
    bool first = false, stale = false, resumed = false, reportError = false;
    {
        std::lock_guard guard(stateLock_);
        first = fresh && !loggedFirstFrame_;
        stale = !fresh && reportedFresh_;
        resumed = fresh && !reportedFresh_ && hasBeenFresh_;
        reportError = !fresh && error != 0 && error != lastTransportError_;
        if (fresh)
            lastTransportError_ = 0;
        else if (error != 0)
            lastTransportError_ = error;
        reportedFresh_ = fresh;
        if (fresh) {
            loggedFirstFrame_ = true;
            hasBeenFresh_ = true;
        }
    }

    const plat::Logger& logger = extensionLogger();
    if (first)
        logger.log("Received first live Cantovela spectrum frame");
    else if (stale)
        logger.log("Live spectrum feed became stale");
    else if (resumed)
        logger.log("Live spectrum feed resumed at sequence %{public}llu", frame->sequence);
    if (reportError) logger.error("Live spectrum connection unavailable (code %{public}d)", error);
    return frame;
}

} // namespace cantovela::host
