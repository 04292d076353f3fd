// The AVX-512 byte distance sums and 16-bit sums, and the bounded search
// instantiated over them with the AVX2 kernels for its other parts.
#include "avx512/kernels.hpp"

#if defined(PELORA_HAVE_AVX512_KERNELS)

#include "amdf_bounds.hpp"
#include "avx2/kernels.hpp"
#include "avx2/lanes.hpp"
#include "avx512/lanes.hpp"

#define PELORA_SEARCH_TARGET PELORA_AVX512
#include "amdf_bounded_search.hpp"
#include "avx2/search_kernels.hpp"

namespace PeloraDotNet::native::detail {

namespace {
constexpr std::int32_t kByteStep = 64;
// Lags the byte sums take at a time: nine accumulators of quadruplet sums
// share each load of the reference.
constexpr std::int32_t kLagsAtOnce = kBoundLanes;

// The zero-masked shifts, unpacks and shuffles here: GCC 12's plain ones trip
// its uninitialised-value warning.
PELORA_AVX512 inline __m512i down32(__m512i x) { return _mm512_maskz_srli_epi64(0xFF, x, 32); }
PELORA_AVX512 inline __m512i down16(__m512i x) { return _mm512_maskz_srli_epi32(0xFFFF, x, 16); }

// From the quadruplet sums at offsets 2m (`slots`) and 2m + 2 (`next`): per
// 64-bit lane, lag 2m's sum (slot 0 + next's slot 2) and lag 2m + 1's (slot 1
// + next's slot 3) as two 32-bit lanes.
PELORA_AVX512 inline __m512i lagPairs(__m512i slots, __m512i next) {
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    const __m512i even = _mm512_add_epi32(_mm512_and_si512(slots, low16), down32(_mm512_and_si512(next, low16)));
    const __m512i odd = _mm512_add_epi32(down16(slots), down32(down16(next)));
    return _mm512_mask_blend_epi32(0xAAAA, even, _mm512_maskz_slli_epi64(0xFF, odd, 32));
}

// Per 128-bit chunk, the sum of x's chunks 2c and 2c + 1 (c = 0, 1), then y's.
PELORA_AVX512 inline __m512i foldChunks(__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_maskz_shuffle_i64x2(0xFF, x, y, 0x88), _mm512_maskz_shuffle_i64x2(0xFF, x, y, 0xDD));
}

// The least and greatest of sixteen 32-bit lanes.
PELORA_AVX512 inline std::int32_t least32(__m512i v) {
    return avx2::min32(_mm256_min_epi32(avx512::lowerHalf(v), avx512::upperHalf(v)));
}
PELORA_AVX512 inline std::int32_t most32(__m512i v) {
    return avx2::max32(_mm256_max_epi32(avx512::lowerHalf(v), avx512::upperHalf(v)));
}

// Per 128-bit lane, lo's lane joined with hi's from byte n on (n = 2, 6, 10 or 14).
PELORA_AVX512 __attribute__((always_inline)) inline __m512i alignr(__m512i hi, __m512i lo, std::int32_t n) {
    switch (n) {
        case 2: return _mm512_alignr_epi8(hi, lo, 2);
        case 6: return _mm512_alignr_epi8(hi, lo, 6);
        case 10: return _mm512_alignr_epi8(hi, lo, 10);
        default: return _mm512_alignr_epi8(hi, lo, 14);
    }
}

// foldChunks over 16-bit lanes.
PELORA_AVX512 inline __m512i foldChunks16(__m512i x, __m512i y) {
    return _mm512_add_epi16(_mm512_maskz_shuffle_i64x2(0xFF, x, y, 0x88), _mm512_maskz_shuffle_i64x2(0xFF, x, y, 0xDD));
}

// Steps whose 16-bit slot sums cannot overflow: four byte distances, at most
// 4 * 255 each, a step.
constexpr std::int32_t kMaxSlotSteps = 65535 / (4 * 255);
// Steps within which two slot sums added still fit 16 bits.
constexpr std::int32_t kMaxPairedSlotSteps = kMaxSlotSteps / 2;
// Steps within which two slot sums added, over four 64-bit lanes, still fit
// 16 bits (frames up to 512 pairs: rates up to about 30 kHz).
constexpr std::int32_t kMaxFourLaneSteps = kMaxPairedSlotSteps / 4;

// The sixteen lags' sums in order, from the slots at offsets 0, 2, ..., 16,
// when four lanes of two slot sums fit 16 bits. Per 64-bit lane, lags 4r and
// 4r + 1 are slots[2r]'s word pair 0 plus slots[2r + 1]'s pair 1, lags 4r + 2
// and 4r + 3 slots[2r + 1]'s pair 0 plus slots[2r + 2]'s pair 1: one dword
// shuffle into each half and an add. The lanes are then folded in 16 bits
// down to two a chunk, chunk r holding lags 4r to 4r + 3, and widened for the
// last add.
PELORA_AVX512 inline __m512i lagSumsOfFourLaneSlots(const __m512i* slots) {
    __m512i four[4];
    for (int r = 0; r < 4; ++r) {
        const __m512i firsts = _mm512_mask_shuffle_epi32(slots[2 * r], 0xAAAA, slots[2 * r + 1], _MM_PERM_CCAA);
        const __m512i seconds = _mm512_mask_shuffle_epi32(slots[2 * r + 2], 0x5555, slots[2 * r + 1], _MM_PERM_DDBB);
        four[r] = _mm512_add_epi16(firsts, seconds);
    }
    const __m512i halves = foldChunks16(foldChunks16(four[0], four[1]), foldChunks16(four[2], four[3]));
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_add_epi32(_mm512_maskz_unpacklo_epi16(~__mmask32{0}, halves, zero),
                            _mm512_maskz_unpackhi_epi16(~__mmask32{0}, halves, zero));
}

// The sixteen lags' sums in order, from the slots at offsets 0, 2, ..., 16,
// when two slot sums fit 16 bits: per 64-bit lane, slots[m] plus slots[m + 1]
// moved down 32 bits holds lag 2m in word 0 and lag 2m + 1 in word 1; four
// lags to a lane, widened to 32 bits as the lanes of a 128-bit chunk are
// added, then the chunks folded.
PELORA_AVX512 inline __m512i lagSumsOfPairedSlots(const __m512i* slots) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i chunks[4];
    for (int r = 0; r < 4; ++r) {
        const __m512i low = _mm512_add_epi16(slots[2 * r], down32(slots[2 * r + 1]));       // lags 4r, 4r + 1
        const __m512i high = _mm512_add_epi16(slots[2 * r + 1], down32(slots[2 * r + 2]));  // lags 4r + 2, 4r + 3
        const __m512i four = _mm512_mask_blend_epi32(0xAAAA, low, _mm512_maskz_slli_epi64(0xFF, high, 32));
        chunks[r] = _mm512_add_epi32(_mm512_maskz_unpacklo_epi16(~__mmask32{0}, four, zero),
                                     _mm512_maskz_unpackhi_epi16(~__mmask32{0}, four, zero));
    }
    return foldChunks(foldChunks(chunks[0], chunks[1]), foldChunks(chunks[2], chunks[3]));
}

}  // namespace

