#pragma once
// Loudness of a whole recording per ITU-R BS.1770 / EBU R128 (integrated
// loudness and true peak, measured by libebur128), and the one gain that
// brings it to a target without letting its true peak pass a ceiling.
//
//   pelora::LoudnessMeter meter(44100, 2, 32768.0);  // 16-bit stereo
//   meter.add(samples);                                    // interleaved, any number of calls
//   const double gain = pelora::normalizingGainDb(-16.0, meter.integrated(), meter.truePeak());
//   pelora::applyGain(samples, gain, 32768.0);
//
// Channels follow libebur128's default layout (left, right, centre, LFE
// (unmeasured), left and right surround); one channel is measured as one
// loudspeaker, not as dual mono. Builds without libebur128 (WebAssembly) have
// these declarations, but the meter's constructor throws std::logic_error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelora/export.hpp"

namespace pelora {

// False in a build without libebur128, where measuring and levelling throw.
PELORA_API bool loudnessAvailable();

// A normalized output's true peak stays at or below this (dBTP).
inline constexpr double kTruePeakCeilingDb = -1.0;

class PELORA_API LoudnessMeter {
public:
    // Samples of `fullScale` are 0 dBFS (32768 for 16-bit data held as such).
    // Throws std::invalid_argument for a rate outside kMinSampleRate to
    // kMaxSampleRate, 0 or more than kMaxChannels channels, or a full scale
    // not above 0; std::bad_alloc
    // when memory runs out; std::logic_error in a build without libebur128.
    // Without `truePeak` it measures loudness only, several times faster.
    LoudnessMeter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, bool truePeak = true);
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

    // Interleaved whole frames; throws std::invalid_argument otherwise.
    void add(std::span<const std::int32_t> samples);
    // Gated integrated loudness in LUFS; -infinity while nothing passes the gates.
    double integrated() const;
    // The highest true peak of any channel, in dBTP; -infinity for silence.
    // Throws std::logic_error for a meter made without `truePeak`.
    double truePeak() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True peaks alone, of a whole recording or of one stretch of it: given the
// frames just before the stretch with lead(), it finds the peaks a meter fed
// the whole recording finds within the stretch, so stretches can be measured
// apart (on several threads) and the highest taken.
class PELORA_API TruePeakMeter {
public:
    // Throws as LoudnessMeter's constructor does.
    TruePeakMeter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale);
    ~TruePeakMeter();
    TruePeakMeter(TruePeakMeter&&) noexcept;
    TruePeakMeter& operator=(TruePeakMeter&&) noexcept;

    // Frames before the stretch (kLeadFrames of them are enough); their own
    // peaks do not count. Interleaved whole frames, as add() takes.
    void lead(std::span<const std::int32_t> samples);
    void add(std::span<const std::int32_t> samples);
    // The highest true peak of any channel in what add() was given, in dBTP;
    // -infinity for silence.
    double truePeak() const;
    static constexpr std::size_t kLeadFrames = 64;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The gain in dB from `integrated` LUFS to `target`, lowered so that the
// true peak ends at most at kTruePeakCeilingDb. 0 when the loudness is not
// finite (silence). Never clips: it never raises a true peak past the ceiling.
PELORA_API double normalizingGainDb(double target, double integrated, double truePeak);

// Multiplies samples by the gain, rounding to nearest and holding them within
// [-fullScale, fullScale - 1]. Throws std::invalid_argument, changing nothing,
// for a gain whose factor is not finite (NaN, +infinity, thousands of dB) or a
// full scale not above 0.
PELORA_API void applyGain(std::span<std::int32_t> samples, double gainDb, double fullScale);

// Multiplies by a gain and holds every sample within a ceiling by lowering
// the gain just before a peak would pass it (looking 5 ms ahead, so the gain
// falls over 5 ms) and letting it rise again with a time constant of 80 ms;
// one gain for all channels, so the stereo image stays. It is how a loudness
// target can be reached on speech whose peaks stand far above its loudness.
// Output lags input by latency() frames; finish() gives out the rest.
//
//   pelora::PeakLimiter limiter(44100, 2, 32768.0, 6.0, -1.5);
//   limiter.process(samples, out);  // appends to out, any number of calls
//   limiter.finish(out);
class PELORA_API PeakLimiter {
public:
    // Throws std::invalid_argument for a rate outside kMinSampleRate to
    // kMaxSampleRate, 0 or more than kMaxChannels channels, a full scale not
    // above 0, or a gain or ceiling that is not finite or a ceiling above 0 dBFS.
    PeakLimiter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, double gainDb,
                double ceilingDb);
    ~PeakLimiter();
    PeakLimiter(PeakLimiter&&) noexcept;
    PeakLimiter& operator=(PeakLimiter&&) noexcept;

    // Interleaved whole frames; throws std::invalid_argument otherwise.
    void process(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out);
    void finish(std::vector<std::int32_t>& out);
    std::size_t latency() const;
    // The deepest the limiter lowered the gain so far, in dB (0 or less).
    double deepestDb() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelora

// The names of release 0.2.
namespace PeloraDotNet {
using LoudnessMeter [[deprecated("use pelora::LoudnessMeter")]] = pelora::LoudnessMeter;
using PeakLimiter [[deprecated("use pelora::PeakLimiter")]] = pelora::PeakLimiter;
[[deprecated("use pelora::kTruePeakCeilingDb")]] inline constexpr double kTruePeakCeilingDb = pelora::kTruePeakCeilingDb;
[[deprecated("use pelora::loudnessAvailable")]] inline bool loudnessAvailable() { return pelora::loudnessAvailable(); }
[[deprecated("use pelora::normalizingGainDb")]] inline double normalizingGainDb(double target, double integrated,
                                                                               double truePeak) {
    return pelora::normalizingGainDb(target, integrated, truePeak);
}
[[deprecated("use pelora::applyGain")]] inline void applyGain(std::span<std::int32_t> samples, double gainDb,
                                                             double fullScale) {
    pelora::applyGain(samples, gainDb, fullScale);
}
}  // namespace PeloraDotNet
