/*
 * Holds the table of output formats and answers lookups in it by name, by path or by what a
 * demuxer reported about the input. The lookups funnel into formatForName, which matches
 * extensions without regard to case and hides FFmpeg formats whose muxer or encoder is absent. The
 * pointers returned point into the static table, so they stay valid for the whole run and must not
 * be freed. The remaining functions list the writable formats and choose or describe the sample
 * rates an encoder takes.
 */
#include "media_formats.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "av_util.hpp"

namespace pelora_cli {
namespace {

// Builds a row written by libsndfile. The name is also the first extension, which lets one search
// serve both names and file extensions; unused extension slots stay empty.
constexpr OutputFormat sf(std::string_view name, int major, std::string_view ext2 = {}, std::string_view ext3 = {},
                          bool tags = false) {
    return {name, {name, ext2, ext3}, Writer::Sndfile, major, nullptr, nullptr, false, tags, false, false, 0};
}
// Builds a row written by FFmpeg. Its libsndfile major is 0, and kbps is the bit rate for one
// channel, 0 for a lossless format.
constexpr OutputFormat av(std::string_view name, const char* muxer, const char* encoder, bool lossy, bool tags,
                          bool cover, bool chapters, int kbps, std::string_view ext2 = {}) {
    return {name, {name, ext2, {}}, Writer::Ffmpeg, 0, muxer, encoder, lossy, tags, cover, chapters, kbps};
}

// Bit rates a channel: enough that speech sounds as it did, at about the
// sizes audiobook and podcast files have.
const OutputFormat kFormats[] = {
    sf("wav", SF_FORMAT_WAV, "wave", {}, true),
    sf("wavex", SF_FORMAT_WAVEX, {}, {}, true),
    sf("w64", SF_FORMAT_W64),
    sf("rf64", SF_FORMAT_RF64, {}, {}, true),
    sf("aiff", SF_FORMAT_AIFF, "aif", "aifc", true),
    sf("au", SF_FORMAT_AU, "snd"),
    sf("caf", SF_FORMAT_CAF, {}, {}, true),
    av("flac", "flac", "flac", false, true, true, true, 0),
    av("ogg", "ogg", "libvorbis", true, true, true, true, 64, "oga"),
    av("opus", "opus", "libopus", true, true, true, true, 32),
    av("mp3", "mp3", "libmp3lame", true, true, true, true, 64),
    av("m4a", "ipod", "aac", true, true, true, true, 64),
    av("m4b", "ipod", "aac", true, true, true, true, 64),
    av("aac", "adts", "aac", true, false, false, false, 64),
    sf("voc", SF_FORMAT_VOC),
    sf("sf", SF_FORMAT_IRCAM),
    sf("mat", SF_FORMAT_MAT5),
    sf("pvf", SF_FORMAT_PVF),
    sf("xi", SF_FORMAT_XI),
    sf("htk", SF_FORMAT_HTK),
    sf("sds", SF_FORMAT_SDS),
    sf("avr", SF_FORMAT_AVR),
    sf("nist", SF_FORMAT_NIST),
    sf("paf", SF_FORMAT_PAF),
    sf("svx", SF_FORMAT_SVX, "8svx"),
    sf("mpc", SF_FORMAT_MPC2K),
    sf("raw", SF_FORMAT_RAW, "pcm"),
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which plain char can give
    // for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An FFmpeg format is offered only where this build has its muxer and encoder.
bool available(const OutputFormat& f) {
    if (f.writer == Writer::Sndfile) return true;
    // The static runs quietLibraries once, at the first FFmpeg row tested and before the lookups
    // below.
    static const bool quiet = (av::quietLibraries(), true);
    (void)quiet;
    return av_guess_format(f.muxer, nullptr, nullptr) != nullptr && avcodec_find_encoder_by_name(f.encoder) != nullptr;
}

// A dot counts only after the last slash and with something behind it: "a.b/talk" and "talk." have
// no extension, "talk.en.wav" has "wav".
std::string_view extensionOf(std::string_view path, bool& has) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    has = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) && dot + 1 < path.size();
    return has ? path.substr(dot + 1) : std::string_view{};
}

}  // namespace

