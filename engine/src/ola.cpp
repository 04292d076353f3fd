#include <cstdint>

#include "crossfade.hpp"
#include "pelora/engine.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)
#include "avx2_lanes.hpp"
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
#include <wasm_simd128.h>
#endif

namespace PeloraDotNet::native {

namespace detail {

namespace {
// Samples from..to-1 of the fade. The weight is i * step, not i / tp: the
// rounding of the step is part of the result (a fade of equal samples can
// dip by one).
void fadeSamples(double step, std::int32_t from, std::int32_t to, const std::int32_t* is1, std::int32_t* is2) {
    for (std::int32_t i = from; i < to; ++i) {
        const double w = i * step;
        const double mixed = static_cast<double>(is1[i]) * (1.0 - w) + static_cast<double>(is2[i]) * w;
        // A convex mix of two int32 values stays inside the int32 range, so the
        // truncating conversion is always defined.
        is2[i] = static_cast<std::int32_t>(mixed);
    }
}
}  // namespace

void olaScalar(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) { fadeSamples(1.0 / tp, 0, tp, is1, is2); }

#if defined(PELORA_HAVE_AVX2_KERNELS)
PELORA_AVX2 void olaAvx2(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    const double step = 1.0 / tp;
    const __m256d stepLanes = _mm256_set1_pd(step);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d four = _mm256_set1_pd(4.0);
    __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);  // exact: tp is below 2^31
    std::int32_t i = 0;
    for (; i + 4 <= tp; i += 4) {
        const __m256d w = _mm256_mul_pd(index, stepLanes);
        const __m256d a = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(is1 + i)));
        const __m256d b = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(is2 + i)));
        const __m256d mixed = _mm256_add_pd(_mm256_mul_pd(a, _mm256_sub_pd(one, w)), _mm256_mul_pd(b, w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(is2 + i), _mm256_cvttpd_epi32(mixed));
        index = _mm256_add_pd(index, four);
    }
    fadeSamples(step, i, tp, is1, is2);
}
#endif

#if defined(PELORA_HAVE_SIMD128_KERNELS)
void olaSimd128(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    const double step = 1.0 / tp;
    const v128_t stepLanes = wasm_f64x2_splat(step);
    const v128_t one = wasm_f64x2_splat(1.0);
    const v128_t two = wasm_f64x2_splat(2.0);
    v128_t index = wasm_f64x2_make(0.0, 1.0);  // exact: tp is below 2^31
    std::int32_t i = 0;
    for (; i + 2 <= tp; i += 2) {
        const v128_t w = wasm_f64x2_mul(index, stepLanes);
        const v128_t a = wasm_f64x2_convert_low_i32x4(wasm_v128_load64_zero(is1 + i));
        const v128_t b = wasm_f64x2_convert_low_i32x4(wasm_v128_load64_zero(is2 + i));
        const v128_t mixed = wasm_f64x2_add(wasm_f64x2_mul(a, wasm_f64x2_sub(one, w)), wasm_f64x2_mul(b, w));
        wasm_v128_store64_lane(is2 + i, wasm_i32x4_trunc_sat_f64x2_zero(mixed), 0);
        index = wasm_f64x2_add(index, two);
    }
    fadeSamples(step, i, tp, is1, is2);
}
#endif

}  // namespace detail

void ola(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    if (tp <= 0) return;
    // The vector forms read ahead of their writes, which the one-by-one loop
    // does not: only when is2 does not start inside is1 after its first sample.
    const auto from = reinterpret_cast<std::uintptr_t>(is1);
    const auto to = reinterpret_cast<std::uintptr_t>(is2);
    [[maybe_unused]] const bool readsAhead =
        to > from && to < from + sizeof(std::int32_t) * static_cast<std::uint32_t>(tp);
#if defined(PELORA_HAVE_AVX2_KERNELS)
    if (!readsAhead && detail::processorHasAvx2()) {
        detail::olaAvx2(tp, is1, is2);
        return;
    }
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
    if (!readsAhead) {
        detail::olaSimd128(tp, is1, is2);
        return;
    }
#endif
    detail::olaScalar(tp, is1, is2);
}

}  // namespace PeloraDotNet::native
