#pragma once
// Loudness of a whole recording per ITU-R BS.1770 / EBU R128 (integrated
// loudness and true peak, measured by libebur128), and the one gain that
// brings it to a target without letting its true peak pass a ceiling.
//
//   PeloraDotNet::LoudnessMeter meter(44100, 2, 32768.0);  // 16-bit stereo
//   meter.add(samples);                                    // interleaved, any number of calls
//   const double gain = PeloraDotNet::normalizingGainDb(-16.0, meter.integrated(), meter.truePeak());
//   PeloraDotNet::applyGain(samples, gain, 32768.0);
//
// Channels follow libebur128's default layout (left, right, centre, LFE
// (unmeasured), left and right surround); one channel is measured as one
// loudspeaker, not as dual mono. Builds without libebur128 (WebAssembly) have
// these declarations, but the meter's constructor throws std::logic_error.

#include <cstdint>
#include <memory>
#include <span>

#include "pelora/export.hpp"

namespace PeloraDotNet {

// False in a build without libebur128, where measuring and levelling throw.
PELORA_API bool loudnessAvailable();

// A normalized output's true peak stays at or below this (dBTP).
inline constexpr double kTruePeakCeilingDb = -1.0;

class PELORA_API LoudnessMeter {
public:
    // Samples of `fullScale` are 0 dBFS (32768 for 16-bit data held as such).
    // Throws std::invalid_argument for a rate below kMinSampleRate, 0 or more
    // than kMaxChannels channels, or a full scale not above 0; std::bad_alloc
    // when memory runs out; std::logic_error in a build without libebur128.
    LoudnessMeter(std::uint32_t sampleRate, std::uint16_t channels, double fullScale);
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

    // Interleaved whole frames; throws std::invalid_argument otherwise.
    void add(std::span<const std::int32_t> samples);
    // Gated integrated loudness in LUFS; -infinity while nothing passes the gates.
    double integrated() const;
    // The highest true peak of any channel, in dBTP; -infinity for silence.
    double truePeak() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The gain in dB from `integrated` LUFS to `target`, lowered so that the
// true peak ends at most at kTruePeakCeilingDb. 0 when the loudness is not
// finite (silence). Never clips: it never raises a true peak past the ceiling.
PELORA_API double normalizingGainDb(double target, double integrated, double truePeak);

// Multiplies samples by the gain, rounding to nearest and holding them within
// [-fullScale, fullScale - 1].
PELORA_API void applyGain(std::span<std::int32_t> samples, double gainDb, double fullScale);

}  // namespace PeloraDotNet
