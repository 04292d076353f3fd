// The tool's FFmpeg-based file layer on its own: formats, decoding from files
// and pipes, encoding, tags, cover art and chapters, resampling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/convert_file.hpp"
#include "ffmpeg/ffmpeg_handles.hpp"
#include "ffmpeg/ffmpeg_input.hpp"
#include "ffmpeg/ffmpeg_output.hpp"
#include "core/errors.hpp"
#include "core/format_table.hpp"
#include "ffmpeg/ffmpeg_tags.hpp"
#include "core/subtitles.hpp"
#include "core/tags.hpp"
#include "core/pipe_input.hpp"
#include "ffmpeg/ffmpeg_resampler.hpp"

namespace fs = std::filesystem;
using namespace pelora::media;

namespace {

// Gives each test its own directory, named after the process and the test, so that runs side by
// side do not share files. Clearing it first removes what an earlier process with the same number
// may have left.
class Media : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelora-media-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the ffmpeg tool (fixtures only; the code under test never calls it).
    void ffmpeg(const std::string& args) const {
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    fs::path dir_;
};

// Interleaved frames of a tone per channel (a different pitch on each), at
// 16-bit scale.
std::vector<std::int32_t> tones(int channels, int rate, int frames, double amplitude = 12000.0) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double f = 220.0 * (c + 1);
            out.push_back(static_cast<std::int32_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * f * i / rate))));
        }
    }
    return out;
}

// read() counts frames, while the vector counts samples, hence the multiplication by the channel
// count. A return of zero ends the loop.
std::vector<std::int32_t> readAll(AvInput& in) {
    std::vector<std::int32_t> all;
    std::vector<std::int32_t> block(4096 * static_cast<std::size_t>(in.info().channels));
    while (const std::size_t n = in.read(block.data(), 4096)) {
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * in.info().channels));
    }
    return all;
}

// A real 24 x 16 JPEG, made once by the ffmpeg tool.
const std::vector<std::uint8_t>& sampleJpeg() {
    // The initializer runs once per process and its result is kept, even when the tool fails and
    // the result is empty. The cover size test asserts more than 100 bytes, so an empty picture
    // cannot pass there.
    static const std::vector<std::uint8_t> bytes = [] {
        const std::string file = (fs::temp_directory_path() / ("pelora-cover-" + std::to_string(getpid()) + ".jpg")).string();
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=orange:s=24x16:d=1 "
                                "-frames:v 1 " + file;
        if (std::system(cmd.c_str()) != 0) return std::vector<std::uint8_t>{};
        std::ifstream f(file, std::ios::binary);
        std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        fs::remove(file);
        return data;
    }();
    return bytes;
}

// Chapter times are in microseconds and join without gaps up to 1.5 s, the length of the audio
// that the round-trip test writes with these tags.
MediaTags sampleTags() {
    MediaTags t;
    t.fields = {{"title", "Chapter Twelve"}, {"artist", "A. Reader"}, {"album", "The Long Book"},
                {"track", "12/20"},          {"date", "2021"},        {"genre", "Audiobook"},
                {"comment", "read aloud"}};
    t.cover = CoverArt{sampleJpeg(), "image/jpeg"};
    t.chapters = {{0, 400000, "Opening"}, {400000, 1000000, "The Middle"}, {1000000, 1500000, "Close"}};
    return t;
}

// Writes through a descriptor that this function owns. The inner block destroys the AvOutput
// before the descriptor is closed, so nothing can still write to a closed or reused one.
void writeWith(const std::string& file, const OutputFormat& format, const SinkSetup& audio,
               const std::vector<std::int32_t>& frames, const MediaTags& tags) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        SinkSetup setup = audio;
        setup.format = &format;
        AvOutput out(fd, file, setup, tags);
        const std::size_t n = frames.size() / static_cast<std::size_t>(audio.channels);
        // Uneven pieces, as the engine hands them over.
        std::size_t done = 0;
        // The piece lengths run 777, 2332, 1997, 992 and so on. The final + 1 keeps them between 1
        // and 5000, so the loop always advances.
        for (std::size_t piece = 777; done < n; piece = piece * 3 % 5000 + 1) {
            const std::size_t take = std::min(piece, n - done);
            out.write(frames.data() + done * static_cast<std::size_t>(audio.channels), take);
            done += take;
        }
        out.close();
    }
    close(fd);
}