// The quadruplet sums of vdbpsadbw do twice the byte distances of vpsadbw an
// instruction. With the reference as the first operand and the lagged bytes
// from offset 2m as the second, each 64-bit lane holds four 16-bit sums: the
// reference's first four bytes at lags 2m and 2m + 1, its last four at lags
// 2m - 2 and 2m - 1. So offsets 0, 2, ..., 16 give sixteen lags whole, the
// lags 2m and 2m + 1 from offset 2m's first half and offset 2m + 2's second.
PELORA_AVX512 void byteDistanceSumsAvx512(const std::uint8_t* v, const std::uint8_t* lags, std::int32_t lagCount,
                                          std::int32_t pairs, std::int32_t* sums) {
    if ((pairs + kByteStep - 1) / kByteStep > kMaxSlotSteps) {  // frames longer than the search ever takes
        byteDistanceSumsAvx2(v, lags, lagCount, pairs, sums);
        return;
    }
    static_assert(kLagsAtOnce == 16, "the lanes are folded sixteen lags at a time");
    constexpr std::int32_t kOffsets = kLagsAtOnce / 2 + 1;
    const std::int32_t fullSteps = pairs - pairs % kByteStep;
    // The tail takes one more step over its whole quadruplets, the sums
    // masked to those whose reference bytes lie within it: a zeroed reference
    // byte would still meet a lagged one. Of a 64-bit lane only partly within,
    // the first quadruplet serves (the slots of lags 2m and 2m + 1). The last
    // bytes, up to three, go one at a time.
    const std::int32_t tail = pairs % kByteStep;
    const std::int32_t tailQuads = 2 * (tail / 8) + (tail % 8 >= 4 ? 1 : 0);
    const std::int32_t tailRef = 4 * tailQuads;
    const auto tailWords = static_cast<__mmask32>((std::uint64_t{1} << (2 * tailQuads)) - 1);
    const std::int32_t lastBytes = fullSteps + tailRef;
    const std::int32_t steps = (pairs + kByteStep - 1) / kByteStep;
    const bool fourLanes = steps <= kMaxFourLaneSteps;
    const bool paired = steps <= kMaxPairedSlotSteps;
    for (std::int32_t i = 0; i < lagCount; i += kLagsAtOnce) {
        __m512i slots[kOffsets];
        for (auto& a : slots) a = _mm512_setzero_si512();
        const std::uint8_t* lagged = lags + i;
        for (std::int32_t j = 0; j < fullSteps; j += kByteStep) {
            const __m512i ref = avx512::load(v + j);
            __m512i at[kOffsets];
            for (const std::int32_t m : {0, 2, 4, 6, 8}) at[m] = avx512::load(lagged + j + 2 * m);
            for (const std::int32_t m : {1, 3, 5, 7}) at[m] = alignr(at[8], at[0], 2 * m);
            for (std::int32_t m = 0; m < kOffsets; ++m) {
                slots[m] = _mm512_add_epi16(slots[m], _mm512_dbsad_epu8(ref, at[m], 0xE4));
            }
        }
        if (tailQuads != 0) {
            // A lane's first quadruplet meets lagged bytes up to 4 past its end.
            const __m512i ref = avx512::loadFirst(v + fullSteps, tailRef);
            for (std::int32_t m = 0; m < kOffsets; ++m) {
                const __m512i lags = avx512::loadFirst(lagged + fullSteps + 2 * m, std::min(tailRef + 4, kByteStep));
                const __m512i quads = _mm512_dbsad_epu8(ref, lags, 0xE4);
                slots[m] = _mm512_mask_add_epi16(slots[m], tailWords, slots[m], quads);
            }
        }
        __m512i lagSums;
        if (fourLanes) {
            lagSums = lagSumsOfFourLaneSlots(slots);
        } else if (paired) {
            lagSums = lagSumsOfPairedSlots(slots);
        } else {
            // Per 64-bit lane, lags 2m and 2m + 1 as two 32-bit sums; the lanes
            // are added up pairwise, the sixteen lags ending in order in one register.
            __m512i pairs01[kLagsAtOnce / 4];
            for (std::int32_t q = 0; q < kLagsAtOnce / 4; ++q) {
                const __m512i a = lagPairs(slots[2 * q], slots[2 * q + 1]);
                const __m512i b = lagPairs(slots[2 * q + 1], slots[2 * q + 2]);
                pairs01[q] = _mm512_add_epi64(_mm512_maskz_unpacklo_epi64(0xFF, a, b), _mm512_maskz_unpackhi_epi64(0xFF, a, b));
            }
            lagSums = foldChunks(foldChunks(pairs01[0], pairs01[1]), foldChunks(pairs01[2], pairs01[3]));
        }
        // Each last byte of the reference against the sixteen lagged bytes at once.
        __m256i last = _mm256_setzero_si256();
        for (std::int32_t j = lastBytes; j < pairs; ++j) {
            const __m128i lags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lagged + j));
            const __m128i ref = _mm_set1_epi8(static_cast<char>(v[j]));
            last = _mm256_add_epi16(last, _mm256_cvtepu8_epi16(_mm_sub_epi8(_mm_max_epu8(lags, ref), _mm_min_epu8(lags, ref))));
        }
        lagSums = _mm512_add_epi32(lagSums, _mm512_maskz_cvtepu16_epi32(0xFFFF, last));
        _mm512_storeu_si512(sums + i, lagSums);
    }
}

