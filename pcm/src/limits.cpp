/*
 * Words and throws the refusals for the checks in limits.hpp; the value is not tested again here,
 * so each call throws.
 */
#include "pelora/limits.hpp"

#include "pelora/errors.hpp"

namespace pelora::detail {

void refuseSampleRate(const std::string& given) {
    throw Refused("a sample rate of " + given + " is refused: it must be " + std::to_string(kMinSampleRate) + " to " +
                  std::to_string(kMaxSampleRate) + " per second");
}

void refuseSampleWidth(const std::string& given) {
    // The lower bound 1 is a literal here and in isSampleWidth: change both together.
    throw Refused(given + " bytes a sample is refused: it must be 1 to " + std::to_string(kMaxBytesPerSample));
}

void refuseChannels(const std::string& given) {
    throw Refused(given + " channels are refused: it must be 1 to " + std::to_string(kMaxChannels));
}

}  // namespace pelora::detail
