#pragma once
// Helpers shared by the AVX2 kernels: unaligned loads and the folds of eight
// 32-bit or four 64-bit lanes into one value. Include only where
// PELORA_HAVE_AVX2_KERNELS is defined; every function that uses AVX2 carries
// PELORA_AVX2, so that nothing else in the build is compiled for it.

#include <immintrin.h>

#include <cstdint>

#define PELORA_AVX2 __attribute__((target("avx2")))

namespace PeloraDotNet::native::detail::avx2 {

PELORA_AVX2 inline __m256i load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }

struct Add32 {
    PELORA_AVX2 static __m128i apply(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
};
struct Min32 {
    PELORA_AVX2 static __m128i apply(__m128i a, __m128i b) { return _mm_min_epi32(a, b); }
};
struct Max32 {
    PELORA_AVX2 static __m128i apply(__m128i a, __m128i b) { return _mm_max_epi32(a, b); }
};

// Eight 32-bit lanes folded by halves with Op (Add32, Min32 or Max32).
template <class Op>
PELORA_AVX2 inline std::int32_t fold32(__m256i v) {
    __m128i m = Op::apply(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = Op::apply(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(Op::apply(m, _mm_shuffle_epi32(m, 0xB1)));
}

// The total of eight 32-bit lanes, in 32 bits: the caller keeps it from wrapping.
PELORA_AVX2 inline std::int64_t total32(__m256i v) { return fold32<Add32>(v); }
PELORA_AVX2 inline std::int32_t min32(__m256i v) { return fold32<Min32>(v); }
PELORA_AVX2 inline std::int32_t max32(__m256i v) { return fold32<Max32>(v); }

// The total of four 64-bit lanes.
PELORA_AVX2 inline std::int64_t total64(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}

// The psadbw sums of a lag sit in four 64-bit lanes, each below 2^32: pair
// two lags up in 32-bit halves, then fold the lanes. Returns four lags' sums.
PELORA_AVX2 inline __m128i foldFour(__m256i s0, __m256i s1, __m256i s2, __m256i s3) {
    const __m256i t01 = _mm256_or_si256(s0, _mm256_slli_epi64(s1, 32));
    const __m256i t23 = _mm256_or_si256(s2, _mm256_slli_epi64(s3, 32));
    const __m256i halves = _mm256_add_epi32(_mm256_permute2x128_si256(t01, t23, 0x20),
                                            _mm256_permute2x128_si256(t01, t23, 0x31));
    // Lags 0, 1 now sit twice in the low half, lags 2, 3 twice in the high half.
    const __m256i folded = _mm256_add_epi32(halves, _mm256_shuffle_epi32(halves, 0x4E));
    return _mm_unpacklo_epi64(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
}

}  // namespace PeloraDotNet::native::detail::avx2
