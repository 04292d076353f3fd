#pragma once
// The bounded search, written once for every instruction set: byte bounds for
// all lags (amdf_bounds.hpp), the lag with the lowest bound scored first, then
// only the lags whose bounds do not already lose, under the tie rule of Leader.
//
// An instruction set's kernel file includes this after defining
// PELORA_SEARCH_TARGET, the function attribute its intrinsics need (empty
// where the whole build targets the instruction set), and instantiates
// bounded::search<K> with K its kernels, a struct of static members:
//   kCandidateLanes                 lags the candidate scan takes at a time (<= kBoundLanes)
//   sampleRange(is, samples)        the least and greatest of samples values
//   blockLoudness(is)               the sum of |is[j]| over kPackedBlock samples
//   firstMinimum(v, n)              the first index of the least of n values
//   lagsWithin(sums, cut)           bit l set where sums[l] <= cut, l < kCandidateLanes
//   splitFrame, splitWide, byteDistanceSums, byteDistanceSum   the forms of amdf_bounds.hpp
//   sumInt16<true>, sumInt16<false> the 16-bit kernels (any spread; spreads up to kMaxCloseSpread)
//   magnitudeSumNarrow, magnitudeSumWide   MagnitudeSumKernel forms (narrowEnough spreads; any)

#include <algorithm>
#include <cstdint>
#include <limits>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "amdf_search.hpp"

#if !defined(PELORA_SEARCH_TARGET)
#error "define PELORA_SEARCH_TARGET before including amdf_bounded_search.hpp"
#endif

