// The fast forms of the pitch search must equal the plain form on every input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "amdf_search.hpp"
#include "avx2/kernels.hpp"
#include "avx512/kernels.hpp"
#include "pelora/engine.hpp"
#include "reference.hpp"
#include "simd128/kernels.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)
#include "avx2/lanes.hpp"
#define PELORA_SEARCH_TARGET PELORA_AVX2
#include "amdf_bounded_search.hpp"
#include "avx2/search_kernels.hpp"
#endif

using namespace PeloraDotNet::native;
using namespace PeloraDotNet::native::detail;

namespace {

// The sets this build and processor can run, which the search tests go through. Asking runs()
// first keeps them from calling instructions the processor lacks.
std::vector<KernelSet> availableSets() {
    std::vector<KernelSet> sets;
    for (const KernelSet set :
         {KernelSet::Plain, KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512, KernelSet::Simd128}) {
        if (runs(set)) sets.push_back(set);
    }
    return sets;
}

struct NamedKernel {
    const char* name;
    MagnitudeSumKernel kernel;
    // Such a kernel is tried only on frames whose spread passes narrowEnough().
    bool narrowOnly;
};

// The scalar kernel is in the list on every build, so a test over this list has something to check
// even where there are no vector kernels.
std::vector<NamedKernel> availableKernels() {
    std::vector<NamedKernel> k{{"scalar", magnitudeSumScalar, false}};
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (runs(KernelSet::Avx2)) {
        k.push_back({"avx2 narrow", magnitudeSumAvx2Narrow, true});
        k.push_back({"avx2 wide", magnitudeSumAvx2Wide, false});
    }
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    // No runs() check here, unlike AVX2: being built in is enough.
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
    // The last argument is the stride, the distance in bytes between the rows of two phases in the
    // output.
    void (*splitQuads)(const std::int32_t*, std::int32_t, std::int32_t, std::int32_t, std::uint8_t*, std::int32_t);
    // Takes the base bytes, the lagged bytes at the first lag, the number of lags, the pairs in
    // each sum, and the sums. The tests leave kBoundLanes spare entries after the sums.
    void (*byteDistanceSums)(const std::uint8_t*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t*);
    // One lag at a time: the bytes, the lag and the number of pairs. It must agree with the
    // matching entry of byteDistanceSums.
    std::int32_t (*byteDistanceSum)(const std::uint8_t*, std::int32_t, std::int32_t);
    MagnitudeSumKernel16 int16;
    // The Close forms are held to the exact sum only where the frame's greatest sample less its
    // least is at most kMaxCloseSpread.
    MagnitudeSumKernel16 int16Close;
    MagnitudeSumsKernel16 sums16;
    MagnitudeSumsKernel16 sums16Close;
};

// Entries are filled by position, and several neighbouring members share a type, so swapping two
// of them would still compile and test the wrong function. The list can be empty, and the tests
// that use it then skip.
std::vector<VectorForms> vectorForms() {
    std::vector<VectorForms> forms;
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (runs(KernelSet::Avx2)) {
        forms.push_back({"avx2", splitFrameAvx2, splitWideAvx2, splitQuadsAvx2, byteDistanceSumsAvx2,
                         byteDistanceSumAvx2, magnitudeSumAvx2Int16, magnitudeSumAvx2Int16Close,
                         magnitudeSumsAvx2Int16, magnitudeSumsAvx2Int16Close});
    }
#endif
#if defined(PELORA_HAVE_AVX512_KERNELS)
    // The wide and quad splits have no AVX-512 forms.
    if (runs(KernelSet::Avx512)) {
        // This entry calls AVX2 functions too, so it needs them to run wherever the AVX-512 set
        // does.
        forms.push_back({"avx512", splitFrameAvx512, splitWideAvx2, splitQuadsAvx2, byteDistanceSumsAvx512,
                         byteDistanceSumAvx512, magnitudeSumAvx512Int16, magnitudeSumAvx512Int16Close,
                         magnitudeSumsAvx512Int16, magnitudeSumsAvx512Int16Close});
    }
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    forms.push_back({"simd128", splitFrameSimd128, splitWideSimd128, splitQuadsSimd128, byteDistanceSumsSimd128,
                     byteDistanceSumSimd128, magnitudeSumSimd128Int16, magnitudeSumSimd128Int16Close,
                     magnitudeSumsSimd128Int16, magnitudeSumsSimd128Int16Close});
#endif
    return forms;
}

// Frames of many kinds and widths, 734 samples or more.
std::vector<std::vector<std::int32_t>> corpus() {
    // The seed is fixed, so each call builds the same frames and a failure can be repeated.
    std::mt19937 gen(99);
    std::vector<std::vector<std::int32_t>> frames;
    auto speech = reference::speechLike(22050, 3);
    // 734 is twice 367, the longest lag at 22,050 Hz (22050 / 60): a sum of 367 pairs at lag 367
    // reads samples 0 to 733. From 22,050 samples this cuts 15 frames, the last starting at
    // 21,000.
    for (std::size_t start = 0; start + 734 <= speech.size(); start += 1500) {
        frames.emplace_back(speech.begin() + static_cast<std::ptrdiff_t>(start),
                            speech.begin() + static_cast<std::ptrdiff_t>(start + 734));
    }
    // Silence: every lag sums to 0, so the choice rests on the tie rule alone.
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
        // High for the first half of each period, rounded down: with period 147, 73 samples high
        // and 74 low. Lags that are multiples of the period sum to 0.
        for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = (i % period) < static_cast<std::size_t>(period / 2) ? 32767 : -32768;
        frames.push_back(sq);
        // The same wave across all 32 bits. Its two levels lie 4,294,967,295 apart, which does not
        // fit a signed 32-bit difference.
        for (auto& s : sq) s = s >= 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        frames.push_back(sq);
    }
    // Every width, and the spreads where 32-bit lane and block sums would wrap.
    for (const int bits : {8, 16, 24, 26, 27, 28, 29, 30, 32}) {
        // For 16 bits hi is 32767 and the draws run from -32768 to 32767. The 64-bit type keeps
        // -hi - 1 and the range itself from overflowing at 32 bits.
        const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
        std::uniform_int_distribution<std::int64_t> v(-hi - 1, hi);
        for (int round = 0; round < 6; ++round) {
            std::vector<std::int32_t> f(734);
            // 8-bit draws are scaled by 256, giving multiples of 256 from -32768 to 32512.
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
        // Each pair differs by 0 or 2, so a sum of 367 pairs is an even number from 0 to 734 and
        // many of the 280 lags from 88 to 367 come out equal.
        for (auto& s : f) s = coin(gen) ? 1 : -1;
        frames.push_back(f);
    }
    return frames;
}

// The contract of a limited kernel: a sum at or below the limit comes back exact, and a larger one
// may come back as any value above the limit. A search can therefore drop a lag early without
// mistaking a cut-off sum for a better one.
TEST(Kernels, StopOnlyAboveTheLimitAndOtherwiseSumExactly) {
    std::mt19937 gen(4);
    const auto frames = corpus();
    for (const auto& k : availableKernels()) {
        for (const auto& f : frames) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            // The spread is taken in 64 bits, since the 32-bit extremes would overflow an int.
            if (k.narrowOnly && !narrowEnough(std::int64_t{*hi} - *lo)) continue;
            for (int trial = 0; trial < 20; ++trial) {
                const auto length = static_cast<std::int32_t>(1 + gen() % 367);
                // Keeps lag + length at 733 or less, inside the frame. With length 367 the lag is
                // at most 366. Lag 0 can occur and sums to 0.
                const std::int32_t lag = static_cast<std::int32_t>(gen() % (734 - length));
                const std::int64_t full = reference::magnitudeSum(f.data(), lag, length);
                // Every third trial has no real limit. The others draw from -1 up to at most the
                // full sum, so they cover limits the sum passes as well as one it just meets. For
                // a full sum of 0 the limit is -1 or 0.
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

// The byte splits of the bounded search, as one table: the 16-bit form (the
// frame also packed to 16 bits, the fine part exact) and the wide form (the
// fine part's top byte, for any width). Each split gives the sample back to
// the precision of its fine byte, and both bounds stay at or below every
// lag's exact sum; with shift 0 (spreads within a byte) the sharp bound is the
// exact sum.
struct SplitForm {
    const char* name;
    // The test skips frames with samples outside 16 bits for such a form, since packing would
    // change them.
    bool sixteenBitOnly;
    // Splits f at `shift` into coarse and fine bytes; returns the fine bytes' shift.
    std::int32_t (*split)(const std::vector<std::int32_t>& f, std::int32_t lo, std::int32_t shift,
                          std::vector<std::uint8_t>& coarse, std::vector<std::uint8_t>& fine);
};

const SplitForm kSplitForms[] = {
    {"16-bit", true,
     [](const std::vector<std::int32_t>& f, std::int32_t lo, std::int32_t shift, std::vector<std::uint8_t>& coarse,
        std::vector<std::uint8_t>& fine) {
         // Packing must lose nothing, which holds because the test passes in only frames within 16
         // bits. The shift returned is 0 because the fine byte keeps every bit below the coarse
         // one.
         std::vector<std::int16_t> packed(f.size());
         splitFrameScalar(f.data(), static_cast<std::int32_t>(f.size()), lo, shift, packed.data(), coarse.data(),
                          fine.data());
         EXPECT_EQ(std::vector<std::int32_t>(packed.begin(), packed.end()), f);
         return std::int32_t{0};
     }},
    {"wide", false,
     [](const std::vector<std::int32_t>& f, std::int32_t lo, std::int32_t shift, std::vector<std::uint8_t>& coarse,
        std::vector<std::uint8_t>& fine) {
         splitWideScalar(f.data(), static_cast<std::int32_t>(f.size()), lo, shift, coarse.data(), fine.data());
         // The fine byte holds just the top of the remainder, so the caller must know how many low
         // bits were dropped in order to allow for them in the bound.
         return fineShiftFor(shift);
     }},
};

// Both bounds rest on one inequality: two samples differ by at least their coarse distance,
// shifted up, less the distance of their remainders. A bound above the exact sum would let a
// search throw away the winning lag, so the test covers every lag from 88 to 367.
TEST(Kernels, SplitsRebuildTheSamplesAndBoundEveryLagFromBelow) {
    constexpr std::int32_t kPitmin = 88, kLags = 280, kPairs = 367;
    for (const SplitForm& form : kSplitForms) {
        SCOPED_TRACE(form.name);
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            if (form.sixteenBitOnly && (*lo < INT16_MIN || *hi > INT16_MAX)) continue;
            // The shift comes from the frame's own spread, and samples are measured from its least
            // value, so what remains is non-negative and its coarse part can fit a byte.
            const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
            std::vector<std::uint8_t> coarse(f.size()), fine(f.size());
            const std::int32_t fineShift = form.split(f, *lo, shift, coarse, fine);
            for (std::size_t i = 0; i < f.size(); ++i) {
                const std::int64_t above = std::int64_t{f[i]} - *lo;
                ASSERT_LT(fine[i], std::int64_t{1} << (shift - fineShift));
                // At shift 8 with fineShift 0, a sample 33,768 above the least has coarse 131 and
                // fine 232, and 131 * 256 + 232 gives 33,768 back.
                ASSERT_EQ(above >> fineShift, (std::int64_t{coarse[i]} << (shift - fineShift)) + fine[i]);
            }
            std::vector<std::int32_t> coarseSums(kLags), fineSums(kLags);
            // Starting the lagged bytes at kPitmin makes entry i the sum for lag 88 + i. The last
            // lag, 367, reads up to byte 733, the end of the frame.
            byteDistanceSumsScalar(coarse.data(), coarse.data() + kPitmin, kLags, kPairs, coarseSums.data());
            byteDistanceSumsScalar(fine.data(), fine.data() + kPitmin, kLags, kPairs, fineSums.data());
            for (std::int32_t i = 0; i < kLags; ++i) {
                const std::int64_t exact = reference::magnitudeSum(f.data(), kPitmin + i, kPairs);
                const std::int64_t coarseBound = std::int64_t{coarseSums[i]} << shift;
                // Uses the coarse sums alone and allows each pair the largest remainder distance
                // there can be. At shift 8 that is 255 a pair, or 93,585 over 367 pairs.
                const std::int64_t quick = coarseBound - kPairs * ((std::int64_t{1} << shift) - 1);
                // Puts the measured fine distance in place of the worst case. What is still
                // allowed for is the low bits the fine byte dropped, up to (1 << fineShift) - 1 a
                // pair, which is nothing when fineShift is 0.
                const std::int64_t sharp = coarseBound - ((std::int64_t{fineSums[i]} << fineShift) +
                                                          kPairs * ((std::int64_t{1} << fineShift) - 1));
                // The sharp bound has to be at least as high, or computing the fine sums after the
                // coarse ones would gain nothing.
                ASSERT_LE(quick, sharp);
                ASSERT_LE(sharp, exact);
                // At shift 0 the coarse byte is the whole sample above the least, with no
                // remainder to allow for.
                if (shift == 0) {
                    ASSERT_EQ(sharp, exact);
                }
            }
        }
    }
}

// Quads by phase: each lag's quad distance sum, shifted and less the slack,
// stays at or below its exact sum, on every frame within 16 bits and at the
// lag ranges of 22,050 Hz and of 48 kHz (a 48 kHz frame is two 22,050 Hz
// frames here, so the corpus is read twice over).
TEST(Kernels, QuadsBoundEveryLagFromBelow) {
    struct Range {
        std::int32_t pitmin, pitmax, length;
    };
    // The ranges are the lags from rate / 250 to rate / 60: 88 to 367 at 22,050 Hz, 1 to 4 at 250
    // Hz, 192 to 800 at 48 kHz. The last uses 667 pairs, as 800 + 667 = 1467 still fits the 1468
    // samples of two joined frames.
    const Range ranges[] = {{88, 367, 367}, {1, 4, 4}, {192, 800, 667}};
    const auto frames = corpus();
    for (std::size_t n = 0; n + 1 < frames.size(); ++n) {
        std::vector<std::int32_t> f = frames[n];
        f.insert(f.end(), frames[n + 1].begin(), frames[n + 1].end());
        const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
        // Both halves must be within 16 bits, so one wide frame rules out the pair it is joined
        // into.
        if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
        const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
        for (const Range& r : ranges) {
            const std::int32_t samples = r.pitmax + r.length;
            // Each phase has a row of its own, with kBoundReadPast and kQuad bytes of room after
            // its quads.
            const std::int32_t stride = samples / kQuad + kBoundReadPast + kQuad;
            std::vector<std::uint8_t> quads(static_cast<std::size_t>(kQuad * stride), 0);
            splitQuadsScalar(f.data(), samples, *lo, shift, quads.data(), stride);
            // Pairs left over after the last whole group are not counted. Their distances cannot
            // be negative, so leaving them out can only lower the bound.
            const std::int32_t groups = r.length / kQuad;
            // A quad's sum needs kQuadShift more bits than a sample, so one step of its byte
            // stands for 1 << g.
            const std::int32_t g = shift + kQuadShift;
            for (std::int32_t k = r.pitmin; k <= r.pitmax; ++k) {
                std::int32_t sum = 0;
                // The remainder of the lag picks the row and the quotient the place in it: with
                // quads of four, lag 89 is row 1, byte 22, as 22 * 4 + 1 = 89. The base stays in
                // row 0.
                byteDistanceSumsScalar(quads.data(), quads.data() + (k % kQuad) * stride + k / kQuad, 1, groups, &sum);
                // The distance between two sums is at most the sum of the distances, so quads can
                // only underestimate. Rounding each quad down to a byte can overstate a group by
                // up to (1 << g) - 1, which is taken off once a group.
                const std::int64_t bound = (std::int64_t{sum} << g) - groups * ((std::int64_t{1} << g) - 1);
                ASSERT_LE(bound, reference::magnitudeSum(f.data(), k, r.length)) << "lag " << k << " frame " << n;
            }
        }
    }
}

// The scalar forms are the measure here, and the two tests above tie those to the exact sums. The
// vector forms have to match byte for byte, not merely give bounds that hold.
TEST(Kernels, VectorSplitAndByteSumsEqualTheScalarForms) {
    if (vectorForms().empty()) GTEST_SKIP() << "no vector forms here";
    for (const VectorForms& v : vectorForms()) {
        SCOPED_TRACE(v.name);
        std::mt19937 gen(21);
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
            const std::int32_t shift = coarseShiftFor(std::int64_t{*hi} - *lo);
            // The counts sit on and beside multiples of 16, 32 and 64, where a vector loop hands
            // over to its tail, and include an empty frame.
            for (const std::int32_t samples : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 734}) {
                std::vector<std::int16_t> p1(734), p2(734);
                std::vector<std::uint8_t> c1(734), c2(734), f1(734), f2(734);
                splitFrameScalar(f.data(), samples, *lo, shift, p1.data(), c1.data(), f1.data());
                v.splitFrame(f.data(), samples, *lo, shift, p2.data(), c2.data(), f2.data());
                // The whole buffers are compared, not just the first `samples` entries, so a
                // nonzero value written past the end shows as well.
                ASSERT_EQ(p1, p2);
                ASSERT_EQ(c1, c2);
                ASSERT_EQ(f1, f2);
            }
            for (const std::int32_t samples : {0, 3, 4, 5, 34, 35, 36, 39, 67, 100, 734}) {
                constexpr std::int32_t kStride = 734 / kQuad + 1;
                // The fill of 7 marks bytes that were not written: both forms must fill the same
                // places and leave the same ones alone.
                std::vector<std::uint8_t> q1(kQuad * kStride, 7), q2(kQuad * kStride, 7);
                splitQuadsScalar(f.data(), samples, *lo, shift, q1.data(), kStride);
                v.splitQuads(f.data(), samples, *lo, shift, q2.data(), kStride);
                ASSERT_EQ(q1, q2) << samples << " samples";
            }
        }
        // A second pass without the 16-bit filter, because the wide split takes samples of any
        // width.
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
        // past 2048 pairs the SIMD128 form widens its 16-bit sums more than once,
        // past 4096 the AVX-512 form's would overflow and it sums lag by lag).
        std::vector<std::uint8_t> bytes(4800 + kBoundReadPast);
        for (int round = 0; round < 3; ++round) {
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(round == 0 ? gen() : round == 1 ? (gen() % 2) * 255 : 255);
            }
            for (const std::int32_t pairs :
                 {0, 1, 15, 31, 32, 33, 63, 64, 65, 100, 128, 367, 512, 513, 735, 1024, 2048, 3000, 4096, 4100}) {
                // The furthest read is byte 300 + 279 + 4099 = 4678, inside the 4800 bytes that
                // come before the read-past room.
                for (const std::int32_t pitmin : {0, 1, 88, 300}) {
                    for (const std::int32_t lagCount : {1, 7, 8, 9, 15, 16, 17, 33, 280}) {
                        // The spare kBoundLanes entries give a vector form room to store whole
                        // vectors of sums. Whatever lands there is not compared.
                        std::vector<std::int32_t> want(lagCount), got(lagCount + kBoundLanes);
                        byteDistanceSumsScalar(bytes.data(), bytes.data() + pitmin, lagCount, pairs, want.data());
                        v.byteDistanceSums(bytes.data(), bytes.data() + pitmin, lagCount, pairs, got.data());
                        for (std::int32_t i = 0; i < lagCount; ++i) {
                            ASSERT_EQ(got[i], want[i]) << pairs << " pairs, lag " << pitmin + i;
                            // The single-lag form is checked against the same sums, so the two can
                            // stand in for each other.
                            ASSERT_EQ(v.byteDistanceSum(bytes.data(), pitmin + i, pairs), want[i]);
                        }
                        // The lagged bytes from another array (as the quads' phases are).
                        const std::uint8_t* other = bytes.data() + 4800 - pairs - lagCount - kBoundLanes;
                        // The lagged bytes need not follow from the base pointer. This start
                        // leaves lagCount + pairs bytes and kBoundLanes more before byte 4800.
                        byteDistanceSumsScalar(bytes.data(), other, lagCount, pairs, want.data());
                        v.byteDistanceSums(bytes.data(), other, lagCount, pairs, got.data());
                        for (std::int32_t i = 0; i < lagCount; ++i) ASSERT_EQ(got[i], want[i]) << pairs << " pairs";
                    }
                }
            }
        }
    }
}

