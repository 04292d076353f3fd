#pragma once
// What every whole time map is: from (0, 0) to (input frames, output
// frames), never going back, each piece at slope 1, flat (input removed) or
// vertical (output added).
#include <cstdint>
#include <vector>

#include "pelora/time_map.hpp"

inline bool wholeTimeMap(const std::vector<pelora::TimePoint>& map, std::int64_t framesIn, std::int64_t framesOut) {
    if (map.empty() || map.front() != pelora::TimePoint{0, 0}) return false;
    if (map.back() != pelora::TimePoint{framesIn, framesOut}) return false;
    for (std::size_t i = 1; i < map.size(); ++i) {
        const std::int64_t in = map[i].input - map[i - 1].input;
        const std::int64_t out = map[i].output - map[i - 1].output;
        if (in < 0 || out < 0) return false;
        if (in != out && in != 0 && out != 0) return false;
    }
    return true;
}
