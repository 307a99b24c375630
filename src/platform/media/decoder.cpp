/*
 * Opens an asset's video track as a demuxer plus an FFmpeg decoder and yields frames one at a
 * time, each checked against the asset's limits. open builds the demuxer, stores the stream's time
 * base and start, then calls openCodec. next alternates avcodec_receive_frame with reading and
 * sending packets until a frame, the end, an error or the deadline. rewind returns to the start by
 * seeking, or by reopening the demuxer and codec, and clears draining_ so next reads packets
 * again.
 */
#include <cmath>

#include "platform/media/internal.hpp"

namespace plat::media::detail {

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const Asset& asset, int threads, SteadyTime deadline,
                                                         const std::function<bool()>* stop) {
    if (!asset.hasVideoTrack()) return mediaError(MediaError::noVideoTrack, "the file has no video track");
    auto demuxer = Demuxer::open(asset.descriptor(), asset.limits(), deadline, stop);
    if (!demuxer) return demuxer.error();
    // The freshly opened demuxer's probe decides, not only the asset's stored flag.
    if (demuxer.value()->probe().videoStream < 0)
        return mediaError(MediaError::noVideoTrack, "the file has no video track");

    std::unique_ptr<VideoDecoder> d(new VideoDecoder());
    d->asset_ = &asset;
    d->demuxer_ = std::move(demuxer.value());
    const AVStream* st = d->demuxer_->videoStream();
    d->timeBase_ = st->time_base;
    // start_ is subtracted in itemTime and is rewind's seek target; a stream with no start time
    // counts from 0.
    d->start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // Without a declared rate the field's 1/30 s default stays; 25 fps gives 0.04 s.
    if (asset.nominalFrameRate() > 0) d->nominalFrameDuration_ = 1.0 / asset.nominalFrameRate();
    d->packet_.reset(av_packet_alloc());
    if (!d->packet_) return mediaError(MediaError::tooLarge, "out of memory");
    if (auto opened = d->openCodec(threads); !opened) return opened.error();
    return d;
}

Result<void> VideoDecoder::openCodec(int threads) {
    const AVStream* st = demuxer_->videoStream();
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return mediaError(MediaError::decodeFailed, "no decoder for the video");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) return mediaError(MediaError::tooLarge, "out of memory");
    if (const int rc = avcodec_parameters_to_context(codec_.get(), st->codecpar); rc < 0)
        return fromAv(rc, MediaError::decodeFailed, "cannot set up the decoder");
    codec_->pkt_timebase = st->time_base;
    // Every picture the decoder allocates stays under the pixel cap.
    codec_->max_pixels = asset_->limits().maxPixels;
    // Held to 1..16: 0 or a negative count becomes 1, 32 becomes 16.
    codec_->thread_count = std::max(1, std::min(threads, 16));
    if (const int rc = avcodec_open2(codec_.get(), codec, nullptr); rc < 0)
        return fromAv(rc, MediaError::decodeFailed, "cannot open the decoder");
    return success();
}

