// The stream with arbitrary chunkings and reads gives the block driver's bytes.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/engine.hpp"
#include "pelora/speed_stream.hpp"

using namespace PeloraDotNet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const double ratios[] = {0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    static const std::uint32_t rates[] = {250, 8000, 22050, 44100};
    FuzzInput in(data, size);
    const double ratio = ratios[in.take<std::uint8_t>() % 8];
    const std::uint32_t rate = rates[in.take<std::uint8_t>() % 4];
    const auto width = static_cast<std::uint16_t>(1 + in.take<std::uint8_t>() % 4);
    const auto chunkSeed = in.take<std::uint32_t>();
    const std::vector<std::uint8_t> audio = in.rest();

    // The block call.
    const std::size_t factor = static_cast<std::size_t>(std::ceil(1.0 / ratio)) + 1;
    std::vector<std::uint8_t> block(audio.size() * factor + 1);
    std::copy(audio.begin(), audio.end(), block.begin());
    const native::WAVEFORMATEX wfx{1, 1, rate, rate * width, width, static_cast<std::uint16_t>(8 * width), 0};
    native::WAVEHDR hdr{};
    hdr.lpData = block.data();
    hdr.dwBufferLength = static_cast<std::uint32_t>(audio.size());
    if (native::ChangeWaveSpeed(&wfx, &hdr, ratio) != 1) __builtin_trap();
    block.resize(hdr.dwBufferLength);

    // The stream, cut by a small generator.
    std::uint32_t state = chunkSeed | 1;
    auto next = [&state] { state ^= state << 13; state ^= state >> 17; state ^= state << 5; return state; };
    SpeedStream stream(rate, width, ratio);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> room(4096);
    auto readSome = [&] {
        const std::size_t n = stream.readBytes(std::span(room).first(1 + next() % room.size()));
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    };
    std::size_t pos = 0;
    while (pos < audio.size()) {
        const std::size_t n = std::min<std::size_t>(audio.size() - pos, next() % 700);
        stream.writeBytes(std::span(audio).subspan(pos, n));
        pos += n;
        if (next() % 2) readSome();
    }
    stream.finish();
    while (!stream.done()) readSome();
    if (out != block) __builtin_trap();
    return 0;
}