#if defined(PELORA_HAVE_AVX2_KERNELS)
// The frame's range, for every tail length, from each form that finds it; the
// AVX-512 one packs the frame to 16 bits in the same pass.
TEST(Kernels, SampleRangeIsTheLeastAndGreatest) {
    struct RangeForm {
        const char* name;
        // Checked before the call, as the table also lists forms this processor may lack.
        bool runsHere;
        // Says whether `packed` is written. The AVX2 form takes the argument and ignores it.
        bool packs;
        bounded::SampleRange (*range)(const std::int32_t* is, std::int64_t samples, std::int16_t* packed);
    };
    const RangeForm forms[] = {
        {"avx2", runs(KernelSet::Avx2), false,
         [](const std::int32_t* is, std::int64_t samples, std::int16_t*) { return Avx2Kernels::sampleRange(is, samples); }},
        {"avx512", runs(KernelSet::Avx512), true,
         [](const std::int32_t* is, std::int64_t samples, std::int16_t* packed) {
             bounded::SampleRange r{};
             rangeAndPackAvx512(is, static_cast<std::int32_t>(samples), packed, &r.lo, &r.hi);
             return r;
         }},
    };
    for (const RangeForm& form : forms) {
        if (!form.runsHere) continue;
        SCOPED_TRACE(form.name);
        for (auto f : corpus()) {
            // Begins at 1, since the least and greatest of no samples do not exist.
            for (const std::int64_t samples : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 734}) {
                for (const std::int64_t at : {std::int64_t{0}, samples / 2, samples - 1}) {
                    // The extremes at the start, the middle and the very end in turn.
                    std::vector<std::int32_t> g = f;
                    g[static_cast<std::size_t>(at)] = std::numeric_limits<std::int32_t>::min();
                    // Mirrors the place of the least value, so each end holds each extreme in
                    // turn. Where both fall on one sample, as with 7 samples and at = 3, the
                    // greatest overwrites the least; the expected range is taken afterwards, so it
                    // still holds.
                    g[static_cast<std::size_t>(samples - 1 - at)] = std::numeric_limits<std::int32_t>::max();
                    // The unchanged frame is tried as well, where the extremes lie wherever the
                    // audio puts them.
                    for (const auto* frame : {&f, &g}) {
                        const auto [lo, hi] = std::minmax_element(frame->begin(), frame->begin() + samples);
                        std::vector<std::int16_t> packed(734, 7);
                        const bounded::SampleRange r = form.range(frame->data(), samples, packed.data());
                        ASSERT_EQ(r.lo, *lo) << samples << " samples";
                        ASSERT_EQ(r.hi, *hi) << samples << " samples";
                        if (!form.packs) continue;
                        for (std::int64_t i = 0; i < 734; ++i) {
                            // Samples wider than 16 bits are expected to keep their low 16 bits:
                            // the greatest 32-bit value packs to -1 and the least to 0. Past
                            // `samples` the 7 must still be there.
                            const auto want = i < samples ? static_cast<std::int16_t>((*frame)[static_cast<std::size_t>(i)])
                                                          : std::int16_t{7};
                            ASSERT_EQ(packed[static_cast<std::size_t>(i)], want) << samples << " samples, at " << i;
                        }
                    }
                }
            }
        }
    }
}
#endif

