/*
 * Tests loudness measurement and the gains built on it, using generated sample arrays and no audio
 * files. Sines with a known reading check the meter first; the later tests then rely on that meter
 * to judge what applyGain and the Leveller did to speech-like input. Samples travel as interleaved
 * 32-bit integers, with the full-scale value passed separately, so a 16-bit signal is held
 * unscaled beside 32768.0. The streaming classes hold frames back, so their output is complete
 * after finish() has run. The helpers level() and limit() wrap that write-then-finish order and
 * can cut the input into pieces, which must not change a sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "leveller.hpp"
#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "reference.hpp"

using pelora::applyGain;
using pelora::Levelling;
using pelora::LoudnessMeter;
using pelora::normalizingGainDb;
using pelora::detail::Leveller;

namespace {

// Puts the same value in every channel of a frame. The amplitude is in sample units and must fit
// an int32 after rounding; the largest used here is 2147483648 at -20 dB, about 214748365.
std::vector<std::int32_t> sine(std::size_t frames, std::uint16_t channels, double hz, double rate, double amplitude) {
    std::vector<std::int32_t> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int32_t s = static_cast<std::int32_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
        for (std::uint16_t c = 0; c < channels; ++c) v[i * channels + c] = s;
    }
    return v;
}

// A meter accumulates all it is given, so each call builds a new one and the result covers v
// alone.
double integratedOf(const std::vector<std::int32_t>& v, std::uint32_t rate, std::uint16_t channels, double scale) {
    LoudnessMeter m(rate, channels, scale);
    m.add(v);
    return m.integrated();
}

TEST(LoudnessMeter, ReadsTheReferenceSineAtEveryScale) {
    // BS.1770: a 997 Hz sine at full scale in one channel reads -3.01 LUFS.
    struct Case {
        double fullScale;
        double levelDb;
        std::uint16_t channels;
        std::uint32_t rate;
    };
    for (const Case& c : std::vector<Case>{{32768.0, -10, 1, 48000},
                                           {8388608.0, -30, 1, 44100},
                                           {2147483648.0, -20, 2, 48000},
                                           {32768.0, -1, 2, 22050}}) {
        const auto v = sine(10 * c.rate, c.channels, 997.0, c.rate, c.fullScale * std::pow(10.0, c.levelDb / 20.0));
        // Channel powers add, so equal channels raise the reading by 10 * log10(channels). Stereo
        // at -20 dB gives -3.01 - 20 + 3.01 = -20.0, while mono at -10 dB gives -13.01.
        const double expected = -3.01 + c.levelDb + 10.0 * std::log10(c.channels);
        EXPECT_NEAR(integratedOf(v, c.rate, c.channels, c.fullScale), expected, 0.05)
            << c.fullScale << " " << c.levelDb << " " << c.channels;
    }
    // Silence has no finite loudness, and the difference to any target would be infinite. The gain
    // must come out as 0 dB, so that a silent recording passes through unchanged.
    LoudnessMeter silent(22050, 1, 32768.0);
    silent.add(std::vector<std::int32_t>(22050 * 5, 0));
    EXPECT_TRUE(std::isinf(silent.integrated()));
    EXPECT_EQ(normalizingGainDb(-16.0, silent.integrated(), silent.truePeak()), 0.0);
    EXPECT_THROW(LoudnessMeter(249, 1, 1.0), std::invalid_argument);
    EXPECT_THROW(LoudnessMeter(22050, 9, 1.0), std::invalid_argument);
    EXPECT_THROW(LoudnessMeter(22050, 1, 0.0), std::invalid_argument);
    LoudnessMeter two(22050, 2, 1.0);
    // Three samples do not divide into stereo frames; accepting them would shift the channels of
    // whatever is added next.
    EXPECT_THROW(two.add(std::vector<std::int32_t>(3)), std::invalid_argument);
}

// Measures, applies the one gain, then measures again with a second meter, since the first still
// contains the signal before the gain.
TEST(LoudnessMeter, OneGainReachesTheTargetOrStopsAtTheTruePeakCeiling) {
    const double scale = 32768.0;
    // Quiet, middling and hot speech: each ends at the target.
    for (double amplitudeScale : {0.05, 0.4, 1.6}) {
        auto v = reference::speechLike(22050 * 20, 3, 22050.0, amplitudeScale, 1e9);
        LoudnessMeter before(22050, 1, scale);
        before.add(v);
        const double gain = normalizingGainDb(-20.0, before.integrated(), before.truePeak());
        applyGain(v, gain, scale);
        LoudnessMeter after(22050, 1, scale);
        after.add(v);
        EXPECT_NEAR(after.integrated(), -20.0, 0.05) << amplitudeScale;
        EXPECT_LE(after.truePeak(), pelora::kTruePeakCeilingDb + 0.05) << amplitudeScale;
    }
    // Quiet speech with one loud clap: the ceiling wins, and nothing clips.
    auto v = reference::speechLike(22050 * 20, 4, 22050.0, 0.05, 1e9);
    // The clap flips sign at each sample and lasts 200 / 22050 s, about 9 ms. That is too short to
    // move the integrated loudness much, but its level of 20000 / 32768, about -4.3 dB, leaves
    // little room for gain.
    for (int i = 0; i < 200; ++i) v[100000 + i] = (i % 2 ? 1 : -1) * 20000;
    LoudnessMeter before(22050, 1, scale);
    before.add(v);
    const double gain = normalizingGainDb(-14.0, before.integrated(), before.truePeak());
    // The right side is the gain that would reach the target. Being strictly below it shows that
    // the peak limited the result, which the loudness check further down confirms from the output.
    EXPECT_LT(gain, -14.0 - before.integrated());
    applyGain(v, gain, scale);
    LoudnessMeter after(22050, 1, scale);
    after.add(v);
    EXPECT_NEAR(after.truePeak(), pelora::kTruePeakCeilingDb, 0.05);
    EXPECT_LT(after.integrated(), -14.5);
    // The held range: a gain past full scale saturates instead of wrapping.
    std::vector<std::int32_t> edge{30000, -30000, 0};
    // 6 dB is a factor of about 1.995, so 30000 would become about 59860. The two ends differ by
    // one because the 16-bit range runs from -32768 to 32767.
    applyGain(edge, 6.0, scale);
    EXPECT_EQ(edge, (std::vector<std::int32_t>{32767, -32768, 0}));
    // A gain without a finite factor (0 * inf is NaN, which has no int32) or
    // a full scale with no range is refused, the samples untouched.
    const std::vector<std::pair<double, double>> refused{
        {std::nan(""), scale}, {INFINITY, scale}, {1e4, scale}, {3.0, 0.0}, {3.0, -scale}, {3.0, std::nan("")}};
    for (const auto& [gainDb, fullScale] : refused) {
        std::vector<std::int32_t> kept{1000, 0, -1000};
        EXPECT_THROW(applyGain(kept, gainDb, fullScale), std::invalid_argument) << gainDb << " " << fullScale;
        EXPECT_EQ(kept, (std::vector<std::int32_t>{1000, 0, -1000})) << gainDb << " " << fullScale;
    }
}

// Measures the recording once whole and once as stretches, each with its own meter, and compares
// the highest stretch with the whole. This is what lets a recording be measured in separate parts.
TEST(TruePeakMeter, StretchesMeasuredApartFindTheWholeRecordingsPeak) {
    // Noise with a loud burst at each cut, where an inter-sample peak needs
    // the frames before the cut to be found.
    struct Case {
        std::uint32_t rate;  // 4x, 2x and no oversampling
        std::uint16_t channels;
    };
    for (const Case c : {Case{44100, 1}, Case{44100, 2}, Case{96000, 2}, Case{192000, 1}, Case{48000, 6}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        constexpr std::size_t kFrames = 20000;
        // Neighbouring entries bound one stretch, so the list must start at 0 and end at kFrames.
        // The stretch from 4093 to 4094 is a single frame.
        const std::vector<std::size_t> cuts{0, 4093, 4094, 9000, 15001, kFrames};
        std::mt19937 random(7);
        std::uniform_int_distribution<std::int32_t> noise(-3000, 3000);
        std::vector<std::int32_t> v(kFrames * c.channels);
        for (std::int32_t& x : v) x = noise(random);
        for (std::size_t cut : cuts) {
            // The burst covers three frames on either side of the cut, trimmed to the recording:
            // frames 0 to 2 at the start and 19997 to 19999 at the end. The test on cut keeps the
            // unsigned subtraction from wrapping below zero.
            for (std::size_t i = cut >= 3 ? cut - 3 : 0; i < std::min(cut + 3, kFrames); ++i) {
                for (std::uint16_t ch = 0; ch < c.channels; ++ch) v[i * c.channels + ch] = (i % 2 ? 1 : -1) * 30000;
            }
        }
        LoudnessMeter whole(c.rate, c.channels, 32768.0);
        whole.add(v);
        double highest = -INFINITY;
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
            pelora::TruePeakMeter part(c.rate, c.channels, 32768.0);
            // The first stretch has nothing before it, so its lead is empty. Later ones take up to
            // kLeadFrames frames from just before the cut.
            const std::size_t lead = std::min(cuts[k], pelora::TruePeakMeter::kLeadFrames);
            // The lead must go in before add(): it supplies the preceding frames without being
            // counted in this stretch's peak.
            part.lead(std::span(v).subspan((cuts[k] - lead) * c.channels, lead * c.channels));
            part.add(std::span(v).subspan(cuts[k] * c.channels, (cuts[k + 1] - cuts[k]) * c.channels));
            highest = std::max(highest, part.truePeak());
        }
        EXPECT_EQ(highest, whole.truePeak());  // the same double, not a close one
        EXPECT_GT(whole.truePeak(), 20 * std::log10(30000 / 32768.0));
    }
    pelora::TruePeakMeter silent(44100, 2, 32768.0);
    silent.lead(std::vector<std::int32_t>(200, 30000));  // its peaks do not count
    EXPECT_EQ(silent.truePeak(), -INFINITY);
    EXPECT_THROW(silent.add(std::vector<std::int32_t>(3, 0)), std::invalid_argument);
}

// Runs a whole signal through a new Leveller, in one write or, given a generator, in random
// pieces. The input must consist of whole frames: a leftover sample would make frames zero and the
// loop would stop advancing.
std::vector<std::int32_t> level(const std::vector<std::int32_t>& in, std::uint16_t channels, double target,
                                std::mt19937* chunks = nullptr) {
    Leveller l(22050, channels, 32768.0, Levelling{target});
    std::vector<std::int32_t> out;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t frames = (in.size() - pos) / channels;
        // Draws an upper limit from the list, then a length from 1 to that limit. The limits mix
        // single frames, sizes around 220 frames (about 10 ms at 22050 Hz) and long runs.
        if (chunks) frames = std::min(frames, 1 + (*chunks)() % std::vector<std::size_t>{1, 220, 221, 5000}[(*chunks)() % 4]);
        l.write(std::span(in).subspan(pos, frames * channels), out);
        pos += frames * channels;
        EXPECT_LE(l.framesHeld(), 2u * 220u);
    }
    l.finish(out);
    return out;
}

// The bounds are sample positions, which equal frame positions because the signal is mono.
double windowLoudness(const std::vector<std::int32_t>& v, std::size_t from, std::size_t to) {
    return integratedOf(std::vector<std::int32_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                                  v.begin() + static_cast<std::ptrdiff_t>(to)),
                        22050, 1, 32768.0);
}

TEST(Leveller, BringsQuietAndLoudSpeechToTheTargetSlowlyAndNeverPastTheCeiling) {
    const std::size_t part = 22050 * 25;
    auto quiet = reference::speechLike(part, 5, 22050.0, 0.02, 1e9);   // about -38 LUFS
    auto loud = reference::speechLike(part, 6, 22050.0, 1.8, 32767.0); // about -12 LUFS, with full-scale peaks
    std::vector<std::int32_t> in(quiet);
    in.insert(in.end(), loud.begin(), loud.end());
    const double target = -20.0;
    // These two assertions check the input itself: if the parts were already near the target, the
    // checks on the output would prove nothing.
    ASSERT_LT(windowLoudness(in, 0, part), target - 15.0);
    ASSERT_GT(windowLoudness(in, part, 2 * part), target + 5.0);

    const auto out = level(in, 1, target);
    ASSERT_EQ(out.size(), in.size());
    // Settled in the last 10 s of each part.
    EXPECT_NEAR(windowLoudness(out, part - 22050 * 10, part), target, 1.5);
    EXPECT_NEAR(windowLoudness(out, 2 * part - 22050 * 10, 2 * part), target, 1.5);
    // The change is slow: half a second after the loud part begins, the gain
    // has not yet fallen all the way, yet no sample passes the ceiling.
    const double ceiling = 32768.0 * std::pow(10.0, pelora::kLevellingCeilingDb / 20.0);
    std::int64_t peak = 0;
    // llabs works in 64 bits, so even the most negative int32 has a magnitude that fits.
    for (std::int32_t s : out) peak = std::max<std::int64_t>(peak, std::llabs(s));
    EXPECT_LE(static_cast<double>(peak), ceiling);
    // ...by lowering the gain ahead of the peaks, not by clipping them: only
    // the input's own full-scale samples (it is clipped) reach the ceiling.
    const std::int32_t top = static_cast<std::int32_t>(std::floor(ceiling));
    const auto atCeiling = std::count_if(out.begin(), out.end(), [top](std::int32_t s) { return std::abs(s) >= top; });
    const auto fullScale = std::count_if(in.begin(), in.end(), [](std::int32_t s) { return std::abs(s) >= 32767; });
    // Makes sure there are enough clipped input samples for the comparison with atCeiling to mean
    // something.
    EXPECT_GT(fullScale, 100);
    EXPECT_LE(atCeiling, fullScale);
    EXPECT_GT(windowLoudness(out, part, part + 22050), target + 3.0);

    // The same in any chunking.
    std::mt19937 gen(9);
    EXPECT_EQ(level(in, 1, target, &gen), out);
}

TEST(Leveller, HoldsItsGainThroughPausesAndWorksOnEveryChannel) {
    const std::size_t second = 22050;
    auto speech = reference::speechLike(40 * second, 8, 22050.0, 0.1, 1e9);
    std::mt19937 gen(1);
    std::normal_distribution<double> hiss(0.0, 3.0);
    std::vector<std::int32_t> in(speech);
    // Hiss with a deviation of 3 at 16-bit scale lies near -81 dB. A leveller that took it for
    // speech would raise its gain during these 8 seconds.
    for (std::size_t i = 0; i < 8 * second; ++i) in.push_back(static_cast<std::int32_t>(std::lround(hiss(gen))));
    Leveller l(22050, 1, 32768.0, Levelling{-18.0});
    std::vector<std::int32_t> out;
    l.write(speech, out);
    const double settled = l.gainDb();
    l.write(std::span(in).subspan(speech.size()), out);
    EXPECT_NEAR(l.gainDb(), settled, 1.0) << "a pause must not bring the hiss up";

    // Stereo with opposite channels: one gain for both.
    std::vector<std::int32_t> stereo;
    for (std::int32_t s : speech) {
        stereo.push_back(s);
        // The channels cancel when summed, so a level taken from their sum would see silence.
        // Exact opposites in the output also show that both were multiplied and rounded alike.
        stereo.push_back(-s);
    }
    const auto outStereo = level(stereo, 2, -18.0);
    ASSERT_EQ(outStereo.size(), stereo.size());
    for (std::size_t i = 0; i < outStereo.size(); i += 2) ASSERT_EQ(outStereo[i], -outStereo[i + 1]) << i;

    // Reset forgets everything.
    l.reset();
    std::vector<std::int32_t> again;
    l.write(speech, again);
    l.finish(again);
    EXPECT_EQ(again, level(speech, 1, -18.0));

    for (double bad : std::vector<double>{-71.0, 0.5, std::nan(""), INFINITY}) {
        EXPECT_THROW(Leveller(22050, 1, 32768.0, Levelling{bad}), std::invalid_argument) << bad;
    }
}

// Chunk lengths count frames, and 0 means one call with everything. finish() then releases the
// frames held for the look-ahead, so the output is as long as the input.
std::vector<std::int32_t> limit(const std::vector<std::int32_t>& in, std::uint16_t channels, double gainDb,
                                double ceilingDb, std::size_t chunk = 0) {
    pelora::PeakLimiter limiter(22050, channels, 32768.0, gainDb, ceilingDb);
    std::vector<std::int32_t> out;
    const std::size_t step = chunk ? chunk * channels : in.size();
    for (std::size_t pos = 0; pos < in.size(); pos += step) {
        limiter.process(std::span(in).subspan(pos, std::min(step, in.size() - pos)), out);
    }
    limiter.finish(out);
    return out;
}

TEST(PeakLimiter, HoldsPeaksUnderTheCeilingAndLeavesTheRestAtTheGain) {
    const double gainDb = 12.0, ceilingDb = -1.5;
    const double g = std::pow(10.0, gainDb / 20.0);
    const double ceiling = 32768.0 * std::pow(10.0, ceilingDb / 20.0);
    // Quiet speech, with a clap at 2 s and a loud stretch at 5 s; stereo with
    // the right channel at half the left.
    auto mono = reference::speechLike(22050 * 8, 9, 22050.0, 1.0, 1e9);
    const std::int64_t speechPeak = std::llabs(*std::max_element(
        mono.begin(), mono.end(), [](std::int32_t a, std::int32_t b) { return std::abs(a) < std::abs(b); }));
    // Scales the speech to a peak of 6000. At +12 dB, a factor of 3.98, that is about 23886, under
    // the ceiling of about 27571. The clap of 30000 would reach about 119400 and must be turned
    // down.
    for (std::int32_t& s : mono) s = static_cast<std::int32_t>(s * 6000 / speechPeak);  // under the ceiling at +12 dB
    for (int i = 0; i < 100; ++i) mono[2 * 22050 + i] = (i % 2 ? 1 : -1) * 30000;
    for (std::size_t i = 5 * 22050; i < 6 * 22050; ++i) mono[i] *= 8;
    std::vector<std::int32_t> stereo;
    for (std::int32_t s : mono) {
        stereo.push_back(s);
        stereo.push_back(s / 2);
    }
    for (const std::uint16_t channels : {1, 2}) {
        const auto& in = channels == 1 ? mono : stereo;
        const auto out = limit(in, channels, gainDb, ceilingDb);
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t chunk : {1, 7, 110, 4096}) {
            ASSERT_EQ(limit(in, channels, gainDb, ceilingDb, chunk), out) << "chunk " << chunk;
        }
        std::int64_t peak = 0;
        for (std::int32_t s : out) peak = std::max<std::int64_t>(peak, std::llabs(s));
        EXPECT_LE(static_cast<double>(peak), ceiling);
        EXPECT_GT(static_cast<double>(peak), ceiling - 2.0);  // reached, not overdone
        // A second before the clap nothing is touched beyond the gain...
        for (std::size_t i = 0; i < 22050 * channels; ++i) {
            // Rounding to an integer moves a sample by at most 0.5; the extra 1e-9 absorbs
            // floating-point error in the product.
            ASSERT_NEAR(out[i], in[i] * g, 0.5 + 1e-9) << i;
        }
        // ...and one gain serves both channels.
        if (channels == 2) {
            for (std::size_t i = 0; i < out.size(); i += 2) {
                // Small samples are skipped because halving drops up to 0.5, which the gain turns
                // into about 2. Against 400 that is 0.005, within the tolerance; against a sample
                // of 20 it would be 0.1.
                if (std::abs(out[i]) > 400) {
                    ASSERT_NEAR(out[i + 1] / static_cast<double>(out[i]), 0.5, 0.01) << i;
                }
            }
        }
    }
    // Nothing to limit: the gain alone, as applyGain gives it.
    auto plain = mono;
    applyGain(plain, -20.0, 32768.0);
    // At -20 dB even the stretch raised to 48000 falls to 4800, well below the ceiling, so the
    // limiter must match applyGain exactly, rounding included.
    EXPECT_EQ(limit(mono, 1, -20.0, -1.0), plain);
    // Shorter than the look-ahead.
    EXPECT_EQ(limit({1000, -2000, 3000}, 1, 0.0, -1.0), (std::vector<std::int32_t>{1000, -2000, 3000}));

    EXPECT_THROW(pelora::PeakLimiter(22050, 1, 32768.0, 0.0, 0.5), std::invalid_argument);
    EXPECT_THROW(pelora::PeakLimiter(22050, 1, 32768.0, NAN, -1.0), std::invalid_argument);
    EXPECT_THROW(pelora::PeakLimiter(22050, 0, 32768.0, 0.0, -1.0), std::invalid_argument);
    pelora::PeakLimiter two(22050, 2, 32768.0, 0.0, -1.0);
    std::vector<std::int32_t> out;
    EXPECT_THROW(two.process(std::vector<std::int32_t>(3), out), std::invalid_argument);
}

}  // namespace
