// The AVX2 forms of the magnitude-difference kernels and the kernels of the
// bounded search, and that search instantiated over them.
#include "avx2/kernels.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)

#include <algorithm>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "amdf_search.hpp"
#include "avx2/lanes.hpp"

// Must stand before the include of amdf_bounded_search.hpp, since a macro reaches only the text
// after it.
#define PELORA_SEARCH_TARGET PELORA_AVX2
#include "amdf_bounded_search.hpp"
#include "avx2/search_kernels.hpp"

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
    // Rounded down to whole registers: for length 100 the vector loop covers 96 pairs and the
    // plain sum the last 4. Below 8 pairs the plain sum does it all.
    const std::int32_t vectorEnd = length - length % kLanes;
    while (j < vectorEnd) {
        const std::int32_t blockEnd = std::min(vectorEnd, j + kCheckEvery);
        __m256i acc = _mm256_setzero_si256();
        for (; j < blockEnd; j += kLanes) acc = Lanes::add(acc, avx2::load(ref + j), avx2::load(lagged + j));
        // Emptying the accumulator into 64 bits after each block means the lanes only ever have to
        // hold one block's differences.
        sum += Lanes::total(acc);
        // A sum returned here is partial and says only that the limit is passed. One equal to the
        // limit goes on, so ties still get their exact sum.
        if (sum > limit) return sum;
    }
    return sum + magnitudeSumPlain(ref + j, lagged + j, length - j);
}

// 32-bit lanes: b - a cannot overflow for samples that pass narrowEnough.
struct NarrowLanes {
    PELORA_AVX2 static __m256i add(__m256i acc, __m256i a, __m256i b) {
        return _mm256_add_epi32(acc, _mm256_abs_epi32(_mm256_sub_epi32(b, a)));
    }
    // The fold also runs in 32 bits and widens afterwards, so the block's total over all eight
    // lanes, not just each lane's share, has to stay below 2^31.
    PELORA_AVX2 static std::int64_t total(__m256i acc) { return avx2::total32(acc); }
};

// 64-bit lanes: max - min is the exact distance read as unsigned 32 bits,
// since it is below 2^32, widened before it is added.
struct WideLanes {
    // For a = 2^31 - 1 and b = -2^31 the subtraction leaves all bits set, which zero extension
    // turns into 4294967295, the true distance. Sign extension would make it -1.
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

// With true, the distances are offset before madd reads them as signed: 40000 would be taken for
// -25536, but goes in as 7232, and 32768 per pair is added back after each block.
PELORA_AVX2 std::int64_t magnitudeSumAvx2Int16(const std::int16_t* ref, const std::int16_t* lagged,
                                               std::int32_t length, const PairBlock* blocks,
                                               std::int32_t blockCount, std::int64_t limit) {
    return bounded::sumOne<Avx2Kernels, true>(ref, lagged, length, blocks, blockCount, limit);
}

// With false there is no offset, so the close spread is a hard precondition: 20000 against -20000
// would wrap and count as 25536 instead of 40000.
PELORA_AVX2 std::int64_t magnitudeSumAvx2Int16Close(const std::int16_t* ref, const std::int16_t* lagged,
                                                    std::int32_t length, const PairBlock* blocks,
                                                    std::int32_t blockCount, std::int64_t limit) {
    return bounded::sumOne<Avx2Kernels, false>(ref, lagged, length, blocks, blockCount, limit);
}

// Avx2Kernels::sumsInt16 stops early only when every lag it handles together is over its own
// limit. With limits of 100 and totals of 150 and 90 it goes on for both, so a sum over its limit
// may be partial or complete.
PELORA_AVX2 void magnitudeSumsAvx2Int16(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                        std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                        const std::int64_t* limits, std::int64_t* sums) {
    bounded::sumsUpTo<Avx2Kernels, true>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

PELORA_AVX2 void magnitudeSumsAvx2Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged,
                                             std::int32_t count, std::int32_t length, const PairBlock* blocks,
                                             std::int32_t blockCount, const std::int64_t* limits,
                                             std::int64_t* sums) {
    bounded::sumsUpTo<Avx2Kernels, false>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

// The kernels go in as a type, so the search's calls to them are bound at compile time.
PELORA_AVX2 std::int32_t amdfSearchAvx2(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                        const std::int32_t* is, std::int32_t first) {
    return bounded::search<Avx2Kernels>(pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail

#endif
