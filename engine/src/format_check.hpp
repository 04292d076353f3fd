#pragma once
// The checks of a sample format against the library's limits, for every part
// that takes one from a caller (the stream, its stages, the loudness meter,
// the peak limiter), so that each refuses the same things in the same words.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pelora/limits.hpp"

namespace PeloraDotNet::native::detail {

// Each throws std::invalid_argument saying which limit was missed.
inline void checkRateAndChannels(std::uint32_t sampleRate, std::uint16_t channels) {
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate) {
        throw std::invalid_argument("a sample rate of " + std::to_string(sampleRate) + " is refused: it must be " +
                                    std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                                    " per second");
    }
    if (channels < 1 || channels > kMaxChannels) {
        throw std::invalid_argument(std::to_string(channels) + " channels are refused: it must be 1 to " +
                                    std::to_string(kMaxChannels));
    }
}

// fullScale: the sample value of 0 dBFS.
inline void checkFullScale(double fullScale) {
    if (!(fullScale > 0.0) || !std::isfinite(fullScale)) {
        throw std::invalid_argument("a full scale must be a finite number above 0");
    }
}

// `what` names the stage, as in "levelling takes whole frames: ...".
inline void checkWholeFrames(const char* what, std::size_t samples, std::uint16_t channels) {
    if (samples % channels != 0) {
        throw std::invalid_argument(std::string(what) + " takes whole frames: " + std::to_string(samples) +
                                    " samples are not a multiple of " + std::to_string(channels) + " channels");
    }
}

}  // namespace PeloraDotNet::native::detail
