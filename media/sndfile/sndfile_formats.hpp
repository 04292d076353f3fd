#pragma once
// What the tool knows of libsndfile's containers and sample formats: one
// table of sample formats and one of containers (in sndfile_formats.cpp), and the
// choices made from them.

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace pelora::media {

struct SampleFormat {
    int subtype;                 // SF_FORMAT_PCM_16, ...
    std::uint16_t engineWidth;   // bytes per sample the engine runs it at
    std::uint16_t storedBytes;   // bytes per sample in a file, at most
    bool isFloat;
};

// The row for the sample format of `format` (a whole libsndfile format or
// its subtype); formats the table does not name decode at about 16 bits.
const SampleFormat& sampleFormatOf(int format);

// The libsndfile format for the output: container from the output's
// extension (the input's when it says nothing), sample format following the
// input's where the container allows it. Throws MediaError if none fits or the
// container cannot be written.
int chooseOutputFormat(const std::string& outputPath, const SF_INFO& input, int channels);
// The same for a container already chosen (`major`, an SF_FORMAT_* type);
// `outputPath` names the output in messages.
int chooseOutputFormat(int major, const std::string& outputPath, const SF_INFO& input, int channels);

// Throws MediaError, before any work, when `frames` frames of `channels`
// channels would not fit the sizes the container of `format` can record.
void refuseOversizedOutput(const std::string& outputPath, int format, double frames, int channels);

}  // namespace pelora::media
