#pragma once
// The crossfade behind ola, one sample at a time: the reference form. The
// vector forms (avx2/, simd128/) give the same results (the same IEEE
// operations in the same order, no fused multiply-add) but read ahead of
// their writes, so is2 must not start inside is1 after its first sample.

#include <cstdint>

namespace PeloraDotNet::native::detail {

void olaScalar(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

// Samples from..to-1 of a fade whose weight step is `step` (1.0 / tp): the
// vector forms' tail.
void fadeSamples(double step, std::int32_t from, std::int32_t to, const std::int32_t* is1, std::int32_t* is2);

}  // namespace PeloraDotNet::native::detail
