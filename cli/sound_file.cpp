#include "sound_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "errors.hpp"
#include "fd_io.hpp"
#include "formats.hpp"
#include "temp_file.hpp"

namespace pelora_cli {
namespace {

constexpr int kBitsPerByte = 8;

// Left-justified int32 (libsndfile's int scale) <-> engine scale.
int shiftFor(std::uint16_t width) { return width == 1 ? 16 : 32 - kBitsPerByte * width; }
// Engine samples at this shift from libsndfile's 32-bit scale are its 16-bit ones.
constexpr int kShortShift = 16;
double floatScaleFor(std::uint16_t width) { return PeloraDotNet::fullScaleOf(width); }

std::string sndfileError(SNDFILE* f) { return sf_strerror(f); }

// How much longer than it is a file is made to look, to learn the sizes its
// header declares: libsndfile trims those to the file's length. Far beyond
// any real recording, far below sf_count_t's overflow.
constexpr sf_count_t kLongerBy = sf_count_t{1} << 44;

// Streaming writers put a placeholder size in a 32-bit header (near 2^31
// or 2^32) because they cannot seek back; such files are complete as they are.
constexpr double kPlaceholderBytesFrom = 0x7FFF0000;

// How libsndfile finds the length of a container's audio.
enum class Length {
    kTrimmedHeader,  // from the header, trimmed to the file: probed as longer
    kW64Header,      // ignores the header's size: read from the header here
    kOther,          // from the stream itself, or from a header too loose to
                     // probe (libsndfile's IFF reader never ends on a file
                     // longer than its bytes): checked by the end of reading
};

Length lengthOf(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_AIFF:
        case SF_FORMAT_AU:
        case SF_FORMAT_CAF: return Length::kTrimmedHeader;
        case SF_FORMAT_W64: return Length::kW64Header;
        default: return Length::kOther;
    }
}

sf_count_t sourceLength(void* user) { return static_cast<InputSound::Source*>(user)->reportedSize; }
sf_count_t sourceSeek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<InputSound::Source*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->reportedSize;
    // Compared before adding, so that no offset can overflow.
    if (offset < -base || offset > s->reportedSize - base) return -1;
    s->position = base + offset;
    return s->position;
}
sf_count_t sourceRead(void* to, sf_count_t count, void* user) {
    auto* s = static_cast<InputSound::Source*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, s->size - s->position));
    if (n == 0) return 0;
    if (s->bytes) {
        std::memcpy(to, s->bytes + s->position, static_cast<std::size_t>(n));
        s->position += n;
        return n;
    }
    sf_count_t done = 0;
    while (done < n) {
        const ssize_t r = pread(s->fd, static_cast<char*>(to) + done, static_cast<std::size_t>(n - done), s->position);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // libsndfile sees a short read
        done += r;
        s->position += r;
    }
    return done;
}
sf_count_t sourceWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t sourceTell(void* user) { return static_cast<InputSound::Source*>(user)->position; }
SF_VIRTUAL_IO sourceIo{sourceLength, sourceSeek, sourceRead, sourceWrite, sourceTell};

// The frames libsndfile finds when `source` looks `longerBy` bytes longer
// than it is; -1 if it cannot open it so.
sf_count_t framesIfLonger(InputSound::Source source, sf_count_t longerBy) {
    source.reportedSize = source.size + longerBy;
    source.position = 0;
    SF_INFO info{};
    const SndfileHandle probe(sf_open_virtual(&sourceIo, SFM_READ, &info, &source));
    return probe ? info.frames : -1;
}

