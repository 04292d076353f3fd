// The fast forms of the pitch search must equal the plain form on every input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "amdf_kernels_simd128.hpp"
#include "amdf_search.hpp"
#include "crossfade.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"

using namespace PeloraDotNet::native;
using namespace PeloraDotNet::native::detail;

namespace {

std::vector<KernelSet> availableSets() {
    std::vector<KernelSet> sets{KernelSet::Plain, KernelSet::Scalar};
    if (bestKernelSet() == KernelSet::Avx2) sets.push_back(KernelSet::Avx2);
    if (bestKernelSet() == KernelSet::Simd128) sets.push_back(KernelSet::Simd128);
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
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    k.push_back({"simd128 narrow", magnitudeSumSimd128Narrow, true});
    k.push_back({"simd128 wide", magnitudeSumSimd128Wide, false});
#endif
    return k;
}

// The vector forms of the splits, byte sums and 16-bit kernels this build and
// processor run (the wasm build of these tests runs the SIMD128 ones in Node).
struct VectorForms {
    const char* name;
    void (*splitFrame)(const std::int32_t*, std::int32_t, std::int32_t, std::int32_t, std::int16_t*, std::uint8_t*,
                       std::uint8_t*);
    void (*splitWide)(const std::int32_t*, std::int32_t, std::int32_t, std::int32_t, std::uint8_t*, std::uint8_t*);
    void (*byteDistanceSums)(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t*);
    std::int32_t (*byteDistanceSum)(const std::uint8_t*, std::int32_t, std::int32_t);
    MagnitudeSumKernel16 int16;
    MagnitudeSumKernel16 int16Close;
};

std::vector<VectorForms> vectorForms() {
    std::vector<VectorForms> forms;
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (bestKernelSet() == KernelSet::Avx2) {
        forms.push_back({"avx2", splitFrameAvx2, splitWideAvx2, byteDistanceSumsAvx2, byteDistanceSumAvx2,
                         magnitudeSumAvx2Int16, magnitudeSumAvx2Int16Close});
    }
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    forms.push_back({"simd128", splitFrameSimd128, splitWideSimd128, byteDistanceSumsSimd128, byteDistanceSumSimd128,
                     magnitudeSumSimd128Int16, magnitudeSumSimd128Int16Close});
#endif
    return forms;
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
                const std::int64_t full = reference::magnitudeSum(f.data(), lag, length);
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

// The split puts every sample back together exactly, and both bounds stay at
// or below every lag's exact sum; with shift 0 (8-bit spreads) the sharp
// bound is the exact sum.
TEST(Kernels, SplitBoundsNeverExceedTheExactSum) {
    for (const auto& f : corpus()) {
        const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
        if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
        const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
        const auto samples = static_cast<std::int32_t>(f.size());
        std::vector<std::int16_t> packed(f.size());
        std::vector<std::uint8_t> coarse(f.size()), fine(f.size());
        splitFrameScalar(f.data(), samples, *lo, shift, packed.data(), coarse.data(), fine.data());
        for (std::int32_t i = 0; i < samples; ++i) {
            ASSERT_EQ((std::int32_t{coarse[i]} << shift | fine[i]) + *lo, f[i]);
            ASSERT_EQ(packed[i], f[i]);
        }
        std::vector<std::int32_t> coarseSums(280), fineSums(280);
        byteDistanceSumsScalar(coarse.data(), 88, 280, 367, coarseSums.data());
        byteDistanceSumsScalar(fine.data(), 88, 280, 367, fineSums.data());
        for (std::int32_t i = 0; i < 280; ++i) {
            const std::int64_t exact = reference::magnitudeSum(f.data(), 88 + i, 367);
            const std::int64_t sharp = (std::int64_t{coarseSums[i]} << shift) - fineSums[i];
            const std::int64_t quick = (std::int64_t{coarseSums[i]} << shift) - 367 * ((std::int64_t{1} << shift) - 1);
            ASSERT_LE(quick, sharp);
            ASSERT_LE(sharp, exact);
            if (shift == 0) {
                ASSERT_EQ(sharp, exact);
            }
        }
    }
}

// Frames of any width: the coarse byte and the fine part's top byte bound
// every lag's exact sum from below.
TEST(Kernels, WideSplitBoundsNeverExceedTheExactSum) {
    for (const auto& f : corpus()) {
        const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
        const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
        const std::int32_t fineShift = fineShiftFor(shift);
        std::vector<std::uint8_t> coarse(f.size()), fineTop(f.size());
        splitWideScalar(f.data(), static_cast<std::int32_t>(f.size()), *lo, shift, coarse.data(), fineTop.data());
        for (std::size_t i = 0; i < f.size(); ++i) {
            const std::int64_t above = std::int64_t{f[i]} - *lo;
            ASSERT_EQ(coarse[i], above >> shift);
            ASSERT_EQ(fineTop[i], (above & ((std::int64_t{1} << shift) - 1)) >> fineShift);
        }
        std::vector<std::int32_t> coarseSums(280), topSums(280);
        byteDistanceSumsScalar(coarse.data(), 88, 280, 367, coarseSums.data());
        byteDistanceSumsScalar(fineTop.data(), 88, 280, 367, topSums.data());
        for (std::int32_t i = 0; i < 280; ++i) {
            const std::int64_t exact = reference::magnitudeSum(f.data(), 88 + i, 367);
            const std::int64_t fineBound = (std::int64_t{topSums[i]} << fineShift) + 367 * ((std::int64_t{1} << fineShift) - 1);
            ASSERT_LE((std::int64_t{coarseSums[i]} << shift) - fineBound, exact);
        }
    }
}

TEST(Kernels, VectorSplitAndByteSumsEqualTheScalarForms) {
    if (vectorForms().empty()) GTEST_SKIP() << "no vector forms here";
    for (const VectorForms& v : vectorForms()) {
        SCOPED_TRACE(v.name);
        std::mt19937 gen(21);
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
            const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
            for (const std::int32_t samples : {0, 1, 31, 32, 33, 100, 734}) {
                std::vector<std::int16_t> p1(734), p2(734);
                std::vector<std::uint8_t> c1(734), c2(734), f1(734), f2(734);
                splitFrameScalar(f.data(), samples, *lo, shift, p1.data(), c1.data(), f1.data());
                v.splitFrame(f.data(), samples, *lo, shift, p2.data(), c2.data(), f2.data());
                ASSERT_EQ(p1, p2);
                ASSERT_EQ(c1, c2);
                ASSERT_EQ(f1, f2);
            }
        }
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
            for (const std::int32_t samples : {0, 1, 31, 32, 33, 100, 734}) {
                std::vector<std::uint8_t> c1(734), c2(734), t1(734), t2(734);
                splitWideScalar(f.data(), samples, *lo, shift, c1.data(), t1.data());
                v.splitWide(f.data(), samples, *lo, shift, c2.data(), t2.data());
                ASSERT_EQ(c1, c2);
                ASSERT_EQ(t1, t2);
            }
        }
        // Byte sums over every tail length, lag count and offset, on random,
        // on extreme (0/255) and on all-255 bytes (the largest partial sums:
        // past 2048 pairs the SIMD128 form widens its 16-bit sums more than once).
        std::vector<std::uint8_t> bytes(4096 + kBoundReadPast);
        for (int round = 0; round < 3; ++round) {
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(round == 0 ? gen() : round == 1 ? (gen() % 2) * 255 : 255);
            }
            for (const std::int32_t pairs : {0, 1, 15, 31, 32, 33, 64, 100, 367, 735, 1024, 2048, 3000}) {
                for (const std::int32_t pitmin : {0, 1, 88, 300}) {
                    for (const std::int32_t lagCount : {1, 7, 8, 9, 280}) {
                        std::vector<std::int32_t> want(lagCount), got(lagCount + kBoundLanes);
                        byteDistanceSumsScalar(bytes.data(), pitmin, lagCount, pairs, want.data());
                        v.byteDistanceSums(bytes.data(), pitmin, lagCount, pairs, got.data());
                        for (std::int32_t i = 0; i < lagCount; ++i) {
                            ASSERT_EQ(got[i], want[i]) << pairs << " pairs, lag " << pitmin + i;
                            ASSERT_EQ(v.byteDistanceSum(bytes.data(), pitmin + i, pairs), want[i]);
                        }
                    }
                }
            }
        }
    }
}

