#pragma once
// The faces of the tool's readers and writers that the background threads
// see, whichever library is behind them (libsndfile or FFmpeg's).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelora_cli {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Channels of each frame read().
    virtual std::uint16_t outputChannels() const = 0;
    // Up to `frames` interleaved frames into `out`: integer data as int32 at
    // the engine's scale for its width, float data as floats. Returns the
    // frames read, 0 at the end. Throws CliError for undecodable data.
    virtual std::size_t read(std::int32_t* out, std::size_t frames) = 0;
    virtual std::size_t read(float* out, std::size_t frames) = 0;
};

// A block of output: the engine's samples as handed over, then the same
// ready for a writer, in the sample type it takes.
struct EncodedBlock {
    std::vector<std::int32_t> engine;  // room; the first engineCount are output
    std::size_t engineCount = 0;
    bool encoded = false;  // encode() has filled the fields below
    std::vector<short> shorts;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::size_t frames = 0;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Converts n engine samples (whole frames) into `into`; runs on the
    // writing thread just before write(), or on the producing thread when
    // encodesEarly().
    virtual void encode(const std::int32_t* samples, std::size_t n, EncodedBlock& into) = 0;
    // True when encode() costs about as much as the conversion (resampling):
    // then it runs beside the writer's encoder instead of before it.
    virtual bool encodesEarly() const { return false; }
    // Throws CliError when the block cannot be written.
    virtual void write(const EncodedBlock& block) = 0;
    // Completes the file; throws CliError when it cannot be completed.
    virtual void close() = 0;
};

}  // namespace pelora_cli
