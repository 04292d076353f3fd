// Google Benchmark cases for the stream: the same speech in one channel and
// in two, at 44.1 kHz, so that the cost of the second channel shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "pelora/speed_stream.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kSeconds = 10;

// The bundled 22,050 Hz recording at twice the rate (linear interpolation),
// or a synthetic speech-like signal when it cannot be read.
const std::vector<std::int32_t>& speech() {
    static const std::vector<std::int32_t> s = [] {
        std::ifstream in(PELORA_SPEECH_SAMPLE, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 44 + 4 * 1470) return reference::speechLike(kRate * kSeconds, 42, kRate);
        const auto half = support::decode(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()));
        std::vector<std::int32_t> full;
        while (full.size() < kRate * kSeconds) {
            for (std::size_t i = 0; i + 1 < half.size() && full.size() < kRate * kSeconds; ++i) {
                full.push_back(half[i]);
                full.push_back((half[i] + half[i + 1]) / 2);
            }
        }
        return full;
    }();
    return s;
}

// Two channels of one recording: equal (the search then sees exactly the
// mono signal, so only the second channel's own cost is added), or as a
// microphone pair hears it, the right a little later and quieter.
const std::vector<std::int32_t>& stereoSpeech(bool pair) {
    static const auto make = [](bool delayed) {
        const auto& left = speech();
        std::vector<std::int32_t> right = left;
        if (delayed) {
            for (std::size_t i = 0; i < left.size(); ++i) right[i] = i < 23 ? 0 : left[i - 23] * 3 / 4;
        }
        return support::interleave<std::int32_t>({left, right});
    };
    static const std::vector<std::int32_t> equal = make(false), delayed = make(true);
    return pair ? delayed : equal;
}

// Audio seconds converted per second, through writeSamples and readSamples
// in 4,096-frame chunks, as the tool drives the stream.
void BM_Stream(benchmark::State& state) {
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    const double ratio = static_cast<double>(state.range(1)) / 100.0;
    const auto& input = channels == 1 ? speech() : stereoSpeech(state.range(2) != 0);
    std::vector<std::int32_t> out(4096 * channels);
    for (auto _ : state) {
        pelora::SpeedStream stream(kRate, 2, ratio, channels);
        std::size_t produced = 0;
        for (std::size_t pos = 0; pos < input.size(); pos += out.size()) {
            stream.writeSamples(std::span(input).subspan(pos, std::min(out.size(), input.size() - pos)));
            while (const std::size_t n = stream.readSamples(out)) produced += n;
        }
        stream.finish();
        while (const std::size_t n = stream.readSamples(out)) produced += n;
        benchmark::DoNotOptimize(produced);
    }
    state.counters["audio s/s"] = benchmark::Counter(static_cast<double>(kSeconds * state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream)
    ->ArgNames({"channels", "ratio%", "pair"})
    ->Args({1, 200, 0})->Args({2, 200, 0})->Args({2, 200, 1})
    ->Args({1, 50, 0})->Args({2, 50, 0})->Args({2, 50, 1})
    ->Unit(benchmark::kMillisecond);

// Three-second clips at 22,050 Hz, 16-bit mono, each a new stream whose whole
// output is collected, as pelora.tempo converts a clip; on several threads at
// once (real time), the per-call cost that threads share shows as calls per
// second that grow less than the threads.
void BM_Clip(benchmark::State& state) {
    constexpr std::uint32_t kClipRate = 22050;
    static const std::vector<std::uint8_t> clip = [] {
        std::ifstream in(PELORA_SPEECH_SAMPLE, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t size = 2 * 3 * kClipRate;
        if (bytes.size() < 44 + size) {
            return support::encode(reference::speechLike(3 * kClipRate, 42, kClipRate));
        }
        return std::vector<std::uint8_t>(bytes.begin() + 44, bytes.begin() + 44 + static_cast<std::ptrdiff_t>(size));
    }();
    const double ratio = static_cast<double>(state.range(0)) / 100.0;
    for (auto _ : state) {
        pelora::SpeedStream stream(kClipRate, 2, ratio);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(static_cast<double>(clip.size()) / ratio * 1.02) + 4096);
        std::size_t produced = 0;
        stream.writeBytes(clip);
        produced += stream.readBytes(std::span(out).subspan(produced));
        stream.finish();
        while (!stream.done()) produced += stream.readBytes(std::span(out).subspan(produced));
        benchmark::DoNotOptimize(produced);
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Clip)->ArgName("ratio%")->Arg(90)->Arg(110)->ThreadRange(1, 16)->Threads(15)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
