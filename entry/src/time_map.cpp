/*
 * Interpolates a frame's output position between time map points.
 */
#include "pelora/time_map.hpp"

#include "time_map_lookup.hpp"

namespace pelora {

// Needs points in input order; an empty map gives 0.
double mapFrame(std::span<const TimePoint> map, double frame) {
    return detail::lookUp(
        map.size(), [&](std::size_t i) { return map[i].input; }, [&](std::size_t i) { return map[i].output; }, frame);
}

}  // namespace pelora
