// The SIMD128 form of the crossfade: four samples a step, two at a time in double lanes.
#include "simd128/kernels.hpp"

#if defined(PELORA_HAVE_SIMD128_KERNELS)

#include <wasm_simd128.h>

#include "crossfade.hpp"

namespace PeloraDotNet::native::detail {

void olaSimd128(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    const double step = 1.0 / tp;
    const v128_t stepLanes = wasm_f64x2_splat(step);
    const v128_t one = wasm_f64x2_splat(1.0);
    const v128_t two = wasm_f64x2_splat(2.0);
    const v128_t four = wasm_f64x2_splat(4.0);
    v128_t index = wasm_f64x2_make(0.0, 1.0);  // exact: tp is below 2^31
    // Two samples in double lanes.
    const auto mix = [&](v128_t at, v128_t a32, v128_t b32) {
        const v128_t w = wasm_f64x2_mul(at, stepLanes);
        const v128_t a = wasm_f64x2_convert_low_i32x4(a32);
        const v128_t b = wasm_f64x2_convert_low_i32x4(b32);
        return wasm_i32x4_trunc_sat_f64x2_zero(
            wasm_f64x2_add(wasm_f64x2_mul(a, wasm_f64x2_sub(one, w)), wasm_f64x2_mul(b, w)));
    };
    std::int32_t i = 0;
    // Four samples a step: one load of each side and one store.
    for (; i + 4 <= tp; i += 4) {
        const v128_t a = wasm_v128_load(is1 + i);
        const v128_t b = wasm_v128_load(is2 + i);
        const v128_t low = mix(index, a, b);
        const v128_t high = mix(wasm_f64x2_add(index, two), wasm_i32x4_shuffle(a, a, 2, 3, 2, 3),
                                wasm_i32x4_shuffle(b, b, 2, 3, 2, 3));
        wasm_v128_store(is2 + i, wasm_i32x4_shuffle(low, high, 0, 1, 4, 5));
        index = wasm_f64x2_add(index, four);
    }
    for (; i + 2 <= tp; i += 2) {
        wasm_v128_store64_lane(is2 + i, mix(index, wasm_v128_load64_zero(is1 + i), wasm_v128_load64_zero(is2 + i)), 0);
        index = wasm_f64x2_add(index, two);
    }
    fadeSamples(step, i, tp, is1, is2);
}

}  // namespace PeloraDotNet::native::detail

#endif