TEST(MediaFormats, ExtensionsNamesAndRates) {
    bool has = false;
    ASSERT_NE(formatForPath("/a/b/Book.M4B", &has), nullptr);
    EXPECT_EQ(formatForPath("/a/b/Book.M4B")->name, "m4b");
    EXPECT_EQ(formatForPath("x.aif")->name, "aiff");
    // The null result alone does not tell an unknown extension from no extension at all; the flag
    // does, true here and false for a name whose one dot is in a folder.
    EXPECT_EQ(formatForPath("notes.txt", &has), nullptr);
    EXPECT_TRUE(has);
    EXPECT_EQ(formatForPath("dir.v2/out", &has), nullptr);
    EXPECT_FALSE(has) << "a dot in a folder name is no extension";
    EXPECT_EQ(formatForPath("movie.mp4"), nullptr) << "an .mp4 name promises video, which is not written";
    EXPECT_EQ(formatForName("OPUS")->encoder, std::string("libopus"));
    EXPECT_EQ(formatForName("sd2"), nullptr);

    const std::string list = writableFormatList();
    for (const char* name : {"wav", "flac", "ogg", "opus", "mp3", "m4a", "m4b", "aac", "aiff"}) {
        EXPECT_NE(list.find(name), std::string::npos) << name << " in " << list;
    }

    struct Case { const char* format; int rate; int nearest; };
    // 22050 goes to 24000, which is 1950 away, and not to 16000, which is 6050 away. 10000 lies
    // 2000 from both 8000 and 12000, and the higher rate wins the tie. WAV keeps even an odd rate
    // such as 12345.
    for (const Case& c : {Case{"opus", 44100, 48000}, Case{"opus", 22050, 24000}, Case{"opus", 16000, 16000},
                          Case{"opus", 10000, 12000}, Case{"mp3", 44100, 44100}, Case{"mp3", 96000, 48000},
                          Case{"m4a", 22050, 22050}, Case{"wav", 12345, 12345}, Case{"flac", 96000, 96000}}) {
        EXPECT_EQ(nearestRateTaken(*formatForName(c.format), c.rate), c.nearest) << c.format << " " << c.rate;
    }
    EXPECT_EQ(describeRates(ratesTaken(*formatForName("opus"))), "8000, 12000, 16000, 24000 or 48000 Hz");

    struct Input { const char* path; const char* demuxer; const char* codec; const char* expected; };
    // FFmpeg has one demuxer for the whole MP4 family, so its name cannot settle the format. The
    // path tells m4b from m4a, and the codec tells Opus from Vorbis within Ogg. Opus in Matroska
    // and H.264 in MP4 match no output format.
    for (const Input& in : {Input{"-", "mov,mp4,m4a,3gp,3g2,mj2", "aac", "m4a"}, Input{"-", "ogg", "opus", "opus"},
                            Input{"-", "ogg", "vorbis", "ogg"}, Input{"book.m4b", "mov,mp4,m4a,3gp,3g2,mj2", "aac", "m4b"},
                            Input{"talk.mkv", "matroska,webm", "opus", nullptr},
                            Input{"clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", nullptr}}) {
        const OutputFormat* f = formatForInput(in.path, in.demuxer, in.codec, 0);
        if (in.expected) {
            ASSERT_NE(f, nullptr) << in.path << " " << in.demuxer;
            EXPECT_EQ(f->name, in.expected);
        } else {
            EXPECT_EQ(f, nullptr) << in.path;
        }
    }
}

// Every FFmpeg-written format: audio back at its rate and channels, each
// kind of metadata back where the container holds it.
TEST_F(Media, EveryEncodedFormatRoundTripsAudioTagsCoverAndChapters) {
    const MediaTags tags = sampleTags();
    for (const char* name : {"flac", "ogg", "opus", "mp3", "m4a", "m4b", "aac"}) {
        SCOPED_TRACE(name);
        const OutputFormat& format = *formatForName(name);
        // Not every encoder takes 44100 Hz: Opus gets 48000 here. The tones are made at the chosen
        // rate, so no resampling comes between the samples written and those read back.
        const int rate = nearestRateTaken(format, 44100);
        const auto frames = tones(2, rate, rate * 3 / 2);
        SinkSetup audio;
        audio.outputRate = rate;
        audio.channels = 2;
        const std::string file = path(std::string("out.") + name);
        writeWith(file, format, audio, frames, tags);

        AvInput in(file);
        EXPECT_EQ(in.info().channels, 2);
        EXPECT_EQ(in.info().sampleRate, rate);
        const auto back = readAll(in);
        const double length = static_cast<double>(back.size()) / 2.0 / rate;
        // Lossy codecs work in fixed blocks and may add a little at the ends, so the length is
        // allowed to differ by 60 ms.
        EXPECT_NEAR(length, 1.5, 0.06) << "seconds of audio";
        if (!format.lossy) {
            EXPECT_EQ(back, frames) << "lossless";
        } else {
            // The tone survives the codec: energy near the original's.
            double e = 0, e0 = 0;
            for (std::size_t i = 0; i < std::min(back.size(), frames.size()); ++i) {
                e += static_cast<double>(back[i]) * back[i];
                e0 += static_cast<double>(frames[i]) * frames[i];
            }
            EXPECT_NEAR(e / e0, 1.0, 0.2);
        }

        const MediaTags got = in.tags();
        for (const auto& [k, v] : tags.fields) {
            // The format table says what each container holds. Where its flag is unset, the
            // missing item is accepted here.
            if (format.ffmpeg.tags) {
                ASSERT_NE(got.find(k), nullptr) << k;
                EXPECT_EQ(*got.find(k), v) << k;
            }
        }
        EXPECT_EQ(got.find("encoder"), nullptr) << "no library version in the tags";
        if (format.ffmpeg.cover) {
            ASSERT_TRUE(got.cover.has_value());
            EXPECT_EQ(got.cover->data, tags.cover->data);
            // measureCover writes the width and height into its argument, so it needs a copy that
            // is not const.
            CoverArt measured = *got.cover;
            ASSERT_TRUE(measureCover(measured));
            EXPECT_EQ(measured.width, 24);
            EXPECT_EQ(measured.height, 16);
        }
        if (format.ffmpeg.chapters) {
            ASSERT_EQ(got.chapters.size(), tags.chapters.size());
            for (std::size_t i = 0; i < got.chapters.size(); ++i) {
                // Containers store chapter times in their own units, so a start may move by up to
                // 1000 microseconds, one millisecond.
                EXPECT_NEAR(got.chapters[i].startUs, tags.chapters[i].startUs, 1000) << i;
                EXPECT_EQ(got.chapters[i].title, tags.chapters[i].title) << i;
            }
        }
    }
}

