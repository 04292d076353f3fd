#include "amdf_kernels.hpp"

#include "amdf_bounds.hpp"

#include <algorithm>
#include <limits>

#if defined(PELORA_HAVE_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace PeloraDotNet::native::detail {
namespace {

// Pairs summed between two looks at the limit: long enough to keep the check
// cheap, short enough to stop soon after a lag is out of the running.
constexpr std::int32_t kCheckEvery = 64;
constexpr std::int32_t kLanes = 8;

std::int64_t plainSum(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length) {
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < length; ++j) {
        const std::int64_t d = std::int64_t{lagged[j]} - ref[j];
        sum += d > 0 ? d : -d;
    }
    return sum;
}

}  // namespace

std::int64_t magnitudeSumScalar(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                std::int64_t limit) {
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < length; j += kCheckEvery) {
        const std::int32_t n = std::min(kCheckEvery, length - j);
        sum += plainSum(ref + j, lagged + j, n);
        if (sum > limit) return sum;
    }
    return sum;
}

bool narrowEnough(std::int64_t spread) {
    // A block's whole sum is added up in 32 bits, lanes and all.
    return spread * kCheckEvery <= std::numeric_limits<std::int32_t>::max();
}

#if defined(PELORA_HAVE_AVX2_KERNELS)

namespace {
__attribute__((target("avx2"))) inline std::int64_t laneTotal32(__m256i acc) {
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(u);
}

__attribute__((target("avx2"))) inline std::int64_t laneTotal64(__m256i acc) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}
}  // namespace

namespace {
// The block loop shared by the 32-bit-sample kernels; Lanes says how eight
// differences enter the accumulator and how it is totalled.
template <class Lanes>
__attribute__((target("avx2"), always_inline)) inline std::int64_t blockedSum32(const std::int32_t* ref,
                                                                              const std::int32_t* lagged,
                                                                              std::int32_t length,
                                                                              std::int64_t limit) {
    std::int64_t sum = 0;
    std::int32_t j = 0;
    const std::int32_t vectorEnd = length - length % kLanes;
    while (j < vectorEnd) {
        const std::int32_t blockEnd = std::min(vectorEnd, j + kCheckEvery);
        __m256i acc = _mm256_setzero_si256();
        for (; j < blockEnd; j += kLanes) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + j));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lagged + j));
            acc = Lanes::add(acc, a, b);
        }
        sum += Lanes::total(acc);
        if (sum > limit) return sum;
    }
    return sum + plainSum(ref + j, lagged + j, length - j);
}

// 32-bit lanes: b - a cannot overflow for samples that pass narrowEnough.
struct NarrowLanes {
    __attribute__((target("avx2"))) static __m256i add(__m256i acc, __m256i a, __m256i b) {
        return _mm256_add_epi32(acc, _mm256_abs_epi32(_mm256_sub_epi32(b, a)));
    }
    __attribute__((target("avx2"))) static std::int64_t total(__m256i acc) { return laneTotal32(acc); }
};

// 64-bit lanes: max - min is the exact distance read as unsigned 32 bits,
// since it is below 2^32, widened before it is added.
struct WideLanes {
    __attribute__((target("avx2"))) static __m256i add(__m256i acc, __m256i a, __m256i b) {
        const __m256i d = _mm256_sub_epi32(_mm256_max_epi32(a, b), _mm256_min_epi32(a, b));
        acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(d)));
        return _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(d, 1)));
    }
    __attribute__((target("avx2"))) static std::int64_t total(__m256i acc) { return laneTotal64(acc); }
};
}  // namespace

__attribute__((target("avx2"))) std::int64_t magnitudeSumAvx2Narrow(const std::int32_t* ref,
                                                                    const std::int32_t* lagged,
                                                                    std::int32_t length, std::int64_t limit) {
    return blockedSum32<NarrowLanes>(ref, lagged, length, limit);
}

__attribute__((target("avx2"))) std::int64_t magnitudeSumAvx2Wide(const std::int32_t* ref,
                                                                  const std::int32_t* lagged,
                                                                  std::int32_t length, std::int64_t limit) {
    return blockedSum32<WideLanes>(ref, lagged, length, limit);
}

