// The AVX-512 form of the crossfade: eight samples at a time in double lanes,
// the last ones in a masked step.
#include "avx512/kernels.hpp"

#if defined(PELORA_HAVE_AVX512_KERNELS)

#include "avx512/lanes.hpp"

namespace PeloraDotNet::native::detail {

PELORA_AVX512 void olaAvx512(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    const double step = 1.0 / tp;
    const __m512d stepLanes = _mm512_set1_pd(step);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d eight = _mm512_set1_pd(8.0);
    __m512d index = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);  // exact: tp is below 2^31
    // The last samples, fewer than eight, in one masked step: the lanes past
    // them read and write nothing.
    for (std::int32_t i = 0; i < tp; i += 8) {
        const auto keep = static_cast<__mmask8>(tp - i >= 8 ? 0xFFu : (1u << (tp - i)) - 1);
        // The products and sums one by one, as the scalar form: no fused
        // multiply-add. The zero-masked conversions: GCC 12's plain ones trip
        // its uninitialised-value warning.
        const __m512d w = _mm512_mul_pd(index, stepLanes);
        const __m512d a = _mm512_maskz_cvtepi32_pd(0xFF, _mm256_maskz_loadu_epi32(keep, is1 + i));
        const __m512d b = _mm512_maskz_cvtepi32_pd(0xFF, _mm256_maskz_loadu_epi32(keep, is2 + i));
        const __m512d mixed = _mm512_add_pd(_mm512_mul_pd(a, _mm512_sub_pd(one, w)), _mm512_mul_pd(b, w));
        _mm256_mask_storeu_epi32(is2 + i, keep, _mm512_maskz_cvttpd_epi32(0xFF, mixed));
        index = _mm512_add_pd(index, eight);
    }
}

}  // namespace PeloraDotNet::native::detail

#endif
