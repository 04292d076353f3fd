#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "pause_shortener.hpp"
#include "pelora/listening.hpp"

using pelora::PauseTrim;
using pelora::pauseTrimPreset;
using pelora::detail::PauseShortener;

namespace {

constexpr std::uint32_t kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

// A recording of "words" between pauses. A word is a voiced vowel, often with
// a quiet fricative before it and a quiet fricative or a decaying release
// after it, both 35 dB below the vowel: the sounds a fixed threshold cuts.
// Each word's span, in frames, is noted so that a test can look for it.
struct Recording {
    std::vector<std::int32_t> samples;  // mono
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::vector<double> pauses;  // seconds between the words' spans, the last one after the last word
};

struct Background {
    double noiseDb;  // re the vowel's amplitude; below -200 is digital silence
    double humDb;    // a 50 Hz hum, same reference
};

Recording makeRecording(const std::vector<double>& pauses, double amplitude, Background bg, std::uint32_t seed,
                        bool plainWords = false) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    Recording r;
    r.pauses = pauses;
    std::vector<double> x;
    const double quiet = amplitude * std::pow(10.0, -35.0 / 20.0);
    auto addPause = [&](double seconds) { x.resize(x.size() + static_cast<std::size_t>(seconds * kRate), 0.0); };
    addPause(0.3);
    for (std::size_t w = 0; w < pauses.size(); ++w) {
        const std::size_t start = x.size();
        const bool onset = !plainWords && w % 2 == 0;
        const bool fricativeEnd = !plainWords && w % 3 != 2;
        if (onset) {  // a soft "f" or "h"
            const std::size_t n = static_cast<std::size_t>(0.07 * kRate);
            double prev = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = gauss(gen);
                x.push_back(quiet * 0.7 * (v - prev));
                prev = v;
            }
        }
        const double f0 = 110.0 + 60.0 * uni(gen);
        const std::size_t vowel = static_cast<std::size_t>((0.12 + 0.2 * uni(gen)) * kRate);
        for (std::size_t i = 0; i < vowel; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double env = std::sin(kPi * static_cast<double>(i) / static_cast<double>(vowel));
            double v = std::sin(2 * kPi * f0 * t);
            if (!plainWords) v = 0.6 * v + 0.3 * std::sin(4 * kPi * f0 * t) + 0.1 * std::sin(6 * kPi * f0 * t);
            x.push_back(amplitude * env * v);
        }
        if (fricativeEnd) {  // a final "s": high, hissy, quiet, 0.12 s
            const std::size_t n = static_cast<std::size_t>(0.12 * kRate);
            double prev = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = gauss(gen);
                x.push_back(quiet * (v - prev));
                prev = v;
            }
        } else if (!plainWords) {  // a released "t": a burst after a short closure, then decay
            addPause(0.04);
            const std::size_t n = static_cast<std::size_t>(0.06 * kRate);
            for (std::size_t i = 0; i < n; ++i) x.push_back(quiet * 2.0 * gauss(gen) * std::exp(-40.0 * i / kRate));
        }
        r.words.emplace_back(start, x.size());
        addPause(pauses[w]);
    }
    const double noise = bg.noiseDb < -200 ? 0.0 : amplitude * std::pow(10.0, bg.noiseDb / 20.0);
    const double hum = bg.humDb < -200 ? 0.0 : amplitude * std::pow(10.0, bg.humDb / 20.0);
    r.samples.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i] + noise * gauss(gen) + hum * std::sin(2 * kPi * 50.0 * i / kRate + 0.3);
        r.samples[i] = static_cast<std::int32_t>(std::lround(v));
    }
    return r;
}

std::vector<std::int32_t> shorten(const std::vector<std::int32_t>& in, std::uint16_t channels, const PauseTrim& trim,
                                  std::int64_t* cut = nullptr) {
    PauseShortener p(kRate, channels, trim);
    std::vector<std::int32_t> out;
    p.write(in, out);
    p.finish(out);
    if (cut) *cut = p.framesCut();
    EXPECT_EQ(static_cast<std::int64_t>(in.size() / channels), static_cast<std::int64_t>(out.size() / channels) +
                                                                     p.framesCut());
    return out;
}

