#include "convert/open_audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/descriptors.hpp"
#include "ffmpeg/ffmpeg_module.hpp"
#include "pelora/limits.hpp"
#include "core/pipe_input.hpp"
#include "sndfile/sndfile_open.hpp"
#include "sndfile/sndfile_audio.hpp"
#include "core/temp_file.hpp"

namespace pelora::media {
namespace {

// FFmpeg decodes MP3 and Ogg (as it must from a pipe, so that a file and a
// pipe of the same stream give the same samples) and the containers
// libsndfile does not know; libsndfile reads the rest.
// Told from a file's first bytes, so that a WAV or FLAC run never loads
// FFmpeg; what neither list names goes to libsndfile, then to FFmpeg if
// libsndfile does not recognise it.
bool ffmpegReads(int fd) {
    std::uint8_t head[12] = {};
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < static_cast<ssize_t>(sizeof head)) return false;
    auto is = [&](const char* magic, std::size_t length, std::size_t at = 0) {
        return std::memcmp(head + at, magic, length) == 0;
    };
    const bool mpegFrame = head[0] == 0xFF && (head[1] & 0xE0) == 0xE0;  // MP3, ADTS AAC
    return is("OggS", 4) || is("ID3", 3) || mpegFrame ||
           is("ftyp", 4, 4) ||                          // MP4: M4A, M4B, MOV, 3GP
           is("\x1A\x45\xDF\xA3", 4) ||                  // Matroska, WebM
           is("\x30\x26\xB2\x75", 4) ||                  // ASF: WMA, WMV
           (is("RIFF", 4) && is("AVI ", 4, 8)) || is("FLV", 3) || is("#!AMR", 5) || is("\x0B\x77", 2) ||
           is("wvpk", 4) || is("MAC ", 4) || is("TTA1", 4);
}

bool lossySubtype(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_I ||
           sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
}

class SndfileSource : public Source {
public:
    SndfileSource(std::unique_ptr<InputSound> sound, bool live, std::unique_ptr<PrefixedPipe> pipe = nullptr)
        : pipe_(std::move(pipe)), sound_(std::move(sound)) {
        const SF_INFO& sf = sound_->info();
        info_.sampleRate = sf.samplerate;
        info_.channels = sf.channels;
        info_.width = sound_->engineWidth();
        info_.isFloat = sound_->isFloat();
        info_.lossy = lossySubtype(sf.format);
        info_.frames = live ? -1 : sound_->frames();
        info_.sndfileFormat = sf.format;
        info_.codec = (sf.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "opus" : "";
        live_ = live;
    }
    void setTags(MediaTags tags) { tags_ = std::move(tags); }
    MediaTags textTags() const { return sndfileTags([this](int id) { return sound_->text(id); }); }
    void mixDown(bool mono) override { sound_->mixDown(mono); }
    std::uint16_t outputChannels() const override { return sound_->outputChannels(); }
    std::size_t read(std::int32_t* out, std::size_t frames) override { return checked(sound_->read(out, frames)); }
    std::size_t read(float* out, std::size_t frames) override { return checked(sound_->read(out, frames)); }

private:
    std::size_t checked(std::size_t n) const {
        if (n == 0 && pipe_ && !pipe_->failure().empty()) {
            throw MediaError(about("-", "cannot read: " + pipe_->failure()));
        }
        return n;
    }

    std::unique_ptr<PrefixedPipe> pipe_;  // declared first: outlives the sound reading it
    std::unique_ptr<InputSound> sound_;
};

class FfmpegSource : public Source {
public:
    FfmpegSource(std::unique_ptr<AudioReader> in, const std::string& name, bool live) : in_(std::move(in)) {
        info_ = in_->info();
        refuseUnsupportedRate(name, info_.sampleRate);
        if (live) info_.frames = -1;
        tags_ = in_->tags();
        live_ = live;
    }
    void mixDown(bool mono) override { mono_ = mono && info_.channels > 1; }
    std::uint16_t outputChannels() const override {
        return mono_ ? 1 : static_cast<std::uint16_t>(info_.channels);
    }
    std::size_t read(std::int32_t* out, std::size_t frames) override {
        return readScaled(out, frames, pelora::kFloatScale);
    }
    // Floats come through int32 at the stream's float scale: exact for
    // float's 24 bits, and the headroom above 1.0 is kept.
    std::size_t read(float* out, std::size_t frames) override {
        ints_.resize(frames * outputChannels());
        const std::size_t n = readScaled(ints_.data(), frames, pelora::kFloatScale);
        const std::size_t values = n * outputChannels();
        for (std::size_t i = 0; i < values; ++i) {
            out[i] = static_cast<float>(ints_[i] / pelora::kFloatScale);
        }
        return n;
    }
    std::int64_t clampedSamples() const override { return in_->clampedSamples(); }

private:
    std::size_t readScaled(std::int32_t* out, std::size_t frames, double floatScale) {
        const auto channels = static_cast<std::size_t>(info_.channels);
        if (!mono_) return in_->read(out, frames, floatScale);
        buffer_.resize(frames * channels);
        const std::size_t n = in_->read(buffer_.data(), frames, floatScale);
        const auto count = static_cast<std::int64_t>(channels);
        for (std::size_t f = 0; f < n; ++f) {
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += buffer_[f * channels + c];
            // Mean rounded to nearest, as libsndfile's inputs are mixed.
            out[f] = static_cast<std::int32_t>((sum >= 0 ? sum + count / 2 : sum - count / 2) / count);
        }
        return n;
    }

