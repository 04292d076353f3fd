#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "leveller.hpp"
#include "pause_shortener.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"
#include "support.hpp"

using PeloraDotNet::FastConvertor;
using pelora::Levelling;
using pelora::PauseTrim;
using pelora::SpeedStream;

namespace {

// Speech-like sound with long stretches of near silence between.
std::vector<std::int32_t> speechWithPauses(std::uint32_t seed, double scale = 1.0) {
    std::vector<std::int32_t> v;
    std::mt19937 gen(seed);
    for (int part = 0; part < 5; ++part) {
        const auto s = reference::speechLike(22050 + gen() % 22050, seed + part, 22050.0, scale);
        v.insert(v.end(), s.begin(), s.end());
        const std::size_t pause = 11025 + gen() % 44100;
        for (std::size_t i = 0; i < pause; ++i) v.push_back(static_cast<std::int32_t>(gen() % 7) - 3);
    }
    return v;
}

// Two different channels: the second is the first, softer, a little later, with its own noise.
std::vector<std::int32_t> stereoWithPauses(std::uint32_t seed) {
    const auto left = speechWithPauses(seed);
    std::vector<std::int32_t> right(left.size());
    std::mt19937 gen(seed + 100);
    for (std::size_t i = 0; i < right.size(); ++i) {
        right[i] = (i >= 7 ? left[i - 7] / 2 : 0) + static_cast<std::int32_t>(gen() % 5) - 2;
    }
    return support::interleave(std::vector{left, right});
}

// Random write and read sizes, from a seed.
template <class T>
std::vector<T> runRandomly(SpeedStream& stream, const std::vector<T>& input, std::uint32_t seed) {
    std::mt19937 gen(seed);
    return support::runStream<T>(
        stream, std::span<const T>(input), [&] { return gen() % 9000; }, [&] { return 1 + gen() % 5000; },
        [&] { return gen() % 3 == 0 ? std::size_t{1} : support::kUntilEmpty; });
}

std::vector<std::int32_t> plainStream(const std::vector<std::int32_t>& in, double ratio, std::uint16_t channels) {
    SpeedStream stream(22050, 2, ratio, channels);
    return support::runStream<std::int32_t>(stream, in, 4096);
}

TEST(ListeningStream, OffIsExactlyTheBlockCall) {
    const auto bytes = support::encode(speechWithPauses(1));
    for (double ratio : {0.7, 1.5, 2.5}) {
        SpeedStream stream(22050, 2, ratio);
        stream.setPauseTrim(pelora::pauseTrimPreset("strong"));
        stream.setLevelling(Levelling{-16.0});
        stream.setPauseTrim(std::nullopt);  // chosen, then turned off again
        stream.setLevelling(std::nullopt);
        EXPECT_EQ(runRandomly<std::uint8_t>(stream, bytes, 5), FastConvertor().GetConverted(bytes, ratio)) << ratio;
        EXPECT_EQ(stream.framesTrimmed(), 0);
    }
}

// The stream's output is the plain speed change of the input shortened for
// the ratio it is heard at, for every channel count (one cut for all
// channels, never inside a frame), and at ratio 1 it is the shortened input
// itself.
TEST(ListeningStream, ShortensPausesBeforeTheSpeedChange) {
    const auto trim = pelora::pauseTrimPreset("medium");
    const auto mono = speechWithPauses(2);
    const auto stereo = stereoWithPauses(3);
    struct Case {
        const std::vector<std::int32_t>& input;
        std::uint16_t channels;
        double ratio;
    };
    for (const Case& c : {Case{mono, 1, 1.5}, Case{mono, 1, 1.0}, Case{stereo, 2, 1.5}, Case{stereo, 2, 1.0}}) {
        pelora::detail::PauseShortener stage(22050, c.channels, trim, c.ratio);
        std::vector<std::int32_t> shortened;
        stage.write(c.input, shortened);
        stage.finish(shortened);
        ASSERT_LT(shortened.size() + 22050u * c.channels, c.input.size());
        SpeedStream stream(22050, 2, c.ratio, c.channels);
        stream.setPauseTrim(trim);
        const auto got = runRandomly<std::int32_t>(stream, c.input, 6);
        if (c.ratio == 1.0) {
            EXPECT_EQ(got, shortened) << c.channels;
        } else {
            EXPECT_EQ(got, plainStream(shortened, c.ratio, c.channels)) << c.channels;
        }
        EXPECT_EQ(stream.framesTrimmed(), stage.framesCut());
        // The limit follows a ratio set after the stage was chosen.
        SpeedStream late(22050, 2, 1.0, c.channels);
        late.setPauseTrim(trim);
        late.setRatio(c.ratio);
        EXPECT_EQ(runRandomly<std::int32_t>(late, c.input, 6), got) << c.channels << " at " << c.ratio;
    }
}

TEST(ListeningStream, BothStagesGiveTheSameOutputInAnyChunking) {
    const auto mono = speechWithPauses(3);
    const auto stereo = stereoWithPauses(4);
    for (const auto* input : {&mono, &stereo}) {
        const std::uint16_t channels = input == &mono ? 1 : 2;
        auto make = [&] {
            SpeedStream stream(22050, 2, 1.7, channels);
            stream.setPauseTrim(PauseTrim{0.4, 40});
            stream.setLevelling(Levelling{-18.0});
            return stream;
        };
        SpeedStream whole = make();
        const auto expected = support::runStream<std::int32_t>(whole, *input, input->size());
        const auto bytes = support::encode(*input);
        for (std::uint32_t seed = 0; seed < 3; ++seed) {
            SpeedStream stream = make();
            EXPECT_EQ(support::decode(runRandomly<std::uint8_t>(stream, bytes, seed)), expected) << seed;
        }
    }
}

// After reset() both stages start afresh with the same choices: the output is
// a new stream's, bit for bit.
TEST(ListeningStream, ResetStartsTheStagesAfresh) {
    const auto first = stereoWithPauses(7), second = stereoWithPauses(8);
    auto make = [] {
        SpeedStream stream(22050, 2, 1.3, 2);
        stream.setPauseTrim(PauseTrim{0.3, 45});
        stream.setLevelling(Levelling{-14.0});
        return stream;
    };
    SpeedStream fresh = make();
    const auto expected = support::runStream<std::int32_t>(fresh, second, 3000);
    SpeedStream used = make();
    used.writeSamples(std::span(first).first(first.size() / 2));  // mid-way, in a pause or a word
    std::vector<std::int32_t> room(1000);
    used.readSamples(room);
    used.reset();
    EXPECT_EQ(used.framesTrimmed(), 0);
    EXPECT_EQ(support::runStream<std::int32_t>(used, second, 3000), expected);
    EXPECT_EQ(used.framesTrimmed(), fresh.framesTrimmed());
    used.reset();  // and after finish()
    EXPECT_NO_THROW(used.setLevelling(std::nullopt));  // chosen again, as for a new stream
}

// The levelling gain sits before the bounded output queue: a write of a long
// input without reads leaves no more output waiting than without it.
TEST(ListeningStream, LevellingKeepsTheOutputBounded) {
    const auto input = speechWithPauses(9);
    for (const std::uint16_t channels : {1, 2}) {
        SpeedStream stream(22050, 2, 0.25, channels);
        stream.setLevelling(Levelling{-16.0});
        const std::size_t bound = (16384 + stream.latency() + 2 * 220) * channels;
        stream.writeSamples(support::interleave(std::vector(channels, input)));
        EXPECT_GT(stream.availableSamples(), 0u);
        EXPECT_LE(stream.availableSamples(), bound);
        stream.finish();
        std::vector<std::int32_t> room(4096 * channels);
        std::size_t total = 0;
        while (!stream.done()) {
            total += stream.readSamples(room);
            ASSERT_LE(stream.availableSamples(), bound);
        }
        EXPECT_EQ(total, plainStream(support::interleave(std::vector(channels, input)), 0.25, channels).size());
    }
}

// Floats are carried at kFloatScale, 16-bit samples at 2^15: the same sound
// both ways is measured as equally loud and gets the same gain.
TEST(ListeningStream, LevellingMeasuresFloatsAtTheirOwnScale) {
    const auto quiet = speechWithPauses(10, 0.05);  // about -30 dB
    std::vector<float> floats(quiet.size());
    for (std::size_t i = 0; i < quiet.size(); ++i) floats[i] = static_cast<float>(quiet[i] / 32768.0);
    SpeedStream viaSamples(22050, 2, 1.5);
    viaSamples.setLevelling(Levelling{-20.0});
    const auto samples = support::runStream<std::int32_t>(viaSamples, quiet, 5000);
    SpeedStream viaFloats(22050, 2, 1.5);
    viaFloats.setLevelling(Levelling{-20.0});
    const auto levelled = support::runStream<float>(viaFloats, floats, 5000);
    ASSERT_EQ(levelled.size(), samples.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        worst = std::max(worst, std::abs(levelled[i] * 32768.0 - samples[i]));
    }
    // The crossfades round at their own scale (a unit apart at most), which
    // the gain of about +10 dB multiplies; a wrong scale would be 48 dB off.
    EXPECT_LT(worst, 8.0);
    // And it was raised, not left as it came.
    const auto plain = plainStream(quiet, 1.5, 1);
    double before = 0.0, after = 0.0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        before += static_cast<double>(plain[i]) * plain[i];
        after += static_cast<double>(samples[i]) * samples[i];
    }
    EXPECT_GT(10.0 * std::log10(after / before), 6.0);
}

