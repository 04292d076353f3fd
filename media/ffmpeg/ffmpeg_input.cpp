#include "ffmpeg/ffmpeg_input.hpp"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "ffmpeg/ffmpeg_tags.hpp"
#include "ffmpeg/ffmpeg_handles.hpp"
#include "core/errors.hpp"
#include "core/pipe_input.hpp"

namespace pelora::media {
namespace {

constexpr int kIoBufferBytes = 1 << 16;
// A pipe is probed on its first bytes only: enough for any header, little
// enough that a live producer's first words are not held back.
constexpr std::int64_t kPipeProbeBytes = 1 << 15;
constexpr std::int64_t kPipeAnalyzeMicroseconds = 100000;

std::string demuxerNameOf(const AVFormatContext* c) { return c->iformat ? c->iformat->name : ""; }

// The end of an Ogg stream kept to check it: the longest page is 65307 bytes.
constexpr std::size_t kOggTailBytes = 65536;

// Whether `tail` (the last bytes of a stream) ends with a whole Ogg page that
// marks the end of its stream, as every finished encoder writes it. A cut
// stream ends inside a page, or after one with more to come. True when no
// page can be found (nothing to judge by).
bool oggEndsCleanly(const std::vector<std::uint8_t>& tail) {
    const std::size_t n = tail.size();
    bool sawPage = false;
    for (std::size_t at = n >= 27 ? n - 27 + 1 : 0; at-- > 0;) {
        if (std::memcmp(tail.data() + at, "OggS", 4) != 0 || tail[at + 4] != 0) continue;
        sawPage = true;
        const std::size_t segments = tail[at + 26];
        if (at + 27 + segments > n) continue;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += tail[at + 27 + i];
        if (at + 27 + segments + body == n) return (tail[at + 5] & 0x04) != 0;  // end-of-stream flag
    }
    return !sawPage;
}

// FFmpeg's decoders return a bare -1 (which reads as EPERM) for data they
// reject; it is a fault of the data, not of the caller's permissions.
int decoderResult(int rc) { return rc == AVERROR(EPERM) ? AVERROR_INVALIDDATA : rc; }

// Learns every stream's parameters without decoding pictures: a cover of
// 16000x16000 pixels would take a gigabyte to decode, and its size is read
// from its header when it is written (measureCover).
int findStreamInfo(AVFormatContext* c) {
    std::vector<AVDictionary*> options(c->nb_streams, nullptr);
    for (unsigned i = 0; i < c->nb_streams; ++i) {
        if (c->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) av_dict_set(&options[i], "max_pixels", "1", 0);
    }
    const int rc = avformat_find_stream_info(c, options.empty() ? nullptr : options.data());
    for (AVDictionary*& d : options) av_dict_free(&d);
    return rc;
}

// The bytes an ASF file's header declares the file to hold (its File
// Properties object); -1 when it declares none (a broadcast stream) or the
// header cannot be read.
std::int64_t asfDeclaredBytes(int fd) {
    static const std::uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    auto little = [](const std::uint8_t* p, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes; i-- > 0;) v = v << 8 | p[i];
        return v;
    };
    std::uint8_t top[30];
    if (pread(fd, top, sizeof top, 0) != static_cast<ssize_t>(sizeof top)) return -1;
    const std::uint64_t headerEnd = little(top + 16, 8);
    // Objects: a GUID and a 64-bit size that counts the 24 bytes of both.
    for (std::uint64_t at = sizeof top; at + 24 <= headerEnd;) {
        std::uint8_t object[104];
        const ssize_t got = pread(fd, object, sizeof object, static_cast<off_t>(at));
        if (got < 24) return -1;
        const std::uint64_t size = little(object + 16, 8);
        if (std::memcmp(object, kFileProperties, sizeof kFileProperties) == 0) {
            if (got < 92) return -1;
            constexpr std::uint32_t kBroadcast = 1;  // sizes and durations are not known
            if (little(object + 88, 4) & kBroadcast) return -1;
            const std::uint64_t bytes = little(object + 40, 8);
            return bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(bytes);
        }
        if (size < 24 || size > headerEnd - at) return -1;
        at += size;
    }
    return -1;
}

// The tag entry of a RIFF file (WAV, AVI, their 64-bit and big-endian
// forms) that runs past the end of the file, as "NAME declares N bytes":
// FFmpeg allocates a LIST INFO entry at the size it declares before reading
// it, so a 40-byte file could take up to the allocation limit. Empty when
// none does or the file is no RIFF. AVI keeps lists within lists, so every
// list but the audio and video ("movi") is walked into.
std::string overlongRiffEntry(int fd) {
    std::uint8_t top[12];
    if (pread(fd, top, sizeof top, 0) != static_cast<ssize_t>(sizeof top)) return {};
    const bool big = std::memcmp(top, "RIFX", 4) == 0;
    if (!big && std::memcmp(top, "RIFF", 4) != 0 && std::memcmp(top, "RF64", 4) != 0 &&
        std::memcmp(top, "BW64", 4) != 0) {
        return {};
    }
    const off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0) return {};
    const auto end = static_cast<std::uint64_t>(length);
    auto size32 = [](const std::uint8_t* p, bool bigEndian) {
        return bigEndian ? std::uint64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]
                         : std::uint64_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0];
    };
    for (std::uint64_t at = sizeof top; at + 12 <= end;) {
        std::uint8_t c[12];
        if (pread(fd, c, sizeof c, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof c)) break;
        const std::uint64_t size = size32(c + 4, big);
        if (std::memcmp(c, "LIST", 4) == 0 && std::memcmp(c + 8, "INFO", 4) == 0) {
            // Entry sizes are little-endian in every form, as FFmpeg reads them.
            for (std::uint64_t e = at + 12; e + 8 <= std::min(at + 8 + size, end);) {
                std::uint8_t h[8];
                if (pread(fd, h, sizeof h, static_cast<off_t>(e)) != static_cast<ssize_t>(sizeof h)) break;
                const std::uint64_t bytes = size32(h + 4, false);
                if (e + 8 + bytes > end) {
                    std::string id;
                    for (const std::uint8_t ch : {h[0], h[1], h[2], h[3]}) {
                        id += std::isprint(ch) ? static_cast<char>(ch) : '?';
                    }
                    return "its tag entry " + id + " declares " + std::to_string(bytes) +
                           " bytes, more than the whole input (" + std::to_string(end) + ")";
                }
                e += 8 + bytes + (bytes & 1);
            }
        } else if (std::memcmp(c, "LIST", 4) == 0 && std::memcmp(c + 8, "movi", 4) != 0) {
            at += 12;
            continue;
        } else if (std::memcmp(c, "data", 4) == 0 && size == 0xFFFFFFFF) {
            break;  // a 64-bit form's audio, sized elsewhere: the rest is samples
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace

bool readsWithoutSeeking(const std::string& demuxer) {
    static constexpr const char* kStreamable[] = {"wav", "au", "flac", "mp3", "ogg", "aac", "matroska,webm",
                                                  "mpegts", "s16le", "s8", "u8", "s24le", "s32le", "f32le"};
    return std::any_of(std::begin(kStreamable), std::end(kStreamable),
                       [&](const char* name) { return demuxer == name; });
}

struct AvInput::State {
    std::string name;
    int fd = -1;
    std::vector<std::uint8_t> head;  // taken from fd by the caller, read first
    std::size_t headUsed = 0;
    bool recording = false;  // while the header is probed: keep what was read, for a spool
    std::vector<std::uint8_t> consumed;
    int readErrno = 0;
    std::string path;                // a file's, to read its end
    std::vector<std::uint8_t> tail;  // a pipe's last bytes

    av::Io io;
    av::InputContext format;
    av::CodecContext codec;
    av::Packet packet{av_packet_alloc()};
    av::Frame frame{av_frame_alloc()};
    int stream = -1;
    StreamInfo info;
    std::int64_t declaredFrames = -1;  // as the container's header gives it; -1 when it gives none
    std::int64_t clockTickFrames = 0;  // frames in one tick of the stream's clock, when a tick is longer
    std::int64_t delivered = 0;
    MediaTags tags;

    int frameOffset = 0;   // frames of `frame` already handed out
    bool frameHeld = false;
    bool flushed = false;  // the decoder was told the input ended
    bool ended = false;
    std::int64_t clamped = 0;
    std::int64_t skipped = 0;
    std::int64_t decodedFrames = 0;  // the decoder's frames (each holds many audio frames)
    std::int64_t packets = 0;  // of the stream read

    static int readPacket(void* opaque, std::uint8_t* buf, int size) {
        auto* s = static_cast<State*>(opaque);
        if (s->headUsed < s->head.size()) {
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), s->head.size() - s->headUsed);
            std::memcpy(buf, s->head.data() + s->headUsed, n);
            s->keepTail(buf, n);
            s->headUsed += n;
            if (s->headUsed == s->head.size()) s->head = {};
            return static_cast<int>(n);
        }
        for (;;) {
            // One read: whatever a live producer has written so far.
            const ssize_t r = ::read(s->fd, buf, static_cast<std::size_t>(size));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                s->readErrno = errno;
                return AVERROR(errno);
            }
            if (r > 0 && s->recording) s->consumed.insert(s->consumed.end(), buf, buf + r);
            if (r > 0) s->keepTail(buf, static_cast<std::size_t>(r));
            return r == 0 ? AVERROR_EOF : static_cast<int>(r);
        }
    }

    void keepTail(const std::uint8_t* data, std::size_t n) {
        tail.insert(tail.end(), data, data + n);
        if (tail.size() > 2 * kOggTailBytes) tail.erase(tail.begin(), tail.end() - kOggTailBytes);
    }

    // At the end of the input: a stream that stops short of what its header
    // declares, or an Ogg stream that stops inside or before its last page,
    // was cut, and is refused as a cut PCM file is, not converted as a
    // fragment. Lossy decoders add and trim a frame or two of their own; a
    // length kept in the container's clock (Matroska's and FLV's
    // milliseconds) may round up by one tick of it, and CAF's by a packet.
    void refuseTruncated() {
        // CAF counts whole packets of one size: FFmpeg leaves out the frames
        // its last one lacks (the packet table's remainder).
        const std::int64_t packet = info.demuxer == "caf" && packets > 0 ? (declaredFrames + packets - 1) / packets : 0;
        const std::int64_t slack = info.lossy ? 4096 : std::max(clockTickFrames, packet);
        if (declaredFrames > 0 && delivered + slack < declaredFrames) {
            const std::string holds = "it holds " + std::to_string(delivered) + " of the " +
                                      std::to_string(declaredFrames) + " frames its header declares";
            // Packets that do not decode, not a cut, when they account for what is missing.
            const std::int64_t perFrame = decodedFrames > 0 ? delivered / decodedFrames : 0;
            if (skipped > 0 && (delivered == 0 || 2 * skipped * perFrame >= declaredFrames - delivered)) {
                throw MediaError(about(name, "cannot decode: " + std::to_string(skipped) +
                                               " of its packets do not decode (damaged, or not what its codec "
                                               "configuration describes); " + holds));
            }
            throw MediaError(about(name, "is truncated: " + holds));
        }
        if (info.demuxer != "ogg") return;
        std::vector<std::uint8_t> end = fd >= 0 ? tail : std::vector<std::uint8_t>{};
        if (fd < 0) {
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0) return;
            const off_t size = lseek(file, 0, SEEK_END);
            const off_t from = std::max<off_t>(0, size - static_cast<off_t>(kOggTailBytes));
            end.resize(static_cast<std::size_t>(size - from));
            const ssize_t got = size > 0 ? pread(file, end.data(), end.size(), from) : 0;
            ::close(file);
            if (got != static_cast<ssize_t>(end.size())) return;
        } else if (end.size() > kOggTailBytes) {
            end.erase(end.begin(), end.end() - kOggTailBytes);
        }
        if (!oggEndsCleanly(end)) throw MediaError(about(name, "is truncated: its Ogg stream stops before its last page"));
    }

    // An ASF file shorter than its header declares was cut: its demuxer
    // takes the length from what it finds when the sizes disagree.
    void refuseCutAsf() const {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return;
        const std::int64_t declared = asfDeclaredBytes(file);
        const off_t size = lseek(file, 0, SEEK_END);
        ::close(file);
        if (declared > 0 && size >= 0 && size < declared) {
            throw MediaError(about(name, "is truncated: its header declares " + std::to_string(declared) +
                                           " bytes but the file holds " + std::to_string(size)));
        }
    }

    [[noreturn]] void fail(const std::string& what, int code) const {
        std::string reason = what;
        if (readErrno != 0) {
            reason += ": " + std::string(std::strerror(readErrno));
        } else if (code < 0) {
            reason += " (" + explained(code) + ")";
        }
        throw MediaError(about(name, reason));
    }

    // FFmpeg's words, with what they mean for a file: a header that asks
    // for more than av::kLargestBlock fails as memory running out, a
    // damaged field often as a feature FFmpeg lacks, a cut one as a failed
    // read.
    static std::string explained(int code) {
        const std::string text = av::errorText(code);
        if (code == AVERROR(ENOMEM)) return text + ": its header asks for more memory than any real audio needs, "
                                                   "or memory ran out";
        if (code == AVERROR_PATCHWELCOME) return "damaged, or of a form FFmpeg does not read";
        if (code == AVERROR_EOF) return "it ends before its header does";
        // Matroska's demuxer, among others, names a file cut inside its header so.
        if (code == AVERROR(EIO)) return text + ": damaged or cut short, or the disk could not read it";
        return text;
    }

    void openStream() {
        const int found = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (found < 0) fail("has no audio stream", 0);
        stream = found;
        AVStream* st = format->streams[stream];
        const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
        if (!decoder) {
            fail("its audio codec (" + std::string(avcodec_get_name(st->codecpar->codec_id)) + ") cannot be decoded", 0);
        }
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec) throw std::bad_alloc();
        int rc = avcodec_parameters_to_context(codec.get(), st->codecpar);
        if (rc >= 0) {
            codec->pkt_timebase = st->time_base;
            rc = avcodec_open2(codec.get(), decoder, nullptr);
        }
        // ENOSYS: a configuration the decoder does not implement (AAC's rarer object types).
        if (rc == AVERROR(ENOSYS) || rc == AVERROR_PATCHWELCOME) {
            fail("its audio codec's configuration is not one FFmpeg's " + std::string(decoder->name) +
                     " decoder supports",
                 0);
        }
        if (rc < 0) fail("cannot open its audio decoder", decoderResult(rc));
        // Every other stream (video, cover pictures) is skipped unread.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
        }

        info.sampleRate = codec->sample_rate;
        info.channels = codec->ch_layout.nb_channels;
        if (info.sampleRate <= 0 || info.channels <= 0) fail("has an audio stream without a rate or channels", 0);
        info.demuxer = demuxerNameOf(format.get());
        info.codec = avcodec_get_name(codec->codec_id);
        info.bitRate = st->codecpar->bit_rate;
        const AVCodecDescriptor* d = avcodec_descriptor_get(codec->codec_id);
        info.lossy = d && (d->props & AV_CODEC_PROP_LOSSY) && !(d->props & AV_CODEC_PROP_LOSSLESS);
        const int bits = std::max(st->codecpar->bits_per_raw_sample, codec->bits_per_raw_sample);
        switch (av_get_packed_sample_fmt(codec->sample_fmt)) {
            case AV_SAMPLE_FMT_U8: info.width = 1; break;
            case AV_SAMPLE_FMT_S16: info.width = 2; break;
            case AV_SAMPLE_FMT_S32: info.width = bits > 0 && bits <= 24 ? (bits <= 16 ? 2 : 3) : 4; break;
            case AV_SAMPLE_FMT_S64: info.width = 4; break;
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_DBL:
                info.isFloat = !info.lossy;
                info.width = info.lossy ? 2 : 4;
                break;
            default: info.width = 2; break;  // decided by the first frame
        }
        if (st->duration > 0 && st->time_base.num > 0) {
            info.frames = av_rescale_q(st->duration, st->time_base, AVRational{1, info.sampleRate});
        } else if (format->duration > 0) {
            info.frames = av_rescale(format->duration, info.sampleRate, AV_TIME_BASE);
        }
        // A length the header gives (or, in a file, its last timestamp), not
        // one guessed from the bit rate; the container's own when the audio
        // is all it holds.
        if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
            (st->duration > 0 || format->nb_streams == 1)) {
            declaredFrames = info.frames;
        }
        // An AVI stream's header gives its length in its own units (samples,
        // blocks or frames of the codec); the demuxer's duration is what the
        // file holds, which would pass a cut file as whole.
        if (info.demuxer == "avi" && st->nb_frames > 0 && st->time_base.num > 0) {
            declaredFrames = av_rescale_q(st->nb_frames, st->time_base, AVRational{1, info.sampleRate});
            info.frames = declaredFrames;
        }
        if (st->time_base.num > 0 && st->time_base.den > 0) {
            const std::int64_t tick = av_rescale_rnd(info.sampleRate, st->time_base.num, st->time_base.den, AV_ROUND_UP);
            if (tick > 1) clockTickFrames = tick;
        }

        info.audioTracks = 0;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) ++info.subtitleStreams;
            if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            ++info.audioTracks;
            if (static_cast<int>(i) == stream) info.audioTrack = info.audioTracks;
        }
        tags = readMediaTags(format.get(), stream);
    }

    // The next decoded frame into `frame`; false at the end.
    bool nextFrame() {
        for (;;) {
            const int rc = decoderResult(avcodec_receive_frame(codec.get(), frame.get()));
            if (rc >= 0) {
                ++decodedFrames;
                return true;
            }
            if (rc == AVERROR_EOF) return false;
            if (rc != AVERROR(EAGAIN)) {
                if (rc == AVERROR_INVALIDDATA && info.lossy) {
                    ++skipped;
                    continue;
                }
                fail("cannot decode", rc);
            }
            if (flushed) return false;
            const int got = av_read_frame(format.get(), packet.get());
            if (got == AVERROR_EOF || (got < 0 && readErrno == 0 && avio_feof(format->pb))) {
                flushed = true;
                avcodec_send_packet(codec.get(), nullptr);
                continue;
            }
            if (got < 0) fail("cannot read", got);
            if (packet->stream_index == stream) {
                ++packets;
                const int sent = decoderResult(avcodec_send_packet(codec.get(), packet.get()));
                if (sent == AVERROR_INVALIDDATA && info.lossy) {
                    ++skipped;
                } else if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(packet.get());
                    fail("cannot decode", sent);
                }
            }
            av_packet_unref(packet.get());
        }
    }

    // Frames [offset, offset + n) of the decoded frame into `out`, interleaved.
    void copyOut(std::int32_t* out, int offset, int n, double floatScale) {
        const AVFrame* f = frame.get();
        const auto format = static_cast<AVSampleFormat>(f->format);
        const bool planar = av_sample_fmt_is_planar(format);
        const int channels = info.channels;
        const int shift = info.width == 4 ? 0 : 32 - 8 * info.width;  // FFmpeg aligns narrower data at the top
        for (int c = 0; c < channels; ++c) {
            const std::uint8_t* data = f->extended_data[planar ? c : 0];
            const int step = planar ? 1 : channels;
            const int first = planar ? offset : offset * channels + c;
            std::int32_t* to = out + c;
            auto each = [&](auto convert) {
                for (int i = 0; i < n; ++i) to[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels)] =
                    convert(first + i * step);
            };
            switch (av_get_packed_sample_fmt(format)) {
                case AV_SAMPLE_FMT_U8: each([&](int at) { return (static_cast<std::int32_t>(data[at]) - 128) * 256; }); break;
                case AV_SAMPLE_FMT_S16: {
                    const auto* p = reinterpret_cast<const std::int16_t*>(data);
                    each([&](int at) { return static_cast<std::int32_t>(p[at]); });
                    break;
                }
                case AV_SAMPLE_FMT_S32: {
                    const auto* p = reinterpret_cast<const std::int32_t*>(data);
                    each([&](int at) { return p[at] >> shift; });
                    break;
                }
                case AV_SAMPLE_FMT_S64: {
                    const auto* p = reinterpret_cast<const std::int64_t*>(data);
                    each([&](int at) { return static_cast<std::int32_t>(p[at] >> 32); });
                    break;
                }
                case AV_SAMPLE_FMT_FLT: {
                    const auto* p = reinterpret_cast<const float*>(data);
                    each([&](int at) { return fromReal(p[at], floatScale); });
                    break;
                }
                case AV_SAMPLE_FMT_DBL: {
                    const auto* p = reinterpret_cast<const double*>(data);
                    each([&](int at) { return fromReal(p[at], floatScale); });
                    break;
                }
                default: fail("decodes to a sample format the tool does not take", 0);
            }
        }
    }

    std::int32_t fromReal(double v, double floatScale) {
        if (!std::isfinite(v)) fail("holds a sample that is not a finite number", 0);
        if (info.isFloat) {
            const double scaled = std::nearbyint(v * floatScale);
            constexpr double lo = std::numeric_limits<std::int32_t>::min();
            constexpr double hi = std::numeric_limits<std::int32_t>::max();
            if (scaled < lo || scaled > hi) ++clamped;
            return static_cast<std::int32_t>(std::clamp(scaled, lo, hi));
        }
        const double scaled = std::nearbyint(v * 32768.0);
        if (scaled < -32768.0 || scaled > 32767.0) ++clamped;
        return static_cast<std::int32_t>(std::clamp(scaled, -32768.0, 32767.0));
    }
};

