/*
 * Finds the times in subtitle text as stamps that point into it, then writes the text again with
 * only those stretches replaced. readSubtitles loads a file and passes it to parseSubtitles, which
 * settles the format, splits the text into lines and lets the SubRip or WebVTT loop drive one
 * Parser that appends the stamps. retimed maps the stamps and copies the text between them as it
 * stands. A stamp's offset counts from the start of the whole text, so the text must not be edited
 * between parsing and retiming.
 */
#include "core/subtitles.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/errors.hpp"

namespace pelora::media {
namespace {

// Views the string given to splitLines, so a Line is valid only while that string lives unchanged.
struct Line {
    std::size_t at;  // offset of its first byte
    std::string_view text;  // without the line ending
};

// Cuts at '\n' and drops one '\r' before the cut: "a\r\nb\n" gives "a" at 0 and "b" at 3, with no
// empty line after the last newline. A '\r' elsewhere does not separate lines.
std::vector<Line> splitLines(const std::string& text, std::size_t from) {
    std::vector<Line> lines;
    std::size_t at = from;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        std::size_t stop = end;
        if (stop > at && text[stop - 1] == '\r') --stop;
        lines.push_back({at, std::string_view(text).substr(at, stop - at)});
        at = next;
    }
    return lines;
}

// An empty line counts as blank too, since all_of holds for an empty range.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from s[pos]: at least `least`, at most `most`; their value, pos moved past.
std::optional<std::int64_t> digits(std::string_view s, std::size_t& pos, std::size_t least, std::size_t most) {
    // Digits beyond `most` are left unread, so the caller must check what follows. The callers ask
    // for nine at most, which keeps the value far from overflow. pos stays put on failure.
    std::size_t n = 0;
    std::int64_t value = 0;
    while (pos + n < s.size() && isDigit(s[pos + n]) && n < most) value = value * 10 + (s[pos + n++] - '0');
    if (n < least) return std::nullopt;
    pos += n;
    return value;
}

// A time at s[pos]: SubRip's hh:mm:ss,mmm (a '.' taken too), WebVTT's
// [hh:]mm:ss.ttt. Leaves pos past it.
std::optional<Subtitles::Stamp> timeAt(std::string_view s, std::size_t& pos, Subtitles::Kind kind) {
    // Works on a copy, so that a failed match leaves the caller's pos where it was.
    std::size_t p = pos;
    Subtitles::Stamp stamp;
    const auto first = digits(s, p, 1, 9);
    if (!first || p >= s.size() || s[p] != ':') return std::nullopt;
    const std::size_t firstDigits = p - pos;
    ++p;
    const auto second = digits(s, p, 2, 2);
    if (!second) return std::nullopt;
    std::int64_t hours = 0, minutes = 0, seconds = 0;
    // Only a second ':' tells whether the first number was hours or minutes.
    if (p < s.size() && s[p] == ':') {
        ++p;
        const auto third = digits(s, p, 2, 2);
        if (!third) return std::nullopt;
        hours = *first;
        minutes = *second;
        seconds = *third;
        stamp.hourDigits = static_cast<int>(firstDigits);
        // WebVTT hours need two digits or more, while SubRip's may have one.
        if (kind == Subtitles::Kind::WebVtt && firstDigits < 2) return std::nullopt;
    } else {
        if (kind == Subtitles::Kind::SubRip || firstDigits != 2) return std::nullopt;
        minutes = *first;
        seconds = *second;
        stamp.hourDigits = 0;
    }
    // The comma is taken for SubRip alone; WebVTT must have the '.'.
    if (p >= s.size() || !(s[p] == '.' || (kind == Subtitles::Kind::SubRip && s[p] == ','))) return std::nullopt;
    stamp.separator = s[p++];
    const auto fraction = digits(s, p, 3, 3);
    if (!fraction || minutes > 59 || seconds > 59) return std::nullopt;
    // For example 01:02:03,500 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3723500.
    stamp.ms = ((hours * 60 + minutes) * 60 + seconds) * 1000 + *fraction;
    // Still an offset within s; the Parser adds the line's own offset.
    stamp.at = pos;
    stamp.length = p - pos;
    pos = p;
    return stamp;
}

// Text in pieces, appended (GCC 12 warns wrongly of overlaps in chains of +).
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) text += piece;
    return text;
}

