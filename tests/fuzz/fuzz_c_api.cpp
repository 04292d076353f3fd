// pelora.h as a caller in another language meets it: streams made, fed,
// read, reset and freed in any order with any arguments (formats and ratios
// out of range, NaN floats, pause and levelling settings, null pointers), the
// time map taken a few points at a time and looked up. Every call either
// succeeds or returns a status with a reason, never writes past what it was
// given, and a finished, fully read stream's map runs from (0, 0) to
// (input frames, output frames) without going back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/pelora.h"
#include "time_map_check.hpp"

namespace {

// The line of the check that failed, for whoever reads the crash.
#define expect(ok)                                                        \
    do {                                                                  \
        if (!(ok)) {                                                      \
            std::fprintf(stderr, "fuzz_c_api.cpp:%d: %s\n", __LINE__, #ok); \
            __builtin_trap();                                             \
        }                                                                 \
    } while (0)

// Output grows as 1 / ratio: a tiny ratio gets little input, so a run stays short.
bool tiny(double ratio) { return ratio > 0.0 && ratio < 0.05; }

// With FUZZ_TRACE set, each call and its outcome go to stderr: for reading
// what a crashing input did.
bool tracing() {
    // The environment is read once, on the first call, and the answer is kept for the rest of the
    // process.
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
}

// A failed call says why.
void explained(pelora_status status) {
    if (status == PELORA_OK) return;
    // The call takes no status, so it returns the reason current at this moment. Call `explained`
    // before another library call can replace it.
    const char* why = pelora_last_error();
    if (tracing()) std::fprintf(stderr, "status %d: %s\n", static_cast<int>(status), why);
    expect(why != nullptr && why[0] != '\0');
    const char* text = pelora_status_text(status);
    expect(text != nullptr && text[0] != '\0');
}

// Fills the room past the capacity given to a byte read; a changed value there shows a write past
// the end.
constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kMostPerRun = 1 << 16;  // samples written per input, to keep runs short

// One stream and what a caller knows of it.
struct Tracked {
    // Null until a creation succeeds; from then on this struct's holder must free it.
    pelora_stream* stream = nullptr;
    std::uint32_t rate = 0;
    std::uint16_t width = 0;
    std::uint16_t channels = 0;
    // Set by a non-empty byte write or by an accepted float write, even an empty one. From then on
    // the pause stage and the time map must be refused.
    bool written = false;
    bool finished = false;
    bool floatsRead = false;
    // Kept across a reset, since the stream is expected to go on recording its map.
    bool mapOn = false;
    std::uint64_t partialIn = 0;  // bytes of a sample begun by a byte write
    // Whole samples over all channels, not frames; `checkEnd` divides by the channel count.
    std::uint64_t samplesIn = 0;
    // Counted apart from `samplesOut` because one stream may be read both ways; `checkEnd` adds
    // the two.
    std::uint64_t bytesOut = 0;
    std::uint64_t samplesOut = 0;  // through floats
    std::vector<std::int64_t> map;  // pairs taken since the start or the last reset

    // Matches `pelora_stream_reset`: the handle, the format and `mapOn` stay, while the counts and
    // the map start again from nothing.
    void fresh() {
        written = finished = false;
        partialIn = samplesIn = bytesOut = samplesOut = 0;
        map.clear();
    }
};

std::uint32_t pickRate(FuzzInput& in) {
    static const std::uint32_t rates[] = {250, 8000, 22050, 44100, 48000, 768000, 249, 768001, 0, 0xFFFFFFFF};
    const auto k = in.take<std::uint8_t>();
    // Below 200 the pick comes from the first six rates, all within 250 to 768000. From 200 to 239
    // the whole table is used, so 206 gives entry 6, the refused 249. Above that the rate is raw
    // input.
    return k < 200 ? rates[k % 6] : k < 240 ? rates[k % 10] : in.take<std::uint32_t>();
}

std::uint16_t pickSmall(FuzzInput& in, std::uint16_t most) {
    const auto k = in.take<std::uint8_t>();
    // Mostly a value from 1 to `most`: with `most` 4, a byte of 239 gives 1 + 3 = 4. From 240 on
    // it is 16 raw bits, which can be 0 or far too large.
    return k < 240 ? static_cast<std::uint16_t>(1 + k % most) : in.take<std::uint16_t>();
}

std::size_t pickCount(FuzzInput& in) {
    const auto k = in.take<std::uint8_t>();
    if (k < 16) return k;  // few, 0 among them
    return in.take<std::uint16_t>() % 6000;
}

// `phase` belongs to the caller and moves on by one per sine value, so the wave runs on across
// calls. Small bytes give the odd values: NaN, infinity, then raw bit patterns for 2 to 7.
float pickFloat(FuzzInput& in, std::uint32_t& phase) {
    const auto k = in.take<std::uint8_t>();
    if (k == 0) return std::numeric_limits<float>::quiet_NaN();
    if (k == 1) return std::numeric_limits<float>::infinity();
    if (k < 8) {
        float f;
        const auto bits = in.take<std::uint32_t>();
        // Copying the bits gives any float pattern, non-finite ones included, without breaking the
        // aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    ++phase;
    return static_cast<float>(std::sin(phase * (0.02 + k * 0.001)) * (k / 255.0));
}

// Sound of a period chosen by the input, or silence, as bytes of the width.
std::vector<std::uint8_t> someBytes(FuzzInput& in, const Tracked& t, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    const auto kind = in.take<std::uint8_t>();
    // A quarter of the kinds give raw bytes from the input, the rest a computed wave.
    if (kind < 64) {
        for (auto& b : bytes) b = in.take<std::uint8_t>();
        return bytes;
    }
    // Keeps the division and the shift below defined if the tracked width is outside 1 to 4.
    const std::size_t width = t.width >= 1 && t.width <= 4 ? t.width : 2;
    const double step = 0.01 + kind * 0.002;
    const double level = kind % 3 == 0 ? 0.0 : 0.3;
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by the width gives the sample, and dividing that by the channels gives the
        // frame, so all channels of a frame hold the same value.
        const std::size_t sample = i / width;
        const auto value = static_cast<std::int32_t>(std::sin(static_cast<double>(sample / std::max<std::size_t>(1, t.channels)) * step) *
                                                     level * 2147483647.0);
        const std::size_t byte = i % width;
        // Takes the top `width` bytes of the 32-bit value, lowest first. At width 2, byte 0 is
        // shifted by 16 and byte 1 by 24. The value is made unsigned first so that negative
        // samples shift as plain bits.
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * (4 - width + byte)));
        // At width 1 the top bit is flipped, which moves signed values to unsigned ones centred on
        // 0x80, so silence becomes 0x80 and not 0.
        if (width == 1 && byte == 0) bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ 0x80);
    }
    return bytes;
}