// A cover's size is read from its header: every prefix of a real JPEG and
// PNG either gives the right size or none (never a read past its end, which
// the sanitizers watch), and bytes of another kind give none.
TEST_F(Media, CoverSizesComeFromTheHeaderOrNotAtAll) {
    // The sides differ from each other and from those of the JPEG, so swapped dimensions or a
    // result carried over from the other picture would show.
    ffmpeg("-f lavfi -i color=c=blue:s=40x30:d=1 -frames:v 1 " + path("cover.png"));
    std::ifstream png(path("cover.png"), std::ios::binary);
    struct Case { std::vector<std::uint8_t> data; const char* mime; int width; int height; };
    const std::vector<Case> cases{
        {sampleJpeg(), "image/jpeg", 24, 16},
        {{std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>()}, "image/png", 40, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        // With an empty fixture the loop over prefixes would not run at all and would seem to
        // pass.
        ASSERT_GT(c.data.size(), 100u);
        CoverArt whole{c.data, c.mime};
        ASSERT_TRUE(measureCover(whole));
        EXPECT_EQ(whole.width, c.width);
        EXPECT_EQ(whole.height, c.height);
        // The prefixes run from no bytes to one short of the full file, so the data is cut once at
        // every point of the header. Each is copied into a vector of exactly that length, which
        // lets a sanitizer see a read beyond it.
        for (std::size_t n = 0; n < c.data.size(); ++n) {
            CoverArt part{{c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n)}, c.mime};
            if (measureCover(part)) {
                EXPECT_EQ(part.width, c.width) << n;
                EXPECT_EQ(part.height, c.height) << n;
            }
        }
        // The declared type must agree with the bytes: a PNG labelled as JPEG is refused even
        // though its own header is intact.
        CoverArt mislabelled{c.data, std::string(c.mime) == "image/png" ? "image/jpeg" : "image/png"};
        EXPECT_FALSE(measureCover(mislabelled));
    }
}