    std::unique_ptr<AudioReader> in_;
    bool mono_ = false;
    std::vector<std::int32_t> buffer_;
    std::vector<std::int32_t> ints_;
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An MP3 stream, bare or after an ID3 tag.
bool isMp3(int fd) {
    std::uint8_t head[3] = {};
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
    const bool frame = head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0;  // not ADTS (layer 0)
    return frame || std::memcmp(head, "ID3", 3) == 0;
}

std::unique_ptr<Source> openWithFfmpeg(int fd, const std::string& path, const std::string& name) {
    if (isMp3(fd)) {
        // Read front to back, as from a pipe: FFmpeg trims an MP3's encoder
        // padding one way when it can seek and another when it cannot, and
        // a file and a pipe of the same stream must give the same samples.
        std::unique_ptr<Source> source;
        try {
            source = std::make_unique<FfmpegSource>(ffmpegBackend().openPipe(fd, name, {}), name, false);
        } catch (const NeedsSeeking& e) {
            // Read whole, there is nothing more to come: it is no MP3.
            ::close(fd);
            throw MediaError(about(name, "not a readable audio file (" + std::string(e.what()) + ")"));
        } catch (...) {
            ::close(fd);
            throw;
        }
        source->holdDescriptor(fd);
        return source;
    }
    // Opened by path (a spool's /proc path works while fd is open).
    std::unique_ptr<AudioReader> in;
    try {
        in = ffmpegBackend().openFile(path, name);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return std::make_unique<FfmpegSource>(std::move(in), name, false);
}

std::unique_ptr<Source> openFile(int fd, const std::string& path, const std::string& name, bool wantTags) {
    if (ffmpegReads(fd)) return openWithFfmpeg(fd, path, name);
    const int own = dup(fd);  // kept for FFmpeg, should libsndfile not recognise the file
    std::unique_ptr<SndfileSource> source;
    try {
        source = std::make_unique<SndfileSource>(std::make_unique<InputSound>(fd, name), false);
    } catch (const UnrecognisedFormat& e) {
        ::close(fd);  // a sound that failed to open has not closed it
        if (own < 0) throw;
        try {
            return openWithFfmpeg(own, path == procPath(fd) ? procPath(own) : path, name);
        } catch (const MediaError&) {
            throw MediaError(e.what());  // libsndfile's reason: neither knows the file
        }
    } catch (const MediaError&) {
        ::close(fd);
        if (own >= 0) ::close(own);
        throw;
    }
    if (own >= 0) ::close(own);
    // FLAC keeps cover art and chapters, which only FFmpeg reads; for the
    // rest libsndfile's text fields are all there is.
    if (wantTags && (source->info().sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
        source->setTags(ffmpegBackend().readTags(path));
    } else if (wantTags) {
        source->setTags(source->textTags());
    }
    return source;
}

// Standard input copied aside: `head` (already taken) and the rest.
std::unique_ptr<Source> spoolAndOpen(int fd, const std::string& name, const std::vector<std::uint8_t>& head,
                                     bool wantTags) {
    const int spool = openAnonymousFile(spoolFolder());
    if (spool < 0) {
        throw MediaError(about(spoolFolder(), std::string("cannot create a spool file: ") + std::strerror(errno)));
    }
    try {
        writeAll(spool, head.data(), head.size(), "the input spool");
        readAll(fd, name, [&](const char* data, std::size_t n) { writeAll(spool, data, n, "the input spool"); });
        if (fsync(spool) != 0 && errno != EINVAL) {
            throw MediaError(about("the input spool", std::string("cannot write: ") + std::strerror(errno)));
        }
    } catch (...) {
        ::close(spool);
        throw;
    }
    return openFile(spool, procPath(spool), name, wantTags);
}

// Reads on into `head` until its chunks tell where the audio starts; false
// when they do not within kMostHeader bytes or the input ends first.
bool headerWithin(int fd, const std::string& name, std::vector<std::uint8_t>& head) {
    for (;;) {
        if (const auto reached = chunksReachAudio(head)) return *reached;
        const std::size_t have = head.size();
        head.resize(kMostHeader);
        const ssize_t r = ::read(fd, head.data() + have, kMostHeader - have);
        head.resize(have + static_cast<std::size_t>(std::max<ssize_t>(r, 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw MediaError(about(name, std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) return false;
    }
}

std::unique_ptr<Source> openPipe(int fd, const std::string& name, bool wantTags) {
    PipeStart start = ffmpegBackend().probePipe(fd, name);
    // A header libsndfile (or FFmpeg, for the 64-bit forms) cannot be
    // trusted with live is read from a spool, where its sizes meet the
    // file's length.
    const bool pcm =
        start.reader == PipeReader::Sndfile || (start.reader == PipeReader::Ffmpeg && isWideRiff(start.head));
    if (pcm && !headerWithin(fd, name, start.head)) start.reader = PipeReader::Spool;
    switch (start.reader) {
        case PipeReader::Sndfile: {
            // A size its writer never filled in, read as the unknown size.
            auto unfilled = emptyDataSizeAt(start.head);
            if (!unfilled) unfilled = unfilledAuSizeAt(start.head);
            if (unfilled) std::fill_n(start.head.begin() + static_cast<std::ptrdiff_t>(*unfilled), 4, 0xFF);
            auto pipe = std::make_unique<PrefixedPipe>(fd, std::move(start.head));
            auto sound = std::make_unique<InputSound>(pipe->fd(), name, InputSound::Live{});
            return std::make_unique<SndfileSource>(std::move(sound), true, std::move(pipe));
        }
        case PipeReader::Ffmpeg:
            try {
                return std::make_unique<FfmpegSource>(ffmpegBackend().openPipe(fd, name, std::move(start.head)), name, true);
            } catch (NeedsSeeking& e) {
                return spoolAndOpen(fd, name, e.consumed, wantTags);
            }
        case PipeReader::Spool: break;
    }
    // Spooled whole only what some reader takes from its first bytes: a
    // stream of anything else (cat /dev/zero) would fill the spool's folder
    // before it could be refused.
    if (start.head.empty()) throw MediaError(about(name, "not a readable audio file (it is empty)"));
    if (start.demuxer.empty() && !sndfileRecognises(start.head.data(), start.head.size())) {
        throw MediaError(about(name, "not a readable audio file (its first " + std::to_string(start.head.size()) +
                                       " bytes are the start of no format pelora reads)"));
    }
    return spoolAndOpen(fd, name, start.head, wantTags);
}

// Hands encoded blocks to FFmpeg's encoder; the samples stay as they are.
class FfmpegSink : public Sink {
public:
    FfmpegSink(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags)
        : out_(ffmpegBackend().openWriter(fd, name, setup, tags)), channels_(setup.channels) {}
    // n samples: whole frames of interleaved channels.
    void encode(const std::int32_t* samples, std::size_t n, EncodedBlock& into) override {
        into.ints.assign(samples, samples + n);
        into.frames = n / channels_;
    }
    void write(const EncodedBlock& block) override { out_->write(block.ints.data(), block.frames); }
    void closeWithChapters(std::vector<Chapter> chapters) override { out_->closeWithChapters(std::move(chapters)); }
    void close() override { out_->close(); }
    std::int64_t clampedSamples() const override { return out_->clampedSamples(); }

private:
    std::unique_ptr<AudioWriter> out_;
    std::size_t channels_;
};

class SndfileSink : public Sink {
public:
    SndfileSink(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags)
        : out_(fd, name, setup.sndfileFormat, setup.outputRate, setup.channels, setup.width, setup.isFloat,
               tags.empty() ? nullptr : &tags) {}
    std::int64_t clampedSamples() const override { return out_.clipped(); }
    void encode(const std::int32_t* samples, std::size_t n, EncodedBlock& into) override {
        out_.encode(samples, n, into);
    }
    void write(const EncodedBlock& block) override { out_.write(block); }
    void close() override { out_.close(); }

private:
    OutputSound out_;
};

// The engine's rate converted to the output's before the writer sees it.
class ResamplingSink : public Sink {
public:
    ResamplingSink(std::unique_ptr<Sink> inner, int channels, int from, int to, std::int64_t lowest,
                   std::int64_t highest)
        : inner_(std::move(inner)), converter_(ffmpegBackend().openRateConverter(channels, from, to, lowest, highest)),
          channels_(static_cast<std::size_t>(channels)) {}
    void encode(const std::int32_t* samples, std::size_t n, EncodedBlock& into) override {
        converter_->convert(samples, n / channels_, converted_);
        inner_->encode(converted_.data(), converted_.size(), into);
    }
    bool encodesEarly() const override { return true; }
    void write(const EncodedBlock& block) override { inner_->write(block); }
    void closeWithChapters(std::vector<Chapter> chapters) override { inner_->closeWithChapters(std::move(chapters)); }
    void close() override {
        converter_->finish(converted_);
        if (!converted_.empty()) {
            EncodedBlock last;
            inner_->encode(converted_.data(), converted_.size(), last);
            inner_->write(last);
        }
        inner_->close();
    }
    std::int64_t clampedSamples() const override {
        return inner_->clampedSamples() + converter_->clampedSamples();
    }

private:
    std::unique_ptr<Sink> inner_;
    std::unique_ptr<SampleRateConverter> converter_;
    std::vector<std::int32_t> converted_;
    std::size_t channels_;
};

}  // namespace

void Sink::closeWithChapters(std::vector<Chapter>) {
    throw std::logic_error("this writer takes its chapters before the audio");
}

Source::~Source() {
    if (held_ >= 0) ::close(held_);
}

std::unique_ptr<Source> openSource(const std::string& path, bool wantTags) {
    const OpenedInput input = openInput(path);
    const int fd = input.fd;
    const bool own = input.owned;
    const struct stat& st = input.status;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return openFile(fd, path == "-" ? procPath(fd) : path, path, wantTags);
    // A pipe, FIFO or terminal: read as it comes where the format allows.
    std::unique_ptr<Source> source;
    try {
        source = openPipe(fd, path, wantTags);
    } catch (...) {
        if (own) ::close(fd);
        throw;
    }
    // A named FIFO read live stays open while it is read.
    if (own && source->live()) {
        source->holdDescriptor(fd);
    } else if (own) {
        ::close(fd);
    }
    return source;
}

std::unique_ptr<Sink> openSink(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags) {
    std::unique_ptr<Sink> sink;
    if (setup.writer == Writer::Sndfile) {
        sink = std::make_unique<SndfileSink>(fd, name, setup, tags);
    } else {
        sink = std::make_unique<FfmpegSink>(fd, name, setup, tags);
    }
    if (setup.outputRate == setup.engineRate) return sink;
    // Float samples may exceed full scale; integers keep to their width.
    const std::int64_t high = setup.isFloat || setup.width == 4 ? INT32_MAX
                              : setup.width <= 2             ? 32767
                                                            : (std::int64_t{1} << 23) - 1;
    return std::make_unique<ResamplingSink>(std::move(sink), setup.channels, setup.engineRate, setup.outputRate,
                                            -high - 1, high);
}

}  // namespace pelora::media