namespace {
// |a - b| of 16-bit values fits 16 bits unsigned, and madd sums pairs of
// 16-bit lanes as signed. When some difference may reach 32768 each one is
// offset by -32768 first (the xor) and the offsets are added back per block;
// when the samples span less than that, no offset is needed.
template <bool kOffsetDifferences>
__attribute__((target("avx2"), always_inline)) inline std::int64_t sumInt16Blocks(const std::int16_t* ref, const std::int16_t* lagged,
                                                            std::int32_t length, const PairBlock* blocks,
                                                            std::int32_t blockCount, std::int64_t limit) {
    constexpr std::int32_t kLanes16 = 16;
    constexpr std::int64_t kOffset = kOffsetDifferences ? 32768 : 0;
    const __m256i flip = _mm256_set1_epi16(static_cast<std::int16_t>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    std::int64_t sum = 0;
    std::int32_t vectorPairs = 0;
    for (std::int32_t b = 0; b < blockCount; ++b) {
        const std::int32_t start = blocks[b].start;
        const std::int32_t end = start + blocks[b].count;
        __m256i acc = _mm256_setzero_si256();
        for (std::int32_t j = start; j < end; j += kLanes16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + j));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lagged + j));
            __m256i d;
            if constexpr (kOffsetDifferences) {
                d = _mm256_xor_si256(_mm256_sub_epi16(_mm256_max_epi16(a, c), _mm256_min_epi16(a, c)), flip);
            } else {
                d = _mm256_abs_epi16(_mm256_sub_epi16(c, a));  // no wrap: the spread is below 2^15
            }
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, ones));
        }
        sum += laneTotal32(acc) + kOffset * blocks[b].count;
        vectorPairs += blocks[b].count;
        if (sum > limit) return sum;
    }
    for (std::int32_t j = vectorPairs; j < length; ++j) {
        const std::int32_t d = std::int32_t{lagged[j]} - ref[j];
        sum += d > 0 ? d : -d;
    }
    return sum;
}
}  // namespace

__attribute__((target("avx2"))) std::int64_t magnitudeSumAvx2Int16(const std::int16_t* ref,
                                                                   const std::int16_t* lagged, std::int32_t length,
                                                                   const PairBlock* blocks, std::int32_t blockCount,
                                                                   std::int64_t limit) {
    return sumInt16Blocks<true>(ref, lagged, length, blocks, blockCount, limit);
}

__attribute__((target("avx2"))) std::int64_t magnitudeSumAvx2Int16Close(const std::int16_t* ref,
                                                                        const std::int16_t* lagged,
                                                                        std::int32_t length, const PairBlock* blocks,
                                                                        std::int32_t blockCount, std::int64_t limit) {
    return sumInt16Blocks<false>(ref, lagged, length, blocks, blockCount, limit);
}

#endif

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// Scores `first` in full, then every other lag against the best so far.
// The smallest lag wins a tie: a lag below the best wins with an equal sum,
// one above it only with a lower sum; so any order of lags gives the result
// of the ascending scan.
template <class Score>
__attribute__((always_inline)) inline std::int32_t searchFrom(std::int32_t pitmin, std::int32_t pitmax,
                                                              std::int32_t first, Score score) {
    std::int32_t bestLag = first;
    std::int64_t bestSum = score(first, kNoLimit);
    for (std::int32_t k = pitmin; k <= pitmax; ++k) {
        if (k == first) continue;
        const std::int64_t limit = k < bestLag ? bestSum : bestSum - 1;
        const std::int64_t sum = score(k, limit);
        if (sum <= limit) {
            bestSum = sum;
            bestLag = k;
        }
    }
    return bestLag;
}

std::int32_t searchWith(MagnitudeSumKernel kernel, std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                        const std::int32_t* is, std::int32_t first) {
    return searchFrom(pitmin, pitmax, first,
                      [&](std::int32_t k, std::int64_t limit) { return kernel(is, is + k, length, limit); });
}

#if defined(PELORA_HAVE_AVX2_KERNELS)
// Frames up to this many samples (rates up to about 120 kHz) are packed to
// 16 bits on the stack; longer ones take the 32-bit kernels.
constexpr std::int64_t kMaxPackedSamples = 4096;
constexpr std::int32_t kPackedBlock = 64;

// Scores a lag over the packed frame; inlined into the AVX2 search loop.
template <bool kOffsetDifferences>
struct PackedScore {
    const std::int16_t* packed;
    std::int32_t length;
    const PairBlock* blocks;
    std::int32_t blockCount;
    __attribute__((target("avx2"))) std::int64_t operator()(std::int32_t k, std::int64_t limit) const {
        return sumInt16Blocks<kOffsetDifferences>(packed, packed + k, length, blocks, blockCount, limit);
    }
};

