#pragma once
// Subtitle files (SubRip .srt and WebVTT .vtt) retimed to follow a speed
// change: every cue's start and end, and WebVTT's timestamps inside a cue,
// go through a time map; everything else (numbering, identifiers, cue
// settings, text, styling, notes, line endings) is kept byte for byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelora::media {

struct Subtitles {
    enum class Kind { SubRip, WebVtt };
    // A time as the file writes it, at text[at, at + length).
    struct Stamp {
        std::size_t at = 0;
        std::size_t length = 0;
        std::int64_t ms = 0;
        int hourDigits = 2;    // 0: WebVTT's mm:ss.ttt
        char separator = ',';  // before the milliseconds
        enum class Role { Start, End, Inside } role = Role::Start;
    };
    std::string path;
    Kind kind = Kind::SubRip;
    std::string text;
    std::vector<Stamp> stamps;  // in file order; each cue's Start, its Insides, then its End
};

// Reads and checks a subtitle file: WebVTT when its name ends in .vtt or it
// begins with WEBVTT, SubRip otherwise. Throws MediaError naming the file and
// the line of the first fault.
Subtitles readSubtitles(const std::string& path);
// The same checks on text held in memory (path only names it).
Subtitles parseSubtitles(std::string text, const std::string& path);

// A cue squeezed below this (wholly inside a removed pause) is held on screen
// this long, or as long as it was when shorter.
inline constexpr std::int64_t kShortestCueMs = 250;

// The file's text with every time t (seconds) replaced by toOutput(t).
std::string retimed(const Subtitles& subtitles, const std::function<double(double)>& toOutput);

// Where the retimed copy of `subtitle` goes for `output`, converted from
// `input`: the output's name with the subtitle's own ending, which keeps
// what follows the input's name ("lecture.en.vtt" for "lecture.mp4" gives
// "out.en.vtt" for "out.m4a"), else its extension ("captions.srt" gives
// "out.srt").
std::string subtitleOutputPath(const std::string& subtitle, const std::string& input, const std::string& output);

}  // namespace pelora::media