// Files tagged by another program, in each tag system, read under the
// common names (ID3 frames, Vorbis comments in upper case, MP4 atoms).
TEST_F(Media, TagsOfEachSystemReadUnderCommonNames) {
    ffmpeg("-f lavfi -i sine=f=300:d=1 -f lavfi -i color=c=blue:s=16x16:d=1 -frames:v 1 -map 0 -map 1 "
           "-c:v mjpeg -disposition:v attached_pic " + std::string("-id3v2_version 3 ") +
           "-metadata title=T1 -metadata artist=A1 -metadata album_artist=AA -metadata track=4/9 " + path("id3.mp3"));
    // Vorbis comments as taggers write them: TRACKNUMBER and TRACKTOTAL apart.
    ffmpeg("-f lavfi -i sine=f=300:d=1 -metadata TITLE=T2 -metadata ARTIST=A2 -metadata TRACKNUMBER=5 "
           "-metadata TRACKTOTAL=11 -metadata ALBUMARTIST=AA2 " + path("vorbis.flac"));
    ffmpeg("-f lavfi -i sine=f=300:d=1 -c:a aac -metadata title=T3 -metadata artist=A3 -metadata disc=1/2 " +
           path("atoms.m4a"));
    struct Case { const char* file; std::vector<std::pair<std::string, std::string>> expect; bool cover; };
    const std::vector<Case> cases{
        {"id3.mp3", {{"title", "T1"}, {"artist", "A1"}, {"album_artist", "AA"}, {"track", "4/9"}}, true},
        {"vorbis.flac", {{"title", "T2"}, {"artist", "A2"}, {"track", "5/11"}, {"album_artist", "AA2"}}, false},
        {"atoms.m4a", {{"title", "T3"}, {"artist", "A3"}, {"disc", "1/2"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const MediaTags t = readMediaTags(path(c.file));
        for (const auto& [k, v] : c.expect) {
            bool exact = false;
            // Compares the stored keys directly, so that a key with the right letters in the wrong
            // case fails.
            for (const auto& [key, value] : t.fields) exact = exact || (key == k && value == v);
            EXPECT_TRUE(exact) << k << "=" << v << " spelt in lower case";
        }
        EXPECT_EQ(t.cover.has_value(), c.cover);
        for (const auto& [key, value] : t.fields) {
            EXPECT_NE(key, "encoder");
            EXPECT_NE(key, "TRACKTOTAL");
        }
    }
    EXPECT_TRUE(readMediaTags(path("missing.mp3")).empty()) << "no file, no tags, no throw";
}

TEST(MediaTagsModel, ChaptersScaleByTheRatioAndLossesAreNamed) {
    // The ratio is a speed-up, so times are divided by it: 400000 / 1.25 = 320000 and 1500000 /
    // 1.25 = 1200000. The text fields must stay as they were.
    const MediaTags t = scaledForRatio(sampleTags(), 1.25);
    ASSERT_EQ(t.chapters.size(), 3u);
    EXPECT_EQ(t.chapters[1].startUs, 320000);
    EXPECT_EQ(t.chapters[1].endUs, 800000);
    EXPECT_EQ(t.chapters[2].endUs, 1200000);
    EXPECT_EQ(t.fields, sampleTags().fields);
    // Names what would be lost if these tags were written in that format. Tags with no content
    // lose nothing, even in a format such as AU that holds none of it.
    EXPECT_EQ(notHeld(t, *formatForName("wav")), "cover art and chapters");
    EXPECT_EQ(notHeld(t, *formatForName("au")), "tags, cover art and chapters");
    EXPECT_EQ(notHeld(t, *formatForName("m4b")), "");
    EXPECT_EQ(notHeld(MediaTags{}, *formatForName("au")), "");
}

// Text that is not UTF-8 becomes U+FFFD byte by byte, well-formed text of
// every length stays, and names no tag format holds are dropped.
TEST(MediaTagsModel, TextIsMendedToUtf8AndUnholdableNamesDropped) {
    struct Case { std::string in; std::string out; };
    // The three bytes that encode U+FFFD in UTF-8. Each invalid byte is replaced by all three, so
    // mended text can be longer than the input.
    const std::string bad = "\xEF\xBF\xBD";
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7"},
        {"bad\xFF\xFE!", "bad" + bad + bad + "!"},
        {"cut \xE2\x82", "cut " + bad + bad},            // a sequence cut short
        {"\xC0\xAF", bad + bad},                          // overlong '/'
        {"\xED\xA0\x80", bad + bad + bad},               // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},    // beyond U+10FFFF
        {"\x80lone", bad + "lone"},
    };
    for (const auto& c : cases) {
        MediaTags t;
        t.fields = {{"title", c.in}};
        const std::string note = mendText(t);
        ASSERT_EQ(t.fields.size(), 1u);
        EXPECT_EQ(t.fields[0].second, c.out) << c.in;
        // The note must be empty exactly when the text was left alone, so a silent change and a
        // false alarm both fail.
        EXPECT_EQ(note.empty(), c.in == c.out) << c.in;
    }
    MediaTags t;
    // An equals sign separates name from value in a Vorbis comment, so a name containing one could
    // not be read back. The empty name and the one with a line break go too, but a name with a bad
    // byte is mended and kept, leaving two of five fields.
    t.fields = {{"title", "T"}, {"a=b", "x"}, {"", "y"}, {"line\nbreak", "z"}, {"art\xFFist", "w"}};
    t.chapters = {{0, 1, "Part \xFF"}, {1, 2, "Part 2"}};
    const std::string note = mendText(t);
    ASSERT_EQ(t.fields.size(), 2u);
    EXPECT_EQ(t.fields[0], (std::pair<std::string, std::string>{"title", "T"}));
    EXPECT_EQ(t.fields[1].first, "art" + bad + "ist");
    EXPECT_EQ(t.chapters[0].title, "Part " + bad);
    EXPECT_EQ(t.chapters[1].title, "Part 2");
    EXPECT_NE(note.find("1 chapter title"), std::string::npos) << note;
    // The line break in the dropped name is shown as a question mark, which keeps the note on one
    // line.
    EXPECT_NE(note.find("'a=b', '' and 'line?break' left out"), std::string::npos) << note;
}

// Chapter times outside the audio are moved to its bounds, with a note
// unless within a second of its end; Vorbis comments number 999 chapters.
TEST(MediaTagsModel, ChaptersAreFittedToTheAudioAndTheFormat) {
    constexpr std::int64_t s = 1000000;
    // In note, an empty string means that no message may appear; other text need only occur
    // somewhere in the message.
    struct Case { std::vector<Chapter> in; std::int64_t duration; const char* format; std::vector<Chapter> out;
                  std::string note; };
    // An end at 8.5 s in 8 s of audio is within the one-second allowance and moves silently. An
    // end before its start, 9 s to 5 s, is raised to the start. With the duration unknown (-1),
    // the bound is 0xFFFFFFFF milliseconds, or 4294967.295 s. WAV holds no chapters, so its list
    // stays untouched, negative start included.
    const std::vector<Case> cases{
        {{{0, 3 * s, "A"}, {3 * s, 8 * s, "B"}}, 8 * s, "mp3", {{0, 3 * s, "A"}, {3 * s, 8 * s, "B"}}, ""},
        {{{0, 3 * s, "A"}, {3 * s, 8 * s + s / 2, "B"}}, 8 * s, "ogg", {{0, 3 * s, "A"}, {3 * s, 8 * s, "B"}}, ""},
        {{{-5 * s, 2 * s, "N"}, {2 * s, 350469 * s, "E"}}, 8 * s, "m4b", {{0, 2 * s, "N"}, {2 * s, 8 * s, "E"}},
         "2 chapters began or ended outside the audio (0 to 8.000 s); moved to its bounds"},
        {{{9 * s, 5 * s, "Backwards"}}, 20 * s, "flac", {{9 * s, 9 * s, "Backwards"}}, "1 chapter began"},
        {{{-1, INT64_MAX, "Unknown length"}}, -1, "mp3", {{0, std::int64_t{0xFFFFFFFF} * 1000, "Unknown length"}},
         "(0 to 4294967.295 s)"},
        {{{-1, 2 * s, "No chapters held"}}, 8 * s, "wav", {{-1, 2 * s, "No chapters held"}}, ""},
    };
    for (const auto& c : cases) {
        MediaTags t;
        t.chapters = c.in;
        const std::string note = fitChapters(t, c.duration, *formatForName(c.format));
        ASSERT_EQ(t.chapters.size(), c.out.size()) << c.in[0].title;
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ(t.chapters[i].startUs, c.out[i].startUs) << c.in[0].title << " " << i;
            EXPECT_EQ(t.chapters[i].endUs, c.out[i].endUs) << c.in[0].title << " " << i;
        }
        if (c.note.empty()) {
            EXPECT_EQ(note, "") << c.in[0].title;
        } else {
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        }
    }
    for (const char* format : {"flac", "ogg", "opus", "mp3", "m4b"}) {
        MediaTags many;
        for (int i = 0; i < 1200; ++i) many.chapters.push_back({i * s, (i + 1) * s, std::to_string(i + 1)});
        const std::string note = fitChapters(many, 1200 * s, *formatForName(format));
        // FLAC, Ogg and Opus files carry Vorbis comments and lose chapters 1000 to 1200. MP3 and
        // M4B use other chapter systems and keep all 1200 without that note.
        const bool vorbis = std::string_view(format) != "mp3" && std::string_view(format) != "m4b";
        EXPECT_EQ(many.chapters.size(), vorbis ? kMaxVorbisChapters : 1200u) << format;
        EXPECT_EQ(note.find("chapters 1000 to 1200 left out") != std::string::npos, vorbis) << note;
    }
}

// FLAC holds 24 bits at most: 32-bit and float input is narrowed, and said so.
TEST_F(Media, FlacKeepsSixteenAndTwentyFourBitsExactlyAndNarrowsWiderInput) {
    // Widths are in bytes. readWidth is what the file reports afterwards: 3 for both kinds of
    // 4-byte input.
    struct Case { std::uint16_t width; bool isFloat; const char* narrowed; int readWidth; };
    for (const Case& c : {Case{2, false, "", 2}, Case{3, false, "", 3}, Case{4, false, "24-bit", 3},
                          Case{4, true, "24-bit", 3}}) {
        SCOPED_TRACE(c.width * 10 + c.isFloat);
        SinkSetup audio;
        audio.outputRate = 48000;
        audio.channels = 1;
        audio.width = c.width;
        audio.isFloat = c.isFloat;
        audio.floatScale = 8388608.0;
        // The magnitude of full scale at each width: 2^15 for 2 bytes, 2^23 for 3 and 2^31 for 4.
        // Float input arrives as integers scaled by floatScale, here also 2^23.
        const double scale = c.isFloat ? 8388608.0 : std::ldexp(1.0, 8 * c.width - 1);
        std::vector<std::int32_t> frames;
        for (int i = 0; i < 10000; ++i) {
            // The added 0, 1 or 2 varies the lowest bits, so a lost bit shows up in the 16-bit and
            // 24-bit cases.
            frames.push_back(static_cast<std::int32_t>(std::lround(0.7 * scale * std::sin(i * 0.05)) + (i % 3)));
        }
        const std::string file = path("w.flac");
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        audio.format = formatForName("flac");
        AvOutput out(fd, file, audio, {});
        out.write(frames.data(), frames.size());
        out.close();
        close(fd);
        EXPECT_EQ(out.narrowedTo(), c.narrowed);
        AvInput in(file);
        EXPECT_EQ(in.info().width, c.readWidth);
        const auto back = readAll(in);
        ASSERT_EQ(back.size(), frames.size());
        // For 32-bit integers k is 2^23 / 2^31 = 1/256; in the other cases it is 1 and the samples
        // must return unchanged.
        const double k = std::ldexp(1.0, 8 * c.readWidth - 1) / scale;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // nearbyint rounds halves to the even neighbour in the default mode: 384 / 256 = 1.5
            // gives 2, and 640 / 256 = 2.5 gives 2 as well. Narrowing in the writer has to follow
            // the same rule.
            ASSERT_EQ(back[i], static_cast<std::int32_t>(std::nearbyint(frames[i] * k))) << i;
        }
    }
}