PELORA_AVX512 void rangeAndPackAvx512(const std::int32_t* is, std::int32_t samples, std::int16_t* packed,
                                      std::int32_t* lo, std::int32_t* hi) {
    if (samples < 16) {
        *lo = *hi = is[0];
        for (std::int32_t i = 0; i < samples; ++i) {
            *lo = std::min(*lo, is[i]);
            *hi = std::max(*hi, is[i]);
            packed[i] = static_cast<std::int16_t>(is[i]);
        }
        return;
    }
    // The last sixteen first, whatever the tail; the steps then write the same values there.
    const __m512i last = avx512::load(is + samples - 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + samples - 16), _mm512_maskz_cvtepi32_epi16(0xFFFF, last));
    __m512i least = last;
    __m512i most = last;
    for (std::int32_t i = 0; i + 16 <= samples; i += 16) {
        const __m512i v = avx512::load(is + i);
        least = _mm512_maskz_min_epi32(0xFFFF, least, v);
        most = _mm512_maskz_max_epi32(0xFFFF, most, v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + i), _mm512_maskz_cvtepi32_epi16(0xFFFF, v));
    }
    *lo = least32(least);
    *hi = most32(most);
}

PELORA_AVX512 void splitPackedAvx512(const std::int16_t* packed, std::int32_t samples, std::int32_t lo,
                                     std::int32_t shift, std::uint8_t* coarse, std::uint8_t* fine) {
    // x - lo wraps to its true value read as unsigned 16 bits.
    const std::uint32_t fineMask = (1u << shift) - 1;
    if (samples < 32) {
        for (std::int32_t i = 0; i < samples; ++i) {
            const auto above = static_cast<std::uint16_t>(packed[i] - lo);
            coarse[i] = static_cast<std::uint8_t>(above >> shift);
            fine[i] = static_cast<std::uint8_t>(above & fineMask);
        }
        return;
    }
    const __m512i base = _mm512_set1_epi16(static_cast<std::int16_t>(lo));
    const __m512i fineBits = _mm512_set1_epi16(static_cast<std::int16_t>(fineMask));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // The last step ends at the last sample, going over some of the step
    // before it again: it writes the same values there.
    for (std::int32_t step = 0; step < samples; step += 32) {
        const std::int32_t i = std::min(step, samples - 32);
        const __m512i above = _mm512_sub_epi16(avx512::load(packed + i), base);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(coarse + i),
                            _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, _mm512_maskz_srl_epi16(~__mmask32{0}, above, count)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(fine + i),
                            _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, _mm512_and_si512(above, fineBits)));
    }
}

