#pragma once
// The crossfade kernels behind ola: one sample at a time, the reference, and
// the vector forms, which give the same results (the same IEEE operations in
// the same order, no fused multiply-add) but read ahead of their writes, so
// is2 must not start inside is1 after its first sample.

#include <cstdint>

#include "cpu.hpp"

namespace PeloraDotNet::native::detail {

void olaScalar(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);
#if defined(PELORA_HAVE_AVX2_KERNELS)
void olaAvx2(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);  // four at a time
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
void olaSimd128(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);  // two at a time
#endif

}  // namespace PeloraDotNet::native::detail
