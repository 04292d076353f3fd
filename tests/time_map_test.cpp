/*
 * Checks the time map a SpeedStream keeps: a polyline of (input frame, output frame) points that
 * tells where each stretch of input went in the output. Most tests turn the map on before the
 * first write, run convertMapped to collect output and points together, then pass both to the
 * shape and copy checks. The points are also held against the cycles of the reference conversion,
 * across ratio changes, trimmed pauses and resets. The last test reads a small map written by hand
 * through mapFrame, without a stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "pelora/fast_convertor.hpp"
#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"
#include "pelora/time_map.hpp"
#include "reference.hpp"
#include "support.hpp"

using pelora::SpeedStream;
using pelora::TimePoint;

namespace {

// Output is interleaved samples, while the map counts frames, so stereo callers halve the output's
// size before comparing the two. The map is the points of successive takes joined end to end.
struct Mapped {
    std::vector<std::int32_t> output;
    std::vector<TimePoint> map;
};

// Converts `input` in writes of random sizes, taking the map's points at
// random moments, as a live caller would.
Mapped convertMapped(SpeedStream& stream, const std::vector<std::int32_t>& input, std::uint32_t seed,
                     double ratioLater = 0.0) {
    // The seed fixes both the write sizes and the moments of the takes, so a failure can be
    // repeated, and two seeds give two different ways of cutting the same input.
    std::mt19937 gen(seed);
    Mapped got;
    std::vector<std::int32_t> buffer(4000);
    auto take = [&] {
        const auto points = stream.takeTimeMap();
        got.map.insert(got.map.end(), points.begin(), points.end());
    };
    auto drain = [&] {
        // Rounds the buffer down to whole frames: 4000 samples are 4000 mono or 2000 stereo
        // frames. The loop reads until the stream has nothing ready for now, which is not yet the
        // end of the output.
        const std::size_t frames = buffer.size() / stream.channels();
        while (std::size_t n = stream.readSamples(std::span(buffer.data(), frames * stream.channels()))) {
            got.output.insert(got.output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    for (std::size_t pos = 0; pos < input.size();) {
        // Counted in samples, from 0 to 6999, so empty writes occur and a stereo write may stop
        // between the two channels of a frame.
        const std::size_t n = std::min<std::size_t>(input.size() - pos, gen() % 7000);
        // True for just one write, the one that reaches or crosses the middle of the input. The
        // ratio is set before that write goes in, so the change may be asked for up to one write
        // early. A ratioLater of 0 means no change.
        if (ratioLater != 0.0 && pos < input.size() / 2 && pos + n >= input.size() / 2) stream.setRatio(ratioLater);
        stream.writeSamples(std::span(input.data() + pos, n));
        pos += n;
        drain();
        if (gen() % 3 == 0) take();
    }
    stream.finish();
    while (!stream.done()) drain();
    // The last points exist only once the stream is done; without this take the map could stop
    // short of the end that expectShape asks for.
    take();
    return got;
}

// a -> b runs at slope 1, 0 or vertical, never backwards.
void expectShape(const std::vector<TimePoint>& map, std::int64_t inputFrames, std::int64_t outputFrames) {
    // Holds only for input that isn't empty, whose map has at least a start and an end. A failed
    // ASSERT here leaves this helper but not the test that called it.
    ASSERT_GE(map.size(), 2u);
    EXPECT_EQ(map.front(), (TimePoint{0, 0}));
    EXPECT_EQ(map.back(), (TimePoint{inputFrames, outputFrames}));
    for (std::size_t i = 1; i < map.size(); ++i) {
        const std::int64_t dx = map[i].input - map[i - 1].input;
        const std::int64_t dy = map[i].output - map[i - 1].output;
        ASSERT_GE(dx, 0) << i;
        ASSERT_GE(dy, 0) << i;
        ASSERT_TRUE(dx == dy || dx == 0 || dy == 0) << i << ": " << dx << ", " << dy;
        // Two equal points in a row would be a step of no length. Refusing them also catches a
        // point handed out twice, by one take and again by the next.
        ASSERT_FALSE(dx == 0 && dy == 0) << i;
    }
}

// p lies on the polyline.
bool onMap(const std::vector<TimePoint>& map, TimePoint p) {
    for (std::size_t i = 1; i < map.size(); ++i) {
        const TimePoint a = map[i - 1], b = map[i];
        // The cross product below is zero along the whole endless line through a and b, so this
        // box first limits p to the segment itself, both ends included.
        if (p.input < a.input || p.input > b.input || p.output < a.output || p.output > b.output) continue;
        // Compares slopes by multiplying, exact in integers and valid for vertical steps: with a =
        // (40, 30), b = (40, 35) and p = (40, 32) both sides are 0.
        if ((p.input - a.input) * (b.output - a.output) == (p.output - a.output) * (b.input - a.input)) return true;
    }
    return false;
}

// Along each stretch at slope 1 the output is the input itself, but for the
// crossfades at its ends: a map one frame off fails this on noisy speech.
// A speed-up's cut (a flat step) fades into the period after it; with
// `pauseFade`, the flat steps are pauses cut in the middle of a crossfade of
// that many frames.
void expectPassThroughsCopyTheInput(const std::vector<TimePoint>& map, const std::vector<std::int32_t>& in,
                                    const std::vector<std::int32_t>& out, std::size_t channels,
                                    std::int64_t pauseFade = 0) {
    std::int64_t checked = 0;
    for (std::size_t i = 1; i < map.size(); ++i) {
        const TimePoint a = map[i - 1], b = map[i];
        // Only slope 1 is compared; flat steps have no output and vertical ones no new input.
        if (b.input - a.input != b.output - a.output) continue;
        const bool cutBefore = i >= 2 && map[i - 2].output == a.output;
        const bool cutAfter = i + 1 < map.size() && map[i + 1].output == b.output;
        std::int64_t faded = 0, end = b.input - a.input;
        if (pauseFade > 0) {
            // Splits an odd fade without losing a frame: of 5 frames, 3 are skipped after the cut
            // and 2 before it.
            if (cutBefore) faded = pauseFade - pauseFade / 2;
            if (cutAfter) end -= pauseFade / 2;
        } else if (cutBefore) {
            // The fade is taken to be as long as the cut. For points (10, 10), (20, 10), (40, 30)
            // the cut took 10 frames, so the 20 that pass are compared from k = 10 on, beginning
            // with output frame 20 against input frame 30.
            faded = a.input - map[i - 2].input;
        }
        for (std::int64_t k = faded; k < end; ++k) {
            for (std::size_t c = 0; c < channels; ++c) {
                ASSERT_EQ(out[static_cast<std::size_t>(a.output + k) * channels + c],
                          in[static_cast<std::size_t>(a.input + k) * channels + c])
                    << "segment " << i << " frame " << k;
            }
        }
        // A stretch shorter than its fades compares nothing and must not count as negative.
        checked += std::max<std::int64_t>(0, end - faded);
    }
    // Keeps the check from passing on next to nothing. At ratio 1.7, 170 input frames give about
    // 100: 70 are cut and 100 pass, 70 of them skipped as fade. The 30 left are just above the
    // quarter required, so a ratio much higher would fail here even with a correct map.
    EXPECT_GT(checked, static_cast<std::int64_t>(out.size() / channels / 4));
}

std::vector<std::int32_t> speech(std::size_t frames, std::uint32_t seed) {
    return reference::speechLike(frames, seed);
}

TEST(TimeMap, AgreesWithTheCyclesOfTheBlockConversion) {
    const auto in = speech(3 * 22050 + 123, 4);
    for (double ratio : {0.3, 0.5, 0.7, 0.9, 1.1, 1.5, 2.0, 3.0, 5.0}) {
        SCOPED_TRACE(ratio);
        SpeedStream stream(22050, 2, ratio);
        stream.enableTimeMap();
        const Mapped got = convertMapped(stream, in, 7);
        const auto bytes = support::encode(in);
        // Ties the map to the right audio: the stream's output must equal the block conversion
        // byte for byte before its points are compared with that conversion's cycles.
        ASSERT_EQ(support::encode(got.output), PeloraDotNet::FastConvertor().GetConverted(bytes, ratio));
        expectShape(got.map, static_cast<std::int64_t>(in.size()), static_cast<std::int64_t>(got.output.size()));

        std::vector<reference::Cycle> cycles;
        reference::convert(in, 22050, ratio, &cycles);
        ASSERT_GT(cycles.size(), 10u);
        for (const auto& c : cycles) {
            const bool speedUp = ratio > 1.0;
            // A slow-down's repeat starts after one period, or sooner if the cycle passes less
            // than that. With input 100, output 200, period 150 and passThrough 400, the vertical
            // step runs from (250, 350) to (250, 500); with passThrough 90 it runs from (190, 290)
            // to (190, 440).
            const std::int64_t first = speedUp ? c.period : std::min(c.period, c.passThrough);
            // A speed-up removes the frame's first period; a slow-down writes
            // the first one again right after it.
            const TimePoint from = speedUp ? TimePoint{c.input, c.output} : TimePoint{c.input + first, c.output + first};
            const TimePoint to = speedUp ? TimePoint{c.input + c.period, c.output}
                                         : TimePoint{c.input + first, c.output + first + c.period};
            // Asks that both ends lie on the polyline, not that they are corners, so steps of
            // neighbouring cycles that join into one still pass.
            ASSERT_TRUE(onMap(got.map, from) && onMap(got.map, to)) << c.input << " -> " << c.output;
        }
        // Two corners a cycle at most, besides the ends.
        EXPECT_LE(got.map.size(), 2 * cycles.size() + 2);
        // At 2.0 as many frames are cut as pass, so the skipped fades would leave nothing to
        // compare and the quarter required could not be met.
        if (ratio >= 0.5 && ratio < 2.0) expectPassThroughsCopyTheInput(got.map, in, got.output, 1);
    }
}

TEST(TimeMap, IsTheSameHoweverTheInputIsCut) {
    const auto in = support::interleave(std::vector{speech(2 * 22050, 8), speech(2 * 22050, 9)});
    std::vector<TimePoint> first;
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SpeedStream stream(22050, 2, 1.7, 2);
        stream.enableTimeMap();
        const Mapped got = convertMapped(stream, in, seed);
        expectShape(got.map, static_cast<std::int64_t>(in.size() / 2), static_cast<std::int64_t>(got.output.size() / 2));
        expectPassThroughsCopyTheInput(got.map, in, got.output, 2);
        // The first seed's map becomes the measure for the other two; its own comparison below
        // holds trivially.
        if (first.empty()) first = got.map;
        EXPECT_EQ(got.map, first) << seed;
    }
}

TEST(TimeMap, FollowsARatioChangedMidStream) {
    const auto in = speech(4 * 22050, 10);
    for (auto [before, after] : {std::pair{1.6, 0.7}, std::pair{0.8, 2.0}, std::pair{1.5, 1.0}}) {
        SCOPED_TRACE(before);
        SpeedStream stream(22050, 2, before);
        stream.enableTimeMap();
        const Mapped got = convertMapped(stream, in, 11, after);
        expectShape(got.map, static_cast<std::int64_t>(in.size()), static_cast<std::int64_t>(got.output.size()));
        expectPassThroughsCopyTheInput(got.map, in, got.output, 1);
        // Each half runs at its own ratio, within a working frame.
        const double half = static_cast<double>(in.size()) / 2;
        // The output frame at which the middle of the input is heard. For 1.6 then 0.7, half is
        // 44100 frames, so about 27562 output frames should come before it and 63000 after.
        const double middle = pelora::mapFrame(got.map, half);
        const double tolerance = 2.0 * stream.latency();
        EXPECT_NEAR(middle, half / before, tolerance);
        EXPECT_NEAR(static_cast<double>(got.output.size()) - middle, half / after, tolerance);
    }
}

// Speech, a long near-silence, speech again: the second speech starts, after
// the pause is shortened and the speed changed, where the map puts it.
TEST(TimeMap, CarriesTrimmedPausesBackToTheInput) {
    std::vector<std::int32_t> in = speech(22050, 12);
    std::mt19937 gen(13);
    // Noise from -3 to 3, quiet enough to be trimmed as a pause but not digital silence.
    for (int i = 0; i < 3 * 22050; ++i) in.push_back(static_cast<std::int32_t>(gen() % 7) - 3);
    const std::size_t onset = in.size();
    const auto second = reference::tone(22050, 8000.0, 140.0);
    in.insert(in.end(), second.begin(), second.end());
    for (int i = 0; i < 2 * 22050; ++i) in.push_back(static_cast<std::int32_t>(gen() % 7) - 3);  // one at the end

    for (double ratio : {1.0, 1.5, 0.8}) {
        SCOPED_TRACE(ratio);
        SpeedStream stream(22050, 2, ratio);
        stream.setPauseTrim(pelora::pauseTrimPreset("strong"));
        stream.enableTimeMap();
        const Mapped got = convertMapped(stream, in, 14);
        expectShape(got.map, static_cast<std::int64_t>(in.size()), static_cast<std::int64_t>(got.output.size()));
        // Sums the input frames that have no output of their own. At 1.0 these can only be trimmed
        // pauses; a speed-up adds its removed periods, so the exact comparison below is kept to
        // ratio 1.0.
        std::int64_t flat = 0;
        for (std::size_t i = 1; i < got.map.size(); ++i) {
            if (got.map[i].output == got.map[i - 1].output) flat += got.map[i].input - got.map[i - 1].input;
        }
        // The pause in the middle is 66150 frames long, so a larger total cannot come from it
        // alone: the one at the end must be shortened too.
        EXPECT_GT(stream.framesTrimmed(), 3 * 22050);
        if (ratio == 1.0) {
            EXPECT_EQ(flat, stream.framesTrimmed());
            // Passing the fade length, turned from seconds into frames, makes the helper skip half
            // a fade on each side of a cut instead of the cut's own length.
            expectPassThroughsCopyTheInput(got.map, in, got.output, 1, std::lround(pelora::kPauseFade * 22050));
        }
        // The first loud sample after the pause.
        std::size_t heard = 0;
        // Starts a tenth of a second before the onset, inside the pause, so that the loud samples
        // of the first speech are not found. If nothing loud follows, heard stays 0 and the
        // comparison at the end fails.
        const std::size_t from = static_cast<std::size_t>(pelora::mapFrame(got.map, static_cast<double>(onset) - 2205));
        for (std::size_t i = from; i < got.output.size(); ++i) {
            if (std::abs(got.output[i]) > 4000) {
                heard = i;
                break;
            }
        }
        // An onset that falls in a period a speed-up removes maps to the cut
        // and is heard rising through the splice's crossfade after it: up to
        // a splice (one or two periods of the tone) later.
        const double period = 22050.0 / 140.0;
        // Two periods of the 140 Hz tone are 315 frames.
        EXPECT_NEAR(static_cast<double>(heard), pelora::mapFrame(got.map, static_cast<double>(onset)), 2 * period);
    }
}

TEST(TimeMap, OffChangesNothingAndOnChangesNoOutput) {
    const auto in = speech(2 * 22050, 15);
    for (double ratio : {0.6, 1.4}) {
        SpeedStream plain(22050, 2, ratio);
        SpeedStream mapped(22050, 2, ratio);
        mapped.enableTimeMap();
        EXPECT_FALSE(plain.timeMapEnabled());
        EXPECT_TRUE(mapped.timeMapEnabled());
        // The two streams are also written in different sizes, random against a fixed 1000, so
        // equal output shows that neither the map nor the cutting alters a sample.
        EXPECT_EQ(convertMapped(mapped, in, 16).output, support::runStream<std::int32_t>(plain, in, 1000));
        EXPECT_THROW(plain.takeTimeMap(), std::logic_error);
    }
}

TEST(TimeMap, IsAskedForBeforeTheFirstWriteAndStartsAfreshOnReset) {
    const auto in = speech(22050, 17);
    SpeedStream stream(22050, 2, 1.5);
    stream.writeSamples(in);
    // A map begun now would miss the frames already written. After reset() the stream counts as
    // unwritten and the same call is accepted.
    EXPECT_THROW(stream.enableTimeMap(), std::logic_error);
    stream.reset();
    stream.enableTimeMap();
    const Mapped first = convertMapped(stream, in, 18);
    stream.reset();
    // The map is not enabled again: the setting must outlive reset(), or takeTimeMap would throw.
    // Points and frame counts must still start from zero for the two maps to be equal, though the
    // seeds cut the input differently.
    const Mapped again = convertMapped(stream, in, 19);
    EXPECT_EQ(again.map, first.map);
    EXPECT_EQ(again.output, first.output);
}

TEST(TimeMap, ShortInputsMapAsTheyPass) {
    for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{500}}) {
        SpeedStream stream(22050, 2, 1.5);
        stream.enableTimeMap();
        const Mapped got = convertMapped(stream, speech(frames, 20), 21);
        // Despite the ratio of 1.5 these inputs keep their length, so the map is one diagonal.
        // Empty input gives the single point (0, 0), not a start and an equal end.
        const std::vector<TimePoint> expected =
            frames == 0 ? std::vector<TimePoint>{{0, 0}}
                        : std::vector<TimePoint>{{0, 0}, {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(frames)}};
        EXPECT_EQ(got.map, expected) << frames;
    }
}

TEST(TimeMap, MapFrameReadsTheSteps) {
    // Pass-through, a period removed at 10, pass-through, a period repeated at 40.
    const std::vector<TimePoint> map{{0, 0}, {10, 10}, {20, 10}, {40, 30}, {40, 35}, {50, 45}};
    struct Case {
        double in, out;
    };
    // Frames outside the map are held at its ends, so -5 gives 0 and 80 gives 45. Inside the cut,
    // 15 gives 10, where the splice is. At the vertical step, 40 gives its lower end, 30, while
    // 40.5 already counts from the upper one: 35 + 0.5.
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{5.5, 5.5}, Case{10, 10}, Case{15, 10}, Case{20, 10},
                         Case{30, 20}, Case{40, 30}, Case{40.5, 35.5}, Case{50, 45}, Case{80, 45}}) {
        EXPECT_DOUBLE_EQ(pelora::mapFrame(map, c.in), c.out) << c.in;
    }
    EXPECT_EQ(pelora::mapFrame({}, 3.0), 0.0);
}

}  // namespace