Result<VideoDecoder::Step> VideoDecoder::next(AVFrame* frame, SteadyTime deadline) {
    const Limits& limits = asset_->limits();
    demuxer_->setDeadline(deadline);
    std::size_t packets = 0;
    for (;;) {
        int rc = avcodec_receive_frame(codec_.get(), frame);
        if (rc == 0) {
            // The 64-bit product keeps a check like 8192 x 8192 = 67,108,864 free of int overflow.
            if (frame->width <= 0 || frame->height <= 0 || frame->width > limits.maxSide ||
                frame->height > limits.maxSide ||
                std::int64_t{frame->width} * frame->height > limits.maxPixels) {
                // Released before returning the error, so the caller's frame keeps no buffers.
                av_frame_unref(frame);
                return mediaError(MediaError::tooLarge, "a decoded frame is over the size cap");
            }
            return Step::frame;
        }
        if (rc == AVERROR_EOF) return Step::end;
        if (rc != AVERROR(EAGAIN)) return fromAv(rc, MediaError::decodeFailed, "cannot decode the video");
        // After the null packet has been sent, EAGAIN cannot be answered by more input, so it ends
        // the stream.
        if (draining_) return Step::end;
        if (demuxer_->pastDeadline()) return mediaError(MediaError::timedOut, "out of time decoding a frame");
        // Counts reads in this call, other streams' packets included; with a cap of 4096, the
        // 4097th read without a frame fails.
        if (++packets > limits.maxPacketsPerFrame)
            return mediaError(MediaError::corrupt, "too many packets without a frame");

        rc = av_read_frame(demuxer_->context(), packet_.get());
        if (rc == AVERROR_EOF) {
            draining_ = true;
            // The null packet makes the decoder hand out the frames it still holds, then
            // AVERROR_EOF.
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (rc < 0) {
            if (demuxer_->pastDeadline())
                return mediaError(MediaError::timedOut, "out of time decoding a frame");
            // A damaged tail ends the stream: what was decoded stays.
            if (rc == AVERROR_INVALIDDATA) {
                draining_ = true;
                avcodec_send_packet(codec_.get(), nullptr);
                continue;
            }
            return fromAv(rc, MediaError::corrupt, "cannot read the video");
        }
        // Unreferences the packet on every exit from this iteration, the continue and the error
        // returns included.
        struct Unref {
            AVPacket* p;
            ~Unref() { av_packet_unref(p); }
        } unref{packet_.get()};
        if (packet_->stream_index != demuxer_->probe().videoStream) continue;
        if (packet_->size < 0 || static_cast<std::size_t>(packet_->size) > limits.maxPacketBytes)
            return mediaError(MediaError::tooLarge, "a video packet is over the size cap");
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        // A damaged packet is skipped; the decoder recovers at the next one.
        if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN))
            return fromAv(rc, MediaError::decodeFailed, "cannot decode the video");
    }
}

Result<void> VideoDecoder::rewind(SteadyTime deadline) {
    demuxer_->setDeadline(deadline);
    const int rc =
        av_seek_frame(demuxer_->context(), demuxer_->probe().videoStream, start_, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
        // Open the file again from the start instead.
        auto demuxer = Demuxer::open(asset_->descriptor(), asset_->limits(), deadline);
        if (!demuxer) return demuxer.error();
        if (demuxer.value()->probe().videoStream != demuxer_->probe().videoStream)
            return mediaError(MediaError::corrupt, "the video changed");
        demuxer_ = std::move(demuxer.value());
        // openCodec replaces codec_, freeing the old context and whatever it buffered.
        if (auto opened = openCodec(codec_->thread_count); !opened) return opened.error();
    } else {
        // Drops frames and packets buffered from before the seek.
        avcodec_flush_buffers(codec_.get());
    }
    draining_ = false;
    return success();
}

double VideoDecoder::itemTime(const AVFrame* frame) const {
    std::int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame->pts;
    if (pts == AV_NOPTS_VALUE) return 0;
    // pts 3003 at start 0 and time base 1/30000 gives 0.1001 s; a time before the start or a
    // non-finite one clamps to 0.
    const double t = (static_cast<double>(pts) - static_cast<double>(start_)) * timeBase_.num / timeBase_.den;
    return std::isfinite(t) && t > 0 ? t : 0;
}

double VideoDecoder::frameDuration(const AVFrame* frame) const {
    // pkt_duration 1001 at 1/30000 gives about 0.0334 s; none, or 10 s and more, falls back to the
    // nominal duration.
    if (frame->pkt_duration > 0) {
        const double d = static_cast<double>(frame->pkt_duration) * timeBase_.num / timeBase_.den;
        if (std::isfinite(d) && d > 0 && d < 10) return d;
    }
    return nominalFrameDuration_;
}

} // namespace plat::media::detail
