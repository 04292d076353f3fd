/*
 * Steers a running stream toward a target loudness with a slowly moving gain while holding the
 * output under a ceiling. Samples gather into short hops; when one is full, libebur128 measures
 * it, the smoothed gain moves one step, and the hop before it is given out with a gain ramp that
 * suits the peaks of both. Output therefore trails input by less than two hops until finish()
 * gives out the rest, and reset() starts a new stream with the same settings. Without libebur128
 * the constructor throws.
 */
#include "leveller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "pelora/errors.hpp"
#include "stage_checks.hpp"
#include "pelora/limits.hpp"

#if PELORA_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace pelora {

// The range test is negated so that NaN, which fails both comparisons, is refused too.
void checkLoudnessTarget(double lufs) {
    if (!(lufs >= -70.0 && lufs <= 0.0)) {
        char text[120];
        std::snprintf(text, sizeof text, "a loudness target of %g LUFS is refused: it must be -70 to 0", lufs);
        throw Refused(text);
    }
}

namespace detail {

#if PELORA_HAVE_EBUR128
namespace {

constexpr std::uint32_t kHopsPerSecond = 100;
constexpr std::size_t kHopsPerMeasure = 10;  // the loudness is read every 0.1 s
// Also the longest window EBUR128_MODE_S keeps, so measure() must not ask the meter for more.
constexpr double kShortTermMs = 3000.0;
constexpr double kMomentaryMs = 400.0;
// Until the meter has 3 s behind it the gain moves faster, so that a stream
// reaches its level within about a second.
constexpr double kWarmUpTimeConstant = 0.25;
// The gain holds while the last 0.4 s are below this or 10 LU below the
// last 3 s: pauses and breaths are not brought up.
constexpr double kSoundGateLufs = -50.0;
constexpr double kSoundGateBelowShortTerm = 10.0;

double toLinear(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

struct Leveller::State {
    ebur128_state* meter = nullptr;
    std::uint32_t sampleRate;
    std::uint16_t channels;
    double fullScale;
    double target;
    std::size_t hopFrames;
    double ceiling;  // the largest output magnitude
    // Each is the share of the remaining distance in dB covered in one hop: 0.25 s with 10 ms hops
    // gives 1 - exp(-0.04), about 0.039.
    double attack, release, warmUp;  // per-hop smoothing factors

    std::vector<std::int32_t> hop;       // the hop being gathered
    std::vector<std::int32_t> held;      // the hop before it, waiting for its end gain
    // After the first hop this equals the gain the previous ramp ended on, so consecutive hops
    // join without a step.
    double heldStartGain = 1.0;          // linear
    double heldPeak = 0.0;
    bool haveHeld = false;
    std::vector<double> scaled;
    std::uint64_t hops = 0;
    double smoothDb = 0.0;
    double desiredDb = 0.0;

    ~State() { ebur128_destroy(&meter); }

    // The largest gain that keeps this peak at the ceiling. Silence gets a huge number, which
    // restricts nothing and avoids a division by zero.
    double limitFor(double peak) const { return peak > 0.0 ? ceiling / peak : 1e300; }

    double peakOf(const std::vector<std::int32_t>& frames) const {
        std::int64_t m = 0;
        // Widened to 64 bits before negating, because the negative of -2147483648 does not fit in
        // an int32.
        for (std::int32_t s : frames) m = std::max<std::int64_t>(m, s < 0 ? -std::int64_t{s} : s);
        return static_cast<double>(m);
    }

    void measure(const std::vector<std::int32_t>& frames) {
        scaled.resize(frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) scaled[i] = frames[i] / fullScale;
        if (ebur128_add_frames_double(meter, scaled.data(), frames.size() / channels) != EBUR128_SUCCESS) {
            throw std::bad_alloc();
        }
        ++hops;
        const double elapsedMs = static_cast<double>(hops) * 1000.0 / kHopsPerSecond;
        // The first reading comes at hop 40 (400 ms), then one every 10 hops. Until then desiredDb
        // stays at 0 dB on a new or reset leveller.
        if (hops % kHopsPerMeasure == 0 && elapsedMs >= kMomentaryMs) {
            double momentary = -HUGE_VAL, recent = -HUGE_VAL;
            ebur128_loudness_momentary(meter, &momentary);
            // The window grows with the stream, 1000 ms at hop 100 and 3000 ms from hop 300, so
            // early readings cover only audio that has arrived.
            ebur128_loudness_window(meter, static_cast<unsigned long>(std::min(elapsedMs, kShortTermMs)), &recent);
            // With recent at -20, a momentary value of -45 is a pause and leaves desiredDb alone,
            // while -25 passes; a target of -16 then asks for +4 dB, subject to the clamp.
            if (momentary > kSoundGateLufs && momentary > recent - kSoundGateBelowShortTerm &&
                std::isfinite(recent)) {
                desiredDb = std::clamp(target - recent, -kMaxLevellingGainDb, kMaxLevellingGainDb);
            }
        }
        const bool warm = elapsedMs < kShortTermMs;
        const double k = warm ? warmUp : (desiredDb < smoothDb ? attack : release);
        smoothDb += (desiredDb - smoothDb) * k;
    }

    // Gives out `frames` with the gain going linearly from g0 to g1.
    void emit(const std::vector<std::int32_t>& frames, double g0, double g1, std::vector<std::int32_t>& out) const {
        const std::size_t n = frames.size() / channels;
        const double hi = std::floor(ceiling);
        const double lo = -hi;
        for (std::size_t i = 0; i < n; ++i) {
            // The last frame gets exactly g1 and the first is already one step past g0, which the
            // previous hop's last frame had.
            const double g = g0 + (g1 - g0) * static_cast<double>(i + 1) / static_cast<double>(n);
            for (std::size_t c = 0; c < channels; ++c) {
                const double v = std::nearbyint(frames[i * channels + c] * g);
                out.push_back(static_cast<std::int32_t>(std::clamp(v, lo, hi)));
            }
        }
    }

    // A whole hop (or the last, partial one) has arrived.
    void endHop(std::vector<std::int32_t>& out) {
        // Measured before smoothDb is read, so the gain chosen below already reflects the hop that
        // has just arrived.
        measure(hop);
        const double peak = peakOf(hop);
        const double want = toLinear(smoothDb);
        if (!haveHeld) {
            heldStartGain = std::min(want, limitFor(peak));
        } else {
            // The gain where the held hop ends and this one starts stays
            // under both hops' limits, so neither passes the ceiling.
            const double boundary = std::min({want, limitFor(heldPeak), limitFor(peak)});
            // With a ceiling of 30000 and peaks of 10000 (held) and 20000 (new), the limits are
            // 3.0 and 1.5. A wanted gain of 2.0 becomes 1.5, so the ramp is down before the louder
            // hop begins.
            emit(held, heldStartGain, boundary, out);
            heldStartGain = boundary;
        }
        held.swap(hop);
        hop.clear();
        heldPeak = peak;
        haveHeld = true;
    }
};

Leveller::Leveller(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, const Levelling& levelling) {
    checkLoudnessTarget(levelling.target);
    checkSampleRate(sampleRate);
    checkChannels(channels);
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.sampleRate = sampleRate;
    s.channels = channels;
    s.fullScale = fullScale;
    s.target = levelling.target;
    s.hopFrames = std::max<std::size_t>(1, sampleRate / kHopsPerSecond);
    s.ceiling = fullScale * toLinear(kLevellingCeilingDb);
    // hopFrames is rounded down (22050 Hz gives 220 frames), so the smoothing factors use the
    // hop's real length rather than 10 ms.
    const double hopSeconds = static_cast<double>(s.hopFrames) / sampleRate;
    s.attack = 1.0 - std::exp(-hopSeconds / kLevellingAttack);
    s.release = 1.0 - std::exp(-hopSeconds / kLevellingRelease);
    s.warmUp = 1.0 - std::exp(-hopSeconds / kWarmUpTimeConstant);
    s.meter = ebur128_init(channels, sampleRate, EBUR128_MODE_S);
    if (!s.meter) throw std::bad_alloc();
    s.hop.reserve(s.hopFrames * channels);
}

void Leveller::write(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out) {
    State& s = *state_;
    checkWholeFrames("levelling", samples.size(), s.channels);
    const std::size_t hopSamples = s.hopFrames * s.channels;
    for (std::size_t pos = 0; pos < samples.size();) {
        // Never takes more than the current hop lacks. endHop() leaves the hop empty, so each pass
        // makes progress, and a part-filled hop waits for the next write.
        const std::size_t take = std::min(samples.size() - pos, hopSamples - s.hop.size());
        s.hop.insert(s.hop.end(), samples.begin() + static_cast<std::ptrdiff_t>(pos),
                     samples.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        if (s.hop.size() == hopSamples) s.endHop(out);
    }
}

// A partial last hop goes through endHop() first, which gives out the held hop and holds the
// partial one; that is then given out below. The meter and smoothed gain are kept until reset().
void Leveller::finish(std::vector<std::int32_t>& out) {
    State& s = *state_;
    if (!s.hop.empty()) s.endHop(out);
    if (s.haveHeld) {
        const double end = std::min(toLinear(s.smoothDb), s.limitFor(s.heldPeak));
        s.emit(s.held, s.heldStartGain, end, out);
        s.held.clear();
        s.haveHeld = false;
    }
}

void Leveller::reset() {
    State& s = *state_;
    // The new meter is made before the old one is destroyed, so a failed allocation leaves the
    // leveller as it was.
    ebur128_state* fresh = ebur128_init(s.channels, s.sampleRate, EBUR128_MODE_S);
    if (!fresh) throw std::bad_alloc();
    ebur128_destroy(&s.meter);
    s.meter = fresh;
    s.hop.clear();
    s.held.clear();
    s.haveHeld = false;
    s.heldStartGain = 1.0;
    s.heldPeak = 0.0;
    s.hops = 0;
    s.smoothDb = s.desiredDb = 0.0;
}

double Leveller::gainDb() const { return state_->smoothDb; }

std::size_t Leveller::framesHeld() const { return (state_->hop.size() + state_->held.size()) / state_->channels; }

#else

struct Leveller::State {};

// A bad target is reported first, as in the other build. No object is ever constructed here, so
// the methods below are only placeholders to link against.
Leveller::Leveller(std::uint32_t, std::uint16_t, double, const Levelling& levelling) {
    checkLoudnessTarget(levelling.target);
    throw Refused("loudness levelling needs libebur128, which this build does not have");
}
void Leveller::write(std::span<const std::int32_t>, std::vector<std::int32_t>&) {}
void Leveller::finish(std::vector<std::int32_t>&) {}
void Leveller::reset() {}
double Leveller::gainDb() const { return 0.0; }
std::size_t Leveller::framesHeld() const { return 0; }

#endif

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Leveller::~Leveller() = default;
Leveller::Leveller(Leveller&&) noexcept = default;
Leveller& Leveller::operator=(Leveller&&) noexcept = default;

}  // namespace detail
}  // namespace pelora
