#pragma once
// Streaming speed change: samples in as they arrive, converted samples out as
// soon as they are final. For a constant ratio the output is exactly what the
// block conversion gives for the whole input, however the input is cut into
// chunks and wherever reads fall in between. Memory stays at a few working
// frames plus the output not yet read.
//
//   PeloraDotNet::SpeedStream stream(22050, 2, 1.5);   // 16-bit mono, 1.5x faster
//   std::vector<std::uint8_t> out(8192);
//   while (auto chunk = next_chunk()) {                 // any sizes
//       stream.writeBytes(*chunk);
//       while (std::size_t n = stream.readBytes(out)) sink(out.data(), n);
//   }
//   stream.finish();
//   while (std::size_t n = stream.readBytes(out)) sink(out.data(), n);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pelora/export.hpp"

namespace PeloraDotNet {

class PELORA_API SpeedStream {
public:
    // One channel at sampleRate (250 or more) samples per second, bytesPerSample
    // 1 to 4 (1-byte data is unsigned; samples are then held at 16-bit scale,
    // as (byte - 128) * 256). Throws std::invalid_argument for a refused format
    // or ratio (see setRatio), std::bad_alloc when memory runs out.
    SpeedStream(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio);
    ~SpeedStream();
    SpeedStream(SpeedStream&&) noexcept;
    SpeedStream& operator=(SpeedStream&&) noexcept;
    SpeedStream(const SpeedStream&) = delete;
    SpeedStream& operator=(const SpeedStream&) = delete;

    // Changes the ratio from the next cycle on. Throws std::invalid_argument,
    // leaving the ratio as it was, for ratios the engine refuses: 1 (no change),
    // not above 0, NaN, infinite, so small that 1 / ratio overflows, or so near
    // 1 that a pass-through would exceed 2^31 samples.
    void setRatio(double ratio);
    double ratio() const;

    // Input as PCM bytes of the stream's width, little-endian (any split,
    // including inside a sample), or as samples of the stream's scale. Throws
    // std::logic_error after finish().
    void writeBytes(std::span<const std::uint8_t> bytes);
    void writeSamples(std::span<const std::int32_t> samples);

    // Ends the input. A trailing partial sample is dropped. Idempotent.
    void finish();

    // Converted output ready now; returns how much was stored. Bytes may stop
    // inside a sample: the next readBytes goes on from there. 0 with
    // done() false means "write more input".
    std::size_t readBytes(std::span<std::uint8_t> out);
    std::size_t readSamples(std::span<std::int32_t> out);
    std::size_t availableSamples() const;

    // finish() was called and every output sample has been read.
    bool done() const;

    std::uint32_t sampleRate() const;
    std::uint16_t bytesPerSample() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace PeloraDotNet