// The vector part of `length` pairs cut into blocks of 16 to 128 pairs, or
// (every other call) up to 512, often the whole of it, shuffled.
std::vector<PairBlock> shuffledBlocks(std::int32_t length, std::mt19937& gen) {
    // Blocks start at and span multiples of 16, do not overlap, and together cover length / 16 *
    // 16 pairs. For 367 pairs that is 352, and the last 15 are in no block, so a kernel has to add
    // them itself. Under 16 pairs the list is empty.
    std::vector<PairBlock> blocks;
    const std::uint32_t steps = gen() % 2 ? 8 : 32;
    for (std::int32_t start = 0; start + 16 <= length;) {
        // The second term keeps the last block inside the vector part: from 320 of 367 pairs, 47 /
        // 16 * 16 leaves at most 32.
        const std::int32_t count =
            std::min<std::int32_t>(16 * static_cast<std::int32_t>(1 + gen() % steps), (length - start) / 16 * 16);
        blocks.push_back({start, count});
        start += count;
    }
    std::shuffle(blocks.begin(), blocks.end(), gen);
    return blocks;
}

// The order of the blocks may change how soon a kernel stops, but not an exact result, nor which
// side of the limit it falls on.
TEST(Kernels, Packed16BitBlocksInAnyOrderSumExactly) {
    if (vectorForms().empty()) GTEST_SKIP() << "no vector forms here";
    for (const VectorForms& v : vectorForms()) {
        SCOPED_TRACE(v.name);
        std::mt19937 gen(12);
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            // The frame is narrowed to 16 bits just below, which would alter wider samples.
            if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
            const std::vector<std::int16_t> packed(f.begin(), f.end());
            for (int trial = 0; trial < 10; ++trial) {
                const auto length = static_cast<std::int32_t>(1 + gen() % 367);
                const auto lag = static_cast<std::int32_t>(gen() % (734 - length));
                const std::vector<PairBlock> blocks = shuffledBlocks(length, gen);
                const std::int64_t full = reference::magnitudeSum(f.data(), lag, length);
                const std::int64_t limit = trial % 2 ? std::numeric_limits<std::int64_t>::max()
                                                     : static_cast<std::int64_t>(gen() % (full + 2)) - 1;
                auto check = [&](MagnitudeSumKernel16 kernel) {
                    const std::int64_t got = kernel(packed.data(), packed.data() + lag, length, blocks.data(),
                                                    static_cast<std::int32_t>(blocks.size()), limit);
                    // ASSERT returns from this lambda, not from the test, so the checks after a
                    // failed one still run.
                    if (full <= limit) ASSERT_EQ(got, full); else ASSERT_GT(got, limit);
                };
                check(v.int16);
                // Beyond this spread the Close form is not asked for an exact sum.
                if (std::int64_t{*hi} - *lo <= kMaxCloseSpread) check(v.int16Close);
            }
        }
    }
}

