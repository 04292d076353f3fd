#include "sndfile/sndfile_audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/descriptors.hpp"
#include "sndfile/sndfile_formats.hpp"
#include "pelora/limits.hpp"
#include "core/temp_file.hpp"

namespace pelora::media {
namespace {

constexpr int kBitsPerByte = 8;
// Files up to this size are read whole with one system call, then opened and
// decoded from memory: libsndfile reads a header in many small pieces, each
// a system call, and the opening ones while every other thread's opens wait.
constexpr sf_count_t kHeldBytes = 1 << 20;

// Left-justified int32 (libsndfile's int scale) <-> engine scale.
int shiftFor(std::uint16_t width) { return width == 1 ? 16 : 32 - kBitsPerByte * width; }
// Engine samples at this shift from libsndfile's 32-bit scale are its 16-bit ones.
constexpr int kShortShift = 16;
// Samples read at once into the 16-bit buffer (128 KiB).
constexpr std::size_t kShortPieceSamples = 65536;
double floatScaleFor(std::uint16_t width) { return pelora::fullScaleOf(width); }

std::string sndfileError(SNDFILE* f) { return sf_strerror(f); }

// libsndfile names a header's impossible values as its own faults: a sample
// rate or channel count of 0 (or past 2^31) as an incomplete SF_INFO, other
// contradictions as an unspecified internal error. Neither is pelora's or
// libsndfile's fault, but the file's.
std::string readableReason(const std::string& reason) {
    if (reason.find("SF_INFO struct incomplete") != std::string::npos) {
        return "its header gives no sample rate or channel count that can be read";
    }
    if (reason.find("Unspecified internal error") != std::string::npos) {
        return "its header contradicts itself: a data offset, size or sample format no file can have";
    }
    return reason;
}

}  // namespace

void refuseUnsupportedRate(const std::string& path, std::uint32_t rate) {
    try {
        pelora::checkSampleRate(rate);
    } catch (const std::invalid_argument& e) {
        throw MediaError(about(path, e.what()));
    }
}

InputSound::InputSound(const std::string& path) : path_(path) {
    const OpenedInput input = openInput(path);
    int fd = input.fd;
    ownFd_ = input.owned;
    if (!S_ISREG(input.status.st_mode) && !S_ISBLK(input.status.st_mode)) {
        // A pipe, FIFO or terminal: libsndfile needs to seek in most
        // formats, so the input is copied aside first.
        const int spool = openAnonymousFile(spoolFolder());
        if (spool < 0) {
            if (ownFd_) ::close(fd);
            throw MediaError(about(spoolFolder(), std::string("cannot create a spool file: ") + std::strerror(errno)));
        }
        try {
            readAll(fd, path, [&](const char* data, std::size_t n) { writeAll(spool, data, n, "the input spool"); });
        } catch (...) {
            ::close(spool);
            if (ownFd_) ::close(fd);
            throw;
        }
        if (ownFd_) ::close(fd);
        fd = spool;
        ownFd_ = true;
    }
    fromDescriptor(fd);
}

InputSound::InputSound(int seekableFd, const std::string& name) : path_(name) {
    ownFd_ = true;
    fromDescriptor(seekableFd);
}

void InputSound::fromDescriptor(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw MediaError(about(path_, std::strerror(errno)));
    source_.fd = fd;
    source_.size = S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : st.st_size;
    if (S_ISREG(st.st_mode) && source_.size <= kHeldBytes) {
        hold();
    } else if (S_ISREG(st.st_mode)) {
        // Read front to back: a file not in the cache comes in larger reads ahead.
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    open();
}

void InputSound::hold() {
    held_.resize(static_cast<std::size_t>(source_.size));
    std::size_t got = 0;
    while (got < held_.size()) {
        const ssize_t r = pread(source_.fd, held_.data() + got, held_.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw MediaError(about(path_, std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) break;  // cut meanwhile: what is there is the file
        got += static_cast<std::size_t>(r);
    }
    held_.resize(got);
    source_.bytes = held_.data();
    source_.size = static_cast<sf_count_t>(got);
}

InputSound::InputSound(int pipeFd, const std::string& name, Live) : path_(name), live_(true) {
    checkOpened(openSndfile(pipeFd, SFM_READ, info_));
}

InputSound::InputSound(const std::uint8_t* bytes, std::size_t size, const std::string& name) : path_(name) {
    source_.bytes = bytes;
    source_.size = static_cast<sf_count_t>(size);
    open();
}

InputSound::~InputSound() {
    file_.reset();
    if (ownFd_) ::close(source_.fd);
}

void InputSound::open() {
    source_.reportedSize = source_.size;
    // From memory, the header's probes (refuseTruncated) in the same wait.
    std::optional<SndfileOpenHold> hold;
    if (source_.bytes) hold.emplace();
    SndfileOpened opened = openSndfile(sndfileBytesIo, &source_, SFM_READ, info_);
    const int container = info_.format & SF_FORMAT_TYPEMASK;
    // A size its writer never filled in, read as the unknown size.
    auto unfilled = [&] {
        if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) return readEmptyDataChunkToEnd(source_);
        return container == SF_FORMAT_AU && readAuDataToEnd(source_);
    };
    if (opened.file && info_.frames == 0 && unfilled()) {
        source_.position = 0;
        opened = openSndfile(sndfileBytesIo, &source_, SFM_READ, info_);
    }
    // Lossy decoders overshoot full scale; read as integers, such samples
    // would wrap around to the other end of the range.
    if (opened.file) sf_command(opened.file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    checkOpened(std::move(opened));
}

bool InputSound::startsWith(const char (&magic)[5]) const {
    if (source_.fd < 0 && !source_.bytes) return false;  // a live pipe
    char head[4] = {};
    SndfileBytes from = source_;
    from.position = 0;
    return sndfileBytesIo.read(head, sizeof head, &from) == sizeof head && std::memcmp(head, magic, sizeof head) == 0;
}

// A header that declares more audio than the file holds means the file was
// cut: refused rather than converted as a fragment.
void InputSound::refuseTruncated() {
    // A FLAC frame takes at least 10 bytes and holds at most 65,535 frames
    // of audio: a total beyond that for the file's bytes was never in it,
    // and would be taken for the output's length (4 GiB past a WAV's limit).
    constexpr double kLeastFlacFrameBytes = 10, kMostFlacBlock = 65535;
    if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && lengthKnown_ &&
        static_cast<double>(info_.frames) > static_cast<double>(source_.size) / kLeastFlacFrameBytes * kMostFlacBlock) {
        throw MediaError(about(path_, "is truncated: its header declares " + std::to_string(info_.frames) +
                                        " frames of audio, more than its " + std::to_string(source_.size) +
                                        " bytes can hold"));
    }
    const std::int64_t declared = declaredFrames(source_, info_);
    if (declared <= info_.frames) return;
    throw MediaError(about(path_, "is truncated: its header declares " + std::to_string(declared) +
                                    " frames of audio but the file holds " + std::to_string(info_.frames)));
}

// Decoders that stop before the length the header gave.
void InputSound::refuseShortRead() const {
    if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) return;  // its length is an estimate
    if (!lengthKnown_) return;
    // A live producer's header holds a placeholder length (0x7FFFF000 bytes, say).
    if (live_ && isPlaceholderSize(static_cast<double>(info_.frames) * info_.channels *
                                   sampleFormatOf(info_.format).storedBytes)) {
        return;
    }
    if (framesRead_ >= info_.frames) return;
    throw MediaError(about(path_, "is truncated: it holds " + std::to_string(framesRead_) + " of the " +
                                    std::to_string(info_.frames) + " frames its header declares"));
}

void InputSound::checkOpened(SndfileOpened opened) {
    const std::string& path = path_;
    if (!opened.file) {
        const std::string message = about(path, "not a readable audio file (" + readableReason(opened.reason) + ")");
        // A container libsndfile knows holding a codec it does not (the ALAC
        // in a CAF FFmpeg writes, say) is FFmpeg's to try too; so is a FLAC
        // stream whose metadata libsndfile's decoder gives up on (a picture
        // or comment block whose lengths lie), which FFmpeg skips to the audio.
        if (const std::string cut = flacMetadataPastEnd(source_); !cut.empty() && !live_) {
            throw MediaError(about(path, cut));
        }
        if (opened.error == SF_ERR_UNRECOGNISED_FORMAT || opened.error == SF_ERR_UNSUPPORTED_ENCODING ||
            startsWith("fLaC")) {
            throw UnrecognisedFormat(message);
        }
        throw MediaError(message);
    }
    file_ = std::move(opened.file);
    if (info_.channels < 1) throw MediaError(about(path, "has no channels"));
    // libsndfile's count for a length the header leaves unknown.
    lengthKnown_ = info_.frames != SF_COUNT_MAX;
    if (!live_) refuseTruncated();  // it asks for seeks; a live pipe is checked as it ends
    // The header's rate is unsigned; libsndfile hands it over as an int.
    const auto rate = static_cast<std::uint32_t>(info_.samplerate);
    refuseUnsupportedRate(path, rate);
    if (info_.frames < 0) throw MediaError(about(path, "has an invalid length"));
    const SampleFormat& format = sampleFormatOf(info_.format);
    width_ = format.engineWidth;
    float_ = format.isFloat;
}

std::size_t InputSound::framesPerRead(std::size_t frames) const {
    // Interleaved samples read at once, whatever the channel count.
    constexpr std::size_t kMaxSamplesPerRead = 1 << 18;
    return std::max<std::size_t>(1, std::min(frames, kMaxSamplesPerRead / static_cast<std::size_t>(info_.channels)));
}

std::size_t InputSound::finishRead(sf_count_t got) {
    if (got < 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw MediaError(about(path_, "cannot decode: " + sndfileError(file_.get())));
    }
    framesRead_ += got;
    if (got == 0) refuseShortRead();
    return static_cast<std::size_t>(got);
}

std::size_t InputSound::read(std::int32_t* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(info_.channels);
    frames = framesPerRead(frames);
    const auto maxFrames = static_cast<sf_count_t>(frames);
    const int shift = shiftFor(width_);
    sf_count_t got = 0;
    if ((channels == 1 || !mixDown_) && shift == kShortShift) {
        // Samples of 16 bits or fewer: libsndfile's 16-bit reads are its
        // 32-bit reads shifted down, and for PCM they skip a conversion pass.
        // They come a piece at a time, so that the piece is still in the
        // cache as it is widened.
        const std::size_t pieceFrames = std::max<std::size_t>(1, kShortPieceSamples / channels);
        shortBuffer_.resize(std::min(frames, pieceFrames) * channels);
        while (got < maxFrames) {
            const auto want = static_cast<sf_count_t>(std::min<std::size_t>(pieceFrames, frames - static_cast<std::size_t>(got)));
            const sf_count_t piece = sf_readf_short(file_.get(), shortBuffer_.data(), want);
            if (piece <= 0) {
                if (piece < 0 || got == 0) got = piece;
                break;
            }
            const short* from = shortBuffer_.data();
            std::int32_t* to = out + static_cast<std::size_t>(got) * channels;
            const std::size_t n = static_cast<std::size_t>(piece) * channels;
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
            got += piece;
            if (piece < want) break;
        }
    } else {
        intBuffer_.resize(frames * channels);
        got = sf_readf_int(file_.get(), intBuffer_.data(), maxFrames);
        const auto n = static_cast<std::int64_t>(channels);
        if (channels == 1 || !mixDown_) {
            const auto count = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
            for (std::size_t i = 0; i < count; ++i) out[i] = intBuffer_[i] >> shift;
        }
        for (sf_count_t f = 0; f < got && channels > 1 && mixDown_; ++f) {
            const int* frame = intBuffer_.data() + static_cast<std::size_t>(f) * channels;
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
            // Mean rounded to nearest.
            const std::int64_t mean = (sum >= 0 ? sum + n / 2 : sum - n / 2) / n;
            out[f] = static_cast<std::int32_t>(mean) >> shift;
        }
    }
    return finishRead(got);
}

std::size_t InputSound::read(float* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(info_.channels);
    frames = framesPerRead(frames);
    floatBuffer_.resize(frames * channels);
    const sf_count_t got = sf_readf_float(file_.get(), floatBuffer_.data(), static_cast<sf_count_t>(frames));
    for (sf_count_t f = 0; f < got; ++f) {
        const float* frame = floatBuffer_.data() + static_cast<std::size_t>(f) * channels;
        double sum = 0.0;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        if (!std::isfinite(sum)) {
            throw MediaError(about(path_, "sample at frame " + std::to_string(framesRead_ + f) + " is not a finite number"));
        }
        if (mixDown_) {
            out[f] = static_cast<float>(sum / static_cast<double>(channels));
        } else {
            std::copy(frame, frame + channels, out + static_cast<std::size_t>(f) * channels);
        }
    }
    return finishRead(got);
}

namespace {
using Sink = OutputSound::Sink;
// Writes what was kept while staging to the file, leaving the file's offset
// where libsndfile's is; a failure is the sink's error.
void flushStaged(Sink& s) {
    s.staging = false;
    const char* p = s.staged.data();
    std::size_t left = s.staged.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t w = pwrite(s.fd, p, left, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (s.error == 0) s.error = w < 0 ? errno : ENOSPC;
            return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
        at += w;
    }
    if (lseek(s.fd, static_cast<off_t>(s.position), SEEK_SET) < 0 && s.error == 0) s.error = errno;
    std::vector<char>().swap(s.staged);
}
sf_count_t sinkLength(void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->staging) return static_cast<sf_count_t>(s->staged.size());
    struct stat st {};
    return fstat(s->fd, &st) == 0 ? st.st_size : -1;
}
sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (!s->staging) return lseek(s->fd, offset, whence);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position
                                                                         : static_cast<sf_count_t>(s->staged.size());
    if (offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base) return -1;
    s->position = base + offset;
    return s->position;
}
sf_count_t sinkRead(void* to, sf_count_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->staging) {
        const auto size = static_cast<sf_count_t>(s->staged.size());
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - s->position));
        if (n > 0) std::memcpy(to, s->staged.data() + s->position, static_cast<std::size_t>(n));
        s->position += n;
        return n;
    }
    ssize_t r = 0;
    do r = ::read(s->fd, to, static_cast<std::size_t>(count));
    while (r < 0 && errno == EINTR);
    return r < 0 ? 0 : r;
}
// A header is a few kilobytes at most; past this much the writes go to the file.
constexpr sf_count_t kMaxStaged = 1 << 20;
sf_count_t sinkWrite(const void* from, sf_count_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    const auto* p = static_cast<const char*>(from);
    if (s->staging && count <= kMaxStaged && s->position <= kMaxStaged - count) {
        const auto end = static_cast<std::size_t>(s->position + count);
        if (end > s->staged.size()) s->staged.resize(end);  // a gap reads as zeros, as a file's hole does
        std::memcpy(s->staged.data() + s->position, p, static_cast<std::size_t>(count));
        s->position += count;
        return count;
    }
    if (s->staging) {
        // Not a header: what is kept goes to the file first, then this.
        flushStaged(*s);
        if (s->error != 0) return 0;
    }
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t w = ::write(s->fd, p + done, static_cast<std::size_t>(count - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (s->error == 0) s->error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += w;
    }
    return done;
}
sf_count_t sinkTell(void* user) {
    auto* s = static_cast<Sink*>(user);
    return s->staging ? s->position : lseek(s->fd, 0, SEEK_CUR);
}
SF_VIRTUAL_IO sinkIo{sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};
}  // namespace

