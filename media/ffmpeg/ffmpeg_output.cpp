/*
 * Encodes interleaved int32 frames with FFmpeg and writes the finished container to a descriptor
 * the caller supplies. The constructor settles the encoder, sample format and scaling, then writes
 * the header and any cover picture. After that write() converts samples into one reusable frame,
 * sends it to the encoder when full, and passes the resulting packets to the muxer, whose bytes
 * come back through callbacks that write to the descriptor. close() must come last: it sends what
 * is still staged, drains the encoder and writes the trailer. Failures along the way are mostly
 * thrown as MediaError through State::fail().
 */
#include "ffmpeg/ffmpeg_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "ffmpeg/ffmpeg_tags.hpp"
#include "ffmpeg/ffmpeg_handles.hpp"
#include "core/errors.hpp"
#include "core/format_table.hpp"

namespace pelora::media {
namespace {

constexpr int kIoBufferBytes = 1 << 16;
constexpr int kVariableFrameSize = 4096;  // frames a call for encoders that take any count
constexpr int kLiveFrameSize = 256;

// Full scale of signed samples of a width in bytes: 3 gives 2^23 = 8388608 and 4 gives 2^31. Width
// 1 shares the 16-bit scale of 32768.
double scaleOfWidth(std::uint16_t width) { return width <= 2 ? 32768.0 : std::ldexp(1.0, 8 * width - 1); }

// The encoder's sample format nearest the input's: lossy encoders take
// floats; FLAC takes 16 bits, or 24 bits in a 32-bit word.
AVSampleFormat chooseSampleFormat(const AVCodec* codec, const SinkSetup& audio, bool lossy) {
    const AVSampleFormat* fmts = codec->sample_fmts;
    auto has = [fmts](AVSampleFormat f) {
        for (const AVSampleFormat* p = fmts; p && *p != AV_SAMPLE_FMT_NONE; ++p) {
            if (*p == f) return true;
        }
        return false;
    };
    // An encoder that publishes no list gets planar float, and avcodec_open2 has the last word on
    // it.
    if (!fmts) return AV_SAMPLE_FMT_FLTP;
    // Listed in order of preference; the first one the encoder supports wins. 16-bit input tries
    // S16 first to avoid needless widening, while wider or float input tries S32 first to keep
    // more bits.
    std::vector<AVSampleFormat> wanted;
    if (lossy) {
        wanted = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16P,
                  AV_SAMPLE_FMT_S16};
    } else if (audio.width <= 2 && !audio.isFloat) {
        wanted = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P};
    } else {
        wanted = {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P};
    }
    for (const auto f : wanted) {
        if (has(f)) return f;
    }
    // Reached by encoders that offer none of the wanted formats, such as one taking only U8.
    // stage() throws if it has no conversion for the result.
    return fmts[0];
}

}  // namespace

// The callbacks get this object's address as their opaque pointer, so it must stay at one place in
// memory for as long as the FFmpeg contexts exist.
struct AvOutput::State {
    std::string name;
    int fd = -1;
    // The errno of a failed write, kept so that fail() can give the system's reason rather than
    // the code FFmpeg passes back.
    int writeErrno = 0;
    // Declared before format, so it is destroyed after the muxer context that points at it.
    av::Io io;
    av::OutputContext format;
    av::CodecContext codec;
    av::Frame frame{av_frame_alloc()};
    av::Packet packet{av_packet_alloc()};
    AVStream* audioStream = nullptr;
    int coverStream = -1;
    int channels = 1;
    int frameSize = 0;
    int filled = 0;          // frames staged in `frame`
    // Start of the next frame, counted in sample frames because the codec's time base is 1/rate:
    // at 48000 Hz, one second in is 48000.
    std::int64_t pts = 0;
    double sourceScale = 32768.0;
    double targetScale = 1.0;  // of an integer encoder format; 1/sourceScale-relative for floats
    bool integerTarget = false;
    // Largest value the integer target holds; the smallest is -targetMax - 1.
    std::int64_t targetMax = 0;
    int targetShift = 0;  // FFmpeg wants narrower data in the top bits of a 32-bit word
    std::string narrowed;
    std::int64_t clamped = 0;
    bool headerWritten = false;
    bool closed = false;
    std::vector<Chapter> closingChapters;

