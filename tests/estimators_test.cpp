#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;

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
