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
//   kBoundGroup                     lags byteDistanceSums takes at a time (a multiple of
//                                   kCandidateLanes, <= kBoundLanes)
//   kQuadsFrom                      the fewest pairs from which frames within 16 bits take
//                                   the quad bounds before the byte sums (where the byte
//                                   sums cost most; kNoQuads for never)
//   sampleRange(is, samples)        the least and greatest of samples values
//   blockLoudness(is)               the sum of |is[j]| over kPackedBlock samples
//   firstMinimum(v, n)              the first index of the least of n values
//   lagsWithin(sums, cut)           bit l set where sums[l] <= cut, l < kCandidateLanes
//   splitFrame, splitWide, splitQuads, byteDistanceSums, byteDistanceSum   the forms of amdf_bounds.hpp
//   rangeAndPack, splitPacked       optional: see PacksWithRange
//   sharpWithin(coarse, fine, shift, sum, below)   optional: bit l set, l < kCandidateLanes,
//                                   where (coarse[l] << shift) - fine[l] is at most sum (bit l
//                                   of below set) or below it (clear); for frames within 16 bits
//   sumsInt16<true, N>, sumsInt16<false, N>   the 16-bit kernels over N <= kMaxLagsAtOnce lags
//                                   (any spread; spreads up to kMaxCloseSpread)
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
// Frames whose vector part is at most this many pairs (rates up to about
// 30 kHz) are scored as one block: the lags that pass the bounds lose, if at
// all, mostly only in their last block, so the totals taken between blocks
// cost more than stopping early saves.
inline constexpr std::int32_t kMaxOneBlockPairs = 512;
// Room for one sum a lag, rounded up as the bounds kernel writes them.
inline constexpr std::int64_t kMaxLagSums = kMaxBoundedSamples + kBoundLanes;
// Bytes a phase of the quads takes: a quarter of the frame and what the
// bounds kernel reads past it.
inline constexpr std::int32_t kQuadStride = kMaxBoundedSamples / kQuad + kBoundReadPast + kQuad;
// Frames shorter than this many pairs skip the quads.
inline constexpr std::int32_t kMinQuadPairs = 64;
// A kQuadsFrom no frame reaches.
inline constexpr std::int32_t kNoQuads = std::numeric_limits<std::int32_t>::max();

// What a byte bound at `shift` may fall short by over `count` pairs (or
// groups): each pair's low bits, up to 2^shift - 1, are dropped.
inline std::int64_t slackFor(std::int32_t count, std::int32_t shift) {
    return std::int64_t{count} * ((std::int64_t{1} << shift) - 1);
}

// The largest stored sum whose bound, (sum << shift) - slack, stays within
// `most`: a lag whose stored sum exceeds it has a bound above `most`.
inline std::int32_t cutFor(std::int64_t most, std::int64_t slack, std::int32_t shift) {
    return static_cast<std::int32_t>(std::min<std::int64_t>((most + slack) >> shift, std::numeric_limits<std::int32_t>::max()));
}

// The lanes of a candidate scan from index `base` that hold lags below
// lagCount: every lane but those past the last lag.
template <class K>
inline std::uint32_t lagLanesFrom(std::int32_t base, std::int32_t lagCount) {
    if (lagCount - base >= K::kCandidateLanes) return ~0u;
    return lagCount > base ? (1u << (lagCount - base)) - 1 : 0u;
}

struct SampleRange {
    std::int32_t lo;
    std::int32_t hi;
};

// The byte distance sums of the groups of K::kBoundGroup lags (from lag index
// 0) whose flag in `wanted` is set, into sums (indices from pitmin). Adjacent
// groups are summed in one call: a kernel's set-up (a pass over the reference,
// a reduction) is paid once a run, not once a group. A run's kernel may write
// scratch sums into the groups after it; the runs go in order, so a later
// run writes its own.
template <class K>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline void byteSumsOfGroups(
    const std::uint8_t* bytes, std::int32_t pitmin, std::int32_t lagCount, std::int32_t pairs, const bool* wanted,
    std::int32_t* sums) {
    const std::int32_t groups = (lagCount + K::kBoundGroup - 1) / K::kBoundGroup;
    for (std::int32_t g = 0; g < groups;) {
        if (!wanted[g]) {
            ++g;
            continue;
        }
        std::int32_t end = g + 1;
        while (end < groups && wanted[end]) ++end;
        const std::int32_t base = g * K::kBoundGroup;
        K::byteDistanceSums(bytes, bytes + pitmin + base, std::min(end * K::kBoundGroup, lagCount) - base, pairs,
                            sums + base);
        g = end;
    }
}

