#include "sound_file.hpp"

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

namespace pelora_cli {
namespace {

constexpr int kBitsPerByte = 8;
constexpr double kFullScale32 = 2147483648.0;  // float +-1.0 maps onto the int32 range

// Left-justified int32 (libsndfile's int scale) <-> engine scale.
int shiftFor(std::uint16_t width) { return width == 1 ? 16 : 32 - kBitsPerByte * width; }
// Engine samples at this shift from libsndfile's 32-bit scale are its 16-bit ones.
constexpr int kShortShift = 16;
double floatScaleFor(std::uint16_t width) { return width == 1 ? 32768.0 : std::ldexp(1.0, kBitsPerByte * width - 1); }

std::string sndfileError(SNDFILE* f) { return sf_strerror(f); }

// Streaming writers put a placeholder size in the header (0, or near 2^31 or
// 2^32) because they cannot seek back; such files are complete as they are.
constexpr long long kPlaceholderSizeFrom = 0x7FFF0000LL;

// libsndfile reads a cut file without complaint and notes in its log that the
// audio chunk "should be" shorter. A chunk declared longer than the file
// holds means the file was cut: refuse it rather than convert a fragment.
void refuseTruncated(SNDFILE* file, const std::string& path) {
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()) - 1);
    std::size_t start = 0;
    const std::string text(log.data());
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const std::string body = line.substr(first);
        if (!body.starts_with("data :") && !body.starts_with("SSND :")) continue;
        long long declared = 0, present = 0;
        if (std::sscanf(body.c_str() + 6, "%lld (should be %lld)", &declared, &present) != 2) continue;
        if (declared > present && declared < kPlaceholderSizeFrom) {
            throw CliError(about(path, "is truncated: its header declares " + std::to_string(declared) +
                                           " bytes of audio but the file holds " + std::to_string(present)));
        }
    }
}

}  // namespace

InputSound::InputSound(const std::string& path) : path_(path) {
    int fd = -1;
    if (path == "-") {
        fd = STDIN_FILENO;
        if (lseek(fd, 0, SEEK_CUR) < 0) {
            // A pipe: libsndfile needs to seek in most formats, so copy it aside.
            spool_.reset(std::tmpfile());
            if (!spool_) throw CliError(about(path, std::string("cannot spool standard input: ") + std::strerror(errno)));
            readAll(fd, path, [&](const char* data, std::size_t n) {
                if (std::fwrite(data, 1, n, spool_.get()) != n) throw CliError(about(path, "cannot spool standard input"));
            });
            std::fflush(spool_.get());
            fd = fileno(spool_.get());
            lseek(fd, 0, SEEK_SET);
        }
        file_.reset(sf_open_fd(fd, SFM_READ, &info_, 0));
    } else {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw CliError(about(path, std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) throw CliError(about(path, "is a directory, not an audio file"));
        if (access(path.c_str(), R_OK) != 0) throw CliError(about(path, std::strerror(errno)));
        file_.reset(sf_open(path.c_str(), SFM_READ, &info_));
    }
    checkOpened();
}

namespace {
sf_count_t memoryLength(void* user) { return static_cast<InputSound::MemoryFile*>(user)->size; }
sf_count_t memorySeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<InputSound::MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : m->size;
    const sf_count_t target = base + offset;
    if (target < 0 || target > m->size) return -1;
    m->position = target;
    return target;
}
sf_count_t memoryRead(void* to, sf_count_t count, void* user) {
    auto* m = static_cast<InputSound::MemoryFile*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->position));
    if (n > 0) std::memcpy(to, m->data + m->position, static_cast<std::size_t>(n));
    m->position += n;
    return n;
}
sf_count_t memoryWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memoryTell(void* user) { return static_cast<InputSound::MemoryFile*>(user)->position; }
}  // namespace

InputSound::InputSound(const std::uint8_t* bytes, std::size_t size, const std::string& name)
    : path_(name), memory_{bytes, static_cast<sf_count_t>(size), 0} {
    static SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
    file_.reset(sf_open_virtual(&io, SFM_READ, &info_, &memory_));
    checkOpened();
}

