/*
 * Measures recordings through libebur128 and turns the results into a gain applied to the samples
 * in place. Both meters convert integers to doubles with full scale at 1.0 and feed them on in
 * pieces, keeping their state between calls. A caller adds the whole recording, reads loudness and
 * true peak, passes them to normalizingGainDb() and hands its result to applyGain(). Those last
 * two work in every build, while the meters' constructors throw when libebur128 is absent.
 */
#include "pelora/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelora/errors.hpp"
#include "pelora/limits.hpp"
#include "stage_checks.hpp"

#if PELORA_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace pelora {

#if PELORA_HAVE_EBUR128
bool loudnessAvailable() { return true; }
#else
bool loudnessAvailable() { return false; }
#endif

#if PELORA_HAVE_EBUR128

// Owns the libebur128 meter, whose mode is fixed when it is made; truePeak records that choice so
// that truePeak() can refuse a meter without it.
struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    std::uint16_t channels = 1;
    bool truePeak = true;
    double scale = 1.0;  // 1 / full scale
    std::vector<double> buffer;
    ~State() { ebur128_destroy(&meter); }
};

LoudnessMeter::LoudnessMeter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, bool truePeak) {
    checkSampleRate(sampleRate);
    checkChannels(channels);
    detail::checkFullScale(fullScale);
    state_ = std::make_unique<State>();
    state_->meter = ebur128_init(channels, sampleRate, truePeak ? EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_I);
    if (!state_->meter) throw std::bad_alloc();
    state_->channels = channels;
    state_->truePeak = truePeak;
    state_->scale = 1.0 / fullScale;
}

void LoudnessMeter::add(std::span<const std::int32_t> samples) {
    State& s = *state_;
    detail::checkWholeFrames("loudness measurement", samples.size(), s.channels);
    // Counted in frames, so a piece never splits one. It bounds the scratch buffer however long
    // the input is: 16384 doubles for stereo. The meter carries on from piece to piece.
    constexpr std::size_t kPiece = 8192;
    s.buffer.resize(kPiece * s.channels);
    for (std::size_t pos = 0; pos < samples.size();) {
        const std::size_t n = std::min(samples.size() - pos, kPiece * s.channels);
        // For 16-bit data at full scale 32768, a sample of 16384 becomes 0.5.
        for (std::size_t i = 0; i < n; ++i) s.buffer[i] = samples[pos + i] * s.scale;
        if (ebur128_add_frames_double(s.meter, s.buffer.data(), n / s.channels) != EBUR128_SUCCESS) {
            throw std::bad_alloc();  // its only failure is a failed allocation
        }
        pos += n;
    }
}

double LoudnessMeter::integrated() const {
    double lufs = 0.0;
    // Covers everything added so far and does not reset the meter, so more samples may follow.
    ebur128_loudness_global(state_->meter, &lufs);
    return lufs;
}

double LoudnessMeter::truePeak() const {
    if (!state_->truePeak) throw OutOfOrder("this loudness meter was made without true peaks");
    double peak = 0.0;
    // libebur128 reports a linear peak per channel, and the loudest channel decides: 0.5 becomes
    // about -6.02 dBTP. Silence is answered separately rather than by taking the logarithm of 0.
    for (unsigned c = 0; c < state_->channels; ++c) {
        double p = 0.0;
        ebur128_true_peak(state_->meter, c, &p);
        peak = std::max(peak, p);
    }
    return peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

// Keeps its own running peak because libebur128's overall maximum would also include the lead-in
// frames.
struct TruePeakMeter::State {
    ebur128_state* meter = nullptr;
    std::uint16_t channels = 1;
    double scale = 1.0;
    double peak = 0.0;  // linear, of what add() was given
    std::vector<double> buffer;
    ~State() { ebur128_destroy(&meter); }

    // Each call's own peaks, so that the lead-in's can be left out.
    void feed(std::span<const std::int32_t> samples, bool counts) {
        constexpr std::size_t kPiece = 8192;
        buffer.resize(kPiece * channels);
        for (std::size_t pos = 0; pos < samples.size();) {
            const std::size_t n = std::min(samples.size() - pos, kPiece * channels);
            for (std::size_t i = 0; i < n; ++i) buffer[i] = samples[pos + i] * scale;
            if (ebur128_add_frames_double(meter, buffer.data(), n / channels) != EBUR128_SUCCESS) {
                throw std::bad_alloc();
            }
            // ebur128_prev_true_peak() covers only the latest ebur128_add_frames_double() call, so
            // it must be read after every piece. An input of 20000 frames goes in as 8192, 8192
            // and 3616, and a single read at the end would miss peaks in the first two.
            for (unsigned c = 0; counts && c < channels; ++c) {
                double p = 0.0;
                ebur128_prev_true_peak(meter, c, &p);
                peak = std::max(peak, p);
            }
            pos += n;
        }
    }
};

TruePeakMeter::TruePeakMeter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale) {
    checkSampleRate(sampleRate);
    checkChannels(channels);
    detail::checkFullScale(fullScale);
    state_ = std::make_unique<State>();
    state_->meter = ebur128_init(channels, sampleRate, EBUR128_MODE_TRUE_PEAK);
    if (!state_->meter) throw std::bad_alloc();
    state_->channels = channels;
    state_->scale = 1.0 / fullScale;
}

