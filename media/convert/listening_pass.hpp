#pragma once
// The listening options of a file conversion: shorter pauses and even
// loudness. The rules live in the library (pelora/listening.hpp,
// pelora/loudness.hpp); this file turns the options into them and runs the
// whole-file loudness pass.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "pelora/speed_stream.hpp"

namespace pelora::media {

struct ListeningOptions {
    std::string trimSilence;           // mild, medium, strong; empty: not asked
    std::optional<double> maxPause;    // seconds
    std::optional<double> loudness;    // LUFS, one gain for the whole output
    std::optional<double> autoGain;    // LUFS, the stream's slow gain
    bool any() const { return !trimSilence.empty() || maxPause || loudness || autoGain; }
};

// Checks the options against each other and the library's limits; throws
// MediaError (usage) with the reason.
void checkListeningOptions(const ListeningOptions& options);

// Sets the stream's stages as asked.
void configureStream(pelora::SpeedStream& stream, const ListeningOptions& options);

// --loudness: the converted output is measured as it goes by and spooled to
// an unlinked temporary file, then given out again with one gain, and where
// that gain would lift true peaks past the ceiling, with the peaks limited.
class LoudnessPass {
public:
    LoudnessPass(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t width, double target);
    void write(const std::int32_t* samples, std::size_t n);
    // Gives the spooled output, with the gain applied, to `sink` in blocks.
    void finish(const std::function<void(const std::int32_t*, std::size_t)>& sink);
    double before() const { return before_; }
    double after() const { return after_; }
    double gainDb() const { return gain_; }
    double truePeakAfter() const { return peakAfter_; }
    // How deep the limiter went, in dB (0: not needed).
    double limitedDb() const { return limitedDb_; }

private:
    std::uint32_t rate_;
    std::uint16_t channels_;
    double fullScale_;
    double target_;
    pelora::LoudnessMeter meter_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool_;
    bool limitedToTarget(const std::function<void(const std::int32_t*, std::size_t)>& sink);
    double before_ = 0, after_ = 0, gain_ = 0, peakAfter_ = 0, limitedDb_ = 0;
};

// "; pauses 3.21 s shorter; loudness -31.2 -> -16.0 LUFS (gain +15.2 dB)" or "".
std::string describeListening(const ListeningOptions& options, const pelora::SpeedStream& stream,
                              std::uint32_t sampleRate, const LoudnessPass* pass);

}  // namespace pelora::media
