#include <cstdint>

#include "pelora/engine.hpp"

namespace PeloraDotNet::native {

void ola(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    if (tp <= 0) return;
    // The weight is i * step, not i / tp: the rounding of the step is part of
    // the result (a fade of equal samples can dip by one).
    const double step = 1.0 / tp;
    for (std::int32_t i = 0; i < tp; ++i) {
        const double w = i * step;
        const double mixed = static_cast<double>(is1[i]) * (1.0 - w) + static_cast<double>(is2[i]) * w;
        // A convex mix of two int32 values stays inside the int32 range, so the
        // truncating conversion is always defined.
        is2[i] = static_cast<std::int32_t>(mixed);
    }
}

}  // namespace PeloraDotNet::native
