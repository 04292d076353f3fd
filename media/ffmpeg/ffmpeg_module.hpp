#pragma once
// What the media layer asks of FFmpeg's libraries, behind one interface.
// The libraries (and the hundred-odd libraries they load) live in a module
// opened the first time a file needs them, so that a WAV or FLAC run starts
// without them and never maps them.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/pipe_input.hpp"
#include "core/source_sink.hpp"
#include "core/tags.hpp"

namespace pelora::media {

// Thrown by openPipe when the stream cannot be read front to back or is
// not one FFmpeg recognises: the caller spools it.
struct NeedsSeeking : std::runtime_error {
    NeedsSeeking(const std::string& why, std::vector<std::uint8_t> taken)
        : std::runtime_error(why), consumed(std::move(taken)) {}
    std::vector<std::uint8_t> consumed;  // read from the descriptor, to come first in the spool
};
class AudioReader {
public:
    virtual ~AudioReader() = default;
    virtual const StreamInfo& info() const = 0;
    virtual const MediaTags& tags() const = 0;
    // As AvInput::read.
    virtual std::size_t read(std::int32_t* out, std::size_t frames, double floatScale) = 0;
    virtual std::int64_t clampedSamples() const = 0;
};

class AudioWriter {
public:
    virtual ~AudioWriter() = default;
    virtual void write(const std::int32_t* frames, std::size_t n) = 0;
    // Chapters that close() writes as it completes the file, where the
    // format takes them last (OutputFormat::chaptersLast).
    virtual void closeWithChapters(std::vector<Chapter> chapters) = 0;
    virtual void close() = 0;
    virtual std::int64_t clampedSamples() const = 0;
};

class SampleRateConverter {
public:
    virtual ~SampleRateConverter() = default;
    virtual void convert(const std::int32_t* in, std::size_t n, std::vector<std::int32_t>& out) = 0;
    virtual void finish(std::vector<std::int32_t>& out) = 0;
    virtual std::int64_t clampedSamples() const = 0;
};

// The module's calls: AvInput, AvOutput and RateConverter (which implement
// the interfaces above) and the tag and probe functions; errors are thrown
// as they throw them.
class MediaBackend {
public:
    virtual ~MediaBackend() = default;
    virtual std::unique_ptr<AudioReader> openFile(const std::string& path, const std::string& name) const = 0;
    virtual std::unique_ptr<AudioReader> openPipe(int fd, const std::string& name,
                                                  std::vector<std::uint8_t> head) const = 0;
    virtual std::unique_ptr<AudioWriter> openWriter(int fd, const std::string& name, const SinkSetup& setup,
                                                    const MediaTags& tags) const = 0;
    virtual std::unique_ptr<SampleRateConverter> openRateConverter(int channels, int fromRate, int toRate,
                                                                   std::int64_t lowest,
                                                                   std::int64_t highest) const = 0;
    virtual MediaTags readTags(const std::string& path) const = 0;
    virtual PipeStart probePipe(int fd, const std::string& name) const = 0;
    // FFmpeg's name for a file's container from its first bytes; "" when unsure.
    virtual std::string probeFile(int fd, const std::string& path) const = 0;
    virtual bool canWrite(const char* muxer, const char* encoder) const = 0;
    virtual std::vector<int> encoderRates(const char* encoder) const = 0;
};

// The module, opened on first use. Throws MediaError naming the module when
// it cannot be opened (a broken installation).
const MediaBackend& ffmpegBackend();

// Looks for the module at `path` instead of beside the program (for a front
// end that is a library itself, such as the Python module, which carries the
// module in its own folder). Only before the module's first use.
void useFfmpegModuleAt(const std::string& path);

}  // namespace pelora::media

// The module's one exported symbol.
extern "C" const pelora::media::MediaBackend* pelora_media_backend();
