/*
 * Carries tags, cover and chapters between FFmpeg's structures and MediaTags. Reading merges the
 * container's metadata with the audio stream's, normalises names, drops what described the old
 * encoding, and takes the first usable attached picture and the chapters in microseconds. Writing
 * goes by the output's muxer: Ogg and FLAC get Vorbis comments for fields and chapters, other
 * muxers get plain metadata and AVChapters. The cover's size can be read from the bytes of its PNG
 * or JPEG header, without decoding the picture.
 */
#include "ffmpeg/ffmpeg_tags.hpp"
#include "core/text.hpp"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "ffmpeg/ffmpeg_handles.hpp"
#include "core/format_table.hpp"

namespace pelora::media {
namespace {

// FFmpeg's microsecond clock (AV_TIME_BASE_Q is a C compound literal).
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// Names the formats share, kept in lower case so that one spelling reaches
// every muxer (Vorbis comments arrive in upper case).
constexpr std::string_view kCommonNames[] = {
    "title",  "artist",   "album",     "album_artist", "track",     "disc",     "date",
    "genre",  "comment",  "composer",  "performer",    "publisher", "copyright", "lyrics",
    "grouping", "encoded_by", "description", "synopsis", "show", "episode_id", "language",
};

// Records of the old encoding, wrong once the audio is re-encoded and shorter.
bool describesOldEncoding(const std::string& key) {
    // Entries are in lower case because the key is lowered before the search. The track and disc
    // totals are dropped as fields of their own since joinTotal() folds them into "track" and
    // "disc".
    static constexpr std::string_view kDropped[] = {
        "encoder",  "encoder_options", "major_brand", "minor_version", "compatible_brands",
        "creation_time", "handler_name", "vendor_id", "itunsmpb",  "itunnorm", "duration",
        "length",  "tlen",  "cuesheet", "metadata_block_picture", "waveformatextensible_channel_mask",
        "tracktotal", "totaltracks", "disctotal", "totaldiscs",
    };
    const std::string k = lowercase(key);
    if (std::find(std::begin(kDropped), std::end(kDropped), k) != std::end(kDropped)) return true;
    if (k.starts_with("id3v2_priv.")) return true;
    // Vorbis chapter comments: read into chapters, written from them.
    return k.starts_with("chapter") && k.size() > 7 && std::isdigit(static_cast<unsigned char>(k[7]));
}

// Names outside the common list keep their spelling: "TITLE" becomes "title", but "MyTag" stays
// "MyTag".
std::string canonicalName(const std::string& key) {
    const std::string k = lowercase(key);
    for (const auto name : kCommonNames) {
        if (k == name) return k;
    }
    return key;
}

// The lookup ignores case, so "tracktotal" also finds "TRACKTOTAL". The text returned belongs to
// the dictionary.
const char* value(const AVDictionary* dict, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// "3" and a total of "12" become "3/12", the form ID3 and MP4 hold.
void joinTotal(MediaTags& tags, const AVDictionary* dict, const char* field, const char* total1, const char* total2) {
    const char* total = value(dict, total1);
    if (!total) total = value(dict, total2);
    if (!total || !*total) return;
    for (auto& [k, v] : tags.fields) {
        // A value that already has a slash is left alone, which also stops the stream's pass from
        // adding a second total to what the container's pass joined.
        if (k == field && v.find('/') == std::string::npos) v += std::string("/") + total;
    }
}

// Called for the container first and the stream second: a name that is already there keeps its
// first value, so the container wins. Empty values are not taken, and a language is taken from the
// container only.
void addFields(MediaTags& tags, const AVDictionary* dict, bool streamLevel) {
    const AVDictionaryEntry* e = nullptr;
    // An empty key with this flag matches every entry, which makes the call an iterator; e must be
    // passed back in to advance.
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const std::string key = canonicalName(e->key);
        if (describesOldEncoding(key) || (streamLevel && key == "language")) continue;
        if (tags.find(key) || !*e->value) continue;
        tags.fields.emplace_back(key, e->value);
    }
    // Read from the dictionary itself, as the loop above has left the totals out of the fields. It
    // also lets a stream's total complete a number that came from the container.
    joinTotal(tags, dict, "track", "tracktotal", "totaltracks");
    joinTotal(tags, dict, "disc", "disctotal", "totaldiscs");
}

// Null for other picture codecs, which makes readMediaTags() pass over that stream and look at the
// next.
const char* mimeOf(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MJPEG: return "image/jpeg";
        case AV_CODEC_ID_PNG: return "image/png";
        default: return nullptr;
    }
}

AVCodecID codecOfMime(const std::string& mime) { return mime == "image/png" ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG; }

void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The FLAC picture block that Ogg files carry base64-encoded in a comment.
std::string pictureComment(const CoverArt& cover) {
    constexpr std::uint32_t kFrontCover = 3;
    std::vector<std::uint8_t> block;
    putBigEndian32(block, kFrontCover);
    putBigEndian32(block, static_cast<std::uint32_t>(cover.mime.size()));
    block.insert(block.end(), cover.mime.begin(), cover.mime.end());
    putBigEndian32(block, 0);  // no description
    putBigEndian32(block, static_cast<std::uint32_t>(cover.width));
    putBigEndian32(block, static_cast<std::uint32_t>(cover.height));
    putBigEndian32(block, 24);  // colour depth: what JPEG and PNG covers have
    putBigEndian32(block, 0);   // not an indexed picture
    putBigEndian32(block, static_cast<std::uint32_t>(cover.data.size()));
    block.insert(block.end(), cover.data.begin(), cover.data.end());
    // AV_BASE64_SIZE counts the terminating zero, which the resize below cuts off: a 5-byte block
    // gives a buffer of 9 and a text of 8 characters.
    std::string text(AV_BASE64_SIZE(block.size()), '\0');
    av_base64_encode(text.data(), static_cast<int>(text.size()), block.data(), static_cast<int>(block.size()));
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

MediaTags readMediaTags(const AVFormatContext* input, int audioStream) {
    MediaTags tags;
    addFields(tags, input->metadata, false);
    if (audioStream >= 0 && static_cast<unsigned>(audioStream) < input->nb_streams) {
        addFields(tags, input->streams[audioStream]->metadata, true);
    }
    for (unsigned i = 0; i < input->nb_streams && !tags.cover; ++i) {
        const AVStream* st = input->streams[i];
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0) continue;
        const char* mime = mimeOf(st->codecpar->codec_id);
        if (!mime) continue;
        // The bytes are copied, so the cover outlives the input context.
        tags.cover = CoverArt{{st->attached_pic.data, st->attached_pic.data + st->attached_pic.size},
                              mime,
                              st->codecpar->width,
                              st->codecpar->height};
    }
    // Vorbis chapter comments give no ends: each chapter ends where the next
    // begins, the last with the audio.
    std::int64_t lastEnd = input->duration != AV_NOPTS_VALUE ? input->duration : -1;
    // The container's duration is already in microseconds, while the stream's is in its own time
    // base. With neither known, lastEnd stays -1.
    if (lastEnd < 0 && audioStream >= 0 && static_cast<unsigned>(audioStream) < input->nb_streams) {
        const AVStream* st = input->streams[audioStream];
        if (st->duration != AV_NOPTS_VALUE) lastEnd = av_rescale_q(st->duration, st->time_base, kMicroseconds);
    }
    for (unsigned i = 0; i < input->nb_chapters; ++i) {
        const AVChapter* ch = input->chapters[i];
        Chapter c;
        c.startUs = ch->start == AV_NOPTS_VALUE ? 0 : av_rescale_q(ch->start, ch->time_base, kMicroseconds);
        if (ch->end != AV_NOPTS_VALUE) {
            c.endUs = av_rescale_q(ch->end, ch->time_base, kMicroseconds);
        } else {
            c.endUs = i + 1 < input->nb_chapters && input->chapters[i + 1]->start != AV_NOPTS_VALUE
                          ? av_rescale_q(input->chapters[i + 1]->start, input->chapters[i + 1]->time_base,
                                         kMicroseconds)
                          : lastEnd;
            // Keeps an end from falling before its start: a last chapter that starts at 90,000,000
            // with lastEnd at -1 ends at 90,000,000, with no length.
            c.endUs = std::max(c.endUs, c.startUs);
        }
        if (const char* title = value(ch->metadata, "title")) c.title = title;
        tags.chapters.push_back(std::move(c));
    }
    return tags;
}

MediaTags readMediaTags(const std::string& path) {
    av::prepareLibraries();
    AVFormatContext* raw = nullptr;
    // On failure avformat_open_input leaves nothing to free, so the owner is made only after it
    // succeeds.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {};
    const av::InputContext input(raw);
    // Stays -1 when there is no audio stream; the call below then takes no stream tags.
    int audio = -1;
    for (unsigned i = 0; i < input->nb_streams && audio < 0; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = static_cast<int>(i);
    }
    return readMediaTags(input.get(), audio);
}

void putMediaTags(AVFormatContext* output, const MediaTags& tags, const OutputFormat& format) {
    const std::string_view muxer(format.muxer ? format.muxer : "");
    // Ogg muxers read the comments of the stream, the others the container's.
    const bool inOgg = muxer == "ogg" || muxer == "opus";
    const bool vorbisComments = inOgg || muxer == "flac";
    AVDictionary** dict = &output->metadata;
    // An Ogg output needs its stream added before this call, or the comments go to the container's
    // metadata.
    if (inOgg && output->nb_streams > 0) dict = &output->streams[0]->metadata;
    if (format.ffmpeg.tags) {
        for (const auto& [k, v] : tags.fields) {
            // Vorbis comment names are written in upper case by convention.
            std::string key = k;
            if (vorbisComments) {
                // The cast to unsigned char matters for UTF-8 bytes, as toupper is undefined for
                // negative values.
                for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            // Copies both strings and replaces an entry whose name differs only in case.
            av_dict_set(dict, key.c_str(), v.c_str(), 0);
        }
    }
    if (format.ffmpeg.cover && tags.cover && inOgg) {
        av_dict_set(dict, "METADATA_BLOCK_PICTURE", pictureComment(*tags.cover).c_str(), 0);
    }
    if (!format.ffmpeg.chapters) return;
    if (vorbisComments) {
        // FFmpeg's FLAC and Ogg muxers write no chapters themselves: Vorbis
        // chapter comments (CHAPTER001=00:01:02.500, CHAPTER001NAME=...).
        for (std::size_t i = 0; i < std::min(tags.chapters.size(), kMaxVorbisChapters); ++i) {
            // Cut to whole milliseconds, and a negative start becomes 0. A start of 62,500,000
            // gives 62,500 ms, written as 00:01:02.500. Only the start and title are stored, not
            // the end.
            const std::int64_t ms = std::max<std::int64_t>(tags.chapters[i].startUs / 1000, 0);
            char key[32], time[48];
            std::snprintf(key, sizeof key, "CHAPTER%03zu", i + 1);
            std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                          static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                          static_cast<long long>(ms % 1000));
            av_dict_set(dict, key, time, 0);
            if (!tags.chapters[i].title.empty()) {
                av_dict_set(dict, (std::string(key) + "NAME").c_str(), tags.chapters[i].title.c_str(), 0);
            }
        }
        return;
    }
    putChapters(output, tags.chapters);
}

void putChapters(AVFormatContext* output, const std::vector<Chapter>& chapters) {
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& c = chapters[i];
        // From FFmpeg's allocator because the output context takes ownership and frees the chapter
        // with its own functions.
        auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!ch) throw std::bad_alloc();
        ch->id = static_cast<std::int64_t>(i + 1);
        ch->time_base = kMicroseconds;
        ch->start = c.startUs;
        ch->end = c.endUs;
        if (!c.title.empty()) av_dict_set(&ch->metadata, "title", c.title.c_str(), 0);
        // The array function counts in int while the context's field is unsigned, hence the copy.
        // It is stored back after each chapter, so the context stays consistent if a later one
        // throws.
        int count = static_cast<int>(output->nb_chapters);
        // On failure this variant leaves the existing array as it was, so only the new chapter has
        // to be freed here.
        if (av_dynarray_add_nofree(&output->chapters, &count, ch) < 0) {
            av_dict_free(&ch->metadata);
            av_free(ch);
            throw std::bad_alloc();
        }
        output->nb_chapters = static_cast<unsigned>(count);
    }
}

