#include "pelora/speed_stream.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycle.hpp"
#include "pelora/pcm.hpp"

namespace PeloraDotNet {
namespace {

using native::detail::CycleEngine;
using native::detail::PitchRange;
using native::detail::RateSetting;

constexpr std::uint16_t kMaxBytesPerSample = 4;
// Input is handed to the engine in pieces of this many samples, so the queue
// of unconverted input stays near one frame whatever the caller writes at once.
constexpr std::size_t kPieceSamples = 4096;

// A FIFO of samples in one vector; the consumed front is reclaimed lazily.
class SampleQueue {
public:
    std::size_t size() const { return data_.size() - head_; }
    void push(const std::int32_t* from, std::size_t n) {
        if (head_ > 0 && head_ >= data_.size() / 2) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        data_.insert(data_.end(), from, from + n);
    }
    std::size_t pop(std::int32_t* to, std::size_t n) {
        n = std::min(n, size());
        std::copy_n(data_.data() + head_, n, to);
        head_ += n;
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        }
        return n;
    }

private:
    std::vector<std::int32_t> data_;
    std::size_t head_ = 0;
};

struct QueueSource {
    SampleQueue& queue;
    std::int64_t available() const { return static_cast<std::int64_t>(queue.size()); }
    std::int32_t read(std::int32_t* to, std::int32_t n) {
        return static_cast<std::int32_t>(queue.pop(to, static_cast<std::size_t>(n)));
    }
};

struct QueueSink {
    SampleQueue& queue;
    bool write(const std::int32_t* from, std::int32_t n) {
        if (n > 0) queue.push(from, static_cast<std::size_t>(n));
        return true;
    }
};

std::string describe(double ratio) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", ratio);
    return text;
}

RateSetting checkedRate(double ratio, const PitchRange& range) {
    if (const auto rate = native::detail::rateSettingFor(ratio, range)) return *rate;
    std::string why;
    if (ratio == 1.0) {
        why = "it changes nothing";
    } else if (!(ratio > 0.0) || !std::isfinite(ratio)) {
        why = "a ratio must be a finite number above 0";
    } else if (ratio < 1.0) {
        why = "it is too small (1 / ratio must be finite) or too close to 1";
    } else {
        why = "it is too close to 1 (a pass-through would exceed 2^31 samples)";
    }
    throw std::invalid_argument("pelora: ratio " + describe(ratio) + " is refused: " + why);
}

}  // namespace

struct SpeedStream::State {
    State(std::uint32_t rate, std::uint16_t width, const PitchRange& range, const RateSetting& setting,
          double ratioValue)
        : sampleRate(rate), bytesPerSample(width), ratio(ratioValue), range(range), engine(range, setting),
          format{rate, 1, width, width, 0} {}

    std::uint32_t sampleRate;
    std::uint16_t bytesPerSample;
    double ratio;
    PitchRange range;
    CycleEngine engine;
    native::waveFormat format;  // dataSize is set per decode
    SampleQueue input;
    SampleQueue output;
    bool finished = false;
    // A sample split across writes, and an output sample split across reads.
    std::array<std::uint8_t, kMaxBytesPerSample> partialIn{};
    std::size_t partialInBytes = 0;
    std::array<std::uint8_t, kMaxBytesPerSample> partialOut{};
    std::size_t partialOutBytes = 0;
    std::size_t partialOutPos = 0;

    void run(bool ended) {
        QueueSource source{input};
        QueueSink sink{output};
        engine.advance(source, sink, ended);
    }

    void feed(const std::int32_t* samples, std::size_t n) {
        while (n > 0) {
            const std::size_t piece = std::min(n, kPieceSamples);
            input.push(samples, piece);
            run(false);
            samples += piece;
            n -= piece;
        }
    }

    // Decodes whole samples from bytes with the block reader and feeds them.
    void decodeAndFeed(const std::uint8_t* bytes, std::size_t count) {
        std::array<std::int32_t, kPieceSamples> decoded;
        while (count >= bytesPerSample) {
            const std::size_t samples = std::min(count / bytesPerSample, kPieceSamples);
            native::WAVEHDR header{};
            header.lpData = const_cast<std::uint8_t*>(bytes);  // the reader only reads
            native::waveFormat fmt = format;
            fmt.dataSize = static_cast<std::uint32_t>(samples * bytesPerSample);
            std::uint32_t cursor = 0;
            native::readwav(decoded.data(), static_cast<std::int32_t>(samples), fmt, &header, cursor);
            feed(decoded.data(), samples);
            bytes += fmt.dataSize;
            count -= fmt.dataSize;
        }
    }

