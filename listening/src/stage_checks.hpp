#pragma once
// The checks the listening stages make of what a caller hands them beyond
// the format (pelora/limits.hpp), so that each refuses in the same words.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pelora/errors.hpp"

namespace pelora::detail {

// fullScale: the sample value of 0 dBFS.
inline void checkFullScale(double fullScale) {
    if (!(fullScale > 0.0) || !std::isfinite(fullScale)) {
        throw Refused("a full scale must be a finite number above 0");
    }
}

// `what` names the stage, as in "levelling takes whole frames: ...".
inline void checkWholeFrames(const char* what, std::size_t samples, std::uint16_t channels) {
    if (samples % channels != 0) {
        throw Refused(std::string(what) + " takes whole frames: " + std::to_string(samples) +
                                    " samples are not a multiple of " + std::to_string(channels) + " channels");
    }
}

}  // namespace pelora::detail
