#pragma once
// Tags, cover art and chapters read from and written to files through
// libavformat (see core/tags.hpp for the model).

#include <string>

#include "core/tags.hpp"

struct AVFormatContext;

namespace pelora::media {

// The tags of an opened input: the container's, then those its audio stream
// carries that the container does not (Ogg keeps them there). Fields that
// describe the old encoding (encoder, gapless and brand records, lengths)
// are left out: they would be wrong for the converted audio.
MediaTags readMediaTags(const AVFormatContext* input, int audioStream);

// The same, opening `path` for its header only. A file FFmpeg cannot read
// has no tags: tags are never a reason for a conversion to fail.
MediaTags readMediaTags(const std::string& path);

// Fields and chapters onto an output about to be written (the cover is a
// stream of its own, added by the writer). Vorbis comment outputs (Ogg,
// Opus) get the cover as a METADATA_BLOCK_PICTURE comment here.
void putMediaTags(AVFormatContext* output, const MediaTags& tags, const OutputFormat& format);
// Chapters as AVChapters, after any the output has; before its header, or
// before its trailer where the muxer writes them then (chaptersLast).
void putChapters(AVFormatContext* output, const std::vector<Chapter>& chapters);

// The FFmpeg codec id (an AVCodecID) of the cover's picture.
int coverCodecId(const CoverArt& cover);
// Fills in the picture's width and height, read from its header (the
// picture is never decoded: it is copied as bytes). False when the header
// is not a PNG's or JPEG's that gives them: such a picture is not copied.
bool measureCover(CoverArt& cover);

}  // namespace pelora::media
