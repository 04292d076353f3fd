#pragma once
// The formats the tool writes, which library writes each, and what each
// container holds. An output is named by its extension or by --format.
//
// libsndfile writes the uncompressed containers, exactly as it always has,
// and FLAC when there is no cover or chapter to carry; FFmpeg's libraries
// write FLAC otherwise, because only they carry cover art and chapters
// there, and the lossy formats always: libsndfile's MP3 encoder garbles
// stereo and records no encoder delay, and its Ogg Vorbis takes a random
// serial number each run and more than two channels in the wrong order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora_cli {

enum class Writer { Sndfile, Ffmpeg };

struct OutputFormat {
    std::string_view name;  // for --format, and the first extension
    std::string_view extensions[3];
    Writer writer;
    int sndfileMajor;      // SF_FORMAT_* container (Writer::Sndfile)
    const char* muxer;     // FFmpeg muxer (Writer::Ffmpeg)
    const char* encoder;   // FFmpeg encoder (Writer::Ffmpeg)
    bool lossy;
    bool tags;             // holds title, artist, album, ...
    bool cover;            // holds a cover picture
    bool chapters;         // holds chapter marks
    int kbpsPerChannel;    // lossy bit rate when the input's is unknown or lossless
};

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

// The libsndfile form of FLAC, which it has always written:
// used when there is no cover picture or chapter to carry (which only
// FFmpeg writes), so that such outputs stay what they were. nullptr for
// other formats.
const OutputFormat* sndfileForm(const OutputFormat& format);

// WAV or AU written through FFmpeg's muxers, which can stream them to a
// pipe with their sizes left unknown (libsndfile cannot); nullptr for other
// formats. The encoder follows the samples: 8 to 32 bits, or float.
const OutputFormat* streamingPcm(const OutputFormat& format, std::uint16_t width, bool isFloat);

// "8000, 12000, 16000, 24000 or 48000 Hz"
std::string describeRates(const std::vector<int>& rates);

}  // namespace pelora_cli
