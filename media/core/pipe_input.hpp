#pragma once
// Standard input that cannot seek, read as it arrives where the format
// allows: libsndfile for the PCM containers (it reads their headers front to
// back), FFmpeg for the compressed streams. Anything else is spooled.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelora::media {

enum class PipeReader { Sndfile, Ffmpeg, Spool };

struct PipeStart {
    PipeReader reader = PipeReader::Spool;
    std::string demuxer;             // FFmpeg's name for what the first bytes are
    std::vector<std::uint8_t> head;  // the bytes taken from the pipe to tell
};

// Takes the first bytes of fd, as they come, until FFmpeg's probe is sure
// what they are (or 64 KiB, or the end), and says who reads the stream.
// Throws MediaError when reading fails.
PipeStart probePipe(int fd, const std::string& name);

// The most of a PCM container's header read before its audio, to see its
// chunks: libsndfile on a pipe takes a chunk's size at its word and grows its
// header buffer to it (a 40-byte WAV cut inside a LIST chunk took 18 GB), and
// FFmpeg, reading the 64-bit forms, allocates a tag entry at its declared size.
inline constexpr std::size_t kMostHeader = 1 << 16;

// Whether `head` starts a 64-bit RIFF (RF64, BW64), which FFmpeg reads live.
bool isWideRiff(const std::vector<std::uint8_t>& head);
// Whether `head` starts a RIFF of any form (WAV, AVI; RIFX, RF64, BW64).
bool isRiff(const std::vector<std::uint8_t>& head);

// Whether the chunks of a RIFF (WAVE, in every form) or FORM (AIFF) head
// reach the audio ("data", "SSND") within kMostHeader bytes: yes, no, or
// not yet told.
std::optional<bool> chunksReachAudio(const std::vector<std::uint8_t>& head);

// A WAV whose data chunk declares 0 bytes, followed by audio, was left so by a
// writer that never came back to fill the size in (a recording cut off, a
// stream): its audio runs to the end, as for the unknown size 0xFFFFFFFF.
// The offset of that size field when the RIFF WAVE `head` holds one that is
// 0 (not in RF64 or BW64, whose sizes are elsewhere); nullopt otherwise.
std::optional<std::size_t> emptyDataSizeAt(const std::vector<std::uint8_t>& head);
// The same for an AU head whose data size libsndfile takes for no audio: 0,
// or from 0x7FFFFFFE up but the unknown 0xFFFFFFFF (a placeholder).
std::optional<std::size_t> unfilledAuSizeAt(const std::vector<std::uint8_t>& head);

// A pipe that yields `head` and then the rest of fd, fed by a thread: for a
// library that reads a descriptor itself after the head was taken.
class PrefixedPipe {
public:
    PrefixedPipe(int fd, std::vector<std::uint8_t> head);
    ~PrefixedPipe();  // closes the read end and waits for the thread
    PrefixedPipe(const PrefixedPipe&) = delete;
    PrefixedPipe& operator=(const PrefixedPipe&) = delete;

    int fd() const { return readEnd_; }
    // The error the feeding thread met reading fd, empty if none; valid
    // once the read end has reached its end.
    std::string failure() const;

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int stopRead_ = -1;   // closed by the destructor to wake the thread
    int stopWrite_ = -1;
    mutable std::mutex mutex_;
    std::string failure_;
    std::thread feeder_;
};

}  // namespace pelora::media
