#pragma once
// Inputs and outputs behind one interface, whichever library handles them:
// libsndfile reads the PCM containers and FLAC and writes what the format
// table gives it; FFmpeg's libraries read the rest (MP3, Ogg, MP4/M4A/M4B,
// AAC, video files' audio, ...) and write the compressed formats. Standard input from a pipe is read as it
// arrives where its format allows, else spooled in $TMPDIR.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/source_sink.hpp"
#include "core/format_table.hpp"
#include "core/tags.hpp"

namespace pelora::media {


class Source : public FrameSource {
public:
    ~Source() override;
    // A descriptor to close when the source is done with.
    void holdDescriptor(int fd) { held_ = fd; }
    const StreamInfo& info() const { return info_; }
    const MediaTags& tags() const { return tags_; }
    // Read as it arrives from a pipe, not from a file or a spool.
    bool live() const { return live_; }
    // Samples the decoder clamped (lossy audio decoded above full scale).
    virtual std::int64_t clampedSamples() const { return 0; }
    // Every channel (the default), or their mean as one.
    virtual void mixDown(bool mono) = 0;

protected:
    StreamInfo info_;
    MediaTags tags_;
    bool live_ = false;

private:
    int held_ = -1;
};

// Opens an input: a file, or standard input ("-") and other descriptors
// that cannot seek (FIFOs, /dev/stdin). With `wantTags`, its tags, cover
// and chapters come too. Throws MediaError with the reason.
std::unique_ptr<Source> openSource(const std::string& path, bool wantTags);


// A writer for the output file on `fd`, resampling when asked. Throws
// MediaError when the format cannot hold the audio.
class Sink : public FrameSink {
public:
    // Samples clamped to fit the output's integer format.
    virtual std::int64_t clampedSamples() const { return 0; }
    // Chapters written as the file is completed, for a format FFmpeg writes
    // that takes them last (OutputFormat::chaptersLast); set before close().
    virtual void closeWithChapters(std::vector<Chapter> chapters);
};
std::unique_ptr<Sink> openSink(int fd, const std::string& name, const SinkSetup& setup, const MediaTags& tags);

}  // namespace pelora::media