std::string noTimeLine(std::string_view line, const char* example) {
    std::string text;
    text += '\'';
    text += line;
    text += "' is no time line (such as ";
    text += example;
    text += ')';
    return text;
}

// For each cue the calls go in order: timing until it returns true, insideTimes for the text lines
// (WebVTT only), then endCue. The cue's end waits in cueEnd_ meanwhile, which puts the inside
// stamps between Start and End as retimed needs them.
class Parser {
public:
    Parser(Subtitles& out) : out_(out) {}

    [[noreturn]] void fail(std::size_t line, const std::string& why) const {
        // Lines are counted from 0 in the code and from 1 in messages.
        throw MediaError(about(out_.path, "line " + std::to_string(line + 1) + ": " + why));
    }

    // A time line "start --> end[ settings]"; false when the line holds no "-->".
    bool timing(const Line& line, std::size_t number) {
        // Returning false leaves the stamps and cueEnd_ untouched, so the caller may try the next
        // line. A line that does hold an arrow must be a valid time line, otherwise this throws.
        const std::string_view s = line.text;
        if (s.find("-->") == std::string_view::npos) return false;
        const char* example =
            out_.kind == Subtitles::Kind::SubRip ? "00:00:01,000 --> 00:00:02,500" : "00:01.000 --> 00:02.500";
        std::size_t pos = 0;
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        auto start = timeAt(s, pos, out_.kind);
        std::size_t arrow = pos;
        while (arrow < s.size() && (s[arrow] == ' ' || s[arrow] == '\t')) ++arrow;
        if (!start || s.substr(arrow, 3) != "-->") {
            fail(number, noTimeLine(s, example));
        }
        pos = arrow + 3;
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        auto end = timeAt(s, pos, out_.kind);
        // Only a space, a tab or the line's end may follow, so "00:02.5000" is refused for its
        // fourth digit. Settings after the space are not read; they stay in the text.
        if (!end || (pos < s.size() && s[pos] != ' ' && s[pos] != '\t')) {
            fail(number, noTimeLine(s, example));
        }
        // Equal times pass: a cue may last 0 ms.
        if (end->ms < start->ms) fail(number, "the cue ends before it starts");
        start->at += line.at;
        end->at += line.at;
        start->role = Subtitles::Stamp::Role::Start;
        end->role = Subtitles::Stamp::Role::End;
        out_.stamps.push_back(*start);
        cueEnd_ = *end;
        return true;
    }

    // WebVTT's timestamps inside a cue's text: <00:01.500>.
    void insideTimes(const Line& line) {
        const std::string_view s = line.text;
        // The search resumes just after each '<', so a tag that is no time, such as <b>, is passed
        // over without an error.
        for (std::size_t pos = s.find('<'); pos != std::string_view::npos; pos = s.find('<', pos + 1)) {
            std::size_t p = pos + 1;
            auto stamp = timeAt(s, p, out_.kind);
            if (!stamp || p >= s.size() || s[p] != '>') continue;
            stamp->at += line.at;
            stamp->role = Subtitles::Stamp::Role::Inside;
            out_.stamps.push_back(*stamp);
        }
    }
    void endCue() { out_.stamps.push_back(cueEnd_); }

private:
    Subtitles& out_;
    Subtitles::Stamp cueEnd_;
};

// The word must stand alone: "NOTE" and "NOTE x" match, "NOTES" does not.
bool startsWord(std::string_view s, std::string_view word) {
    return s.substr(0, word.size()) == word && (s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '\t');
}

// A cue is an optional number line, a time line, and text up to the next blank line.
void parseSubRip(Subtitles& out, const std::vector<Line>& lines) {
    Parser parser(out);
    std::size_t i = 0;
    while (i < lines.size()) {
        if (blank(lines[i].text)) {
            ++i;
            continue;
        }
        const std::string_view first = lines[i].text;
        // The line is not blank, so it holds at least one digit. The number itself is not read:
        // gaps, repeats and disorder in the numbering are accepted.
        const bool numbered = std::all_of(first.begin(), first.end(), [](char c) { return isDigit(c) || c == ' '; });
        if (numbered) {
            if (i + 1 >= lines.size()) parser.fail(i, joined({"cue ", first, " ends before its time line"}));
            if (!parser.timing(lines[i + 1], i + 1)) {
                parser.fail(i + 1, noTimeLine(lines[i + 1].text, "00:00:01,000 --> 00:00:02,500"));
            }
            i += 2;
        } else if (parser.timing(lines[i], i)) {
            ++i;
        } else {
            // A blank line ends a cue, so text that goes on after one is read as a new cue and
            // fails here unless it begins with a number or a time line.
            parser.fail(i, joined({"expected a cue number or a time line (such as 00:00:01,000 --> 00:00:02,500), "
                                   "not '", first, "'"}));
        }
        while (i < lines.size() && !blank(lines[i].text)) ++i;  // the cue's text
        parser.endCue();
    }
}