PELORA_AVX512 void splitFrameAvx512(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                                    std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine) {
    if (samples <= 0) return;
    std::int32_t least;
    std::int32_t most;
    rangeAndPackAvx512(is, samples, packed, &least, &most);
    splitPackedAvx512(packed, samples, lo, shift, coarse, fine);
}

// Out of line: inlined into the searches, GCC 12 takes its masked tail load for
// one far out of bounds.
PELORA_AVX512 __attribute__((noinline)) std::int32_t byteDistanceSumAvx512(const std::uint8_t* v, std::int32_t k,
                                                                         std::int32_t pairs) {
    const std::int32_t fullSteps = pairs - pairs % kByteStep;
    __m512i acc = _mm512_setzero_si512();
    for (std::int32_t j = 0; j < fullSteps; j += kByteStep) {
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(avx512::load(v + j), avx512::load(v + k + j)));
    }
    if (fullSteps < pairs) {
        const std::int32_t tail = pairs - fullSteps;
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(avx512::loadFirst(v + fullSteps, tail),
                                                    avx512::loadFirst(v + k + fullSteps, tail)));
    }
    return static_cast<std::int32_t>(avx2::total64(avx512::halves64(acc)));
}

namespace {

struct Avx512Kernels : Avx2Kernels {
    static constexpr std::int32_t kCandidateLanes = 16;

