#include "sndfile/sndfile_formats.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace pelora::media {
namespace {

// Engine widths follow the decoded precision: 1-byte data runs at 1 byte,
// float as 32-bit integers, everything else at the width of its samples.
constexpr SampleFormat kSampleFormats[] = {
    {SF_FORMAT_PCM_S8, 1, 1, false},        {SF_FORMAT_PCM_U8, 1, 1, false},
    {SF_FORMAT_PCM_16, 2, 2, false},        {SF_FORMAT_PCM_24, 3, 3, false},
    {SF_FORMAT_PCM_32, 4, 4, false},        {SF_FORMAT_FLOAT, 4, 4, true},
    {SF_FORMAT_DOUBLE, 4, 8, true},         {SF_FORMAT_ULAW, 2, 1, false},
    {SF_FORMAT_ALAW, 2, 1, false},          {SF_FORMAT_IMA_ADPCM, 2, 1, false},
    {SF_FORMAT_MS_ADPCM, 2, 1, false},      {SF_FORMAT_GSM610, 2, 1, false},
    {SF_FORMAT_VOX_ADPCM, 2, 1, false},     {SF_FORMAT_NMS_ADPCM_16, 2, 1, false},
    {SF_FORMAT_NMS_ADPCM_24, 2, 1, false},  {SF_FORMAT_NMS_ADPCM_32, 2, 1, false},
    {SF_FORMAT_G721_32, 2, 1, false},       {SF_FORMAT_G723_24, 2, 1, false},
    {SF_FORMAT_G723_40, 2, 1, false},       {SF_FORMAT_DWVW_12, 2, 2, false},
    {SF_FORMAT_DWVW_16, 2, 2, false},       {SF_FORMAT_DWVW_24, 3, 3, false},
    {SF_FORMAT_DWVW_N, 2, 4, false},        {SF_FORMAT_DPCM_8, 2, 1, false},
    {SF_FORMAT_DPCM_16, 2, 2, false},       {SF_FORMAT_ALAC_16, 2, 2, false},
    {SF_FORMAT_ALAC_20, 3, 3, false},       {SF_FORMAT_ALAC_24, 3, 3, false},
    {SF_FORMAT_ALAC_32, 4, 4, false},       {SF_FORMAT_VORBIS, 2, 2, false},
    {SF_FORMAT_OPUS, 2, 2, false},          {SF_FORMAT_MPEG_LAYER_I, 2, 2, false},
    {SF_FORMAT_MPEG_LAYER_II, 2, 2, false}, {SF_FORMAT_MPEG_LAYER_III, 2, 2, false},
};
constexpr SampleFormat kAbout16Bits{0, 2, 2, false};

// The sizes a container's header can record.
enum class SizeLimit {
    kBytes32,   // 32-bit byte counts (RIFF, IFF, AU and most others)
    kFrames36,  // FLAC's 36-bit sample count
    kNone,      // 64-bit sizes, or none recorded
};

struct Container {
    int major;
    SizeLimit limit;
    bool writable;  // libsndfile can write it to a descriptor
    std::initializer_list<const char*> extensions;
};

// Containers not named here have 32-bit sizes, the safe assumption.
const Container kContainers[] = {
    {SF_FORMAT_WAV, SizeLimit::kBytes32, true, {"wav", "wave"}},
    {SF_FORMAT_WAVEX, SizeLimit::kBytes32, true, {"wavex"}},
    {SF_FORMAT_AIFF, SizeLimit::kBytes32, true, {"aif", "aiff", "aifc"}},
    {SF_FORMAT_AU, SizeLimit::kBytes32, true, {"au", "snd"}},
    {SF_FORMAT_FLAC, SizeLimit::kFrames36, true, {"flac"}},
    {SF_FORMAT_OGG, SizeLimit::kNone, true, {"ogg", "oga", "opus"}},
    {SF_FORMAT_MPEG, SizeLimit::kNone, true, {"mp3"}},
    {SF_FORMAT_CAF, SizeLimit::kNone, true, {"caf"}},
    {SF_FORMAT_W64, SizeLimit::kNone, true, {"w64"}},
    {SF_FORMAT_RF64, SizeLimit::kNone, true, {"rf64"}},
    {SF_FORMAT_RAW, SizeLimit::kNone, true, {"raw", "pcm"}},
    {SF_FORMAT_VOC, SizeLimit::kBytes32, true, {"voc"}},
    {SF_FORMAT_IRCAM, SizeLimit::kBytes32, true, {"sf"}},
    {SF_FORMAT_MAT5, SizeLimit::kBytes32, true, {"mat"}},
    {SF_FORMAT_PVF, SizeLimit::kBytes32, true, {"pvf"}},
    {SF_FORMAT_XI, SizeLimit::kBytes32, true, {"xi"}},
    {SF_FORMAT_HTK, SizeLimit::kBytes32, true, {"htk"}},
    {SF_FORMAT_SDS, SizeLimit::kBytes32, true, {"sds"}},
    {SF_FORMAT_AVR, SizeLimit::kBytes32, true, {"avr"}},
    {SF_FORMAT_NIST, SizeLimit::kBytes32, true, {"nist"}},
    {SF_FORMAT_PAF, SizeLimit::kBytes32, true, {"paf"}},
    {SF_FORMAT_SVX, SizeLimit::kBytes32, true, {"svx", "8svx"}},
    {SF_FORMAT_MPC2K, SizeLimit::kBytes32, true, {"mpc"}},
    // Sound Designer 2 keeps its header in a resource fork: libsndfile
    // cannot write one through a descriptor.
    {SF_FORMAT_SD2, SizeLimit::kBytes32, false, {"sd2"}},
};

// RIFF, AIFF and AU sizes are 32-bit; leave room for their headers.
constexpr double kFourGiBFormatLimit = 4294967295.0 - 65536.0;
// FLAC counts the samples of a stream in 36 bits.
constexpr double kFlacFrameLimit = 68719476735.0;
// Counts beyond this are not worth spelling out.
constexpr double kLargestNamedCount = 1e15;

// The container named by the file's extension; null when it names none.
const Container* containerFromExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = lowercase(path.substr(dot + 1));
    for (const Container& c : kContainers) {
        for (const char* name : c.extensions) {
            if (ext == name) return &c;
        }
    }
    return nullptr;
}

