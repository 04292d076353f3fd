#include "core/format_table.hpp"
#include "core/text.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ffmpeg/ffmpeg_module.hpp"

namespace pelora_cli {
namespace {

constexpr OutputFormat sndfileFormat(std::string_view name, int major, std::string_view ext2 = {}, std::string_view ext3 = {},
                          bool tags = false) {
    return {name, {name, ext2, ext3}, Writer::Sndfile, major, nullptr, nullptr, false, tags, false, false, 0};
}
constexpr OutputFormat ffmpegFormat(std::string_view name, const char* muxer, const char* encoder, bool lossy, bool tags,
                          bool cover, bool chapters, int kbps, std::string_view ext2 = {}) {
    return {name, {name, ext2, {}}, Writer::Ffmpeg, 0, muxer, encoder, lossy, tags, cover, chapters, kbps};
}

// Bit rates a channel: enough that speech sounds as it did, at about the
// sizes audiobook and podcast files have.
const OutputFormat kFormats[] = {
    sndfileFormat("wav", SF_FORMAT_WAV, "wave", {}, true),
    sndfileFormat("wavex", SF_FORMAT_WAVEX),
    sndfileFormat("w64", SF_FORMAT_W64),
    sndfileFormat("rf64", SF_FORMAT_RF64),
    sndfileFormat("aiff", SF_FORMAT_AIFF, "aif", "aifc"),
    sndfileFormat("au", SF_FORMAT_AU, "snd"),
    sndfileFormat("caf", SF_FORMAT_CAF),
    ffmpegFormat("flac", "flac", "flac", false, true, true, true, 0),
    ffmpegFormat("ogg", "ogg", "libvorbis", true, true, true, true, 64, "oga"),
    ffmpegFormat("opus", "opus", "libopus", true, true, true, true, 32),
    ffmpegFormat("mp3", "mp3", "libmp3lame", true, true, true, true, 64),
    ffmpegFormat("m4a", "ipod", "aac", true, true, true, true, 64),
    ffmpegFormat("m4b", "ipod", "aac", true, true, true, true, 64),
    ffmpegFormat("aac", "adts", "aac", true, false, false, false, 64),
    sndfileFormat("voc", SF_FORMAT_VOC),
    sndfileFormat("sf", SF_FORMAT_IRCAM),
    sndfileFormat("mat", SF_FORMAT_MAT5),
    sndfileFormat("pvf", SF_FORMAT_PVF),
    sndfileFormat("xi", SF_FORMAT_XI),
    sndfileFormat("htk", SF_FORMAT_HTK),
    sndfileFormat("sds", SF_FORMAT_SDS),
    sndfileFormat("avr", SF_FORMAT_AVR),
    sndfileFormat("nist", SF_FORMAT_NIST),
    sndfileFormat("paf", SF_FORMAT_PAF),
    sndfileFormat("svx", SF_FORMAT_SVX, "8svx"),
    sndfileFormat("mpc", SF_FORMAT_MPC2K),
    sndfileFormat("raw", SF_FORMAT_RAW, "pcm"),
};

// The rates MPEG audio layer III carries: the standard's own, so known
// without asking an encoder.
constexpr int kMpegRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// An FFmpeg format is offered only where this build has its muxer and
// encoder (asked only when an FFmpeg format is named). Those libsndfile also
// writes are always offered, so that writing them without a cover or
// chapters never loads FFmpeg.
bool available(const OutputFormat& f) {
    if (f.writer == Writer::Sndfile || sndfileForm(f)) return true;
    try {
        return ffmpegBackend().canWrite(f.muxer, f.encoder);
    } catch (const std::exception&) {
        return false;
    }
}

std::string_view extensionOf(std::string_view path, bool& has) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    has = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) && dot + 1 < path.size();
    return has ? path.substr(dot + 1) : std::string_view{};
}

}  // namespace