// Up to four lags at once: each result exact, or above its own limit, for
// every count, mixed limits (none, below, at and above the sum) and block orders.
TEST(Kernels, Packed16BitLagsAtOnceSumEachExactly) {
    if (vectorForms().empty()) GTEST_SKIP() << "no vector forms here";
    for (const VectorForms& v : vectorForms()) {
        SCOPED_TRACE(v.name);
        std::mt19937 gen(31);
        for (const auto& f : corpus()) {
            const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
            if (*lo < INT16_MIN || *hi > INT16_MAX) continue;
            const std::vector<std::int16_t> packed(f.begin(), f.end());
            for (int trial = 0; trial < 12; ++trial) {
                const auto length = static_cast<std::int32_t>(1 + gen() % 367);
                const std::vector<PairBlock> blocks = shuffledBlocks(length, gen);
                // Runs through every count from 1 to kMaxLagsAtOnce in turn, so calls that are not
                // full are covered too.
                const auto count = static_cast<std::int32_t>(1 + trial % kMaxLagsAtOnce);
                const std::int16_t* lagged[kMaxLagsAtOnce];
                std::int64_t full[kMaxLagsAtOnce], limits[kMaxLagsAtOnce], got[kMaxLagsAtOnce];
                for (std::int32_t l = 0; l < count; ++l) {
                    const auto lag = static_cast<std::int32_t>(gen() % (734 - length));
                    lagged[l] = packed.data() + lag;
                    full[l] = reference::magnitudeSum(f.data(), lag, length);
                    // Adding l gives neighbouring lags different kinds of limit in one call, so a
                    // kernel that applied one lag's limit to another would be caught.
                    switch ((trial + l) % 4) {
                        case 0: limits[l] = std::numeric_limits<std::int64_t>::max(); break;
                        // A limit equal to the sum does not cut it off: the exact value is due.
                        case 1: limits[l] = full[l]; break;
                        // One below the sum is the tightest limit that is still passed. For a sum
                        // of 0 it is -1.
                        case 2: limits[l] = full[l] - 1; break;
                        default: limits[l] = static_cast<std::int64_t>(gen() % (full[l] + 2)) - 1; break;
                    }
                }
                auto check = [&](MagnitudeSumsKernel16 kernel) {
                    kernel(packed.data(), lagged, count, length, blocks.data(), static_cast<std::int32_t>(blocks.size()),
                           limits, got);
                    for (std::int32_t l = 0; l < count; ++l) {
                        if (full[l] <= limits[l]) ASSERT_EQ(got[l], full[l]) << "lag " << l << " of " << count;
                        else ASSERT_GT(got[l], limits[l]) << "lag " << l << " of " << count;
                    }
                };
                check(v.sums16);
                if (std::int64_t{*hi} - *lo <= kMaxCloseSpread) check(v.sums16Close);
            }
        }
    }
}