// Takes the map as it comes, `capacity` points at a time (once, or until no
// more is final), checking it is monotone.
void takeMap(Tracked& t, std::size_t capacity, bool once = false) {
    // The two extra entries are guards. Map points start at 0 and never go back, so -7 cannot be
    // mistaken for a stored value.
    std::vector<std::int64_t> pairs(2 * capacity + 2, -7);
    for (;;) {
        // A value the library would not store by chance: it must still be there after a refused
        // call.
        std::size_t stored = 12345;
        const pelora_status s = pelora_stream_take_time_map(t.stream, capacity ? pairs.data() : nullptr, capacity, &stored);
        explained(s);
        if (!t.mapOn) {
            expect(s == PELORA_OUT_OF_ORDER && stored == 12345);
            return;
        }
        expect(s == PELORA_OK && stored <= capacity);
        expect(pairs[2 * capacity] == -7 && pairs[2 * capacity + 1] == -7);
        for (std::size_t i = 0; i < stored; ++i) {
            const std::int64_t input = pairs[2 * i], output = pairs[2 * i + 1];
            // The first point since the start or the last reset must be (0, 0). Later ones are
            // compared with the last pair held, which may come from an earlier call; equal values
            // are allowed.
            if (t.map.empty()) {
                expect(input == 0 && output == 0);
            } else {
                expect(input >= t.map[t.map.size() - 2] && output >= t.map.back());
            }
            t.map.push_back(input);
            t.map.push_back(output);
        }
        // With capacity 0 nothing can be stored, so the loop ends on its first round.
        if (stored == 0 || once) return;
    }
}