void InputSound::checkOpened() {
    const std::string& path = path_;
    if (!file_) throw CliError(about(path, "not a readable audio file (" + sndfileError(nullptr) + ")"));
    if (info_.channels < 1) throw CliError(about(path, "has no channels"));
    refuseTruncated(file_.get(), path);
    // The header's rate is unsigned; libsndfile hands it over as an int.
    const auto rate = static_cast<std::uint32_t>(info_.samplerate);
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        throw CliError(about(path, "sample rate " + std::to_string(rate) + " is not supported: it must be " +
                                       std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                                       " samples per second"));
    }
    if (info_.frames < 0) throw CliError(about(path, "has an invalid length"));
    const SampleFormat& format = sampleFormatOf(info_.format);
    width_ = format.engineWidth;
    float_ = format.isFloat;
}

std::size_t InputSound::readMono(std::int32_t* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(info_.channels);
    // Interleaved samples read at once, whatever the channel count.
    constexpr std::size_t kMaxSamplesPerRead = 1 << 18;
    frames = std::max<std::size_t>(1, std::min(frames, kMaxSamplesPerRead / channels));
    const auto maxFrames = static_cast<sf_count_t>(frames);
    sf_count_t got = 0;
    if (float_) {
        doubleBuffer_.resize(frames * channels);
        got = sf_readf_double(file_.get(), doubleBuffer_.data(), maxFrames);
        for (sf_count_t f = 0; f < got; ++f) {
            double sum = 0.0;
            for (std::size_t c = 0; c < channels; ++c) sum += doubleBuffer_[static_cast<std::size_t>(f) * channels + c];
            const double mono = sum / static_cast<double>(channels);
            if (!std::isfinite(mono)) {
                throw CliError(about(path_, "sample at frame " + std::to_string(framesRead_ + f) +
                                                " is not a finite number"));
            }
            const double scaled = std::clamp(std::nearbyint(mono * kFullScale32), -kFullScale32, kFullScale32 - 1.0);
            out[f] = static_cast<std::int32_t>(scaled);
        }
    } else if (channels == 1 && shiftFor(width_) == kShortShift) {
        // Samples of 16 bits or fewer: libsndfile's 16-bit reads are its
        // 32-bit reads shifted down, and for PCM they skip a conversion pass.
        shortBuffer_.resize(frames);
        got = sf_readf_short(file_.get(), shortBuffer_.data(), maxFrames);
        for (sf_count_t f = 0; f < got; ++f) out[f] = shortBuffer_[static_cast<std::size_t>(f)];
    } else {
        intBuffer_.resize(frames * channels);
        got = sf_readf_int(file_.get(), intBuffer_.data(), maxFrames);
        const int shift = shiftFor(width_);
        const auto n = static_cast<std::int64_t>(channels);
        if (channels == 1) {
            for (sf_count_t f = 0; f < got; ++f) out[f] = intBuffer_[static_cast<std::size_t>(f)] >> shift;
        }
        for (sf_count_t f = 0; f < got && channels > 1; ++f) {
            const int* frame = intBuffer_.data() + static_cast<std::size_t>(f) * channels;
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
            // Mean rounded to nearest.
            const std::int64_t mean = (sum >= 0 ? sum + n / 2 : sum - n / 2) / n;
            out[f] = static_cast<std::int32_t>(mean) >> shift;
        }
    }
    if (got < 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw CliError(about(path_, "cannot decode: " + sndfileError(file_.get())));
    }
    framesRead_ += got;
    return static_cast<std::size_t>(got);
}

OutputSound::OutputSound(int fd, const std::string& name, int format, int sampleRate, std::uint16_t width)
    : name_(name), width_(width), float_(sampleFormatOf(format).isFloat) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = format;
    file_.reset(sf_open_fd(fd, SFM_WRITE, &info, 0));
    if (!file_) throw CliError(about(name, "cannot write this format: " + sndfileError(nullptr)));
    // A float file's PEAK chunk carries the time of writing: without it the
    // same input and ratio always give the same bytes.
    if (float_) sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void OutputSound::encode(const std::int32_t* samples, std::size_t n, Encoded& block) const {
    block.frames = n;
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
        // The engine never leaves the input's range, so the shift cannot overflow.
        for (std::size_t i = 0; i < n; ++i) block.ints[i] = static_cast<int>(static_cast<std::uint32_t>(samples[i]) << shift);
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
    if (written != n) {
        const std::string reason = sf_error(file_.get()) != SF_ERR_NO_ERROR ? sndfileError(file_.get()) : "short write";
        throw CliError(about(name_, "cannot write: " + reason));
    }
}

void OutputSound::close() {
    if (!file_) return;
    const int rc = sf_close(file_.release());
    if (rc != 0) throw CliError(about(name_, "cannot complete the file: " + std::string(sf_error_number(rc))));
}

}  // namespace pelora_cli
