#pragma once
// Where every moment of the input went: a monotone piecewise-linear map from
// input frames to output frames, given by its corner points. The stream
// records one when asked (SpeedStream::enableTimeMap).
//
// The points are exact: at each the input frame and the output frame are the
// same moment of the conversion. Between two points time runs on at one of
// three slopes:
//   1         a stretch passed through as it is;
//   0         (a flat step) input removed: a period cut by a speed-up, or the
//             middle of a pause the pause stage shortened. Every moment of it
//             maps to the point where it was cut; its sound lives on in the
//             crossfade around that point;
//   vertical  (two points of one input frame) output added: a period
//             repeated by a slow-down. The input frame maps to the first of
//             the two, where that moment is first heard.
// The first point is (0, 0), the last (input frames, output frames) once the
// input is finished; the flushed tail runs at slope 1 to it. A map with
// trimmed pauses counts the input as written, before the pause stage.
//
// Each splicing cycle adds two points (32 bytes); a cycle lasts at least one
// shortest pitch period (1/250 s) of input or of output, so memory grows by
// at most 29 MB per hour; for speech, about 3 MB per hour at 0.8x, 4 MB at
// 1.5x and 6 MB at 2x, at any sample rate (a period is a time, not a count).
// Taking the points as they come keeps it bounded.

#include <cstdint>
#include <span>

#include "pelora/export.hpp"

namespace pelora {

struct TimePoint {
    std::int64_t input;   // frames
    std::int64_t output;  // frames
    friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// The output frame of input frame `frame` (fractional frames welcome): linear
// between the points, the lower output at a vertical step. Before the first
// point it is the first's output, after the last the last's (nothing of the
// output lies beyond its end). 0 for an empty map. The map is taken as the
// stream gives it (input and output never decreasing).
PELORA_API double mapFrame(std::span<const TimePoint> map, double frame);

}  // namespace pelora