struct SampleRange {
    std::int32_t lo;
    std::int32_t hi;
};

// The least and greatest of eight lanes, folded by halves.
__attribute__((target("avx2"))) inline std::int32_t laneMin32(__m256i v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

__attribute__((target("avx2"))) inline std::int32_t laneMax32(__m256i v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

__attribute__((target("avx2"))) SampleRange sampleRangeAvx2(const std::int32_t* is, std::int64_t samples) {
    __m256i lo = _mm256_set1_epi32(is[0]);
    __m256i hi = lo;
    std::int64_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(is + i));
        lo = _mm256_min_epi32(lo, v);
        hi = _mm256_max_epi32(hi, v);
    }
    SampleRange r{laneMin32(lo), laneMax32(hi)};
    for (; i < samples; ++i) {
        r.lo = std::min(r.lo, is[i]);
        r.hi = std::max(r.hi, is[i]);
    }
    return r;
}

// Sum of |is[j]| over a block of 64 pairs (at most 2^21, so 32-bit lanes hold it).
__attribute__((target("avx2"))) std::int64_t blockLoudnessAvx2(const std::int32_t* is) {
    __m256i acc = _mm256_setzero_si256();
    for (std::int32_t j = 0; j < kPackedBlock; j += 8) {
        acc = _mm256_add_epi32(acc, _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(is + j))));
    }
    return laneTotal32(acc);
}

// The first index of the smallest of n values.
__attribute__((target("avx2"))) std::int32_t firstMinimum(const std::int32_t* v, std::int32_t n) {
    std::int32_t least = v[0];
    std::int32_t i = 0;
    if (n >= 8) {
        __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        for (i = 8; i + 8 <= n; i += 8) m = _mm256_min_epi32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
        least = laneMin32(m);
    }
    for (; i < n; ++i) least = std::min(least, v[i]);
    return static_cast<std::int32_t>(std::find(v, v + n, least) - v);
}

// Lower bounds on every lag's sum from the split bytes. For lag pitmin + i the
// quick bound is (coarseSums[i] << shift) - slack; a lag it does not rule out
// gets the sharper one, with the fine parts' distance sum (or, past 16 bits,
// a bound on it from their top bytes) for the slack.
struct SplitBounds {
    const std::int32_t* coarseSums;
    const std::uint8_t* fineTop;
    std::int32_t lagCount;
    std::int32_t pairs;
    std::int32_t shift;
    std::int64_t slack;
    std::int64_t quick(std::int32_t i) const { return (std::int64_t{coarseSums[i]} << shift) - slack; }
    __attribute__((target("avx2"))) std::int64_t sharp(std::int32_t pitmin, std::int32_t i) const {
        const std::int32_t fineShift = fineShiftFor(shift);
        const std::int64_t fineSums = (std::int64_t{byteDistanceSumAvx2(fineTop, pitmin + i, pairs)} << fineShift) +
                                      std::int64_t{pairs} * ((std::int64_t{1} << fineShift) - 1);
        return (std::int64_t{coarseSums[i]} << shift) - fineSums;
    }
};

constexpr std::int32_t kCandidateLanes = 8;

// The lag with the lowest bound is scored first: it is nearly always the
// winner, and its sum rules out every lag whose bound exceeds it. Only the
// rest are scored, against the best so far, under the tie rule of searchFrom.
// coarseSums must be readable up to lagCount rounded up to kCandidateLanes.
template <class Score>
__attribute__((target("avx2"), always_inline)) inline std::int32_t searchCandidates(std::int32_t pitmin,
                                                                                    const SplitBounds& bounds,
                                                                                    Score score) {
    const std::int32_t firstIndex = firstMinimum(bounds.coarseSums, bounds.lagCount);
    std::int32_t bestLag = pitmin + firstIndex;
    std::int64_t bestSum = score(bestLag, kNoLimit);
    // quick bound <= bestSum exactly when coarseSums[i] <= (bestSum + slack) >> shift.
    const std::int64_t cut = std::min<std::int64_t>((bestSum + bounds.slack) >> bounds.shift,
                                                    std::numeric_limits<std::int32_t>::max());
    const __m256i cutLanes = _mm256_set1_epi32(static_cast<std::int32_t>(cut));
    for (std::int32_t base = 0; base < bounds.lagCount; base += kCandidateLanes) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bounds.coarseSums + base));
        const auto over = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, cutLanes))));
        std::uint32_t mask = ~over & 0xFFu;
        if (bounds.lagCount - base < kCandidateLanes) mask &= (1u << (bounds.lagCount - base)) - 1;
        while (mask != 0) {
            const std::int32_t i = base + __builtin_ctz(mask);
            mask &= mask - 1;
            if (i == firstIndex) continue;
            const std::int32_t k = pitmin + i;
            const std::int64_t limit = k < bestLag ? bestSum : bestSum - 1;
            if (bounds.quick(i) > limit || bounds.sharp(pitmin, i) > limit) continue;
            const std::int64_t sum = score(k, limit);
            if (sum <= limit) {
                bestSum = sum;
                bestLag = k;
            }
        }
    }
    return bestLag;
}

