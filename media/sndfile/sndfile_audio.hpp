#pragma once
// Audio files through libsndfile, as mono int32 samples at the engine's scale
// for a width of 1 to 4 bytes (1-byte data at 16-bit scale).

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/source_sink.hpp"
#include "core/tags.hpp"
#include "sndfile/sndfile_open.hpp"
#include "pelora/limits.hpp"

namespace pelora::media {

// The reason when libsndfile does not know a file's format at all, so that
// another reader may try it.
struct UnrecognisedFormat : MediaError {
    using MediaError::MediaError;
};

// Throws MediaError naming the file unless the library takes `rate`.
void refuseUnsupportedRate(const std::string& path, std::uint32_t rate);

class InputSound : public FrameSource {
public:
    // Opens path ("-" for standard input) and checks that it is audio the tool
    // can convert. Throws MediaError with the reason.
    explicit InputSound(const std::string& path);
    // The same checks over bytes in memory (libsndfile's virtual I/O), for
    // callers that hold the file already; `bytes` must outlive the object.
    InputSound(const std::uint8_t* bytes, std::size_t size, const std::string& name);
    // A seekable descriptor (a spool, a file opened already), named `name`
    // in messages; the object closes it.
    InputSound(int seekableFd, const std::string& name);
    // A pipe read front to back as the data comes, through libsndfile's own
    // pipe reading (WAV, AU and AIFF headers come first); fd stays open.
    struct Live {};
    InputSound(int pipeFd, const std::string& name, Live);
    InputSound(const InputSound&) = delete;
    InputSound& operator=(const InputSound&) = delete;

    const SF_INFO& info() const { return info_; }
    std::uint16_t engineWidth() const { return width_; }
    bool isFloat() const { return float_; }
    // The frames the header declares; -1 when it declares none (a FLAC
    // stream written to a pipe leaves its total at 0, "unknown").
    std::int64_t frames() const { return lengthKnown_ ? info_.frames : -1; }
    // A text field of the file (SF_STR_TITLE, ...), or nullptr.
    const char* text(int which) const { return sf_get_string(file_.get(), which); }

    // Every channel (the default), or their mean as one.
    void mixDown(bool mono) { mixDown_ = mono && info_.channels > 1; }
    std::uint16_t outputChannels() const override {
        return mixDown_ ? 1 : static_cast<std::uint16_t>(info_.channels);
    }

    // Reads up to `frames` frames of outputChannels() interleaved samples into
    // `out`: integer data as int32 at the engine's scale for engineWidth(),
    // float data (isFloat()) as floats. Returns the frames read, 0 at the
    // end. Throws MediaError for undecodable data or a cut file.
    std::size_t read(std::int32_t* out, std::size_t frames) override;
    std::size_t read(float* out, std::size_t frames) override;

    ~InputSound();

private:
    void open();
    void checkOpened(SndfileOpened opened);
    void refuseTruncated();
    void refuseShortRead() const;
    bool startsWith(const char (&magic)[5]) const;  // whether the file's first 4 bytes are these
    void fromDescriptor(int fd);
    void hold();
    std::size_t framesPerRead(std::size_t frames) const;
    std::size_t finishRead(sf_count_t got);

    std::string path_;
    SndfileBytes source_;
    bool ownFd_ = false;
    bool live_ = false;
    bool lengthKnown_ = true;
    Buffer<std::uint8_t> held_;  // a short file's bytes, which file_ reads
    SndfileHandle file_;
    SF_INFO info_{};
    std::uint16_t width_ = 2;
    bool float_ = false;
    std::int64_t framesRead_ = 0;
    Buffer<int> intBuffer_;
    Buffer<short> shortBuffer_;
    Buffer<float> floatBuffer_;
    bool mixDown_ = false;
};

class OutputSound : public FrameSink {
public:
    // Writes `channels` interleaved channels to fd in the format `format`,
    // from engine samples at the scale of `width` bytes. With `headroom` the
    // samples may pass that scale's full scale (float audio beyond +-1.0):
    // float outputs keep them, integer outputs clip them and count them.
    // Fields of `tags` that the container holds are stored with it. Throws
    // MediaError when libsndfile refuses.
    OutputSound(int fd, const std::string& name, int format, int sampleRate, std::uint16_t channels,
                std::uint16_t width, bool headroom, const MediaTags* tags = nullptr);
    OutputSound(const OutputSound&) = delete;
    OutputSound& operator=(const OutputSound&) = delete;

    // Samples in libsndfile's type for this output, ready to write.
    using Encoded = EncodedBlock;
    // Converts n engine samples (whole frames); safe on another thread than
    // write(), not beside another encode().
    void encode(const std::int32_t* samples, std::size_t n, Encoded& into) override;
    // Samples clipped so far to fit an integer output.
    std::int64_t clipped() const { return clipped_; }
    // Throws MediaError when the block cannot be written.
    void write(const Encoded& block) override;
    // Completes the file; throws MediaError when it cannot be completed.
    void close() override;

    // The descriptor libsndfile writes through, with the first error of any
    // write, so that errors libsndfile's encoders ignore still count. While
    // libsndfile opens an empty file (under the lock all opens share), what
    // it writes is kept in `staged` and written once the lock is let go, so
    // that other threads' opens do not wait on this one's system calls.
    struct Sink {
        int fd;
        int error = 0;
        bool staging = false;
        std::vector<char> staged;  // the file from offset 0 while staging
        sf_count_t position = 0;   // libsndfile's offset while staging
    };

private:
    void throwIfFailed(const std::string& what) const;

    std::string name_;
    Sink sink_;
    SndfileHandle file_;
    std::uint16_t channels_;
    std::uint16_t width_;
    bool headroom_;
    bool float_ = false;
    bool mat5_ = false;
    std::int64_t clipped_ = 0;
};

}  // namespace pelora::media