std::int64_t largestStep(const std::vector<std::int32_t>& x) {
    std::int64_t m = 0;
    for (std::size_t i = 1; i < x.size(); ++i) m = std::max<std::int64_t>(m, std::llabs(std::int64_t{x[i]} - x[i - 1]));
    return m;
}

// The quiet onset, the quiet ending and the vowel's own soft edges.
constexpr double kQuietEdges = 0.07 + 0.12 + 0.04;
const std::vector<double> kPauses{0.05, 0.3, 1.2, 0.6, 2.5, 0.2, 0.9, 0.45, 1.6};

TEST(PauseShortener, KeepsEveryWordWholeAndShortensOnlyTheLongPauses) {
    struct Case {
        const char* preset;
        Background bg;
        double amplitude;
    };
    const std::vector<Case> cases{
        {"mild", {-999, -999}, 8000},   {"medium", {-999, -999}, 8000}, {"strong", {-999, -999}, 8000},
        {"medium", {-50, -999}, 8000},  {"strong", {-45, -999}, 8000},  {"strong", {-30, -999}, 8000},
        {"mild", {-30, -999}, 8000},    {"strong", {-55, -40}, 8000},   {"medium", {-50, -999}, 60},
        {"strong", {-40, -999}, 200000000},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " noise " + std::to_string(c.bg.noiseDb) + " dB, amplitude " +
                     std::to_string(c.amplitude));
        const Recording r = makeRecording(kPauses, c.amplitude, c.bg, seed++);
        const PauseTrim trim = pauseTrimPreset(c.preset);
        std::int64_t cut = 0;
        const std::vector<std::int32_t> out = shorten(r.samples, 1, trim, &cut);

        // Every word, its quiet consonants and its release included, is in
        // the output bit for bit and in order, with the pause before it.
        std::size_t from = 0;
        for (std::size_t w = 0; w < r.words.size(); ++w) {
            const auto [a, b] = r.words[w];
            const auto at = std::search(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                                        r.samples.begin() + static_cast<std::ptrdiff_t>(a),
                                        r.samples.begin() + static_cast<std::ptrdiff_t>(b));
            ASSERT_NE(at, out.end()) << "word " << w << " lost or altered";
            const std::size_t pos = static_cast<std::size_t>(at - out.begin());
            if (w > 0) {
                // A pause is the whole quiet stretch: the quiet sounds at the
                // words' edges (up to kQuietEdges) count as pause but are kept.
                const double gap = static_cast<double>(pos - from) / kRate;
                const double before = r.pauses[w - 1];
                if (before + kQuietEdges <= trim.maxPause) {
                    EXPECT_EQ(pos - from, static_cast<std::size_t>(before * kRate))
                        << "a short pause before word " << w << " changed";
                } else {
                    EXPECT_GE(gap, std::min(before, trim.maxPause - kQuietEdges)) << "word " << w;
                    EXPECT_LE(gap, std::max(before, trim.maxPause + 0.04)) << "word " << w;
                }
            }
            from = pos + (b - a);
        }
        // The pause running to the end is shortened like the others.
        const double last = static_cast<double>(out.size() - from) / kRate;
        EXPECT_GE(last, std::min(kPauses.back(), trim.maxPause - kQuietEdges));
        EXPECT_LE(last, trim.maxPause + 0.04);
        // The joins are fades: no step larger than the input has.
        EXPECT_LE(largestStep(out), largestStep(r.samples) + 1);
    }
}