// The hint may change how the search goes but not its answer, whichever kernel set runs it.
TEST(Kernels, SearchEqualsThePlainFormForEveryHint) {
    std::mt19937 gen(8);
    const auto frames = corpus();
    for (const KernelSet set : availableSets()) {
        for (const auto& f : frames) {
            const std::int32_t expected = reference::amdfpitch(88, 367, 367, f.data());
            // The call without a hint or a set must agree as well.
            ASSERT_EQ(amdfpitch(88, 367, 367, f.data()), expected);
            // 0 and 400 lie outside the lags 88 to 367, so a hint out of range must do no harm
            // either.
            for (const std::int32_t hint : {0, 88, 100, 147, 200, 300, 367, 400,
                                            static_cast<std::int32_t>(88 + gen() % 280)}) {
                ASSERT_EQ(amdfSearch(88, 367, 367, f.data(), hint, set), expected)
                    << "set " << static_cast<int>(set) << " hint " << hint;
            }
            // Other ranges and lengths, as other sample rates give.
            const auto length = static_cast<std::int32_t>(1 + gen() % 300);
            const auto pitmin = static_cast<std::int32_t>(1 + gen() % 100);
            // Keeps pitmax + length at 732 or less. The divisor is at least 733 - 300 - 100 = 333,
            // so it cannot reach zero.
            const auto pitmax = static_cast<std::int32_t>(pitmin + gen() % (733 - length - pitmin));
            ASSERT_EQ(amdfSearch(pitmin, pitmax, length, f.data(), pitmax, set),
                      reference::amdfpitch(pitmin, pitmax, length, f.data()));
        }
    }
}

