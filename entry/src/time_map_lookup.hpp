#pragma once
// mapFrame over points however they are held (the C API has them as pairs).

#include <cstddef>
#include <cstdint>

namespace pelora::detail {

template <class Input, class Output>
double lookUp(std::size_t count, Input input, Output output, double frame) {
    if (count == 0) return 0.0;
    auto in = [&](std::size_t i) { return static_cast<double>(input(i)); };
    auto out = [&](std::size_t i) { return static_cast<double>(output(i)); };
    // The first point at or beyond the frame: at a vertical step, its foot.
    std::size_t low = 0, high = count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (in(mid) < frame) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return out(0);
    if (low == count) return out(count - 1);
    if (in(low) == frame) return out(low);
    const double dx = in(low) - in(low - 1);
    const double dy = out(low) - out(low - 1);
    return out(low - 1) + (frame - in(low - 1)) * dy / dx;
}

}  // namespace pelora::detail