// The byte count a W64 header declares for its audio; -1 if it has none.
// Chunks are a 16-byte GUID and a 64-bit size that counts the 24-byte chunk
// header, padded to 8 bytes.
sf_count_t w64DeclaredAudioBytes(InputSound::Source source) {
    static const std::uint8_t kData[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                           0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    constexpr sf_count_t kRiffHeader = 40, kChunkHeader = 24;
    source.reportedSize = source.size;
    for (sf_count_t at = kRiffHeader; at + kChunkHeader <= source.size;) {
        std::uint8_t header[kChunkHeader];
        source.position = at;
        if (sourceRead(header, kChunkHeader, &source) != kChunkHeader) return -1;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | header[16 + i];
        if (std::memcmp(header, kData, sizeof kData) == 0) {
            return size < kChunkHeader || size > INT64_MAX ? -1 : static_cast<sf_count_t>(size) - kChunkHeader;
        }
        if (size < kChunkHeader || size > static_cast<std::uint64_t>(source.size)) return -1;
        at += static_cast<sf_count_t>((size + 7) & ~std::uint64_t{7});
    }
    return -1;
}

}  // namespace

InputSound::InputSound(const std::string& path) : path_(path) {
    int fd = STDIN_FILENO;
    if (path == "-") {
        if (closedAtStart[STDIN_FILENO]) throw CliError(about(path, "standard input is closed"));
    } else {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw CliError(about(path, std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) throw CliError(about(path, "is a directory, not an audio file"));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw CliError(about(path, std::strerror(errno)));
        ownFd_ = true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) throw CliError(about(path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        // A pipe, FIFO or terminal: libsndfile needs to seek in most
        // formats, so the input is copied aside first.
        const int spool = openAnonymousFile(spoolFolder());
        if (spool < 0) {
            if (ownFd_) ::close(fd);
            throw CliError(about(spoolFolder(), std::string("cannot create a spool file: ") + std::strerror(errno)));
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
    if (fstat(fd, &st) != 0) throw CliError(about(path_, std::strerror(errno)));
    source_.fd = fd;
    source_.size = S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : st.st_size;
    open();
}

InputSound::InputSound(int pipeFd, const std::string& name, Live) : path_(name), live_(true) {
    file_.reset(sf_open_fd(pipeFd, SFM_READ, &info_, SF_FALSE));
    checkOpened();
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
    file_.reset(sf_open_virtual(&sourceIo, SFM_READ, &info_, &source_));
    // Lossy decoders overshoot full scale; read as integers, such samples
    // would wrap around to the other end of the range.
    if (file_) sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    checkOpened();
}

// A header that declares more audio than the file holds means the file was
// cut: refused rather than converted as a fragment. libsndfile trims most
// declared lengths to the file, so the declared one is what it reports for
// the same bytes made to look longer; headers that declare no length (a
// streamed file's) show as a count that grows with the length it is told.
void InputSound::refuseTruncated() {
    sf_count_t declared = -1;
    const double bytesPerFrame = static_cast<double>(info_.channels) * sampleFormatOf(info_.format).storedBytes;
    switch (lengthOf(info_.format)) {
        case Length::kTrimmedHeader:
            declared = framesIfLonger(source_, kLongerBy);
            if (framesIfLonger(source_, 2 * kLongerBy) != declared) return;
            if ((info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RF64 &&
                static_cast<double>(declared) * bytesPerFrame >= kPlaceholderBytesFrom) {
                return;
            }
            break;
        case Length::kW64Header: {
            const sf_count_t bytes = w64DeclaredAudioBytes(source_);
            if (bytes < 0) return;
            declared = static_cast<sf_count_t>(static_cast<double>(bytes) / bytesPerFrame);
            break;
        }
        case Length::kOther: return;
    }
    if (declared <= info_.frames) return;
    throw CliError(about(path_, "is truncated: its header declares " + std::to_string(declared) +
                                    " frames of audio but the file holds " + std::to_string(info_.frames)));
}

// Decoders that stop before the length the header gave.
void InputSound::refuseShortRead() const {
    if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) return;  // its length is an estimate
    // A live producer's header holds a placeholder length (0x7FFFF000 bytes, say).
    if (live_ && static_cast<double>(info_.frames) * info_.channels * sampleFormatOf(info_.format).storedBytes >=
                     kPlaceholderBytesFrom) {
        return;
    }
    if (framesRead_ >= info_.frames) return;
    throw CliError(about(path_, "is truncated: it holds " + std::to_string(framesRead_) + " of the " +
                                    std::to_string(info_.frames) + " frames its header declares"));
}

void InputSound::checkOpened() {
    const std::string& path = path_;
    if (!file_) throw CliError(about(path, "not a readable audio file (" + sndfileError(nullptr) + ")"));
    if (info_.channels < 1) throw CliError(about(path, "has no channels"));
    if (!live_) refuseTruncated();  // it asks for seeks; a live pipe is checked as it ends
    // The header's rate is unsigned; libsndfile hands it over as an int.
    const auto rate = static_cast<std::uint32_t>(info_.samplerate);
    if (rate < PeloraDotNet::kMinSampleRate || rate > kMaxSampleRate) {
        throw CliError(about(path, "sample rate " + std::to_string(rate) + " is not supported: it must be " +
                                       std::to_string(PeloraDotNet::kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                                       " samples per second"));
    }
    if (info_.frames < 0) throw CliError(about(path, "has an invalid length"));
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
        throw CliError(about(path_, "cannot decode: " + sndfileError(file_.get())));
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
        shortBuffer_.resize(frames * channels);
        got = sf_readf_short(file_.get(), shortBuffer_.data(), maxFrames);
        const auto n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
        for (std::size_t i = 0; i < n; ++i) out[i] = shortBuffer_[i];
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
            throw CliError(about(path_, "sample at frame " + std::to_string(framesRead_ + f) + " is not a finite number"));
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
sf_count_t sinkLength(void* user) {
    struct stat st {};
    return fstat(static_cast<OutputSound::Sink*>(user)->fd, &st) == 0 ? st.st_size : -1;
}
sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    return lseek(static_cast<OutputSound::Sink*>(user)->fd, offset, whence);
}
sf_count_t sinkRead(void* to, sf_count_t count, void* user) {
    auto* s = static_cast<OutputSound::Sink*>(user);
    ssize_t r = 0;
    do r = ::read(s->fd, to, static_cast<std::size_t>(count));
    while (r < 0 && errno == EINTR);
    return r < 0 ? 0 : r;
}
sf_count_t sinkWrite(const void* from, sf_count_t count, void* user) {
    auto* s = static_cast<OutputSound::Sink*>(user);
    const auto* p = static_cast<const char*>(from);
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
sf_count_t sinkTell(void* user) { return lseek(static_cast<OutputSound::Sink*>(user)->fd, 0, SEEK_CUR); }
SF_VIRTUAL_IO sinkIo{sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};
}  // namespace

OutputSound::OutputSound(int fd, const std::string& name, int format, int sampleRate, std::uint16_t channels,
                         std::uint16_t width, bool headroom, const MediaTags* tags)
    : name_(name),
      sink_{fd},
      channels_(channels),
      width_(width),
      headroom_(headroom),
      float_(sampleFormatOf(format).isFloat) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    file_.reset(sf_open_virtual(&sinkIo, SFM_WRITE, &info, &sink_));
    if (!file_) throw CliError(about(name, "cannot write this format: " + sndfileError(nullptr)));
    // A float file's PEAK chunk carries the time of writing: without it the
    // same input and ratio always give the same bytes.
    if (float_) sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (tags) putSndfileTags(file_.get(), *tags);
}

void OutputSound::throwIfFailed(const std::string& what) const {
    if (sink_.error != 0) throw CliError(about(name_, what + ": " + std::strerror(sink_.error)));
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
        throw CliError(about(name_, "cannot write: " + reason));
    }
}

void OutputSound::close() {
    if (!file_) return;
    const int rc = sf_close(file_.release());
    throwIfFailed("cannot write");
    if (rc != 0) throw CliError(about(name_, "cannot complete the file: " + std::string(sf_error_number(rc))));
}

}  // namespace pelora_cli
