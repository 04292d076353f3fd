// The AVX2 forms of the magnitude-difference kernels and the kernels of the
// bounded search, and that search instantiated over them.
#include "avx2/kernels.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)

#include <algorithm>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "amdf_search.hpp"
#include "avx2/lanes.hpp"

#define PELORA_SEARCH_TARGET PELORA_AVX2
#include "amdf_bounded_search.hpp"

namespace PeloraDotNet::native::detail {
namespace {

constexpr std::int32_t kLanes = 8;

// The block loop shared by the 32-bit-sample kernels; Lanes says how eight
// differences enter the accumulator and how it is totalled.
template <class Lanes>
PELORA_AVX2 __attribute__((always_inline)) inline std::int64_t blockedSum32(const std::int32_t* ref,
                                                                           const std::int32_t* lagged,
                                                                           std::int32_t length, std::int64_t limit) {
    std::int64_t sum = 0;
    std::int32_t j = 0;
    const std::int32_t vectorEnd = length - length % kLanes;
    while (j < vectorEnd) {
        const std::int32_t blockEnd = std::min(vectorEnd, j + kCheckEvery);
        __m256i acc = _mm256_setzero_si256();
        for (; j < blockEnd; j += kLanes) acc = Lanes::add(acc, avx2::load(ref + j), avx2::load(lagged + j));
        sum += Lanes::total(acc);
        if (sum > limit) return sum;
    }
    return sum + magnitudeSumPlain(ref + j, lagged + j, length - j);
}

// 32-bit lanes: b - a cannot overflow for samples that pass narrowEnough.
struct NarrowLanes {
    PELORA_AVX2 static __m256i add(__m256i acc, __m256i a, __m256i b) {
        return _mm256_add_epi32(acc, _mm256_abs_epi32(_mm256_sub_epi32(b, a)));
    }
    PELORA_AVX2 static std::int64_t total(__m256i acc) { return avx2::total32(acc); }
};

// 64-bit lanes: max - min is the exact distance read as unsigned 32 bits,
// since it is below 2^32, widened before it is added.
struct WideLanes {
    PELORA_AVX2 static __m256i add(__m256i acc, __m256i a, __m256i b) {
        const __m256i d = _mm256_sub_epi32(_mm256_max_epi32(a, b), _mm256_min_epi32(a, b));
        acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(d)));
        return _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(d, 1)));
    }
    PELORA_AVX2 static std::int64_t total(__m256i acc) { return avx2::total64(acc); }
};

}  // namespace

PELORA_AVX2 std::int64_t magnitudeSumAvx2Narrow(const std::int32_t* ref, const std::int32_t* lagged,
                                                std::int32_t length, std::int64_t limit) {
    return blockedSum32<NarrowLanes>(ref, lagged, length, limit);
}

PELORA_AVX2 std::int64_t magnitudeSumAvx2Wide(const std::int32_t* ref, const std::int32_t* lagged,
                                              std::int32_t length, std::int64_t limit) {
    return blockedSum32<WideLanes>(ref, lagged, length, limit);
}

namespace {

// The kernels of the bounded search, as amdf_bounded_search.hpp asks for them.
struct Avx2Kernels {
    static constexpr std::int32_t kCandidateLanes = 8;

    PELORA_AVX2 static bounded::SampleRange sampleRange(const std::int32_t* is, std::int64_t samples) {
        __m256i lo = _mm256_set1_epi32(is[0]);
        __m256i hi = lo;
        std::int64_t i = 0;
        for (; i + 8 <= samples; i += 8) {
            const __m256i v = avx2::load(is + i);
            lo = _mm256_min_epi32(lo, v);
            hi = _mm256_max_epi32(hi, v);
        }
        bounded::SampleRange r{avx2::min32(lo), avx2::max32(hi)};
        for (; i < samples; ++i) {
            r.lo = std::min(r.lo, is[i]);
            r.hi = std::max(r.hi, is[i]);
        }
        return r;
    }

