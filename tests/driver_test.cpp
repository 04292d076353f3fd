#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "cycle.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;

namespace {

WAVEFORMATEX format(std::uint16_t bits = 16, std::uint32_t rate = 22050, std::uint16_t channels = 1) {
    const auto align = static_cast<std::uint16_t>(channels * (bits / 8));
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

struct Outcome {
    std::int32_t result;
    std::vector<std::uint8_t> bytes;  // dwBufferLength bytes after the call
    std::vector<std::uint8_t> block;  // the whole block after the call
};

// Runs the driver over a copy of `input` in a block with the room the driver
// may use, plus guard bytes that must survive.
Outcome run(const std::vector<std::uint8_t>& input, double fRate, WAVEFORMATEX fmt = format()) {
    const double stretch = 1.0 / fRate;
    const std::size_t factor =
        std::isfinite(stretch) && stretch > 0 && stretch < 1e6 ? static_cast<std::size_t>(std::ceil(stretch)) + 1 : 2;
    std::vector<std::uint8_t> block(input.size() * factor + 64, 0xEE);
    std::copy(input.begin(), input.end(), block.begin());
    WAVEHDR h{};
    h.lpData = block.data();
    h.dwBufferLength = static_cast<std::uint32_t>(input.size());
    const std::int32_t result = ChangeWaveSpeed(&fmt, &h, fRate);
    for (std::size_t i = input.size() * factor; i < block.size(); ++i) EXPECT_EQ(block[i], 0xEE);
    return {result, std::vector<std::uint8_t>(block.begin(), block.begin() + h.dwBufferLength), block};
}

const std::vector<double> kSpeedUps{1.05, 1.25, 1.5, 2.0, 3.0, 4.0};
const std::vector<double> kSlowDowns{0.5, 0.8, 0.9, 0.95};

TEST(Driver, RefusedRatesAndFormatsChangeNothing) {
    const auto input = reference::toBytes16(reference::tone(2000));
    struct Refusal { double rate; WAVEFORMATEX fmt; const char* why; };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Refusal> refusals{
        {1.0, format(), "no change"}, {-1.0, format(), "negative"}, {-0.0, format(), "-0"},
        {0.0, format(), "+0"}, {inf, format(), "+inf"}, {-inf, format(), "-inf"},
        {std::nan(""), format(), "NaN"}, {1e-310, format(), "reciprocal overflows"},
        {1e-9, format(), "output area beyond 32 bits"},
        {1.0 + 1e-9, format(), "pass-through beyond int32"},
        {1.0 - 1e-9, format(), "pass-through beyond int32"},
        {2.0, format(16, 22050, 2), "two channels"}, {2.0, format(4), "4 bits"},
        {2.0, format(40), "5 bytes a sample"}, {2.0, format(16, 249), "249 samples per second"},
        {2.0, format(16, 0), "0 samples per second"},
    };
    for (const auto& r : refusals) {
        const Outcome o = run(input, r.rate, r.fmt);
        EXPECT_EQ(o.result, 0) << r.why;
        EXPECT_EQ(o.bytes, input) << r.why;
        EXPECT_TRUE(std::all_of(o.block.begin() + static_cast<std::ptrdiff_t>(input.size()), o.block.end(),
                                [](std::uint8_t b) { return b == 0xEE; })) << r.why;
    }
    WAVEFORMATEX misaligned = format();
    misaligned.nBlockAlign = 4;
    EXPECT_EQ(run(input, 2.0, misaligned).result, 0);
    WAVEHDR h{};
    EXPECT_EQ(ChangeWaveSpeed(nullptr, &h, 2.0), 0);
    const WAVEFORMATEX f = format();
    EXPECT_EQ(ChangeWaveSpeed(&f, nullptr, 2.0), 0);
}

TEST(Driver, AcceptsRatesJustInsideTheLimits) {
    const auto input = reference::toBytes16(reference::tone(3000));
    for (const double rate : {1.0 + 1e-6, 1.0 - 1e-6, 0.001}) {
        const Outcome o = run(input, rate);
        EXPECT_EQ(o.result, 1) << rate;
    }
}

TEST(Driver, ToneLengthsForEachRatio) {
    const auto input = reference::toBytes16(reference::tone(5000));
    const std::vector<std::pair<double, std::size_t>> expected{
        {0.5, 9410}, {0.8, 6176}, {1.25, 4118}, {1.5, 3530}, {2.0, 2795}, {3.0, 2060}, {4.0, 1766}};
    for (const auto& [rate, samples] : expected) {
        const Outcome o = run(input, rate);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.bytes.size(), samples * 2) << "ratio " << rate;
    }
}

TEST(Driver, ShortInputsComeBackUnchanged) {
    std::vector<std::uint8_t> input(1000);
    std::mt19937 gen(3);
    for (auto& b : input) b = static_cast<std::uint8_t>(gen());
    for (const double rate : {0.5, 0.8, 1.25, 2.0}) {
        EXPECT_EQ(run(input, rate).result, 1);
        EXPECT_EQ(run(input, rate).bytes, input);
        // A trailing odd byte is dropped, not counted against the samples.
        std::vector<std::uint8_t> odd = input;
        odd.push_back(0x5A);
        EXPECT_EQ(run(odd, rate).bytes, input);
    }
    const std::vector<std::uint8_t> one{0x42};
    const Outcome o = run(one, 2.0);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(o.bytes.empty());
    EXPECT_EQ(run({}, 2.0).result, 1);
}

TEST(Driver, OneFrameLosesOrGainsOnePeriod) {
    const auto frame = reference::toBytes16(reference::tone(734));
    ASSERT_EQ(frame.size(), 1468u);
    auto odd = frame;
    odd.push_back(0x00);
    for (const double rate : kSpeedUps) {
        EXPECT_EQ(run(frame, rate).bytes.size(), 587u * 2) << rate;
        EXPECT_EQ(run(odd, rate).bytes, run(frame, rate).bytes) << rate;
    }
    for (const double rate : kSlowDowns) {
        EXPECT_EQ(run(frame, rate).bytes.size(), 881u * 2) << rate;
        EXPECT_EQ(run(odd, rate).bytes, run(frame, rate).bytes) << rate;
    }
}

std::vector<std::uint8_t> encode(const std::vector<std::int32_t>& samples, int width) {
    std::vector<std::uint8_t> bytes(samples.size() * static_cast<std::size_t>(width));
    const waveFormat fmt{0, 1, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(width), 0};
    std::uint32_t fp = 0;
    writewav(samples.data(), static_cast<std::int32_t>(samples.size()), fmt, bytes.data(), fp);
    return bytes;
}

std::vector<std::int32_t> decode(std::vector<std::uint8_t> bytes, int width) {
    std::vector<std::int32_t> samples(bytes.size() / static_cast<std::size_t>(width));
    const waveFormat fmt{0, 1, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(width),
                         static_cast<std::uint32_t>(bytes.size())};
    WAVEHDR h{};
    h.lpData = bytes.data();
    std::uint32_t fp = 0;
    readwav(samples.data(), static_cast<std::int32_t>(samples.size()), fmt, &h, fp);
    return samples;
}

TEST(Driver, MatchesThePlainLoopOnEveryWidthAndRate) {
    std::mt19937 gen(11);
    const std::vector<double> rates{0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    for (const int width : {1, 2, 3, 4}) {
        for (const std::uint32_t sampleRate : {250u, 8000u, 22050u, 44100u}) {
            const double limit = width == 1 ? 32767.0 : std::ldexp(1.0, 8 * width - 1) - 1.0;
            const auto bytes = encode(reference::speechLike(9000 + gen() % 3000, gen(), sampleRate,
                                                            limit / 20000.0, limit), width);
            const auto samples = decode(bytes, width);
            for (const double rate : rates) {
                const Outcome o = run(bytes, rate, format(static_cast<std::uint16_t>(8 * width), sampleRate));
                ASSERT_EQ(o.result, 1);
                ASSERT_EQ(o.bytes, encode(reference::convert(samples, sampleRate, rate), width))
                    << width << " bytes a sample at " << sampleRate << " Hz, ratio " << rate;
            }
        }
    }
}

TEST(CarryRule, SequencesOfPassThroughLengths) {
    auto exactFor = [](double fRate, std::int32_t period) {
        const double stretch = 1.0 / fRate;
        return period * (stretch / (1.0 - stretch));
    };
    ASSERT_EQ(exactFor(3.0, 147), 73.49999999999999);
    ASSERT_EQ(exactFor(1.5, 147), 293.99999999999994);
    struct Case { double exact; std::vector<std::int32_t> lengths; };
    const std::vector<Case> cases{
        {73.5, {74, 73, 74, 73, 74, 73}},  // the first carry of exactly -0.5 is corrected
        {exactFor(3.0, 147), {73, 74, 73, 74, 73, 74}},
        {exactFor(1.5, 147), {294, 294, 294, 294, 294, 294}},
    };
    for (const auto& c : cases) {
        double carry = 0.0;
        std::vector<std::int32_t> got;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) got.push_back(detail::nextPassThrough(c.exact, carry));
        EXPECT_EQ(got, c.lengths) << c.exact;
        EXPECT_LE(std::abs(carry), 0.5);
    }
}

}  // namespace