// Frames looked up through the map taken so far: within its outputs, never
// going back as the frame goes on.
void lookUp(FuzzInput& in, const Tracked& t) {
    const std::size_t points = t.map.size() / 2;
    std::vector<double> frames(1 + in.take<std::uint8_t>() % 16);
    const double last = points ? static_cast<double>(t.map[2 * (points - 1)]) : 0.0;
    for (auto& f : frames) {
        const auto k = in.take<std::uint8_t>();
        // Three bytes give infinity, a huge negative and NaN. The others spread around the map: 8
        // gives 0, 208 gives the last input frame, and 255 lands about 1.24 times as far, past the
        // end.
        f = k == 0 ? std::numeric_limits<double>::infinity() : k == 1 ? -1e300 : k == 2 ? std::nan("") : last * (k - 8) / 200.0;
    }
    const bool hasNan = std::any_of(frames.begin(), frames.end(), [](double f) { return std::isnan(f); });
    // The extra last entry guards the end, and the same fill shows whether a refused call wrote
    // anything at the front.
    std::vector<double> mapped(frames.size() + 1, -3.0);
    const pelora_status s = pelora_map_frames(points ? t.map.data() : nullptr, points, frames.data(), mapped.data(), frames.size());
    explained(s);
    expect(mapped.back() == -3.0);
    // One NaN refuses the whole batch, wherever it stands.
    if (hasNan) {
        expect(s == PELORA_REFUSED && mapped.front() == -3.0);
        return;
    }
    expect(s == PELORA_OK);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Without points there is nothing to look up, and even infinity must map to 0.
        if (points == 0) {
            expect(mapped[i] == 0.0);
            continue;
        }
        // Frames before the first point or past the last are held to the end outputs, infinity
        // included.
        expect(mapped[i] >= static_cast<double>(t.map[1]) && mapped[i] <= static_cast<double>(t.map.back()));
        // The frames are in no order, so all pairs are compared; with at most 16 frames this stays
        // cheap.
        for (std::size_t j = 0; j < frames.size(); ++j) {
            if (frames[j] < frames[i]) expect(mapped[j] <= mapped[i]);
        }
    }
    // In place, as the header allows.
    std::vector<double> same = frames;
    expect(pelora_map_frames(points ? t.map.data() : nullptr, points, same.data(), same.data(), same.size()) == PELORA_OK);
    // Exact equality is meant: reading and writing the same array must not change a result.
    for (std::size_t i = 0; i < frames.size(); ++i) expect(same[i] == mapped[i]);
}

// Reads bytes or floats into room with guards past what the call is given.
void read(FuzzInput& in, Tracked& t, bool floats) {
    const std::size_t capacity = pickCount(in);
    std::size_t stored = 777;
    if (floats) {
        std::vector<float> room(capacity + 4, -9.0f);
        const pelora_status s = pelora_stream_read_floats(t.stream, capacity ? room.data() : nullptr, capacity, &stored);
        explained(s);
        // Checked before the status, so a refused read is held to the same limit.
        for (std::size_t i = capacity; i < room.size(); ++i) expect(room[i] == -9.0f);
        if (s != PELORA_OK) {
            // The one refusal accepted is a float read after byte reads that stopped inside a
            // frame. In 16-bit stereo a frame is 4 bytes, so after 6 bytes read the remainder is 2
            // and floats must be refused.
            expect(stored == 777 && s == PELORA_OUT_OF_ORDER && t.bytesOut % (std::uint64_t{t.width} * t.channels) != 0);
            return;
        }
        // Floats come in whole frames: room for 5 in stereo yields at most 4.
        expect(stored <= capacity && stored % t.channels == 0);
        for (std::size_t i = 0; i < stored; ++i) expect(std::isfinite(room[i]));
        t.samplesOut += stored;
    } else {
        std::vector<std::uint8_t> room(capacity + 4, kGuard);
        const pelora_status s = pelora_stream_read(t.stream, capacity ? room.data() : nullptr, capacity, &stored);
        explained(s);
        // Byte reads have no such rule. They succeed in any state and may stop inside a sample,
        // which is what sets up the float refusal above.
        expect(s == PELORA_OK && stored <= capacity);
        for (std::size_t i = capacity; i < room.size(); ++i) expect(room[i] == kGuard);
        t.bytesOut += stored;
    }
}

