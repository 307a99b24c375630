#pragma once
// Video files made by the test with libavcodec and libavformat: H.264
// (libx264), HEVC (libx265) or ProRes (prores_ks) in MP4 or QuickTime. Every
// frame shows four coloured quadrants and, in a band across the middle, its
// own number as a row of black and white cells, so a test can tell which
// frame it got. Also files without video, and damaged ones.
//
// Link plat_media (it brings the FFmpeg libraries).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/graphics/image.hpp"
#include "support/pixels.hpp"

namespace cantovela::testing {

enum class VideoCodec { h264, hevc, prores };
enum class VideoContainer { mp4, mov };

struct VideoShape {
    VideoCodec codec = VideoCodec::h264;
    VideoContainer container = VideoContainer::mp4;
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 30; // 1 s at 30 fps
    // Clockwise quarter turn the display matrix asks for (0, 90, 180, 270).
    int rotation = 0;
    // A silent AAC track beside the video.
    bool withAudio = false;
    // The header (moov) before the data instead of after it.
    bool fastStart = false;
    // Grain of up to +-32 per channel that moves every frame, for decoding
    // work closer to filmed video than flat colours (quadrants and marker
    // stay readable on average).
    bool grain = false;
    // Constant rate factor of H.264 and HEVC (lower is better quality).
    int crf = 10;
};

// Quadrant colours as stored, before any turn.
struct QuadrantColours {
    Rgba topLeft{220, 40, 40, 255};      // red
    Rgba topRight{40, 200, 60, 255};     // green
    Rgba bottomLeft{40, 60, 220, 255};   // blue
    Rgba bottomRight{230, 210, 40, 255}; // yellow
};
inline constexpr QuadrantColours kQuadrantColours{};

enum class Quadrant { topLeft, topRight, bottomLeft, bottomRight };

// Frame numbers are written with this many cells (frames 0 to 63).
inline constexpr int kMarkerBits = 6;
// The marker band, as fractions of the stored picture's height; cells span
// x from kMarkerLeft to 1 - kMarkerLeft.
inline constexpr double kMarkerTop = 0.40, kMarkerBottom = 0.60, kMarkerLeft = 0.1;

namespace video_detail {

inline Rgba storedColour(double u, double v, int frameIndex) {
    if (v >= kMarkerTop && v < kMarkerBottom && u >= kMarkerLeft && u < 1 - kMarkerLeft) {
        const int cell = static_cast<int>((u - kMarkerLeft) / (1 - 2 * kMarkerLeft) * kMarkerBits);
        const bool bit = ((frameIndex >> (kMarkerBits - 1 - cell)) & 1) != 0;
        return bit ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
    }
    const bool left = u < 0.5, top = v < 0.5;
    if (top) return left ? kQuadrantColours.topLeft : kQuadrantColours.topRight;
    return left ? kQuadrantColours.bottomLeft : kQuadrantColours.bottomRight;
}

struct Ctx {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Ctx() {
        if (fmt && fmt->pb) avio_closep(&fmt->pb);
        avformat_free_context(fmt);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

inline std::string avText(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

// Sends a frame (nullptr: flush) and writes out what the encoder gives.
inline std::string encode(Ctx& c, AVCodecContext* enc, AVStream* st, AVFrame* frame) {
    int rc = avcodec_send_frame(enc, frame);
    if (rc < 0) return "send frame: " + avText(rc);
    for (;;) {
        rc = avcodec_receive_packet(enc, c.packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return "receive packet: " + avText(rc);
        // Every video frame lasts one tick, the last one too.
        if (c.packet->duration <= 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO) c.packet->duration = 1;
        av_packet_rescale_ts(c.packet, enc->time_base, st->time_base);
        c.packet->stream_index = st->index;
        rc = av_interleaved_write_frame(c.fmt, c.packet);
        if (rc < 0) return "write packet: " + avText(rc);
    }
}

inline std::string write(const std::filesystem::path& path, const VideoShape& shape, bool withVideo,
                         bool withAudio, double audioSeconds) {
    av_log_set_level(AV_LOG_ERROR);
    Ctx c;
    const char* muxer = shape.container == VideoContainer::mov ? "mov" : "mp4";
    if (avformat_alloc_output_context2(&c.fmt, nullptr, muxer, path.c_str()) < 0) return "no muxer";
    c.packet = av_packet_alloc();
    c.frame = av_frame_alloc();
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;

    if (withVideo) {
        const char* name = shape.codec == VideoCodec::h264   ? "libx264"
                           : shape.codec == VideoCodec::hevc ? "libx265"
                                                            : "prores_ks";
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) return std::string("no encoder ") + name;
        c.video = avcodec_alloc_context3(codec);
        c.video->width = shape.width;
        c.video->height = shape.height;
        c.video->time_base = AVRational{1, shape.fps};
        c.video->framerate = AVRational{shape.fps, 1};
        c.video->pix_fmt = shape.codec == VideoCodec::prores ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P;
        c.video->colorspace = AVCOL_SPC_BT709;
        c.video->color_primaries = AVCOL_PRI_BT709;
        c.video->color_trc = AVCOL_TRC_BT709;
        c.video->color_range = AVCOL_RANGE_MPEG;
        c.video->gop_size = shape.fps;
        c.video->max_b_frames = 2;
        c.video->thread_count = 1;
        if (c.fmt->oformat->flags & AVFMT_GLOBALHEADER) c.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        const std::string crf = std::to_string(shape.crf);
        if (shape.codec == VideoCodec::h264) {
            av_dict_set(&opts, "preset", "ultrafast", 0);
            av_dict_set(&opts, "crf", crf.c_str(), 0);
        } else if (shape.codec == VideoCodec::hevc) {
            av_dict_set(&opts, "preset", "ultrafast", 0);
            av_dict_set(&opts, "crf", crf.c_str(), 0);
            av_dict_set(&opts, "x265-params", "log-level=error:pools=none:frame-threads=1", 0);
        }
        const int rc = avcodec_open2(c.video, codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) return std::string("open ") + name + ": " + avText(rc);
        vst = avformat_new_stream(c.fmt, nullptr);
        avcodec_parameters_from_context(vst->codecpar, c.video);
        vst->time_base = c.video->time_base;
        if (shape.codec == VideoCodec::hevc) vst->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        if (shape.rotation != 0) {
            auto* matrix = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(vst, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            if (!matrix) return "no display matrix";
            // A clockwise turn, as a phone held upright records it.
            av_display_rotation_set(matrix, shape.rotation);
        }
    }
    if (withAudio) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return "no AAC encoder";
        c.audio = avcodec_alloc_context3(codec);
        c.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c.audio->sample_rate = 48000;
        av_channel_layout_default(&c.audio->ch_layout, 2);
        c.audio->bit_rate = 64000;
        c.audio->time_base = AVRational{1, 48000};
        if (c.fmt->oformat->flags & AVFMT_GLOBALHEADER) c.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int rc = avcodec_open2(c.audio, codec, nullptr);
        if (rc < 0) return "open aac: " + avText(rc);
        ast = avformat_new_stream(c.fmt, nullptr);
        avcodec_parameters_from_context(ast->codecpar, c.audio);
        ast->time_base = c.audio->time_base;
    }

    int rc = avio_open(&c.fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return "open output: " + avText(rc);
    AVDictionary* muxOpts = nullptr;
    if (shape.fastStart) av_dict_set(&muxOpts, "movflags", "+faststart", 0);
    rc = avformat_write_header(c.fmt, &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) return "write header: " + avText(rc);

    if (withVideo) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(shape.width) * shape.height * 3);
        c.sws = sws_getContext(shape.width, shape.height, AV_PIX_FMT_RGB24, shape.width, shape.height,
                               c.video->pix_fmt, SWS_POINT, nullptr, nullptr, nullptr);
        if (!c.sws) return "no converter";
        sws_setColorspaceDetails(c.sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        for (int i = 0; i < shape.frames; ++i) {
            for (int y = 0; y < shape.height; ++y) {
                for (int x = 0; x < shape.width; ++x) {
                    Rgba p =
                        storedColour((x + 0.5) / shape.width, (y + 0.5) / shape.height, i % (1 << kMarkerBits));
                    if (shape.grain) {
                        std::uint32_t h = static_cast<std::uint32_t>(x + 3 * i) * 2654435761u ^
                                          static_cast<std::uint32_t>(y + 2 * i) * 2246822519u;
                        h ^= h >> 15;
                        h *= 2654435761u;
                        const int n = static_cast<int>((h >> 24) & 63) - 32;
                        p = {std::clamp(p.r + n, 0, 255), std::clamp(p.g + n, 0, 255),
                             std::clamp(p.b + n, 0, 255), 255};
                    }
                    std::uint8_t* d = rgb.data() + (static_cast<std::size_t>(y) * shape.width + x) * 3;
                    d[0] = static_cast<std::uint8_t>(p.r);
                    d[1] = static_cast<std::uint8_t>(p.g);
                    d[2] = static_cast<std::uint8_t>(p.b);
                }
            }
            av_frame_unref(c.frame);
            c.frame->format = c.video->pix_fmt;
            c.frame->width = shape.width;
            c.frame->height = shape.height;
            if (av_frame_get_buffer(c.frame, 0) < 0) return "frame buffer";
            const std::uint8_t* src[1] = {rgb.data()};
            const int srcStride[1] = {shape.width * 3};
            sws_scale(c.sws, src, srcStride, 0, shape.height, c.frame->data, c.frame->linesize);
            c.frame->pts = i;
            c.frame->colorspace = AVCOL_SPC_BT709;
            c.frame->color_range = AVCOL_RANGE_MPEG;
            if (auto e = encode(c, c.video, vst, c.frame); !e.empty()) return e;
        }
        if (auto e = encode(c, c.video, vst, nullptr); !e.empty()) return e;
    }
    if (withAudio) {
        const int total = static_cast<int>(std::lround(audioSeconds * c.audio->sample_rate));
        const int chunk = c.audio->frame_size > 0 ? c.audio->frame_size : 1024;
        for (int done = 0; done < total; done += chunk) {
            av_frame_unref(c.frame);
            c.frame->format = c.audio->sample_fmt;
            c.frame->nb_samples = chunk;
            c.frame->sample_rate = c.audio->sample_rate;
            av_channel_layout_copy(&c.frame->ch_layout, &c.audio->ch_layout);
            if (av_frame_get_buffer(c.frame, 0) < 0) return "audio buffer";
            for (int ch = 0; ch < c.audio->ch_layout.nb_channels; ++ch)
                std::fill_n(reinterpret_cast<float*>(c.frame->data[ch]), chunk, 0.0f);
            c.frame->pts = done;
            if (auto e = encode(c, c.audio, ast, c.frame); !e.empty()) return e;
        }
        if (auto e = encode(c, c.audio, ast, nullptr); !e.empty()) return e;
    }
    rc = av_write_trailer(c.fmt);
    if (rc < 0) return "write trailer: " + avText(rc);
    return {};
}

} // namespace video_detail

// Writes the video; returns an empty string, or what went wrong.
inline std::string writeVideo(const std::filesystem::path& path, const VideoShape& shape = {}) {
    return video_detail::write(path, shape, true, shape.withAudio,
                               static_cast<double>(shape.frames) / static_cast<double>(shape.fps));
}

// An MP4 holding one silent AAC track and no video.
inline std::string writeAudioOnly(const std::filesystem::path& path, double seconds = 1.0) {
    return video_detail::write(path, VideoShape{}, false, true, seconds);
}

// The video written whole, then cut to `fraction` of its bytes. Without
// fastStart the header is at the end, so the cut file has none.
inline std::string writeTruncatedVideo(const std::filesystem::path& path, const VideoShape& shape = {},
                                       double fraction = 0.5) {
    if (auto e = writeVideo(path, shape); !e.empty()) return e;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return ec.message();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(size) * fraction), ec);
    return ec ? ec.message() : std::string();
}

inline std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where a point (u, v) of the stored picture (fractions, v down) shows after
// a clockwise turn of `rotation` degrees.
struct UnitPoint {
    double u = 0, v = 0;
};
inline UnitPoint turned(UnitPoint p, int rotation) {
    switch (((rotation % 360) + 360) % 360) {
    case 90:
        return {1 - p.v, p.u};
    case 180:
        return {1 - p.u, 1 - p.v};
    case 270:
        return {p.v, 1 - p.u};
    default:
        return p;
    }
}

// Mean colour of the 5 x 5 pixels around (u, v) of a shown image.
inline Rgba sampleAt(const plat::Image& image, UnitPoint p) {
    const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
    const int cx = std::clamp(static_cast<int>(p.u * w), 0, w - 1);
    const int cy = std::clamp(static_cast<int>(p.v * h), 0, h - 1);
    int r = 0, g = 0, b = 0, a = 0, n = 0;
    for (int y = std::max(0, cy - 2); y <= std::min(h - 1, cy + 2); ++y)
        for (int x = std::max(0, cx - 2); x <= std::min(w - 1, cx + 2); ++x) {
            const Rgba q = pixel(image, static_cast<std::size_t>(x), static_cast<std::size_t>(y));
            r += q.r, g += q.g, b += q.b, a += q.a, ++n;
        }
    return {r / n, g / n, b / n, a / n};
}

// The colour a shown image (stored picture turned by `rotation`) has in the
// middle of a stored quadrant.
inline Rgba quadrantColour(const plat::Image& image, Quadrant q, int rotation = 0) {
    const UnitPoint stored = q == Quadrant::topLeft      ? UnitPoint{0.25, 0.2}
                             : q == Quadrant::topRight   ? UnitPoint{0.75, 0.2}
                             : q == Quadrant::bottomLeft ? UnitPoint{0.25, 0.8}
                                                         : UnitPoint{0.75, 0.8};
    return sampleAt(image, turned(stored, rotation));
}

inline Rgba expectedColour(Quadrant q) {
    switch (q) {
    case Quadrant::topLeft:
        return kQuadrantColours.topLeft;
    case Quadrant::topRight:
        return kQuadrantColours.topRight;
    case Quadrant::bottomLeft:
        return kQuadrantColours.bottomLeft;
    default:
        return kQuadrantColours.bottomRight;
    }
}

// Whether two colours are within `tolerance` on every channel.
inline bool near(const Rgba& a, const Rgba& b, int tolerance = 24) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The frame number written into a shown image; -1 when a cell is neither
// clearly black nor clearly white.
inline int readFrameMarker(const plat::Image& image, int rotation = 0) {
    int value = 0;
    for (int cell = 0; cell < kMarkerBits; ++cell) {
        const double u = kMarkerLeft + (cell + 0.5) * (1 - 2 * kMarkerLeft) / kMarkerBits;
        const Rgba p = sampleAt(image, turned({u, (kMarkerTop + kMarkerBottom) / 2}, rotation));
        const int level = (p.r + p.g + p.b) / 3;
        if (level > 180)
            value = value * 2 + 1;
        else if (level < 75)
            value = value * 2;
        else
            return -1;
    }
    return value;
}

} // namespace cantovela::testing