// Call this before add(). The frames still run through the meter, which fills its interpolation
// filter with the true history, so a peak at the very start of the stretch comes out as in an
// unbroken measurement.
void TruePeakMeter::lead(std::span<const std::int32_t> samples) {
    detail::checkWholeFrames("true-peak measurement", samples.size(), state_->channels);
    state_->feed(samples, false);
}

// Successive calls continue one signal, and the highest peak is kept across them.
void TruePeakMeter::add(std::span<const std::int32_t> samples) {
    detail::checkWholeFrames("true-peak measurement", samples.size(), state_->channels);
    state_->feed(samples, true);
}

double TruePeakMeter::truePeak() const {
    const double peak = state_->peak;
    return peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

#else

struct LoudnessMeter::State {};
struct TruePeakMeter::State {};

// It always throws, so the methods below exist only to satisfy the linker and their return values
// reach no caller.
TruePeakMeter::TruePeakMeter(std::uint32_t, std::uint16_t, double) {
    throw Refused("true-peak measurement needs libebur128, which this build does not have");
}
void TruePeakMeter::lead(std::span<const std::int32_t>) {}
void TruePeakMeter::add(std::span<const std::int32_t>) {}
double TruePeakMeter::truePeak() const { return -std::numeric_limits<double>::infinity(); }

LoudnessMeter::LoudnessMeter(std::uint32_t, std::uint16_t, double, bool) {
    throw Refused("loudness measurement needs libebur128, which this build does not have");
}
void LoudnessMeter::add(std::span<const std::int32_t>) {}
double LoudnessMeter::integrated() const { return -std::numeric_limits<double>::infinity(); }
double LoudnessMeter::truePeak() const { return -std::numeric_limits<double>::infinity(); }

#endif

// State is complete here in both builds, as unique_ptr requires. A moved-from meter has no state
// and may only be assigned to or destroyed.
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
TruePeakMeter::~TruePeakMeter() = default;
TruePeakMeter::TruePeakMeter(TruePeakMeter&&) noexcept = default;
TruePeakMeter& TruePeakMeter::operator=(TruePeakMeter&&) noexcept = default;

double normalizingGainDb(double target, double integrated, double truePeak) {
    if (!std::isfinite(integrated) || !std::isfinite(target)) return 0.0;
    double gain = target - integrated;
    // With target -16, loudness -23 and peak -3, loudness asks for +7 dB but the ceiling allows
    // only +2, so the result lands at -21 LUFS. A peak of -infinity sets no limit. The gain can
    // also turn negative here when the peak already exceeds the ceiling.
    if (std::isfinite(truePeak)) gain = std::min(gain, kTruePeakCeilingDb - truePeak);
    return gain;
}

void applyGain(std::span<std::int32_t> samples, double gainDb, double fullScale) {
    // A gain of -infinity gives a factor of 0, which is finite, so it is accepted and silences the
    // samples.
    const double g = std::pow(10.0, gainDb / 20.0);
    // A NaN product has no int32 to be held at: refuse before touching a sample.
    if (!std::isfinite(g)) throw Refused("a gain of " + std::to_string(gainDb) + " dB is refused");
    detail::checkFullScale(fullScale);
    // The int32 limits matter for full scales of 2147483648 and above; 32768 gives -32768 to
    // 32767.
    const double hi = std::min(fullScale - 1.0, 2147483647.0);
    const double lo = std::max(-fullScale, -2147483648.0);
    for (std::int32_t& s : samples) {
        // Clamped while still a double, since converting an out-of-range value to int32 is
        // undefined. At +6 dB, 30000 becomes about 59858 and is held at 32767.
        const double v = std::clamp(std::nearbyint(s * g), lo, hi);
        s = static_cast<std::int32_t>(v);
    }
}

}  // namespace pelora
