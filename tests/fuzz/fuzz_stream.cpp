// The stream with arbitrary chunkings and reads gives the block driver's
// bytes, in every channel when the channels are equal, with its time map on
// or off; the map, taken now and then while it runs, is whole at the end.
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/engine.hpp"
#include "pelora/speed_stream.hpp"
#include "support.hpp"
#include "time_map_check.hpp"

using namespace pelora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const double ratios[] = {0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    static const std::uint32_t rates[] = {250, 8000, 22050, 44100};
    FuzzInput in(data, size);
    const double ratio = ratios[in.take<std::uint8_t>() % 8];
    const std::uint32_t rate = rates[in.take<std::uint8_t>() % 4];
    const auto width = static_cast<std::uint16_t>(1 + in.take<std::uint8_t>() % 4);
    const auto chunkSeed = in.take<std::uint32_t>();
    const auto channels = static_cast<std::uint16_t>(1 + (chunkSeed >> 30) % 3);
    const std::vector<std::uint8_t> audio = in.rest();

    // The block call.
    const auto call = support::blockCall(audio, ratio, support::format(static_cast<std::uint16_t>(8 * width), rate));
    if (call.result != 1 || !call.guardsKept) __builtin_trap();
    const std::vector<std::uint8_t>& block = call.bytes;

    // The stream over every channel a copy of the audio, cut by a small generator.
    std::vector<std::uint8_t> input;
    for (std::size_t at = 0; at + width <= audio.size(); at += width) {
        for (std::uint16_t c = 0; c < channels; ++c) input.insert(input.end(), &audio[at], &audio[at] + width);
    }
    if (channels == 1) input = audio;  // with its trailing partial sample
    std::uint32_t state = chunkSeed | 1;
    auto next = [&state] { state ^= state << 13; state ^= state >> 17; state ^= state << 5; return state; };
    SpeedStream stream(rate, width, ratio, channels);
    const bool mapped = (chunkSeed >> 29) & 1;
    if (mapped) stream.enableTimeMap();
    std::vector<TimePoint> map;
    auto take = [&] {
        const auto points = stream.takeTimeMap();
        map.insert(map.end(), points.begin(), points.end());
    };
    const auto out = support::runStream<std::uint8_t>(
        stream, input, [&] { return std::size_t{next() % 700}; }, [&] { return std::size_t{1 + next() % 4096}; },
        [&] {
            if (mapped && next() % 4 == 0) take();
            return std::size_t{next() % 2};
        });
    if (out.size() != block.size() * channels) __builtin_trap();
    if (mapped) {
        take();
        const auto frame = static_cast<std::size_t>(width) * channels;
        if (!wholeTimeMap(map, static_cast<std::int64_t>(input.size() / frame), static_cast<std::int64_t>(out.size() / frame))) {
            __builtin_trap();
        }
    }
    for (std::size_t s = 0; s < block.size() / width; ++s) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            for (std::uint16_t b = 0; b < width; ++b) {
                if (out[(s * channels + c) * width + b] != block[s * width + b]) __builtin_trap();
            }
        }
    }
    return 0;
}
