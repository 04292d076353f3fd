/*
 * Drives ChangeWaveSpeed over whole blocks and checks which calls it refuses, how long its output
 * is and what bytes it holds. Most tests go through run(), which hands a block to the support code
 * and checks that the bytes past its room survive. Results are held against worked lengths or
 * against the plain loop in the reference code. Two helpers are also tested directly: blockRoom,
 * which sizes the output area, and nextPassThrough, whose carry links one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "cycle.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace PeloraDotNet::native;

namespace {

using support::format;
using Outcome = support::BlockCall;

// The driver over a copy of `input`; the bytes past its room must survive.
Outcome run(const std::vector<std::uint8_t>& input, double fRate, WAVEFORMATEX fmt = format()) {
    Outcome o = support::blockCall(input, fRate, fmt);
    // An expectation rather than an assertion, so the outcome is still returned and the caller's
    // own checks also report.
    EXPECT_TRUE(o.guardsKept) << fRate;
    return o;
}

const std::vector<double> kSpeedUps{1.05, 1.25, 1.5, 2.0, 3.0, 4.0};
const std::vector<double> kSlowDowns{0.5, 0.8, 0.9, 0.95};

TEST(Driver, RefusedRatesAndFormatsChangeNothing) {
    // 2,000 samples exceed one 734-sample frame, so at ratio 2 an accepted call would shorten the
    // block and show up below.
    const auto input = support::encode(reference::tone(2000));
    struct Refusal { double rate; WAVEFORMATEX fmt; const char* why; };
    const double inf = std::numeric_limits<double>::infinity();
    // The less obvious limits: 1 / 1e-310 is infinite in a double, and 1e-9 would ask for about
    // 10^9 times the input. A ratio 1e-9 away from 1 would pass through about 147 / 1e-9 = 1.47 x
    // 10^11 samples between changes, far beyond 2,147,483,647.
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
        // The room after the input must still hold its 0xEE filler, so a refusal writes nothing
        // there either.
        EXPECT_TRUE(std::all_of(o.block.begin() + static_cast<std::ptrdiff_t>(input.size()), o.block.end(),
                                [](std::uint8_t b) { return b == 0xEE; })) << r.why;
    }
    WAVEFORMATEX misaligned = format();
    misaligned.nBlockAlign = 4;
    EXPECT_EQ(run(input, 2.0, misaligned).result, 0);
    WAVEHDR h{};
    // A null format or header is answered with 0, like the other refusals.
    EXPECT_EQ(ChangeWaveSpeed(nullptr, &h, 2.0), 0);
    const WAVEFORMATEX f = format();
    EXPECT_EQ(ChangeWaveSpeed(&f, nullptr, 2.0), 0);
}

TEST(Driver, AcceptsRatesJustInsideTheLimits) {
    const auto input = support::encode(reference::tone(3000));
    // At 1e-6 from 1 the pass-through is about 147,000,000 samples, which fits in 32 bits. At
    // 0.001 the room is about 1,001 times 6,000 bytes.
    for (const double rate : {1.0 + 1e-6, 1.0 - 1e-6, 0.001}) {
        const Outcome o = run(input, rate);
        EXPECT_EQ(o.result, 1) << rate;
    }
}

TEST(ToneLengths, ForEachRatioFromTheDriverAndTheBlockCall) {
    const auto input = support::encode(reference::tone(5000));
    // Each length differs from 5,000 by whole 147-sample periods, 22,050 / 150. Ratio 2 removes 15
    // of them, 5,000 - 2,205 = 2,795, and ratio 0.5 adds 30, giving 9,410.
    const std::vector<std::pair<double, std::size_t>> expected{
        {0.5, 9410}, {0.8, 6176}, {1.25, 4118}, {1.5, 3530}, {2.0, 2795}, {3.0, 2060}, {4.0, 1766}};
    for (const auto& [rate, samples] : expected) {
        const Outcome o = run(input, rate);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.bytes.size(), samples * 2) << "driver, ratio " << rate;
        EXPECT_EQ(PeloraDotNet::FastConvertor().GetConverted(input, rate).size(), samples * 2)
            << "block call, ratio " << rate;
    }
}

TEST(BlockRoom, IsTheFactorTimesTheBytesOrNothing) {
    struct Case { double ratio; std::uint64_t bytes; std::optional<std::uint64_t> room; };
    const double inf = std::numeric_limits<double>::infinity();
    // The factor is 1 / ratio rounded up, plus 1: ratio 0.3 gives 4 + 1 = 5, so 10 bytes need 50.
    // Ratio -2 gives 0 + 1, while -1 gives 0 and so no room at all. A factor beyond 32 bits yields
    // UINT64_MAX even for 0 bytes, and so does a product that overflows.
    const std::vector<Case> cases{
        {4.0, 10, 20}, {2.0, 10, 20}, {1.25, 10, 20}, {1.0, 10, 20}, {0.8, 10, 30}, {0.5, 10, 30},
        {0.3, 10, 50}, {0.2, 10, 60}, {0.1, 10, 110}, {-2.0, 10, 10}, {inf, 10, 10}, {-inf, 10, 10},
        {0.0, 10, std::nullopt}, {-0.0, 10, std::nullopt}, {std::nan(""), 10, std::nullopt},
        {-1.0, 10, std::nullopt}, {-0.5, 10, std::nullopt},
        {0.00002, 44100, 2205044100}, {1.0 / 4294967294.0, 1, 4294967295},  // the largest 32-bit factor
        {1.0 / 4294967295.0, 0, UINT64_MAX}, {1e-300, 1, UINT64_MAX},       // factors beyond it
        {0.5, UINT64_MAX / 2, UINT64_MAX},                                 // a product beyond 64 bits
    };
    for (const Case& c : cases) EXPECT_EQ(blockRoom(c.ratio, c.bytes), c.room) << c.ratio << " " << c.bytes;
}

TEST(Driver, ShortInputsComeBackUnchanged) {
    // 1,000 bytes are 500 samples, less than one 734-sample frame. The driver leaves them alone
    // but still returns 1, unlike a refusal.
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
    // A lone byte is no whole sample, so the call succeeds with nothing left.
    const std::vector<std::uint8_t> one{0x42};
    const Outcome o = run(one, 2.0);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(o.bytes.empty());
    EXPECT_EQ(run({}, 2.0).result, 1);
}

TEST(Driver, OneFrameLosesOrGainsOnePeriod) {
    // 734 samples are exactly one frame, which leaves room for a single change whatever the ratio:
    // 734 - 147 = 587 when speeding up, 734 + 147 = 881 when slowing down.
    const auto frame = support::encode(reference::tone(734));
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

TEST(Driver, MatchesThePlainLoopOnEveryWidthAndRate) {
    std::mt19937 gen(11);
    const std::vector<double> rates{0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    for (const int width : {1, 2, 3, 4}) {
        // 250 is the lowest sample rate accepted; 249 is among the refusals above.
        for (const std::uint32_t sampleRate : {250u, 8000u, 22050u, 44100u}) {
            const double limit = width == 1 ? 32767.0 : std::ldexp(1.0, 8 * width - 1) - 1.0;
            const auto bytes = support::encode(reference::speechLike(9000 + gen() % 3000, gen(), sampleRate,
                                                            limit / 20000.0, limit), width);
            // The reference gets the decoded bytes rather than the generated samples, so both
            // sides start from the values that survived encoding at this width.
            const auto samples = support::decode(bytes, width);
            for (const double rate : rates) {
                const Outcome o = run(bytes, rate, format(static_cast<std::uint16_t>(8 * width), sampleRate));
                ASSERT_EQ(o.result, 1);
                ASSERT_EQ(o.bytes, support::encode(reference::convert(samples, sampleRate, rate), width))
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
    // The exact doubles matter. On paper ratio 3 gives 73.5, but this order of operations lands
    // just below it, which changes the sequence expected further down. Rearranging the formula
    // could hide that.
    ASSERT_EQ(exactFor(3.0, 147), 73.49999999999999);
    ASSERT_EQ(exactFor(1.5, 147), 293.99999999999994);
    struct Case { double exact; std::vector<std::int32_t> lengths; };
    // At 73.5 the first length is 74, half a sample too long, and the next is 73, so each pair
    // adds up to 147. Just below 73.5 the first length is 73 and the pairs run the other way
    // round.
    const std::vector<Case> cases{
        {73.5, {74, 73, 74, 73, 74, 73}},  // the first carry of exactly -0.5 is corrected
        {exactFor(3.0, 147), {73, 74, 73, 74, 73, 74}},
        {exactFor(1.5, 147), {294, 294, 294, 294, 294, 294}},
    };
    for (const auto& c : cases) {
        // One carry lives through the whole sequence; resetting it between calls would repeat the
        // first length.
        double carry = 0.0;
        std::vector<std::int32_t> got;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) got.push_back(detail::nextPassThrough(c.exact, carry));
        EXPECT_EQ(got, c.lengths) << c.exact;
        // An error held within half a sample cannot build up over a long block.
        EXPECT_LE(std::abs(carry), 0.5);
    }
}

}  // namespace