// A refused choice leaves the one made before it in place: the output is
// that of a stream that never saw the refused calls.
TEST(ListeningStream, ARefusedChoiceKeepsTheOneBefore) {
    const auto input = speechWithPauses(11, 0.05);
    auto run = [&](bool refusedCalls) {
        SpeedStream stream(22050, 2, 1.5);
        stream.setPauseTrim(pelora::pauseTrimPreset("medium"));
        stream.setLevelling(Levelling{-20.0});
        if (refusedCalls) {
            EXPECT_THROW(stream.setPauseTrim(PauseTrim{0.1, 35}), std::invalid_argument);
            EXPECT_THROW(stream.setLevelling(Levelling{3.0}), std::invalid_argument);
        }
        const auto out = support::runStream<std::int32_t>(stream, input, 5000);
        return std::pair(out, stream.framesTrimmed());
    };
    const auto expected = run(false);
    ASSERT_GT(expected.second, 0);
    EXPECT_EQ(run(true), expected);
}

TEST(ListeningStream, StagesAreChosenBeforeTheFirstWrite) {
    SpeedStream stream(22050, 2, 1.5, 2);
    EXPECT_THROW(stream.setPauseTrim(PauseTrim{0.1, 35}), std::invalid_argument);
    EXPECT_THROW(stream.setPauseTrim(PauseTrim{0.5, 61}), std::invalid_argument);
    EXPECT_THROW(stream.setLevelling(Levelling{3.0}), std::invalid_argument);
    EXPECT_THROW(stream.setLevelling(Levelling{std::nan("")}), std::invalid_argument);
    const std::vector<float> some(100, 0.0f);
    stream.writeFloats(some);
    EXPECT_THROW(stream.setPauseTrim(pelora::pauseTrimPreset("mild")), std::logic_error);
    EXPECT_THROW(stream.setLevelling(Levelling{}), std::logic_error);
    SpeedStream moved = std::move(stream);
    EXPECT_THROW(stream.setPauseTrim(std::nullopt), std::logic_error);  // NOLINT: use after move is the point
}

}  // namespace