const OutputFormat* formatForName(std::string_view name) {
    const std::string key = lowercase(name);
    for (const auto& f : kFormats) {
        for (const auto ext : f.extensions) {
            if (!ext.empty() && ext == key) return available(f) ? &f : nullptr;
        }
    }
    return nullptr;
}

const OutputFormat* formatForPath(std::string_view path, bool* hasExtension) {
    bool has = false;
    const std::string_view ext = extensionOf(path, has);
    if (hasExtension) *hasExtension = has;
    return has ? formatForName(ext) : nullptr;
}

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
    if (demuxer == "ogg") return formatForName(codec == "opus" ? "opus" : codec == "vorbis" ? "ogg" : "");
    if (demuxer == "aac") return formatForName("aac");
    if (demuxer == "wav" || demuxer == "flac" || demuxer == "mp3" || demuxer == "au" || demuxer == "w64" ||
        demuxer == "caf") {
        return formatForName(demuxer);
    }
    if (demuxer == "aiff") return formatForName("aiff");
    return nullptr;
}

std::string writableFormatList() {
    std::string list;
    // Named without asking FFmpeg, so that --help does not load it.
    for (const auto& f : kFormats) {
        if (!list.empty()) list += ", ";
        list += f.name;
    }
    return list;
}

std::vector<int> ratesTaken(const OutputFormat& format) {
    if (format.writer != Writer::Ffmpeg) return {};
    if (format.name == "mp3") return {std::begin(kMpegRates), std::end(kMpegRates)};
    if (sndfileForm(format)) return {};  // FLAC takes any rate
    std::vector<int> rates = ffmpegBackend().encoderRates(format.encoder);
    std::sort(rates.begin(), rates.end());
    return rates;
}

int nearestRateTaken(const OutputFormat& format, int rate) {
    const auto rates = ratesTaken(format);
    if (rates.empty() || std::find(rates.begin(), rates.end(), rate) != rates.end()) return rate;
    int best = rates.front();
    for (const int r : rates) {
        if (std::abs(r - rate) <= std::abs(best - rate)) best = r;  // ascending: ties end on the higher
    }
    return best;
}

const OutputFormat* sndfileForm(const OutputFormat& format) {
    static const OutputFormat kPlain[] = {
        sndfileFormat("flac", SF_FORMAT_FLAC, {}, {}, true),
    };
    for (const auto& f : kPlain) {
        if (format.writer == Writer::Ffmpeg && f.name == format.name) return &f;
    }
    return nullptr;
}

const OutputFormat* streamingPcm(const OutputFormat& format, std::uint16_t width, bool isFloat) {
    static const OutputFormat kWav[] = {
        ffmpegFormat("wav", "wav", "pcm_u8", false, false, false, false, 0), ffmpegFormat("wav", "wav", "pcm_s16le", false, false, false, false, 0),
        ffmpegFormat("wav", "wav", "pcm_s24le", false, false, false, false, 0), ffmpegFormat("wav", "wav", "pcm_s32le", false, false, false, false, 0),
        ffmpegFormat("wav", "wav", "pcm_f32le", false, false, false, false, 0)};
    static const OutputFormat kAu[] = {
        ffmpegFormat("au", "au", "pcm_s8", false, false, false, false, 0), ffmpegFormat("au", "au", "pcm_s16be", false, false, false, false, 0),
        ffmpegFormat("au", "au", "pcm_s24be", false, false, false, false, 0), ffmpegFormat("au", "au", "pcm_s32be", false, false, false, false, 0),
        ffmpegFormat("au", "au", "pcm_f32be", false, false, false, false, 0)};
    const OutputFormat* table = format.name == "wav" ? kWav : format.name == "au" ? kAu : nullptr;
    if (!table || format.writer != Writer::Sndfile) return nullptr;
    const std::size_t row = isFloat ? 4 : std::clamp<std::size_t>(width, 1, 4) - 1;
    return &table[row];
}

std::string describeRates(const std::vector<int>& rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

}  // namespace pelora_cli