// At 44.1 and 48 kHz the bounded search takes the bounds from sums of four
// samples first, then byte sums for runs of lag groups only. Frames of one
// value (every lag sums to 0, so the smallest lag wins) return at once; one
// sample off that value must not: at pitmin it makes the next lag win.
TEST(Kernels, SearchEqualsThePlainFormAtWiderRanges) {
    for (const std::uint32_t rate : {44100u, 48000u}) {
        // Gives lags 176 to 735 at 44.1 kHz and 192 to 800 at 48 kHz. With as many pairs as the
        // longest lag, a frame needs 1470 or 1600 samples.
        const auto pitmin = static_cast<std::int32_t>(rate / 250);
        const auto pitmax = static_cast<std::int32_t>(rate / 60);
        const auto samples = static_cast<std::size_t>(2 * pitmax);
        std::vector<std::vector<std::int32_t>> frames;
        const auto speech = reference::speechLike(samples * 8, rate, static_cast<double>(rate));
        for (std::size_t at = 0; at + samples <= speech.size(); at += samples) {
            frames.emplace_back(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                speech.begin() + static_cast<std::ptrdiff_t>(at + samples));
        }
        for (const std::int32_t value : {0, 500, -32768, 8388607}) {
            std::vector<std::int32_t> flat(samples, value);
            frames.push_back(flat);
            // At 48 kHz, with value 500 and 250 at sample 192, lag 192 meets the odd sample twice
            // and sums to 500, while lag 193 meets it once and sums to 250. An odd first sample
            // adds the same to every lag, and an odd last one touches just the longest lag.
            for (const std::size_t off : {std::size_t{0}, static_cast<std::size_t>(pitmin), samples - 1}) {
                std::vector<std::int32_t> almost = flat;
                // Half of 0 would leave the frame flat, so 0 becomes 3 instead.
                almost[off] = value == 0 ? 3 : value / 2;
                frames.push_back(almost);
            }
        }
        for (const auto& f : frames) {
            const std::int32_t expected = reference::amdfpitch(pitmin, pitmax, pitmax, f.data());
            for (const KernelSet set : availableSets()) {
                // The hint is the longest lag, seldom the answer on these frames, since flat ones
                // settle on the smallest.
                ASSERT_EQ(amdfSearch(pitmin, pitmax, pitmax, f.data(), pitmax, set), expected)
                    << rate << " Hz, set " << static_cast<int>(set) << ", first sample " << f.front();
            }
        }
    }
}

}  // namespace