    // Called by FFmpeg with a full or flushed buffer. One write may take just part of it, as pipes
    // often do, so the loop goes on until the whole buffer is out or an error stops it.
    static int writePacket(void* opaque, std::uint8_t* buf, int size) {
        auto* s = static_cast<State*>(opaque);
        auto left = static_cast<std::size_t>(size);
        while (left > 0) {
            const ssize_t w = ::write(s->fd, buf, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that takes nothing sets no errno, so it is reported as a full disk
                // instead of looping forever.
                s->writeErrno = w < 0 ? errno : ENOSPC;
                return AVERROR(s->writeErrno);
            }
            buf += w;
            left -= static_cast<std::size_t>(w);
        }
        return size;
    }

    static std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
        auto* s = static_cast<State*>(opaque);
        // AVSEEK_SIZE is a question about the file's size, not a move, so the offset must stay
        // where it is.
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return fstat(s->fd, &st) == 0 ? st.st_size : AVERROR(errno);
        }
        // AVSEEK_FORCE is a flag of FFmpeg's own and is removed because lseek does not know it.
        const off_t at = lseek(s->fd, offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    // MP4's faststart pass reads back what was written, to move the index
    // (moov) before the audio: from the same descriptor, with pread, so that
    // the writer's offset is left alone.
    struct ReadBack {
        int fd;
        std::int64_t at = 0;
    };
    static int readBack(void* opaque, std::uint8_t* buf, int size) {
        auto* r = static_cast<ReadBack*>(opaque);
        for (;;) {
            const ssize_t got = pread(r->fd, buf, static_cast<std::size_t>(size), r->at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return AVERROR(errno);
            // FFmpeg expects AVERROR_EOF at the end of the data, not a count of 0.
            if (got == 0) return AVERROR_EOF;
            r->at += got;
            return static_cast<int>(got);
        }
    }
    static std::int64_t seekBack(void* opaque, std::int64_t offset, int whence) {
        auto* r = static_cast<ReadBack*>(opaque);
        struct stat st {};
        if (fstat(r->fd, &st) != 0) return AVERROR(errno);
        if (whence & AVSEEK_SIZE) return st.st_size;
        const int from = whence & ~AVSEEK_FORCE;
        const std::int64_t base = from == SEEK_SET ? 0 : from == SEEK_CUR ? r->at : st.st_size;
        // Refuses a position before the start of the file without computing it first: from base
        // 100, an offset of -100 gives 0 and -101 is an error.
        if (offset < -base) return AVERROR(EINVAL);
        r->at = base + offset;
        return r->at;
    }
    // Stands in for FFmpeg's own file opening when the muxer asks to read its output again. The
    // name it passes is ignored; the data comes from the descriptor being written, with a separate
    // read position.
    static int openReadBack(AVFormatContext* f, AVIOContext** pb, const char*, int flags, AVDictionary**) {
        if ((flags & AVIO_FLAG_WRITE) || !f->opaque) return AVERROR(EPERM);  // no other file is opened
        auto* s = static_cast<State*>(f->opaque);
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
        auto reader = std::make_unique<ReadBack>(ReadBack{s->fd});
        AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, reader.get(), &State::readBack,
                                                      nullptr, &State::seekBack)
                                 : nullptr;
        if (!io) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        // From here the ReadBack belongs to the context, through its opaque pointer, and
        // closeReadBack() deletes it.
        reader.release();
        *pb = io;
        return 0;
    }
    static int closeReadBack(AVFormatContext*, AVIOContext* pb) {
        if (!pb) return 0;
        delete static_cast<ReadBack*>(pb->opaque);
        // The buffer is freed through the context, since FFmpeg may have replaced the one first
        // allocated, and avio_context_free does not free it.
        av_freep(&pb->buffer);
        avio_context_free(&pb);
        return 0;
    }

    // Prefers the errno of a failed write over FFmpeg's code. A code of 0 means there is no FFmpeg
    // error to quote, so the message is `what` alone.
    [[noreturn]] void fail(const std::string& what, int code) const {
        std::string reason = what;
        if (writeErrno != 0) {
            reason += ": " + std::string(std::strerror(writeErrno));
        } else if (code < 0) {
            reason += " (" + av::errorText(code) + ")";
        }
        throw MediaError(aboutOutput(name, reason));
    }

    void drainPackets() {
        for (;;) {
            const int rc = avcodec_receive_packet(codec.get(), packet.get());
            // EAGAIN means the encoder wants more input before it gives another packet; EOF means
            // it has been flushed and is empty. Both are normal ends of the loop.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail("cannot encode", rc);
            // The muxer may choose another time base for the stream when the header is written.
            // With a base of 1/1000, a packet at 48000 in 1/48000 becomes 1000.
            av_packet_rescale_ts(packet.get(), codec->time_base, audioStream->time_base);
            packet->stream_index = audioStream->index;
            // This call takes over the packet's data and leaves the packet blank, so it can be
            // filled again without an unref.
            const int w = av_interleaved_write_frame(format.get(), packet.get());
            if (w < 0) fail("cannot write", w);
        }
    }

    // Sends one frame, or null to start the final flush. Draining after each send leaves the
    // encoder room to accept the next frame.
    void sendFrame(AVFrame* f) {
        const int rc = avcodec_send_frame(codec.get(), f);
        if (rc < 0) fail("cannot encode", rc);
        drainPackets();
    }

    // Converts n interleaved input frames into the encoder frame from position `at`, one channel
    // at a time. The caller makes sure that at + n does not exceed frameSize.
    void stage(const std::int32_t* in, int n, int at) {
        const auto fmt = static_cast<AVSampleFormat>(frame->format);
        const bool planar = av_sample_fmt_is_planar(fmt);
        for (int c = 0; c < channels; ++c) {
            std::uint8_t* plane = frame->extended_data[planar ? c : 0];
            const int step = planar ? 1 : channels;
            // For the second channel of stereo at position 10, planar data starts at index 10 of
            // plane 1 and moves by 1, while packed data starts at index 21 of plane 0 and moves by
            // 2.
            const int first = planar ? at : at * channels + c;
            const std::int32_t* from = in + c;
            auto each = [&](auto store) {
                for (int i = 0; i < n; ++i) store(first + i * step, from[static_cast<std::size_t>(i) * channels]);
            };
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_FLT: {
                    auto* p = reinterpret_cast<float*>(plane);
                    // Full scale becomes 1.0, so 16384 at a scale of 32768 gives 0.5. Floats can
                    // pass full scale, so nothing is clamped or counted here.
                    const double k = 1.0 / sourceScale;
                    each([&](int j, std::int32_t v) { p[j] = static_cast<float>(v * k); });
                    break;
                }
                case AV_SAMPLE_FMT_U8: {
                    auto* p = plane;
                    // U8 is unsigned with silence at 128: the range -128..127 moves to 0..255.
                    each([&](int j, std::int32_t v) { p[j] = static_cast<std::uint8_t>(toInteger(v) + 128); });
                    break;
                }
                case AV_SAMPLE_FMT_S16: {
                    auto* p = reinterpret_cast<std::int16_t*>(plane);
                    each([&](int j, std::int32_t v) { p[j] = static_cast<std::int16_t>(toInteger(v)); });
                    break;
                }
                case AV_SAMPLE_FMT_S32: {
                    auto* p = reinterpret_cast<std::int32_t*>(plane);
                    each([&](int j, std::int32_t v) {
                        // Shifts as unsigned so that negative samples keep their bit pattern. A
                        // 24-bit -1 shifted by 8 becomes 0xFFFFFF00.
                        p[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(toInteger(v)) << targetShift);
                    });
                    break;
                }
                default: fail("cannot hand the encoder its sample format", 0);
            }
        }
    }

    // A sample of the input's scale at the encoder's: exact for integer
    // input of the same or fewer bits (the scales are powers of two).
    std::int64_t toInteger(std::int32_t v) {
        // The limits are checked after rounding, because rounding can itself go past the top:
        // 24-bit 8388607 taken to 16 bits is 32767.996, rounds to 32768 and is clamped to 32767
        // and counted.
        const double scaled = std::nearbyint(static_cast<double>(v) * targetScale);
        const auto max = static_cast<double>(targetMax);
        if (scaled > max || scaled < -max - 1.0) {
            ++clamped;
            return scaled > 0 ? targetMax : -targetMax - 1;
        }
        return static_cast<std::int64_t>(scaled);
    }

    void startFrame() {
        // The encoder may still hold a reference to the frame it was last sent. This gives the
        // frame fresh buffers in that case, so that staging does not overwrite audio not yet
        // encoded.
        const int rc = av_frame_make_writable(frame.get());
        if (rc < 0) fail("cannot encode", rc);
        frame->nb_samples = frameSize;
    }
};