namespace PeloraDotNet::native::detail::bounded {

// Frames up to this many samples (rates up to about 120 kHz) are split on the
// stack; longer ones take the pruned scan with the vector kernels.
inline constexpr std::int64_t kMaxBoundedSamples = 4096;
// Pairs of the packed frame a block holds; blocks are scored loudest first.
inline constexpr std::int32_t kPackedBlock = 128;
// Room for one sum a lag, rounded up as the bounds kernel writes them.
inline constexpr std::int64_t kMaxLagSums = kMaxBoundedSamples + kBoundLanes;

struct SampleRange {
    std::int32_t lo;
    std::int32_t hi;
};

// Scores a lag over the packed frame; inlined into the search loop.
template <class K, bool kOffsetDifferences>
struct PackedScore {
    const std::int16_t* packed;
    std::int32_t length;
    const PairBlock* blocks;
    std::int32_t blockCount;
    PELORA_SEARCH_TARGET std::int64_t operator()(std::int32_t k, std::int64_t limit) const {
        return K::template sumInt16<kOffsetDifferences>(packed, packed + k, length, blocks, blockCount, limit);
    }
};

// Lower bounds on every lag's sum from the split bytes. For lag pitmin + i the
// quick bound is (coarseSums[i] << shift) - slack; a lag it does not rule out
// gets the sharper one, with the fine parts' distance sum (or, past 16 bits,
// a bound on it from their top bytes) for the slack.
template <class K>
struct SplitBounds {
    const std::int32_t* coarseSums;
    const std::uint8_t* fineTop;
    std::int32_t lagCount;
    std::int32_t pairs;
    std::int32_t shift;
    std::int64_t slack;
    std::int64_t quick(std::int32_t i) const { return (std::int64_t{coarseSums[i]} << shift) - slack; }
    PELORA_SEARCH_TARGET std::int64_t sharp(std::int32_t pitmin, std::int32_t i) const {
        const std::int32_t fineShift = fineShiftFor(shift);
        const std::int64_t fineSums = (std::int64_t{K::byteDistanceSum(fineTop, pitmin + i, pairs)} << fineShift) +
                                      std::int64_t{pairs} * ((std::int64_t{1} << fineShift) - 1);
        return (std::int64_t{coarseSums[i]} << shift) - fineSums;
    }
};

// The lag with the lowest bound is scored first: it is nearly always the
// winner, and its sum rules out every lag whose bound exceeds it. Only the
// rest are scored, against the best so far. coarseSums must be readable up to
// lagCount rounded up to K::kCandidateLanes.
template <class K, class Score>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline std::int32_t searchCandidates(
    std::int32_t pitmin, const SplitBounds<K>& bounds, Score score) {
    static_assert(K::kCandidateLanes <= kBoundLanes, "the candidate scan reads whole vectors of the sums");
    const std::int32_t firstIndex = K::firstMinimum(bounds.coarseSums, bounds.lagCount);
    Leader best{pitmin + firstIndex, score(pitmin + firstIndex, kNoLimit)};
    // quick bound <= best.sum exactly when coarseSums[i] <= (best.sum + slack) >> shift.
    const auto cut = static_cast<std::int32_t>(
        std::min<std::int64_t>((best.sum + bounds.slack) >> bounds.shift, std::numeric_limits<std::int32_t>::max()));
    for (std::int32_t base = 0; base < bounds.lagCount; base += K::kCandidateLanes) {
        std::uint32_t mask = K::lagsWithin(bounds.coarseSums + base, cut);
        if (bounds.lagCount - base < K::kCandidateLanes) mask &= (1u << (bounds.lagCount - base)) - 1;
        while (mask != 0) {
            const std::int32_t i = base + __builtin_ctz(mask);
            mask &= mask - 1;
            if (i == firstIndex) continue;
            const std::int32_t k = pitmin + i;
            const std::int64_t limit = best.limitFor(k);
            if (bounds.quick(i) > limit || bounds.sharp(pitmin, i) > limit) continue;
            best.offer(k, score(k, limit), limit);
        }
    }
    return best.lag;
}

// A spread within a byte (silence, mostly): shift 0 makes the byte sums the
// exact sums, and the first of the least is the smallest lag among the lowest.
template <class K>
PELORA_SEARCH_TARGET std::int32_t searchExactBytes(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                                   const std::uint8_t* bytes) {
    const std::int32_t lagCount = pitmax - pitmin + 1;
    std::int32_t sums[kMaxLagSums];
    K::byteDistanceSums(bytes, pitmin, lagCount, length, sums);
    return pitmin + K::firstMinimum(sums, lagCount);
}

// The search over a frame split into bytes at a shift above 0; `score` gives
// a lag's exact sum, or some value above the limit once it cannot stay within it.
template <class K, class Score>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline std::int32_t searchSplit(
    std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::uint8_t* coarse,
    const std::uint8_t* fineTop, std::int32_t shift, Score score) {
    const std::int32_t lagCount = pitmax - pitmin + 1;
    std::int32_t coarseSums[kMaxLagSums];
    K::byteDistanceSums(coarse, pitmin, lagCount, length, coarseSums);
    const SplitBounds<K> bounds{coarseSums, fineTop, lagCount, length, shift,
                                std::int64_t{length} * ((std::int64_t{1} << shift) - 1)};
    return searchCandidates(pitmin, bounds, score);
}

// Frames within 16 bits, scored exactly over the frame packed to 16 bits.
// Out of line, as each of these holds tens of KiB of stack arrays.
template <class K>
PELORA_SEARCH_TARGET __attribute__((noinline)) std::int32_t searchPacked16(std::int32_t pitmin, std::int32_t pitmax,
                                                                           std::int32_t length, const std::int32_t* is,
                                                                           SampleRange range) {
    const std::int32_t samples = pitmax + length;
    const std::int32_t shift = coarseShiftFor(std::int64_t{range.hi} - range.lo);
    std::int16_t packed[kMaxBoundedSamples];
    std::uint8_t coarse[kMaxBoundedSamples + kBoundReadPast];
    std::uint8_t fine[kMaxBoundedSamples + kBoundReadPast];
    K::splitFrame(is, samples, range.lo, shift, packed, coarse, fine);
    // Only lags past pitmax read these, into scratch sums; they must still be defined.
    std::fill(coarse + samples, coarse + samples + kBoundReadPast, std::uint8_t{0});
    std::fill(fine + samples, fine + samples + kBoundReadPast, std::uint8_t{0});
    if (shift == 0) return searchExactBytes<K>(pitmin, pitmax, length, coarse);

    // Loudest blocks of the reference first: there a wrong lag piles up its
    // sum fastest, so it is abandoned sooner. Sums are exact in any order.
    constexpr std::int32_t kMaxBlocks = kMaxBoundedSamples / kPackedBlock + 1;
    PairBlock blocks[kMaxBlocks];
    std::int64_t loudness[kMaxBlocks];
    std::int32_t blockCount = 0;
    const std::int32_t vectorPairs = length - length % 16;
    for (std::int32_t start = 0; start < vectorPairs; start += kPackedBlock) {
        const std::int32_t count = std::min(kPackedBlock, vectorPairs - start);
        std::int64_t loud = 0;
        if (count == kPackedBlock) {
            loud = K::blockLoudness(is + start);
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
        return searchSplit<K>(pitmin, pitmax, length, coarse, fine, shift,
                              PackedScore<K, false>{packed, length, ordered, blockCount});
    }
    return searchSplit<K>(pitmin, pitmax, length, coarse, fine, shift,
                          PackedScore<K, true>{packed, length, ordered, blockCount});
}

// Frames beyond 16 bits: the same bounds, with exact scores in 32- or 64-bit lanes.
template <class K>
PELORA_SEARCH_TARGET __attribute__((noinline)) std::int32_t searchWide(std::int32_t pitmin, std::int32_t pitmax,
                                                                       std::int32_t length, const std::int32_t* is,
                                                                       SampleRange range) {
    const std::int32_t samples = pitmax + length;
    const std::int64_t spread = std::int64_t{range.hi} - range.lo;
    const std::int32_t shift = coarseShiftFor(spread);
    std::uint8_t coarse[kMaxBoundedSamples + kBoundReadPast];
    std::uint8_t fineTop[kMaxBoundedSamples + kBoundReadPast];
    K::splitWide(is, samples, range.lo, shift, coarse, fineTop);
    std::fill(coarse + samples, coarse + samples + kBoundReadPast, std::uint8_t{0});
    std::fill(fineTop + samples, fineTop + samples + kBoundReadPast, std::uint8_t{0});
    if (shift == 0) return searchExactBytes<K>(pitmin, pitmax, length, coarse);
    const MagnitudeSumKernel kernel = narrowEnough(spread) ? K::magnitudeSumNarrow : K::magnitudeSumWide;
    return searchSplit<K>(pitmin, pitmax, length, coarse, fineTop, shift,
                          [&](std::int32_t k, std::int64_t limit) { return kernel(is, is + k, length, limit); });
}

// The search for length > 0 and pitmin < pitmax; `first` (within [pitmin,
// pitmax]) starts the pruned scan that frames beyond kMaxBoundedSamples take.
template <class K>
PELORA_SEARCH_TARGET std::int32_t search(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                         const std::int32_t* is, std::int32_t first) {
    const std::int64_t samples = std::int64_t{pitmax} + length;
    const SampleRange range = K::sampleRange(is, samples);
    if (pitmin >= 0 && samples <= kMaxBoundedSamples) {
        if (range.lo >= INT16_MIN && range.hi <= INT16_MAX) return searchPacked16<K>(pitmin, pitmax, length, is, range);
        return searchWide<K>(pitmin, pitmax, length, is, range);
    }
    return prunedSearch(narrowEnough(std::int64_t{range.hi} - range.lo) ? K::magnitudeSumNarrow : K::magnitudeSumWide,
                        pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail::bounded
