#pragma once
// Owning handles and error text for FFmpeg's C objects.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <memory>
#include <string>

namespace pelora::media::av {

struct FormatInputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FormatOutputFreer {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
// An AVIOContext made with avio_alloc_context: its buffer goes first.
struct IoFreer {
    void operator()(AVIOContext* io) const {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

using InputContext = std::unique_ptr<AVFormatContext, FormatInputCloser>;
using OutputContext = std::unique_ptr<AVFormatContext, FormatOutputFreer>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;
using Io = std::unique_ptr<AVIOContext, IoFreer>;

inline std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The largest single block FFmpeg may allocate once the module is in use.
// Demuxers allocate what a header declares before reading it (a WAV or AVI
// tag entry, an ID3 frame), so a file of 40 bytes could take 2 GB, FFmpeg's
// own limit. Real audio needs far less; its largest block is a packet table,
// 64 bytes a packet when writing MP4: a GiB holds 16.7 million, 99 hours of
// AAC at 48 kHz (256 MiB would stop an output at 25 hours).
inline constexpr std::size_t kLargestBlock = std::size_t{1} << 30;

// Settings of FFmpeg's libraries, made once for the whole process, as they
// are FFmpeg's own: its log lines would interleave with the tool's one-line
// messages (errors reach the user through the return codes instead), and
// its allocation limit is lowered to kLargestBlock. Where the module shares
// a process with other FFmpeg users (the Python module), they keep every
// block up to a GiB: a 16384 x 16384 video plane is 256 MiB.
inline void prepareLibraries() {
    static const bool once = [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(kLargestBlock);
        return true;
    }();
    (void)once;
}

}  // namespace pelora::media::av