OutputSound::OutputSound(int fd, const std::string& name, int format, int sampleRate, std::uint16_t channels,
                         std::uint16_t width, bool headroom, const MediaTags* tags)
    : name_(name),
      sink_{fd, 0, false, {}, 0},
      channels_(channels),
      width_(width),
      headroom_(headroom),
      float_(sampleFormatOf(format).isFloat),
      mat5_((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MAT5) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    // Staged only from an empty file at its start (the temporary file an
    // output is made in): the bytes kept are then the whole file.
    struct stat st {};
    sink_.staging = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && lseek(fd, 0, SEEK_CUR) == 0;
    SndfileOpened opened = openSndfile(sinkIo, &sink_, SFM_WRITE, info);
    if (!opened.file) throw MediaError(aboutOutput(name, "cannot write this format: " + opened.reason));
    file_ = std::move(opened.file);
    if (sink_.staging) flushStaged(sink_);
    throwIfFailed("cannot write");
    // A float file's PEAK chunk carries the time of writing: without it the
    // same input and ratio always give the same bytes.
    if (float_) sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (tags) putSndfileTags(file_.get(), *tags);
}

void OutputSound::throwIfFailed(const std::string& what) const {
    if (sink_.error != 0) throw MediaError(aboutOutput(name_, what + ": " + std::strerror(sink_.error)));
}

