#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/internal.hpp"

namespace plat::media::detail {

namespace {

// The FFmpeg pixel format of kFramePixelFormat.
static_assert(kFramePixelFormat == PixelFormat::bgra8Premultiplied);
constexpr AVPixelFormat kOutputFormat = AV_PIX_FMT_BGRA;
constexpr std::size_t kAlphaByte = 3;

constexpr std::size_t kRowAlignment = 64;
constexpr int kTile = 32;

struct AvFree {
    void operator()(std::uint8_t* p) const { av_free(p); }
};

std::size_t alignedRow(int width) {
    return (static_cast<std::size_t>(width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

int swsColorspace(const AVFrame* frame) {
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        // Untagged: high definition is BT.709, smaller pictures BT.601.
        return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool fullRange(const AVFrame* frame) {
    if (frame->color_range == AVCOL_RANGE_JPEG) return true;
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

// Clockwise quarter turns of 32-bit pixels, in tiles to stay in cache.
void turn(const std::uint8_t* src, std::size_t srcStride, int w, int h, std::uint8_t* dst,
          std::size_t dstStride, int rotation) {
    auto at = [](const std::uint8_t* base, std::size_t stride, int x, int y) {
        return reinterpret_cast<const std::uint32_t*>(base + static_cast<std::size_t>(y) * stride) + x;
    };
    auto put = [](std::uint8_t* base, std::size_t stride, int x, int y) {
        return reinterpret_cast<std::uint32_t*>(base + static_cast<std::size_t>(y) * stride) + x;
    };
    if (rotation == 180) {
        for (int y = 0; y < h; ++y) {
            const std::uint32_t* s = at(src, srcStride, 0, y);
            std::uint32_t* d = put(dst, dstStride, 0, h - 1 - y);
            for (int x = 0; x < w; ++x)
                d[w - 1 - x] = s[x];
        }
        return;
    }
    for (int ty = 0; ty < h; ty += kTile) {
        for (int tx = 0; tx < w; tx += kTile) {
            const int ye = std::min(h, ty + kTile), xe = std::min(w, tx + kTile);
            for (int y = ty; y < ye; ++y) {
                const std::uint32_t* s = at(src, srcStride, 0, y);
                for (int x = tx; x < xe; ++x) {
                    // 90: (x, y) -> (h - 1 - y, x); 270: (x, y) -> (y, w - 1 - x).
                    if (rotation == 90)
                        *put(dst, dstStride, h - 1 - y, x) = s[x];
                    else
                        *put(dst, dstStride, y, w - 1 - x) = s[x];
                }
            }
        }
    }
}

// Free buffers kept for reuse.
constexpr std::size_t kPoolKeep = 4;

} // namespace

class FrameConverter::BufferPool : public std::enable_shared_from_this<BufferPool> {
  public:
    ~BufferPool() {
        for (auto* p : free_)
            av_free(p);
    }

    std::shared_ptr<std::uint8_t> take(std::size_t bytes) {
        std::uint8_t* p = nullptr;
        std::vector<std::uint8_t*> stale;
        {
            std::lock_guard lock(m_);
            if (bytes != bytes_) {
                stale.swap(free_);
                bytes_ = bytes;
            }
            if (!free_.empty()) {
                p = free_.back();
                free_.pop_back();
            }
        }
        for (auto* q : stale)
            av_free(q);
        if (p == nullptr) p = static_cast<std::uint8_t*>(av_malloc(bytes));
        if (p == nullptr) return nullptr;
        std::weak_ptr<BufferPool> weak = weak_from_this();
        return std::shared_ptr<std::uint8_t>(p, [weak, bytes](std::uint8_t* q) {
            if (auto pool = weak.lock())
                pool->give(q, bytes);
            else
                av_free(q);
        });
    }

  private:
    void give(std::uint8_t* p, std::size_t bytes) {
        {
            std::lock_guard lock(m_);
            if (bytes == bytes_ && free_.size() < kPoolKeep) {
                free_.push_back(p);
                return;
            }
        }
        av_free(p);
    }

    std::mutex m_;
    std::size_t bytes_ = 0;
    std::vector<std::uint8_t*> free_;
};

FrameConverter::~FrameConverter() {
    sws_freeContext(sws_);
}

Result<ImageRef> FrameConverter::convert(const AVFrame* frame, PixelSize size, int rotation) {
    if (size.width <= 0 || size.height <= 0 || frame->width <= 0 || frame->height <= 0)
        return mediaError(MediaError::invalidArgument, "empty frame size");
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return mediaError(MediaError::invalidArgument, "rotation is not a quarter turn");
    const auto source = static_cast<AVPixelFormat>(frame->format);
    const int flags = (size.width == frame->width && size.height == frame->height) ? SWS_POINT : SWS_AREA;
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, source, size.width, size.height,
                                kOutputFormat, flags, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return mediaError(MediaError::decodeFailed, "cannot convert the video's pixels");
    sws_setColorspaceDetails(sws_, sws_getCoefficients(swsColorspace(frame)), fullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

    const bool sideways = rotation == 90 || rotation == 270;
    const int outW = sideways ? size.height : size.width;
    const int outH = sideways ? size.width : size.height;
    const std::size_t outStride = alignedRow(outW);
    const std::size_t outBytes = outStride * static_cast<std::size_t>(outH);
    if (!pool_) pool_ = std::make_shared<BufferPool>();
    std::shared_ptr<std::uint8_t> out = pool_->take(outBytes);
    if (!out) return mediaError(MediaError::tooLarge, "out of memory for a frame");

    const std::size_t scaledStride = alignedRow(size.width);
    std::uint8_t* target = out.get();
    std::size_t targetStride = outStride;
    if (rotation != 0) {
        const std::size_t scratchBytes = scaledStride * static_cast<std::size_t>(size.height);
        if (!scratch_ || scratchBytes_ != scratchBytes) {
            scratch_.reset(static_cast<std::uint8_t*>(av_malloc(scratchBytes)), AvFree{});
            scratchBytes_ = scratch_ ? scratchBytes : 0;
        }
        if (!scratch_) return mediaError(MediaError::tooLarge, "out of memory for a frame");
        target = scratch_.get();
        targetStride = scaledStride;
    }
    std::uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(targetStride), 0, 0, 0};
    const int rows = sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (rows != size.height) return mediaError(MediaError::decodeFailed, "cannot convert the video's pixels");

    // Frames are opaque: a source alpha channel is not kept.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0) {
        for (int y = 0; y < size.height; ++y) {
            std::uint8_t* row = target + static_cast<std::size_t>(y) * targetStride;
            for (int x = 0; x < size.width; ++x)
                row[static_cast<std::size_t>(x) * 4 + kAlphaByte] = 255;
        }
    }
    if (rotation != 0) turn(target, targetStride, size.width, size.height, out.get(), outStride, rotation);

    std::span<const std::uint8_t> pixels(out.get(), outBytes);
    return Image::makeShared(static_cast<std::size_t>(outW), static_cast<std::size_t>(outH),
                             kFramePixelFormat, std::shared_ptr<const void>(out), pixels, outStride);
}

} // namespace plat::media::detail
