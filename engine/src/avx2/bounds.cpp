// The AVX2 forms of the byte splits and byte distance sums of amdf_bounds.hpp.
#include <algorithm>

#include "avx2/kernels.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)

#include "amdf_bounds.hpp"
#include "avx2/lanes.hpp"

namespace PeloraDotNet::native::detail {

namespace {
// Lags the byte sums take at a time: eight accumulators and the reference
// fill half the registers.
constexpr std::int32_t kLagsAtOnce = 8;

// Four registers of eight 32-bit values, each below 256, to 32 bytes in order.
PELORA_AVX2 inline __m256i wordsToBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_packus_epi32(a, b);       // per 128-bit half: a b
    const __m256i cd = _mm256_packus_epi32(c, d);
    const __m256i bytes = _mm256_packus_epi16(ab, cd);  // per half, four bytes each of a b c d
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Keeps the first `count` (0..32) bytes of a step: zeroed bytes on both
// sides of a pair add nothing to the sum.
PELORA_AVX2 inline __m256i firstBytesMask(std::int32_t count) {
    alignas(32) static constexpr std::uint8_t kOnesThenZeros[2 * kBoundPairStep] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return avx2::load(kOnesThenZeros + kBoundPairStep - count);
}

}  // namespace

PELORA_AVX2 void splitWideAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo,
                               std::int32_t shift, std::uint8_t* coarse, std::uint8_t* fineTop) {
    const __m256i base = _mm256_set1_epi32(lo);
    const __m256i fineMask = _mm256_set1_epi32(static_cast<std::int32_t>((std::uint32_t{1} << shift) - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i fineCount = _mm_cvtsi32_si128(fineShiftFor(shift));
    std::int32_t i = 0;
    for (; i + kBoundPairStep <= samples; i += kBoundPairStep) {
        __m256i c[4], f[4];
        for (int q = 0; q < 4; ++q) {
            // The difference wraps to its true value read as unsigned 32 bits.
            const __m256i above = _mm256_sub_epi32(avx2::load(is + i + 8 * q), base);
            c[q] = _mm256_srl_epi32(above, count);
            f[q] = _mm256_srl_epi32(_mm256_and_si256(above, fineMask), fineCount);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(coarse + i), wordsToBytes(c[0], c[1], c[2], c[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(fineTop + i), wordsToBytes(f[0], f[1], f[2], f[3]));
    }
    splitWideScalar(is + i, samples - i, lo, shift, coarse + i, fineTop + i);
}

PELORA_AVX2 void splitFrameAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo,
                                std::int32_t shift, std::int16_t* packed, std::uint8_t* coarse,
                                std::uint8_t* fine) {
    const __m256i base = _mm256_set1_epi16(static_cast<std::int16_t>(lo));
    const __m256i fineMask = _mm256_set1_epi16(static_cast<std::int16_t>((1 << shift) - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    if (samples < kBoundPairStep) {
        splitFrameScalar(is, samples, lo, shift, packed, coarse, fine);
        return;
    }
    // The last step ends at the last sample, going over some of the step
    // before it again: it writes the same values there.
    for (std::int32_t step = 0; step < samples; step += kBoundPairStep) {
        const std::int32_t i = std::min(step, samples - kBoundPairStep);
        // The packs work per 128-bit half; the permutes put the halves back in order.
        const __m256i p0 = _mm256_permute4x64_epi64(_mm256_packs_epi32(avx2::load(is + i), avx2::load(is + i + 8)), 0xD8);
        const __m256i p1 = _mm256_permute4x64_epi64(_mm256_packs_epi32(avx2::load(is + i + 16), avx2::load(is + i + 24)), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + i), p0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + i + 16), p1);
        // x - lo wraps to its true value read as unsigned 16 bits.
        const __m256i a0 = _mm256_sub_epi16(p0, base);
        const __m256i a1 = _mm256_sub_epi16(p1, base);
        const __m256i c = _mm256_packus_epi16(_mm256_srl_epi16(a0, count), _mm256_srl_epi16(a1, count));
        const __m256i f = _mm256_packus_epi16(_mm256_and_si256(a0, fineMask), _mm256_and_si256(a1, fineMask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(coarse + i), _mm256_permute4x64_epi64(c, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(fine + i), _mm256_permute4x64_epi64(f, 0xD8));
    }
}

PELORA_AVX2 void splitQuadsAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                                std::uint8_t* quads, std::int32_t stride) {
    // Sums of four samples within 16 bits, less 4 * lo, lie in [0, 2^18): no wrap.
    const __m256i base = _mm256_set1_epi32(kQuad * lo);
    const __m128i count = _mm_cvtsi32_si128(shift + kQuadShift);
    // Per 128-bit half, the quads of each phase side by side in a 32-bit lane;
    // the permute then puts each phase's eight in one 64-bit lane, in order.
    const __m256i byPhase = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                             0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i halvesTogether = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::int32_t i = 0;
    for (; i + kBoundPairStep + kQuad - 1 <= samples; i += kBoundPairStep) {
        __m256i q[4];
        for (int h = 0; h < 4; ++h) {
            const std::int32_t* at = is + i + 8 * h;
            const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(avx2::load(at), avx2::load(at + 1)),
                                                 _mm256_add_epi32(avx2::load(at + 2), avx2::load(at + 3)));
            q[h] = _mm256_srl_epi32(_mm256_sub_epi32(sum, base), count);
        }
        const __m256i phases = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(wordsToBytes(q[0], q[1], q[2], q[3]), byPhase), halvesTogether);
        const __m128i low = _mm256_castsi256_si128(phases);
        const __m128i high = _mm256_extracti128_si256(phases, 1);
        const std::int32_t m = i / kQuad;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(quads + m), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(quads + stride + m), _mm_unpackhi_epi64(low, low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(quads + 2 * stride + m), high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(quads + 3 * stride + m), _mm_unpackhi_epi64(high, high));
    }
    splitQuadsScalar(is + i, samples - i, lo, shift, quads + i / kQuad, stride);
}

PELORA_AVX2 void byteDistanceSumsAvx2(const std::uint8_t* v, const std::uint8_t* lags, std::int32_t lagCount,
                                      std::int32_t pairs, std::int32_t* sums) {
    const std::int32_t fullSteps = pairs - pairs % kBoundPairStep;
    const __m256i tailMask = firstBytesMask(pairs % kBoundPairStep);
    for (std::int32_t i = 0; i < lagCount; i += kLagsAtOnce) {
        // Eight lags share each load of the reference bytes.
        __m256i acc[kLagsAtOnce];
        for (auto& a : acc) a = _mm256_setzero_si256();
        const std::uint8_t* lagged = lags + i;
        for (std::int32_t j = 0; j < fullSteps; j += kBoundPairStep) {
            const __m256i ref = avx2::load(v + j);
            for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                acc[l] = _mm256_add_epi64(acc[l], _mm256_sad_epu8(ref, avx2::load(lagged + j + l)));
            }
        }
        if (fullSteps < pairs) {
            const __m256i ref = _mm256_and_si256(avx2::load(v + fullSteps), tailMask);
            for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                const __m256i lag = _mm256_and_si256(avx2::load(lagged + fullSteps + l), tailMask);
                acc[l] = _mm256_add_epi64(acc[l], _mm256_sad_epu8(ref, lag));
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), avx2::foldFour(acc[0], acc[1], acc[2], acc[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 4), avx2::foldFour(acc[4], acc[5], acc[6], acc[7]));
    }
}

PELORA_AVX2 std::int32_t byteDistanceSumAvx2(const std::uint8_t* v, std::int32_t k,
                                             std::int32_t pairs) {
    const std::int32_t fullSteps = pairs - pairs % kBoundPairStep;
    __m256i acc = _mm256_setzero_si256();
    for (std::int32_t j = 0; j < fullSteps; j += kBoundPairStep) {
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(avx2::load(v + j), avx2::load(v + k + j)));
    }
    if (fullSteps < pairs) {
        const __m256i tailMask = firstBytesMask(pairs % kBoundPairStep);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_and_si256(avx2::load(v + fullSteps), tailMask),
                                                    _mm256_and_si256(avx2::load(v + k + fullSteps), tailMask)));
    }
    return static_cast<std::int32_t>(avx2::total64(acc));
}
}  // namespace PeloraDotNet::native::detail

#endif