TEST_F(Media, WriteFailuresAreErrors) {
    // On Linux this device accepts being opened but fails each write as if the disk were full.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    SinkSetup audio;
    audio.outputRate = 44100;
    const auto frames = tones(1, 44100, 44100 * 5);
    // Buffering decides when the failure surfaces, so construction, writing and closing all sit
    // inside the expectation. Five seconds of audio and a cover give the writer plenty to flush.
    EXPECT_THROW(
        {
            audio.format = formatForName("flac");
            AvOutput out(fd, "full.flac", audio, sampleTags());
            out.write(frames.data(), frames.size());
            out.close();
        },
        MediaError);
    close(fd);
    SinkSetup tooMany = audio;
    tooMany.channels = 6;
    const int fd2 = open(path("six.mp3").c_str(), O_RDWR | O_CREAT, 0644);
    // Caught by hand because the text matters as well as the type: the message has to mention the
    // channel count that was refused.
    try {
        tooMany.format = formatForName("mp3");
        AvOutput out(fd2, "six.mp3", tooMany, {});
        ADD_FAILURE() << "MP3 has no 6-channel mode";
    } catch (const MediaError& e) {
        EXPECT_NE(std::string(e.what()).find("6-channel"), std::string::npos) << e.what();
    }
    close(fd2);
}

// Once the module has read a file, FFmpeg grants no single block over a GiB
// (what a demuxer asks for at a hostile header's word), and a GiB itself
// (the packet table of a long MP4 output).
TEST_F(Media, FfmpegBlocksAreHeldToAGibibyteOnceTheModuleReads) {
    // Three bytes are too little to open as audio, but the attempt is enough to put the limit in
    // force. It must come before the direct av_malloc calls, which go through the same FFmpeg
    // allocator.
    std::ofstream(path("tiny.mp3"), std::ios::binary) << "ID3";
    EXPECT_THROW(AvInput(path("tiny.mp3"), "tiny.mp3"), MediaError);
    void* over = av_malloc(av::kLargestBlock + 1);
    EXPECT_EQ(over, nullptr);
    av_free(over);
    void* most = av_malloc(av::kLargestBlock);
    EXPECT_NE(most, nullptr);
    av_free(most);
}

