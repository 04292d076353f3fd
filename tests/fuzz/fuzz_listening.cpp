// The stream's pause and levelling stages on arbitrary audio, formats and
// chunkings: the same output however the input is cut, and with levelling
// off exactly the plain stream over what the pause stage alone keeps.
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "pause_shortener.hpp"
#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"
#include "support.hpp"

using namespace pelora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const double ratios[] = {0.5, 1.0, 1.5, 2.5};
    static const std::uint32_t rates[] = {250, 1000, 8000, 22050};
    static const PauseTrim trims[] = {{0.25, 1}, {0.3, 45}, {0.5, 35}, {0.8, 60}};
    FuzzInput in(data, size);
    // One number sets every option. 1105, for example, gives ratio 1.0 (1105 % 4 = 1), 250 Hz (276
    // % 4 = 0), width 2 (69 % 4 = 1), 3 channels (17 % 3 = 2), the first trim (4 % 4 = 0) and
    // levelling on (1 % 2).
    const auto choice = in.take<std::uint16_t>();
    const double ratio = ratios[choice % 4];
    const std::uint32_t rate = rates[(choice >> 2) % 4];
    const auto width = static_cast<std::uint16_t>(1 + (choice >> 4) % 4);
    const auto channels = static_cast<std::uint16_t>(1 + (choice >> 6) % 3);
    const PauseTrim trim = trims[(choice >> 8) % 4];
    const bool levelling = (choice >> 10) % 2 == 1;
    // The generator below would stay at zero for good if it started there, so the lowest bit is
    // forced on.
    const auto chunkSeed = in.take<std::uint32_t>() | 1;
    const std::vector<std::uint8_t> audio = in.rest();

    // Both streams are set up alike, so a difference in output comes from the cutting.
    auto make = [&] {
        SpeedStream stream(rate, width, ratio, channels);
        stream.setPauseTrim(trim);
        if (levelling) stream.setLevelling(Levelling{-16.0});
        return stream;
    };
    SpeedStream whole = make();
    const auto expected = support::runStream<std::uint8_t>(whole, audio, audio.size() + 1);
    std::uint32_t state = chunkSeed;
    auto next = [&state] { state ^= state << 13; state ^= state >> 17; state ^= state << 5; return state; };
    SpeedStream cut = make();
    const auto out = support::runStream<std::uint8_t>(
        cut, audio, [&] { return std::size_t{next() % 700}; }, [&] { return std::size_t{1 + next() % 4096}; },
        [&] { return std::size_t{next() % 2}; });
    if (out != expected || cut.framesTrimmed() != whole.framesTrimmed()) __builtin_trap();
    if (out.size() % (static_cast<std::size_t>(width) * channels) != 0) __builtin_trap();
    // The reference below has no levelling stage, so it can be compared only when levelling is
    // off.
    if (levelling) return 0;

    // Whole frames of the input through the pause stage alone, then a plain stream.
    std::vector<std::int32_t> samples = support::decode(audio, width);
    // Drops a partial last frame: 7 samples in 3 channels become 6.
    samples.resize(samples.size() - samples.size() % channels);
    detail::PauseShortener stage(rate, channels, trim, ratio);
    std::vector<std::int32_t> kept;
    stage.write(samples, kept);
    stage.finish(kept);
    if (stage.framesCut() != whole.framesTrimmed()) __builtin_trap();
    if (kept.size() + static_cast<std::size_t>(stage.framesCut()) * channels != samples.size()) __builtin_trap();
    SpeedStream plain(rate, width, ratio, channels);
    std::vector<std::uint8_t> direct, room(4096);
    auto drain = [&] {
        while (const std::size_t n = plain.readBytes(room)) direct.insert(direct.end(), room.begin(), room.begin() + n);
    };
    // 4096 is no multiple of 3, so with three channels a write can end inside a frame.
    for (std::size_t at = 0; at < kept.size(); at += 4096) {
        plain.writeSamples(std::span(kept).subspan(at, std::min<std::size_t>(4096, kept.size() - at)));
        drain();
    }
    // Ends the input before the loop that reads until done().
    plain.finish();
    while (!plain.done()) drain();
    if (out != direct) __builtin_trap();
    return 0;
}
