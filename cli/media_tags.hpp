#pragma once
// What a file says about its audio besides the samples: tags, a cover
// picture and chapter marks, read and written through libavformat, whose
// demuxers and muxers translate between ID3, Vorbis comments and MP4 atoms
// by way of common lower-case names ("title", "artist", "album_artist",
// "track", "disc", "date", "genre", "comment", "composer", ...).

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;

namespace pelora_cli {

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

// The tags of an opened input: the container's, then those its audio stream
// carries that the container does not (Ogg keeps them there). Fields that
// describe the old encoding (encoder, gapless and brand records, lengths)
// are left out: they would be wrong for the converted audio.
MediaTags readMediaTags(const AVFormatContext* input, int audioStream);
// The same, opening `path` for its header only. A file FFmpeg cannot read
// has no tags: tags are never a reason for a conversion to fail.
MediaTags readMediaTags(const std::string& path);

// Chapter times divided by the speed ratio, so that each chapter still
// starts at its first word.
MediaTags scaledForRatio(MediaTags tags, double ratio);

// What of `tags` the format cannot hold: "cover art", "chapters",
// "cover art and chapters", or empty when nothing is lost.
std::string notHeld(const MediaTags& tags, const OutputFormat& format);

// Fields and chapters onto an output about to be written (the cover is a
// stream of its own, added by the writer). Vorbis comment outputs (Ogg,
// Opus) get the cover as a METADATA_BLOCK_PICTURE comment here.
void putMediaTags(AVFormatContext* output, const MediaTags& tags, const OutputFormat& format);

// The fields libsndfile can store (WAV INFO chunk, AIFF and CAF text),
// set before the first sample is written. Returns how many were stored.
int putSndfileTags(SNDFILE* file, const MediaTags& tags);

// The FFmpeg codec id (an AVCodecID) of the cover's picture.
int coverCodecId(const CoverArt& cover);
// Fills in the picture's width and height, decoding it if need be. False
// when it does not decode: such a picture is not copied.
bool measureCover(CoverArt& cover);

}  // namespace pelora_cli