namespace {

// PELORA_KERNELS picks a set only where it runs; anything else leaves the fastest.
TEST(Kernels, ANamedSetRunsOnlyWhereTheProcessorHasIt) {
    struct Case {
        const char* name;
        bool known;
        KernelSet set;  // when known
    };
    // Names must match exactly: other capitals, a part of a name, an empty name and a null pointer
    // all count as unknown.
    const Case cases[] = {{"plain", true, KernelSet::Plain},     {"scalar", true, KernelSet::Scalar},
                          {"avx2", true, KernelSet::Avx2},       {"avx512", true, KernelSet::Avx512},
                          {"simd128", true, KernelSet::Simd128}, {"AVX2", false, {}},
                          {"", false, {}},                       {"avx", false, {}},
                          {nullptr, false, {}}};
    for (const Case& c : cases) {
        // A known name whose set cannot run here is treated like an unknown one: without AVX-512,
        // "avx512" gives the fastest set.
        const KernelSet want = c.known && runs(c.set) ? c.set : fastestKernelSet();
        EXPECT_EQ(kernelSetNamed(c.name), want) << (c.name ? c.name : "(none)");
    }
    EXPECT_TRUE(runs(fastestKernelSet()));
    // Plain has to be asked for by name; it is not what an unset or unknown name falls back to.
    EXPECT_NE(fastestKernelSet(), KernelSet::Plain);
}

}  // namespace
