#pragma once
// What the test suites, benchmarks and fuzz targets share beyond the plain
// forms of reference.hpp: PCM bytes of any width to and from samples, and the
// block call over a copy with the room it may use. Free of GoogleTest, so
// that the fuzz targets can take it too.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pelora/engine.hpp"
#include "pelora/pcm.hpp"

namespace support {

// Little-endian PCM of `width` (1 to 4) bytes a sample, as the format defines
// it: 2 to 4 bytes two's complement, keeping the low 8 * width bits of each
// value; 1 byte unsigned with 128 for silence, holding a 16-bit-scale value
// divided by 256 (truncated toward zero).
inline std::vector<std::uint8_t> encode(std::span<const std::int32_t> samples, int width = 2) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * static_cast<std::size_t>(width));
    for (const std::int32_t s : samples) {
        if (width == 1) {
            bytes.push_back(static_cast<std::uint8_t>(s / 256 + 128));
            continue;
        }
        const auto u = static_cast<std::uint32_t>(s);
        for (int b = 0; b < width; ++b) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    return bytes;
}

// The samples of encode's bytes (1-byte data at 16-bit scale); a trailing
// partial sample is dropped.
inline std::vector<std::int32_t> decode(std::span<const std::uint8_t> bytes, int width = 2) {
    std::vector<std::int32_t> samples(bytes.size() / static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t* p = bytes.data() + i * static_cast<std::size_t>(width);
        if (width == 1) {
            samples[i] = (std::int32_t{p[0]} - 128) * 256;
            continue;
        }
        std::uint32_t u = 0;
        for (int b = 0; b < width; ++b) u |= std::uint32_t{p[b]} << (8 * b);
        const int unused = 32 - 8 * width;  // sign-extend from the top byte
        samples[i] = static_cast<std::int32_t>(u << unused) >> unused;
    }
    return samples;
}

// A PCM format record; bits need not be a whole number of bytes, so that
// refused formats can be made too.
inline PeloraDotNet::native::WAVEFORMATEX format(std::uint16_t bits = 16, std::uint32_t rate = 22050,
                                                 std::uint16_t channels = 1) {
    const auto align = static_cast<std::uint16_t>(channels * (bits / 8));
    return {PeloraDotNet::native::WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

struct BlockCall {
    std::int32_t result;              // ChangeWaveSpeed's
    std::vector<std::uint8_t> bytes;  // the first dwBufferLength bytes after the call
    std::vector<std::uint8_t> block;  // the whole block after the call, guard bytes and all
    bool guardsKept;                  // the guard bytes past the room are untouched
};

inline constexpr std::uint8_t kGuardByte = 0xEE;
inline constexpr std::size_t kGuardBytes = 64;

// ChangeWaveSpeed over a copy of `input` in a block with the room it may use,
// input bytes * (ceil(1 / ratio) + 1) (twice the input where that is not a
// finite number), followed by guard bytes that it must not write.
inline BlockCall blockCall(std::span<const std::uint8_t> input, double ratio,
                           const PeloraDotNet::native::WAVEFORMATEX& fmt = format()) {
    const double stretch = 1.0 / ratio;
    const std::size_t factor =
        std::isfinite(stretch) && stretch > 0 && stretch < 1e6 ? static_cast<std::size_t>(std::ceil(stretch)) + 1 : 2;
    const std::size_t room = input.size() * factor;
    std::vector<std::uint8_t> block(room + kGuardBytes, kGuardByte);
    std::copy(input.begin(), input.end(), block.begin());
    PeloraDotNet::native::WAVEHDR h{};
    h.lpData = block.data();
    h.dwBufferLength = static_cast<std::uint32_t>(input.size());
    const std::int32_t result = PeloraDotNet::native::ChangeWaveSpeed(&fmt, &h, ratio);
    const bool guardsKept = std::all_of(block.begin() + static_cast<std::ptrdiff_t>(room), block.end(),
                                        [](std::uint8_t b) { return b == kGuardByte; });
    std::vector<std::uint8_t> bytes(block.begin(), block.begin() + h.dwBufferLength);
    return {result, std::move(bytes), std::move(block), guardsKept};
}

}  // namespace support
