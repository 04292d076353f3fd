#include "cycle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace PeloraDotNet::native::detail {

std::optional<PitchRange> pitchRangeFor(std::uint32_t sampleRate) {
    if (sampleRate < pelora::kMinSampleRate) return std::nullopt;
    const auto pitmin = static_cast<std::int32_t>(sampleRate / kHighestPitchHz);
    const auto pitmax = static_cast<std::int32_t>(sampleRate / kLowestPitchHz);
    return PitchRange{pitmin, pitmax, 2 * pitmax};
}

RateCheck rateSettingFor(double fRate, const PitchRange& range) {
    auto refuse = [](RateRefusal why) { return RateCheck{why, RateSetting{}}; };
    if (!(fRate > 0.0) || std::isinf(fRate)) return refuse(RateRefusal::NotPositiveFinite);
    // The room factor has no 32-bit value: no block could take the output.
    if (blockRoom(fRate, 1) == UINT64_MAX) return refuse(RateRefusal::TooSmall);
    const double stretch = 1.0 / fRate;
    if (stretch == 1.0) return refuse(RateRefusal::NoChange);
    const bool speedUp = stretch < 1.0;
    const double segmentFactor = speedUp ? stretch / (1.0 - stretch) : 1.0 / (stretch - 1.0);
    // A pass-through length is at most pitmax * segmentFactor; with the carry's
    // correction and a period added it must still be an int32.
    const double longestPassThrough = range.pitmax * segmentFactor;
    if (!(longestPassThrough < kPassThroughLimit - range.pitmax - 1.0)) return refuse(RateRefusal::TooCloseToOne);
    return RateCheck{RateRefusal::None, RateSetting{stretch, segmentFactor, speedUp}};
}

CycleEngine::CycleEngine(const PitchRange& range, const RateSetting& rate, std::uint16_t channels)
    : range_(range),
      rate_(rate),
      channels_(channels),
      analysisPlane_(channels == 1 ? 0 : channels),
      capacity_(range.frameLength + std::min(kSlideFrames * range.frameLength, kMaxSlideSamples)),
      window_(new std::int32_t[static_cast<std::size_t>(capacity_ * (analysisPlane_ + 1))]) {
    if (channels_ > 1) {
        interleaved_.reset(new std::int32_t[static_cast<std::size_t>(range.frameLength) * channels_]);
    }
}

void CycleEngine::reset() {
    start_ = 0;
    stage_ = Stage::FirstFill;
    carry_ = 0.0;
    period_ = 0;
    remainder_ = 0;
    shortfall_ = 0;
}

void CycleEngine::dropFront(std::int32_t n) {
    if (start_ + std::int64_t{n} + range_.frameLength <= capacity_) {
        start_ += n;
        return;
    }
    const auto kept = sizeof(std::int32_t) * static_cast<std::size_t>(range_.frameLength - n);
    for (std::uint16_t c = 0; c <= analysisPlane_; ++c) {
        std::memmove(window_.get() + c * capacity_, plane(c) + n, kept);
    }
    start_ = 0;
}

namespace {
// floor(sum / n) for n >= 1: C++ division truncates toward zero.
std::int32_t floorMean(std::int64_t sum, std::int64_t n) {
    std::int64_t q = sum / n;
    if (q * n > sum) --q;
    return static_cast<std::int32_t>(q);
}
// The same for two channels without a 64-bit sum, so that the loops below
// vectorise: with a = 2p + r and b = 2q + s (r, s in {0, 1}), floor((a + b) / 2)
// is p + q + (r & s).
std::int32_t floorMeanOfTwo(std::int32_t a, std::int32_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); }

void spreadTwo(const std::int32_t* __restrict from, std::int32_t n, std::int32_t* __restrict a,
               std::int32_t* __restrict b, std::int32_t* __restrict mean) {
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t x = from[2 * i];
        const std::int32_t y = from[2 * i + 1];
        a[i] = x;
        b[i] = y;
        mean[i] = floorMeanOfTwo(x, y);
    }
}

void gatherTwo(const std::int32_t* __restrict a, const std::int32_t* __restrict b, std::int32_t n,
               std::int32_t* __restrict to) {
    for (std::int32_t i = 0; i < n; ++i) {
        to[2 * i] = a[i];
        to[2 * i + 1] = b[i];
    }
}

void meanOfTwo(const std::int32_t* __restrict a, const std::int32_t* __restrict b, std::int32_t n,
               std::int32_t* __restrict mean) {
    for (std::int32_t i = 0; i < n; ++i) mean[i] = floorMeanOfTwo(a[i], b[i]);
}
}  // namespace

void CycleEngine::spread(const std::int32_t* from, std::int32_t at, std::int32_t n) {
    if (channels_ == 2) {
        // The common case in one pass: both channels and their mean.
        spreadTwo(from, n, plane(0) + at, plane(1) + at, analysis() + at);
        return;
    }
    const std::size_t count = channels_;
    for (std::uint16_t c = 0; c < channels_; ++c) {
        std::int32_t* const to = plane(c) + at;
        for (std::int32_t i = 0; i < n; ++i) to[i] = from[static_cast<std::size_t>(i) * count + c];
    }
    fillAnalysis(at, n);
}

void CycleEngine::gather(std::int32_t at, std::int32_t n, std::int32_t* to) {
    if (channels_ == 2) {
        gatherTwo(plane(0) + at, plane(1) + at, n, to);
        return;
    }
    const std::size_t count = channels_;
    for (std::uint16_t c = 0; c < channels_; ++c) {
        const std::int32_t* const from = plane(c) + at;
        for (std::int32_t i = 0; i < n; ++i) to[static_cast<std::size_t>(i) * count + c] = from[i];
    }
}

void CycleEngine::fillAnalysis(std::int32_t at, std::int32_t n) {
    std::int32_t* const mean = analysis() + at;
    if (channels_ == 2) {
        meanOfTwo(plane(0) + at, plane(1) + at, n, mean);
        return;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        std::int64_t sum = 0;
        for (std::uint16_t c = 0; c < channels_; ++c) sum += plane(c)[at + i];
        mean[i] = floorMean(sum, channels_);
    }
}

void CycleEngine::crossfade(std::int32_t tp, std::int32_t fadeOut, std::int32_t fadeIn) {
    for (std::uint16_t c = 0; c < channels_; ++c) ola(tp, plane(c) + fadeOut, plane(c) + fadeIn);
    // The analysis signal stays the mean of what the channels now hold.
    if (channels_ > 1) fillAnalysis(fadeIn, tp);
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
