/*
 * Decodes the first frame of a video into a still image that fits inside a given box and is never
 * enlarged. The asset and box are checked first, then a one-thread decoder is opened and asked for
 * one frame under a single deadline. The frame's shown size, turned when rotation applies, is
 * scaled to fit and converted. An optional stop callback is checked before opening, after each
 * failure and at the end, and turns those outcomes into cancellation.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/media/internal.hpp"

namespace plat::media {

using detail::mediaError;

Result<ImageRef> firstFramePoster(const AssetRef& asset, const PosterOptions& options) {
    if (!asset) return mediaError(MediaError::invalidArgument, "no asset");
    if (options.maximumSize.width <= 0 || options.maximumSize.height <= 0)
        return mediaError(MediaError::invalidArgument, "poster size of 0");
    if (!asset->hasVideoTrack()) return mediaError(MediaError::noVideoTrack, "the file has no video track");

    const auto deadline =
        options.deadline.value_or(std::chrono::steady_clock::now() + asset->limits().firstFrameTimeout);
    // Null when no callback is set, so the decoder open gets no pointer to an empty function.
    const std::function<bool()>* stop = options.shouldStop ? &options.shouldStop : nullptr;
    const auto stopped = [&] { return stop != nullptr && (*stop)(); };
    // A failure while told to stop is the stop, whatever the library made of it.
    const auto failed = [&](const Error& error) -> Error {
        if (stopped()) return mediaError(MediaError::cancelled, "the poster was cancelled");
        return error;
    };
    if (stopped()) return mediaError(MediaError::cancelled, "the poster was cancelled");
    auto decoder = detail::VideoDecoder::open(*asset, 1, deadline, stop);
    if (!decoder) return failed(decoder.error());
    detail::FramePtr frame(av_frame_alloc());
    if (!frame) return mediaError(MediaError::tooLarge, "out of memory");
    auto step = decoder.value()->next(frame.get(), deadline);
    // An error here goes through failed, so a stop during decoding reports cancellation rather
    // than the decoder's error.
    if (!step) return failed(step.error());
    if (step.value() != detail::VideoDecoder::Step::frame)
        return mediaError(MediaError::decodeFailed, "the video has no frame");

    // Fit the shown picture (turned, when asked) into the box; never enlarge.
    const int rotation = options.appliesRotation ? asset->rotation() : 0;
    const bool sideways = rotation == 90 || rotation == 270;
    const double shownW = sideways ? frame->height : frame->width;
    const double shownH = sideways ? frame->width : frame->height;
    // For a 1920x1080 frame turned 90 degrees into a 400x400 box: the shown size is 1080x1920 and
    // scale = min(1, 0.370, 0.208) = 0.2083, giving w 225 and h 400, so the stored size is 400x225
    // before the turn.
    const double scale =
        std::min({1.0, options.maximumSize.width / shownW, options.maximumSize.height / shownH});
    const int w = std::max(1, static_cast<int>(std::lround(shownW * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(shownH * scale)));
    const PixelSize stored = sideways ? PixelSize{h, w} : PixelSize{w, h};
    detail::FrameConverter converter;
    auto poster = converter.convert(frame.get(), stored, rotation);
    if (!poster) return poster.error();
    // Nothing arrives after its time.
    if (stopped()) return mediaError(MediaError::cancelled, "the poster was cancelled");
    // Only a deadline the caller gave can turn a finished poster into a timeout; the default one
    // only bounds opening and decoding.
    if (options.deadline && std::chrono::steady_clock::now() > deadline)
        return mediaError(MediaError::timedOut, "out of time making the poster");
    return poster;
}

} // namespace plat::media
