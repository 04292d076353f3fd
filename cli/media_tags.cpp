/*
 * Looks up, rescales and reports on tags held in memory, and copies text fields into a libsndfile
 * output through the same case-blind lookup.
 */
#include "media_tags.hpp"
#include "text.hpp"

#include <cctype>
#include <cmath>
#include <string_view>

#include "media_formats.hpp"

namespace pelora_cli {
namespace {

}  // namespace

const std::string* MediaTags::find(const std::string& name) const {
    for (const auto& [k, v] : fields) {
        // With duplicate names the first one wins; the pointer goes into fields, so changing that
        // vector can invalidate it.
        if (lowercase(k) == lowercase(name)) return &v;
    }
    return nullptr;
}

MediaTags scaledForRatio(MediaTags tags, double ratio) {
    for (auto& c : tags.chapters) {
        // At ratio 2 a start of 10,000,000 becomes 5,000,000.
        c.startUs = std::llround(static_cast<double>(c.startUs) / ratio);
        c.endUs = std::llround(static_cast<double>(c.endUs) / ratio);
    }
    return tags;
}

std::string notHeld(const MediaTags& tags, const OutputFormat& format) {
    std::vector<std::string> lost;
    if (!tags.fields.empty() && !format.tags) lost.emplace_back("tags");
    if (tags.cover && !format.cover) lost.emplace_back("cover art");
    if (!tags.chapters.empty() && !format.chapters) lost.emplace_back("chapters");
    std::string text;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        // Three losses read "tags, cover art and chapters"; two get only the "and".
        if (i > 0) text += i + 1 == lost.size() ? " and " : ", ";
        text += lost[i];
    }
    return text;
}

int putSndfileTags(SNDFILE* file, const MediaTags& tags) {
    int stored = 0;
    for (const auto& [name, id] : kSndfileStrings) {
        const std::string* v = tags.find(name);
        // A field libsndfile refuses is left uncounted and the rest still go in.
        if (v && sf_set_string(file, id, v->c_str()) == SF_ERR_NO_ERROR) ++stored;
    }
    return stored;
}

}  // namespace pelora_cli