// Marks the lags whose stored sum is within `cut` (and, when `within` is
// given, whose bit there is set): masks[w], kCandidateLanes lags a word, and
// wanted[g] for each group of kBoundGroup lags holding any of them.
template <class K>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline void lagsAndGroupsWithin(
    const std::int32_t* sums, std::int32_t cut, const std::uint32_t* within, std::int32_t lagCount,
    std::uint32_t* masks, bool* wanted) {
    static_assert(K::kBoundGroup % K::kCandidateLanes == 0 && K::kBoundGroup <= kBoundLanes);
    for (std::int32_t base = 0; base < lagCount; base += K::kBoundGroup) {
        std::uint32_t any = 0;
        for (std::int32_t step = 0; step < K::kBoundGroup / K::kCandidateLanes; ++step) {
            const std::int32_t b = base + step * K::kCandidateLanes;
            std::uint32_t mask = K::lagsWithin(sums + b, cut);
            if (within != nullptr) mask &= within[b / K::kCandidateLanes];
            mask &= lagLanesFrom<K>(b, lagCount);
            masks[b / K::kCandidateLanes] = mask;
            any |= mask;
        }
        wanted[base / K::kBoundGroup] = any != 0;
    }
}

// One lag through the kernels' 16-bit form.
template <class K, bool kOffsetDifferences>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline std::int64_t sumOne(
    const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length, const PairBlock* blocks,
    std::int32_t blockCount, std::int64_t limit) {
    std::int64_t sum;
    K::template sumsInt16<kOffsetDifferences, 1>(ref, &lagged, length, blocks, blockCount, &limit, &sum);
    return sum;
}

// `count` lags, 1 to kMaxLagsAtOnce, through the kernels' 16-bit forms.
template <class K, bool kOffsetDifferences>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline void sumsUpTo(
    const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count, std::int32_t length,
    const PairBlock* blocks, std::int32_t blockCount, const std::int64_t* limits, std::int64_t* sums) {
    static_assert(kMaxLagsAtOnce == 4, "the counts below");
    switch (count) {
        case 4: K::template sumsInt16<kOffsetDifferences, 4>(ref, lagged, length, blocks, blockCount, limits, sums); break;
        case 3: K::template sumsInt16<kOffsetDifferences, 3>(ref, lagged, length, blocks, blockCount, limits, sums); break;
        case 2: K::template sumsInt16<kOffsetDifferences, 2>(ref, lagged, length, blocks, blockCount, limits, sums); break;
        default: K::template sumsInt16<kOffsetDifferences, 1>(ref, lagged, length, blocks, blockCount, limits, sums); break;
    }
}

