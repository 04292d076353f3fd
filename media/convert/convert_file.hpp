#pragma once
// One file through the engine: input of any format the tool reads, output
// in the format its name (or --format) asks for, tags and chapters along;
// and whole files as arrays of samples, read and written by the same rules.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/listening_pass.hpp"
#include "pelora/time_map.hpp"
#include "convert/reporter.hpp"

namespace pelora::media {

struct OutputFormat;

struct ConvertOptions {
    double ratio = 1.0;
    std::string ratioText;
    ListeningOptions listening;
    const OutputFormat* format = nullptr;  // --format; else the output's extension, else the input's format
    int rate = 0;                          // --rate; 0 keeps the input's (or the nearest the format takes)
    int bitRate = 0;                       // --bitrate, kbit/s, for lossy outputs; 0: the format's speech default
    bool tags = true;                      // copy tags, cover art and chapters
    bool mono = false;                     // mix every channel down to one
    bool quiet = false;
    std::vector<std::string> subtitles;    // SubRip or WebVTT files, retimed beside the output
    bool timeMap = false;                  // give the conversion's time map in the result
};

// The format an output is written in: `forced` (--format), else its
// extension; nullptr when it has none (or is standard output): the input's
// format then. Throws MediaError (usage) for an extension that names no
// format we write, listing those we do.
const OutputFormat* outputFormatFor(const std::string& output, const OutputFormat* forced);

// Throws MediaError (usage) for a file named by the empty string, which
// names no file: `side` is "input" or "output".
void refuseEmptyName(const std::string& path, const char* side);

// Throws MediaError when `output` is `input` by any name (a link, another
// path): writing it would replace the audio being read.
void refuseSameFile(const std::string& input, const std::string& output);

// Whether an existing output is whole: it starts as a file does (a rewrite
// in place cut short leaves its first bytes zero) and reads to its end
// without a fault, its header's length included. `why` says what is wrong.
bool outputIsWhole(const std::string& path, std::string& why);

struct ConvertResult {
    std::int64_t framesIn = 0;
    std::int64_t framesOut = 0;  // at the input's rate, before any resampling
    int sampleRate = 0;          // the input's
    int outputRate = 0;          // the rate written
    int channels = 0;            // written
    // With ConvertOptions::timeMap: where each input frame went (at the input's rate).
    std::vector<pelora::TimePoint> timeMap;
};

// Converts input into output; throws MediaError with the reason, leaving no
// output file behind.
ConvertResult convertFile(const ConvertOptions& options, const std::string& input, const std::string& output,
                          Reporter& reporter);

// A whole file's audio, interleaved: integers at the engine's scale for
// `width` (2 for 8- and 16-bit and lossy data, 3 for 24-bit, 4 for 32-bit),
// or floats at full scale 1.0.
struct AudioSamples {
    int sampleRate = 0;
    int channels = 0;
    std::uint16_t width = 2;
    bool isFloat = false;
    std::vector<std::int32_t> ints;  // when !isFloat
    std::vector<float> floats;       // when isFloat
};

// Reads every format convertFile reads; throws MediaError with the reason.
AudioSamples loadAudio(const std::string& path);

// Writes samples (whole frames of `channels`) to `path` in `format`, else
// the format its extension names, as convertFile would write them, without
// tags; `width` 2, 3 or 4 for integers at that scale. Throws MediaError,
// leaving no output file behind.
void saveAudio(const std::string& path, const OutputFormat* format, int sampleRate, int channels,
               std::uint16_t width, std::span<const std::int32_t> samples);
void saveAudio(const std::string& path, const OutputFormat* format, int sampleRate, int channels,
               std::span<const float> samples);

}  // namespace pelora::media