// Reads until the stream says it is done. Before `finish` an empty read means more input is
// needed, so it returns; after it, reading goes on, and the round limit keeps a stream that never
// ends from hanging the run.
void drain(Tracked& t) {
    std::vector<std::uint8_t> room(8192);
    for (int round = 0; round < 4000 && !pelora_stream_done(t.stream); ++round) {
        std::size_t stored = 0;
        expect(pelora_stream_read(t.stream, room.data(), room.size(), &stored) == PELORA_OK);
        t.bytesOut += stored;
        if (stored == 0 && !t.finished) return;
    }
}

// A finished, fully read stream: its map ends at (input frames, output frames).
void checkEnd(Tracked& t) {
    // Called after each operation, so it returns early until the stream is finished, read to the
    // end and recording a map.
    if (!t.finished || !pelora_stream_done(t.stream) || !t.mapOn) return;
    // Collects the points not yet taken. The capacity varies from 1 to 5 with the size of the map
    // so far, so the tail arrives in batches of different sizes.
    takeMap(t, 1 + t.map.size() % 5);
    expect(t.bytesOut % t.width == 0);
    // Byte and float reads may have been mixed, so the total is the sum of both.
    const std::uint64_t samplesOut = t.bytesOut / t.width + t.samplesOut;
    expect(samplesOut % t.channels == 0);
    // Samples short of a whole frame are dropped by the division: 5 samples in stereo count as 2
    // frames.
    const auto framesIn = static_cast<std::int64_t>(t.samplesIn / t.channels);
    const auto framesOut = static_cast<std::int64_t>(samplesOut / t.channels);
    // Even a stream that was given nothing must have one point.
    expect(t.map.size() >= 2);
    if (tracing()) {
        std::fprintf(stderr, "end (%lld, %lld), frames in %lld out %lld, rate %u width %u channels %u\n",
                     static_cast<long long>(t.map[t.map.size() - 2]), static_cast<long long>(t.map.back()),
                     static_cast<long long>(framesIn), static_cast<long long>(framesOut), t.rate, t.width, t.channels);
    }
    std::vector<pelora::TimePoint> points;
    for (std::size_t i = 0; i + 1 < t.map.size(); i += 2) points.push_back({t.map[i], t.map[i + 1]});
    expect(wholeTimeMap(points, framesIn, framesOut));
}

}  // namespace

