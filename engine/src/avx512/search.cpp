// The AVX-512 byte distance sums and 16-bit sums, and the bounded search
// instantiated over them with the AVX2 kernels for its other parts.
#include "avx512/kernels.hpp"

#if defined(PELORA_HAVE_AVX512_KERNELS)

#include "amdf_bounds.hpp"
#include "avx2/lanes.hpp"
#include "avx512/lanes.hpp"

#define PELORA_SEARCH_TARGET PELORA_AVX512
#include "amdf_bounded_search.hpp"
#include "avx2/search_kernels.hpp"

namespace PeloraDotNet::native::detail {

namespace {
constexpr std::int32_t kByteStep = 64;
// Lags the byte sums take at a time: sixteen accumulators share each load of
// the reference, half the registers.
constexpr std::int32_t kLagsAtOnce = kBoundLanes;
static_assert(kLagsAtOnce % 4 == 0, "the sums are folded four lags at a time");
}  // namespace

PELORA_AVX512 void byteDistanceSumsAvx512(const std::uint8_t* v, std::int32_t pitmin, std::int32_t lagCount,
                                          std::int32_t pairs, std::int32_t* sums) {
    const std::int32_t fullSteps = pairs - pairs % kByteStep;
    const std::int32_t tail = pairs % kByteStep;
    for (std::int32_t i = 0; i < lagCount; i += kLagsAtOnce) {
        __m512i acc[kLagsAtOnce];
        for (auto& a : acc) a = _mm512_setzero_si512();
        const std::uint8_t* lagged = v + pitmin + i;
        for (std::int32_t j = 0; j < fullSteps; j += kByteStep) {
            const __m512i ref = avx512::load(v + j);
            for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                acc[l] = _mm512_add_epi64(acc[l], _mm512_sad_epu8(ref, avx512::load(lagged + j + l)));
            }
        }
        if (tail != 0) {
            // Zeroed bytes on both sides of a pair add nothing to the sum.
            const __m512i ref = avx512::loadFirst(v + fullSteps, tail);
            for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                acc[l] = _mm512_add_epi64(acc[l], _mm512_sad_epu8(ref, avx512::loadFirst(lagged + fullSteps + l, tail)));
            }
        }
        __m256i half[kLagsAtOnce];
        for (std::int32_t l = 0; l < kLagsAtOnce; ++l) half[l] = avx512::halves64(acc[l]);
        for (std::int32_t q = 0; q < kLagsAtOnce; q += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + q),
                             avx2::foldFour(half[q], half[q + 1], half[q + 2], half[q + 3]));
        }
    }
}

PELORA_AVX512 std::int32_t byteDistanceSumAvx512(const std::uint8_t* v, std::int32_t k, std::int32_t pairs) {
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
    // |a - c| as unsigned 16 bits, offset by -32768 (see Avx2Kernels::sumInt16)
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
    template <bool kOffsetDifferences>
    PELORA_AVX512 __attribute__((always_inline)) static std::int64_t sumInt16(
        const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length, const PairBlock* blocks,
        std::int32_t blockCount, std::int64_t limit) {
        constexpr std::int64_t kOffset = kOffsetDifferences ? 32768 : 0;
        const __m512i ones = _mm512_set1_epi16(1);
        std::int64_t sum = 0;
        std::int32_t vectorPairs = 0;
        for (std::int32_t b = 0; b < blockCount; ++b) {
            const std::int32_t start = blocks[b].start;
            const std::int32_t end = start + blocks[b].count;
            __m512i acc = _mm512_setzero_si512();
            std::int32_t j = start;
            for (; j + 32 <= end; j += 32) {
                acc = _mm512_add_epi32(acc, _mm512_madd_epi16(distances<kOffsetDifferences>(avx512::load(ref + j), avx512::load(lagged + j)), ones));
            }
            __m256i acc256 = _mm256_add_epi32(avx512::lowerHalf(acc), avx512::upperHalf(acc));
            if (j < end) {
                acc256 = _mm256_add_epi32(acc256, _mm256_madd_epi16(Avx2Kernels::distances<kOffsetDifferences>(
                                                                        avx2::load(ref + j), avx2::load(lagged + j)),
                                                                    _mm256_set1_epi16(1)));
            }
            sum += avx2::total32(acc256) + kOffset * blocks[b].count;
            vectorPairs += blocks[b].count;
            if (sum > limit) return sum;
        }
        return sum + magnitudeSumPlain(ref + vectorPairs, lagged + vectorPairs, length - vectorPairs);
    }

    static constexpr auto byteDistanceSums = byteDistanceSumsAvx512;
    static constexpr auto byteDistanceSum = byteDistanceSumAvx512;
};

}  // namespace

PELORA_AVX512 std::int64_t magnitudeSumAvx512Int16(const std::int16_t* ref, const std::int16_t* lagged,
                                                   std::int32_t length, const PairBlock* blocks,
                                                   std::int32_t blockCount, std::int64_t limit) {
    return Avx512Kernels::sumInt16<true>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX512 std::int64_t magnitudeSumAvx512Int16Close(const std::int16_t* ref, const std::int16_t* lagged,
                                                        std::int32_t length, const PairBlock* blocks,
                                                        std::int32_t blockCount, std::int64_t limit) {
    return Avx512Kernels::sumInt16<false>(ref, lagged, length, blocks, blockCount, limit);
}

PELORA_AVX512 std::int32_t amdfSearchAvx512(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                            const std::int32_t* is, std::int32_t first) {
    return bounded::search<Avx512Kernels>(pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail

#endif
