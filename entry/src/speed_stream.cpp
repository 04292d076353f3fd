#include "pelora/speed_stream.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycle.hpp"
#include "listening_stages.hpp"
#include "pelora/pcm.hpp"
#include "time_map_recorder.hpp"

namespace pelora {
namespace {

namespace native = PeloraDotNet::native;

using native::detail::CycleEngine;
using native::detail::PitchRange;
using native::detail::Progress;
using native::detail::RateRefusal;
using native::detail::RateSetting;

// Bytes and floats are converted this many samples at a time, on the stack.
constexpr std::size_t kPieceSamples = 4096;
// Back pressure: the engine pauses once this many frames of output wait. A
// step writes at most one working frame more.
constexpr std::size_t kOutputBoundFrames = 16384;
// framesPerWrite: half the bound's output, leaving room for the working frame
// a step may add; no fewer frames than this (slowed down past 1/16), and no
// more than this (sped up past 128 times).
constexpr double kMinWriteFrames = 512;
constexpr double kMaxWriteFrames = 1 << 20;

// A FIFO of samples in one buffer: the consumed front is reclaimed when the
// buffer is more than half free, else the buffer doubles. Samples are read
// and written in place, so the engine moves them once each way.
class SampleQueue {
public:
    std::size_t size() const { return tail_ - head_; }
    // Room for n more samples at the end, counted as queued; the caller fills it.
    std::int32_t* extend(std::size_t n) {
        if (tail_ + n > capacity_) makeRoom(n);
        std::int32_t* const at = data_.get() + tail_;
        tail_ += n;
        return at;
    }
    void push(const std::int32_t* from, std::size_t n) { std::copy_n(from, n, extend(n)); }
    // The first n samples (n <= size()), taken off the queue; valid until the next extend.
    const std::int32_t* take(std::size_t n) {
        const std::int32_t* const at = data_.get() + head_;
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
        return at;
    }
    std::size_t pop(std::int32_t* to, std::size_t n) {
        n = std::min(n, size());
        std::copy_n(take(n), n, to);
        return n;
    }
    void clear() { head_ = tail_ = 0; }

private:
    void makeRoom(std::size_t n) {
        const std::size_t live = size();
        if (live + n <= capacity_ / 2) {
            std::copy_n(data_.get() + head_, live, data_.get());
        } else {
            const std::size_t capacity = std::max({2 * capacity_, live + n, std::size_t{4096}});
            std::unique_ptr<std::int32_t[]> larger(new std::int32_t[capacity]);
            std::copy_n(data_.get() + head_, live, larger.get());
            data_ = std::move(larger);
            capacity_ = capacity;
        }
        head_ = 0;
        tail_ = live;
    }

    std::unique_ptr<std::int32_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

// The engine's input: the queue, then the caller's samples of this write that
// are not queued yet. Those are read where the caller holds them while the
// queue is empty, and queued only when a read straddles the two or the
// engine stops before them, so most input is moved once, not twice. The
// engine counts frames; the queues hold interleaved samples.
struct QueueSource {
    SampleQueue& queue;
    std::size_t channels;
    const std::int32_t* rest = nullptr;
    std::size_t restSize = 0;