void parseWebVtt(Subtitles& out, const std::vector<Line>& lines) {
    Parser parser(out);
    if (lines.empty() || !startsWord(lines[0].text, "WEBVTT")) parser.fail(0, "a WebVTT file begins with WEBVTT");
    std::size_t i = 1;
    while (i < lines.size() && !blank(lines[i].text)) {
        // The header runs to the first blank line and is otherwise skipped; without this check a
        // cue directly below it would be passed over and keep its old times.
        if (lines[i].text.find("-->") != std::string_view::npos) parser.fail(i, "a cue must follow a blank line");
        ++i;
    }
    while (i < lines.size()) {
        if (blank(lines[i].text)) {
            ++i;
            continue;
        }
        const std::string_view first = lines[i].text;
        // These blocks are skipped up to a blank line, so times written in them get no stamp and
        // stay as they are.
        if (startsWord(first, "NOTE") || startsWord(first, "STYLE") || startsWord(first, "REGION")) {
            while (i < lines.size() && !blank(lines[i].text)) ++i;
            continue;
        }
        // False means that the line is a cue identifier, and the time line must then come directly
        // below it.
        if (!parser.timing(lines[i], i)) {
            if (i + 1 >= lines.size() || blank(lines[i + 1].text)) {
                parser.fail(i, noTimeLine(first, "00:01.000 --> 00:02.500"));
            }
            if (!parser.timing(lines[i + 1], i + 1)) {
                parser.fail(i + 1, noTimeLine(lines[i + 1].text, "00:01.000 --> 00:02.500"));
            }
            ++i;
        }
        ++i;
        while (i < lines.size() && !blank(lines[i].text)) parser.insideTimes(lines[i++]);
        parser.endCue();
    }
}

