#pragma once
// The formats written, what each holds and which library writes it. An
// output is named by its extension or by --format.
//
// libsndfile writes the uncompressed containers, and FLAC when there is no
// cover or chapter to carry; FFmpeg's libraries write FLAC otherwise,
// because only they carry cover art and chapters there, and the lossy
// formats always: libsndfile's MP3 encoder garbles stereo and records no
// encoder delay, and its Ogg Vorbis takes a random serial number each run
// and more than two channels in the wrong order. FFmpeg also writes WAV, AU
// and the compressed formats to a pipe as they are converted, which
// libsndfile cannot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::media {

enum class Writer { Sndfile, Ffmpeg };

// What one library's writer puts in a file of the format.
struct WriterHolds {
    bool tags = false;      // title, artist, album, ...
    bool cover = false;     // a cover picture
    bool chapters = false;  // chapter marks
};

// A lossy format's bit rates, in kbit/s for the whole stream: the speech
// defaults for one and two channels, and for more a rate a channel; the
// least and most its encoder takes, and the most it takes a channel (0:
// no limit a channel).
struct LossyRates {
    int mono = 0;
    int stereo = 0;
    int perChannel = 0;  // beyond two channels
    int least = 0;
    int most = 0;
    int mostPerChannel = 0;
};

struct OutputFormat {
    std::string_view name;  // for --format, and the first extension
    std::string_view extensions[3];
    bool lossy;
    LossyRates rates;      // lossy formats' bit rates; all 0 for the others
    int sndfileMajor;      // libsndfile's SF_FORMAT_* container when it writes the format, else 0
    WriterHolds sndfile;   // what libsndfile's writer holds
    const char* muxer;     // FFmpeg's muxer when it writes the format, else nullptr
    const char* encoder;   // its encoder; nullptr for PCM, chosen by the samples (pcmEncoder)
    WriterHolds ffmpeg;    // what FFmpeg's writer holds
    bool streams;          // FFmpeg writes it to a pipe as it is converted (MP4 needs its index last)
    // FFmpeg's muxer writes the chapters as it completes the file (MP4's
    // index comes last), so they can be placed by the conversion itself.
    bool chaptersLast = false;

    // What the format holds, with the writer that holds the most.
    bool tags() const { return sndfile.tags || ffmpeg.tags; }
    bool cover() const { return sndfile.cover || ffmpeg.cover; }
    bool chapters() const { return sndfile.chapters || ffmpeg.chapters; }
    const WriterHolds& holds(Writer writer) const { return writer == Writer::Sndfile ? sndfile : ffmpeg; }
};

// The library that writes `format`: FFmpeg's when the output is streamed
// (`live`, and the format streams) or when it carries a cover or chapters
// that only FFmpeg's writer holds there; libsndfile's otherwise, where it
// writes the format at all.
Writer writerFor(const OutputFormat& format, bool live, bool cover, bool chapters);

// FFmpeg's PCM encoder for a format it writes with none named (WAV, AU):
// 8 to 32 bits, or float, as the samples come.
const char* pcmEncoder(const OutputFormat& format, std::uint16_t width, bool isFloat);

// The bit rate, in kbit/s, a lossy `format` is written at for `channels`:
// `asked` (--bitrate) when it is not 0, else the format's speech default.
int lossyKbps(const OutputFormat& format, int channels, int asked);

// Throws MediaError (usage) unless `format` is lossy and its encoder takes
// `kbps`; the reason names the format's range.
void checkBitRate(const OutputFormat& format, int kbps);
// Throws MediaError (usage) when `kbps` is more than `format`'s encoder
// takes for `channels`; checked once the channel count is known.
void checkChannelBitRate(const OutputFormat& format, int kbps, int channels);

// The least and the most any lossy format takes, for the argument's range.
LossyRates bitRateLimits();

// "Opus 24 kb/s mono, 32 stereo; ..." for --help.
std::string describeBitRates();

// The format a file name's extension names (case ignored), or nullptr when
// it has none or names none we write; `hasExtension` tells the two apart.
const OutputFormat* formatForPath(std::string_view path, bool* hasExtension = nullptr);
// The format --format NAME names (a name or any of its extensions), or nullptr.
const OutputFormat* formatForName(std::string_view name);
// The format of an input, to write the output in when OUTPUT names none:
// its extension first, then what its container and codec were found to be
// (an FFmpeg demuxer and codec name, or a libsndfile container). nullptr
// when the input's format is one we read but do not write.
const OutputFormat* formatForInput(std::string_view path, std::string_view demuxer, std::string_view codec,
                                   int sndfileMajor);

// "wav, flac, ...": the names of every format the tool writes.
std::string writableFormatList();

// The rates the format's encoder takes, empty when it takes any rate the
// tool handles; and the one nearest `rate` (rate itself when taken; ties go
// to the higher rate, which loses less).
std::vector<int> ratesTaken(const OutputFormat& format);
int nearestRateTaken(const OutputFormat& format, int rate);

// "8000, 12000, 16000, 24000 or 48000 Hz"
std::string describeRates(const std::vector<int>& rates);

}  // namespace pelora::media