// Scores lags over the packed frame, one or several at a time; inlined into the search loop.
template <class K, bool kOffsetDifferences>
struct PackedScore {
    const std::int16_t* packed;
    std::int32_t length;
    const PairBlock* blocks;
    std::int32_t blockCount;
    PELORA_SEARCH_TARGET std::int64_t operator()(std::int32_t k, std::int64_t limit) const {
        return sumOne<K, kOffsetDifferences>(packed, packed + k, length, blocks, blockCount, limit);
    }
    // sums[l] for the lags ks[l], l < count <= kMaxLagsAtOnce, against limits[l].
    PELORA_SEARCH_TARGET void many(const std::int32_t* ks, std::int32_t count, const std::int64_t* limits,
                                   std::int64_t* sums) const {
        const std::int16_t* lagged[kMaxLagsAtOnce];
        for (std::int32_t l = 0; l < count; ++l) lagged[l] = packed + ks[l];
        sumsUpTo<K, kOffsetDifferences>(packed, lagged, count, length, blocks, blockCount, limits, sums);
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
        const std::int64_t fineSums =
            (std::int64_t{K::byteDistanceSum(fineTop, pitmin + i, pairs)} << fineShift) + slackFor(pairs, fineShift);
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
    const std::int32_t cut = cutFor(best.sum, bounds.slack, bounds.shift);
    for (std::int32_t base = 0; base < bounds.lagCount; base += K::kCandidateLanes) {
        std::uint32_t mask = K::lagsWithin(bounds.coarseSums + base, cut);
        mask &= lagLanesFrom<K>(base, bounds.lagCount);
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
    K::byteDistanceSums(bytes, bytes + pitmin, lagCount, length, sums);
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
    K::byteDistanceSums(coarse, coarse + pitmin, lagCount, length, coarseSums);
    const SplitBounds<K> bounds{coarseSums, fineTop, lagCount, length, shift, slackFor(length, shift)};
    return searchCandidates(pitmin, bounds, score);
}

// The candidates of a frame within 16 bits, once `best` holds the lags skipA
// and skipB (indices from pitmin) scored: the lags whose quick bound, from
// coarseSums, does not lose and whose bit in lagMasks (when given: kCandidateLanes
// lags a word) is set. Their groups' fine parts' distance sums give the
// sharp bounds; the lags these do not rule out are scored several at a time.
template <class K, class Score>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline void scorePackedCandidates(
    std::int32_t pitmin, std::int32_t lagCount, std::int32_t length, const std::int32_t* coarseSums,
    const std::uint32_t* lagMasks, const std::uint8_t* fine, std::int32_t shift, std::int32_t skipA,
    std::int32_t skipB, const Score& score, Leader& best) {
    constexpr std::int32_t kSteps = K::kBoundGroup / K::kCandidateLanes;
    const std::int32_t cut = cutFor(best.sum, slackFor(length, shift), shift);
    std::uint32_t masks[kMaxLagSums / K::kCandidateLanes + 1];
    bool wanted[kMaxLagSums / K::kBoundGroup + 1];
    lagsAndGroupsWithin<K>(coarseSums, cut, lagMasks, lagCount, masks, wanted);
    std::int32_t fineSums[kMaxLagSums];
    byteSumsOfGroups<K>(fine, pitmin, lagCount, length, wanted, fineSums);
    std::int32_t lags[kMaxLagSums];
    std::int32_t count = 0;
    for (std::int32_t base = 0; base < lagCount; base += K::kBoundGroup) {
        if (!wanted[base / K::kBoundGroup]) continue;
        for (std::int32_t step = 0; step < kSteps; ++step) {
            const std::int32_t b = base + step * K::kCandidateLanes;
            std::uint32_t mask = masks[b / K::kCandidateLanes];
            if constexpr (requires { K::sharpWithin; }) {
                // The sharp bound of a whole vector of lags at once: the lanes
                // below the leader's may tie its sum, the others must beat it.
                if (mask == 0) continue;
                const std::int32_t leaderLane = best.lag - pitmin - b;
                const std::uint32_t below = leaderLane <= 0                    ? 0u
                                            : leaderLane >= K::kCandidateLanes ? ~0u
                                                                               : (1u << leaderLane) - 1;
                mask &= K::sharpWithin(coarseSums + b, fineSums + b, shift, best.sum, below);
                for (const std::int32_t skip : {skipA, skipB}) {
                    if (skip >= b && skip < b + K::kCandidateLanes) mask &= ~(1u << (skip - b));
                }
                for (; mask != 0; mask &= mask - 1) lags[count++] = pitmin + b + __builtin_ctz(mask);
            } else {
                for (; mask != 0; mask &= mask - 1) {
                    const std::int32_t i = b + __builtin_ctz(mask);
                    if (i == skipA || i == skipB) continue;
                    const std::int32_t k = pitmin + i;
                    // The sharp bound: the fine parts' distance sum for the slack.
                    if ((std::int64_t{coarseSums[i]} << shift) - fineSums[i] <= best.limitFor(k)) lags[count++] = k;
                }
            }
        }
    }
    auto scoreMany = [&](const std::int32_t* ks, std::int32_t n) PELORA_SEARCH_TARGET {
        std::int64_t limits[kMaxLagsAtOnce];
        std::int64_t sums[kMaxLagsAtOnce];
        for (std::int32_t l = 0; l < n; ++l) limits[l] = best.limitFor(ks[l]);
        score.many(ks, n, limits, sums);
        // A lag's limit only falls as the lead changes, so a sum above the
        // limit it was scored against stays above its limit.
        for (std::int32_t l = 0; l < n; ++l) best.offer(ks[l], sums[l], best.limitFor(ks[l]));
    };
    std::int32_t c = 0;
    for (; c + kMaxLagsAtOnce <= count; c += kMaxLagsAtOnce) scoreMany(lags + c, kMaxLagsAtOnce);
    if (c < count) scoreMany(lags + c, count - c);
}

// The byte sums of every lag, the lowest bound scored first, then the rest.
template <class K, class Score>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline std::int32_t searchPackedAll(
    std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::uint8_t* coarse,
    const std::uint8_t* fine, std::int32_t shift, Score score) {
    const std::int32_t lagCount = pitmax - pitmin + 1;
    std::int32_t coarseSums[kMaxLagSums];
    K::byteDistanceSums(coarse, coarse + pitmin, lagCount, length, coarseSums);
    const std::int32_t firstIndex = K::firstMinimum(coarseSums, lagCount);
    Leader best{pitmin + firstIndex, score(pitmin + firstIndex, kNoLimit)};
    scorePackedCandidates<K>(pitmin, lagCount, length, coarseSums, nullptr, fine, shift, firstIndex, firstIndex, score,
                             best);
    return best.lag;
}

// The search over the quads first (amdf_bounds.hpp), then the byte sums of
// only the groups of lags where some quad bound does not already lose. The
// lag with the lowest quad bound is scored first, then the lowest byte bound
// among the groups summed (nearly always the winner), then the rest.
template <class K, class Score>
PELORA_SEARCH_TARGET __attribute__((always_inline)) inline std::int32_t searchQuads(
    std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::uint8_t* coarse,
    const std::uint8_t* fine, const std::uint8_t* quads, std::int32_t shift, Score score) {
    constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    const std::int32_t lagCount = pitmax - pitmin + 1;
    const std::int32_t groups = length / kQuad;
    const std::int32_t quadShift = shift + kQuadShift;

    // Phase p holds the lags pitmin + p + 4t, whose quads start at byte
    // (pitmin + p) / 4 + t of the quad phase (pitmin + p) mod 4.
    std::int32_t quadSums[kMaxLagSums];
    {
        constexpr std::int32_t kPhaseRoom = kMaxLagSums / kQuad + kBoundLanes;
        std::int32_t phaseSums[kQuad][kPhaseRoom];
        const std::int32_t perPhase = (lagCount + kQuad - 1) / kQuad;
        for (std::int32_t p = 0; p < kQuad; ++p) {
            const std::int32_t k = pitmin + p;
            const std::int32_t n = k <= pitmax ? (pitmax - k) / kQuad + 1 : 0;
            K::byteDistanceSums(quads, quads + (k % kQuad) * kQuadStride + k / kQuad, n, groups, phaseSums[p]);
            phaseSums[p][n] = kInt32Max;  // the one lag past pitmax a phase may stand for
        }
        for (std::int32_t t = 0; t < perPhase; ++t) {
            for (std::int32_t p = 0; p < kQuad; ++p) quadSums[kQuad * t + p] = phaseSums[p][t];
        }
        std::fill(quadSums + kQuad * perPhase, quadSums + kQuad * perPhase + kBoundLanes, kInt32Max);
    }

    const std::int32_t firstIndex = K::firstMinimum(quadSums, lagCount);
    Leader best{pitmin + firstIndex, score(pitmin + firstIndex, kNoLimit)};

    // Byte sums where they may be needed; elsewhere the greatest value, so
    // that the lowest byte bound is found among the groups summed.
    std::int32_t coarseSums[kMaxLagSums];
    std::uint32_t quadMasks[kMaxLagSums / K::kCandidateLanes + 1];
    const std::int32_t quadCut = cutFor(best.sum, slackFor(groups, quadShift), quadShift);
    bool wanted[kMaxLagSums / K::kBoundGroup + 1];
    lagsAndGroupsWithin<K>(quadSums, quadCut, nullptr, lagCount, quadMasks, wanted);
    byteSumsOfGroups<K>(coarse, pitmin, lagCount, length, wanted, coarseSums);
    // After the runs, whose kernels may write scratch past their ends.
    for (std::int32_t base = 0; base < lagCount; base += K::kBoundGroup) {
        if (!wanted[base / K::kBoundGroup]) std::fill(coarseSums + base, coarseSums + base + K::kBoundGroup, kInt32Max);
    }

    const SplitBounds<K> bounds{coarseSums, fine, lagCount, length, shift, slackFor(length, shift)};
    const std::int32_t secondIndex = K::firstMinimum(coarseSums, lagCount);
    const bool secondSummed = (quadMasks[secondIndex / K::kCandidateLanes] >> (secondIndex % K::kCandidateLanes)) & 1u;
    if (secondIndex != firstIndex && secondSummed) {
        const std::int32_t k = pitmin + secondIndex;
        const std::int64_t limit = best.limitFor(k);
        if (bounds.quick(secondIndex) <= limit && bounds.sharp(pitmin, secondIndex) <= limit) {
            best.offer(k, score(k, limit), limit);
        }
    }
    scorePackedCandidates<K>(pitmin, lagCount, length, coarseSums, quadMasks, fine, shift, firstIndex, secondIndex,
                             score, best);
    return best.lag;
}

// Kernels that pack the frame to 16 bits in the pass that finds its range
// (rangeAndPack(is, samples, packed), any samples up to kMaxBoundedSamples;
// the packed values serve only where the range lies within 16 bits), and
// split it into bytes from there (splitPacked, splitFrame's bytes).
template <class K>
concept PacksWithRange = requires { K::rangeAndPack; K::splitPacked; };

// Frames within 16 bits, scored exactly over the frame packed to 16 bits
// (`packedFrame`, where K packs with the range; else packed here).
// Out of line, as each of these holds tens of KiB of stack arrays.
template <class K>
PELORA_SEARCH_TARGET __attribute__((noinline)) std::int32_t searchPacked16(std::int32_t pitmin, std::int32_t pitmax,
                                                                           std::int32_t length, const std::int32_t* is,
                                                                           SampleRange range,
                                                                           const std::int16_t* packedFrame) {
    const std::int32_t samples = pitmax + length;
    const std::int32_t shift = coarseShiftFor(std::int64_t{range.hi} - range.lo);
    std::uint8_t coarse[kMaxBoundedSamples + kBoundReadPast];
    std::uint8_t fine[kMaxBoundedSamples + kBoundReadPast];
    const std::int16_t* packed = packedFrame;
    std::int16_t packedHere[PacksWithRange<K> ? 1 : kMaxBoundedSamples];
    if constexpr (PacksWithRange<K>) {
        K::splitPacked(packedFrame, samples, range.lo, shift, coarse, fine);
    } else {
        K::splitFrame(is, samples, range.lo, shift, packedHere, coarse, fine);
        packed = packedHere;
    }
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
    const std::int32_t blockPairs = vectorPairs <= kMaxOneBlockPairs ? kMaxOneBlockPairs : kPackedBlock;
    for (std::int32_t start = 0; start < vectorPairs; start += blockPairs) {
        const std::int32_t count = std::min(blockPairs, vectorPairs - start);
        std::int64_t loud = 0;
        if (blockPairs == kMaxOneBlockPairs) {
            // The only block: no order to find.
        } else if (count == kPackedBlock) {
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

    const bool close = std::int64_t{range.hi} - range.lo <= kMaxCloseSpread;
    if (length >= std::max(K::kQuadsFrom, kMinQuadPairs)) {
        std::uint8_t quads[kQuad * kQuadStride];
        K::splitQuads(is, samples, range.lo, shift, quads, kQuadStride);
        for (std::int32_t r = 0; r < kQuad; ++r) {
            // Past each phase's last quad only scratch lags read; still defined.
            std::uint8_t* const end = quads + r * kQuadStride + (samples - r) / kQuad;
            std::fill(end, end + kBoundReadPast + kQuad, std::uint8_t{0});
        }
        if (close) {
            return searchQuads<K>(pitmin, pitmax, length, coarse, fine, quads, shift,
                                  PackedScore<K, false>{packed, length, ordered, blockCount});
        }
        return searchQuads<K>(pitmin, pitmax, length, coarse, fine, quads, shift,
                              PackedScore<K, true>{packed, length, ordered, blockCount});
    }
    if (close) {
        return searchPackedAll<K>(pitmin, pitmax, length, coarse, fine, shift,
                                  PackedScore<K, false>{packed, length, ordered, blockCount});
    }
    return searchPackedAll<K>(pitmin, pitmax, length, coarse, fine, shift,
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
    // A frame of one value (digital silence) gives every lag the sum 0, and
    // the smallest lag wins the tie.
    if (pitmin >= 0 && samples <= kMaxBoundedSamples) {
        // Kernels that pack the frame while finding its range hand it on packed.
        std::int16_t packed[PacksWithRange<K> ? kMaxBoundedSamples : 1];
        SampleRange range;
        if constexpr (PacksWithRange<K>) {
            range = K::rangeAndPack(is, static_cast<std::int32_t>(samples), packed);
        } else {
            range = K::sampleRange(is, samples);
        }
        if (range.lo == range.hi) return pitmin;
        if (range.lo >= INT16_MIN && range.hi <= INT16_MAX) {
            return searchPacked16<K>(pitmin, pitmax, length, is, range, PacksWithRange<K> ? packed : nullptr);
        }
        return searchWide<K>(pitmin, pitmax, length, is, range);
    }
    const SampleRange range = K::sampleRange(is, samples);
    if (pitmin >= 0 && range.lo == range.hi) return pitmin;
    return prunedSearch(narrowEnough(std::int64_t{range.hi} - range.lo) ? K::magnitudeSumNarrow : K::magnitudeSumWide,
                        pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail::bounded