    void encode(const std::int32_t* samples, std::size_t n, std::uint8_t* to) const {
        std::uint32_t cursor = 0;
        native::writewav(samples, static_cast<std::int32_t>(n), format, to, cursor);
    }
};

SpeedStream::SpeedStream(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio) {
    if (bytesPerSample < 1 || bytesPerSample > kMaxBytesPerSample) {
        throw std::invalid_argument("pelora: " + std::to_string(bytesPerSample) +
                                    " bytes a sample is refused: it must be 1 to 4");
    }
    const auto range = native::detail::pitchRangeFor(sampleRate);
    if (!range) {
        throw std::invalid_argument("pelora: a sample rate of " + std::to_string(sampleRate) +
                                    " is refused: it must be at least 250 per second");
    }
    const RateSetting setting = checkedRate(ratio, *range);
    state_ = std::make_unique<State>(sampleRate, bytesPerSample, *range, setting, ratio);
}

SpeedStream::~SpeedStream() = default;
SpeedStream::SpeedStream(SpeedStream&&) noexcept = default;
SpeedStream& SpeedStream::operator=(SpeedStream&&) noexcept = default;

void SpeedStream::setRatio(double ratio) {
    state_->engine.setRate(checkedRate(ratio, state_->range));
    state_->ratio = ratio;
}

double SpeedStream::ratio() const { return state_->ratio; }
std::uint32_t SpeedStream::sampleRate() const { return state_->sampleRate; }
std::uint16_t SpeedStream::bytesPerSample() const { return state_->bytesPerSample; }

void SpeedStream::writeSamples(std::span<const std::int32_t> samples) {
    if (state_->finished) throw std::logic_error("pelora: write after finish()");
    state_->feed(samples.data(), samples.size());
}

void SpeedStream::writeBytes(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("pelora: write after finish()");
    if (bytes.empty()) return;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    if (s.partialInBytes > 0) {
        const std::size_t take = std::min(n, s.bytesPerSample - s.partialInBytes);
        std::memcpy(s.partialIn.data() + s.partialInBytes, p, take);
        s.partialInBytes += take;
        p += take;
        n -= take;
        if (s.partialInBytes < s.bytesPerSample) return;
        s.decodeAndFeed(s.partialIn.data(), s.bytesPerSample);
        s.partialInBytes = 0;
    }
    const std::size_t whole = n - n % s.bytesPerSample;
    s.decodeAndFeed(p, whole);
    s.partialInBytes = n - whole;
    if (s.partialInBytes > 0) std::memcpy(s.partialIn.data(), p + whole, s.partialInBytes);
}

void SpeedStream::finish() {
    State& s = *state_;
    if (s.finished) return;
    s.finished = true;
    s.partialInBytes = 0;  // whole samples only
    s.run(true);
}

std::size_t SpeedStream::availableSamples() const { return state_->output.size(); }

std::size_t SpeedStream::readSamples(std::span<std::int32_t> out) {
    return state_->output.pop(out.data(), out.size());
}

std::size_t SpeedStream::readBytes(std::span<std::uint8_t> out) {
    State& s = *state_;
    const std::size_t width = s.bytesPerSample;
    std::size_t stored = 0;
    auto drainPartial = [&] {
        const std::size_t take = std::min(out.size() - stored, s.partialOutBytes - s.partialOutPos);
        if (take == 0) return;
        std::memcpy(out.data() + stored, s.partialOut.data() + s.partialOutPos, take);
        s.partialOutPos += take;
        stored += take;
    };
    drainPartial();
    std::array<std::int32_t, kPieceSamples> samples;
    while (stored + width <= out.size() && s.output.size() > 0) {
        const std::size_t n = s.output.pop(samples.data(), std::min(kPieceSamples, (out.size() - stored) / width));
        s.encode(samples.data(), n, out.data() + stored);
        stored += n * width;
    }
    if (stored < out.size() && s.output.size() > 0) {
        // Room for part of a sample: encode it whole and hand out its first bytes.
        std::int32_t one = 0;
        s.output.pop(&one, 1);
        s.encode(&one, 1, s.partialOut.data());
        s.partialOutBytes = width;
        s.partialOutPos = 0;
        drainPartial();
    }
    return stored;
}

bool SpeedStream::done() const {
    const State& s = *state_;
    return s.finished && s.output.size() == 0 && s.partialOutPos == s.partialOutBytes;
}

}  // namespace PeloraDotNet