AvInput::AvInput(const std::string& path, const std::string& name) : s_(std::make_unique<State>()) {
    av::prepareLibraries();
    s_->name = name.empty() ? path : name;
    s_->path = path;
    if (const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); file >= 0) {
        const std::string overlong = overlongRiffEntry(file);
        ::close(file);
        if (!overlong.empty()) throw MediaError(about(s_->name, "is truncated: " + overlong));
    }
    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    // Local files only: a crafted playlist must not reach for the network.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int rc = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) s_->fail("not a readable audio file", rc);
    s_->format.reset(raw);
    const int found = findStreamInfo(s_->format.get());
    if (found < 0) s_->fail("not a readable audio file", found);
    s_->openStream();
    if (s_->info.demuxer == "asf") s_->refuseCutAsf();
}

AvInput::AvInput(int fd, const std::string& name, std::vector<std::uint8_t> head) : s_(std::make_unique<State>()) {
    av::prepareLibraries();
    s_->name = name;
    s_->fd = fd;
    s_->consumed = head;
    s_->head = std::move(head);
    s_->recording = true;
    auto spool = [this](const std::string& why) { throw NeedsSeeking(why, std::move(s_->consumed)); };
    // A RIFF's tag entries (a 64-bit WAV's, an AVI's) are allocated at their
    // declared size: read live only a header seen to reach the audio, where
    // their sizes are met.
    if (isRiff(s_->head) && chunksReachAudio(s_->head) != true) {
        spool("its header does not reach the audio within its first " + std::to_string(s_->head.size()) + " bytes");
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) throw std::bad_alloc();
    s_->io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, s_.get(), &State::readPacket, nullptr, nullptr));
    if (!s_->io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    s_->io->seekable = 0;
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    raw->pb = s_->io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->probesize = kPipeProbeBytes;
    raw->max_analyze_duration = kPipeAnalyzeMicroseconds;
    const int rc = avformat_open_input(&raw, nullptr, nullptr, nullptr);
    if (rc < 0) spool("not recognised from its first bytes");  // open_input freed the context
    s_->format.reset(raw);
    const std::string demuxer = demuxerNameOf(raw);
    if (!readsWithoutSeeking(demuxer)) spool(demuxer + " needs seeking");
    // Headers that give codec, rate and channels need no packets analysed
    // (the decoder tells the sample format): a live producer's first words
    // go straight through.
    AVStream* first = raw->nb_streams == 1 ? raw->streams[0] : nullptr;
    const bool complete = first && first->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
                          first->codecpar->codec_id != AV_CODEC_ID_NONE && first->codecpar->sample_rate > 0 &&
                          first->codecpar->ch_layout.nb_channels > 0;
    if (!complete && findStreamInfo(raw) < 0) spool("stream parameters not found");
    try {
        s_->openStream();
    } catch (const MediaError& e) {
        spool(e.what());
    }
    s_->recording = false;
    s_->consumed = {};
}

