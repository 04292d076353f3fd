#pragma once
// Audio encoded and muxed with FFmpeg's libraries (the compressed formats of
// the format table), tags, cover picture and chapters included, written to
// a descriptor that can seek (the tool's temporary output file).

#include <cstdint>
#include <memory>
#include <string>

#include "core/tags.hpp"
#include "ffmpeg/ffmpeg_module.hpp"

namespace pelora::media {


class AvOutput : public AudioWriter {
public:
    // Starts the file: header, tags, chapters, cover. Throws MediaError when
    // the format cannot hold the audio (rate, channels) or writing fails.
    // A descriptor that cannot seek (a pipe) gets what the muxer can stream:
    // a WAV header with sizes unknown, say, written at once.
    // The format is setup.format, written at setup.outputRate.
    AvOutput(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags);
    ~AvOutput() override;
    AvOutput(const AvOutput&) = delete;
    AvOutput& operator=(const AvOutput&) = delete;

    // n interleaved frames. Throws MediaError when encoding or writing fails.
    void write(const std::int32_t* frames, std::size_t n) override;
    // Chapters for close() to write, where the format takes them last.
    void closeWithChapters(std::vector<Chapter> chapters) override;
    // Flushes the encoder and completes the file; throws MediaError on failure.
    void close() override;

    // What the sample format became where the container could not hold the
    // input's ("24-bit", for 32-bit or float input to FLAC); empty otherwise.
    const std::string& narrowedTo() const;
    // Samples clamped to the output's range so far (float input above full
    // scale into an integer format).
    std::int64_t clampedSamples() const override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pelora::media