int coverCodecId(const CoverArt& cover) { return codecOfMime(cover.mime); }

namespace {

// Takes at most 4 bytes, beyond which the first ones are shifted out. The caller checks that they
// are there.
std::uint32_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// A PNG's size, from its first chunk (IHDR); false when it has none.
bool pngSize(const std::vector<std::uint8_t>& d, int& width, int& height) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The 24 bytes are the signature (8), the chunk's length (4) and type (4), then width (4) and
    // height (4), which puts the two sizes at offsets 16 and 20.
    if (d.size() < 24 || std::memcmp(d.data(), kSignature, 8) != 0 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) {
        return false;
    }
    // Capped because a field above INT32_MAX would turn negative as an int.
    width = static_cast<int>(std::min<std::uint32_t>(bigEndian(d.data() + 16, 4), INT32_MAX));
    height = static_cast<int>(std::min<std::uint32_t>(bigEndian(d.data() + 20, 4), INT32_MAX));
    return true;
}

// A JPEG's size, from its start-of-frame segment; false when none comes
// before the picture data.
bool jpegSize(const std::vector<std::uint8_t>& d, int& width, int& height) {
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    // Walks from marker to marker, with `at` on the 0xFF that should begin each one.
    for (std::size_t at = 2; at + 4 <= d.size();) {
        if (d[at] != 0xFF) return false;
        const std::uint8_t marker = d[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return false;  // the end, or the picture data
        const std::size_t length = bigEndian(d.data() + at + 2, 2);
        // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
        // ends at 20, where the next marker starts. Below 2 it would contradict itself.
        if (length < 2 || at + 2 + length > d.size()) return false;
        // SOF0 to SOF15, but for DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Seven bytes cover the length (2), sample precision (1), height (2) and width (2).
            // With the bounds check above, this keeps the reads up to at + 8 inside the data.
            if (length < 7) return false;
            height = static_cast<int>(bigEndian(d.data() + at + 5, 2));
            width = static_cast<int>(bigEndian(d.data() + at + 7, 2));
            return true;
        }
        at += 2 + length;
    }
    return false;
}

}  // namespace

// A size that is already known is kept without looking at the bytes. On failure the cover is left
// unchanged, and a header that gives 0 for either side counts as a failure.
bool measureCover(CoverArt& cover) {
    if (cover.width > 0 && cover.height > 0) return true;
    int width = 0, height = 0;
    const bool read = cover.mime == "image/png" ? pngSize(cover.data, width, height) : jpegSize(cover.data, width, height);
    if (!read || width <= 0 || height <= 0) return false;
    cover.width = width;
    cover.height = height;
    return true;
}

}  // namespace pelora::media
