// The crossfade ola: worked values, the rounding of its step, the extremes,
// and every vector form held equal to the one-sample-at-a-time form.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "crossfade.hpp"
#include "kernel_sets.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;
using namespace PeloraDotNet::native::detail;

namespace {

// One worked fade of length tp. The second area, is2, is also where the result is written, so
// expected describes that area after the call.
struct FadeCase {
    std::int32_t tp;
    std::vector<std::int32_t> is1;
    std::vector<std::int32_t> is2;
    std::vector<std::int32_t> expected;
};

TEST(Crossfade, Table) {
    // Sample i is is1 weighted by (tp - i) / tp plus is2 weighted by i / tp, cut toward zero. With
    // tp 3, 10 fades to 0 as 10, 6.67, 3.33, giving 10, 6, 3, and -10 mirrors it. Sample 0 is
    // wholly is1, which is why a fade of length 1 gives 7.
    const std::vector<FadeCase> cases{
        {4, {100, 100, 100, 100}, {0, 0, 0, 0}, {100, 75, 50, 25}},
        {4, {0, 0, 0, 0}, {100, 100, 100, 100}, {0, 25, 50, 75}},
        {3, {10, 10, 10}, {0, 0, 0}, {10, 6, 3}},
        {3, {-10, -10, -10}, {0, 0, 0}, {-10, -6, -3}},
        {1, {7}, {3}, {7}},
        {0, {5, 5}, {1, 2}, {1, 2}},  // a length of 0 or below changes nothing
        {-2, {5, 5}, {1, 2}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> out = c.is2;
        ola(c.tp, c.is1.data(), out.data());
        EXPECT_EQ(out, c.expected) << "tp " << c.tp;
    }
}

TEST(Crossfade, EqualRunsDipWhereTheStepRounds) {
    // Exact arithmetic would keep 12000 throughout. The five dips to 11999 are part of the
    // expected output, so a kernel that rounds its step differently fails here even if its result
    // is closer to exact.
    const std::vector<std::int32_t> a(147, 12000);
    std::vector<std::int32_t> b(147, 12000);
    ola(147, a.data(), b.data());
    for (std::size_t i = 0; i < b.size(); ++i) {
        const bool dips = i == 2 || i == 6 || i == 7 || i == 17 || i == 36;
        EXPECT_EQ(b[i], dips ? 11999 : 12000) << "index " << i;
    }
}

TEST(Crossfade, ExtremeValuesStayInRange) {
    // The two ends lie 2^32 - 1 apart, a difference that does not fit in 32 bits.
    const std::vector<std::int32_t> a(367, INT32_MIN);
    std::vector<std::int32_t> b(367, INT32_MAX);
    std::vector<std::int32_t> expected = b;
    reference::ola(367, a.data(), expected.data());
    ola(367, a.data(), b.data());
    EXPECT_EQ(b, expected);
}

// Every kernel set's crossfade, as the one dispatch point hands it out.
TEST(Crossfade, EveryKernelSetsFormEqualsTheScalarForm) {
    std::vector<std::pair<KernelSet, CrossfadeKernel>> forms;
    for (const KernelSet set :
         {KernelSet::Plain, KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512, KernelSet::Simd128}) {
        if (runs(set)) forms.emplace_back(set, kernelsOf(set).crossfade);
    }
    // A single form could be the scalar one compared with itself, so at least two are required.
    ASSERT_GE(forms.size(), 2u);
    std::mt19937 gen(5);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    // Running through each length up to 400 leaves every possible remainder after groups of 4, 8
    // or 16 samples, where a vector form has to finish its tail.
    for (std::int32_t tp = 1; tp <= 400; ++tp) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::int32_t> a(static_cast<std::size_t>(tp)), b(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                // Round 0 draws from the full 32-bit range, round 1 shifts that down to
                // -32768..32767, and round 2 uses only the extremes. The conditional also keeps
                // round 2 from reaching a shift by 32, which is undefined for a 32-bit value.
                a[i] = round == 2 ? (i % 2 ? INT32_MAX : INT32_MIN) : any(gen) >> (round * 16);
                // A pattern of three against the pattern of two above brings all four pairings of
                // the extremes within the first four samples.
                b[i] = round == 2 ? (i % 3 ? INT32_MIN : INT32_MAX) : any(gen) >> (round * 16);
            }
            std::vector<std::int32_t> want = b;
            olaScalar(tp, a.data(), want.data());
            for (const auto& [name, form] : forms) {
                std::vector<std::int32_t> got = b;
                form(tp, a.data(), got.data());
                ASSERT_EQ(got, want) << "set " << static_cast<int>(name) << ", tp " << tp;
            }
        }
    }
}

// Overlapping areas, which the block driver never passes, still fade one
// sample after another, as the plain loop does.
TEST(Crossfade, OverOverlappingAreasFollowsThePlainLoop) {
    // With a positive offset, a written sample is read again later as input: at offset 1, result 0
    // becomes is1[1]. A form that loads a group before storing any of it would give other values.
    for (const std::ptrdiff_t offset : {-5, -1, 1, 3, 5}) {
        std::vector<std::int32_t> want(64), got(64);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = got[i] = static_cast<std::int32_t>(i * 1000) - 30000;
        reference::ola(40, want.data() + 10, want.data() + 10 + offset);
        ola(40, got.data() + 10, got.data() + 10 + offset);
        ASSERT_EQ(got, want) << "offset " << offset;
    }
}

}  // namespace