    static bounded::SampleRange rangeAndPack(const std::int32_t* is, std::int32_t samples, std::int16_t* packed) {
        bounded::SampleRange r;
        rangeAndPackAvx512(is, samples, packed, &r.lo, &r.hi);
        return r;
    }
    static constexpr auto splitPacked = splitPackedAvx512;
    static constexpr auto splitFrame = splitFrameAvx512;

    PELORA_AVX512 static std::int32_t firstMinimum(const std::int32_t* v, std::int32_t n) {
        if (n < 16) return Avx2Kernels::firstMinimum(v, n);
        // The last sixteen overlap the others where n is no multiple of 16.
        const __m512i last = avx512::load(v + n - 16);
        __m512i m = last;
        for (std::int32_t i = 0; i + 16 <= n; i += 16) m = _mm512_maskz_min_epi32(0xFFFF, m, avx512::load(v + i));
        const __m512i least = _mm512_set1_epi32(least32(m));
        for (std::int32_t i = 0; i + 16 <= n; i += 16) {
            const __mmask16 at = _mm512_cmpeq_epi32_mask(avx512::load(v + i), least);
            if (at != 0) return i + __builtin_ctz(at);
        }
        return n - 16 + __builtin_ctz(_mm512_cmpeq_epi32_mask(last, least));
    }

    // The packed frames' sums, both sides, stay below 2^31.
    PELORA_AVX512 static std::uint32_t sharpWithin(const std::int32_t* coarse, const std::int32_t* fine,
                                                   std::int32_t shift, std::int64_t sum, std::uint32_t below) {
        const __m512i bound = _mm512_sub_epi32(_mm512_maskz_sll_epi32(0xFFFF, avx512::load(coarse), _mm_cvtsi32_si128(shift)),
                                               avx512::load(fine));
        const __m512i most = _mm512_set1_epi32(static_cast<std::int32_t>(sum));
        return (_mm512_cmple_epi32_mask(bound, most) & below) | (_mm512_cmplt_epi32_mask(bound, most) & ~below);
    }

    PELORA_AVX512 static std::uint32_t lagsWithin(const std::int32_t* sums, std::int32_t cut) {
        return _mm512_cmple_epi32_mask(avx512::load(sums), _mm512_set1_epi32(cut));
    }

    // |a - c| as unsigned 16 bits, offset by -32768 (see Avx2Kernels::distances)
    // when some difference may reach 32768.
    template <bool kOffsetDifferences>
    PELORA_AVX512 static __m512i distances(__m512i a, __m512i c) {
        if constexpr (kOffsetDifferences) {
            const __m512i flip = _mm512_set1_epi16(static_cast<std::int16_t>(0x8000));
            return _mm512_xor_si512(_mm512_sub_epi16(_mm512_max_epi16(a, c), _mm512_min_epi16(a, c)), flip);
        } else {
            return _mm512_abs_epi16(_mm512_sub_epi16(c, a));  // no wrap: the spread is below 2^15
        }
    }

