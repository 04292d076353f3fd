#pragma once
// The faces of the tool's readers and writers that the background threads
// see, whichever library is behind them (libsndfile or FFmpeg's).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/format_table.hpp"

namespace pelora::media {

// An input's audio, whichever library reads it.
struct StreamInfo {
    int sampleRate = 0;
    int channels = 0;
    // Bytes a sample the engine runs at: 1 to 4. Lossy codecs decode to
    // 16 bits; 1-byte data is carried at 16-bit scale, as the engine takes it.
    std::uint16_t width = 2;
    bool isFloat = false;      // float samples, carried at the float scale given to read()
    bool lossy = false;
    std::int64_t frames = -1;  // as the container declares it; -1 when unknown (a live pipe)
    std::int64_t bitRate = 0;  // of the audio stream, bits a second; 0 when unknown
    int sndfileFormat = 0;     // the libsndfile format when libsndfile reads it, else 0
    std::string demuxer;       // FFmpeg's names when FFmpeg reads it, e.g. "mov,mp4,m4a,3gp,3g2,mj2" and "aac"
    std::string codec;
    // The audio streams the container holds, and which of them (from 1) is
    // read; the others are left out.
    int audioTracks = 1;
    int audioTrack = 1;
    int subtitleStreams = 0;  // subtitle streams beside the audio, which no output carries
};

// An output's audio and the format it is written in, whichever library
// writes it.
struct SinkSetup {
    const OutputFormat* format = nullptr;
    Writer writer = Writer::Sndfile;  // the library that writes it (writerFor)
    int sndfileFormat = 0;  // for libsndfile's writer: container and sample format
    int engineRate = 0;     // the rate the samples come at
    int outputRate = 0;     // the rate written (resampled when it differs); one the format takes
    std::uint16_t channels = 1;
    std::uint16_t width = 2;  // the scale of the samples: 1 to 4 bytes, 1-byte data at 16-bit scale
    bool isFloat = false;
    double floatScale = 2147483648.0;  // the value of 1.0 in float samples
    int kbps = 0;  // a lossy format's bit rate (lossyKbps), kbit/s

};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Channels of each frame read().
    virtual std::uint16_t outputChannels() const = 0;
    // Up to `frames` interleaved frames into `out`: integer data as int32 at
    // the engine's scale for its width, float data as floats. Returns the
    // frames read, 0 at the end. Throws MediaError for undecodable data.
    virtual std::size_t read(std::int32_t* out, std::size_t frames) = 0;
    virtual std::size_t read(float* out, std::size_t frames) = 0;
};

// A block of output: the engine's samples as handed over, then the same
// ready for a writer, in the sample type it takes.
struct EncodedBlock {
    Buffer<std::int32_t> engine;  // room; the first engineCount are output
    std::size_t engineCount = 0;
    bool encoded = false;  // encode() has filled the fields below
    Buffer<short> shorts;
    Buffer<int> ints;
    Buffer<double> doubles;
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
    // Throws MediaError when the block cannot be written.
    virtual void write(const EncodedBlock& block) = 0;
    // Completes the file; throws MediaError when it cannot be completed.
    virtual void close() = 0;
};

}  // namespace pelora::media
