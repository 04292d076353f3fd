#pragma once
// What a file says about its audio besides the samples: tags, a cover
// picture and chapter marks. They are read and written through libavformat
// (ffmpeg/ffmpeg_tags.hpp), whose demuxers and muxers translate between ID3, Vorbis
// comments and MP4 atoms by way of common lower-case names ("title",
// "artist", "album_artist", "track", "disc", "date", "genre", "comment",
// "composer", ...).

#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelora::media {

struct OutputFormat;

struct Chapter {
    std::int64_t startUs = 0;  // microseconds from the start
    std::int64_t endUs = 0;
    std::string title;
};

struct CoverArt {
    std::vector<std::uint8_t> data;
    std::string mime;  // "image/jpeg" or "image/png"
    int width = 0;     // 0 when the container did not say
    int height = 0;
};

struct MediaTags {
    std::vector<std::pair<std::string, std::string>> fields;  // in the file's order
    std::optional<CoverArt> cover;
    std::vector<Chapter> chapters;

    bool empty() const { return fields.empty() && !cover && chapters.empty(); }
    // The value of a field (names compared without case), or nullptr.
    const std::string* find(const std::string& name) const;
};

// Chapter times divided by the speed ratio: where each chapter's first word
// goes when every stretch is sped up alike.
MediaTags scaledForRatio(MediaTags tags, double ratio);

// Chapters moved through a conversion's time map: toOutputUs(t) is where
// input time t (microseconds) went, outputUs the output's length. Each
// starts where its first moment went and ends where its last did, the last
// at the output's end; one that would start at or after the output's end is
// left out. Returns a note of
// those left out, empty when none was.
std::string retimeChapters(MediaTags& tags, const std::function<std::int64_t(std::int64_t)>& toOutputUs,
                           std::int64_t outputUs);

// Text made fit for every writer: bytes that are not UTF-8 in a name, a
// value or a chapter title replaced with U+FFFD (libFLAC crashes on them),
// and fields whose name no tag format can hold (empty, or with '=' or a
// control character) dropped. Returns a note of what was mended, empty
// when nothing was.
std::string mendText(MediaTags& tags);

// Vorbis chapter comments number chapters in three digits (CHAPTER001 to
// CHAPTER999); readers take no others.
inline constexpr std::size_t kMaxVorbisChapters = 999;

// Chapters made fit for the format: times moved into the audio (0 to
// `durationUs`, when known, else to what a 32-bit count of milliseconds
// holds), ends no earlier than starts, and no more chapters than the format
// numbers. Returns a note of what was moved or left out, empty when
// nothing was, or the change was within a second of the audio's end (the
// rounding of containers' durations).
std::string fitChapters(MediaTags& tags, std::int64_t durationUs, const OutputFormat& format);

// The cover left out, with a note, where the format cannot hold one so
// large (a FLAC picture block counts its bytes in 24 bits); empty when kept.
std::string fitCover(MediaTags& tags, const OutputFormat& format);

// What of `tags` the format cannot hold: "cover art", "chapters",
// "cover art and chapters", or empty when nothing is lost.
std::string notHeld(const MediaTags& tags, const OutputFormat& format);

// The fields libsndfile can store (WAV INFO chunk, AIFF and CAF text),
// set before the first sample is written. Returns how many were stored.
int putSndfileTags(SNDFILE* file, const MediaTags& tags);
// The fields libsndfile reads, from text(SF_STR_*) of an open file.
template <class TextOf>
MediaTags sndfileTags(TextOf&& text);



// The fields libsndfile stores and reads, under the common names.
inline constexpr std::pair<const char*, int> kSndfileStrings[] = {
    {"title", SF_STR_TITLE},       {"artist", SF_STR_ARTIST}, {"album", SF_STR_ALBUM},
    {"comment", SF_STR_COMMENT},   {"date", SF_STR_DATE},     {"genre", SF_STR_GENRE},
    {"track", SF_STR_TRACKNUMBER}, {"copyright", SF_STR_COPYRIGHT},
};

template <class TextOf>
MediaTags sndfileTags(TextOf&& text) {
    MediaTags tags;
    for (const auto& [name, id] : kSndfileStrings) {
        const char* value = text(id);
        if (value && *value) tags.fields.emplace_back(name, value);
    }
    return tags;
}

}  // namespace pelora::media
