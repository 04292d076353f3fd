// Google Benchmark cases: the pitch search on speech frames, and whole
// conversions per second of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <iterator>
#include <vector>

#include "amdf_bounds.hpp"
#include "amdf_search.hpp"
#include "avx2/kernels.hpp"
#include "pelora/engine.hpp"
#include "pelora/fast_convertor.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace PeloraDotNet::native;

namespace {

constexpr std::uint32_t kRate = 22050;

// The bundled recording when it can be read (16-bit WAV, data after a
// 44-byte header), else a synthetic speech-like signal.
const std::vector<std::int32_t>& speech() {
    static const std::vector<std::int32_t> s = [] {
        std::ifstream in(PELORA_SPEECH_SAMPLE, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 44 + 2 * 734) return reference::speechLike(kRate * 20, 42);
        return support::decode(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()));
    }();
    return s;
}

// Frames at successive positions of the speech, each with the period found in
// the frame before it as the hint, as the converter sees them.
void searchFrames(benchmark::State& state, detail::KernelSet set) {
    const auto& s = speech();
    std::size_t pos = 0;
    std::int32_t hint = 0;
    for (auto _ : state) {
        if (pos + 734 > s.size()) pos = 0;
        hint = detail::amdfSearch(88, 367, 367, s.data() + pos, hint, set);
        benchmark::DoNotOptimize(hint);
        pos += 2u * static_cast<std::size_t>(hint);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AmdfPlain(benchmark::State& state) { searchFrames(state, detail::KernelSet::Plain); }
void BM_AmdfScalarPruned(benchmark::State& state) { searchFrames(state, detail::KernelSet::Scalar); }
void BM_AmdfBest(benchmark::State& state) { searchFrames(state, detail::bestKernelSet()); }
BENCHMARK(BM_AmdfPlain);
BENCHMARK(BM_AmdfScalarPruned);
BENCHMARK(BM_AmdfBest);

// The search at a sample rate's lag range (periods of 1/250 s to 1/60 s) on
// the speech brought to that rate (linear interpolation) with a hiss floor,
// each frame 4/3 of the period found after the last one, as the converter
// steps at a ratio of 4.
void searchAtRate(benchmark::State& state, detail::KernelSet set) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto pitmin = static_cast<std::int32_t>(rate / 250);
    const auto pitmax = static_cast<std::int32_t>(rate / 60);
    const auto& from = speech();
    const auto n = static_cast<std::size_t>(static_cast<double>(from.size() - 1) * rate / kRate);
    std::vector<std::int32_t> s(n);
    std::mt19937 gen(5);
    std::normal_distribution<double> hiss(0.0, 40.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double at = static_cast<double>(i) * kRate / rate;
        const auto j = static_cast<std::size_t>(at);
        const double x = from[j] + (at - static_cast<double>(j)) * (from[j + 1] - from[j]) + hiss(gen);
        s[i] = static_cast<std::int32_t>(std::clamp(std::lround(x), -32768l, 32767l));
    }
    std::size_t pos = 0;
    std::int32_t hint = pitmin;
    for (auto _ : state) {
        if (pos + 2u * static_cast<std::size_t>(pitmax) > s.size()) pos = 0;
        hint = detail::amdfSearch(pitmin, pitmax, pitmax, s.data() + pos, hint, set);
        benchmark::DoNotOptimize(hint);
        pos += 4u * static_cast<std::size_t>(hint) / 3u;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_AmdfBestAtRate(benchmark::State& state) { searchAtRate(state, detail::bestKernelSet()); }
BENCHMARK(BM_AmdfBestAtRate)->Arg(22050)->Arg(44100)->Arg(48000);

void BM_AmdfpitchNoHint(benchmark::State& state) {
    const auto& s = speech();
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + 734 > s.size()) pos = 0;
        benchmark::DoNotOptimize(amdfpitch(88, 367, 367, s.data() + pos));
        pos += 300;
    }
}
BENCHMARK(BM_AmdfpitchNoHint);

#if defined(PELORA_HAVE_AVX2_KERNELS)
// The byte bounds of all 280 lags of one frame, the search's largest part.
void BM_ByteBoundsAllLags(benchmark::State& state) {
    if (!detail::processorHasAvx2()) {
        state.SkipWithError("no AVX2 here");
        return;
    }
    std::vector<std::uint8_t> coarse(734 + detail::kBoundReadPast);
    for (std::size_t i = 0; i < 734; ++i) coarse[i] = static_cast<std::uint8_t>((speech()[4000 + i] + 32768) >> 8);
    std::vector<std::int32_t> sums(280 + detail::kBoundLanes);
    for (auto _ : state) {
        detail::byteDistanceSumsAvx2(coarse.data(), coarse.data() + 88, 280, 367, sums.data());
        benchmark::DoNotOptimize(sums.data());
    }
}
BENCHMARK(BM_ByteBoundsAllLags);
#endif

// Conversion speed in seconds of audio per second, for 10 s of speech.
void BM_Convert(benchmark::State& state) {
    const double ratio = static_cast<double>(state.range(0)) / 100.0;
    const auto bytes = support::encode(std::vector<std::int32_t>(speech().begin(), speech().begin() + kRate * 10));
    const PeloraDotNet::FastConvertor convertor;
    for (auto _ : state) benchmark::DoNotOptimize(convertor.GetConverted(bytes, ratio));
    state.counters["audio s/s"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert)->Arg(50)->Arg(80)->Arg(125)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