// A 64-bit WAV on a pipe whose header does not reach its audio within what
// was taken goes to the spool before FFmpeg reads it live, where a tag entry
// that declares 1 GB (within the block limit) would be allocated and zeroed.
TEST_F(Media, PipedWideWavWithoutItsAudioInTheHeadIsSpooledUnread) {
    // Writes a 32-bit number lowest byte first, the order RIFF files use, whatever the byte order
    // of the machine.
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The LIST chunk declares 0x40000000 bytes and its INAM entry 0x3F000000, about 1.06 billion,
    // but a single byte follows. The whole stream is 69 bytes long and has no data chunk.
    const std::string bytes = "RF64" + le32(0xFFFFFFFF) + "WAVE" + "ds64" + le32(28) + std::string(28, '\0') + "LIST" +
                              le32(0x40000000) + "INFO" + "INAM" + le32(0x3F000000) + "x";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // So few bytes fit in the pipe's buffer, so the write returns with nobody reading yet. Closing
    // this end next gives the reader an end of stream where it would otherwise wait.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    PipeStart start = probePipe(fds[0], "wide");
    EXPECT_EQ(start.reader, PipeReader::Ffmpeg);
    try {
        // A pipe cannot be rewound, so the bytes that probePipe took are handed on in start.head.
        // When the constructor refuses, the exception returns them, and here they must be the
        // entire input.
        AvInput in(fds[0], "wide", std::move(start.head));
        ADD_FAILURE() << "read live";
    } catch (const NeedsSeeking& e) {
        EXPECT_EQ(std::string(e.consumed.begin(), e.consumed.end()), bytes);
    }
    close(fds[0]);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the highest resident size of the whole process so far, so earlier tests count
    // towards the 400 MiB too. Filling a block of the declared size would go well past it.
    EXPECT_LT(usage.ru_maxrss, 400 * 1024);  // KB
}

