#include "pelora/limits.hpp"

#include <stdexcept>
#include <string>

namespace pelora {

void checkSampleRate(std::uint64_t sampleRate) {
    if (!isSampleRate(sampleRate)) {
        throw std::invalid_argument("a sample rate of " + std::to_string(sampleRate) + " is refused: it must be " +
                                    std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                                    " per second");
    }
}

void checkSampleWidth(std::uint64_t bytesPerSample) {
    if (!isSampleWidth(bytesPerSample)) {
        throw std::invalid_argument(std::to_string(bytesPerSample) + " bytes a sample is refused: it must be 1 to " +
                                    std::to_string(kMaxBytesPerSample));
    }
}

void checkChannels(std::uint64_t channels) {
    if (!isChannelCount(channels)) {
        throw std::invalid_argument(std::to_string(channels) + " channels are refused: it must be 1 to " +
                                    std::to_string(kMaxChannels));
    }
}

void checkFormat(std::uint64_t sampleRate, std::uint64_t bytesPerSample, std::uint64_t channels) {
    checkSampleRate(sampleRate);
    checkSampleWidth(bytesPerSample);
    checkChannels(channels);
}

}  // namespace pelora