void OutputSound::encode(const std::int32_t* samples, std::size_t n, Encoded& block) {
    block.frames = n / channels_;
    if (float_) {
        const double scale = 1.0 / floatScaleFor(width_);
        block.doubles.resize(n);
        for (std::size_t i = 0; i < n; ++i) block.doubles[i] = samples[i] * scale;
    } else if (shiftFor(width_) == kShortShift) {
        // The engine never leaves the input's range: every sample fits 16 bits.
        block.shorts.resize(n);
        for (std::size_t i = 0; i < n; ++i) block.shorts[i] = static_cast<short>(samples[i]);
    } else {
        const int shift = shiftFor(width_);
        block.ints.resize(n);
        if (headroom_) {
            // Beyond full scale an integer output has no room: clip, and count.
            const auto top = static_cast<std::int32_t>(floatScaleFor(width_)) - 1;
            const std::int32_t bottom = -top - 1;
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t s = std::clamp(samples[i], bottom, top);
                clipped_ += s != samples[i];
                block.ints[i] = static_cast<int>(static_cast<std::uint32_t>(s) << shift);
            }
        } else {
            // The engine never leaves the input's range, so the shift cannot overflow.
            for (std::size_t i = 0; i < n; ++i) block.ints[i] = static_cast<int>(static_cast<std::uint32_t>(samples[i]) << shift);
        }
    }
}