    // At most 2^21 over a block, so 32-bit lanes hold it.
    PELORA_AVX2 static std::int64_t blockLoudness(const std::int32_t* is) {
        __m256i acc = _mm256_setzero_si256();
        for (std::int32_t j = 0; j < bounded::kPackedBlock; j += 8) {
            acc = _mm256_add_epi32(acc, _mm256_abs_epi32(avx2::load(is + j)));
        }
        return avx2::total32(acc);
    }

    PELORA_AVX2 static std::int32_t firstMinimum(const std::int32_t* v, std::int32_t n) {
        std::int32_t least = v[0];
        std::int32_t i = 0;
        if (n >= 8) {
            __m256i m = avx2::load(v);
            for (i = 8; i + 8 <= n; i += 8) m = _mm256_min_epi32(m, avx2::load(v + i));
            least = avx2::min32(m);
        }
        for (; i < n; ++i) least = std::min(least, v[i]);
        return static_cast<std::int32_t>(std::find(v, v + n, least) - v);
    }

    PELORA_AVX2 static std::uint32_t lagsWithin(const std::int32_t* sums, std::int32_t cut) {
        const __m256i over = _mm256_cmpgt_epi32(avx2::load(sums), _mm256_set1_epi32(cut));
        return ~static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(over))) & 0xFFu;
    }

    // |a - b| of 16-bit values fits 16 bits unsigned, and madd sums pairs of
    // 16-bit lanes as signed. When some difference may reach 32768 each one is
    // offset by -32768 first (the xor) and the offsets are added back per block;
    // when the samples span less than that, no offset is needed.
    template <bool kOffsetDifferences>
    PELORA_AVX2 __attribute__((always_inline)) static std::int64_t sumInt16(
        const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length, const PairBlock* blocks,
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
                const __m256i a = avx2::load(ref + j);
                const __m256i c = avx2::load(lagged + j);
                __m256i d;
                if constexpr (kOffsetDifferences) {
                    d = _mm256_xor_si256(_mm256_sub_epi16(_mm256_max_epi16(a, c), _mm256_min_epi16(a, c)), flip);
                } else {
                    d = _mm256_abs_epi16(_mm256_sub_epi16(c, a));  // no wrap: the spread is below 2^15
                }
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, ones));
            }
            sum += avx2::total32(acc) + kOffset * blocks[b].count;
            vectorPairs += blocks[b].count;
            if (sum > limit) return sum;
        }
        for (std::int32_t j = vectorPairs; j < length; ++j) {
            const std::int32_t d = std::int32_t{lagged[j]} - ref[j];
            sum += d > 0 ? d : -d;
        }
        return sum;
    }

    static constexpr auto splitFrame = splitFrameAvx2;
    static constexpr auto splitWide = splitWideAvx2;
    static constexpr auto byteDistanceSums = byteDistanceSumsAvx2;
    static constexpr auto byteDistanceSum = byteDistanceSumAvx2;

    static constexpr MagnitudeSumKernel magnitudeSumNarrow = magnitudeSumAvx2Narrow;
    static constexpr MagnitudeSumKernel magnitudeSumWide = magnitudeSumAvx2Wide;
};

}  // namespace

PELORA_AVX2 std::int64_t magnitudeSumAvx2Int16(const std::int16_t* ref, const std::int16_t* lagged,
                                               std::int32_t length, const PairBlock* blocks,
                                               std::int32_t blockCount, std::int64_t limit) {
    return Avx2Kernels::sumInt16<true>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX2 std::int64_t magnitudeSumAvx2Int16Close(const std::int16_t* ref, const std::int16_t* lagged,
                                                    std::int32_t length, const PairBlock* blocks,
                                                    std::int32_t blockCount, std::int64_t limit) {
    return Avx2Kernels::sumInt16<false>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX2 std::int32_t amdfSearchAvx2(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                        const std::int32_t* is, std::int32_t first) {
    return bounded::search<Avx2Kernels>(pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail

#endif
