#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "amdf_search.hpp"
#include "kernel_sets.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;
using detail::KernelSet;
using detail::runs;

namespace {

std::vector<std::int32_t> squareWave(std::size_t n, int period, std::int32_t level) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % period) < static_cast<std::size_t>(period / 2) ? level : -level;
    return v;
}

struct FrameCase {
    const char* name;
    std::vector<std::int32_t> frame;
    std::int32_t amdf;
    std::int32_t cov;
};

TEST(Estimators, DriverArgumentsOnKnownFrames) {
    const std::vector<FrameCase> cases{
        {"silence", std::vector<std::int32_t>(734, 0), 88, 88},
        {"constant", std::vector<std::int32_t>(734, 500), 88, 367},
        {"square wave of period 100", squareWave(734, 100, 1000), 100, 300},
        {"150 Hz tone", reference::tone(734, 10000.0), 147, 294},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(amdfpitch(88, 367, 367, c.frame.data()), c.amdf) << c.name;
        EXPECT_EQ(covpitch(88, 367, 367, c.frame.data()), c.cov) << c.name;
    }
}

TEST(Estimators, SmallArgumentTable) {
    const std::int32_t a[] = {3, -2, 0};
    EXPECT_EQ(amdfpitch(1, 2, 1, a), 2);  // sums 5 and 3
    EXPECT_EQ(covpitch(1, 2, 1, a), 1);   // -3, then 0/0: neither displaces the start
    const std::int32_t b[] = {1, -1, 1, 1};
    EXPECT_EQ(amdfpitch(1, 2, 2, b), 2);  // sums 4 and 2
    EXPECT_EQ(covpitch(1, 2, 2, b), 2);   // below 0, then exactly 0.0
    const std::int32_t c[] = {5, 1, 9, 4, 4, 4, 4, 4};
    EXPECT_EQ(amdfpitch(3, 2, 2, c), 3);  // pitmin above pitmax
    EXPECT_EQ(covpitch(3, 2, 2, c), 3);
    EXPECT_EQ(amdfpitch(2, 5, 0, nullptr), 2);  // length 0 reads nothing
    EXPECT_EQ(covpitch(2, 5, 0, nullptr), 2);
    EXPECT_EQ(amdfpitch(0, 3, 3, c), 0);  // lag 0 scores 0
}

TEST(Estimators, WideSamplesScoreIn64Bits) {
    // Full-scale 32-bit samples: one difference already leaves int32, and a
    // 32-bit sum would wrap and pick a wrong lag. The true period is 150.
    std::vector<std::int32_t> v(734);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 150) < 75 ? INT32_MAX : INT32_MIN;
    EXPECT_EQ(amdfpitch(88, 367, 367, v.data()), 150);
    EXPECT_EQ(amdfpitch(88, 367, 367, v.data()), reference::amdfpitch(88, 367, 367, v.data()));
    // 24-bit: sums pass 2^31 from a length of 129 on.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 200) < 100 ? 8388607 : -8388608;
    EXPECT_EQ(amdfpitch(88, 367, 367, v.data()), 200);
}

// The lag ranges of 22,050 Hz, 44.1, 48 and 96 kHz (periods of 1/250 s to
// 1/60 s, a frame of two longest periods), on speech with a hiss floor, quiet
// and full-scale speech, 24-bit speech, silence and a square wave: every
// kernel set finds the plain search's lag, from frames along each signal.
// Steps held for four samples from the frame's start, repeating with a little
// noise, make the bound from sums of four samples meet the exact sums (no
// sample of a group moves against the others), where only its exact slack
// keeps the winner.
TEST(Estimators, BoundedSearchEqualsPlainAtEveryRate) {
    std::mt19937 gen(44);
    for (const std::uint32_t rate : {22050u, 44100u, 48000u, 96000u}) {
        const auto pitmin = static_cast<std::int32_t>(rate / 250);
        const auto pitmax = static_cast<std::int32_t>(rate / 60);
        const std::int32_t frame = 2 * pitmax;
        const auto n = static_cast<std::size_t>(frame) * 12;
        std::vector<std::vector<std::int32_t>> signals;
        std::normal_distribution<double> hiss(0.0, 40.0);
        auto speech = reference::speechLike(n, rate, static_cast<double>(rate));
        for (auto& s : speech) s = std::clamp(s + static_cast<std::int32_t>(std::lround(hiss(gen))), -32768, 32767);
        signals.push_back(speech);
        signals.push_back(reference::speechLike(n, rate + 1, static_cast<double>(rate), 0.05));
        signals.push_back(reference::speechLike(n, rate + 2, static_cast<double>(rate), 40.0));
        signals.push_back(reference::speechLike(n, rate + 3, static_cast<double>(rate), 256.0, 8388607.0));
        signals.emplace_back(n, 0);
        for (const std::int32_t step : {1, 3, 40, 300}) {
            std::vector<std::int32_t> held(n);
            std::uniform_int_distribution<std::int32_t> level(-100, 100), wobble(-step, step);
            std::vector<std::int32_t> pattern(static_cast<std::size_t>((pitmin + pitmax) / 8));  // a period in range
            for (auto& p : pattern) p = level(gen) * 300;
            std::int32_t value = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 4 == 0) value = pattern[(i / 4) % pattern.size()] + wobble(gen);
                held[i] = value;
            }
            signals.push_back(held);
        }
        std::vector<std::int32_t> square(n);
        for (std::size_t i = 0; i < n; ++i) square[i] = (i / static_cast<std::size_t>(pitmin + 7)) % 2 ? 32767 : -32768;
        signals.push_back(square);
        for (const auto& s : signals) {
            for (std::size_t at = 0; at + static_cast<std::size_t>(frame) <= s.size(); at += static_cast<std::size_t>(frame) / 3) {
                const std::int32_t* f = s.data() + at;
                const std::int32_t want = reference::amdfpitch(pitmin, pitmax, pitmax, f);
                for (const KernelSet set : {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512, KernelSet::Simd128}) {
                    if (!runs(set)) continue;
                    ASSERT_EQ(detail::amdfSearch(pitmin, pitmax, pitmax, f, pitmin + static_cast<std::int32_t>(at % 97), set), want)
                        << rate << " Hz, kernel set " << static_cast<int>(set) << ", frame at " << at;
                }
            }
        }
    }
}

TEST(Estimators, MatchPlainFormsOnRandomFrames) {
    std::mt19937 gen(7);
    for (int round = 0; round < 200; ++round) {
        const int bits = std::vector<int>{8, 16, 24, 32}[static_cast<std::size_t>(round % 4)];
        const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
        std::uniform_int_distribution<std::int64_t> value(-hi - 1, hi);
        std::vector<std::int32_t> v(734);
        for (auto& s : v) s = static_cast<std::int32_t>(bits == 8 ? value(gen) * 256 : value(gen));
        ASSERT_EQ(amdfpitch(88, 367, 367, v.data()), reference::amdfpitch(88, 367, 367, v.data()));
        if (bits <= 16) {
            ASSERT_EQ(reference::amdfpitch<std::int32_t>(88, 367, 367, v.data()),
                      reference::amdfpitch(88, 367, 367, v.data()));
        }
    }
}

}  // namespace
