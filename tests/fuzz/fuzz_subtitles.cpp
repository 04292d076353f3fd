// Subtitle files (SubRip and WebVTT) of arbitrary bytes: each is refused
// with a reason or read; one read comes back byte for byte through the
// identity map, and through any monotone map as a file that reads again with
// as many times, every cue ending where or after it starts.
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/subtitles.hpp"
#include "fuzz_input.hpp"
#include "pelora/time_map.hpp"

using pelora::media::Subtitles;

namespace {

// A monotone map of up to 64 pieces, in milliseconds: each at slope 1, flat,
// vertical or any other.
std::vector<pelora::TimePoint> someMap(FuzzInput& in) {
    std::vector<pelora::TimePoint> map{{0, 0}};
    const std::size_t pieces = in.take<std::uint8_t>() % 65;
    for (std::size_t i = 0; i < pieces && in.left() > 0; ++i) {
        const auto kind = in.take<std::uint8_t>();
        const std::int64_t step = in.take<std::uint16_t>() * (kind % 16 + 1);
        pelora::TimePoint next = map.back();
        switch (kind % 4) {
            case 0: next.input += step, next.output += step; break;
            case 1: next.input += step; break;
            case 2: next.output += step; break;
            default: next.input += step, next.output += in.take<std::uint16_t>() * (kind % 16 + 1); break;
        }
        map.push_back(next);
    }
    return map;
}

std::size_t starts(const Subtitles& s) {
    std::size_t n = 0;
    for (const auto& stamp : s.stamps) n += stamp.role == Subtitles::Stamp::Role::Start;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* names[] = {"fuzz.srt", "fuzz.vtt", "fuzz.txt", "fuzz.en.VTT"};
    FuzzInput in(data, size);
    const char* name = names[in.take<std::uint8_t>() % 4];
    const auto mapBytes = in.take<std::uint8_t>();
    std::vector<std::uint8_t> rest = in.rest();
    // The map's bytes come from the end, the file's text from the front.
    const std::size_t mapSize = std::min<std::size_t>(mapBytes, rest.size());
    FuzzInput mapInput(rest.data() + rest.size() - mapSize, mapSize);
    const std::string text(rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(mapSize));

    Subtitles subtitles;
    try {
        subtitles = pelora::media::parseSubtitles(text, name);
    } catch (const pelora::media::MediaError& e) {
        if (std::string(e.what()).rfind(name, 0) != 0) __builtin_trap();  // the reason names the file
        return 0;
    }
    for (const auto& stamp : subtitles.stamps) {
        if (stamp.at + stamp.length > text.size() || stamp.ms < 0) __builtin_trap();
    }
    if (pelora::media::retimed(subtitles, [](double t) { return t; }) != text) __builtin_trap();

    const auto map = someMap(mapInput);
    const std::string moved =
        pelora::media::retimed(subtitles, [&](double t) { return pelora::mapFrame(map, t * 1000.0) / 1000.0; });
    Subtitles again;
    try {
        again = pelora::media::parseSubtitles(moved, name);
    } catch (const pelora::media::MediaError&) {
        __builtin_trap();
    }
    if (again.kind != subtitles.kind || again.stamps.size() != subtitles.stamps.size() ||
        starts(again) != starts(subtitles)) {
        __builtin_trap();
    }
    (void)pelora::media::subtitleOutputPath(text.substr(0, 40), name, text.substr(text.size() / 2));
    return 0;
}