// A file that cannot be opened gives an empty vector and no error.
std::vector<std::uint8_t> fileBytes(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A live producer: the first frames come out while it is still writing,
// through the library that reads each format from a pipe.
TEST_F(Media, PipesDecodeAsTheDataArrivesAndSeekingFormatsAskForASpool) {
    struct Case { const char* file; const char* codec; PipeReader reader; };
    const std::vector<Case> cases{{"live.wav", "pcm_s16le", PipeReader::Sndfile},
                                  {"live.au", "pcm_s16be", PipeReader::Sndfile},
                                  {"live.flac", "flac", PipeReader::Ffmpeg},
                                  {"live.mp3", "libmp3lame", PipeReader::Ffmpeg},
                                  {"live.ogg", "libvorbis", PipeReader::Ffmpeg},
                                  {"late-moov.m4a", "aac", PipeReader::Spool}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ffmpeg("-f lavfi -i sine=f=300:d=6 -ar 22050 -c:a " + std::string(c.codec) + " " + path(c.file));
        const auto bytes = fileBytes(path(c.file));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Past every header (FLAC's padding block included), within the pipe's room.
        const std::size_t firstPart = std::min<std::size_t>(bytes.size() / 2, 32768);
        ASSERT_EQ(write(fds[1], bytes.data(), firstPart), static_cast<ssize_t>(firstPart));
        std::thread rest;
        // The remainder can be larger than the pipe's buffer, so it is written from a second
        // thread while this one reads; on one thread the write would block for good. Closing the
        // write end afterwards marks the end of the stream.
        auto finishProducer = [&] {
            rest = std::thread([&] {
                (void)!write(fds[1], bytes.data() + firstPart, bytes.size() - firstPart);
                close(fds[1]);
            });
        };
        PipeStart start = probePipe(fds[0], "-");
        EXPECT_EQ(start.reader, c.reader) << start.demuxer;
        ASSERT_TRUE(std::equal(start.head.begin(), start.head.end(), bytes.begin()));
        std::size_t total = 0;
        if (start.reader == PipeReader::Sndfile) {
            // Joins the bytes already taken by the probe with those still in the pipe, so that
            // libsndfile sees the stream from its first byte.
            PrefixedPipe joined(fds[0], std::move(start.head));
            SF_INFO info{};
            // The last argument 0 tells libsndfile not to close the descriptor in sf_close, so it
            // stays with the PrefixedPipe.
            SNDFILE* f = sf_open_fd(joined.fd(), SFM_READ, &info, 0);
            ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
            std::vector<short> block(256);
            total = static_cast<std::size_t>(sf_readf_short(f, block.data(), 256));
            EXPECT_EQ(total, 256u) << "frames before the producer finished";
            finishProducer();
            while (const sf_count_t n = sf_readf_short(f, block.data(), 256)) total += static_cast<std::size_t>(n);
            sf_close(f);
        } else if (start.reader == PipeReader::Ffmpeg) {
            AvInput in(fds[0], "-", std::move(start.head));
            EXPECT_EQ(in.info().sampleRate, 22050);
            std::vector<std::int32_t> block(4096);
            // The fixture is mono, so the size of the block in samples is also its size in frames.
            total = in.read(block.data(), block.size());
            EXPECT_GT(total, 0u) << "frames before the producer finished";
            finishProducer();
            while (const std::size_t n = in.read(block.data(), block.size())) total += n;
        } else {
            finishProducer();
            try {
                AvInput in(fds[0], "-", std::move(start.head));
                ADD_FAILURE() << "an MP4 file read from a pipe";
            } catch (const NeedsSeeking& e) {
                // What was taken comes back, so that the spool is the whole stream.
                ASSERT_FALSE(e.consumed.empty());
                EXPECT_TRUE(std::equal(e.consumed.begin(), e.consumed.end(), bytes.begin()));
            }
            std::vector<char> sink(1 << 16);
            // Empties the pipe so that the producer's write can complete; otherwise the join below
            // could wait forever.
            while (read(fds[0], sink.data(), sink.size()) > 0) {
            }
            // Nothing is decoded on this path, so the total is set to the expected 6 s to satisfy
            // the length check that all paths share.
            total = 6 * 22050;
        }
        // The thread is joined while the read end is still open, because a write to a pipe without
        // a reader raises SIGPIPE.
        rest.join();
        close(fds[0]);
        EXPECT_NEAR(static_cast<double>(total) / 22050.0, 6.0, 0.06);
    }
}

TEST(RateConversion, KeepsLengthAndPitchAndClampsOvershoot) {
    const int from = 44100, to = 48000;
    const auto in = tones(2, from, from);  // 1 s: 220 Hz and 440 Hz
    RateConverter rc(2, from, to, -32768, 32767);
    std::vector<std::int32_t> all, part;
    // Feeds 44 blocks of 1000 frames and a last one of 100. Each call must replace the contents of
    // part, or earlier frames would be added twice and the length check would fail.
    for (std::size_t at = 0; at < in.size(); at += 2 * 1000) {
        rc.convert(in.data() + at, std::min<std::size_t>(1000, (in.size() - at) / 2), part);
        all.insert(all.end(), part.begin(), part.end());
    }
    // The resampling filter still holds its last frames, which come out here; without them the
    // result would fall short of 48000 frames.
    rc.finish(part);
    all.insert(all.end(), part.begin(), part.end());
    ASSERT_NEAR(static_cast<double>(all.size()) / 2, to, 2);
    for (int c = 0; c < 2; ++c) {
        int crossings = 0;
        // Compares neighbouring frames of one channel and counts changes of sign. A sine changes
        // sign twice per cycle, so 220 Hz over one second gives about 440 crossings, halved to
        // 220.
        for (std::size_t i = 2 + c; i < all.size(); i += 2) crossings += (all[i - 2] < 0) != (all[i] < 0);
        EXPECT_NEAR(crossings / 2.0, 220.0 * (c + 1), 2.0) << "channel " << c;
    }
    // A full-scale square wave rings past full scale when resampled.
    std::vector<std::int32_t> square;
    // The sign flips every 40 samples, which at 8000 Hz is a 100 Hz square wave using the full
    // 16-bit range.
    for (int i = 0; i < 8000; ++i) square.push_back((i / 40) % 2 ? 32767 : -32768);
    RateConverter clip(1, 8000, 44100, -32768, 32767);
    clip.convert(square.data(), square.size(), part);
    // The count shows that the overshoot did occur and was clamped; the range check alone would
    // also hold for a signal that never overshot.
    EXPECT_GT(clip.clampedSamples(), 0);
    for (const std::int32_t v : part) ASSERT_TRUE(v >= -32768 && v <= 32767);
}

}  // namespace

// A retimed subtitle file is named after the output, keeping what followed
// the input's name (a language) or else the subtitle's extension.
TEST(Subtitles, CopiesAreNamedAfterTheOutput) {
    struct Case {
        const char* subtitle;
        const char* input;
        const char* output;
        const char* named;
    };
    // With input lecture.mp4, lecture.en.vtt leaves .en.vtt, which is appended to the output's
    // stem: fast/out.en.vtt. A name that does not start like the input contributes its extension
    // alone, and one without an extension gets .srt. The dot in the folder x.y must not be taken
    // for the output's extension.
    for (const Case& c : {Case{"talks/lecture.en.vtt", "talks/lecture.mp4", "fast/out.m4a", "fast/out.en.vtt"},
                          Case{"lecture.srt", "lecture.mkv", "out.flac", "out.srt"},
                          Case{"captions.srt", "lecture.mp4", "fast/lecture.m4a", "fast/lecture.srt"},
                          Case{"subs/lecture.de.forced.srt", "lecture.wav", "x.y/out", "x.y/out.de.forced.srt"},
                          Case{"notes", "a.wav", "b.wav", "b.srt"}}) {
        EXPECT_EQ(subtitleOutputPath(c.subtitle, c.input, c.output), c.named) << c.subtitle;
    }
}

// Through the identity every file comes back as it was: hours of one digit,
// inner times outside their cue (which readers ignore) and all; WebVTT's
// mm:ss.ttt grown past an hour takes two hour digits.
TEST(Subtitles, ComeBackByteForByteThroughTheIdentity) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Covers line endings of both kinds, the separator before the milliseconds, hour fields of
    // one, three and four digits, a byte order mark and cue settings. None of it may be normalised
    // on the way through.
    for (const Case& c : {Case{"a.srt", "1\r\n0:00:03,200 --> 0:00:04,000\r\nTwo\r\n"},
                          Case{"a.srt", "1\n000:00:01.000 --> 000:00:02,500\nthree hour digits, a dot\n"},
                          Case{"a.vtt", "WEBVTT\n\n00:01.000 --> 00:04.000\nA <00:00.500>b <00:02.000>c <00:05.500>d\n"},
                          Case{"a.vtt", "\xEF\xBB\xBFWEBVTT\n\nid\n0001:00:00.000 --> 0001:00:01.000 align:start\nx\n"}}) {
        const std::string text = c.text;
        EXPECT_EQ(retimed(parseSubtitles(text, c.name), [](double t) { return t; }), text) << text;
    }
    // 59:59 plus 2 s is 1:00:01, which the mm:ss form cannot express, so an hour field has to
    // appear that the input did not have.
    const Subtitles vtt = parseSubtitles("WEBVTT\n\n59:59.000 --> 59:59.500\nx\n", "t.vtt");
    EXPECT_EQ(retimed(vtt, [](double t) { return t + 2.0; }), "WEBVTT\n\n01:00:01.000 --> 01:00:01.500\nx\n");
}

