#include <cstdint>

#include "crossfade.hpp"
#include "kernel_sets.hpp"
#include "pelora/engine.hpp"

namespace PeloraDotNet::native {

namespace detail {

// The weight is i * step, not i / tp: the rounding of the step is part of
// the result (a fade of equal samples can dip by one).
void fadeSamples(double step, std::int32_t from, std::int32_t to, const std::int32_t* is1, std::int32_t* is2) {
    for (std::int32_t i = from; i < to; ++i) {
        const double w = i * step;
        const double mixed = static_cast<double>(is1[i]) * (1.0 - w) + static_cast<double>(is2[i]) * w;
        // A convex mix of two int32 values stays inside the int32 range, so the
        // truncating conversion is always defined.
        is2[i] = static_cast<std::int32_t>(mixed);
    }
}

void olaScalar(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) { fadeSamples(1.0 / tp, 0, tp, is1, is2); }

}  // namespace detail

void ola(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    if (tp <= 0) return;
    // The vector forms read ahead of their writes, which the one-by-one loop
    // does not: only when is2 does not start inside is1 after its first sample.
    const auto from = reinterpret_cast<std::uintptr_t>(is1);
    const auto to = reinterpret_cast<std::uintptr_t>(is2);
    const bool readsAhead = to > from && to < from + sizeof(std::int32_t) * static_cast<std::uint32_t>(tp);
    (readsAhead ? detail::olaScalar : detail::activeKernels().crossfade)(tp, is1, is2);
}

}  // namespace PeloraDotNet::native
