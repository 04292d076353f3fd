/*
 * Checks SpeedStream, which changes the speed of audio written and read piece by piece, against
 * the block calls that convert a whole buffer at once and against its own mono output. Input goes
 * in as bytes, samples or floats, output is drained in between, finish() releases the rest and
 * reset() starts again. Where an exact answer exists the outputs must be identical; for ratio
 * changes and differing channels the tests compute bounds on length, step size or distance between
 * channels. Signals are generated from fixed seeds, partly by reference.hpp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "pelora/engine.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/limits.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"
#include "support.hpp"

using PeloraDotNet::FastConvertor;
using pelora::SpeedStream;

namespace {

// Both ends are inclusive, so the default limit covers the whole 16-bit range. The distribution's
// sequence is left to the standard library, so a test should not hard-code results from these
// values.
std::vector<std::int32_t> noise(std::size_t n, std::uint32_t seed, std::int32_t limit = 32767) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::int32_t> v(-limit - 1, limit);
    std::vector<std::int32_t> out(n);
    for (auto& s : out) s = v(gen);
    return out;
}

// Writes in random chunks (from single values to large runs) and reads in
// random sizes at random moments.
template <class T>
std::vector<T> streamInChunks(SpeedStream& stream, const std::vector<T>& input, std::mt19937& gen) {
    // The upper size is itself drawn from five, so single values and runs of up to 100000 both
    // turn up often. Sizes count values and not frames, so with several channels a write may end
    // inside a frame. A read follows about one write in three, letting output pile up in between.
    return support::runStream<T>(
        stream, input,
        [&] { return 1 + gen() % std::vector<std::size_t>{1, 7, 300, 5000, 100000}[gen() % 5]; },
        [&] { return 1 + gen() % 5000; }, [&] { return gen() % 3 == 0 ? 1 : 0; });
}

// A stream at one ratio over all of `samples`, read as samples.
std::vector<std::int32_t> viaStream(const std::vector<std::int32_t>& samples, double ratio, std::uint16_t channels = 1,
                                    std::uint32_t rate = 22050, std::size_t chunk = 1000) {
    // A width of 4 bytes takes the full range of a 32-bit sample. The chunk is given in frames, so
    // multiplying by the channels keeps writes on frame boundaries.
    SpeedStream stream(rate, 4, ratio, channels);
    return support::runStream<std::int32_t>(stream, samples, chunk * channels);
}

TEST(SpeedStream, EqualsTheBlockCallForEveryChunking) {
    const FastConvertor block;
    const std::vector<double> ratios{0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    std::mt19937 gen(2026);
    // The seed modulo 3 picks the signal and modulo 4 the stray byte, so seeds 3, 7 and 11 try
    // that byte with speech, tone and noise in turn. Lengths start at 1, so an input may be
    // shorter than the 734-sample frame the stream works on.
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        const std::size_t n = 1 + gen() % 40000;
        std::vector<std::int32_t> samples;
        switch (seed % 3) {
            case 0: samples = reference::speechLike(n, seed); break;
            case 1: samples = reference::tone(n); break;
            default: samples = noise(n, seed); break;
        }
        auto bytes = support::encode(samples);
        if (seed % 4 == 3) bytes.push_back(0x33);  // a trailing partial sample
        for (const double ratio : ratios) {
            SpeedStream stream(22050, 2, ratio);
            ASSERT_EQ(streamInChunks(stream, bytes, gen), block.GetConverted(bytes, ratio))
                << "seed " << seed << ", ratio " << ratio << ", " << bytes.size() << " bytes";
        }
    }
}

TEST(SpeedStream, EqualsTheDriverForOtherWidthsAndRates) {
    std::mt19937 gen(5);
    for (const std::uint16_t width : {1, 3, 4}) {
        for (const std::uint32_t rate : {8000u, 48000u}) {
            // The seed mixes width and rate so that the six combinations get different signals.
            const auto bytes = support::encode(reference::speechLike(30000, width * 7 + rate, rate), width);
            for (const double ratio : {0.5, 0.8, 1.25, 2.0}) {
                // The format helper takes bits where the stream takes bytes, hence 8 * width. The
                // result must be 1 before the bytes mean anything.
                const auto block = support::blockCall(bytes, ratio, support::format(static_cast<std::uint16_t>(8 * width), rate));
                ASSERT_EQ(block.result, 1);
                SpeedStream stream(rate, width, ratio);
                EXPECT_EQ(streamInChunks(stream, bytes, gen), block.bytes) << width << " " << rate << " " << ratio;
            }
        }
    }
}

TEST(SpeedStream, SamplesAndFloatsInterfacesMatchBytes) {
    const auto samples = reference::speechLike(20000, 9);
    // The expected samples come from the byte path, so this compares two interfaces and not just
    // two chunkings.
    const auto expected = support::decode(FastConvertor().GetConverted(support::encode(samples), 1.7));
    SpeedStream stream(22050, 2, 1.7);
    std::mt19937 gen(1);
    EXPECT_EQ(streamInChunks(stream, samples, gen), expected);

    // Floats at 2^23 are the same samples at a larger scale: 16-bit values * 256.
    std::vector<float> floats;
    // Dividing by 32768 is exact in a float: 16384 becomes 0.5, and at the float scale 0.5 is
    // 4194304 = 16384 * 256, the value the scaled-up stream gets.
    for (const std::int32_t v : samples) floats.push_back(static_cast<float>(v) / 32768.0f);
    SpeedStream floatStream(22050, 4, 1.7);
    const auto got = streamInChunks(floatStream, floats, gen);
    std::vector<std::int32_t> scaledUp;
    for (const std::int32_t v : samples) scaledUp.push_back(v * 256);
    SpeedStream sampleStream(22050, 4, 1.7);
    const auto wide = streamInChunks(sampleStream, scaledUp, gen);
    // The size check must stop the test, since the loop indexes both vectors.
    ASSERT_EQ(got.size(), wide.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Exact equality is fair here, because 16-bit values times 256 stay within 2^23, and a
        // float holds integers up to 2^24 exactly.
        ASSERT_EQ(got[i], static_cast<float>(wide[i] / pelora::kFloatScale)) << i;
    }
}

TEST(SpeedStream, FloatsKeepTheirHeadroomAndRefuseNonNumbers) {
    // Peaks of 1.65 and beyond full scale pass a pass-through and a conversion unclipped.
    std::vector<float> loud;
    for (const std::int32_t v : reference::speechLike(30000, 4)) loud.push_back(static_cast<float>(v) / 32768.0f * 1.65f);
    // At the float scale of 2^23, 250 is 2097152000, just under the 2147483647 that a 32-bit
    // sample can hold.
    loud[1000] = 250.0f;
    loud[1001] = -250.0f;
    for (const double ratio : {1.0, 1.5, 0.7}) {
        SpeedStream stream(22050, 4, ratio);
        const auto out = support::runStream<float>(stream, loud, 777);
        const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        EXPECT_GT(*hi, 1.5f) << ratio;
        EXPECT_LT(*lo, -1.0f) << ratio;
        if (ratio == 1.0) {
            ASSERT_EQ(out.size(), loud.size());
            // Samples are steps of 2^-23, so rounding to the nearest one moves a value by at most
            // half a step, 2^-24.
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], loud[i], 0x1p-24) << i;
        }
    }

    // A NaN or an infinity refuses the whole write; the stream goes on as if it never came.
    const std::vector<float> clean(loud.begin(), loud.begin() + 5000);
    // Both streams get the same clean input at the end; one of them has refused three spoiled
    // writes before that.
    SpeedStream untouched(22050, 4, 1.5), stream(22050, 4, 1.5);
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        std::vector<float> spoiled = clean;
        // The bad value sits deep inside the write, so a stream that took samples as it checked
        // them would already have kept 4321 good ones and its later output would differ.
        spoiled[4321] = bad;
        EXPECT_THROW(stream.writeFloats(spoiled), std::invalid_argument);
    }
    const std::vector<float> a = support::runStream<float>(untouched, clean, 5000);
    const std::vector<float> b = support::runStream<float>(stream, clean, 5000);
    EXPECT_EQ(a, b);
}

TEST(SpeedStream, BytesOfANarrowStreamHoldLoudFloatsAtTheWidthsLimits) {
    // 4 x full scale of 16 bits at the float scale is far beyond 8 to 24 bits,
    // whose bytes must not keep its low bits (a wrap turns loud speech into noise).
    std::vector<float> loud;
    for (const std::int32_t v : reference::speechLike(20000, 2)) loud.push_back(static_cast<float>(v) / 32768.0f * 4);
    for (const int width : {1, 2, 3}) {
        const auto w = static_cast<std::uint16_t>(width);
        // Two streams are needed because reading consumes the output; both get identical input,
        // one to be read as bytes and the other as samples.
        SpeedStream asBytes(22050, w, 1.5), asSamples(22050, w, 1.5);
        for (SpeedStream* stream : {&asBytes, &asSamples}) {
            stream->writeFloats(loud);
            stream->finish();
        }
        std::vector<std::uint8_t> bytes(loud.size() * 4);
        // One read is enough: 20000 samples at ratio 1.5 give about 13300, and the room is far
        // larger. The done() check below confirms that nothing stayed behind.
        bytes.resize(asBytes.readBytes(bytes));
        std::vector<std::int32_t> samples(loud.size() * 4);
        samples.resize(asSamples.readSamples(samples));
        ASSERT_TRUE(asBytes.done() && asSamples.done());
        // The limit is 32767 for one and two bytes and 8388607 for three. Samples read from a
        // narrow stream may lie beyond it, so the test clamps them before encoding: 40000 at two
        // bytes must come out as 32767, not as the wrapped -25536.
        const std::int32_t most = width == 1 ? 32767 : (1 << (8 * width - 1)) - 1;  // 8 bits at 16-bit scale
        for (std::int32_t& v : samples) v = std::clamp(v, -most - 1, most);
        EXPECT_EQ(bytes, support::encode(samples, width)) << width;
    }
}

TEST(SpeedStream, RatioChangeTakesEffectFromTheNextCycle) {
    const auto samples = reference::speechLike(22050 * 6, 3);
    const auto bytes = support::encode(samples);
    // Half of 264600 bytes is 132300, an even number, so the first part ends on a whole sample.
    const std::size_t half = bytes.size() / 2;
    const auto oldOnly = FastConvertor().GetConverted(bytes, 2.0);

    SpeedStream stream(22050, 2, 2.0);
    stream.writeBytes(std::span(bytes).first(half));
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> room(4096);
    while (const std::size_t n = stream.readBytes(room)) before.insert(before.end(), room.begin(), room.begin() + n);
    // The drained output must not be empty, or the prefix comparison below would pass without
    // checking anything.
    ASSERT_GT(before.size(), 0u);
    // Output from before the change must be what a conversion at the old ratio alone begins with.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), oldOnly.begin()));

    stream.setRatio(0.5);
    EXPECT_EQ(stream.ratio(), 0.5);
    // This run writes the second half, finishes the stream and collects what is left, so its
    // output includes input that was still pending at the change.
    std::vector<std::uint8_t> after = support::runStream<std::uint8_t>(stream, std::span(bytes).subspan(half), 4096);
    const double total = static_cast<double>(before.size() + after.size()) / 2;
    // The new ratio applies from the cycle after the change: somewhere within
    // the frame and the read still pending at that moment.
    const double inputHalf = static_cast<double>(half) / 2;
    const double n = static_cast<double>(samples.size());
    const double frame = 734, period = 367;
    // The output is the input divided by the ratio. With 66150 samples on each side, switching
    // exactly at the half gives 33075 + 132300, and less one period the floor is 165008. If two
    // frames of old input are still converted at the new ratio, the total can reach 32341 + 135236
    // + 367 = 167944.
    const double lowest = 0.5 * inputHalf + 2.0 * (n - inputHalf) - period;
    const double highest = 0.5 * (inputHalf - 2 * frame) + 2.0 * (n - inputHalf + 2 * frame) + period;
    EXPECT_GE(total, lowest);
    EXPECT_LE(total, highest);
}

// A voice of a few harmonics with a drifting pitch: smooth enough that a
// sample dropped or repeated outside a crossfade shows as a step.
std::vector<std::int32_t> voice(std::size_t n, double rate = 22050.0) {
    // The pitch moves between 80 and 180 Hz, inside the 60 to 250 Hz that the stream's period
    // limits stand for.
    std::vector<std::int32_t> v(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += (130.0 + 50.0 * std::sin(2.0 * std::numbers::pi * 0.9 * t)) / rate;
        double s = 0.0;
        for (int k = 1; k <= 3; ++k) s += std::sin(2.0 * std::numbers::pi * k * phase) / k;
        // Three harmonics add up to at most 1 + 1/2 + 1/3, and the envelope lies between 0.2 and
        // 1, so no sample exceeds 16500.
        v[i] = static_cast<std::int32_t>(std::lround(9000.0 * s * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 2.3 * t))));
    }
    return v;
}

// Neighbours in one channel are `channels` entries apart, and the first sample of a channel has
// none before it. Widening to 64 bits before the subtraction keeps a difference of two extreme
// samples from overflowing. Fewer than two frames give 0.
std::int64_t largestStep(const std::vector<std::int32_t>& s, std::size_t channels, std::size_t c) {
    std::int64_t largest = 0;
    for (std::size_t i = c + channels; i < s.size(); i += channels) {
        largest = std::max<std::int64_t>(largest, std::abs(std::int64_t{s[i]} - s[i - channels]));
    }
    return largest;
}

TEST(SpeedStream, RatioChangesEveryFewMillisecondsNeverClick) {
    const std::uint32_t rate = 22050;
    const std::int32_t pitmin = rate / 250, frame = 2 * (rate / 60);
    const auto mono = voice(rate * 4);
    // 18000 is a round bound above the voice's true maximum of 16500.
    const std::int64_t peak = 9000 * 2;
    const std::vector<double> schedule{1.5, 1.0, 0.8, 1.0 + 1e-9, 2.0, 1.0, 0.5, 1.25, 1.0};
    for (const std::uint16_t channels : {1, 2}) {
        std::vector<std::int32_t> input;
        for (const std::int32_t v : mono) {
            input.push_back(v);
            // The second channel is half as loud and inverted, so the two average to about a
            // quarter of the voice: the pitch survives, but the channels are not copies of each
            // other.
            if (channels == 2) input.push_back(-v / 2);
        }
        SpeedStream stream(rate, 2, schedule[0], channels);
        std::vector<std::int32_t> out;
        std::vector<std::int32_t> room(997 * channels);
        // A step is 110 frames, while the stream works on 734 at a time, so several ratio changes
        // can fall within one cycle.
        const std::size_t step = rate / 200 * channels;  // 5 ms
        std::size_t change = 0;
        // After 1.5 s, a second at ratio 1 only: the audio must pass verbatim.
        const std::size_t unityFrom = rate * 3 / 2, unityTo = rate * 5 / 2;
        for (std::size_t pos = 0; pos < input.size(); pos += step) {
            const std::size_t at = pos / channels;
            // The schedule index advances only when a schedule entry is used, so the second at
            // ratio 1 pauses the list and it then resumes where it left off.
            stream.setRatio(at >= unityFrom && at < unityTo ? 1.0 : schedule[change++ % schedule.size()]);
            stream.writeSamples(std::span(input).subspan(pos, std::min(step, input.size() - pos)));
            while (const std::size_t n = stream.readSamples(room)) out.insert(out.end(), room.begin(), room.begin() + n);
        }
        stream.finish();
        while (const std::size_t n = stream.readSamples(room)) out.insert(out.end(), room.begin(), room.begin() + n);
        ASSERT_TRUE(stream.done());
        ASSERT_EQ(out.size() % channels, 0u);

        // Length: within what the slowest and the fastest ratio give.
        const double frames = static_cast<double>(out.size() / channels), n = static_cast<double>(mono.size());
        // For 88200 input frames this allows 43366 to 177134 output frames, one frame length of
        // slack at either end.
        EXPECT_GE(frames, n / 2.0 - frame);
        EXPECT_LE(frames, n / 0.5 + frame);
        // Clicks: a crossfade over a period of p samples adds at most
        // 2 * peak / p (+1 for its truncation) to the input's largest step.
        for (std::size_t c = 0; c < channels; ++c) {
            // The shortest period, 88 samples, has the steepest crossfade, so it sets the bound: 2
            // * 18000 / 88 = 409, plus 2 for rounding.
            const std::int64_t bound = largestStep(input, channels, c) + 2 * peak / pitmin + 2;
            EXPECT_LE(largestStep(out, channels, c), bound) << channels << " channels, channel " << c;
        }
        // The stretch at ratio 1 comes out verbatim.
        const auto first = support::channel(out, channels, 0);
        // The first two frame lengths after the switch are skipped, as input already pending may
        // still be converted at the earlier ratio. The 11025 samples compared, from 34543 to
        // 45568, end well before the stretch does at 55125.
        const std::size_t from = unityFrom + 2 * frame, length = rate / 2;
        // The earlier ratio changes make the position in the output unpredictable, so the passage
        // is searched for; reaching the end would mean it is not there.
        EXPECT_NE(std::search(first.begin(), first.end(), mono.begin() + from, mono.begin() + from + length), first.end());
    }
}

TEST(SpeedStream, RatioOneAndRatiosNearItPassThrough) {
    const auto samples = reference::speechLike(30000, 12);
    // The loop in reference::convert would divide by zero at ratio 1 and would splice in its first
    // cycle at a ratio just beside it. The stream must do neither and must copy the input
    // unchanged.
    for (const double ratio : {1.0, 1.0 + 1e-9, 1.0 - 1e-9, std::nextafter(1.0, 0.0)}) {
        EXPECT_EQ(viaStream(samples, ratio), samples) << ratio;
        // Noise in the second channel has no period to hide a splice, so a single shifted or
        // blended sample would show.
        const auto stereo = support::interleave<std::int32_t>({samples, noise(samples.size(), 3)});
        EXPECT_EQ(viaStream(stereo, ratio, 2), stereo) << ratio;
    }
    // Back and forth: from 2 to 1 and back again gives a valid stream.
    SpeedStream stream(22050, 2, 2.0);
    stream.setRatio(1.0);
    EXPECT_EQ(stream.ratio(), 1.0);
    stream.setRatio(2.0);
}

TEST(SpeedStream, EqualChannelsGiveCopiesOfTheMonoOutput) {
    const auto mono = reference::speechLike(25000, 31);
    for (const double ratio : {0.5, 0.8, 1.25, 2.0, 3.0}) {
        // Equal channels average to the mono signal itself, so the same periods must be found and
        // the splices must fall on the same frames.
        const auto expected = viaStream(mono, ratio);
        for (std::uint16_t channels = 2; channels <= pelora::kMaxChannels; ++channels) {
            const auto out = viaStream(support::interleave(std::vector(channels, mono)), ratio, channels, 22050, 777);
            ASSERT_EQ(out.size(), expected.size() * channels) << channels << " channels at " << ratio;
            for (std::size_t c = 0; c < channels; ++c) {
                ASSERT_EQ(support::channel(out, channels, c), expected) << channels << " channels at " << ratio;
            }
        }
    }
}

TEST(SpeedStream, DifferentChannelsStayAligned) {
    // Quiet, different content in every channel, and loud clicks at the same
    // instants in all. Splices at the same frames in every channel leave the
    // channels as far apart as their quiet parts, at most 2 * quiet plus the
    // crossfade's truncations, wherever the clicks land.
    const std::size_t n = 40000;
    // Clicks of 2^24 dwarf the quiet content. If one channel were spliced at another frame, its
    // click would stand beside a quiet sample and the distance would jump from about 8000 to
    // millions.
    const std::int32_t click = 1 << 24, quiet = 4000;
    for (const std::uint16_t channels : {2, 3, 6}) {
        std::vector<std::vector<std::int32_t>> planes;
        for (std::uint16_t c = 0; c < channels; ++c) {
            planes.push_back(c % 2 ? noise(n, c, quiet)
                                   : reference::speechLike(n, c, 22050.0, quiet / 32768.0, quiet));
            // Twelve clicks fit, from frame 1500 to 38141, at the same frames in each channel.
            for (std::size_t at = 1500; at < n; at += 3331) planes.back()[at] = click;
        }
        for (const double ratio : {0.5, 0.8, 1.25, 2.0}) {
            const auto out = viaStream(support::interleave(planes), ratio, channels, 22050, 4096);
            ASSERT_EQ(out.size() % channels, 0u);
            std::int64_t apart = 0;
            std::size_t clicks = 0;
            for (std::size_t i = 0; i < out.size(); i += channels) {
                // A crossfade may weaken a click, so a sixteenth of its height still counts. A
                // speed-up drops input, so the test asks for 8 and not for all 12; without this
                // check, losing the clicks would make the distance test pass easily.
                if (std::abs(out[i]) > click / 16) ++clicks;
                for (std::uint16_t c = 1; c < channels; ++c) {
                    apart = std::max<std::int64_t>(apart, std::abs(std::int64_t{out[i + c]} - out[i]));
                }
            }
            EXPECT_GE(clicks, 8u) << ratio;
            EXPECT_LE(apart, 2 * quiet + 8) << channels << " channels at " << ratio;
        }
    }
}

TEST(SpeedStream, SeveralChannelsGiveTheSameOutputInAnyChunking) {
    // Writes may end inside a frame, and the engine reads a write in place
    // until it stops: what it leaves, and what straddles two writes, must be
    // taken in order whatever the cut.
    std::mt19937 gen(41);
    for (const std::uint16_t channels : {2, 3}) {
        std::vector<std::vector<std::int32_t>> planes;
        for (std::uint16_t c = 0; c < channels; ++c) planes.push_back(reference::speechLike(30000, 50 + c));
        const auto input = support::interleave(planes);
        for (const double ratio : {0.5, 1.25, 3.0}) {
            // The expected output comes from a stream that gets the whole input in a single write,
            // so the cuts are what differs between the two.
            SpeedStream whole(22050, 2, ratio, channels);
            const auto expected = support::runStream<std::int32_t>(whole, input, input.size());
            for (int trial = 0; trial < 3; ++trial) {
                SpeedStream stream(22050, 2, ratio, channels);
                ASSERT_EQ(streamInChunks(stream, input, gen), expected) << channels << " channels at " << ratio;
            }
        }
    }
}

TEST(SpeedStream, PeriodsAreFoundOnTheFlooredMeanOfTheChannels) {
    // N channels whose sum is N * z + e, 0 <= e < N, have the floored mean z:
    // they are spliced where a mono z is, so they come out as long, and their
    // sum is N times the mono output, give or take e and the truncations. A
    // quiet z makes the rounding of negative sums matter.
    const std::size_t n = 30000;
    std::mt19937 gen(79);
    for (const double loudness : {0.5, 0.002}) {
        const auto z = reference::speechLike(n, 77, 22050.0, loudness);
        const auto d = noise(n, 78, 3000);
        for (const std::uint16_t channels : {2, 3}) {
            std::vector<std::vector<std::int32_t>> planes(channels, z);
            // The noise added to the first channel is taken from the second and cancels in the
            // sum; the last channel gets the remainder e. With two channels, z = -1 and e = 1 give
            // a sum of -1, whose floored mean is -1, while truncation would give 0 and could lead
            // to another period.
            for (std::size_t i = 0; i < n; ++i) {
                planes[0][i] += d[i];
                planes[1][i] -= d[i];
                planes[channels - 1][i] += static_cast<std::int32_t>(gen() % channels);
            }
            for (const double ratio : {0.5, 0.8, 1.25, 2.0}) {
                const auto mono = viaStream(z, ratio);
                const auto out = viaStream(support::interleave(planes), ratio, channels);
                // Equal lengths are the first sign that the same periods were chosen; the sums are
                // comparable only once that holds.
                ASSERT_EQ(out.size(), channels * mono.size()) << channels << " channels at " << ratio;
                std::int64_t off = 0;
                for (std::size_t i = 0; i < mono.size(); ++i) {
                    std::int64_t sum = 0;
                    for (std::size_t c = 0; c < channels; ++c) sum += out[channels * i + c];
                    off = std::max<std::int64_t>(off, std::abs(sum - std::int64_t{channels} * mono[i]));
                }
                // The allowance is 5 for two channels and 7 for three. A splice at a different
                // frame would miss it widely.
                EXPECT_LE(off, 2 * channels + 1) << channels << " channels at " << ratio;
            }
        }
    }
}

TEST(SpeedStream, MonoAndMultichannelShareTheEngineAtOtherRates) {
    // At 44.1 and 8 kHz, and with 24-bit data, too.
    for (const std::uint32_t rate : {8000u, 44100u}) {
        // The scale of 200 lifts the signal beyond 16 bits and the limit holds it within 24. The
        // rate also serves as the seed.
        const auto mono = reference::speechLike(30000, rate, rate, 200.0, 8388607.0);
        const auto expected = viaStream(mono, 1.4, 1, rate);
        const auto out = viaStream(support::interleave<std::int32_t>({mono, mono}), 1.4, 2, rate);
        EXPECT_EQ(support::channel(out, 2, 1), expected) << rate;
    }
}

TEST(SpeedStream, RefusesFormatsAndRatiosUpFront) {
    // The message is a fragment that the exception text must contain, so a format refused for the
    // wrong reason fails as well.
    struct Case { std::uint32_t rate; std::uint16_t width; double ratio; std::uint16_t channels; const char* message; };
    // The ratios cover both zeros, a negative, a NaN, an infinity and positive values that are too
    // small. The last is 2^-32, whose stretch factor is 2^32.
    const std::vector<Case> refused{
        {249, 2, 2.0, 1, "250 to 768000"}, {0, 2, 2.0, 1, "250 to 768000"}, {768001, 2, 2.0, 1, "250 to 768000"},
        {4000000000u, 2, 2.0, 1, "250 to 768000"}, {22050, 0, 2.0, 1, "1 to 4"},
        {22050, 5, 2.0, 1, "1 to 4"}, {22050, 2, 2.0, 0, "1 to 8"}, {22050, 2, 2.0, 9, "1 to 8"},
        {22050, 2, 0.0, 1, "finite number above 0"}, {22050, 2, -0.0, 1, "finite number above 0"},
        {22050, 2, -2.0, 1, "finite number above 0"}, {22050, 2, std::nan(""), 1, "finite number above 0"},
        {22050, 2, INFINITY, 1, "finite number above 0"}, {22050, 2, 1e-310, 1, "too small"},
        {22050, 2, 1e-300, 2, "too small"}, {22050, 2, 1.0 / 4294967296.0, 1, "too small"},
    };
    for (const Case& c : refused) {
        try {
            SpeedStream stream(c.rate, c.width, c.ratio, c.channels);
            // This records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // The text must describe the problem without the library's own name in it.
            EXPECT_EQ(what.find("pelora"), std::string::npos) << what;
        }
    }
    SpeedStream stream(22050, 2, 2.0);
    EXPECT_NO_THROW(SpeedStream(22050, 2, 1.0 / 4294967294.0));  // the smallest factor refused is 2^32
    // A refused change must leave the ratio in force as it was.
    EXPECT_THROW(stream.setRatio(1e-300), std::invalid_argument);
    EXPECT_EQ(stream.ratio(), 2.0);
    try {
        stream.setRatio(-1.0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message has to quote the rejected value.
        EXPECT_NE(std::string(e.what()).find("ratio -1"), std::string::npos) << e.what();
    }
    // finish() closes the input, so a later write must throw and not be dropped silently.
    stream.finish();
    const std::uint8_t b[2] = {1, 2};
    EXPECT_THROW(stream.writeBytes(b), pelora::StreamFinished);
}

TEST(SpeedStream, BackPressureKeepsTheOutputBounded) {
    // One chunk at a ratio that makes each input frame a million output frames:
    // output waits up to a bound, and reading brings more, without end.
    const auto samples = reference::speechLike(4096, 8);
    for (const std::uint16_t channels : {1, 2}) {
        SpeedStream stream(22050, 2, 1e-6, channels);
        // At this rate the bound is 16384 + 734 = 17118 frames; the 4096 input frames would
        // otherwise expand to about four thousand million.
        const std::size_t bound = (16384 + stream.latency()) * channels;
        stream.writeSamples(support::interleave(std::vector(channels, samples)));
        EXPECT_GT(stream.availableSamples(), 0u);
        EXPECT_LE(stream.availableSamples(), bound);
        std::vector<std::int32_t> room(5000 * channels);
        std::size_t total = 0;
        // The reads take a million frames in all, far more than the bound lets wait, so reading
        // itself must make the stream convert more. The bound is checked after each read, when new
        // output has just been made.
        for (int i = 0; i < 200; ++i) {
            const std::size_t n = stream.readSamples(room);
            ASSERT_GT(n, 0u);
            total += n;
            ASSERT_LE(stream.availableSamples(), bound);
        }
        // 200 times the room means that no read came back short.
        EXPECT_EQ(total, 200u * room.size());
        EXPECT_FALSE(stream.done());
    }
}

TEST(SpeedStream, ResetForgetsEverything) {
    const auto first = reference::speechLike(20000, 1), second = reference::speechLike(15000, 2);
    for (const double ratio : {0.7, 1.0, 2.0}) {
        SpeedStream stream(22050, 2, ratio);
        stream.writeSamples(first);
        std::vector<std::int32_t> room(100);
        // Reading just 100 samples leaves output waiting, so reset() has input, output and a split
        // sample to discard.
        stream.readSamples(room);
        std::vector<std::uint8_t> odd(3, 0x11);
        stream.writeBytes(odd);  // leaves part of a sample
        stream.reset();
        EXPECT_EQ(stream.availableSamples(), 0u);
        EXPECT_FALSE(stream.done());
        EXPECT_EQ(stream.ratio(), ratio);
        // The expected output comes from a fresh stream, so anything kept from the first signal
        // would show as a difference.
        EXPECT_EQ(support::runStream<std::int32_t>(stream, second, 1234), viaStream(second, ratio)) << ratio;
        // And after finish(): new input again.
        stream.reset();
        // The run above ended with finish(), so this also shows that reset() opens the input
        // again.
        EXPECT_EQ(support::runStream<std::int32_t>(stream, first, 999), viaStream(first, ratio)) << ratio;
    }
}

TEST(SpeedStream, LatencyIsTheInputHeldBeforeOutput) {
    for (const std::uint32_t rate : {8000u, 22050u, 48000u}) {
        for (const std::uint16_t channels : {1, 2}) {
            // The ratio must be below 1 for the last check: a speed-up splices and refills its
            // frame before it writes anything.
            SpeedStream stream(rate, 2, 0.8, channels);
            const std::size_t latency = stream.latency();
            // The latency counts frames and does not depend on the channels. The inner division is
            // an integer one and comes first: at 22050 that is 2 * 367 = 734, where 2 * 22050 / 60
            // would give 735.
            EXPECT_EQ(latency, 2 * (rate / 60));
            // One frame short of the latency must give no output at all, and the single frame
            // written afterwards must release some.
            const std::vector<std::int32_t> held((latency - 1) * channels, 100);
            stream.writeSamples(held);
            EXPECT_EQ(stream.availableSamples(), 0u);
            const std::vector<std::int32_t> one(channels, 100);
            stream.writeSamples(one);
            EXPECT_GT(stream.availableSamples(), 0u);  // a slow-down writes its first period at once
        }
    }
}

TEST(SpeedStream, TransfersStoppedInsideAFrameAreNotMixedWithWholeFrames) {
    SpeedStream stream(22050, 2, 1.0, 2);
    const std::vector<std::uint8_t> partial(3, 0);  // one sample and a half
    stream.writeBytes(partial);
    // 4000 values are 2000 frames, more than the 734 held back, so output is ready without
    // finish().
    const std::vector<std::int32_t> samples(4000, 7);
    EXPECT_THROW(stream.writeSamples(samples), std::logic_error);
    EXPECT_THROW(stream.writeFloats(std::vector<float>(4, 0.5f)), std::logic_error);
    // The fourth byte completes the frame, and the same sample write that was refused is then
    // accepted.
    stream.writeBytes(std::vector<std::uint8_t>(1, 0));
    stream.writeSamples(samples);
    // The reading side follows the same rule: after half a frame, sample reads are refused until
    // another two bytes finish it.
    std::vector<std::uint8_t> bytes(2);  // one sample of a two-sample frame
    ASSERT_EQ(stream.readBytes(bytes), 2u);
    std::vector<std::int32_t> room(10);
    EXPECT_THROW(stream.readSamples(room), std::logic_error);
    EXPECT_EQ(stream.readBytes(bytes), 2u);
    EXPECT_EQ(stream.readSamples(room), 10u);
    std::vector<std::int32_t> odd(3);
    EXPECT_EQ(stream.readSamples(odd), 2u);  // whole frames only

    // A trailing partial frame is dropped at finish(), as a partial sample is.
    SpeedStream stereo(22050, 2, 1.0, 2);
    // 2001 values are 1000 stereo frames and one left over, so the last value must be missing from
    // the output.
    const auto input = noise(2001, 4);
    const auto out = support::runStream<std::int32_t>(stereo, input, 500);
    EXPECT_EQ(out, std::vector<std::int32_t>(input.begin(), input.end() - 1));
}

TEST(SpeedStream, EveryCallOnAMovedFromStreamThrows) {
    SpeedStream stream(22050, 2, 2.0);
    SpeedStream taker(std::move(stream));
    std::vector<std::uint8_t> bytes(4);
    std::vector<std::int32_t> samples(4);
    std::vector<float> floats(4);
    // Wrapping the calls one by one lets the loop catch the exception of each and report by index
    // which call failed to throw.
    const std::vector<std::function<void()>> calls{
        [&] { stream.setRatio(1.5); }, [&] { (void)stream.ratio(); }, [&] { stream.writeBytes(bytes); },
        [&] { stream.writeSamples(samples); }, [&] { stream.writeFloats(floats); }, [&] { stream.finish(); },
        [&] { stream.readBytes(bytes); }, [&] { stream.readSamples(samples); }, [&] { stream.readFloats(floats); },
        [&] { (void)stream.availableSamples(); }, [&] { (void)stream.done(); }, [&] { stream.reset(); },
        [&] { (void)stream.latency(); }, [&] { (void)stream.sampleRate(); }, [&] { (void)stream.bytesPerSample(); },
        [&] { (void)stream.channels(); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i;
        } catch (const std::logic_error& e) {
            // Other errors may derive from logic_error too, so the text is what shows that the
            // moved-from state was the reason.
            EXPECT_NE(std::string(e.what()).find("moved from"), std::string::npos) << i;
        }
    }
    // The refused calls must not have reached the stream that now owns the state; setRatio(1.5)
    // was among them.
    EXPECT_EQ(taker.ratio(), 2.0);
    stream = std::move(taker);  // a moved-from stream can be assigned to again
    EXPECT_EQ(stream.ratio(), 2.0);
}

}  // namespace