// Null means either an unknown name or a known format this FFmpeg build can't write. "AIF" finds
// the aiff row through its second extension. An empty name finds nothing, because empty slots are
// skipped.
const OutputFormat* formatForName(std::string_view name) {
    const std::string key = lower(name);
    for (const auto& f : kFormats) {
        for (const auto ext : f.extensions) {
            if (!ext.empty() && ext == key) return available(f) ? &f : nullptr;
        }
    }
    return nullptr;
}

// hasExtension, when given, lets the caller tell a path without an extension from one whose
// extension gives no format; both return null.
const OutputFormat* formatForPath(std::string_view path, bool* hasExtension) {
    bool has = false;
    const std::string_view ext = extensionOf(path, has);
    if (hasExtension) *hasExtension = has;
    return has ? formatForName(ext) : nullptr;
}

// Picks the output format that matches an input. The path's extension wins, even over what the
// demuxer found; the detected container decides for "-" or when the extension gives no format. A
// nonzero sndfileMajor means the libsndfile branch settles the answer, and demuxer is then not
// looked at.
const OutputFormat* formatForInput(std::string_view path, std::string_view demuxer, std::string_view codec,
                                   int sndfileMajor) {
    if (const OutputFormat* f = path == "-" ? nullptr : formatForPath(path)) return f;
    if (sndfileMajor != 0) {
        // A container libsndfile read and writes; its compressed ones (FLAC,
        // Ogg, MP3) are written by FFmpeg and found by name below.
        for (const auto& f : kFormats) {
            if (f.writer == Writer::Sndfile && f.sndfileMajor == sndfileMajor) return &f;
        }
        if (sndfileMajor == SF_FORMAT_FLAC) return formatForName("flac");
        if (sndfileMajor == SF_FORMAT_MPEG) return formatForName("mp3");
        if (sndfileMajor == SF_FORMAT_OGG) return formatForName(codec == "opus" ? "opus" : "ogg");
        return nullptr;
    }
    // FFmpeg's demuxer names: "mov,mp4,m4a,3gp,3g2,mj2" for every MP4 file.
    if (demuxer.find("mp4") != std::string_view::npos) return codec == "aac" ? formatForName("m4a") : nullptr;
    // The empty name makes formatForName return null, so an Ogg file holding some other codec gets
    // no format here. The libsndfile branch above differs: there, whatever isn't opus becomes ogg.
    if (demuxer == "ogg") return formatForName(codec == "opus" ? "opus" : codec == "vorbis" ? "ogg" : "");
    if (demuxer == "aac") return formatForName("aac");
    // These demuxer names are also names in the table, so they can be looked up unchanged.
    if (demuxer == "wav" || demuxer == "flac" || demuxer == "mp3" || demuxer == "au" || demuxer == "w64" ||
        demuxer == "caf") {
        return formatForName(demuxer);
    }
    if (demuxer == "aiff") return formatForName("aiff");
    return nullptr;
}

std::string writableFormatList() {
    std::string list;
    for (const auto& f : kFormats) {
        if (!available(f)) continue;
        if (!list.empty()) list += ", ";
        list += f.name;
    }
    return list;
}

// An empty result means no list of rates is known, not that no rate works: libsndfile rows, a
// missing encoder and an encoder without a list all give it. The rates come back ascending, which
// nearestRateTaken relies on.
std::vector<int> ratesTaken(const OutputFormat& format) {
    std::vector<int> rates;
    if (format.writer != Writer::Ffmpeg) return rates;
    const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder);
    if (!codec || !codec->supported_samplerates) return rates;
    // FFmpeg ends this array with a 0 instead of giving its length.
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) rates.push_back(*r);
    std::sort(rates.begin(), rates.end());
    return rates;
}

// Returns the rate itself when it is listed or when there is no list. With 16000 and 24000 on
// offer, 20000 is 4000 from both, and the <= moves best on to 24000.
int nearestRateTaken(const OutputFormat& format, int rate) {
    const auto rates = ratesTaken(format);
    if (rates.empty() || std::find(rates.begin(), rates.end(), rate) != rates.end()) return rate;
    int best = rates.front();
    for (const int r : rates) {
        if (std::abs(r - rate) <= std::abs(best - rate)) best = r;  // ascending: ties end on the higher
    }
    return best;
}

// Three rates read "8000, 16000 or 24000 Hz" and one reads "8000 Hz". An empty list would leave
// just " Hz", so check for that before calling.
std::string describeRates(const std::vector<int>& rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

}  // namespace pelora_cli