    std::size_t size() const { return queue.size() + restSize; }
    std::int64_t available() const { return static_cast<std::int64_t>(size() / channels); }
    // The first n samples in one run (n <= size()).
    const std::int32_t* front(std::size_t n) {
        if (queue.size() == 0 && n <= restSize) {
            const std::int32_t* const at = rest;
            rest += n;
            restSize -= n;
            prefetchRest(n);
            return at;
        }
        if (queue.size() < n) {
            const std::size_t moved = n - queue.size();
            queue.push(rest, moved);
            rest += moved;
            restSize -= moved;
        }
        return queue.take(n);
    }
    // The next read most likely takes about as many samples again from where
    // this one ends: fetching them now lets the search that comes first hide
    // their way from memory, as the caller's block was written on another core.
    void prefetchRest(std::size_t n) const {
        const auto* next = reinterpret_cast<const char*>(rest);
        const std::size_t bytes = sizeof(std::int32_t) * std::min(n, restSize);
        for (std::size_t byte = 0; byte < bytes; byte += 64) __builtin_prefetch(next + byte);
    }
    std::int32_t read(std::int32_t* to, std::int32_t n) {
        const std::size_t frames = std::min(static_cast<std::size_t>(n), size() / channels);
        std::copy_n(front(frames * channels), frames * channels, to);
        return static_cast<std::int32_t>(frames);
    }
    native::detail::SampleRun take(std::int32_t n) {
        const std::size_t frames = std::min(static_cast<std::size_t>(n), size() / channels);
        return {front(frames * channels), static_cast<std::int32_t>(frames)};
    }
    // What the engine left of the caller's samples waits in the queue.
    void keepRest() {
        queue.push(rest, restSize);
        rest += restSize;
        restSize = 0;
    }
};

struct QueueSink {
    SampleQueue& queue;
    std::size_t channels;
    bool write(const std::int32_t* from, std::int32_t n) {
        if (n > 0) queue.push(from, static_cast<std::size_t>(n) * channels);
        return true;
    }
    std::int32_t* extend(std::int32_t n) { return queue.extend(static_cast<std::size_t>(n) * channels); }
    bool full() const { return queue.size() >= kOutputBoundFrames * channels; }
};

// The engine's output through the levelling gain, under the same bound.
struct LevellingSink {
    SampleQueue& queue;
    std::size_t channels;
    detail::ListeningStages& stages;
    bool write(const std::int32_t* from, std::int32_t n) {
        if (n <= 0) return true;
        const auto levelled = stages.level(std::span(from, static_cast<std::size_t>(n) * channels));
        queue.push(levelled.data(), levelled.size());
        return true;
    }
    bool full() const { return queue.size() >= kOutputBoundFrames * channels; }
};

// The engine's input and output counted for the time map; only a stream
// that records one runs the engine through these.
template <class Source>
struct CountingSource {
    Source& source;
    detail::TimeMapRecorder& map;
    std::int64_t available() const { return source.available(); }
    std::int32_t read(std::int32_t* to, std::int32_t n) {
        const std::int32_t got = source.read(to, n);
        if (got > 0) map.engineIn += got;
        return got;
    }
    native::detail::SampleRun take(std::int32_t n) {
        const native::detail::SampleRun run = source.take(n);
        if (run.frames > 0) map.engineIn += run.frames;
        return run;
    }
};

template <class Sink>
struct CountingSink {
    Sink& sink;
    detail::TimeMapRecorder& map;
    std::int32_t frameLength;
    bool write(const std::int32_t* from, std::int32_t n) {
        if (n > 0) map.engineOut += n;
        return sink.write(from, n);
    }
    std::int32_t* extend(std::int32_t n)
        requires requires(Sink& s) { s.extend(n); }
    {
        map.engineOut += n;
        return sink.extend(n);
    }
    bool full() const { return sink.full(); }
    void splice(std::int32_t period, std::int32_t passThrough, bool speedUp) {
        map.splice(frameLength, period, passThrough, speedUp);
    }
};

std::string describe(double ratio) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", ratio);
    return text;
}

// The stream runs every ratio the driver runs, and passes through those that
// change nothing or lie within the engine's margin of 1.
RateSetting checkedRate(double ratio, const PitchRange& range) {
    const auto check = native::detail::rateSettingFor(ratio, range);
    const char* why = "";
    switch (check.refusal) {
        case RateRefusal::None: return check.setting;
        case RateRefusal::NoChange:
        case RateRefusal::TooCloseToOne: return RateSetting::passThrough();
        case RateRefusal::NotPositiveFinite: why = "a ratio must be a finite number above 0"; break;
        case RateRefusal::TooSmall: why = "it is too small (ceil(1 / ratio) + 1 must stay below 2^32)"; break;
    }
    throw Refused("ratio " + describe(ratio) + " is refused: " + why);
}

// x * kFloatScale, rounded to nearest (halves away from 0), held in int32.
std::int32_t fromFloat(float x) {
    const double scaled = std::round(static_cast<double>(x) * kFloatScale);
    if (scaled >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (scaled <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

}  // namespace

StreamFinished::StreamFinished() : std::logic_error("write after finish()"), Error(ErrorCode::Finished) {}
StreamFinished::~StreamFinished() = default;

struct SpeedStream::State {
    State(std::uint32_t rate, std::uint16_t width, std::uint16_t channelCount, const PitchRange& pitchRange,
          const RateSetting& setting, double ratioValue)
        : sampleRate(rate),
          bytesPerSample(width),
          channels(channelCount),
          ratio(ratioValue),
          range(pitchRange),
          engine(pitchRange, setting, channelCount),
          format{rate, 1, width, width, 0},
          listening(rate, channelCount, fullScaleOf(width), ratioValue) {}

    std::uint32_t sampleRate;
    std::uint16_t bytesPerSample;
    std::uint16_t channels;
    double ratio;
    PitchRange range;
    CycleEngine engine;
    native::waveFormat format;  // one channel: samples are coded one by one; dataSize is set per decode
    detail::ListeningStages listening;
    SampleQueue input;
    SampleQueue output;
    Progress progress = Progress::NeedInput;
    bool finished = false;
    // A sample split across writes, and an output sample split across reads.
    std::array<std::uint8_t, kMaxBytesPerSample> partialIn{};
    std::size_t partialInBytes = 0;
    std::array<std::uint8_t, kMaxBytesPerSample> partialOut{};
    std::size_t partialOutBytes = 0;
    std::size_t partialOutPos = 0;
    std::size_t outputPhase = 0;  // samples popped, modulo channels
    bool written = false;         // since the start or reset()
    std::unique_ptr<detail::TimeMapRecorder> map;  // only when asked for

    void startMap() {
        map = std::make_unique<detail::TimeMapRecorder>();
        listening.recordCuts(&map->cuts());
    }

    template <class Source, class Sink>
    Progress advance(Source& source, Sink& sink) {
        if (!map) return engine.advance(source, sink, finished);
        CountingSource<Source> counted{source, *map};
        CountingSink<Sink> countedSink{sink, *map, range.frameLength};
        return engine.advance(counted, countedSink, finished);
    }

    // Runs the engine on the queued input followed by `samples`, which are
    // queued as far as it does not take them.
    void run(const std::int32_t* samples = nullptr, std::size_t n = 0) {
        if (progress == Progress::Finished) return;
        QueueSource source{input, channels, samples, n};
        if (listening.levels()) {
            LevellingSink sink{output, channels, listening};
            progress = advance(source, sink);
        } else {
            QueueSink sink{output, channels};
            progress = advance(source, sink);
        }
        source.keepRest();
        if (progress == Progress::Finished) {
            input.clear();  // a trailing partial frame
            if (map) map->finish();
            if (listening.levels()) {
                const auto rest = listening.finishLevelling();
                output.push(rest.data(), rest.size());
            }
        }
    }

    // Converts more when the engine waits for room and nothing is left to read.
    void refill() {
        if (output.size() == 0 && progress == Progress::OutputFull) run();
    }

    void feed(const std::int32_t* samples, std::size_t n) {
        if (listening.shortensPauses()) {
            const auto kept = listening.shorten(std::span(samples, n));
            samples = kept.data();
            n = kept.size();
        }
        feedEngine(samples, n);
    }

    void feedEngine(const std::int32_t* samples, std::size_t n) {
        if (progress == Progress::OutputFull) {
            input.push(samples, n);
        } else {
            run(samples, n);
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

    // Clamps `samples` (the caller's scratch copy) in place, then writes them.
    void encode(std::int32_t* samples, std::size_t n, std::uint8_t* to) const {
        std::uint32_t cursor = 0;
        if (bytesPerSample < 4) {
            // Floats and int32 samples may lie beyond a narrower width: bytes hold
            // them at its limits instead of keeping their low bits. Samples decoded
            // from bytes (every exact path) lie within and are unchanged. 8-bit
            // samples are held at 16-bit scale.
            const auto most = static_cast<std::int32_t>(fullScaleOf(bytesPerSample) - 1);
            for (std::size_t i = 0; i < n; ++i) samples[i] = std::clamp(samples[i], -most - 1, most);
        }
        native::writewav(samples, static_cast<std::int32_t>(n), format, to, cursor);
    }

    void checkWritable() const {
        if (finished) throw StreamFinished();
    }
    void checkWholeSamplesIn() const {
        if (partialInBytes > 0) throw OutOfOrder("samples written while a byte write has left part of a sample");
    }
    void checkWholeFramesOut() const {
        if (outputPhase != 0 || partialOutPos != partialOutBytes) {
            throw OutOfOrder("samples read while a byte read has stopped inside a frame");
        }
    }

    std::size_t pop(std::int32_t* to, std::size_t n) {
        const std::size_t got = output.pop(to, n);
        outputPhase = (outputPhase + got) % channels;
        return got;
    }

    // Up to n samples off the output queue, as bytes at `to`; returns the
    // samples taken. 16-bit output goes from the queue to the bytes in one
    // pass; other widths through a scratch copy, which encode clamps in place.
    std::size_t popBytes(std::size_t n, std::uint8_t* to) {
        if (bytesPerSample == 2) {
            n = std::min(n, output.size());
            native::writeClamped16(output.take(n), n, to);
            outputPhase = (outputPhase + n) % channels;
            return n;
        }
        std::array<std::int32_t, kPieceSamples> samples;
        n = pop(samples.data(), std::min(n, kPieceSamples));
        encode(samples.data(), n, to);
        return n;
    }

    // Whole frames, up to n samples, handed to store(from, count, at) straight
    // from the queue, converting as it goes.
    template <class Store>
    std::size_t readFrames(std::size_t n, Store store) {
        checkWholeFramesOut();
        const std::size_t whole = n - n % channels;
        std::size_t stored = 0;
        while (stored < whole) {
            refill();
            const std::size_t got = std::min(output.size(), whole - stored);  // the queue holds whole frames
            if (got == 0) break;
            store(output.take(got), got, stored);
            stored += got;
        }
        refill();
        return stored;
    }
};

SpeedStream::SpeedStream(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio,
                         std::uint16_t channels) {
    checkFormat(sampleRate, bytesPerSample, channels);
    const PitchRange range = native::detail::pitchRangeFor(sampleRate).value();  // every checked rate has one
    const RateSetting setting = checkedRate(ratio, range);
    state_ = std::make_unique<State>(sampleRate, bytesPerSample, channels, range, setting, ratio);
}

SpeedStream::~SpeedStream() = default;
SpeedStream::SpeedStream(SpeedStream&&) noexcept = default;
SpeedStream& SpeedStream::operator=(SpeedStream&&) noexcept = default;

SpeedStream::State& SpeedStream::state() const {
    if (!state_) throw OutOfOrder("the stream was moved from");
    return *state_;
}

void SpeedStream::setRatio(double ratio) {
    State& s = state();
    s.engine.setRate(checkedRate(ratio, s.range));
    s.ratio = ratio;
    s.listening.setRatio(ratio);
}

double SpeedStream::ratio() const { return state().ratio; }
std::uint32_t SpeedStream::sampleRate() const { return state().sampleRate; }
std::uint16_t SpeedStream::bytesPerSample() const { return state().bytesPerSample; }
std::uint16_t SpeedStream::channels() const { return state().channels; }
std::size_t SpeedStream::latency() const { return static_cast<std::size_t>(state().range.frameLength); }

void SpeedStream::writeSamples(std::span<const std::int32_t> samples) {
    State& s = state();
    s.checkWritable();
    s.checkWholeSamplesIn();
    s.listening.written(false);
    s.written = true;
    s.feed(samples.data(), samples.size());
}

void SpeedStream::writeFloats(std::span<const float> samples) {
    State& s = state();
    s.checkWritable();
    s.checkWholeSamplesIn();
    // All or nothing: a bad value is found before any is taken.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) {
            throw Refused("float sample " + std::to_string(i) + " is not a finite number");
        }
    }
    s.listening.written(true);
    s.written = true;
    std::array<std::int32_t, kPieceSamples> scaled;
    for (std::size_t pos = 0; pos < samples.size(); pos += kPieceSamples) {
        const std::size_t n = std::min(kPieceSamples, samples.size() - pos);
        std::transform(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                       samples.begin() + static_cast<std::ptrdiff_t>(pos + n), scaled.begin(), fromFloat);
        s.feed(scaled.data(), n);
    }
}

void SpeedStream::writeBytes(std::span<const std::uint8_t> bytes) {
    State& s = state();
    s.checkWritable();
    if (bytes.empty()) return;
    s.listening.written(false);
    s.written = true;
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
    State& s = state();
    if (s.finished) return;
    s.finished = true;
    s.partialInBytes = 0;  // whole samples only
    if (s.listening.shortensPauses()) {
        const auto rest = s.listening.finishShortening();
        s.input.push(rest.data(), rest.size());  // the run below takes it, as room allows
    }
    s.run();
}

void SpeedStream::reset() {
    State& s = state();
    s.engine.reset();
    s.listening.reset();
    s.input.clear();
    s.output.clear();
    s.progress = Progress::NeedInput;
    s.finished = false;
    s.partialInBytes = 0;
    s.partialOutBytes = 0;
    s.partialOutPos = 0;
    s.outputPhase = 0;
    s.written = false;
    if (s.map) s.startMap();
}

void SpeedStream::enableTimeMap() {
    State& s = state();
    if (s.written) throw OutOfOrder("the time map is asked for before the first write");
    if (!s.map) s.startMap();
}

bool SpeedStream::timeMapEnabled() const { return state().map != nullptr; }

std::vector<TimePoint> SpeedStream::takeTimeMap() {
    State& s = state();
    if (!s.map) throw OutOfOrder("no time map was asked for (enableTimeMap)");
    return s.map->take();
}

void SpeedStream::setPauseTrim(const std::optional<PauseTrim>& trim) { state().listening.setPauseTrim(trim); }
void SpeedStream::setLevelling(const std::optional<Levelling>& levelling) {
    state().listening.setLevelling(levelling);
}
std::optional<PauseTrim> SpeedStream::pauseTrim() const { return state().listening.pauseTrim(); }
std::optional<Levelling> SpeedStream::levelling() const { return state().listening.levelling(); }
std::int64_t SpeedStream::framesTrimmed() const { return state().listening.framesCut(); }

std::size_t SpeedStream::availableSamples() const { return state().output.size(); }

std::size_t SpeedStream::framesPerWrite() const {
    const double frames = static_cast<double>(kOutputBoundFrames / 2) * state().ratio;
    return static_cast<std::size_t>(std::clamp(frames, kMinWriteFrames, kMaxWriteFrames));
}

std::size_t SpeedStream::readSamples(std::span<std::int32_t> out) {
    return state().readFrames(out.size(), [&](const std::int32_t* from, std::size_t n, std::size_t at) {
        std::copy_n(from, n, out.data() + at);
    });
}

std::size_t SpeedStream::readFloats(std::span<float> out) {
    return state().readFrames(out.size(), [&](const std::int32_t* from, std::size_t n, std::size_t at) {
        std::transform(from, from + n, out.data() + at,
                       [](std::int32_t v) { return static_cast<float>(static_cast<double>(v) / kFloatScale); });
    });
}

std::size_t SpeedStream::readBytes(std::span<std::uint8_t> out) {
    State& s = state();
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
    for (;;) {
        s.refill();
        if (stored + width > out.size() || s.output.size() == 0) break;
        stored += width * s.popBytes((out.size() - stored) / width, out.data() + stored);
    }
    if (stored < out.size() && s.output.size() > 0) {
        // Room for part of a sample: encode it whole and hand out its first bytes.
        s.popBytes(1, s.partialOut.data());
        s.partialOutBytes = width;
        s.partialOutPos = 0;
        drainPartial();
        s.refill();
    }
    return stored;
}

bool SpeedStream::done() const {
    const State& s = state();
    return s.finished && s.progress == Progress::Finished && s.output.size() == 0 &&
           s.partialOutPos == s.partialOutBytes;
}

}  // namespace pelora