// Room for one sum a lag, rounded up as the bounds kernel writes them.
constexpr std::int64_t kMaxLagSums = kMaxPackedSamples + kBoundLanes;
static_assert(kCandidateLanes <= kBoundLanes, "the candidate scan reads whole vectors of the sums");

// A spread within a byte (silence, mostly): shift 0 makes the byte sums the
// exact sums, and the first of the least is the smallest lag among the lowest.
__attribute__((target("avx2"))) std::int32_t searchExactBytes(std::int32_t pitmin, std::int32_t pitmax,
                                                              std::int32_t length, const std::uint8_t* bytes) {
    const std::int32_t lagCount = pitmax - pitmin + 1;
    std::int32_t sums[kMaxLagSums];
    byteDistanceSumsAvx2(bytes, pitmin, lagCount, length, sums);
    return pitmin + firstMinimum(sums, lagCount);
}

// The bounded search over a frame split into bytes at a shift above 0;
// `score` gives a lag's exact sum, or some value above the limit once it
// cannot stay within it.
template <class Score>
__attribute__((target("avx2"), always_inline)) inline std::int32_t searchSplit(
    std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::uint8_t* coarse,
    const std::uint8_t* fineTop, std::int32_t shift, Score score) {
    const std::int32_t lagCount = pitmax - pitmin + 1;
    std::int32_t coarseSums[kMaxLagSums];
    byteDistanceSumsAvx2(coarse, pitmin, lagCount, length, coarseSums);
    const SplitBounds bounds{coarseSums, fineTop, lagCount, length, shift,
                             std::int64_t{length} * ((std::int64_t{1} << shift) - 1)};
    return searchCandidates(pitmin, bounds, score);
}

