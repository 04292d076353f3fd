#include "pelora/time_map.hpp"

#include <algorithm>

namespace pelora {

double mapFrame(std::span<const TimePoint> map, double frame) {
    if (map.empty()) return 0.0;
    // The first point at or beyond the frame: at a vertical step that is the
    // step's foot.
    const auto after = std::lower_bound(map.begin(), map.end(), frame,
                                        [](const TimePoint& p, double x) { return static_cast<double>(p.input) < x; });
    if (after == map.begin()) return static_cast<double>(map.front().output);
    if (after == map.end()) return static_cast<double>(map.back().output);
    if (static_cast<double>(after->input) == frame) return static_cast<double>(after->output);
    const TimePoint& before = *(after - 1);
    const double dx = static_cast<double>(after->input - before.input);
    const double dy = static_cast<double>(after->output - before.output);
    return static_cast<double>(before.output) + (frame - static_cast<double>(before.input)) * dy / dx;
}

}  // namespace pelora
