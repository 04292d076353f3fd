#include "cycle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace PeloraDotNet::native::detail {

std::optional<PitchRange> pitchRangeFor(std::uint32_t sampleRate) {
    const auto pitmin = static_cast<std::int32_t>(sampleRate / kHighestPitchHz);
    const auto pitmax = static_cast<std::int32_t>(sampleRate / kLowestPitchHz);
    if (pitmin < 1) return std::nullopt;
    return PitchRange{pitmin, pitmax, 2 * pitmax};
}

std::optional<RateSetting> rateSettingFor(double fRate, const PitchRange& range) {
    const double stretch = 1.0 / fRate;
    if (!(stretch > 0.0) || stretch == 1.0 || std::isinf(stretch)) return std::nullopt;
    const bool speedUp = stretch < 1.0;
    const double segmentFactor = speedUp ? stretch / (1.0 - stretch) : 1.0 / (stretch - 1.0);
    // A pass-through length is at most pitmax * segmentFactor; with the carry's
    // correction and a period added it must still be an int32.
    const double longestPassThrough = range.pitmax * segmentFactor;
    const double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max()) -
                         range.pitmax - 1.0;
    if (!(longestPassThrough < limit)) return std::nullopt;
    return RateSetting{stretch, segmentFactor, speedUp};
}

CycleEngine::CycleEngine(const PitchRange& range, const RateSetting& rate)
    : range_(range),
      rate_(rate),
      capacity_(range.frameLength + std::min(kSlideFrames * range.frameLength, kMaxSlideSamples)),
      window_(new std::int32_t[static_cast<std::size_t>(capacity_)]) {}

void CycleEngine::dropFront(std::int32_t n) {
    if (start_ + std::int64_t{n} + range_.frameLength <= capacity_) {
        start_ += n;
        return;
    }
    std::int32_t* const frame = this->frame();
    std::memmove(window_.get(), frame + n, sizeof(std::int32_t) * static_cast<std::size_t>(range_.frameLength - n));
    start_ = 0;
}

std::int32_t nextPassThrough(double exact, double& carry) {
    auto length = static_cast<std::int32_t>(exact);  // truncation toward zero
    // The carry keeps the sum of used lengths within half a sample of the exact
    // sum; both bounds are corrected, so a carry of exactly +-0.5 moves a sample.
    carry = (length - exact) + carry;
    if (carry >= 0.5) {
        length -= 1;
        carry -= 1.0;
    } else if (carry <= -0.5) {
        length += 1;
        carry += 1.0;
    }
    return length;
}

}  // namespace PeloraDotNet::native::detail
