#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "pelora/errors.hpp"
#include "pelora/limits.hpp"
#include "stage_checks.hpp"
#include "pelora/loudness.hpp"

namespace pelora {
namespace {

constexpr double kLookaheadSeconds = 0.005;
constexpr double kReleaseSeconds = 0.08;

}  // namespace

struct PeakLimiter::State {
    std::uint16_t channels;
    std::size_t lookahead;
    double gain, ceiling, release, lo, hi;
    std::vector<std::int32_t> ring;  // the last `lookahead` frames
    std::vector<double> held;        // their smoothed gains, same slots
    std::deque<std::pair<std::size_t, double>> minima;  // rising candidates for the window's least gain
    std::size_t count = 0;                // frames pushed
    std::size_t real = 0, emitted = 0;    // frames given and given out
    double smoothed = 1.0, sum = 0.0, deepest = 1.0;

    void push(const std::int32_t* frame, std::vector<std::int32_t>& out) {
        double peak = 0.0;
        for (std::uint16_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(static_cast<double>(frame[c])));
        const double needed = peak > ceiling ? ceiling / peak : 1.0;

        // The least gain any frame of the look-ahead window needs, by a queue of
        // candidates whose gains rise from front to back.
        while (!minima.empty() && minima.back().second >= needed) minima.pop_back();
        minima.emplace_back(count, needed);
        while (minima.front().first + lookahead <= count) minima.pop_front();
        // Falls at once, rises slowly: never above the window's least.
        smoothed = std::min(minima.front().second, smoothed + (1.0 - smoothed) * release);

        const std::size_t slot = count % lookahead;
        if (count >= lookahead) sum -= held[slot];
        held[slot] = smoothed;
        sum += smoothed;
        std::copy(frame, frame + channels, ring.begin() + static_cast<std::ptrdiff_t>(slot * channels));
        ++count;
        if (slot == lookahead - 1) {  // a fresh sum now and then, so rounding never drifts
            sum = 0.0;
            for (const double h : held) sum += h;
        }
        if (count >= lookahead) emit(out);
    }

    void emit(std::vector<std::int32_t>& out) {
        // The frame leaving the window gets the mean of the window's gains: each
        // of them is at most what that frame needs, so the mean is too, and the
        // gain falls over the whole look-ahead instead of in one step.
        const std::size_t slot = count % lookahead;
        const double g = sum / static_cast<double>(lookahead);
        deepest = std::min(deepest, g);
        const double scale = gain * g;
        for (std::uint16_t c = 0; c < channels; ++c) {
            const double v = std::nearbyint(ring[slot * channels + c] * scale);
            out.push_back(static_cast<std::int32_t>(std::clamp(v, lo, hi)));
        }
        ++emitted;
    }
};

PeakLimiter::PeakLimiter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, double gainDb,
                         double ceilingDb) {
    checkSampleRate(sampleRate);
    checkChannels(channels);
    detail::checkFullScale(fullScale);
    if (!std::isfinite(gainDb) || !std::isfinite(ceilingDb) || ceilingDb > 0.0) {
        throw Refused("a limiter needs a finite gain and a finite ceiling of at most 0 dBFS");
    }
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.channels = channels;
    s.lookahead = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kLookaheadSeconds * sampleRate)));
    s.gain = std::pow(10.0, gainDb / 20.0);
    const double ceiling = std::pow(10.0, ceilingDb / 20.0) * fullScale;
    s.ceiling = ceiling / s.gain;  // compared with samples before the gain
    s.hi = std::min({fullScale - 1.0, std::floor(ceiling), 2147483647.0});
    s.lo = std::max({-fullScale, -std::floor(ceiling), -2147483648.0});
    s.release = -std::expm1(-1.0 / (kReleaseSeconds * sampleRate));
    s.ring.resize(s.lookahead * channels);
    s.held.resize(s.lookahead);
}

PeakLimiter::~PeakLimiter() = default;
PeakLimiter::PeakLimiter(PeakLimiter&&) noexcept = default;
PeakLimiter& PeakLimiter::operator=(PeakLimiter&&) noexcept = default;

void PeakLimiter::process(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out) {
    State& s = *state_;
    detail::checkWholeFrames("a limiter", samples.size(), s.channels);
    for (std::size_t i = 0; i < samples.size(); i += s.channels) s.push(samples.data() + i, out);
    s.real = s.count;
}

void PeakLimiter::finish(std::vector<std::int32_t>& out) {
    State& s = *state_;
    // The frames still held see no peak beyond the end.
    const std::vector<std::int32_t> silence(s.channels, 0);
    while (s.emitted < s.real) s.push(silence.data(), out);
    s.real = s.emitted = s.count = 0;
    s.minima.clear();
    s.smoothed = 1.0;
    s.sum = 0.0;
}

std::size_t PeakLimiter::latency() const { return state_->lookahead - 1; }

double PeakLimiter::deepestDb() const { return 20.0 * std::log10(state_->deepest); }

}  // namespace pelora