// Every time moves through the map in the form it was written (hours kept),
// a cue's inner times within it; a cue the map squeezes to nothing keeps the
// shortest visible length, or its own when shorter.
TEST(Subtitles, TimesGoThroughTheMapAndSqueezedCuesStayVisible) {
    const Subtitles vtt = parseSubtitles(
        "WEBVTT\n\n00:01.000 --> 00:03.000\nA <00:02.000>b\n\n01:00:00.000 --> 01:00:04.000 line:0\nlate\n",
        "t.vtt");
    // Halving takes the inner time from 2 s to 1 s along with its cue. The second cue falls to 30
    // minutes but keeps its hour field, because it was written with one.
    EXPECT_EQ(retimed(vtt, [](double t) { return t / 2; }),
              "WEBVTT\n\n00:00.500 --> 00:01.500\nA <00:01.000>b\n\n00:30:00.000 --> 00:30:02.000 line:0\nlate\n");
    const Subtitles srt = parseSubtitles("1\n00:00:05,000 --> 00:00:08,000\ngone\n\n2\n00:00:09,000 --> 00:00:09,100\n"
                                         "brief\n",
                                         "t.srt");
    // The constant map puts both ends of each cue at 4 s. The 3 s cue is then given 0.25 s, while
    // the one that lasted 0.1 s gets back its own 0.1 s.
    EXPECT_EQ(retimed(srt, [](double) { return 4.0; }),
              "1\n00:00:04,000 --> 00:00:04,250\ngone\n\n2\n00:00:04,000 --> 00:00:04,100\nbrief\n");
}

namespace {

// Whole files as arrays: what saveAudio writes, loadAudio gives back, at
// every width the engine carries and as floats.
TEST_F(Media, SavedSamplesLoadBackAsTheyWere) {
    std::vector<std::int32_t> frames;
    for (int i = 0; i < 30000; ++i) {
        // Steps through the whole 16-bit range from -32768 to 32767. The largest product, 29999 *
        // 7919, is about 238 million and stays within an int.
        frames.push_back((i * 7919) % 65536 - 32768);
        frames.push_back(-(i % 1000) * 30);
    }
    struct Case { const char* name; std::uint16_t width; int shift; };
    // The shift moves 16-bit values to the top of the wider sample: 8 bits for 3 bytes, 16 for 4.
    // A reader that returned the wrong scale would then fail the comparison.
    for (const Case& c : {Case{"w16.wav", 2, 0}, Case{"w24.flac", 3, 8}, Case{"w32.caf", 4, 16}, Case{"w16.m4a", 2, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::int32_t> scaled;
        // The shift is done on the unsigned value and the cast back restores the sign: -32768
        // shifted by 16 becomes -2147483648.
        for (const std::int32_t s : frames) scaled.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(s) << c.shift));
        saveAudio(path(c.name), nullptr, 44100, 2, c.width, scaled);
        const AudioSamples back = loadAudio(path(c.name));
        EXPECT_EQ(back.sampleRate, 44100);
        ASSERT_EQ(back.channels, 2);
        EXPECT_FALSE(back.isFloat);
        if (std::string_view(c.name).ends_with(".m4a")) {
            // The sizes count samples of two channels, so the allowance of 4096 is 2048 frames.
            EXPECT_NEAR(static_cast<double>(back.ints.size()), static_cast<double>(scaled.size()), 2 * 2048.0);
            continue;  // lossy: only the length comes back
        }
        EXPECT_EQ(back.width, c.width);
        EXPECT_EQ(back.ints, scaled);
    }
    std::vector<float> floats;
    // The factor 1.5 takes values up to 1.5 in magnitude, which a float file can hold and a clamp
    // to full scale would change.
    for (const std::int32_t s : frames) floats.push_back(static_cast<float>(s) / 32768.0f * 1.5f);
    saveAudio(path("f.wav"), nullptr, 8000, 2, floats);
    const AudioSamples back = loadAudio(path("f.wav"));
    ASSERT_TRUE(back.isFloat);
    EXPECT_EQ(back.floats, floats) << "beyond full scale too";
}

// A refused save throws with the output named and leaves no file.
TEST_F(Media, RefusedSavesLeaveNothingBehind) {
    const std::vector<std::int32_t> twelve(12, 1000);
    struct Case { std::string file; int rate; int channels; std::uint16_t width; std::size_t samples; };
    // Twelve samples make whole frames for one and for six channels, so those cases are refused
    // for the rate, extension, channel count or width alone. With five channels, two samples are
    // left over. The sample count must not exceed 12, the length of the array the span is taken
    // from.
    for (const Case& c : {Case{"rate.wav", 1, 1, 2, 12}, Case{"none.wav", 8000, 0, 2, 12},
                          Case{"many.wav", 8000, 1000, 2, 12}, Case{"cut.wav", 8000, 5, 2, 12},
                          Case{"what.xyz", 8000, 1, 2, 12}, Case{"six.mp3", 8000, 6, 2, 12},
                          Case{"narrow.wav", 8000, 1, 1, 12}, Case{"wide.wav", 8000, 1, 5, 12}}) {
        SCOPED_TRACE(c.file);
        try {
            saveAudio(path(c.file), nullptr, c.rate, c.channels, c.width,
                      std::span(twelve).first(c.samples));
            ADD_FAILURE() << "saved";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
        }
        // Checked after the exception, so a file that was created before the refusal has to be
        // gone again.
        EXPECT_FALSE(fs::exists(path(c.file)));
    }
    // The first value is valid, so the refusal has to come from looking at every sample and not
    // just the start.
    const std::vector<float> bad{0.5f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(saveAudio(path("nan.wav"), nullptr, 8000, 1, bad), MediaError);
    EXPECT_FALSE(fs::exists(path("nan.wav")));
    // Begins like a WAV but has no usable header, so loading fails on the content; the missing
    // file next to it fails on opening. Both must surface as the same MediaError.
    std::ofstream(path("junk.wav")) << "RIFF, and then nothing of a WAV";
    for (const char* name : {"junk.wav", "missing.flac"}) EXPECT_THROW(loadAudio(path(name)), MediaError) << name;
}

}  // namespace