void OutputSound::write(const Encoded& block) {
    const auto n = static_cast<sf_count_t>(block.frames);
    sf_count_t written = 0;
    if (float_) {
        written = sf_writef_double(file_.get(), block.doubles.data(), n);
    } else if (shiftFor(width_) == kShortShift) {
        written = sf_writef_short(file_.get(), block.shorts.data(), n);
    } else {
        written = sf_writef_int(file_.get(), block.ints.data(), n);
    }
    throwIfFailed("cannot write");
    if (written != n) {
        const std::string reason = sf_error(file_.get()) != SF_ERR_NO_ERROR ? sndfileError(file_.get()) : "short write";
        throw MediaError(aboutOutput(name_, "cannot write: " + reason));
    }
}

void OutputSound::close() {
    if (!file_) return;
    const int rc = sf_close(file_.release());
    throwIfFailed("cannot write");
    if (rc != 0) throw MediaError(aboutOutput(name_, "cannot complete the file: " + std::string(sf_error_number(rc))));
    if (mat5_) {
        // libsndfile puts the time of writing in a MAT-file's descriptive
        // text; without it the same input gives the same bytes.
        // (Readers take the text only when it ends within the field.)
        std::string text("MATLAB 5.0 MAT-file, written by pelora", 39);
        text.resize(116, ' ');
        if (pwrite(sink_.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            throw MediaError(aboutOutput(name_, std::string("cannot write: ") + std::strerror(errno)));
        }
    }
}

}  // namespace pelora::media
