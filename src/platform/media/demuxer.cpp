/*
 * Opens an MP4/QuickTime file through a caller's descriptor with FFmpeg custom I/O and reads its
 * header into a Probe. open checks the descriptor, sniffs the first bytes so only the mov demuxer
 * is accepted, then wires readPacket and seekPacket, which pread and move a private position
 * within the size the file had at open. The same deadline and stop function govern every read and
 * FFmpeg's interrupt callback. readHeader picks the video stream, discards the rest and checks
 * codec and declared size before any decoder exists; mediaError and fromAv turn codes into Error
 * values.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "platform/media/internal.hpp"

namespace plat::media::detail {

namespace {

// The buffer given to avio_alloc_context; once the context exists, the destructor frees it through
// io_->buffer.
constexpr int kIoBufferBytes = 64 * 1024;
// Bytes handed to the container probe.
constexpr std::size_t kProbeBytes = 4096;

// The MP4/QuickTime demuxer's name; nothing else is opened.
constexpr const char* kMovDemuxer = "mov,mp4,m4a,3gp,3g2,mj2";

// Checks the deadline (steady-clock ticks) and the stop function before every read; either ends
// the read with AVERROR_EXIT. Reads never pass the size at open: at position 8192 of a 10000-byte
// file, a 65536-byte request reads 1808 bytes.
int readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* r = static_cast<Demuxer::Reader*>(opaque);
    if (size <= 0) return AVERROR(EINVAL);
    if (r->deadline != nullptr &&
        std::chrono::steady_clock::now().time_since_epoch().count() > r->deadline->load())
        return AVERROR_EXIT;
    if (r->stop != nullptr && *r->stop && (*r->stop)()) return AVERROR_EXIT;
    if (r->position >= r->size) return AVERROR_EOF;
    const std::int64_t want = std::min<std::int64_t>(size, r->size - r->position);
    for (;;) {
        const ssize_t n = ::pread(r->fd, buffer, static_cast<std::size_t>(want), r->position);
        // Interrupted by a signal: the same pread again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // A file that shrank since open reads 0 bytes, which ends the stream.
        if (n == 0) return AVERROR_EOF;
        r->position += n;
        return static_cast<int>(n);
    }
}

std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<Demuxer::Reader*>(opaque);
    // AVSEEK_FORCE is only a hint; clearing it leaves the plain whence.
    whence &= ~AVSEEK_FORCE;
    std::int64_t base = 0;
    switch (whence) {
    case AVSEEK_SIZE:
        // Size query: answers the size at open without moving the position.
        return r->size;
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = r->position;
        break;
    case SEEK_END:
        base = r->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // Overflowing sums and positions before 0 are rejected; a position past the size is accepted
    // and reads there return EOF.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
        (offset < 0 && base < -offset))
        return AVERROR(EINVAL);
    r->position = base + offset;
    return r->position;
}

// Clockwise quarter turn of a display matrix, 0 when it is not one.
int rotationOf(const AVStream* st) {
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
    const double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(data));
    if (!std::isfinite(counterClockwise)) return 0;
    // av_display_rotation_get gives degrees counterclockwise, so the sign flips; 270 gives quarter
    // -3, which wraps to 1, so 90 clockwise.
    long quarter = std::lround(-counterClockwise / 90.0);
    quarter %= 4;
    if (quarter < 0) quarter += 4;
    return static_cast<int>(quarter) * 90;
}

std::optional<double> secondsOf(std::int64_t value, AVRational base, const Limits& limits) {
    // 900000 at 1/90000 gives 10 s; zero, negative, unknown, non-finite or over-cap values give no
    // duration.
    if (value == AV_NOPTS_VALUE || value <= 0 || base.num <= 0 || base.den <= 0) return std::nullopt;
    const double seconds = static_cast<double>(value) * base.num / base.den;
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > limits.maxDurationSeconds) return std::nullopt;
    return seconds;
}

// name is written only for the three accepted codecs.
bool supportedCodec(AVCodecID id, std::string& name) {
    switch (id) {
    case AV_CODEC_ID_H264:
        name = "h264";
        return true;
    case AV_CODEC_ID_HEVC:
        name = "hevc";
        return true;
    case AV_CODEC_ID_PRORES:
        name = "prores";
        return true;
    default:
        return false;
    }
}

} // namespace

Error mediaError(MediaError code, std::string description, std::shared_ptr<const Error> underlying) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description),
                 std::move(underlying));
}

Error fromAv(int averror, MediaError fallback, const std::string& what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, text, sizeof text);
    const std::string description = what + ": " + text;
    // AVERROR_EXIT comes from readPacket or the interrupt callback at the deadline or a stop, so
    // it means timedOut.
    if (averror == AVERROR_EXIT) return mediaError(MediaError::timedOut, what + ": out of time");
    if (averror == AVERROR(ENOMEM)) return mediaError(MediaError::tooLarge, description);
    if (averror == AVERROR_INVALIDDATA || averror == AVERROR_EOF || averror == AVERROR(EINVAL) ||
        averror == AVERROR_PATCHWELCOME || averror == AVERROR_BUG)
        return mediaError(fallback, description);
    // Remaining small negative codes are negated errno values, kept as the underlying POSIX error;
    // AVERROR(EIO) becomes errno EIO under unreadable.
    if (averror < 0 && averror > -4096) {
        auto posix = std::make_shared<const Error>(Error::posix(-averror));
        return mediaError(MediaError::unreadable, description, std::move(posix));
    }
    return mediaError(fallback, description);
}

// With AVFMT_FLAG_CUSTOM_IO, closing the format context leaves pb alone, so the AVIO context and
// its buffer are freed here.
Demuxer::~Demuxer() {
    if (ctx_ != nullptr) avformat_close_input(&ctx_);
    if (io_ != nullptr) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

// Raw tick comparison against the atomic, so a deadline set on another thread is seen without a
// lock.
bool Demuxer::pastDeadline() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() > deadline_.load() || stopRequested();
}

int Demuxer::interrupted(void* opaque) {
    return static_cast<const Demuxer*>(opaque)->pastDeadline() ? 1 : 0;
}

Result<std::unique_ptr<Demuxer>> Demuxer::open(int fd, const Limits& limits, SteadyTime deadline,
                                               const std::function<bool()>* stop) {
    // Failures come back as values; the libraries' own messages stay quiet.
    static std::once_flag quiet;
    // call_once changes the process-wide log level once, even under concurrent opens.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    struct stat st {};
    if (fd < 0) return mediaError(MediaError::invalidArgument, "no descriptor");
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return mediaError(MediaError::unreadable, "cannot stat the video",
                          std::make_shared<const Error>(Error::posix(err)));
    }
    // Only a regular file has a fixed size from fstat to bound every read.
    if (!S_ISREG(st.st_mode)) return mediaError(MediaError::unreadable, "the video is not a regular file");

    std::unique_ptr<Demuxer> d(new Demuxer());
    // The reader points at this object's own atomic deadline, so the demuxer stays behind the
    // unique_ptr and never moves.
    d->reader_ = {fd, 0, static_cast<std::int64_t>(st.st_size), &d->deadline_, stop};
    d->stop_ = stop;
    d->setDeadline(deadline);

    // The container first, from the first bytes: only MP4/QuickTime is opened.
    std::vector<std::uint8_t> head(kProbeBytes + AVPROBE_PADDING_SIZE, 0);
    // Read through the same reader so the deadline and stop apply; head keeps AVPROBE_PADDING_SIZE
    // zero bytes after the data. An empty file gives EOF and a zero-length probe.
    const int got = readPacket(&d->reader_, head.data(), static_cast<int>(kProbeBytes));
    // Reset so avformat_open_input starts at byte 0.
    d->reader_.position = 0;
    if (got < 0 && got != AVERROR_EOF) return fromAv(got, MediaError::unreadable, "cannot read the video");
    AVProbeData pd{};
    pd.filename = "";
    pd.buf = head.data();
    pd.buf_size = got > 0 ? got : 0;
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&pd, 1, &score);
    // Any other demuxer the probe picks, or none, is unsupported.
    if (format == nullptr || std::strcmp(format->name, kMovDemuxer) != 0)
        return mediaError(MediaError::unsupported, "not an MP4 or QuickTime file");

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return mediaError(MediaError::tooLarge, "out of memory");
    // Read-only context: no write callback, reads and seeks go to reader_.
    d->io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, &d->reader_, readPacket, nullptr, seekPacket);
    if (d->io_ == nullptr) {
        // No owner has the buffer yet, so it is freed here; from this point the destructor frees
        // it.
        av_free(buffer);
        return mediaError(MediaError::tooLarge, "out of memory");
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) return mediaError(MediaError::tooLarge, "out of memory");
    ctx->pb = d->io_;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Lets FFmpeg's own loops end at the same deadline and stop as reads.
    ctx->interrupt_callback = {&Demuxer::interrupted, d.get()};
    // Bounds stream creation at 1000 at most; readHeader checks the exact cap after open.
    ctx->max_streams = static_cast<int>(std::min<std::size_t>(limits.maxStreams, 1000));
    AVDictionary* options = nullptr;
    // The whitelist repeats the single-demuxer rule inside avformat_open_input.
    av_dict_set(&options, "format_whitelist", kMovDemuxer, 0);
    // Never follow data references to other files.
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    const int rc = avformat_open_input(&ctx, nullptr, format, &options);
    av_dict_free(&options);
    // A failure once the deadline passed or a stop came is reported as timedOut whatever code
    // FFmpeg gave; otherwise it maps with corrupt as fallback.
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        if (d->pastDeadline())
            return mediaError(MediaError::timedOut, "out of time reading the video header");
        return fromAv(rc, MediaError::corrupt, "cannot read the video header");
    }
    // ctx_ is set only after success, so the destructor never closes a context FFmpeg already
    // freed.
    d->ctx_ = ctx;
    if (auto header = d->readHeader(limits); !header) return header.error();
    return d;
}

Result<void> Demuxer::readHeader(const Limits& limits) {
    if (ctx_->nb_streams > limits.maxStreams) return mediaError(MediaError::tooLarge, "too many streams");
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const AVStream* st = ctx_->streams[i];
        // The first video stream that is not attached cover art; later ones are discarded below.
        if (probe_.videoStream < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
            probe_.videoStream = static_cast<int>(i);
    }
    // Nothing but the video track is read further.
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
        if (static_cast<int>(i) != probe_.videoStream) ctx_->streams[i]->discard = AVDISCARD_ALL;

    // Without a video track the file still opens, with only the container duration (AV_TIME_BASE
    // units).
    if (probe_.videoStream < 0) {
        probe_.duration = secondsOf(ctx_->duration, AVRational{1, AV_TIME_BASE}, limits);
        return success();
    }
    const AVStream* st = ctx_->streams[probe_.videoStream];
    const AVCodecParameters* par = st->codecpar;
    if (!supportedCodec(par->codec_id, probe_.codec))
        return mediaError(MediaError::unsupported,
                          std::string("unsupported video codec ") + avcodec_get_name(par->codec_id));
    // The declared size, checked before any decoder exists.
    if (par->width <= 0 || par->height <= 0)
        return mediaError(MediaError::corrupt, "the video declares no size");
    // 64-bit product: 8192 x 4320 = 35,389,440 passes the default caps, 8192 x 8192 does not.
    if (par->width > limits.maxSide || par->height > limits.maxSide ||
        std::int64_t{par->width} * par->height > limits.maxPixels)
        return mediaError(MediaError::tooLarge, "the video is " + std::to_string(par->width) + " x " +
                                                    std::to_string(par->height) + " pixels, over the cap");
    probe_.natural = {par->width, par->height};
    probe_.rotation = rotationOf(st);
    probe_.duration = secondsOf(st->duration, st->time_base, limits);
    // Falls back to the container duration when the stream gives none or an out-of-range one.
    if (!probe_.duration) probe_.duration = secondsOf(ctx_->duration, AVRational{1, AV_TIME_BASE}, limits);
    // The average rate is preferred; r_frame_rate only when it is unset. Rates over 1000 or not
    // finite leave frameRate at 0, meaning unknown.
    AVRational rate =
        st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        const double fps = av_q2d(rate);
        if (std::isfinite(fps) && fps > 0 && fps <= 1000) probe_.frameRate = fps;
    }
    return success();
}

} // namespace plat::media::detail