const Container& containerOf(int major) {
    static const Container unnamed{0, SizeLimit::kBytes32, true, {}};
    for (const Container& c : kContainers) {
        if (c.major == major) return c;
    }
    return unnamed;
}

// "about 4410000 bytes", or "too large" when the count is beyond reason.
std::string aboutCount(double count, const char* unit) {
    if (!(count <= kLargestNamedCount)) return "too large";
    char text[64];
    std::snprintf(text, sizeof text, "about %.0f %s", count, unit);
    return text;
}

}  // namespace

const SampleFormat& sampleFormatOf(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    for (const SampleFormat& f : kSampleFormats) {
        if (f.subtype == subtype) return f;
    }
    return kAbout16Bits;
}

int chooseOutputFormat(const std::string& outputPath, const SF_INFO& input, int channels) {
    const Container* named = outputPath == "-" ? nullptr : containerFromExtension(outputPath);
    const int major = named ? named->major : input.format & SF_FORMAT_TYPEMASK;
    return chooseOutputFormat(major, outputPath, input, channels);
}

int chooseOutputFormat(int major, const std::string& outputPath, const SF_INFO& input, int channels) {
    if (!containerOf(major).writable) {
        throw MediaError(aboutOutput(outputPath, "this format cannot be written; choose another extension"));
    }
    const SampleFormat& in = sampleFormatOf(input.format);
    const bool opus = lowercase(outputPath).ends_with(".opus");
    std::vector<int> candidates;
    auto add = [&candidates](std::initializer_list<int> subtypes) {
        for (const int subtype : subtypes) candidates.push_back(subtype);
    };
    if (opus) add({SF_FORMAT_OPUS});
    // libsndfile's format check accepts MPEG audio in WAV, which it cannot
    // write: MPEG audio follows only into an MPEG stream.
    const bool mpeg = in.subtype >= SF_FORMAT_MPEG_LAYER_I && in.subtype <= SF_FORMAT_MPEG_LAYER_III;
    if (!mpeg || major == SF_FORMAT_MPEG) add({input.format & SF_FORMAT_SUBMASK});
    switch (in.engineWidth) {
        case 1: add({SF_FORMAT_PCM_U8, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_16}); break;
        case 2: add({SF_FORMAT_PCM_16}); break;
        case 3: add({SF_FORMAT_PCM_24}); break;
        default:
            if (in.isFloat) add({SF_FORMAT_FLOAT});
            add({SF_FORMAT_PCM_32, SF_FORMAT_PCM_24});
            break;
    }
    // XI holds only its delta-coded PCM, lossless at 16 bits.
    add({SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_DPCM_16, SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III});
    for (const int subtype : candidates) {
        SF_INFO probe{};
        probe.samplerate = input.samplerate;
        probe.channels = channels;
        probe.format = major | subtype;
        if (sf_format_check(&probe)) return probe.format;
    }
    throw MediaError(aboutOutput(outputPath, "no sample format of this container can hold the audio"));
}

void refuseOversizedOutput(const std::string& outputPath, int format, double frames, int channels) {
    std::string text;
    switch (containerOf(format & SF_FORMAT_TYPEMASK).limit) {
        case SizeLimit::kBytes32: {
            const double bytes = frames * channels * sampleFormatOf(format).storedBytes;
            if (bytes <= kFourGiBFormatLimit) return;
            text = "the output would be " + aboutCount(bytes, "bytes") +
                   ", beyond the 4 GiB limit of this format; write .w64, .rf64, .caf or .flac instead";
            break;
        }
        case SizeLimit::kFrames36:
            if (frames <= kFlacFrameLimit) return;
            text = "the output would be " + aboutCount(frames, "samples") +
                   ", beyond the 2^36 samples a FLAC stream can count; write .w64, .rf64 or .caf instead";
            break;
        case SizeLimit::kNone: return;
    }
    throw MediaError(aboutOutput(outputPath, text));
}

}  // namespace pelora::media
