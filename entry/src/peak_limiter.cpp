#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "format_check.hpp"
#include "pelora/loudness.hpp"

namespace PeloraDotNet {
namespace {

constexpr double kLookaheadSeconds = 0.005;
constexpr double kReleaseSeconds = 0.08;

}  // namespace

PeakLimiter::PeakLimiter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, double gainDb,
                         double ceilingDb)
    : channels_(channels) {
    native::detail::checkRateAndChannels(sampleRate, channels);
    native::detail::checkFullScale(fullScale);
    if (!std::isfinite(gainDb) || !std::isfinite(ceilingDb) || ceilingDb > 0.0) {
        throw std::invalid_argument("a limiter needs a finite gain and a finite ceiling of at most 0 dBFS");
    }
    lookahead_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kLookaheadSeconds * sampleRate)));
    gain_ = std::pow(10.0, gainDb / 20.0);
    const double ceiling = std::pow(10.0, ceilingDb / 20.0) * fullScale;
    ceiling_ = ceiling / gain_;  // compared with samples before the gain
    hi_ = std::min({fullScale - 1.0, std::floor(ceiling), 2147483647.0});
    lo_ = std::max({-fullScale, -std::floor(ceiling), -2147483648.0});
    release_ = -std::expm1(-1.0 / (kReleaseSeconds * sampleRate));
    ring_.resize(lookahead_ * channels_);
    held_.resize(lookahead_);
}

void PeakLimiter::process(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out) {
    native::detail::checkWholeFrames("a limiter", samples.size(), channels_);
    for (std::size_t i = 0; i < samples.size(); i += channels_) push(samples.data() + i, out);
    real_ = count_;
}

void PeakLimiter::finish(std::vector<std::int32_t>& out) {
    // The frames still held see no peak beyond the end.
    const std::vector<std::int32_t> silence(channels_, 0);
    while (emitted_ < real_) push(silence.data(), out);
    real_ = emitted_ = count_ = 0;
    minima_.clear();
    smoothed_ = 1.0;
    sum_ = 0.0;
}

double PeakLimiter::deepestDb() const { return 20.0 * std::log10(deepest_); }

void PeakLimiter::push(const std::int32_t* frame, std::vector<std::int32_t>& out) {
    double peak = 0.0;
    for (std::uint16_t c = 0; c < channels_; ++c) peak = std::max(peak, std::fabs(static_cast<double>(frame[c])));
    const double needed = peak > ceiling_ ? ceiling_ / peak : 1.0;

    // The least gain any frame of the look-ahead window needs, by a queue of
    // candidates whose gains rise from front to back.
    while (!minima_.empty() && minima_.back().second >= needed) minima_.pop_back();
    minima_.emplace_back(count_, needed);
    while (minima_.front().first + lookahead_ <= count_) minima_.pop_front();
    // Falls at once, rises slowly: never above the window's least.
    smoothed_ = std::min(minima_.front().second, smoothed_ + (1.0 - smoothed_) * release_);

    const std::size_t slot = count_ % lookahead_;
    if (count_ >= lookahead_) sum_ -= held_[slot];
    held_[slot] = smoothed_;
    sum_ += smoothed_;
    std::copy(frame, frame + channels_, ring_.begin() + static_cast<std::ptrdiff_t>(slot * channels_));
    ++count_;
    if (slot == lookahead_ - 1) {  // a fresh sum now and then, so rounding never drifts
        sum_ = 0.0;
        for (const double h : held_) sum_ += h;
    }
    if (count_ >= lookahead_) emit(out);
}

void PeakLimiter::emit(std::vector<std::int32_t>& out) {
    // The frame leaving the window gets the mean of the window's gains: each
    // of them is at most what that frame needs, so the mean is too, and the
    // gain falls over the whole look-ahead instead of in one step.
    const std::size_t slot = count_ % lookahead_;
    const double g = sum_ / static_cast<double>(lookahead_);
    deepest_ = std::min(deepest_, g);
    const double scale = gain_ * g;
    for (std::uint16_t c = 0; c < channels_; ++c) {
        const double v = std::nearbyint(ring_[slot * channels_ + c] * scale);
        out.push_back(static_cast<std::int32_t>(std::clamp(v, lo_, hi_)));
    }
    ++emitted_;
}

}  // namespace PeloraDotNet
