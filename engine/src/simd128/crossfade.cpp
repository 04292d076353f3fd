// The SIMD128 form of the crossfade: two samples at a time in double lanes.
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

}  // namespace PeloraDotNet::native::detail

#endif