// A breathy onset: a quarter second of noise 36 dB under the vowel before
// it, over a floor 60 dB under. Each preset keeps all of it: it is either
// sound to it or within what a shortened pause keeps before the next word.
TEST(PauseShortener, KeepsALongSoftOnsetBeforeTheNextWord) {
    std::mt19937 gen(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double amplitude = 12000.0;
    std::vector<std::int32_t> x;
    auto add = [&](double seconds, double level, bool vowel) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kRate); ++i) {
            const double t = static_cast<double>(x.size()) / kRate;
            const double v = vowel ? std::sin(2 * kPi * 140 * t) + 0.5 * std::sin(2 * kPi * 420 * t) : gauss(gen);
            x.push_back(static_cast<std::int32_t>(std::lround(amplitude * (level * v + 1e-3 * gauss(gen)))));
        }
    };
    std::vector<std::pair<std::size_t, std::size_t>> words;
    for (int w = 0; w < 4; ++w) {
        add(2.0, 0.0, false);
        const std::size_t start = x.size();
        add(0.25, std::pow(10.0, -36.0 / 20.0), false);
        add(0.5, 1.0, true);
        words.emplace_back(start, x.size());
    }
    add(1.0, 0.0, false);
    for (const char* preset : {"mild", "medium", "strong"}) {
        std::int64_t cut = 0;
        const auto out = shorten(x, 1, pauseTrimPreset(preset), &cut);
        EXPECT_GT(cut, 3 * kRate) << preset;  // the pauses after the first, which teaches the levels
        for (const auto& [a, b] : words) {
            EXPECT_NE(std::search(out.begin(), out.end(), x.begin() + static_cast<std::ptrdiff_t>(a),
                                  x.begin() + static_cast<std::ptrdiff_t>(b)),
                      out.end())
                << preset << ": the onset at " << static_cast<double>(a) / kRate << " s was cut";
        }
    }
}

TEST(PauseShortener, JudgesPausesByTheRecordingsOwnLevels) {
    // The same speech in the same noise, 36 dB apart: the same pauses go.
    const PauseTrim trim = pauseTrimPreset("medium");
    std::int64_t loudCut = 0, quietCut = 0;
    shorten(makeRecording(kPauses, 16000, {-40, -999}, 7).samples, 1, trim, &loudCut);
    shorten(makeRecording(kPauses, 250, {-40, -999}, 7).samples, 1, trim, &quietCut);
    EXPECT_GT(loudCut, static_cast<std::int64_t>(3.5 * kRate));
    EXPECT_NEAR(static_cast<double>(loudCut), static_cast<double>(quietCut), 0.02 * kRate);

    // Steady noise with no speech above it is never cut; nor is one tone.
    std::mt19937 gen(3);
    std::normal_distribution<double> gauss(0.0, 300.0);
    std::vector<std::int32_t> noise(10 * kRate);
    for (auto& s : noise) s = static_cast<std::int32_t>(std::lround(gauss(gen)));
    std::int64_t cut = -1;
    EXPECT_EQ(shorten(noise, 1, pauseTrimPreset("strong"), &cut), noise);
    std::vector<std::int32_t> tone(5 * kRate);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int32_t>(5000 * std::sin(0.05 * i));
    EXPECT_EQ(shorten(tone, 1, pauseTrimPreset("strong")), tone);
}

TEST(PauseShortener, JoinsWithoutAClick) {
    // Low, smooth words over a 50 Hz hum: cutting the hum at an arbitrary
    // point would make a step far above anything in the input.
    const Recording r = makeRecording({1.5, 2.2, 0.9, 3.1}, 3000, {-999, -20}, 11, true);
    std::int64_t cut = 0;
    const auto out = shorten(r.samples, 1, pauseTrimPreset("strong"), &cut);
    ASSERT_GT(cut, 5 * kRate);
    const std::int64_t inStep = largestStep(r.samples);
    EXPECT_LE(largestStep(out), inStep + 1);
    // The measure would see a hard cut: half a hum period apart is a jump of
    // twice its amplitude.
    const std::int64_t hardCut = std::llabs(std::int64_t{r.samples[r.words[0].second + kRate / 4]} -
                                            r.samples[r.words[0].second + kRate / 4 + kRate / 100]);
    EXPECT_GT(hardCut, 3 * inStep);
}