__attribute__((target("avx2"))) std::int32_t searchPacked16(std::int32_t pitmin, std::int32_t pitmax,
                                                            std::int32_t length, const std::int32_t* is,
                                                            SampleRange range) {
    const std::int32_t samples = pitmax + length;
    const std::int32_t shift = coarseShiftFor(std::int64_t{range.hi} - range.lo);
    std::int16_t packed[kMaxPackedSamples];
    std::uint8_t coarse[kMaxPackedSamples + kBoundReadPast];
    std::uint8_t fine[kMaxPackedSamples + kBoundReadPast];
    splitFrameAvx2(is, samples, range.lo, shift, packed, coarse, fine);
    // Only lags past pitmax read these, into scratch sums; they must still be defined.
    std::fill(coarse + samples, coarse + samples + kBoundReadPast, std::uint8_t{0});
    std::fill(fine + samples, fine + samples + kBoundReadPast, std::uint8_t{0});
    if (shift == 0) return searchExactBytes(pitmin, pitmax, length, coarse);

    // Loudest blocks of the reference first: there a wrong lag piles up its
    // sum fastest, so it is abandoned sooner. Sums are exact in any order.
    constexpr std::int32_t kMaxBlocks = kMaxPackedSamples / kPackedBlock + 1;
    PairBlock blocks[kMaxBlocks];
    std::int64_t loudness[kMaxBlocks];
    std::int32_t blockCount = 0;
    const std::int32_t vectorPairs = length - length % 16;
    for (std::int32_t start = 0; start < vectorPairs; start += kPackedBlock) {
        const std::int32_t count = std::min(kPackedBlock, vectorPairs - start);
        std::int64_t loud = 0;
        if (count == kPackedBlock) {
            loud = blockLoudnessAvx2(is + start);
        } else {
            for (std::int32_t j = start; j < start + count; ++j) loud += is[j] > 0 ? is[j] : -std::int64_t{is[j]};
        }
        blocks[blockCount] = PairBlock{start, count};
        loudness[blockCount] = loud;
        ++blockCount;
    }
    // Insertion sort, stable and allocation-free: there are only a few blocks.
    std::int32_t order[kMaxBlocks];
    for (std::int32_t b = 0; b < blockCount; ++b) {
        std::int32_t at = b;
        while (at > 0 && loudness[order[at - 1]] < loudness[b]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = b;
    }
    PairBlock ordered[kMaxBlocks];
    for (std::int32_t b = 0; b < blockCount; ++b) ordered[b] = blocks[order[b]];

    if (std::int64_t{range.hi} - range.lo <= kMaxCloseSpread) {
        return searchSplit(pitmin, pitmax, length, coarse, fine, shift,
                           PackedScore<false>{packed, length, ordered, blockCount});
    }
    return searchSplit(pitmin, pitmax, length, coarse, fine, shift,
                       PackedScore<true>{packed, length, ordered, blockCount});
}

// Frames beyond 16 bits: the same bounds, with exact scores in 32- or 64-bit lanes.
__attribute__((target("avx2"))) std::int32_t searchWide(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                                        const std::int32_t* is, SampleRange range) {
    const std::int32_t samples = pitmax + length;
    const std::int64_t spread = std::int64_t{range.hi} - range.lo;
    const std::int32_t shift = coarseShiftFor(spread);
    std::uint8_t coarse[kMaxPackedSamples + kBoundReadPast];
    std::uint8_t fineTop[kMaxPackedSamples + kBoundReadPast];
    splitWideAvx2(is, samples, range.lo, shift, coarse, fineTop);
    std::fill(coarse + samples, coarse + samples + kBoundReadPast, std::uint8_t{0});
    std::fill(fineTop + samples, fineTop + samples + kBoundReadPast, std::uint8_t{0});
    if (shift == 0) return searchExactBytes(pitmin, pitmax, length, coarse);
    const MagnitudeSumKernel kernel = narrowEnough(spread) ? magnitudeSumAvx2Narrow : magnitudeSumAvx2Wide;
    return searchSplit(pitmin, pitmax, length, coarse, fineTop, shift,
                       [&](std::int32_t k, std::int64_t limit) { return kernel(is, is + k, length, limit); });
}
#endif

}  // namespace

bool processorHasAvx2() {
#if defined(PELORA_HAVE_AVX2_KERNELS)
    static const bool has = [] {
        __builtin_cpu_init();  // may run before static constructors have
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

KernelSet bestKernelSet() {
#if defined(PELORA_PLAIN_ESTIMATOR)
    return KernelSet::Plain;
#else
    return processorHasAvx2() ? KernelSet::Avx2 : KernelSet::Scalar;
#endif
}

std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint, KernelSet kernels) {
    if (length <= 0 || pitmin >= pitmax) return pitmin;

    if (kernels == KernelSet::Plain) {
        std::int32_t bestLag = pitmin;
        std::int64_t bestSum = plainSum(is, is + pitmin, length);
        for (std::int64_t k = std::int64_t{pitmin} + 1; k <= pitmax; ++k) {
            const std::int64_t sum = plainSum(is, is + k, length);
            if (sum < bestSum) {
                bestSum = sum;
                bestLag = static_cast<std::int32_t>(k);
            }
        }
        return bestLag;
    }

    const std::int32_t first = hint >= pitmin && hint <= pitmax ? hint : pitmin;
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (kernels == KernelSet::Avx2) {
        const std::int64_t samples = std::int64_t{pitmax} + length;
        const SampleRange range = sampleRangeAvx2(is, samples);
        if (pitmin >= 0 && samples <= kMaxPackedSamples) {
            if (range.lo >= INT16_MIN && range.hi <= INT16_MAX) return searchPacked16(pitmin, pitmax, length, is, range);
            return searchWide(pitmin, pitmax, length, is, range);
        }
        return searchWith(narrowEnough(std::int64_t{range.hi} - range.lo) ? magnitudeSumAvx2Narrow
                                                                          : magnitudeSumAvx2Wide,
                          pitmin, pitmax, length, is, first);
    }
#endif
    return searchWith(magnitudeSumScalar, pitmin, pitmax, length, is, first);
}

std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint) {
    return amdfSearch(pitmin, pitmax, length, is, hint, bestKernelSet());
}

}  // namespace PeloraDotNet::native::detail