bool endsWith(const std::string& s, std::string_view end) {
    if (s.size() < end.size()) return false;
    return std::equal(end.begin(), end.end(), s.end() - static_cast<std::ptrdiff_t>(end.size()), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string formatTime(const Subtitles::Stamp& like, std::int64_t ms) {
    // A map may give a time before zero, which neither format can write.
    ms = std::max<std::int64_t>(ms, 0);
    const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    char text[64];
    if (like.hourDigits == 0 && h == 0) {
        std::snprintf(text, sizeof text, "%02lld:%02lld%c%03lld", m, s, like.separator, f);
    } else {
        // As many hour digits as written (WebVTT's mm:ss.ttt grown to hours takes two).
        const int hourDigits = like.hourDigits == 0 ? 2 : std::clamp(like.hourDigits, 1, 9);
        // The digit count is a least width: 100 hours with hourDigits 2 is written as 100, not
        // cut.
        std::snprintf(text, sizeof text, "%0*lld:%02lld:%02lld%c%03lld", hourDigits, h, m, s, like.separator, f);
    }
    return text;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Subtitles parseSubtitles(std::string text, const std::string& path) {
    Subtitles out;
    out.path = path;
    // Moved into place before the split, because the lines view out.text. The stamps hold offsets,
    // not views, so they stay right when `out` is returned.
    out.text = std::move(text);
    const bool bom = out.text.starts_with("\xEF\xBB\xBF");
    // The byte order mark is stepped over for parsing, else the first line would match neither a
    // number nor WEBVTT. It stays in the text, and offsets count it.
    const std::size_t from = bom ? 3 : 0;
    out.kind = endsWith(path, ".vtt") || std::string_view(out.text).substr(from, 6) == "WEBVTT"
                   ? Subtitles::Kind::WebVtt
                   : Subtitles::Kind::SubRip;
    // This also catches UTF-16 files, where each ASCII character carries a zero byte.
    if (out.text.find('\0') != std::string::npos) {
        throw MediaError(about(path, "holds NUL bytes: no subtitle file (SubRip or WebVTT text)"));
    }
    const auto lines = splitLines(out.text, from);
    if (out.kind == Subtitles::Kind::SubRip) {
        parseSubRip(out, lines);
    } else {
        parseWebVtt(out, lines);
    }
    return out;
}

Subtitles readSubtitles(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MediaError(about(path, std::string("cannot read the subtitles: ") + std::strerror(errno)));
    std::ostringstream text;
    // An empty file puts nothing in here and sets only the failbit of `text`; the parser then gets
    // an empty string, which is a SubRip file without cues.
    text << in.rdbuf();
    if (in.bad()) throw MediaError(about(path, "cannot read the subtitles"));
    return parseSubtitles(std::move(text).str(), path);
}

std::string retimed(const Subtitles& subtitles, const std::function<double(double)>& toOutput) {
    auto mapped = [&](std::int64_t ms) { return std::llround(toOutput(static_cast<double>(ms) / 1000.0) * 1000.0); };
    // A cue's stamps come Start, Inside..., End, so each is fixed knowing its
    // cue's start and end; they are then written in the order of the text.
    // An inner time within its cue stays within it; one outside (which
    // readers ignore) goes through the map as it is.
    const auto& stamps = subtitles.stamps;
    // Runs parallel to stamps: times[i] is the new time of stamps[i], in milliseconds.
    std::vector<std::int64_t> times(stamps.size());
    std::int64_t startIn = 0, startOut = 0;
    std::size_t startAt = 0;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        std::int64_t ms = mapped(stamps[i].ms);
        switch (stamps[i].role) {
            case Subtitles::Stamp::Role::Start:
                startIn = stamps[i].ms;
                startOut = ms;
                startAt = i;
                break;
            case Subtitles::Stamp::Role::Inside: break;
            case Subtitles::Stamp::Role::End:
                // A cue from 10000 to 12000 whose ends both map to 5000 gets 5000 + min(2000, 250)
                // = 5250 as its end. A cue of 100 ms is held for 100 at least.
                ms = std::max(ms, startOut + std::min(stamps[i].ms - startIn, kShortestCueMs));
                for (std::size_t j = startAt + 1; j < i; ++j) {
                    // Done only now, since the line above may have moved the end. Parsing ensures
                    // that no cue ends before it starts, so startOut <= ms holds, as std::clamp
                    // requires.
                    if (stamps[j].ms >= startIn && stamps[j].ms <= stamps[i].ms) times[j] = std::clamp(times[j], startOut, ms);
                }
                break;
        }
        times[i] = ms;
    }
    std::vector<std::size_t> order(stamps.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A cue's End comes after its Insides in stamps but before them in the text. Unsorted, the
    // unsigned `stamps[i].at - copied` below would wrap around.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stamps[a].at < stamps[b].at; });
    std::string out;
    out.reserve(subtitles.text.size() + subtitles.text.size() / 8);
    std::size_t copied = 0;
    for (const std::size_t i : order) {
        out.append(subtitles.text, copied, stamps[i].at - copied);
        out += formatTime(stamps[i], times[i]);
        copied = stamps[i].at + stamps[i].length;
    }
    // With no stamps at all this copies the whole text.
    out.append(subtitles.text, copied, std::string::npos);
    return out;
}

std::string subtitleOutputPath(const std::string& subtitle, const std::string& input, const std::string& output) {
    const std::string name = baseName(subtitle);
    std::string inputStem = baseName(input);
    // A dot in first place belongs to the name: ".hidden" keeps its whole name as the stem.
    if (const auto dot = inputStem.find_last_of('.'); dot != std::string::npos && dot > 0) inputStem.resize(dot);
    std::string ending;
    // The dot must follow directly and something must follow the dot. "lecture2.srt" beside
    // "lecture.mp4" fails on the '2' and gives just ".srt".
    if (!inputStem.empty() && name.size() > inputStem.size() + 1 && name.starts_with(inputStem) &&
        name[inputStem.size()] == '.') {
        ending = name.substr(inputStem.size());
    } else if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
        ending = name.substr(dot);
    } else {
        ending = ".srt";
    }
    std::string stem = output;
    const auto slash = stem.find_last_of('/');
    // Only a dot inside the last path component counts: "dir.d/out" is not cut, nor is "dir/.out",
    // whose dot begins the name.
    if (const auto dot = stem.find_last_of('.'); dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        stem.resize(dot);
    }
    return stem + ending;
}

}  // namespace pelora::media
