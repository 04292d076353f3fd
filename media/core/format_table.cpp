#include "core/format_table.hpp"
#include "core/text.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

#include "ffmpeg/ffmpeg_module.hpp"

namespace pelora::media {
namespace {

constexpr WriterHolds kNothing{};
constexpr WriterHolds kTags{true, false, false};
constexpr WriterHolds kEverything{true, true, true};

// Written by libsndfile only.
constexpr OutputFormat sndfileOnly(std::string_view name, int major, std::string_view ext2 = {},
                                   std::string_view ext3 = {}) {
    return {name, {name, ext2, ext3}, false, {}, major, kNothing, nullptr, nullptr, kNothing, false};
}
// Written by FFmpeg only, streamed to a pipe unless it is MP4, which takes
// its chapters last.
constexpr OutputFormat ffmpegOnly(std::string_view name, const char* muxer, const char* encoder, WriterHolds holds,
                                  LossyRates rates, std::string_view ext2 = {}) {
    const bool mp4 = std::string_view(muxer) == "ipod";
    return {name, {name, ext2, {}}, true, rates, 0, kNothing, muxer, encoder, holds, !mp4, mp4};
}

// Speech defaults: enough that a voice sounds as recorded, at about what
// audiobook and podcast files spend (Opus is transparent for speech from 24
// kb/s mono; MP3 and AAC need more, Vorbis between). The limits are what the
// encoders take: libopus 6 to 256 kb/s a channel (512 in stereo), LAME 8 to 320 (the
// nearest rate MPEG has at the sample rate), FFmpeg's AAC 8 to 512 (it holds
// to what its frames carry), libvorbis 32 to 500, of which it takes only a
// band at each sample rate and channel count (at 8 kHz mono, 32 to 40: the
// defaults lie in every band).
// Beyond two channels (surround, seldom speech) each channel gets what keeps
// distinct channels apart.
constexpr LossyRates kOpusRates{24, 32, 32, 6, 512, 256};
constexpr LossyRates kMp3Rates{64, 96, 64, 8, 320, 0};
constexpr LossyRates kAacRates{64, 96, 64, 8, 512, 0};
constexpr LossyRates kVorbisRates{40, 64, 64, 32, 500, 0};

const OutputFormat kFormats[] = {
    // name, extensions, lossy, bit rates, libsndfile's container and holds, FFmpeg's muxer, encoder and holds, streams
    {"wav", {"wav", "wave", {}}, false, {}, SF_FORMAT_WAV, kTags, "wav", nullptr, kNothing, true},
    sndfileOnly("wavex", SF_FORMAT_WAVEX),
    sndfileOnly("w64", SF_FORMAT_W64),
    sndfileOnly("rf64", SF_FORMAT_RF64),
    sndfileOnly("aiff", SF_FORMAT_AIFF, "aif", "aifc"),
    {"au", {"au", "snd", {}}, false, {}, SF_FORMAT_AU, kNothing, "au", nullptr, kNothing, true},
    sndfileOnly("caf", SF_FORMAT_CAF),
    {"flac", {"flac", {}, {}}, false, {}, SF_FORMAT_FLAC, kTags, "flac", "flac", kEverything, true},
    ffmpegOnly("ogg", "ogg", "libvorbis", kEverything, kVorbisRates, "oga"),
    ffmpegOnly("opus", "opus", "libopus", kEverything, kOpusRates),
    ffmpegOnly("mp3", "mp3", "libmp3lame", kEverything, kMp3Rates),
    ffmpegOnly("m4a", "ipod", "aac", kEverything, kAacRates),
    ffmpegOnly("m4b", "ipod", "aac", kEverything, kAacRates),
    ffmpegOnly("aac", "adts", "aac", kNothing, kAacRates),
    sndfileOnly("voc", SF_FORMAT_VOC),
    sndfileOnly("sf", SF_FORMAT_IRCAM),
    sndfileOnly("mat", SF_FORMAT_MAT5),
    sndfileOnly("pvf", SF_FORMAT_PVF),
    sndfileOnly("xi", SF_FORMAT_XI),
    sndfileOnly("htk", SF_FORMAT_HTK),
    sndfileOnly("sds", SF_FORMAT_SDS),
    sndfileOnly("avr", SF_FORMAT_AVR),
    sndfileOnly("nist", SF_FORMAT_NIST),
    sndfileOnly("paf", SF_FORMAT_PAF),
    sndfileOnly("svx", SF_FORMAT_SVX, "8svx"),
    sndfileOnly("mpc", SF_FORMAT_MPC2K),
    sndfileOnly("raw", SF_FORMAT_RAW, "pcm"),
};

// The rates MPEG audio layer III carries: the standard's own, so known
// without asking an encoder.
constexpr int kMpegRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// An FFmpeg format is offered only where this build has its muxer and
// encoder (asked only when an FFmpeg format is named). Those libsndfile also
// writes are always offered, so that writing them without a cover or
// chapters never loads FFmpeg.
bool available(const OutputFormat& f) {
    if (f.sndfileMajor != 0) return true;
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
        // A container libsndfile read and writes; its compressed ones that
        // only FFmpeg writes (Ogg, MP3) are found by name below.
        for (const auto& f : kFormats) {
            if (f.sndfileMajor == sndfileMajor) return &f;
        }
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

namespace {
std::string lossyFormatList() {
    std::string list;
    for (const auto& f : kFormats) {
        if (!f.lossy) continue;
        if (!list.empty()) list += ", ";
        list += f.name;
    }
    return list;
}
}  // namespace

int lossyKbps(const OutputFormat& format, int channels, int asked) {
    if (asked != 0) return asked;
    const LossyRates& r = format.rates;
    const int kbps = channels <= 1 ? r.mono : channels == 2 ? r.stereo : r.perChannel * channels;
    return std::clamp(kbps, r.least, r.most);
}

void checkBitRate(const OutputFormat& format, int kbps) {
    if (!format.lossy) {
        throw MediaError("--bitrate is for lossy outputs (" + lossyFormatList() + "); " + std::string(format.name) +
                           " is written without loss",
                       kExitUsage);
    }
    if (kbps < format.rates.least || kbps > format.rates.most) {
        throw MediaError("--bitrate " + std::to_string(kbps) + ": " + std::string(format.name) + " is written at " +
                           std::to_string(format.rates.least) + " to " + std::to_string(format.rates.most) + " kb/s",
                       kExitUsage);
    }
}

void checkChannelBitRate(const OutputFormat& format, int kbps, int channels) {
    const int most = format.rates.mostPerChannel;
    if (most == 0 || kbps <= most * channels) return;
    throw MediaError("--bitrate " + std::to_string(kbps) + ": " + std::string(format.name) + " is written at up to " +
                         std::to_string(most) + " kb/s a channel, " + std::to_string(most * channels) + " for " +
                         (channels == 1 ? std::string("one channel") : std::to_string(channels) + " channels"),
                     kExitUsage);
}

LossyRates bitRateLimits() {
    LossyRates limits{0, 0, 0, 1 << 30, 0, 0};
    for (const auto& f : kFormats) {
        if (!f.lossy) continue;
        limits.least = std::min(limits.least, f.rates.least);
        limits.most = std::max(limits.most, f.rates.most);
    }
    return limits;
}

std::string describeBitRates() {
    // Formats of one encoder (M4A, M4B, AAC) share a line.
    std::vector<std::pair<std::string, LossyRates>> groups;
    for (const auto& f : kFormats) {
        if (!f.lossy) continue;
        const LossyRates& r = f.rates;
        if (!groups.empty()) {
            const LossyRates& g = groups.back().second;
            if (g.mono == r.mono && g.stereo == r.stereo && g.perChannel == r.perChannel && g.least == r.least &&
                g.most == r.most && g.mostPerChannel == r.mostPerChannel) {
                groups.back().first += '/';
                groups.back().first += f.name;
                continue;
            }
        }
        groups.emplace_back(std::string(f.name), r);
    }
    std::string text;
    for (const auto& [names, r] : groups) {
        if (!text.empty()) text += "; ";
        char rates[96];
        std::snprintf(rates, sizeof rates, " %d mono, %d stereo (%d to %d", r.mono, r.stereo, r.least, r.most);
        text += names;
        text += rates;
        if (r.mostPerChannel != 0) text += ", " + std::to_string(r.mostPerChannel) + " a channel";
        text += ')';
    }
    return text;
}

std::vector<int> ratesTaken(const OutputFormat& format) {
    if (format.sndfileMajor != 0) return {};  // PCM and FLAC take any rate, whoever writes them
    if (format.name == "mp3") return {std::begin(kMpegRates), std::end(kMpegRates)};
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

Writer writerFor(const OutputFormat& format, bool live, bool cover, bool chapters) {
    if (!format.muxer) return Writer::Sndfile;
    if (format.sndfileMajor == 0 || (live && format.streams)) return Writer::Ffmpeg;
    const bool onlyFfmpeg = (cover && format.ffmpeg.cover && !format.sndfile.cover) ||
                            (chapters && format.ffmpeg.chapters && !format.sndfile.chapters);
    return onlyFfmpeg ? Writer::Ffmpeg : Writer::Sndfile;
}

const char* pcmEncoder(const OutputFormat& format, std::uint16_t width, bool isFloat) {
    static const char* const kWav[] = {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le"};
    static const char* const kAu[] = {"pcm_s8", "pcm_s16be", "pcm_s24be", "pcm_s32be", "pcm_f32be"};
    const char* const* table = format.name == "wav" ? kWav : format.name == "au" ? kAu : nullptr;
    if (!table) return nullptr;
    return table[isFloat ? 4 : std::clamp<std::size_t>(width, 1, 4) - 1];
}

std::string describeRates(const std::vector<int>& rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

}  // namespace pelora::media