AvOutput::AvOutput(int fd, const std::string& name, const SinkSetup& audio, const MediaTags& tags)
    : s_(std::make_unique<State>()) {
    const OutputFormat& fmt = *audio.format;
    av::prepareLibraries();
    State& s = *s_;
    // Name and descriptor are set first, as fail() puts the name in its messages.
    s.name = name;
    s.fd = fd;
    s.channels = audio.channels;

    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, fmt.muxer, nullptr);
    if (rc < 0 || !raw) s.fail(std::string("cannot write ") + std::string(fmt.name), rc);
    s.format.reset(raw);
    // No library versions or times in the file: the same input gives the same bytes.
    raw->flags |= AVFMT_FLAG_BITEXACT;

    // Formats with no fixed encoder are PCM, where the sample width and type pick one. A null name
    // ends in the same error as an encoder FFmpeg does not have.
    const char* encoderName = fmt.encoder ? fmt.encoder : pcmEncoder(fmt, audio.width, audio.isFloat);
    const AVCodec* encoder = encoderName ? avcodec_find_encoder_by_name(encoderName) : nullptr;
    if (!encoder) s.fail(std::string("this build has no encoder for ") + std::string(fmt.name), 0);
    s.codec.reset(avcodec_alloc_context3(encoder));
    if (!s.codec) throw std::bad_alloc();
    AVCodecContext* c = s.codec.get();
    c->sample_rate = audio.outputRate;
    c->time_base = AVRational{1, audio.outputRate};
    av_channel_layout_default(&c->ch_layout, audio.channels);
    c->sample_fmt = chooseSampleFormat(encoder, audio, fmt.lossy);
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    // Some containers keep the codec's setup data in their header rather than in the stream. The
    // encoder must be told before it is opened.
    if (raw->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (fmt.lossy) c->bit_rate = std::int64_t{audio.kbps} * 1000;

    s.sourceScale = audio.isFloat ? audio.floatScale : scaleOfWidth(audio.width);
    const AVSampleFormat packed = av_get_packed_sample_fmt(c->sample_fmt);
    if (packed == AV_SAMPLE_FMT_U8) {
        s.targetMax = 127;
        // For input at the 16-bit scale this is 128/32768 = 1/256, so 256 becomes 1.
        s.targetScale = 128.0 / s.sourceScale;
    } else if (packed == AV_SAMPLE_FMT_S16) {
        s.targetMax = 32767;
        s.targetScale = 32768.0 / s.sourceScale;
        if (audio.width > 2 || audio.isFloat) s.narrowed = "16-bit";
    } else if (packed == AV_SAMPLE_FMT_S32) {
        // FFmpeg's FLAC encoder takes at most 24 bits; float input to integer PCM gets 24 too.
        const int widest = std::string_view(encoderName) == "flac" || audio.isFloat ? 24 : 32;
        // 24-bit input to FLAC gives 24 bits, a scale of 1 and a shift of 8. 32-bit integer input
        // to FLAC also gets 24 bits, with a scale of 2^23/2^31 = 1/256.
        const int bits = fmt.lossy ? 32 : std::min(widest, std::max(16, 8 * audio.width));
        if (!fmt.lossy) c->bits_per_raw_sample = bits;
        s.targetMax = (std::int64_t{1} << (bits - 1)) - 1;
        s.targetScale = std::ldexp(1.0, bits - 1) / s.sourceScale;
        s.targetShift = 32 - bits;
        if (!fmt.lossy && (audio.isFloat || audio.width == 4)) s.narrowed = std::to_string(bits) + "-bit";
    }

    // The settings above must be in place by now. Opening also fills in frame_size and the setup
    // data that avcodec_parameters_from_context copies to the stream below.
    rc = avcodec_open2(c, encoder, nullptr);
    if (rc < 0) {
        s.fail("cannot encode " + std::to_string(audio.channels) + "-channel audio at " +
                   std::to_string(audio.outputRate) + " Hz as " + std::string(fmt.name) +
                   (fmt.lossy ? " at " + std::to_string(audio.kbps) + " kb/s" : ""),
               rc);
    }
    s.audioStream = avformat_new_stream(raw, nullptr);
    if (!s.audioStream) throw std::bad_alloc();
    s.audioStream->time_base = c->time_base;
    rc = avcodec_parameters_from_context(s.audioStream->codecpar, c);
    if (rc < 0) s.fail("cannot encode", rc);

    // A picture that does not decode is left out rather than fail the file.
    MediaTags kept = tags;
    if (kept.cover && (!fmt.ffmpeg.cover || !measureCover(*kept.cover))) kept.cover.reset();
    // Ogg and Opus files get no picture stream; their cover stays in `kept` and goes to
    // putMediaTags with the other tags.
    if (kept.cover && std::string_view(fmt.muxer) != "ogg" && std::string_view(fmt.muxer) != "opus") {
        AVStream* pic = avformat_new_stream(raw, nullptr);
        if (!pic) throw std::bad_alloc();
        pic->disposition = AV_DISPOSITION_ATTACHED_PIC;
        pic->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        pic->codecpar->codec_id = static_cast<AVCodecID>(coverCodecId(*kept.cover));
        pic->codecpar->width = kept.cover->width;
        pic->codecpar->height = kept.cover->height;
        pic->time_base = AVRational{1, 90000};
        s.coverStream = pic->index;
    }
    putMediaTags(raw, kept, fmt);

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) throw std::bad_alloc();
    // Moves nothing and fails on a pipe. The answer decides the seek callback, flushing after each
    // packet, the faststart pass and the frame size.
    const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
    s.io.reset(avio_alloc_context(buffer, kIoBufferBytes, 1, &s, nullptr, &State::writePacket,
                                  seekable ? &State::seekTo : nullptr));
    if (!s.io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    raw->pb = s.io.get();
    // On a pipe every packet leaves at once: a live listener hears it. (The
    // buffer stays: muxers fill in chunk sizes by seeking back inside it.)
    if (!seekable) raw->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // Tells FFmpeg that the I/O context is ours, so it does not close it.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* options = nullptr;
    if (seekable && std::string_view(fmt.muxer) == "ipod") {
        // The index before the audio, so that players can start an M4A or
        // M4B before all of it has arrived.
        raw->opaque = &s;
        raw->io_open = &State::openReadBack;
        raw->io_close2 = &State::closeReadBack;
        av_dict_set(&options, "movflags", "+faststart", 0);
    }
    rc = avformat_write_header(raw, &options);
    // Frees the entries the muxer did not use, and must run before the error check, which throws.
    av_dict_free(&options);
    if (rc < 0) s.fail("cannot start the file", rc);
    // Sends the header out now, so that a listener has it before the first audio packet.
    if (!seekable) avio_flush(s.io.get());
    s.headerWritten = true;
    // The picture is a single key packet. It has to follow the header, and goes in ahead of the
    // audio.
    if (s.coverStream >= 0) {
        const auto& data = kept.cover->data;
        if (av_new_packet(s.packet.get(), static_cast<int>(data.size())) < 0) throw std::bad_alloc();
        std::memcpy(s.packet->data, data.data(), data.size());
        s.packet->stream_index = s.coverStream;
        s.packet->flags |= AV_PKT_FLAG_KEY;
        rc = av_interleaved_write_frame(raw, s.packet.get());
        av_packet_unref(s.packet.get());
        if (rc < 0) s.fail("cannot write the cover picture", rc);
    }

    // Encoders that take any count get small frames on a pipe, so that a
    // live listener is not kept waiting for a large one to fill.
    const int anyCount = seekable ? kVariableFrameSize : kLiveFrameSize;
    // Known only once the encoder is open. A fixed size such as AAC's 1024 has to be kept to; PCM
    // encoders report 0 and get anyCount. At 48000 Hz, 256 frames are about 5 ms and 4096 about 85
    // ms.
    s.frameSize = (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || c->frame_size <= 0 ? anyCount
                                                                                                    : c->frame_size;
    s.frame->format = c->sample_fmt;
    s.frame->sample_rate = c->sample_rate;
    s.frame->nb_samples = s.frameSize;
    rc = av_channel_layout_copy(&s.frame->ch_layout, &c->ch_layout);
    // Sizes its buffers from the format, sample count and channel layout, so those are set first.
    if (rc >= 0) rc = av_frame_get_buffer(s.frame.get(), 0);
    if (rc < 0) throw std::bad_alloc();
}

// Does not complete the file: without close(), staged frames are dropped and no trailer is
// written.
AvOutput::~AvOutput() = default;

// Accepts any count and keeps a partial frame for the next call. With a frame size of 1024 and
// 1000 already staged, 100 new frames are split into 24, which complete the frame, and 76, which
// start the next.
void AvOutput::write(const std::int32_t* frames, std::size_t n) {
    State& s = *s_;
    while (n > 0) {
        if (s.filled == 0) s.startFrame();
        const int take = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(s.frameSize - s.filled)));
        s.stage(frames, take, s.filled);
        s.filled += take;
        frames += static_cast<std::size_t>(take) * static_cast<std::size_t>(s.channels);
        n -= static_cast<std::size_t>(take);
        if (s.filled == s.frameSize) {
            s.frame->pts = s.pts;
            s.pts += s.filled;
            s.filled = 0;
            s.sendFrame(s.frame.get());
        }
    }
}

