#pragma once
// Small text helpers shared by the tool's format, tag and FFmpeg layers.

#include <cctype>
#include <string>
#include <string_view>

namespace pelora::media {

// ASCII lower case: extensions, format names and tag keys compare without case.
inline std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace pelora::media