AvInput::~AvInput() = default;

const StreamInfo& AvInput::info() const { return s_->info; }
const MediaTags& AvInput::tags() const { return s_->tags; }
std::int64_t AvInput::clampedSamples() const { return s_->clamped; }

std::size_t AvInput::read(std::int32_t* out, std::size_t frames, double floatScale) {
    State& s = *s_;
    std::size_t stored = 0;
    while (stored < frames && !s.ended) {
        if (!s.frameHeld) {
            if (!s.nextFrame()) {
                s.ended = true;
                s.refuseTruncated();
                break;
            }
            const AVFrame* f = s.frame.get();
            if (f->sample_rate != s.info.sampleRate || f->ch_layout.nb_channels != s.info.channels) {
                s.fail("changes its sample rate or channel count part way, which the tool does not follow", 0);
            }
            s.frameHeld = true;
            s.frameOffset = 0;
        }
        const int available = s.frame->nb_samples - s.frameOffset;
        const int take = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(available), frames - stored));
        s.copyOut(out + stored * static_cast<std::size_t>(s.info.channels), s.frameOffset, take, floatScale);
        stored += static_cast<std::size_t>(take);
        s.delivered += take;
        s.frameOffset += take;
        if (s.frameOffset >= s.frame->nb_samples) {
            av_frame_unref(s.frame.get());
            s.frameHeld = false;
        }
        // A live pipe: hand over what has arrived rather than wait for more.
        if (s.fd >= 0 && stored > 0 && !s.frameHeld) break;
    }
    return stored;
}

