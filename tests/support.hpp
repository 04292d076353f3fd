#pragma once
// What the test suites, benchmarks and fuzz targets share beyond the plain
// forms of reference.hpp: PCM bytes of any width to and from samples, the
// block call over a copy with the room it may use, and a stream driven in
// chunks as its callers drive it. Free of GoogleTest, so that the fuzz
// targets can take it too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelora/engine.hpp"
#include "pelora/pcm.hpp"
#include "pelora/speed_stream.hpp"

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
// blockRoom(ratio, input bytes) (twice the input where there is none, or none
// that 32-bit cursors reach: the driver refuses those), followed by guard
// bytes that it must not write.
inline BlockCall blockCall(std::span<const std::uint8_t> input, double ratio,
                           const PeloraDotNet::native::WAVEFORMATEX& fmt = format()) {
    const auto needed = PeloraDotNet::native::blockRoom(ratio, input.size());
    const std::size_t room = needed && *needed <= UINT32_MAX ? static_cast<std::size_t>(*needed) : 2 * input.size();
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

// Drives a stream as its callers do: writes `input` in chunks, reads in
// between, then finishes and reads until done(); returns all that was read.
// T picks the interface: std::uint8_t bytes, std::int32_t samples or float.
//   chunk()   the next write size (may be 0),
//   room()    the next read size (at least 1),
//   reads()   how many reads to make after that write (kUntilEmpty: until one gives 0).
inline constexpr std::size_t kUntilEmpty = std::numeric_limits<std::size_t>::max();

template <class T, class Chunk, class Room, class Reads>
std::vector<T> runStream(pelora::SpeedStream& stream, std::span<const T> input, Chunk chunk, Room room,
                         Reads reads) {
    std::vector<T> out;
    std::vector<T> buffer;
    auto readOnce = [&] {
        buffer.resize(room());
        std::size_t n = 0;
        if constexpr (std::is_same_v<T, std::uint8_t>) n = stream.readBytes(buffer);
        else if constexpr (std::is_same_v<T, float>) n = stream.readFloats(buffer);
        else n = stream.readSamples(buffer);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    };
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t n = std::min(input.size() - pos, chunk());
        const auto piece = input.subspan(pos, n);
        if constexpr (std::is_same_v<T, std::uint8_t>) stream.writeBytes(piece);
        else if constexpr (std::is_same_v<T, float>) stream.writeFloats(piece);
        else stream.writeSamples(piece);
        pos += n;
        const std::size_t count = reads();
        for (std::size_t r = 0; r < count && readOnce() > 0; ++r) {
        }
    }
    stream.finish();
    while (!stream.done()) readOnce();
    return out;
}

// Fixed chunk and read sizes, reading until empty after every write.
template <class T>
std::vector<T> runStream(pelora::SpeedStream& stream, std::span<const T> input, std::size_t chunk,
                         std::size_t room = 3000) {
    return runStream<T>(
        stream, input, [chunk] { return chunk; }, [room] { return room; }, [] { return kUntilEmpty; });
}

// One channel of interleaved samples.
template <class T>
std::vector<T> channel(const std::vector<T>& interleaved, std::size_t channels, std::size_t c) {
    std::vector<T> out;
    for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

// Channels of equal length, interleaved.
template <class T>
std::vector<T> interleave(const std::vector<std::vector<T>>& channels) {
    std::vector<T> out;
    for (std::size_t i = 0; i < channels.front().size(); ++i) {
        for (const auto& c : channels) out.push_back(c[i]);
    }
    return out;
}

}  // namespace support