void AvOutput::close() {
    State& s = *s_;
    if (s.closed) return;
    // Set before the work starts, so a second call does nothing even if the first one threw.
    s.closed = true;
    if (s.filled > 0) {
        const bool small = s.codec->codec->capabilities &
                           (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        if (small) {
            // The encoder takes a short last frame, so the file ends at the exact length given.
            s.frame->nb_samples = s.filled;
        } else {
            // Silence to a whole frame for encoders that take no short one.
            av_samples_set_silence(s.frame->extended_data, s.filled, s.frameSize - s.filled, s.channels,
                                   static_cast<AVSampleFormat>(s.frame->format));
        }
        s.frame->pts = s.pts;
        s.sendFrame(s.frame.get());
    }
    // Encoders may hold back packets until told that no more input comes. They must reach the
    // muxer before the trailer.
    s.sendFrame(nullptr);
    putChapters(s.format.get(), s.closingChapters);
    // With faststart, this is where the muxer reads the file back through openReadBack() and moves
    // the index.
    const int rc = av_write_trailer(s.format.get());
    if (rc < 0) s.fail("cannot complete the file", rc);
    avio_flush(s.io.get());
    // avio_flush returns nothing, so a failure while the last bytes go out shows up only in the
    // context's error field.
    if (s.io->error < 0) s.fail("cannot write", s.io->error);
}

// Stores the chapters without closing; close() has to follow for them to be written.
void AvOutput::closeWithChapters(std::vector<Chapter> chapters) { s_->closingChapters = std::move(chapters); }

const std::string& AvOutput::narrowedTo() const { return s_->narrowed; }
std::int64_t AvOutput::clampedSamples() const { return s_->clamped; }

}  // namespace pelora::media
