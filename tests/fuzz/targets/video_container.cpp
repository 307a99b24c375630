// Video containers through plat::media with small caps and short time
// budgets: the header, the first frame as a poster, and a few frames and a
// rewind the way a player decodes them.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_target.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/media/internal.hpp"
#include "platform/media/media.hpp"

namespace {

using cantovela::fuzz::require;
namespace media = plat::media;

constexpr int kMaxSide = 256;
constexpr std::int64_t kMaxVideoPixels = 256 * 256;
constexpr int kPosterSide = 48;
constexpr int kFramesDecoded = 6;

media::Limits smallLimits() {
    media::Limits l;
    l.maxSide = kMaxSide;
    l.maxPixels = kMaxVideoPixels;
    l.maxStreams = 8;
    l.maxPacketBytes = std::size_t{1} << 20;
    l.maxDurationSeconds = 3600;
    l.probeTimeout = std::chrono::milliseconds(200);
    l.firstFrameTimeout = std::chrono::milliseconds(300);
    l.maxPacketsPerFrame = 256;
    return l;
}

plat::UniqueFd fileWith(cantovela::fuzz::Input data) {
    plat::UniqueFd fd(::memfd_create("video", MFD_CLOEXEC));
    if (!fd) return fd;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n <= 0) return plat::UniqueFd();
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

void checkImage(const plat::ImageRef& image, int maxW, int maxH) {
    require(image != nullptr, "an image is made");
    require(image->width() >= 1 && image->height() >= 1, "an image has pixels");
    require(image->width() <= static_cast<std::size_t>(maxW) &&
                image->height() <= static_cast<std::size_t>(maxH),
            "an image keeps its size limit");
    require(image->format() == media::kFramePixelFormat, "frames are BGRA");
}

} // namespace

void cantovela::fuzz::video_container(Input data) {
    plat::UniqueFd fd = fileWith(data);
    if (!fd) return;
    const auto opened = media::Asset::open(fd.get(), smallLimits());
    if (!opened) {
        require(opened.error().domain == media::kErrorDomain, "failures are media errors");
        return;
    }
    const media::AssetRef& asset = *opened;
    const int rotation = asset->rotation();
    require(rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270,
            "rotation is a quarter turn");
    if (const auto d = asset->duration()) require(*d > 0 && *d <= 3600, "a duration is positive and bounded");
    if (!asset->hasVideoTrack()) {
        require(!media::firstFramePoster(asset).ok(), "no poster without video");
        return;
    }
    const media::PixelSize size = asset->naturalSize();
    require(size.width >= 1 && size.height >= 1 && size.width <= kMaxSide && size.height <= kMaxSide &&
                std::int64_t{size.width} * size.height <= kMaxVideoPixels,
            "a declared size keeps the caps");

    if (auto poster = media::firstFramePoster(asset, {.maximumSize = {kPosterSide, kPosterSide}}))
        checkImage(*poster, kPosterSide, kPosterSide);

    // A player's decoding, without its thread.
    namespace detail = media::detail;
    const auto deadline = [&] {
        return std::chrono::steady_clock::now() + asset->limits().firstFrameTimeout;
    };
    auto decoder = detail::VideoDecoder::open(*asset, 1, deadline());
    if (!decoder) return;
    detail::FramePtr frame(av_frame_alloc());
    detail::FrameConverter converter;
    const media::PixelSize shown = asset->presentationSize();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFramesDecoded; ++i) {
            auto step = (*decoder)->next(frame.get(), deadline());
            if (!step || *step != detail::VideoDecoder::Step::frame) break;
            const double t = (*decoder)->itemTime(frame.get());
            require(std::isfinite(t) && t >= 0, "frame times are finite");
            require(frame->width <= kMaxSide && frame->height <= kMaxSide, "decoded frames keep the caps");
            if (auto image = converter.convert(frame.get(), size, rotation))
                checkImage(*image, shown.width, shown.height);
            av_frame_unref(frame.get());
        }
        if (!(*decoder)->rewind(deadline())) break;
    }
}
