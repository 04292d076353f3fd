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

namespace pelora_cli {

struct AudioInfo {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = -1;  // as the container declares it; -1 when unknown (a pipe)
    // Bytes a sample the engine runs at: 1 to 4. Lossy codecs decode to
    // 16 bits; 1-byte data is carried at 16-bit scale, as the engine takes it.
    std::uint16_t width = 2;
    bool isFloat = false;      // float samples, carried at the float scale given to read()
    bool lossy = false;
    std::int64_t bitRate = 0;  // of the audio stream, bits a second; 0 when unknown
    std::string demuxer;       // FFmpeg's names, e.g. "mov,mp4,m4a,3gp,3g2,mj2" and "aac"
    std::string codec;
    // The audio streams the container holds, and which of them (from 1) is
    // read; the others are left out.
    int audioTracks = 1;
    int audioTrack = 1;
};

struct NeedsSeeking : std::runtime_error {
    NeedsSeeking(const std::string& why, std::vector<std::uint8_t> taken)
        : std::runtime_error(why), consumed(std::move(taken)) {}
    std::vector<std::uint8_t> consumed;  // read from the descriptor, to come first in the spool
};

class AvInput {
public:
    // Opens a file and its best audio stream, naming it `name` in messages
    // (the path when empty). Throws CliError with the reason when there is no
    // audio FFmpeg can decode.
    explicit AvInput(const std::string& path, const std::string& name = {});
    // Reads a descriptor front to back without seeking (a pipe or a live
    // producer), decoding as data arrives; `head` holds bytes already taken
    // from it, read first. Throws NeedsSeeking, holding every byte taken
    // from fd (head included), when the stream is not one that can be read
    // so or not one FFmpeg recognises at all: callers spool those.
    AvInput(int fd, const std::string& name, std::vector<std::uint8_t> head = {});
    ~AvInput();
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    const AudioInfo& info() const;
    const MediaTags& tags() const;

    // Up to `frames` interleaved frames into `out` (frames * channels values).
    // Float data is scaled so that 1.0 becomes floatScale (clamped to the
    // int32 range); lossy data rounds to 16 bits, clamped, and the clamped
    // samples are counted. Returns the frames stored, 0 at the end. Throws
    // CliError when the stream cannot be decoded or changes its rate or
    // channel count part way.
    std::size_t read(std::int32_t* out, std::size_t frames, double floatScale = 2147483648.0);

    // Samples clamped so far.
    std::int64_t clampedSamples() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// True when FFmpeg can read a stream of this demuxer from a pipe, front to
// back, without seeking (WAV, AU, raw PCM, FLAC, MP3, Ogg, ADTS AAC, ...).
bool readsWithoutSeeking(const std::string& demuxer);

}  // namespace pelora_cli
