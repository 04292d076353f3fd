#pragma once
// The tool's inputs and outputs, whichever library handles them: libsndfile
// reads what it always read and writes the uncompressed containers; FFmpeg's
// libraries read the rest (MP4/M4A/M4B, AAC, video files' audio, ...) and
// write the compressed formats. Standard input from a pipe is read as it
// arrives where its format allows, else spooled in $TMPDIR.

#include <cstdint>
#include <memory>
#include <string>

#include "core/source_sink.hpp"
#include "core/format_table.hpp"
#include "core/tags.hpp"

namespace pelora_cli {

struct SourceInfo {
    int sampleRate = 0;
    int channels = 0;
    std::uint16_t width = 2;   // bytes a sample the engine runs at
    bool isFloat = false;
    bool lossy = false;
    std::int64_t frames = -1;  // declared; -1 when unknown (a live pipe)
    std::int64_t bitRate = 0;
    int sndfileFormat = 0;     // the libsndfile format when libsndfile reads it, else 0
    std::string demuxer;       // FFmpeg's names, when FFmpeg reads it
    std::string codec;
    int audioTracks = 1;  // audio streams in the container; only audioTrack (from 1) is read
    int audioTrack = 1;
};

class Source : public FrameSource {
public:
    ~Source() override;
    // A descriptor to close when the source is done with.
    void holdDescriptor(int fd) { held_ = fd; }
    const SourceInfo& info() const { return info_; }
    const MediaTags& tags() const { return tags_; }
    // Read as it arrives from a pipe, not from a file or a spool.
    bool live() const { return live_; }
    // Samples the decoder clamped (lossy audio decoded above full scale).
    virtual std::int64_t clampedSamples() const { return 0; }
    // Every channel (the default), or their mean as one.
    virtual void mixDown(bool mono) = 0;

protected:
    SourceInfo info_;
    MediaTags tags_;
    bool live_ = false;

private:
    int held_ = -1;
};

// Opens an input: a file, or standard input ("-") and other descriptors
// that cannot seek (FIFOs, /dev/stdin). With `wantTags`, its tags, cover
// and chapters come too. Throws CliError with the reason.
std::unique_ptr<Source> openSource(const std::string& path, bool wantTags);

struct SinkSetup {
    const OutputFormat* format = nullptr;
    int sndfileFormat = 0;  // for libsndfile's formats: container and sample format
    int engineRate = 0;     // the rate the engine's samples come at
    int outputRate = 0;     // the rate written (resampled when it differs)
    std::uint16_t channels = 1;
    std::uint16_t width = 2;  // the scale of the engine's samples
    bool isFloat = false;     // float audio, at the stream's float scale with headroom
    std::int64_t sourceBitRate = 0;
    bool sourceLossy = false;
};

// A writer for the output file on `fd`, resampling when asked. Throws
// CliError when the format cannot hold the audio.
class Sink : public FrameSink {
public:
    // Samples clamped to fit the output's integer format.
    virtual std::int64_t clampedSamples() const { return 0; }
};
std::unique_ptr<Sink> openSink(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags);

}  // namespace pelora_cli
