// The fast forms of the pitch search must equal the plain form on every input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "amdf_kernels.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;
using namespace PeloraDotNet::native::detail;

namespace {

std::vector<KernelSet> availableSets() {
    std::vector<KernelSet> sets{KernelSet::Plain, KernelSet::Scalar};
    if (bestKernelSet() == KernelSet::Avx2) sets.push_back(KernelSet::Avx2);
    return sets;
}

struct NamedKernel {
    const char* name;
    MagnitudeSumKernel kernel;
    bool narrowOnly;
};

std::vector<NamedKernel> availableKernels() {
    std::vector<NamedKernel> k{{"scalar", magnitudeSumScalar, false}};
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (bestKernelSet() == KernelSet::Avx2) {
        k.push_back({"avx2 narrow", magnitudeSumAvx2Narrow, true});
        k.push_back({"avx2 wide", magnitudeSumAvx2Wide, false});
    }
#endif
    return k;
}

// Frames of many kinds and widths, 734 samples or more.
std::vector<std::vector<std::int32_t>> corpus() {
    std::mt19937 gen(99);
    std::vector<std::vector<std::int32_t>> frames;
    auto speech = reference::speechLike(22050, 3);
    for (std::size_t start = 0; start + 734 <= speech.size(); start += 1500) {
        frames.emplace_back(speech.begin() + static_cast<std::ptrdiff_t>(start),
                            speech.begin() + static_cast<std::ptrdiff_t>(start + 734));
    }
    frames.emplace_back(734, 0);
    {
        // Quiet speech: samples within 16 bits and differences within 15.
        std::vector<std::int32_t> quiet(speech.begin() + 3000, speech.begin() + 3734);
        for (auto& q : quiet) q /= 4;
        frames.push_back(quiet);
    }
    frames.emplace_back(734, -32768);
    for (const int period : {2, 100, 147, 300}) {
        std::vector<std::int32_t> sq(734);
        for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = (i % period) < static_cast<std::size_t>(period / 2) ? 32767 : -32768;
        frames.push_back(sq);
        for (auto& s : sq) s = s >= 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        frames.push_back(sq);
    }
    // Every width, and the spreads where 32-bit lane and block sums would wrap.
    for (const int bits : {8, 16, 24, 26, 27, 28, 29, 30, 32}) {
        const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
        std::uniform_int_distribution<std::int64_t> v(-hi - 1, hi);
        for (int round = 0; round < 6; ++round) {
            std::vector<std::int32_t> f(734);
            for (auto& s : f) s = static_cast<std::int32_t>(bits == 8 ? v(gen) * 256 : v(gen));
            frames.push_back(f);
        }
        auto wide = reference::speechLike(3000, static_cast<std::uint32_t>(bits), 22050.0,
                                          static_cast<double>(hi) / 20000.0, static_cast<double>(hi));
        frames.emplace_back(wide.begin() + 1000, wide.begin() + 1734);
    }
    // Few distinct values: many equal sums, where the tie rule decides.
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 6; ++round) {
        std::vector<std::int32_t> f(734);
        for (auto& s : f) s = coin(gen) ? 1 : -1;
        frames.push_back(f);
    }
    return frames;
}

TEST(Kernels, StopOnlyAboveTheLimitAndOtherwiseSumExactly) {
    std::mt19937 gen(4);
    const auto frames = corpus();
    for (const auto& k : availableKernels()) {
        for (const auto& f : frames) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            if (k.narrowOnly && !narrowEnough(std::int64_t{*hi} - *lo)) continue;
            for (int trial = 0; trial < 20; ++trial) {
                const auto length = static_cast<std::int32_t>(1 + gen() % 367);
                const std::int32_t lag = static_cast<std::int32_t>(gen() % (734 - length));
                const std::int64_t full = [&] {
                    std::int64_t s = 0;
                    for (std::int32_t j = 0; j < length; ++j) s += std::abs(std::int64_t{f[lag + j]} - f[j]);
                    return s;
                }();
                const std::int64_t limit = trial % 3 == 0 ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(gen() % (full + 2)) - 1;
                const std::int64_t got = k.kernel(f.data(), f.data() + lag, length, limit);
                if (full <= limit) {
                    ASSERT_EQ(got, full) << k.name;
                } else {
                    ASSERT_GT(got, limit) << k.name;
                }
            }
        }
    }
}

#if defined(PELORA_HAVE_AVX2_KERNELS)
TEST(Kernels, Packed16BitBlocksInAnyOrderSumExactly) {
    if (bestKernelSet() != KernelSet::Avx2) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 gen(12);
    for (const auto& f : corpus()) {
        const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
        if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
        const std::vector<std::int16_t> packed(f.begin(), f.end());
        for (int trial = 0; trial < 10; ++trial) {
            const auto length = static_cast<std::int32_t>(1 + gen() % 367);
            const auto lag = static_cast<std::int32_t>(gen() % (734 - length));
            std::vector<PairBlock> blocks;
            for (std::int32_t start = 0; start + 16 <= length;) {
                const std::int32_t count = std::min<std::int32_t>(16 * static_cast<std::int32_t>(1 + gen() % 4),
                                                                  (length - start) / 16 * 16);
                blocks.push_back({start, count});
                start += count;
            }
            std::shuffle(blocks.begin(), blocks.end(), gen);
            std::int64_t full = 0;
            for (std::int32_t j = 0; j < length; ++j) full += std::abs(std::int64_t{f[lag + j]} - f[j]);
            const std::int64_t limit = trial % 2 ? std::numeric_limits<std::int64_t>::max()
                                                 : static_cast<std::int64_t>(gen() % (full + 2)) - 1;
            auto check = [&](MagnitudeSumKernel16 kernel) {
                const std::int64_t got = kernel(packed.data(), packed.data() + lag, length, blocks.data(),
                                                static_cast<std::int32_t>(blocks.size()), limit);
                if (full <= limit) ASSERT_EQ(got, full); else ASSERT_GT(got, limit);
            };
            check(magnitudeSumAvx2Int16);
            if (std::int64_t{*hi} - *lo <= kMaxCloseSpread) check(magnitudeSumAvx2Int16Close);
        }
    }
}
#endif

TEST(Kernels, SearchEqualsThePlainFormForEveryHint) {
    std::mt19937 gen(8);
    const auto frames = corpus();
    for (const KernelSet set : availableSets()) {
        for (const auto& f : frames) {
            const std::int32_t expected = reference::amdfpitch(88, 367, 367, f.data());
            ASSERT_EQ(amdfpitch(88, 367, 367, f.data()), expected);
            for (const std::int32_t hint : {0, 88, 100, 147, 200, 300, 367, 400,
                                            static_cast<std::int32_t>(88 + gen() % 280)}) {
                ASSERT_EQ(amdfSearch(88, 367, 367, f.data(), hint, set), expected)
                    << "set " << static_cast<int>(set) << " hint " << hint;
            }
            // Other ranges and lengths, as other sample rates give.
            const auto length = static_cast<std::int32_t>(1 + gen() % 300);
            const auto pitmin = static_cast<std::int32_t>(1 + gen() % 100);
            const auto pitmax = static_cast<std::int32_t>(pitmin + gen() % (733 - length - pitmin));
            ASSERT_EQ(amdfSearch(pitmin, pitmax, length, f.data(), pitmax, set),
                      reference::amdfpitch(pitmin, pitmax, length, f.data()));
        }
    }
}

}  // namespace
