#pragma once
// libsndfile over a seekable descriptor or bytes in memory, opened safely
// beside other threads' opens, and the audio length a file's header declares.
// FFmpeg-free: the Python module takes the same rule from here.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pelora::media {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// The bytes libsndfile reads, through sndfileBytesIo: a seekable descriptor
// (read with pread, so its offset is untouched) or memory, and the length
// libsndfile is told they have.
struct SndfileBytes {
    int fd = -1;
    const std::uint8_t* bytes = nullptr;
    sf_count_t size = 0;
    sf_count_t reportedSize = 0;
    sf_count_t position = 0;
    // A 32-bit size field read as 0xFFFFFFFF, the unknown size, whatever it
    // holds; -1 for none (see emptyDataSizeAt).
    sf_count_t unknownSizeAt = -1;
};
extern SF_VIRTUAL_IO sndfileBytesIo;

// An open and, when it failed, why. libsndfile keeps the reason in one
// global that every open rewrites, so opens and the reading of that reason
// happen under one lock: a file's reason is its own, whatever other threads
// open meanwhile.
struct SndfileOpened {
    SndfileHandle file;
    int error = SF_ERR_NO_ERROR;  // SF_ERR_UNRECOGNISED_FORMAT, ...
    std::string reason;
};
SndfileOpened openSndfile(SF_VIRTUAL_IO& io, void* user, int mode, SF_INFO& info);
// Holds that lock for this thread's opens while it lives, so that the few
// opens of one file (its own, the probes of its header) wait for other
// threads once, not each. Nests.
class SndfileOpenHold {
public:
    SndfileOpenHold();
    ~SndfileOpenHold();
    SndfileOpenHold(const SndfileOpenHold&) = delete;
    SndfileOpenHold& operator=(const SndfileOpenHold&) = delete;
};
// A descriptor libsndfile reads itself (a pipe, front to back); fd stays open.
SndfileOpened openSndfile(int fd, int mode, SF_INFO& info);

// Has `bytes` read a WAV's data chunk that declares 0 bytes, with bytes after
// it, to the end of the file (see emptyDataSizeAt); false, changing nothing,
// for any other file.
bool readEmptyDataChunkToEnd(SndfileBytes& bytes);
// The same for an AU file whose data size libsndfile takes for no audio (0,
// or any from 0x7FFFFFFE up but the unknown 0xFFFFFFFF: a live producer's
// placeholder) with bytes after its data offset.
bool readAuDataToEnd(SndfileBytes& bytes);

// For a FLAC file whose metadata blocks run past its end (a file cut before
// its audio), the reason ("is truncated: ..."); else empty.
std::string flacMetadataPastEnd(const SndfileBytes& bytes);

// Whether libsndfile takes `head`, the first bytes of a stream, for a file
// it reads.
bool sndfileRecognises(const std::uint8_t* head, std::size_t size);

// Streaming writers put a placeholder size in a 32-bit header, just below
// 2^31 or 2^32 (0x7FFFF000, 0xFFFFFFFF, ...), because they cannot seek back;
// such files are complete as they are. Other sizes, however large, are
// taken at their word.
inline bool isPlaceholderSize(double bytes) {
    constexpr double kBand = 0x10000;
    constexpr double k2G = 0x80000000, k4G = 0x100000000;
    return (bytes >= k2G - kBand && bytes <= k2G) || bytes >= k4G - kBand;
}

// The frames of audio a header declares, for the containers whose header
// holds the length (WAV, WAVEX, RF64, AIFF, AU, CAF, W64); -1 where there is
// none to tell (another container, a streaming writer's placeholder, a
// header that gives no length). `info` is what libsndfile found opening
// `bytes`. A file holding fewer frames than this was cut.
std::int64_t declaredFrames(const SndfileBytes& bytes, const SF_INFO& info);
// The same for a whole file in memory; -1 also when libsndfile cannot open it.
std::int64_t declaredFrames(const std::uint8_t* data, std::size_t size);

}  // namespace pelora::media
