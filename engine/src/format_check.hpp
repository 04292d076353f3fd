#pragma once
// The one check of a sample rate and channel count against the library's
// limits, for every part that takes them from a caller (the stream, the
// leveller, the loudness meter), so that each says the same thing.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pelora/limits.hpp"

namespace PeloraDotNet::native::detail {

// Throws std::invalid_argument saying which limit was missed.
inline void checkRateAndChannels(std::uint32_t sampleRate, std::uint16_t channels) {
    if (sampleRate < kMinSampleRate) {
        throw std::invalid_argument("a sample rate of " + std::to_string(sampleRate) +
                                    " is refused: it must be at least " + std::to_string(kMinSampleRate) +
                                    " per second");
    }
    if (channels < 1 || channels > kMaxChannels) {
        throw std::invalid_argument(std::to_string(channels) + " channels are refused: it must be 1 to " +
                                    std::to_string(kMaxChannels));
    }
}

}  // namespace PeloraDotNet::native::detail
