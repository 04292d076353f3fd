#pragma once
// Audio encoded and muxed with FFmpeg's libraries (the compressed formats of
// the format table), tags, cover picture and chapters included, written to
// a descriptor that can seek (the tool's temporary output file).

#include <cstdint>
#include <memory>
#include <string>

#include "core/tags.hpp"

namespace pelora_cli {

struct OutputFormat;

struct OutputAudio {
    int sampleRate = 0;  // must be one the format takes (see nearestRateTaken)
    int channels = 1;
    std::uint16_t width = 2;  // of the samples handed to write(): 1 to 4, 1-byte data at 16-bit scale
    bool isFloat = false;
    double floatScale = 2147483648.0;  // the value of 1.0 in float samples
    // The source's audio, for the lossy bit rate: a lossy source keeps its
    // own rate, anything else gets the format's rate for each channel.
    std::int64_t sourceBitRate = 0;
    bool sourceLossy = false;
};

class AvOutput {
public:
    // Starts the file: header, tags, chapters, cover. Throws CliError when
    // the format cannot hold the audio (rate, channels) or writing fails.
    // A descriptor that cannot seek (a pipe) gets what the muxer can stream:
    // a WAV header with sizes unknown, say, written at once.
    AvOutput(int fd, const std::string& name, const OutputFormat& format, const OutputAudio& audio,
             const MediaTags& tags);
    ~AvOutput();
    AvOutput(const AvOutput&) = delete;
    AvOutput& operator=(const AvOutput&) = delete;

    // n interleaved frames. Throws CliError when encoding or writing fails.
    void write(const std::int32_t* frames, std::size_t n);
    // Flushes the encoder and completes the file; throws CliError on failure.
    void close();

    // What the sample format became where the container could not hold the
    // input's ("24-bit", for 32-bit or float input to FLAC); empty otherwise.
    const std::string& narrowedTo() const;
    // Samples clamped to the output's range so far (float input above full
    // scale into an integer format).
    std::int64_t clampedSamples() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pelora_cli