TEST(PauseShortener, GivesTheSameOutputInAnyChunking) {
    std::mt19937 gen(5);
    for (std::uint16_t channels : {1, 2, 5}) {
        const Recording r = makeRecording(kPauses, 9000, {-48, -999}, channels);
        std::vector<std::int32_t> in;
        for (std::size_t i = 0; i < r.samples.size(); ++i) {
            for (std::uint16_t c = 0; c < channels; ++c) in.push_back(r.samples[i] / (c + 1) + c);
        }
        const PauseTrim trim{0.4, 40};
        const auto whole = shorten(in, channels, trim);
        ASSERT_LT(whole.size(), in.size());
        for (int round = 0; round < 4; ++round) {
            PauseShortener p(kRate, channels, trim);
            std::vector<std::int32_t> out;
            std::size_t pos = 0;
            while (pos < in.size()) {
                const std::size_t maxFrames = std::vector<std::size_t>{1, 3, 220, 221, 4096, 50000}[gen() % 6];
                const std::size_t frames = std::min((in.size() - pos) / channels, 1 + gen() % maxFrames);
                p.write(std::span(in).subspan(pos, frames * channels), out);
                pos += frames * channels;
                EXPECT_LE(p.framesHeld(), static_cast<std::size_t>(0.4 * kRate) + 4 * kRate / 100);
            }
            p.finish(out);
            EXPECT_EQ(out, whole) << channels << " channels, round " << round;
            // After reset the same stage gives the same again.
            p.reset();
            out.clear();
            p.write(in, out);
            p.finish(out);
            EXPECT_EQ(out, whole);
        }
    }
}

TEST(PauseShortener, MakesOneDecisionForAllChannels) {
    const Recording r = makeRecording(kPauses, 8000, {-50, -999}, 21);
    const PauseTrim trim = pauseTrimPreset("medium");
    const auto mono = shorten(r.samples, 1, trim);
    // Speech in one of six channels, the others silent: the cuts are the mono cuts.
    std::vector<std::int32_t> six(r.samples.size() * 6, 0);
    for (std::size_t i = 0; i < r.samples.size(); ++i) six[i * 6 + 3] = r.samples[i];
    const auto out6 = shorten(six, 6, trim);
    ASSERT_EQ(out6.size(), mono.size() * 6);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        ASSERT_EQ(out6[i * 6 + 3], mono[i]) << i;
        for (int c : {0, 1, 2, 4, 5}) ASSERT_EQ(out6[i * 6 + c], 0) << i;
    }
    // Opposite channels stay opposite through every cut and fade.
    std::vector<std::int32_t> stereo;
    for (std::int32_t s : r.samples) {
        stereo.push_back(s);
        stereo.push_back(-s);
    }
    const auto out2 = shorten(stereo, 2, trim);
    ASSERT_LT(out2.size(), stereo.size());
    for (std::size_t i = 0; i < out2.size(); i += 2) ASSERT_EQ(out2[i], -out2[i + 1]) << i;
}

TEST(PauseShortener, RefusesWhatItCannotDo) {
    struct Case {
        PauseTrim trim;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    const std::vector<Case> refused{
        {{0.2, 35}, kRate, 1},        {{-1, 35}, kRate, 1}, {{std::nan(""), 35}, kRate, 1},
        {{INFINITY, 35}, kRate, 1},   {{601, 35}, kRate, 1}, {{0.5, 0}, kRate, 1},
        {{0.5, 61}, kRate, 1},        {{0.5, 35}, 249, 1},   {{0.5, 35}, kRate, 0},
    };
    for (const Case& c : refused) {
        EXPECT_THROW(PauseShortener(c.rate, c.channels, c.trim), std::invalid_argument)
            << c.trim.maxPause << " " << c.trim.threshold << " " << c.rate << " " << c.channels;
    }
    EXPECT_THROW(pauseTrimPreset("extreme"), std::invalid_argument);
    PauseShortener p(kRate, 2, pauseTrimPreset("mild"));
    std::vector<std::int32_t> out;
    const std::vector<std::int32_t> odd(3, 1);
    EXPECT_THROW(p.write(odd, out), std::invalid_argument);
    EXPECT_TRUE(out.empty());
    // The lowest rate, the most channels and the shortest limit work.
    PauseShortener low(250, 8, {pelora::kMinMaxPause, 1});
    const std::vector<std::int32_t> frames(250 * 8 * 3, 7);
    low.write(frames, out);
    low.finish(out);
    EXPECT_EQ(out, frames);
}

}  // namespace