TEST(Kernels, Packed16BitBlocksInAnyOrderSumExactly) {
    if (vectorForms().empty()) GTEST_SKIP() << "no vector forms here";
    for (const VectorForms& v : vectorForms()) {
        SCOPED_TRACE(v.name);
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
                const std::int64_t full = reference::magnitudeSum(f.data(), lag, length);
                const std::int64_t limit = trial % 2 ? std::numeric_limits<std::int64_t>::max()
                                                     : static_cast<std::int64_t>(gen() % (full + 2)) - 1;
                auto check = [&](MagnitudeSumKernel16 kernel) {
                    const std::int64_t got = kernel(packed.data(), packed.data() + lag, length, blocks.data(),
                                                    static_cast<std::int32_t>(blocks.size()), limit);
                    if (full <= limit) ASSERT_EQ(got, full); else ASSERT_GT(got, limit);
                };
                check(v.int16);
                if (std::int64_t{*hi} - *lo <= kMaxCloseSpread) check(v.int16Close);
            }
        }
    }
}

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

namespace {

TEST(Kernels, VectorCrossfadeEqualsTheScalarForm) {
    std::vector<std::pair<const char*, void (*)(std::int32_t, const std::int32_t*, std::int32_t*)>> forms;
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (processorHasAvx2()) forms.emplace_back("avx2", olaAvx2);
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    forms.emplace_back("simd128", olaSimd128);
#endif
    if (forms.empty()) GTEST_SKIP() << "no vector forms here";
    std::mt19937 gen(5);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    for (std::int32_t tp = 1; tp <= 400; ++tp) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::int32_t> a(static_cast<std::size_t>(tp)), b(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = round == 2 ? (i % 2 ? INT32_MAX : INT32_MIN) : any(gen) >> (round * 16);
                b[i] = round == 2 ? (i % 3 ? INT32_MIN : INT32_MAX) : any(gen) >> (round * 16);
            }
            std::vector<std::int32_t> want = b;
            olaScalar(tp, a.data(), want.data());
            for (const auto& [name, form] : forms) {
                std::vector<std::int32_t> got = b;
                form(tp, a.data(), got.data());
                ASSERT_EQ(got, want) << name << ", tp " << tp;
            }
        }
    }
}

// Overlapping areas, which the block driver never passes, still fade one
// sample after another, as the plain loop does.
TEST(Kernels, CrossfadeOverOverlappingAreasFollowsThePlainLoop) {
    for (const std::ptrdiff_t offset : {-5, -1, 1, 3, 5}) {
        std::vector<std::int32_t> want(64), got(64);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = got[i] = static_cast<std::int32_t>(i * 1000) - 30000;
        reference::ola(40, want.data() + 10, want.data() + 10 + offset);
        ola(40, got.data() + 10, got.data() + 10 + offset);
        ASSERT_EQ(got, want) << "offset " << offset;
    }
}

}  // namespace