    // As the AVX2 form, 32 pairs a step; a block's last 16 pairs, if any, take
    // one 256-bit step.
    template <bool kOffsetDifferences, int N>
    PELORA_AVX512 __attribute__((always_inline)) static void sumsInt16(
        const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t length, const PairBlock* blocks,
        std::int32_t blockCount, const std::int64_t* limits, std::int64_t* sums) {
        constexpr std::int64_t kOffset = kOffsetDifferences ? 32768 : 0;
        const __m512i ones = _mm512_set1_epi16(1);
        std::int64_t total[N] = {};
        std::int32_t vectorPairs = 0;
        for (std::int32_t b = 0; b < blockCount; ++b) {
            const std::int32_t start = blocks[b].start;
            const std::int32_t end = start + blocks[b].count;
            __m512i acc[N];
            for (auto& a : acc) a = _mm512_setzero_si512();
            std::int32_t j = start;
            for (; j + 32 <= end; j += 32) {
                const __m512i a = avx512::load(ref + j);
                for (int l = 0; l < N; ++l) {
                    acc[l] = _mm512_add_epi32(
                        acc[l], _mm512_madd_epi16(distances<kOffsetDifferences>(a, avx512::load(lagged[l] + j)), ones));
                }
            }
            __m256i acc256[N];
            for (int l = 0; l < N; ++l) acc256[l] = _mm256_add_epi32(avx512::lowerHalf(acc[l]), avx512::upperHalf(acc[l]));
            if (j < end) {
                const __m256i a = avx2::load(ref + j);
                for (int l = 0; l < N; ++l) {
                    acc256[l] = _mm256_add_epi32(
                        acc256[l], _mm256_madd_epi16(Avx2Kernels::distances<kOffsetDifferences>(a, avx2::load(lagged[l] + j)),
                                                     _mm256_set1_epi16(1)));
                }
            }
            bool over = true;
            for (int l = 0; l < N; ++l) {
                total[l] += avx2::total32(acc256[l]) + kOffset * blocks[b].count;
                over &= total[l] > limits[l];
            }
            vectorPairs += blocks[b].count;
            if (over) {
                for (int l = 0; l < N; ++l) sums[l] = total[l];
                return;
            }
        }
        // The last pairs, fewer than 16, in one masked step: the lanes past
        // them are zeroed after the distance (which would offset them too).
        const std::int32_t rest = length - vectorPairs;
        if (rest > 0 && rest < 16) {
            const auto keep = static_cast<__mmask16>((1u << rest) - 1);
            const __m256i a = _mm256_maskz_loadu_epi16(keep, ref + vectorPairs);
            for (int l = 0; l < N; ++l) {
                const __m256i d = _mm256_maskz_mov_epi16(
                    keep, Avx2Kernels::distances<kOffsetDifferences>(a, _mm256_maskz_loadu_epi16(keep, lagged[l] + vectorPairs)));
                sums[l] = total[l] + avx2::total32(_mm256_madd_epi16(d, _mm256_set1_epi16(1))) + kOffset * rest;
            }
            return;
        }
        for (int l = 0; l < N; ++l) {
            sums[l] = total[l] + magnitudeSumPlain(ref + vectorPairs, lagged[l] + vectorPairs, rest);
        }
    }

    static constexpr std::int32_t kBoundGroup = kLagsAtOnce;
    // The quadruplet SAD sums every lag so cheaply that the quads' own cost
    // outweighs what they save.
    static constexpr std::int32_t kQuadsFrom = bounded::kNoQuads;
    static constexpr auto byteDistanceSums = byteDistanceSumsAvx512;
    static constexpr auto byteDistanceSum = byteDistanceSumAvx512;
};

}  // namespace

PELORA_AVX512 std::int64_t magnitudeSumAvx512Int16(const std::int16_t* ref, const std::int16_t* lagged,
                                                   std::int32_t length, const PairBlock* blocks,
                                                   std::int32_t blockCount, std::int64_t limit) {
    return bounded::sumOne<Avx512Kernels, true>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX512 std::int64_t magnitudeSumAvx512Int16Close(const std::int16_t* ref, const std::int16_t* lagged,
                                                        std::int32_t length, const PairBlock* blocks,
                                                        std::int32_t blockCount, std::int64_t limit) {
    return bounded::sumOne<Avx512Kernels, false>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX512 void magnitudeSumsAvx512Int16(const std::int16_t* ref, const std::int16_t* const* lagged,
                                            std::int32_t count, std::int32_t length, const PairBlock* blocks,
                                            std::int32_t blockCount, const std::int64_t* limits, std::int64_t* sums) {
    bounded::sumsUpTo<Avx512Kernels, true>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

PELORA_AVX512 void magnitudeSumsAvx512Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged,
                                                 std::int32_t count, std::int32_t length, const PairBlock* blocks,
                                                 std::int32_t blockCount, const std::int64_t* limits,
                                                 std::int64_t* sums) {
    bounded::sumsUpTo<Avx512Kernels, false>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

PELORA_AVX512 std::int32_t amdfSearchAvx512(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                            const std::int32_t* is, std::int32_t first) {
    return bounded::search<Avx512Kernels>(pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail

#endif
