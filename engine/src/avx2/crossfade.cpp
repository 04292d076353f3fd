// The AVX2 form of the crossfade: four samples at a time in double lanes.
#include "avx2/kernels.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)

#include "avx2/lanes.hpp"
#include "crossfade.hpp"

namespace PeloraDotNet::native::detail {

PELORA_AVX2 void olaAvx2(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    const double step = 1.0 / tp;
    const __m256d stepLanes = _mm256_set1_pd(step);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d four = _mm256_set1_pd(4.0);
    __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);  // exact: tp is below 2^31
    std::int32_t i = 0;
    for (; i + 4 <= tp; i += 4) {
        // Each weight is the index times step, not a running sum of steps, so rounding does not
        // build up. For tp = 4 the weights are 0, 0.25, 0.5 and 0.75: the first sample is all is1.
        const __m256d w = _mm256_mul_pd(index, stepLanes);
        const __m256d a = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(is1 + i)));
        const __m256d b = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(is2 + i)));
        const __m256d mixed = _mm256_add_pd(_mm256_mul_pd(a, _mm256_sub_pd(one, w)), _mm256_mul_pd(b, w));
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. Overwriting is2 is fine here
        // because b was loaded before.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(is2 + i), _mm256_cvttpd_epi32(mixed));
        index = _mm256_add_pd(index, four);
    }
    // Up to three samples remain: for tp = 10, indices 8 and 9.
    fadeSamples(step, i, tp, is1, is2);
}

}  // namespace PeloraDotNet::native::detail

#endif
