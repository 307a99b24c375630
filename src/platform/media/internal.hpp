#pragma once
// FFmpeg plumbing shared by assets, posters and players: a demuxer reading a
// descriptor through pread, a video decoder bounded by the asset's limits,
// and the one conversion of decoded frames to the frame pixel format.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "platform/media/media.hpp"

namespace plat::media::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

Error mediaError(MediaError code, std::string description, std::shared_ptr<const Error> underlying = nullptr);
// An FFmpeg error code as a MediaError (`fallback` for data errors).
Error fromAv(int averror, MediaError fallback, const std::string& what);

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// What the header says about the file.
struct Probe {
    int videoStream = -1;
    std::optional<double> duration;
    PixelSize natural;
    int rotation = 0;
    double frameRate = 0;
    std::string codec;
};

// One open MP4/QuickTime file read through a descriptor. Reads are pread
// calls from offset 0 up to the size the file had when opened; every blocking
// call of the demuxer gives up once the deadline has passed.
class Demuxer {
  public:
    // Opens and checks the header (container, stream count, the video
    // track's codec and declared size) before any decoder exists.
    // `stop`, when given, is asked with the deadline (it must outlive the
    // demuxer); true ends every blocking call as the deadline does.
    static Result<std::unique_ptr<Demuxer>> open(int fd, const Limits& limits, SteadyTime deadline,
                                                 const std::function<bool()>* stop = nullptr);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    const Probe& probe() const { return probe_; }
    AVFormatContext* context() const { return ctx_; }
    AVStream* videoStream() const {
        return probe_.videoStream >= 0 ? ctx_->streams[probe_.videoStream] : nullptr;
    }
    void setDeadline(SteadyTime deadline) { deadline_.store(deadline.time_since_epoch().count()); }
    // Out of time, or told to stop.
    bool pastDeadline() const;
    // Told to stop (never without a stop function).
    bool stopRequested() const { return stop_ != nullptr && *stop_ && (*stop_)(); }

    struct Reader {
        int fd = -1;
        std::int64_t position = 0;
        std::int64_t size = 0;
        // Steady-clock ticks after which reads fail.
        const std::atomic<std::int64_t>* deadline = nullptr;
        // Asked before every read; true fails it.
        const std::function<bool()>* stop = nullptr;
    };

  private:
    Demuxer() = default;
    Result<void> readHeader(const Limits& limits);
    static int interrupted(void* opaque);

    Reader reader_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* ctx_ = nullptr;
    std::atomic<std::int64_t> deadline_{0};
    const std::function<bool()>* stop_ = nullptr;
    Probe probe_;
};

// The video track of a demuxer with its decoder.
class VideoDecoder {
  public:
    // `stop` as for Demuxer::open.
    static Result<std::unique_ptr<VideoDecoder>> open(const Asset& asset, int threads, SteadyTime deadline,
                                                      const std::function<bool()>* stop = nullptr);

    enum class Step { frame, end };
    // The next decoded frame into `frame` (checked against the caps), or the
    // end of the stream. Gives up at the deadline.
    Result<Step> next(AVFrame* frame, SteadyTime deadline);
    // Back to the first frame.
    Result<void> rewind(SteadyTime deadline);
    // Time of a decoded frame in the item, in seconds.
    double itemTime(const AVFrame* frame) const;
    // Time a decoded frame lasts, in seconds (an estimate when the file does
    // not say).
    double frameDuration(const AVFrame* frame) const;

  private:
    VideoDecoder() = default;
    Result<void> openCodec(int threads);

    const Asset* asset_ = nullptr;
    std::unique_ptr<Demuxer> demuxer_;
    CodecContextPtr codec_;
    PacketPtr packet_;
    bool draining_ = false;
    std::int64_t start_ = 0;
    AVRational timeBase_{1, 1};
    double nominalFrameDuration_ = 1.0 / 30.0;
};

// Decoded frames to kFramePixelFormat images, scaled and turned. The only
// place that knows the frame pixel format's byte order.
class FrameConverter {
  public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // `frame` scaled to `size` (as stored, before the turn) and then turned
    // clockwise by `rotation` degrees (0, 90, 180, 270).
    Result<ImageRef> convert(const AVFrame* frame, PixelSize size, int rotation);

    // Frame buffers of one size, reused once their images are gone, so a
    // frame costs no fresh pages.
    class BufferPool;

  private:
    SwsContext* sws_ = nullptr;
    std::shared_ptr<BufferPool> pool_;
    std::shared_ptr<std::uint8_t> scratch_;
    std::size_t scratchBytes_ = 0;
};

} // namespace plat::media::detail

namespace plat::media {
// Fills an asset from a probe (the asset's fields are private).
struct AssetAccess {
    static std::shared_ptr<Asset> make(int fd, const Limits& limits, const detail::Probe& probe);
};
} // namespace plat::media