// The libFuzzer entry point, run once per input. A byte picks each operation, `Tracked` predicts
// what the stream must answer, and the stream still held at the end is finished, drained and
// checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    Tracked t;
    std::uint32_t phase = 0;
    // Counts down over the whole input and is not refilled by a reset or a new stream. At 0,
    // writes go on but are empty.
    std::size_t budget = kMostPerRun;
    for (int op = 0; op < 200 && in.left() > 0; ++op) {
        const auto code = in.take<std::uint8_t>();
        if (tracing()) std::fprintf(stderr, "op %d\n", code % 24);
        if (t.stream == nullptr && code % 24 > 2 && code % 24 < 20) {
            // Most calls need a stream; each refuses none.
            expect(pelora_stream_set_ratio(nullptr, 1.5) == PELORA_INVALID_ARGUMENT);
            expect(pelora_stream_done(nullptr) == 0);
        }
        switch (code % 24) {
            case 0:
            case 1: {  // a stream, any format
                const std::uint32_t rate = pickRate(in);
                const std::uint16_t width = pickSmall(in, 4);
                const std::uint16_t channels = pickSmall(in, 8);
                const double ratio = in.ratio();
                // A made-up address that is never dereferenced. It shows that a failed call leaves
                // the pointer alone, which starting from null could not tell apart from storing
                // null.
                pelora_stream* made = reinterpret_cast<pelora_stream*>(std::uintptr_t{0x10});
                const pelora_status s = pelora_stream_new(rate, width, ratio, channels, &made);
                explained(s);
                // Checked one way only: a stream that was made must have a valid format, but a
                // valid format may still be refused for its ratio.
                const bool formatOk = pelora_check_format(rate, width, channels) == PELORA_OK;
                if (s != PELORA_OK) {
                    expect(made == reinterpret_cast<pelora_stream*>(std::uintptr_t{0x10}));
                    expect(s == PELORA_REFUSED);
                    break;
                }
                expect(formatOk && made != nullptr);
                // The old stream is freed after the new one exists, so a refused creation leaves
                // the held stream and its record in use. On the first creation this frees null.
                pelora_stream_free(t.stream);
                t = Tracked{};
                t.stream = made;
                t.rate = rate;
                t.width = width;
                t.channels = channels;
                // A ratio of 0.01 leaves at most 200 samples of input; the minimum keeps the
                // budget from growing back.
                if (tiny(ratio)) budget = std::min(budget, static_cast<std::size_t>(ratio * 20000.0));
                std::size_t latency = 0;
                // The division is in whole numbers: 22050 / 60 is 367, so the latency is 734.
                expect(pelora_stream_latency(made, &latency) == PELORA_OK && latency == 2 * (rate / 60));
                double got = 0;
                expect(pelora_stream_ratio(made, &got) == PELORA_OK && got == ratio);
                break;
            }
            case 2: {  // the format check with any counts
                const auto k = in.take<std::uint8_t>();
                // Some entries would look valid if cut to a narrower type: 0x1000000FA has 250 in
                // its low 32 bits, and 0x10001 has 1 in its low 16. They must be refused at full
                // width.
                const std::uint64_t big[] = {0, 1, 4, 5, 8, 9, 250, 768000, 0xFFFF, 0x10001, 0xFFFFFFFF, 0x100000000ull,
                                             0x1000000FAull, ~0ull, ~0ull - 1, 1ull << 63};
                const std::uint64_t rate = k & 1 ? in.take<std::uint64_t>() : big[in.take<std::uint8_t>() % 16];
                const std::uint64_t width = k & 2 ? in.take<std::uint64_t>() : big[in.take<std::uint8_t>() % 16];
                const std::uint64_t channels = k & 4 ? in.take<std::uint64_t>() : big[in.take<std::uint8_t>() % 16];
                const pelora_status s = pelora_check_format(rate, width, channels);
                explained(s);
                const bool inRange = rate >= 250 && rate <= 768000 && width >= 1 && width <= 4 && channels >= 1 && channels <= 8;
                expect((s == PELORA_OK) == inRange && (s == PELORA_OK || s == PELORA_REFUSED));
                break;
            }
            case 3:
            case 4:
            case 5:
            case 6: {  // bytes
                if (t.stream == nullptr) break;
                std::size_t n = pickCount(in);
                n = std::min(n, budget);
                const auto bytes = someBytes(in, t, n);
                const pelora_status s = pelora_stream_write(t.stream, n ? bytes.data() : nullptr, n);
                if (tracing()) std::fprintf(stderr, "%zu bytes, width %u\n", n, t.width);
                explained(s);
                // Holds for an empty write too: once finished, the length does not matter.
                if (t.finished) {
                    expect(s == PELORA_FINISHED);
                    break;
                }
                expect(s == PELORA_OK);
                // `n` was capped at the budget as a byte count, so taking off the smaller sample
                // count cannot wrap below 0.
                budget -= n / std::max<std::size_t>(1, t.width);
                t.written = t.written || n > 0;
                // Carries a begun sample over to the next write. At width 3 with 1 byte left, a
                // write of 7 makes 8: two whole samples, and 2 bytes left.
                t.partialIn += n;
                t.samplesIn += t.partialIn / t.width;
                t.partialIn %= t.width;
                break;
            }
            case 7: {  // floats
                if (t.stream == nullptr) break;
                std::size_t n = std::min(pickCount(in), budget);
                std::vector<float> floats(n);
                bool bad = false;
                for (auto& f : floats) {
                    f = in.take<std::uint8_t>() < 250 ? static_cast<float>(std::sin(++phase * 0.05) * 0.4) : pickFloat(in, phase);
                    bad = bad || !std::isfinite(f);
                }
                const pelora_status s = pelora_stream_write_floats(t.stream, n ? floats.data() : nullptr, n);
                explained(s);
                // The tests follow the order in which a refusal is expected: finished first, then
                // a begun sample, then a non-finite value. With a begun sample and a bad float,
                // either reason is accepted.
                if (t.finished) {
                    expect(s == PELORA_FINISHED);
                } else if (t.partialIn != 0) {
                    expect(s == PELORA_OUT_OF_ORDER || (bad && s == PELORA_REFUSED));
                } else if (bad) {
                    expect(s == PELORA_REFUSED);
                } else {
                    expect(s == PELORA_OK);
                    budget -= n;
                    t.written = true;  // even empty: it sets the levelling's scale
                    t.samplesIn += n;
                }
                break;
            }
            case 8:
            case 9:
            case 10:
                if (t.stream) read(in, t, false);
                break;
            case 11:
                if (t.stream) read(in, t, true);
                break;
            case 12:
                if (t.stream == nullptr) break;
                // Finishing twice must succeed as well. A sample left incomplete is dropped, so it
                // never reaches `samplesIn`.
                expect(pelora_stream_finish(t.stream) == PELORA_OK);
                t.finished = true;
                t.partialIn = 0;
                break;
            case 13: {
                if (t.stream == nullptr) break;
                double ratio = in.ratio();
                // A tiny ratio is let through when nothing has been written and the budget is
                // already small enough, at most 200 for 0.01. Otherwise it becomes 0.05, so that a
                // large input cannot be stretched into a huge output.
                if (tiny(ratio) && (t.written || budget > ratio * 20000.0)) ratio = 0.05;
                double before = 0;
                expect(pelora_stream_ratio(t.stream, &before) == PELORA_OK);
                const pelora_status s = pelora_stream_set_ratio(t.stream, ratio);
                explained(s);
                double after = 0;
                expect(pelora_stream_ratio(t.stream, &after) == PELORA_OK);
                // A refused ratio must leave the former one in force.
                expect(s == PELORA_OK ? after == ratio : (s == PELORA_REFUSED && after == before));
                break;
            }
            case 14:
                if (t.stream == nullptr) break;
                expect(pelora_stream_reset(t.stream) == PELORA_OK);
                t.fresh();
                break;
            case 15: {  // the pause stage
                if (t.stream == nullptr) break;
                static const char* names[] = {"mild", "medium", "strong", "", "Mild", "strongest"};
                double maxPause = 0;
                int threshold = 0;
                const char* name = names[in.take<std::uint8_t>() % 6];
                const pelora_status p = pelora_pause_trim_preset(name, &maxPause, &threshold);
                explained(p);
                // Numbers from the input replace the preset's when the name was refused, and in a
                // quarter of the other cases. The remainder keeps the threshold between -79 and
                // 79.
                if (p != PELORA_OK || in.take<std::uint8_t>() < 64) {
                    maxPause = in.ratio();
                    threshold = in.take<std::int32_t>() % 80;
                }
                const pelora_status check = pelora_check_pause_trim(maxPause, threshold);
                const pelora_status s = pelora_stream_set_pause_trim(t.stream, maxPause, threshold);
                explained(check);
                explained(s);
                // After input, a bad setting may be refused for its value or for its lateness.
                // Before input, the setter must agree with the plain check; a pause of 0 is left
                // out of that comparison.
                if (t.written) {
                    expect(s == PELORA_OUT_OF_ORDER || s == PELORA_REFUSED);
                } else if (maxPause != 0.0) {
                    expect((s == PELORA_OK) == (check == PELORA_OK));
                }
                double gotPause = -1;
                int gotThreshold = -1;
                expect(pelora_stream_pause_trim(t.stream, &gotPause, &gotThreshold) == PELORA_OK);
                if (s == PELORA_OK && maxPause != 0.0) expect(gotPause == maxPause && gotThreshold == threshold);
                std::int64_t trimmed = -1;
                expect(pelora_stream_frames_trimmed(t.stream, &trimmed) == PELORA_OK && trimmed >= 0);
                break;
            }
            case 16: {  // levelling
                if (t.stream == nullptr) break;
                // Takes 0, 1 or 2, so a non-zero value other than 1 is tried as well and must read
                // back as 1.
                const int enabled = in.take<std::uint8_t>() % 3;
                const double target = in.take<std::uint8_t>() < 128 ? -16.0 : in.ratio() * -10.0;
                const pelora_status s = pelora_stream_set_levelling(t.stream, enabled, target);
                explained(s);
                int got = -1;
                double gotTarget = 0;
                expect(pelora_stream_levelling(t.stream, &got, &gotTarget) == PELORA_OK);
                if (s == PELORA_OK && enabled) expect(got == 1 && gotTarget == target);
                break;
            }
            case 17: {  // the time map asked for
                if (t.stream == nullptr) break;
                const pelora_status s = pelora_stream_enable_time_map(t.stream);
                explained(s);
                expect(s == (t.written ? PELORA_OUT_OF_ORDER : PELORA_OK));
                // Stays on once set: a late request that is refused does not end a map asked for
                // earlier.
                t.mapOn = t.mapOn || s == PELORA_OK;
                break;
            }
            case 18:
                if (t.stream) {
                    const auto k = in.take<std::uint8_t>();
                    // Capacities run from 0 to 8; bytes from 128 up take a single batch and leave
                    // the rest for a later call.
                    takeMap(t, k % 9, k >= 128);
                }
                break;
            case 19:
                if (t.stream) lookUp(in, t);
                break;
            case 20: {  // null and odd pointers refused
                std::size_t stored = 0;
                std::uint8_t byte = 0;
                // The stream may be null here. The status expected is the same either way, so no
                // test for it is needed.
                expect(pelora_stream_read(t.stream, nullptr, 4, &stored) == PELORA_INVALID_ARGUMENT);
                expect(pelora_stream_read(t.stream, &byte, 1, nullptr) == PELORA_INVALID_ARGUMENT);
                expect(pelora_stream_write(t.stream, nullptr, 3) == PELORA_INVALID_ARGUMENT);
                expect(pelora_stream_take_time_map(t.stream, nullptr, 2, &stored) == PELORA_INVALID_ARGUMENT);
                double frame = 1.0;
                expect(pelora_map_frames(nullptr, 3, &frame, &frame, 1) == PELORA_INVALID_ARGUMENT);
                // With zero counts, null pointers are valid.
                expect(pelora_map_frames(nullptr, 0, nullptr, nullptr, 0) == PELORA_OK);
                expect(pelora_stream_new(22050, 2, 1.5, 1, nullptr) == PELORA_INVALID_ARGUMENT);
                expect(pelora_pause_trim_preset(nullptr, &frame, nullptr) == PELORA_INVALID_ARGUMENT);
                if (t.stream) {
                    std::size_t available = 0;
                    expect(pelora_stream_available(t.stream, &available) == PELORA_OK);
                }
                break;
            }
            case 21: {  // the block call
                std::vector<std::uint8_t> pcm(std::min<std::size_t>(pickCount(in), 4000));
                for (auto& b : pcm) b = in.take<std::uint8_t>();
                const double ratio = in.ratio();
                // Small ratios stretch the output, so the input is cut to 64 bytes to keep the
                // block call short.
                if (ratio < 0.1) pcm.resize(std::min<std::size_t>(pcm.size(), 64));
                uint8_t* out = reinterpret_cast<uint8_t*>(std::uintptr_t{0x20});
                std::size_t length = 99;
                const pelora_status s = pelora_convert(pcm.empty() ? nullptr : pcm.data(), pcm.size(), ratio, &out, &length);
                explained(s);
                if (s == PELORA_OK) {
                    // An empty result is reported as a null pointer, and `pelora_free` is called
                    // on that too.
                    expect(length == 0 ? out == nullptr : out != nullptr);
                    pelora_free(out);
                } else {
                    expect(out == reinterpret_cast<uint8_t*>(std::uintptr_t{0x20}) && length == 99);
                }
                break;
            }
            case 22:
                if (t.stream) drain(t);
                break;
            case 23:
                if (t.stream) {
                    // Finishing and draining in one operation lets short inputs reach the end
                    // check below.
                    expect(pelora_stream_finish(t.stream) == PELORA_OK);
                    t.finished = true;
                    t.partialIn = 0;
                    drain(t);
                }
                break;
        }
        if (t.stream) checkEnd(t);
    }
    // However the loop ended, the stream still held is taken through its whole life here, then
    // freed so that nothing leaks from one input to the next.
    if (t.stream) {
        expect(pelora_stream_finish(t.stream) == PELORA_OK);
        t.finished = true;
        t.partialIn = 0;
        drain(t);
        checkEnd(t);
        pelora_stream_free(t.stream);
    }
    return 0;
}
