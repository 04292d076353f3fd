#pragma once
// Audio decoded with FFmpeg's libraries: the formats libsndfile does not read
// (M4A/M4B and other MP4 audio, AAC, the audio track of video files, ...),
// and every stream read as it arrives from a pipe. Frames come out
// interleaved as int32 at the engine's scale for the width reported.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tags.hpp"
#include "ffmpeg/ffmpeg_module.hpp"

namespace pelora::media {



class AvInput : public AudioReader {
public:
    // Opens a file and its best audio stream, naming it `name` in messages
    // (the path when empty). Throws MediaError with the reason when there is no
    // audio FFmpeg can decode.
    explicit AvInput(const std::string& path, const std::string& name = {});
    // Reads a descriptor front to back without seeking (a pipe or a live
    // producer), decoding as data arrives; `head` holds bytes already taken
    // from it, read first. Throws NeedsSeeking, holding every byte taken
    // from fd (head included), when the stream is not one that can be read
    // so or not one FFmpeg recognises at all: callers spool those.
    AvInput(int fd, const std::string& name, std::vector<std::uint8_t> head = {});
    ~AvInput() override;
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    const StreamInfo& info() const override;
    const MediaTags& tags() const override;

    // Up to `frames` interleaved frames into `out` (frames * channels values).
    // Float data is scaled so that 1.0 becomes floatScale (clamped to the
    // int32 range); lossy data rounds to 16 bits, clamped, and the clamped
    // samples are counted. Returns the frames stored, 0 at the end. Throws
    // MediaError when the stream cannot be decoded or changes its rate or
    // channel count part way.
    std::size_t read(std::int32_t* out, std::size_t frames, double floatScale = 2147483648.0) override;

    // Samples clamped so far.
    std::int64_t clampedSamples() const override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// True when FFmpeg can read a stream of this demuxer from a pipe, front to
// back, without seeking (WAV, AU, raw PCM, FLAC, MP3, Ogg, ADTS AAC, ...).
bool readsWithoutSeeking(const std::string& demuxer);

}  // namespace pelora::media
