/*
 * Fits tags, chapters and a cover to an output: mends their text, moves chapter times, drops what
 * a format cannot hold and passes fields to libsndfile. Most functions change the MediaTags they
 * are given and return a note of what was altered, empty when there is nothing to tell.
 * scaledForRatio returns a changed copy instead, and notHeld only reports. Chapter times are whole
 * microseconds throughout, and fitChapters expects them on the same time scale as the duration it
 * is given.
 */
#include "core/tags.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/format_table.hpp"

namespace pelora::media {
namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 (overlong
// forms, surrogates and code points beyond U+10FFFF are not well formed).
std::size_t utf8SequenceAt(std::string_view s, std::size_t at) {
    // Read as unsigned, since a plain char may be negative from 0x80 up and would fail the
    // comparisons.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    // Four lead bytes narrow this range. After E0 a second byte below A0 is overlong, as in E0 80
    // 80, and so is one below 90 after F0; above 9F after ED lie the surrogates, above 8F after F4
    // the values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so that a sequence cut off by the end of the text is not read
    // past it.
    if (at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return n;
}

// True when `text` was changed.
bool mendUtf8(std::string& text) {
    std::string mended;
    bool changed = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8SequenceAt(text, at);
        if (n == 0) {
            mended += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            changed = true;
            // Moves on by one byte only, so a valid character right after a bad byte is kept. A
            // text ending in E2 82 gets two replacement characters.
            ++at;
        } else {
            mended.append(text, at, n);
            at += n;
        }
    }
    if (changed) text = std::move(mended);
    return changed;
}

bool holdableName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        // Without the cast, UTF-8 letters could count as below 0x20 where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '=') return false;
    }
    return true;
}

// Gives "a", "a and b" or "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

std::string mendText(MediaTags& tags) {
    std::vector<std::string> mended, dropped;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [k, v] : tags.fields) {
        // Both results are taken before they are tested, so that a mended name does not keep the
        // value from being mended.
        const bool nameMended = mendUtf8(k);
        const bool valueMended = mendUtf8(v);
        // Tested after mending: U+FFFD is allowed, so a name with bad bytes is kept in its mended
        // form.
        if (!holdableName(k)) {
            std::string shown = k;  // printable in the note
            for (char& c : shown) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
            dropped.push_back("'" + shown + "'");
            continue;
        }
        // Must copy the name before the next line moves it away.
        if (nameMended || valueMended) mended.push_back(k);
        kept.emplace_back(std::move(k), std::move(v));
    }
    tags.fields = std::move(kept);
    std::size_t titles = 0;
    // Each call adds 1 when it changed the title, else 0.
    for (auto& c : tags.chapters) titles += mendUtf8(c.title);
    if (titles > 0) mended.push_back(std::to_string(titles) + (titles == 1 ? " chapter title" : " chapter titles"));
    std::string note;
    if (!mended.empty()) {
        note = "the tag text of " + listed(mended) + " held bytes that are not UTF-8, written as U+FFFD";
    }
    if (!dropped.empty()) {
        if (!note.empty()) note += "; ";
        note += "tags named " + listed(dropped) + " left out: no tag format holds such a name";
    }
    return note;
}

// Of several fields with the same name the first wins. The pointer goes into `fields` and is valid
// only until that list changes.
const std::string* MediaTags::find(const std::string& name) const {
    for (const auto& [k, v] : fields) {
        if (lowercase(k) == lowercase(name)) return &v;
    }
    return nullptr;
}

// At ratio 1.5 a chapter at 90000000 goes to 60000000. The ratio must not be zero.
MediaTags scaledForRatio(MediaTags tags, double ratio) {
    for (auto& c : tags.chapters) {
        c.startUs = std::llround(static_cast<double>(c.startUs) / ratio);
        c.endUs = std::llround(static_cast<double>(c.endUs) / ratio);
    }
    return tags;
}

std::string retimeChapters(MediaTags& tags, const std::function<std::int64_t(std::int64_t)>& toOutputUs,
                           std::int64_t outputUs) {
    std::vector<Chapter> kept;
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < tags.chapters.size(); ++i) {
        Chapter c = std::move(tags.chapters[i]);
        const std::int64_t start = toOutputUs(c.startUs);
        if (start >= outputUs) {
            // Chapters are numbered from 1 by their place in the input, not among those kept.
            dropped.push_back(std::to_string(i + 1) + (c.title.empty() ? "" : " (" + c.title + ")"));
            continue;
        }
        // The check above ensures start < outputUs, so the bounds are in order as std::clamp
        // requires.
        c.endUs = std::clamp<std::int64_t>(toOutputUs(c.endUs), start, outputUs);
        c.startUs = start;
        kept.push_back(std::move(c));
    }
    // The list ends where the audio does, whatever the container said of its input's end.
    if (!kept.empty()) kept.back().endUs = outputUs;
    tags.chapters = std::move(kept);
    if (dropped.empty()) return {};
    return (dropped.size() == 1 ? "chapter " : "chapters ") + listed(dropped) +
           (dropped.size() == 1 ? " begins" : " begin") + " where the converted audio has ended (in what the speed "
           "change and pause trimming removed); left out";
}