namespace {

constexpr std::size_t kMaxHead = 1 << 16;
// What FFmpeg's probe gives a header it recognises outright (WAV, FLAC, Ogg
// and MP3 with an ID3 tag score 99 or 100; MP3 frames alone score less).
constexpr int kSureScore = AVPROBE_SCORE_MAX / 2;

PipeReader readerOf(const std::string& demuxer, const std::vector<std::uint8_t>& head) {
    // libsndfile reads these front to back on a pipe; not RIFF's 64-bit
    // forms, which FFmpeg calls WAV too: on a descriptor that cannot seek,
    // libsndfile (1.2) starts their audio a few bytes past the data chunk's
    // start and so ends short of their length.
    if ((demuxer == "wav" && !isWideRiff(head)) || demuxer == "au" || demuxer == "aiff") return PipeReader::Sndfile;
    return readsWithoutSeeking(demuxer) ? PipeReader::Ffmpeg : PipeReader::Spool;
}

}  // namespace

PipeStart probePipe(int fd, const std::string& name) {
    av::prepareLibraries();
    PipeStart start;
    std::vector<std::uint8_t> buffer(kMaxHead + AVPROBE_PADDING_SIZE, 0);
    std::size_t have = 0;
    bool ended = false;
    int bestScore = 0;
    const AVInputFormat* best = nullptr;
    while (have < kMaxHead && !ended) {
        const ssize_t r = ::read(fd, buffer.data() + have, kMaxHead - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw MediaError(about(name, std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) ended = true;
        have += static_cast<std::size_t>(r);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(have),
                  buffer.begin() + static_cast<std::ptrdiff_t>(have + AVPROBE_PADDING_SIZE), 0);
        AVProbeData probe{};
        probe.filename = "";
        probe.buf = buffer.data();
        probe.buf_size = static_cast<int>(have);
        int score = 0;
        const AVInputFormat* f = av_probe_input_format3(&probe, 1, &score);
        if (f && score > bestScore) {
            best = f;
            bestScore = score;
        }
        if (bestScore >= kSureScore) break;
    }
    buffer.resize(have);
    start.head = std::move(buffer);
    if (best) {
        start.demuxer = best->name;
        start.reader = readerOf(start.demuxer, start.head);
    }
    return start;
}

}  // namespace pelora::media