std::string fitChapters(MediaTags& tags, std::int64_t durationUs, const OutputFormat& format) {
    constexpr std::int64_t kSlackUs = 1000000;
    constexpr std::int64_t kLongestUs = std::int64_t{0xFFFFFFFF} * 1000;  // ID3 and MP4 count milliseconds in 32 bits
    if (!format.chapters() || tags.chapters.empty()) return {};
    // A negative duration means unknown, leaving only the format's limit of 4294967295 ms.
    const std::int64_t last = durationUs >= 0 ? std::min(durationUs, kLongestUs) : kLongestUs;
    std::string note;
    std::size_t moved = 0;
    for (auto& c : tags.chapters) {
        const std::int64_t start = std::clamp<std::int64_t>(c.startUs, 0, last);
        // The lower bound is the new start, so an end that lay before its start is raised to it.
        const std::int64_t end = std::clamp<std::int64_t>(c.endUs, start, last);
        // Tells whether a move is worth a note. With the audio ending at 60 s, a time of 60.4 s is
        // pulled back silently, while one of 62 s is counted.
        const auto far = [&](std::int64_t from, std::int64_t to) {
            return from != to && !(to == last && from > last && from - last <= kSlackUs);
        };
        if (far(c.startUs, start) || far(c.endUs, end)) ++moved;
        c.startUs = start;
        c.endUs = end;
    }
    if (moved > 0) {
        char range[64];
        std::snprintf(range, sizeof range, "0 to %.3f s", static_cast<double>(last) / 1e6);
        note = std::to_string(moved) + (moved == 1 ? " chapter" : " chapters") +
               " began or ended outside the audio (" + range + "); moved to its bounds";
    }
    const bool vorbis = format.name == "flac" || format.name == "ogg" || format.name == "opus";
    if (format.chapters() && vorbis && tags.chapters.size() > kMaxVorbisChapters) {
        if (!note.empty()) note += "; ";
        note += std::string(format.name) + " numbers at most " + std::to_string(kMaxVorbisChapters) +
                " chapters; chapters " + std::to_string(kMaxVorbisChapters + 1) + " to " +
                std::to_string(tags.chapters.size()) + " left out (m4b or mp3 hold them all)";
        // Comes after the note, which quotes the count before the cut.
        tags.chapters.resize(kMaxVorbisChapters);
    }
    return note;
}

std::string fitCover(MediaTags& tags, const OutputFormat& format) {
    // The block: type, MIME type, an empty description, size, depth,
    // colours and the data, each count 32 bits.
    constexpr std::size_t kFlacBlockLimit = 0xFFFFFF, kFixedBytes = 32;
    if (!tags.cover || !format.cover() || format.name != "flac") return {};
    // The fixed part is eight 32-bit numbers, 8 * 4 = 32 bytes. With "image/jpeg" (10 bytes) the
    // data may take 16777215 - 42 = 16777173 bytes.
    const std::size_t bytes = kFixedBytes + tags.cover->mime.size() + tags.cover->data.size();
    if (bytes <= kFlacBlockLimit) return {};
    char text[160];
    std::snprintf(text, sizeof text,
                  "the cover picture (%.1f MB) is beyond the 16.8 MB a FLAC picture block holds; left out (m4b, "
                  "mp3 and ogg hold it)",
                  static_cast<double>(tags.cover->data.size()) / 1e6);
    // Only after the message is built, since that reads the picture's size.
    tags.cover.reset();
    return text;
}

// Changes nothing; a part that is empty is not reported as lost.
std::string notHeld(const MediaTags& tags, const OutputFormat& format) {
    std::vector<std::string> lost;
    if (!tags.fields.empty() && !format.tags()) lost.emplace_back("tags");
    if (tags.cover && !format.cover()) lost.emplace_back("cover art");
    if (!tags.chapters.empty() && !format.chapters()) lost.emplace_back("chapters");
    std::string text;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (i > 0) text += i + 1 == lost.size() ? " and " : ", ";
        text += lost[i];
    }
    return text;
}

int putSndfileTags(SNDFILE* file, const MediaTags& tags) {
    int stored = 0;
    // Goes by the table, not by the fields, so a field under another name is passed over. A string
    // libsndfile refuses is not counted and does not stop the rest.
    for (const auto& [name, id] : kSndfileStrings) {
        const std::string* v = tags.find(name);
        if (v && sf_set_string(file, id, v->c_str()) == SF_ERR_NO_ERROR) ++stored;
    }
    return stored;
}

}  // namespace pelora::media
