// The tool on a listener's collection: every format in and out, tags, cover
// art and chapters kept, resampling, batches, live pipes and the argument
// habits of other tools. Fixtures are made at test time by the ffmpeg tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffmpeg/ffmpeg_input.hpp"
#include "ffmpeg/ffmpeg_tags.hpp"
#include "core/format_table.hpp"
#include "tool_fixture.hpp"

namespace fs = std::filesystem;
using namespace pelora::media;

namespace {

class CliMedia : public ToolTest {
protected:
    // The tool through the shell: `before` may set up the pipe or limits.
    ToolRun pelora(const std::string& args, const std::string& before = "") const {
        return shell(before + " " + PELORA_CLI + " " + args);
    }

    void ffmpeg(const std::string& args) const {
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Ten seconds of two different tones (so that the channels differ),
    // tagged, with a cover and three chapters where the container holds
    // them, in the codec given.
    void makeFixture(const std::string& name, const std::string& codec, int rate, bool cover = true) const {
        std::ofstream meta(path("meta.txt"));
        meta << ";FFMETADATA1\ntitle=Chapter Twelve\nartist=A. Reader\nalbum=The Long Book\ntrack=12/20\n"
                "date=2021\ngenre=Audiobook\n";
        for (int i = 0; i < 3; ++i) {
            meta << "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" << i * 3000 << "\nEND=" << (i + 1) * 3000
                 << "\ntitle=Part " << i + 1 << "\n";
        }
        meta.close();
        std::string args = "-f lavfi -i sine=f=220:d=10:r=" + std::to_string(rate) + " -f lavfi -i sine=f=330:d=10:r=" +
                           std::to_string(rate) + " -i " + path("meta.txt");
        if (cover) args += " -f lavfi -i color=c=orange:s=32x24:d=1";
        args += " -filter_complex [0:a][1:a]amerge=inputs=2[a] -map [a] -map_metadata 2 -map_chapters 2";
        if (cover) args += " -map 3:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic";
        // FFmpeg's FLAC muxer writes no chapters: the Vorbis comments taggers write.
        if (codec == "flac") {
            for (int i = 0; i < 3; ++i) {
                args += " -metadata CHAPTER00" + std::to_string(i) + "=00:00:0" + std::to_string(i * 3) +
                        ".000 -metadata CHAPTER00" + std::to_string(i) + "NAME=\"Part " + std::to_string(i + 1) + "\"";
            }
        }
        ffmpeg(args + " -c:a " + codec + " " + path(name));
    }

};

std::vector<std::uint8_t> bytesOf(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> mp4Boxes(const std::vector<std::uint8_t>& file) {
    std::vector<std::string> boxes;
    for (std::size_t at = 0; at + 8 <= file.size();) {
        std::uint64_t size = std::uint64_t{file[at]} << 24 | std::uint64_t{file[at + 1]} << 16 |
                             std::uint64_t{file[at + 2]} << 8 | file[at + 3];
        boxes.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (size == 1 && at + 16 <= file.size()) {  // a 64-bit size follows
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | file[at + 8 + static_cast<std::size_t>(i)];
        }
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

double secondsOf(AvInput& in) {
    std::vector<std::int32_t> block(8192 * static_cast<std::size_t>(in.info().channels));
    std::int64_t frames = 0;
    while (const std::size_t n = in.read(block.data(), 8192)) frames += static_cast<std::int64_t>(n);
    return static_cast<double>(frames) / in.info().sampleRate;
}

// The collection: each input to each output format, channels, rate, length
// and every kind of metadata checked where both ends hold it.
TEST_F(CliMedia, EveryFormatToEveryFormatKeepsChannelsTagsCoverAndChapters) {
    struct Input { const char* name; const char* codec; int rate; bool cover; bool chapters; };
    const std::vector<Input> inputs{
        {"book.m4b", "aac", 44100, true, true},
        {"tagged.mp3", "libmp3lame", 44100, true, true},
        {"voice.opus", "libopus", 48000, false, true},
        {"lossless.flac", "flac", 44100, true, true},
        {"studio.wav", "pcm_s24le", 48000, false, false},
    };
    const double ratio = 1.25;
    for (const auto& in : inputs) {
        makeFixture(in.name, in.codec, in.rate, in.cover);
        for (const char* ext : {"m4b", "m4a", "mp3", "opus", "ogg", "flac", "wav", "aiff", "aac"}) {
            SCOPED_TRACE(std::string(in.name) + " -> ." + ext);
            const OutputFormat& format = *formatForName(ext);
            const std::string out = path(std::string("out.") + ext);
            const ToolRun r = pelora("-q -r 1.25 " + path(in.name) + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            AvInput back(out);
            EXPECT_EQ(back.info().channels, 2) << "stereo stays stereo";
            EXPECT_EQ(back.info().sampleRate, nearestRateTaken(format, in.rate));
            const MediaTags tags = back.tags();
            if (format.tags()) {
                for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                         {"title", "Chapter Twelve"}, {"artist", "A. Reader"}, {"album", "The Long Book"}}) {
                    ASSERT_NE(tags.find(k), nullptr) << k;
                    EXPECT_EQ(*tags.find(k), v);
                }
            }
            EXPECT_EQ(tags.cover.has_value(), in.cover && format.cover());
            if (in.chapters && format.chapters()) {
                ASSERT_EQ(tags.chapters.size(), 3u);
                // Chapter 3 began at 6 s; at 1.25 times the speed it begins where that
                // moment went, within a period of the tones (1/220 s) of 4.8 s.
                EXPECT_NEAR(tags.chapters[2].startUs / 1e6, 6.0 / ratio, 1.0 / 220);
                EXPECT_EQ(tags.chapters[2].title, "Part 3");
            } else {
                EXPECT_TRUE(tags.chapters.empty());
            }
            // Lossy codecs add their priming and padding; about a frame.
            EXPECT_NEAR(secondsOf(back), 10.0 / ratio, 0.08);
            if (format.muxer && std::string_view(format.muxer) == "ipod") {
                // The index first, so that a player can start before the file has all come.
                const auto boxes = mp4Boxes(bytesOf(out));
                const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
                const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
                ASSERT_NE(moov, boxes.end());
                ASSERT_NE(mdat, boxes.end());
                EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << "moov after mdat";
            }
            fs::remove(out);
        }
    }
}

// Interleaved 16-bit samples of a file, decoded as a listener's player
// would: FFmpeg for the formats it writes, libsndfile for the rest.
struct Decoded {
    int channels = 0;
    std::vector<double> samples;
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

Decoded decodeWithSndfile(const std::string& file, const SF_INFO& raw) {
    SF_INFO info = raw;
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    Decoded d;
    if (!f) return d;
    d.channels = info.channels;
    // As 16-bit integers: libsndfile's float scale differs between containers.
    std::vector<short> shorts(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    shorts.resize(static_cast<std::size_t>(sf_readf_short(f, shorts.data(), info.frames) * info.channels));
    sf_close(f);
    for (const short v : shorts) d.samples.push_back(v / 32768.0);
    return d;
}

Decoded decodeWithFfmpeg(const std::string& file, int channels) {
    Decoded d;
    d.channels = channels;
    const std::string cmd = "ffmpeg -v error -nostdin -i " + file + " -f s16le -acodec pcm_s16le -";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return d;
    std::int16_t block[4096];
    while (const std::size_t n = std::fread(block, sizeof block[0], std::size(block), pipe)) {
        for (std::size_t i = 0; i < n; ++i) d.samples.push_back(block[i] / 32768.0);
    }
    if (pclose(pipe) != 0) d.channels = 0;
    return d;
}

// The best correlation of channel `c` of `got` with `want` over the lags an
// encoder's delay can add, and that lag.
std::pair<double, std::size_t> bestCorrelation(const Decoded& want, const Decoded& got, int c, std::size_t maxLag) {
    const auto ch = static_cast<std::size_t>(want.channels);
    const std::size_t skip = 1024, n = want.frames() > 2 * skip ? want.frames() - 2 * skip : 0;
    std::pair<double, std::size_t> best{-1.0, 0};
    for (std::size_t lag = 0; lag <= maxLag && skip + lag + n <= got.frames(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = skip; i < skip + n; ++i) {
            const double x = want.samples[i * ch + static_cast<std::size_t>(c)];
            const double y = got.samples[(i + lag) * ch + static_cast<std::size_t>(c)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
        if (r > best.first) best = {r, lag};
    }
    return best;
}

// Every format the tool writes, mono, stereo and six channels: what a
// player decodes is the WAV output of the same run, exactly for lossless
// formats and within the codec's loss after its delay for lossy ones, at
// the same level; the same input gives the same bytes twice; formats that
// hold fewer channels refuse cleanly. Each channel has its own tone, so a
// swap or a mix shows.
TEST_F(CliMedia, EveryWritableFormatDecodesToTheWavOfTheSameRun) {
    // Channels each format holds; the rest hold six or more.
    const std::vector<std::pair<std::string, int>> fewer{{"mp3", 2}, {"voc", 2}, {"avr", 2}, {"mpc", 2},
                                                         {"htk", 1}, {"sds", 1}, {"svx", 1}, {"xi", 1}};
    for (const int channels : {1, 2, 6}) {
        std::string expr;
        for (int c = 0; c < channels; ++c) {
            // The fourth of six is the low-frequency channel, which encoders band-limit.
            const int tone = channels == 6 && c == 3 ? 80 : 220 + 70 * c;
            expr += (c ? "|" : "") + std::string("0.4*sin(2*PI*") + std::to_string(tone) +
                    "*t)*(0.6+0.4*sin(2*PI*" + std::to_string(2 + c) + "*t))";
        }
        const std::string in = path("in" + std::to_string(channels) + ".wav");
        ffmpeg("-f lavfi -i \"aevalsrc=" + expr + ":s=48000:d=2\" -c:a pcm_s16le " + in);
        const ToolRun wav = pelora("-q -r 1.5 " + in + " " + path("ref.wav"));
        ASSERT_EQ(wav.status, 0) << wav.err;
        const Decoded want = decodeWithSndfile(path("ref.wav"), {});
        ASSERT_EQ(want.channels, channels);
        std::string names = writableFormatList() + ",";
        for (std::size_t at = 0; (at = names.find(", ")) != std::string::npos;) names.replace(at, 2, ",");
        for (std::size_t start = 0, end; (end = names.find(',', start)) != std::string::npos; start = end + 1) {
            const std::string ext = names.substr(start, end - start);
            SCOPED_TRACE(ext + ", " + std::to_string(channels) + " channels");
            const OutputFormat* format = formatForName(ext);
            ASSERT_NE(format, nullptr);
            int holds = 6;
            for (const auto& [name, most] : fewer) holds = name == ext ? most : holds;
            const std::string out = path("out." + ext), again = path("again." + ext);
            fs::remove(out);
            const ToolRun r = pelora("-q -r 1.5 " + in + " " + out);
            if (channels > holds) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
                if (ext == "mp3") {
                    EXPECT_NE(r.err.find("MP3 holds mono or stereo, not 6 channels"), std::string::npos) << r.err;
                }
                EXPECT_FALSE(fs::exists(out));
                continue;
            }
            if (r.status != 0) {
                ADD_FAILURE() << r.err;
                continue;
            }
            ASSERT_EQ(pelora("-q -r 1.5 " + in + " " + again).status, 0);
            EXPECT_EQ(bytesOf(out), bytesOf(again)) << "the same input, different bytes";
            SF_INFO raw{};
            if (ext == "raw") raw = {0, 48000, channels, SF_FORMAT_RAW | SF_FORMAT_PCM_16, 0, 0};
            // What only FFmpeg writes, FFmpeg reads back.
            const Decoded got = format->sndfileMajor == 0 ? decodeWithFfmpeg(out, channels)
                                                          : decodeWithSndfile(out, raw);
            ASSERT_EQ(got.channels, channels);
            if (!format->lossy) {
                // Exact, but for SDS's last packet of 40 samples, of which
                // libsndfile's writer loses a sample.
                const std::size_t packet = ext == "sds" ? 40 : 1;
                ASSERT_EQ(got.frames(), want.frames());
                const std::size_t exact = packet > 1 ? (want.frames() - 1) / packet * packet : want.frames();
                EXPECT_TRUE(std::equal(want.samples.begin(),
                                       want.samples.begin() + static_cast<std::ptrdiff_t>(exact * got.channels),
                                       got.samples.begin()));
                continue;
            }
            // ADTS carries no count of the encoder's priming frames; the others do.
            const std::size_t delay = ext == "aac" ? 2048 : 0;
            EXPECT_NEAR(static_cast<double>(got.frames()), static_cast<double>(want.frames() + delay), 1024.0);
            for (int c = 0; c < channels; ++c) {
                const auto [r, lag] = bestCorrelation(want, got, c, delay + 64);
                EXPECT_GT(r, 0.98) << "channel " << c << " at lag " << lag;
                double wantEnergy = 0, gotEnergy = 0;
                const auto ch = static_cast<std::size_t>(channels);
                for (std::size_t i = 0; i < want.frames() && i + lag < got.frames(); ++i) {
                    wantEnergy += std::pow(want.samples[i * ch + static_cast<std::size_t>(c)], 2);
                    gotEnergy += std::pow(got.samples[(i + lag) * ch + static_cast<std::size_t>(c)], 2);
                }
                EXPECT_NEAR(10 * std::log10(gotEnergy / wantEnergy), 0.0, 2.0) << "channel " << c << " level, dB";
            }
        }
    }
}

// A hundred samples, written by each compressed format and read back by
// the tool, from the file and from a pipe.
TEST_F(CliMedia, ShortOutputsReadBack) {
    ffmpeg("-f lavfi -i sine=f=300:r=44100 -ac 2 -af atrim=end_sample=100 -c:a pcm_s16le " + path("short.wav"));
    // (Not ADTS: FFmpeg recognises no stream of two frames, its own included.)
    for (const char* ext : {"flac", "ogg", "opus", "mp3", "m4a"}) {
        for (const char* channels : {"", "--mono "}) {
            SCOPED_TRACE(ext);
            const std::string out = path(std::string("short.") + ext);
            const ToolRun r = pelora("-q -r 1.5 " + std::string(channels) + path("short.wav") + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            const ToolRun file = pelora("-q -r 1 " + out + " " + path("back.wav"));
            EXPECT_EQ(file.status, 0) << file.err;
            const ToolRun piped = pelora("-q -r 1 - " + path("back.wav"), "cat " + out + " |");
            EXPECT_EQ(piped.status, 0) << piped.err;
        }
    }
}

// A tag that is not UTF-8 (here in a FLAC's Vorbis comment; libFLAC
// crashed on it) reaches every writer mended, with a note; text that is
// UTF-8 stays as it was.
TEST_F(CliMedia, TagsThatAreNotUtf8AreMendedForEveryWriter) {
    ffmpeg("-f lavfi -i sine=r=22050:d=1 -metadata \"title=$(printf 'bad\\377\\376 title')\" -metadata "
           "\"artist=$(printf 'Andr\\303\\251')\" -c:a flac " + path("bad.flac"));
    ASSERT_NE(bytesOf(path("bad.flac")).size(), 0u);
    for (const char* ext : {"flac", "ogg", "opus", "mp3", "m4a", "wav"}) {
        SCOPED_TRACE(ext);
        const std::string out = path(std::string("out.") + ext);
        const ToolRun r = pelora("-r 1.5 " + path("bad.flac") + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("the tag text of title held bytes that are not UTF-8, written as U+FFFD"),
                  std::string::npos) << r.err;
        const MediaTags back = readMediaTags(out);
        ASSERT_NE(back.find("title"), nullptr);
        EXPECT_EQ(*back.find("title"), "bad\xEF\xBF\xBD\xEF\xBF\xBD title");
        ASSERT_NE(back.find("artist"), nullptr);
        EXPECT_EQ(*back.find("artist"), "Andr\xC3\xA9");
    }
}

// Chapters reach every format whole: those of Vorbis comments, which give
// no ends, end where the next begins and the last with the audio (not at
// an unknown time, nor in an M4B whose chapter track is missing); 1,200
// chapters stay 1,200 in M4B and MP3, and formats that number 999 say what
// they leave out.
TEST_F(CliMedia, ChaptersReachEveryFormatWholeOrSayWhatIsLeftOut) {
    ffmpeg("-f lavfi -i sine=r=22050:d=8 -metadata CHAPTER001=00:00:00.000 -metadata CHAPTER001NAME=A "
           "-metadata CHAPTER002=00:00:03.000 -metadata CHAPTER002NAME=B -c:a flac " + path("ends.flac"));
    {
        std::ofstream meta(path("many.txt"));
        meta << ";FFMETADATA1\n";
        for (int i = 0; i < 1200; ++i) {
            meta << "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" << i * 10 << "\nEND=" << i * 10 + 10 << "\ntitle=C" << i + 1
                 << "\n";
        }
    }
    ffmpeg("-f lavfi -i sine=r=22050:d=12 -i " + path("many.txt") + " -map_metadata 1 -map_chapters 1 -c:a aac " +
           path("many.m4b"));
    for (const char* ext : {"mp3", "m4b", "ogg", "opus", "flac"}) {
        SCOPED_TRACE(ext);
        const std::string out = path(std::string("out.") + ext);
        const ToolRun r = pelora("-q -r 2 " + path("ends.flac") + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // As a player sees it: ffprobe, whose warnings name a missing chapter track.
        const std::string probe = path("probe.txt");
        ASSERT_EQ(std::system(("ffprobe -v warning -show_chapters -of csv=p=0 " + out + " > " + probe + " 2>&1").c_str()), 0);
        std::ifstream in(probe);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("not found"), std::string::npos) << text;
        const MediaTags back = readMediaTags(out);
        ASSERT_EQ(back.chapters.size(), 2u) << text;
        // Where 3 s went at twice the speed: 1.5 s, within a period the engine cuts
        // (a whole number of the tone's, at least 1/250 s).
        EXPECT_NEAR(back.chapters[0].endUs / 1e6, 1.5, 1.0 / 220);
        EXPECT_NEAR(back.chapters[1].startUs / 1e6, 1.5, 1.0 / 220);
        if (std::string_view(ext) == "mp3" || std::string_view(ext) == "m4b") {
            EXPECT_NEAR(back.chapters[1].endUs / 1e6, 4.0, 0.05) << "the last chapter ends with the audio";
        }

        const ToolRun many = pelora("-r 1.5 " + path("many.m4b") + " " + out);
        ASSERT_EQ(many.status, 0) << many.err;
        const bool vorbis = std::string_view(ext) != "mp3" && std::string_view(ext) != "m4b";
        EXPECT_EQ(many.err.find("chapters 1000 to 1200 left out") != std::string::npos, vorbis) << many.err;
        const MediaTags all = readMediaTags(out);
        ASSERT_EQ(all.chapters.size(), vorbis ? 999u : 1200u);
        EXPECT_EQ(all.chapters.back().title, vorbis ? "C999" : "C1200");
    }
}

// A cover beyond what a FLAC picture block counts (2^24 bytes) is left out
// of FLAC with a note, and kept where it fits.
TEST_F(CliMedia, ACoverFlacCannotHoldIsLeftOutWithANote) {
    // Noise does not compress: 3000 x 3000 pixels make a PNG of about 19 MB.
    ffmpeg("-f lavfi -i color=s=3000x3000,noise=alls=100:allf=t -frames:v 1 -pix_fmt rgb24 " + path("big.png"));
    ASSERT_GT(fs::file_size(path("big.png")), 0xFFFFFFu);
    ffmpeg("-f lavfi -i sine=r=22050:d=2 -i " + path("big.png") +
           " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -c:a libmp3lame " + path("in.mp3"));
    struct Case { const char* out; bool kept; };
    for (const Case& c : {Case{"out.flac", false}, Case{"out.mp3", true}}) {
        const ToolRun r = pelora("-r 1.5 " + path("in.mp3") + " " + path(c.out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("beyond the 16.8 MB a FLAC picture block holds; left out") == std::string::npos, c.kept)
            << r.err;
        EXPECT_EQ(readMediaTags(path(c.out)).cover.has_value(), c.kept) << c.out;
    }
}

// The audio track of a video file, and MP3 into a PCM container (once a
// failure), and a rate the output cannot hold (Opus from 44.1 kHz). Of two
// audio tracks the first is converted, with a note.
TEST_F(CliMedia, VideoAudioLossyToPcmAndRatesTheOutputCannotHold) {
    ffmpeg("-f lavfi -i testsrc=s=64x48:d=4:r=10 -f lavfi -i sine=f=300:d=4:r=44100 -c:v mpeg4 -c:a aac -shortest " +
           path("clip.mp4"));
    ffmpeg("-f lavfi -i sine=f=300:d=10:r=44100 -f lavfi -i sine=f=500:d=10:r=44100 -map 0 -map 1 -c:a aac " +
           path("dubbed.mp4"));
    makeFixture("talk.mp3", "libmp3lame", 44100, false);
    struct Case { std::string args; std::string out; int rate; std::string note; };
    const std::vector<Case> cases{
        {"-r 2 " + path("clip.mp4") + " " + path("clip.m4a"), "clip.m4a", 44100, ""},
        {"-r 2 " + path("talk.mp3") + " " + path("talk.wav"), "talk.wav", 44100, ""},
        {"-r 2 " + path("talk.mp3") + " " + path("talk.opus"), "talk.opus", 48000,
         "opus takes 8000, 12000, 16000, 24000 or 48000 Hz; resampling 44100 Hz to 48000 Hz"},
        {"-r 2 --rate 16000 " + path("talk.mp3") + " " + path("talk16.wav"), "talk16.wav", 16000, ""},
        {"-r 2 --rate 44100 " + path("talk.mp3") + " " + path("talk24.opus"), "talk24.opus", 48000, "resampling"},
        {"-r 2 " + path("talk.mp3") + " " + path("talk96.mp3") + " --rate 96000", "talk96.mp3", 48000,
         "resampling 96000 Hz to 48000 Hz"},
        {"-r 2 " + path("dubbed.mp4") + " " + path("dubbed.m4a"), "dubbed.m4a", 44100,
         "dubbed.mp4: holds 2 audio tracks; track 1 is converted and the others are left out"},
    };
    for (const auto& c : cases) {
        const ToolRun r = pelora(c.args);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        if (!c.note.empty()) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
        AvInput back(path(c.out));
        EXPECT_EQ(back.info().sampleRate, c.rate) << c.out;
        const double expected = c.out == "clip.m4a" ? 2.0 : 5.0;
        EXPECT_NEAR(secondsOf(back), expected, 0.08) << c.out;
        if (c.out == "talk.wav") {
            EXPECT_EQ(back.info().width, 2) << "lossy audio into PCM is 16-bit";
        }
    }
}

TEST_F(CliMedia, OutputFormatsAreNamedOrRefused) {
    makeFixture("in.flac", "flac", 22050, false);
    const std::string in = path("in.flac");
    struct Case { std::string args; int status; std::string message; const char* out; const char* demuxer; };
    const std::vector<Case> cases{
        {"-r 2 " + in + " " + path("x.txt"), 2, "'.txt' names no format pelora writes; use one of wav,", nullptr, nullptr},
        {"-r 2 " + in + " " + path("x.mp4"), 2, "m4a, m4b", nullptr, nullptr},
        {"-r 2 --format nope " + in + " " + path("x"), 2, "--format nope names no format", nullptr, nullptr},
        {"-r 2 " + in + " " + path("noext"), 0, "", "noext", "flac"},
        {"-r 2 --format m4b " + in + " " + path("noext2"), 0, "", "noext2", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"-r 2 --format opus " + in + " - > " + path("piped"), 0, "", "piped", "ogg"},
    };
    for (const auto& c : cases) {
        const ToolRun r = pelora(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.status == 2) {
            EXPECT_FALSE(fs::exists(path("x.txt")) || fs::exists(path("x.mp4")) || fs::exists(path("x")));
        }
        if (c.out) {
            AvInput back(path(c.out));
            EXPECT_EQ(back.info().demuxer, c.demuxer) << c.out;
        }
    }
    const ToolRun noTags = pelora("-q --no-tags -r 2 " + in + " " + path("bare.flac"));
    ASSERT_EQ(noTags.status, 0) << noTags.err;
    EXPECT_EQ(readMediaTags(path("bare.flac")).find("title"), nullptr) << "--no-tags";
}

TEST_F(CliMedia, FormatsLibsndfileWritesNeverLoadFfmpeg) {
    // FFmpeg's libraries cost a listener 25 MB and 70 ms: WAV to the formats
    // libsndfile writes must not load them, only those it does not.
    ffmpeg("-f lavfi -i sine=f=220:d=1:r=22050 -c:a pcm_s16le " + path("in.wav"));
    struct Case { const char* out; bool loads; };
    for (const Case& c : std::vector<Case>{{"o.wav", false}, {"o.flac", false}, {"o.ogg", true}, {"o.mp3", true},
                                           {"o.opus", true}, {"o.m4a", true}}) {
        const ToolRun r = pelora("-q -r 1.5 " + path("in.wav") + " " + path(c.out), "LD_DEBUG=files");
        EXPECT_EQ(r.status, 0) << c.out << "\n" << r.err;
        EXPECT_EQ(r.err.find("pelora-ffmpeg") != std::string::npos, c.loads) << c.out;
        EXPECT_GT(fs::file_size(path(c.out)), 1000u) << c.out;
    }
}

// Lossy outputs are written at bit rates for speech, whatever the source
// spent (a 160 kb/s MP3 gives a 32 kb/s stereo Opus file), or at --bitrate;
// a rate the format's encoder does not take is a usage error before any work.
TEST_F(CliMedia, LossyOutputsTakeSpeechBitRatesOrTheOneAsked) {
    ffmpeg("-f lavfi -i sine=f=220:d=6:r=44100 -f lavfi -i sine=f=330:d=6:r=44100 -filter_complex "
           "[0:a][1:a]amerge=inputs=2[a] -map [a] -c:a libmp3lame -b:a 160k " + path("stereo.mp3"));
    ffmpeg("-f lavfi -i sine=f=220:d=6:r=44100 -c:a pcm_s16le " + path("mono.wav"));
    ffmpeg("-f lavfi -i sine=f=220:d=6:r=8000 -c:a pcm_s16le " + path("mono8k.wav"));
    struct Case { const char* input; const char* output; std::string options; int kbps; };
    const std::vector<Case> cases{
        {"stereo.mp3", "out.opus", "", 32},
        {"mono.wav", "out.opus", "", 24},
        {"stereo.mp3", "out.mp3", "", 96},
        {"mono.wav", "out.mp3", "", 64},
        {"stereo.mp3", "out.m4a", "", 96},
        {"mono.wav", "out.m4b", "", 64},
        {"stereo.mp3", "out.opus", "--bitrate 64", 64},
        {"stereo.mp3", "out.opus", "--bitrate 400", 400},  // libopus's 256 kb/s is a channel's
        {"mono.wav", "out.mp3", "--bitrate 32", 32},
        {"mono.wav", "out.aac", "--bitrate 48", 48},
        {"mono8k.wav", "out.ogg", "", 0},  // Vorbis takes only 32 to 40 kb/s there: the default is one of them
        {"mono.wav", "out.ogg", "--bitrate 96", 0},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.input) + " -> " + c.output + " " + c.options;
        fs::remove(path(c.output));
        const ToolRun r = pelora("-q -r 1.25 " + c.options + " " + path(c.input) + " " + path(c.output));
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        if (c.kbps == 0) continue;
        AvInput back(path(c.output));
        const double kbps = static_cast<double>(fs::file_size(path(c.output))) * 8 / secondsOf(back) / 1000;
        // The encoders spend about what they are asked (Opus, variable, up to a
        // third more on steady tones; the container adds a little).
        EXPECT_GT(kbps, 0.8 * c.kbps) << what;
        EXPECT_LT(kbps, 1.4 * c.kbps) << what;
    }

    // A batch goes on past a file refused once its channels are known (status 1).
    struct Refusal { std::string args; std::string message; int status = 2; };
    fs::create_directories(path("in"));
    fs::copy_file(path("stereo.mp3"), path("in/a.mp3"));
    const std::vector<Refusal> refusals{
        {"--bitrate 600 " + path("mono.wav") + " " + path("x.opus"), "--bitrate: Value 600 not in range 6 to 512"},
        {"--bitrate 400 " + path("mono.wav") + " " + path("x.mp3"), "--bitrate 400: mp3 is written at 8 to 320 kb/s"},
        {"--bitrate 300 " + path("mono.wav") + " " + path("x.opus"),
         "--bitrate 300: opus is written at up to 256 kb/s a channel, 256 for one channel"},
        {"--bitrate 300 --mono " + path("stereo.mp3") + " " + path("x.opus"), "256 for one channel"},
        {"--bitrate 300 -o " + path("out") + " " + path("in/a.mp3") + " " + path("mono.wav") + " --format opus",
         "mono.wav: --bitrate 300: opus is written at up to 256 kb/s a channel", 1},
        {"--bitrate 64 " + path("mono.wav") + " " + path("x.flac"), "--bitrate is for lossy outputs (ogg, opus"},
        {"--bitrate 64 --format wav " + path("stereo.mp3") + " -", "wav is written without loss"},
        {"--bitrate 400 -o " + path("out") + " " + path("in/a.mp3"), "--bitrate 400: mp3 is written at 8 to 320"},
        {"--bitrate 400 " + path("in/a.mp3") + " - >/dev/null", "--bitrate 400: mp3 is written at 8 to 320"},
        {"--raw --bitrate 64 " + path("mono.wav") + " " + path("x.raw"), "--raw is exactly the library's block call"},
    };
    for (const Refusal& c : refusals) {
        const ToolRun r = pelora("-r 1.25 " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(path("out/a.mp3")));
    EXPECT_TRUE(fs::exists(path("out/a.opus")));
    EXPECT_FALSE(fs::exists(path("x.opus")));
    EXPECT_FALSE(fs::exists(path("out/mono.opus")));
}

TEST_F(CliMedia, ArgumentsOtherToolsTeach) {
    makeFixture("in.wav", "pcm_s16le", 22050, false);
    const std::string io = path("in.wav") + " " + path("out.wav");
    struct Case { std::string args; int status; std::string message; double seconds; };
    const std::vector<Case> cases{
        {"--tempo 2 " + io, 0, "", 5.0},
        {"-r 150% " + io, 0, "", 10.0 / 1.5},
        {"-t 1.5 " + io, 2, "unknown option '-t'; the speed ratio is -r, --ratio or --tempo", 0},
        {"--speed=2 " + io, 2, "unknown option '--speed'", 0},
        {io, 2, "--ratio is required", 0},
        {"-r 22050 " + io, 2, "give --force", 0},
        {"-r 150 " + io, 2, "did you mean 150%, that is 1.5?", 0},
        {"-r 0.01 " + io, 2, "makes the audio 100 times as long", 0},
        {"-r 6 " + io, 0, "note: ratio 6: speech is rarely intelligible beyond 4x", 10.0 / 6},
        {"-r 0.2 " + io, 0, "note: ratio 0.2: speech slower than 0.25x", 50.0},
        {"-r 0.5 --max-pause 0.4 " + io, 0,
         "note: at ratio 0.5 pauses are shortened to 0.5 s, not 0.4: a shortened pause keeps 0.25 s", 20.0},
        {"--force -r 20 " + io, 0, "rarely intelligible", 0.5},
        {"-r 2 " + path("in.wav") + " " + path("a.wav") + " " + dir_.string(), 2, "give it with -o DIR", 0},
    };
    for (const auto& c : cases) {
        fs::remove(path("out.wav"));
        const ToolRun r = pelora(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(path("out.wav"))) << c.args;
            continue;
        }
        AvInput back(path("out.wav"));
        // Within a pitch frame or so of the ratio's length.
        EXPECT_NEAR(secondsOf(back), c.seconds, 0.05 + 0.003 * c.seconds) << c.args;
    }
}

// A folder at once: names kept, the bad file named and the rest converted,
// a summary, status 1, and --skip-existing to resume; the same bytes
// whatever the number of jobs.
TEST_F(CliMedia, BatchesGoOnPastABadFileAndResume) {
    fs::create_directories(dir_ / "in");
    for (const char* name : {"01.flac", "02.flac", "03.flac"}) makeFixture(std::string("in/") + name, "flac", 22050, false);
    makeFixture("in/04.mp3", "libmp3lame", 22050, false);
    std::ofstream(path("in/05.flac")) << "not audio at all";
    const std::string inputs = path("in/01.flac") + " " + path("in/02.flac") + " " + path("in/03.flac") + " " +
                               path("in/04.mp3") + " " + path("in/05.flac");
    const ToolRun first = pelora("-r 1.5 -j 3 -o " + path("out") + " " + inputs);
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.err.find("05.flac: not a readable audio file"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("5 files: 4 converted, 1 failed, 0 skipped"), std::string::npos) << first.err;
    for (const char* name : {"01.flac", "02.flac", "03.flac", "04.mp3"}) {
        EXPECT_TRUE(fs::exists(path(std::string("out/") + name))) << name;
    }
    EXPECT_FALSE(fs::exists(path("out/05.flac")));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "out")) ++entries;
    EXPECT_EQ(entries, 4u) << "no temporary file left";

    const auto before = bytesOf(path("out/02.flac"));
    fs::remove(path("out/03.flac"));
    const ToolRun resumed = pelora("-r 1.5 --skip-existing -o " + path("out") + " " + inputs);
    EXPECT_EQ(resumed.status, 1);
    EXPECT_NE(resumed.err.find("1 converted, 1 failed, 3 skipped"), std::string::npos) << resumed.err;
    EXPECT_EQ(bytesOf(path("out/02.flac")), before);

    const ToolRun serial = pelora("-q -r 1.5 -j 1 --format wav -o " + path("wav") + " " + path("in/01.flac") + " " +
                              path("in/04.mp3"));
    const ToolRun parallel = pelora("-q -r 1.5 -j 2 --format wav -o " + path("wav2") + " " + path("in/01.flac") + " " +
                                path("in/04.mp3"));
    ASSERT_EQ(serial.status, 0) << serial.err;
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    EXPECT_EQ(serial.err, "") << "-q";
    for (const char* name : {"01.wav", "04.wav"}) {
        EXPECT_EQ(bytesOf(path(std::string("wav/") + name)), bytesOf(path(std::string("wav2/") + name))) << name;
    }

    struct Refused { std::string args; std::string message; };
    const std::vector<Refused> refused{
        {"-r 2 -o " + path("x") + " " + path("in/01.flac") + " " + path("in/01.flac"), "would both be written to"},
        {"-r 2 -o " + path("in") + " " + path("in/01.flac"), "would replace it"},
        {"-r 2 -j 2 " + path("in/01.flac") + " " + path("y.flac"), "-j and --skip-existing go with -o DIR"},
    };
    for (const auto& c : refused) {
        const ToolRun r = pelora(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// A long batch's files are looked up on several threads: an output that is
// an input late in the list is still found, before any work, and an earlier
// refusal of a name still comes first.
TEST_F(CliMedia, ABatchRefusesAnOutputThatIsAnInputAnywhereInALongList) {
    fs::create_directories(dir_ / "many");
    fs::create_directories(dir_ / "sp");
    std::string inputs;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "many/" + std::to_string(1000 + i) + ".wav";
        std::ofstream(path(name)) << "never read";
        inputs += ' ';
        inputs += path(name);
    }
    fs::create_hard_link(path("many/1250.wav"), path("sp/1250.wav"));
    const std::string replaced = "1250.wav: its output " + path("sp/1250.wav") + " would replace it";
    const std::string badName = path("many/a.xyz");
    struct Case { bool badFirst, badLast; std::string message; };
    const std::vector<Case> cases{
        {false, false, replaced},
        {false, true, replaced},
        {true, false, "its extension names no format pelora writes"},
    };
    for (const auto& c : cases) {
        std::string args = "-q -r 1.5 -j 4 -o " + path("sp");
        if (c.badFirst) (args += ' ') += badName;
        args += inputs;
        if (c.badLast) (args += ' ') += badName;
        const ToolRun r = pelora(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "sp")) ++entries;
        EXPECT_EQ(entries, 1u) << "nothing written";
        EXPECT_EQ(bytesOf(path("many/1250.wav")).size(), 10u);
    }
}

// The tool reading `- -` from a pipe this test holds open: the first part
// of the input is written, and nothing more until samples have come out, so
// only a tool that reads and writes as the data comes gets the rest. The
// wait is for that output (or the tool's end) and for nothing else; its cap
// only turns a tool that never writes before its input ends into a failure
// instead of a hang.
struct LiveRun {
    bool before = false;  // samples came out before the input ended
    int status = -1;
    std::vector<std::uint8_t> out;
};

LiveRun runLive(const std::vector<std::uint8_t>& input, std::size_t first, const std::string& errFile) {
    LiveRun run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t child = fork();
    if (child == 0) {
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl(PELORA_CLI, PELORA_CLI, "-q", "-r", "1.3", "--format", "wav", "-", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (child < 0) {
        close(in[1]);
        close(out[0]);
        return run;
    }
    constexpr std::size_t kHeader = 44;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread drain([&] {
        std::uint8_t block[4096];
        for (;;) {
            const ssize_t n = ::read(out[0], block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            const std::lock_guard lock(mutex);
            if (n <= 0) {
                ended = true;
            } else {
                run.out.insert(run.out.end(), block, block + n);
            }
            changed.notify_all();
            if (n <= 0) break;
        }
    });
    // A tool that stops reading makes these writes fail, not end the test.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    auto put = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            const ssize_t w = ::write(in[1], input.data() + from, to - from);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            from += static_cast<std::size_t>(w);
        }
    };
    put(0, first);
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(5), [&] { return ended || run.out.size() > kHeader; });
        run.before = run.out.size() > kHeader;
    }
    put(first, input.size());
    close(in[1]);
    drain.join();
    close(out[0]);
    sigaction(SIGPIPE, &previous, nullptr);
    int raw = 0;
    waitpid(child, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
}

// Each streamable format live: the output begins before the input ends, as
// a WAV header a player takes (sizes unknown, chunks well formed), followed
// by exactly the samples the file form gives.
TEST_F(CliMedia, LivePipesStartBeforeTheInputEnds) {
    struct Case { const char* name; const char* codec; };
    for (const Case& c : {Case{"live.wav", "pcm_s16le"}, Case{"live.flac", "flac"}, Case{"live.mp3", "libmp3lame"},
                          Case{"live.ogg", "libvorbis"}, Case{"live.au", "pcm_s16be"},
                          Case{"live.rf64", "pcm_s16le -rf64 always -f wav"}}) {
        SCOPED_TRACE(c.name);
        ffmpeg("-f lavfi -i sine=f=200:d=12:r=22050 -ac 1 -c:a " + std::string(c.codec) + " " + path(c.name));
        const auto bytes = bytesOf(path(c.name));
        const LiveRun r = runLive(bytes, bytes.size() / 2, path("stderr.txt"));
        std::ifstream errIn(path("stderr.txt"));
        const std::string err((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
        EXPECT_EQ(r.status, 0) << err;
        EXPECT_TRUE(r.before) << "no samples out until the input ended";
        const auto& wav = r.out;
        ASSERT_GT(wav.size(), 44u);
        const std::vector<std::uint8_t> fmtSize{0x10, 0, 0, 0}, unknown{0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 16, wav.begin() + 20), fmtSize);
        EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 40, wav.begin() + 44), unknown);
        const ToolRun file = pelora("-q -r 1.3 " + path(c.name) + " " + path("file.wav"));
        ASSERT_EQ(file.status, 0) << file.err;
        const auto whole = bytesOf(path("file.wav"));
        ASSERT_GT(whole.size(), 44u);
        EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), whole.begin() + 44, whole.end()))
            << "the same samples as from the file";
    }
}

}  // namespace

// A stream cut part way, as a file, from a pipe and from a named FIFO:
// refused with a reason as a cut PCM file is, and no output file; the whole
// stream converts by each road, to the same output. Cut inside an Ogg page,
// after a whole page with more to come, short of the length a header
// declares (in frames, or in bytes for ASF), and short of a FLAC stream
// whose header leaves its length unknown. The length is not a whole number
// of milliseconds, which Matroska and FLV round up, nor of ALAC packets,
// which CAF counts. The PCM containers too, RF64 among them, whose audio
// libsndfile starts a few bytes late when it cannot seek.
TEST_F(CliMedia, CutStreamsAreRefusedWhicheverWayTheyCome) {
    struct Case { const char* name; const char* encode; double keep; const char* message; };
    const std::vector<Case> cases{
        {"vorbis.ogg", "-c:a libvorbis", 0.6, "is truncated: its Ogg stream stops before its last page"},
        {"voice.opus", "-c:a libopus", 0.5, "is truncated: its Ogg stream stops before its last page"},
        {"audio.mka", "-c:a libvorbis", 0.5, "is truncated: it holds"},
        {"streamed.m4a", "-c:a aac -movflags +faststart", 0.5, "is truncated: it holds"},
        {"lossless.flac", "-c:a flac", 0.5, "cannot decode"},
        {"piped.flac", "-c:a flac -f flac - | cat >", 0.5, "cannot decode"},
        {"lossless.mka", "-c:a flac", 0.5, "is truncated: it holds"},
        {"pcm.flv", "-c:a pcm_s16le", 0.5, "cannot decode"},
        {"short.avi", "-c:a pcm_s16le", 0.1, "is truncated: it holds"},
        {"long.avi", "-c:a pcm_s16le", 0.7, "is truncated: it holds"},
        {"voice.wma", "-c:a wmav2", 0.5, "is truncated: its header declares"},
        {"half.asf", "-c:a wmav2", 0.1, "is truncated: its header declares"},
        {"alac.caf", "-c:a alac", 0.5, "not a readable audio file"},
        {"pcm.wav", "-c:a pcm_s16le", 0.5, "is truncated: "},
        {"wide.rf64", "-c:a pcm_s16le -rf64 always -f wav", 0.5, "is truncated: "},
        {"pcm.w64", "-c:a pcm_s16le", 0.5, "is truncated: its header declares"},
        {"pcm.caf", "-c:a pcm_s16le", 0.5, "not a readable audio file"},
        {"pcm.aiff", "-c:a pcm_s16be", 0.5, "is truncated: "},
        {"pcm.au", "-c:a pcm_s16be", 0.5, "is truncated: "},
    };
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ffmpeg("-f lavfi -i sine=f=300:d=5:r=44100,atrim=end_sample=176423 " + std::string(c.encode) + " " +
               path(c.name));
        const auto whole = bytesOf(path(c.name));
        const std::string cut = path(std::string("cut-") + c.name), out = path("out.wav");
        {
            // Whole 16-bit frames: a cut inside one is a decoding error.
            const auto kept = static_cast<std::size_t>(static_cast<double>(whole.size()) * c.keep) & ~std::size_t{3};
            std::ofstream part(cut, std::ios::binary);
            part.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(kept));
        }
        const std::vector<std::pair<std::string, std::string>> roads{
            {"", ""}, {"- ", "cat FILE |"}, {path("fifo") + " ", "cat FILE > " + path("fifo") + " &"}};
        std::vector<std::uint8_t> fromFile;
        for (const auto& [input, before] : roads) {
            for (const std::string& file : {path(c.name), cut}) {
                const bool isCut = file == cut;
                std::string producer = before;
                if (const auto at = producer.find("FILE"); at != std::string::npos) producer.replace(at, 4, file);
                // Tags aside: a live reader cannot wait for those after the audio.
                const ToolRun r = pelora("-q --no-tags -r 1.5 " + (input.empty() ? file + " " : input) + out, producer);
                SCOPED_TRACE((isCut ? "cut, " : "whole, ") + (before.empty() ? std::string("file") : before));
                if (!isCut) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    if (before.empty()) {
                        fromFile = bytesOf(out);
                    } else {
                        EXPECT_EQ(bytesOf(out), fromFile) << "not the output the file gives";
                    }
                } else {
                    EXPECT_EQ(r.status, 1) << r.err;
                    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
                    EXPECT_FALSE(fs::exists(out)) << "a partial output";
                }
                fs::remove(out);
            }
        }
    }
    // A FLAC stream of unknown length is no more than it holds to any output.
    for (const char* ext : {"w64", "flac", "mp3"}) {
        const ToolRun r = pelora("-q -r 1.5 " + path("piped.flac") + " " + path(std::string("out.") + ext));
        EXPECT_EQ(r.status, 0) << ext << ": " << r.err;
    }
}

// A damaged AAC configuration (in an M4A's esds box) is named as what it
// is: no errno text (FFmpeg's decoders return a bare -1, EPERM's number, or
// ENOSYS), and no cut file where the packets are there but do not decode.
TEST_F(CliMedia, DamagedCodecConfigurationsAreNamed) {
    ffmpeg("-f lavfi -i sine=f=300:d=2:r=44100 -c:a aac " + path("good.m4a"));
    const auto good = bytesOf(path("good.m4a"));
    // The decoder-specific information: tag 5, a four-byte length, the
    // configuration (its first two bytes: object type, rate and channels).
    const std::vector<std::uint8_t> tag{0x05, 0x80, 0x80, 0x80};
    const auto esds = std::search(good.begin(), good.end(), tag.begin(), tag.end());
    ASSERT_NE(esds, good.end());
    const auto at = static_cast<std::size_t>(esds - good.begin()) + tag.size() + 1;
    struct Case { std::uint8_t config[2]; const char* message; };
    const std::vector<Case> cases{
        {{0x13, 0x08}, "cannot decode: "},  // 24 kHz, which the packets are not
        {{0x10, 0x08}, "cannot decode: "},  // 96 kHz: no packet decodes
        {{0x2A, 0x08}, "its audio codec's configuration is not one FFmpeg's aac decoder supports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.config[0]) + " " + std::to_string(c.config[1]));
        auto bad = good;
        bad[at] = c.config[0];
        bad[at + 1] = c.config[1];
        {
            std::ofstream out(path("bad.m4a"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
        }
        const ToolRun r = pelora("-q -r 1.5 " + path("bad.m4a") + " " + path("out.wav"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("bad.m4a: ") + c.message), std::string::npos) << r.err;
        for (const char* wrong : {"Operation not permitted", "Function not implemented", "is truncated"}) {
            EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}

// FFmpeg's words for a damaged header say what they mean for a file: a
// table whose count lies fails as memory running out, a damaged field as a
// feature FFmpeg lacks, a header cut short as the end of the file.
TEST_F(CliMedia, DamagedHeadersAreNamedForWhatTheyAre) {
    ffmpeg("-f lavfi -i sine=f=300:d=2:r=44100 -c:a aac " + path("good.m4a"));
    ffmpeg("-f lavfi -i sine=f=300:d=2:r=44100 -c:a libvorbis " + path("good.ogg"));
    ffmpeg("-f lavfi -i sine=f=300:d=2:r=44100 -c:a pcm_s16le " + path("good.mka"));
    const auto m4a = bytesOf(path("good.m4a"));
    // A box's field `offset` bytes after its type, set to `value`.
    auto patched = [&](const char* box, std::size_t offset, std::uint32_t value) {
        auto bytes = m4a;
        const auto at = std::search(bytes.begin(), bytes.end(), box, box + 4);
        EXPECT_NE(at, bytes.end()) << box;
        for (std::size_t i = 0; i < 4; ++i) {
            at[static_cast<std::ptrdiff_t>(4 + offset + i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
        return bytes;
    };
    auto ogg = bytesOf(path("good.ogg"));
    ogg.resize(1000);  // inside the Vorbis setup header
    auto mka = bytesOf(path("good.mka"));
    mka.resize(60);  // inside its EBML header
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* message; const char* wrong; };
    const std::vector<Case> cases{
        {"stts-count.m4a", patched("stts", 4, 0x7FFFFFFF),
         "(Cannot allocate memory: its header asks for more memory than any real audio needs, or memory ran out)",
         nullptr},
        {"mdhd-version.m4a", patched("mdhd", 0, 0xFF000000), "(damaged, or of a form FFmpeg does not read)",
         "patches welcome"},
        {"cut-header.ogg", ogg, "not a readable audio file (it ends before its header does)", "(End of file)"},
        {"cut-header.mka", mka, "(Input/output error: damaged or cut short, or the disk could not read it)", nullptr},
    };
    for (const auto& c : cases) {
        {
            std::ofstream out(path(c.name), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        const ToolRun r = pelora("-q -r 1.5 " + path(c.name) + " " + path("out.wav"));
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(c.name) + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.wrong) {
            EXPECT_EQ(r.err.find(c.wrong), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(path("out.wav"))) << c.name;
    }
}

// Standard input whose header stops inside a chunk before the audio, or
// whose chunks run past what a header holds, is refused from a spool (where
// the sizes meet the length) instead of handed to a live reader that grows
// its buffer to a size read past the end (40 bytes took 18 GB). Whole headers
// with a long chunk before the audio still convert.
TEST_F(CliMedia, PipedHeadersCutInsideAChunkAreRefusedInLittleMemory) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
                            std::string("\x02\x00\x10\x00", 4);
    const std::string wave = "RIFF" + le32(1270) + "WAVE" + fmt;
    const std::string longList = "LIST" + le32(70000) + "INFO" + std::string(69996, 'x');
    // RIFX: the same chunks with big-endian numbers.
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    const std::string rifx = "RIFX" + be32(1270) + "WAVE" + "fmt " + be32(16) + std::string("\x00\x01\x00\x01", 4) +
                             be32(8000) + be32(16000) + std::string("\x00\x02\x00\x10", 4);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    for (const Case& c : {Case{"cut-in-list.wav", wave + "LIST", 1}, Case{"cut-in-size.wav", wave + "LI", 1},
                          Case{"cut-in-list.rifx", rifx + "LIST", 1},
                          Case{"long-list.wav", wave + longList + "data" + le32(1600) + std::string(1600, '\x10'), 0}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(path(c.name), std::ios::binary) << c.bytes;
        // Where the sanitizers' shadow memory allows a bound, one that a regression meets at once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const std::string bound;
#else
        const std::string bound = "ulimit -v 4000000; ";
#endif
        const ToolRun r = pelora("-q -r 1.5 - " + path("out.wav"), bound + "cat " + path(c.name) + " |");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("standard input: not a readable audio file"), std::string::npos) << r.err;
        }
        fs::remove(path("out.wav"));
    }
}

// Headers that declare far more than the input holds, read by FFmpeg: a tag
// entry of an AVI's LIST INFO chunk, or of a 64-bit WAV's (which FFmpeg
// reads live from a pipe), that FFmpeg would allocate, zeroed, at its
// declared 2 GB. Refused in one line with no output, as a file and from
// standard input, in the memory the tool takes for any refusal (some 35 MB;
// the claim took 2.1 GB).
TEST_F(CliMedia, TagEntriesLargerThanTheInputAreRefusedInLittleMemory) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string info = "LIST" + le32(0xFFFFFF00) + "INFO" + "INAM" + le32(0x7F000000) + "x";
    struct Case {
        const char* name;
        std::string bytes;
        const char* before;  // how the tool gets it
        const char* message;
    };
    const std::string avi = "RIFF" + le32(0xFFFFFFF0) + "AVI " + info;
    const std::string rf64 = "RF64" + le32(0xFFFFFFFF) + "WAVE" + "ds64" + le32(28) + std::string(28, '\0') + info;
    for (const Case& c : {Case{"tags.avi", avi, "", "tags.avi: is truncated: its tag entry INAM declares 2130706432"},
                          Case{"tags.avi", avi, "cat {} |", "standard input: is truncated: its tag entry INAM"},
                          Case{"tags.rf64", rf64, "cat {} |", "standard input: not a readable audio file"}}) {
        SCOPED_TRACE(std::string(c.name) + " " + c.before);
        std::ofstream(path(c.name), std::ios::binary) << c.bytes;
        std::string before = c.before;
        if (const auto at = before.find("{}"); at != std::string::npos) before.replace(at, 2, path(c.name));
        const std::string input = before.empty() ? path(c.name) : "-";
        const std::string command = before + " " + PELORA_CLI + " -r 1.5 " + input + " " + path("out.wav") + " 2> " +
                                    path("stderr.txt");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        const std::string err = takeStderr();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(path("out.wav")));
        // Peak resident size of the tool (and cat), in KB; the sanitizers' shadow memory stays well under it.
        EXPECT_LT(usage.ru_maxrss, 400 * 1024);
    }
}

// A cover is copied as bytes: its size comes from its header, and the
// picture is never decoded, so that an 8000 x 8000 one (192 MB as pixels)
// costs what its 200 KB file does. From MP4 (read by path) and from MP3
// (read front to back), into FLAC, whose picture block records the size.
TEST_F(CliMedia, HugeCoversAreCopiedWithoutDecoding) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory swamps the figure";
#endif
    ffmpeg("-f lavfi -i color=c=orange:s=8000x8000:d=1 -frames:v 1 -c:v png " + path("cover.png"));
    for (const auto& [name, codec] : std::vector<std::pair<std::string, std::string>>{{"book.m4b", "aac"},
                                                                                      {"book.mp3", "libmp3lame"}}) {
        SCOPED_TRACE(name);
        ffmpeg("-f lavfi -i sine=f=300:d=10:r=44100 -i " + path("cover.png") +
               " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -c:a " + codec + " " + path(name));
        const std::string out = path("out.flac");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execl(PELORA_CLI, PELORA_CLI, "-q", "-r", "1.5", path(name).c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Peak resident size in KB: the tool and FFmpeg's libraries take some 50 MB.
        EXPECT_LT(usage.ru_maxrss, 120 * 1024);
        const MediaTags tags = readMediaTags(out);
        ASSERT_TRUE(tags.cover.has_value());
        EXPECT_EQ(tags.cover->width, 8000);
        EXPECT_EQ(tags.cover->height, 8000);
        EXPECT_EQ(tags.cover->data, bytesOf(path("cover.png")));
        fs::remove(out);
    }
}

namespace {

// The first sample of `d` from second `from` on louder than `level`, in seconds.
double onsetAfter(const Decoded& d, double from, double level, int rate) {
    for (std::size_t i = static_cast<std::size_t>(std::max(0.0, from) * rate); i < d.frames(); ++i) {
        if (std::fabs(d.samples[i * static_cast<std::size_t>(d.channels)]) > level) return static_cast<double>(i) / rate;
    }
    return -1.0;
}

std::string textOf(const std::string& p) {
    const auto bytes = bytesOf(p);
    return {bytes.begin(), bytes.end()};
}

// Ten seconds: a 150 Hz tone from 0.5 to 2.5 s and a 200 Hz one from 6.5 to
// 9 s over faint hiss, then the chapters of the FFmpeg metadata file named next.
const std::string kTwoToneBook =
    "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*150*t)*between(t\\,0.5\\,2.5)+0.5*sin(2*PI*200*t)*between(t\\,6.5\\,9)"
    "+0.0003*sin(2*PI*3000*t):d=10:s=22050\" -i ";

}  // namespace

// A book of two chapters, each a tone after a long pause: sped up with the
// pauses shortened, chapter 2 still starts on its tone and the list ends
// with the audio; a subtitle cue on the tone follows it too.
TEST_F(CliMedia, ChaptersAndSubtitlesLandOnTheirFirstSoundThroughShortenedPauses) {
    constexpr int kRate = 22050;
    {
        std::ofstream meta(path("meta.txt"));
        meta << ";FFMETADATA1\ntitle=Two Parts\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=6500\ntitle=One\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=6500\nEND=10000\ntitle=Two\n";
        std::ofstream srt(path("book.srt"));
        srt << "1\n00:00:00,500 --> 00:00:02,500\nOne\n\n2\n00:00:03,500 --> 00:00:05,000\n(a pause)\n\n"
               "3\n00:00:06,500 --> 00:00:09,000\nTwo\n";
    }
    ffmpeg(kTwoToneBook + path("meta.txt") + " -map_metadata 1 -map_chapters 1 -c:a aac -b:a 96k " + path("book.m4b"));
    // The output's exact length, as a WAV of the same conversion holds it (a
    // decoder may add an encoder's padding, an MP3 header estimate it).
    ASSERT_EQ(pelora("-q -r 1.5 --trim-silence strong " + path("book.m4b") + " " + path("fast.wav")).status, 0);
    const double length = static_cast<double>(AvInput(path("fast.wav")).info().frames) / kRate;
    for (const char* ext : {"m4b", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string out = path(std::string("fast.") + ext);
        const ToolRun r = pelora("-q -r 1.5 --trim-silence strong --subtitles " + path("book.srt") + " " +
                                 path("book.m4b") + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Decoded audio = decodeWithFfmpeg(out, 1);
        ASSERT_LT(length, (10.0 - 3.0) / 1.5) << "the pauses were shortened";
        const MediaTags tags = readMediaTags(out);
        ASSERT_EQ(tags.chapters.size(), 2u);
        const double second = tags.chapters[1].startUs / 1e6;
        EXPECT_EQ(tags.chapters[0].endUs, tags.chapters[1].startUs);
        // MP3's encoder delay and padding are the decoder's to remove; a frame's worth is allowed.
        EXPECT_NEAR(tags.chapters[1].endUs / 1e6, length, 0.001) << "the list ends with the audio";
        const double slack = std::string_view(ext) == "mp3" ? 1152.0 / kRate : 0.0;
        const double heard = onsetAfter(audio, second - 0.2, 0.2, kRate);
        EXPECT_NEAR(heard, second, 1.0 / 200 + slack) << "chapter 2 starts on its tone, within its period";
        // Cue 3 starts with chapter 2; cue 2, wholly in the removed pause, stays on screen a moment.
        const std::string srt = textOf(path("fast.srt"));
        char cue3[64];
        const long long ms = std::clamp<long long>(std::llround(second * 1000), 0, 9999);
        std::snprintf(cue3, sizeof cue3, "00:00:0%lld,%03lld --> ", ms / 1000, ms % 1000);
        EXPECT_NE(srt.find(cue3), std::string::npos) << srt;
        EXPECT_NE(srt.find("\n(a pause)\n"), std::string::npos) << srt;
        const auto arrow = srt.find(" --> ", srt.find("\n2\n"));
        const auto start = srt.substr(arrow - 12, 12), end = srt.substr(arrow + 5, 12);
        const auto msOf = [](const std::string& t) {
            return std::stoll(t.substr(0, 2)) * 3600000 + std::stoll(t.substr(3, 2)) * 60000 +
                   std::stoll(t.substr(6, 2)) * 1000 + std::stoll(t.substr(9, 3));
        };
        EXPECT_EQ(msOf(end) - msOf(start), 250) << srt;
    }
}

// A book read from a pipe, sped up with its pauses shortened, into every
// format that holds chapters: as a player sees the file, no chapter starts at
// or after its end and the list ends with the audio; chapter 2 is where the
// same book read from a file puts it, and one that began past the input's
// audio is left out, named in a note.
TEST_F(CliMedia, PipedChaptersEndWithTheAudioInEveryFormat) {
    constexpr int kRate = 22050;
    {
        std::ofstream meta(path("meta.txt"));
        meta << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=6500\ntitle=One\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=6500\nEND=10000\ntitle=Two\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=12000\nEND=13000\ntitle=Gone\n";
    }
    ffmpeg(kTwoToneBook + path("meta.txt") + " -map_metadata 1 -map_chapters 1 -c:a libmp3lame " + path("book.mp3"));
    ASSERT_EQ(pelora("-q -r 1.5 --trim-silence strong " + path("book.mp3") + " " + path("fast.wav")).status, 0);
    const double length = static_cast<double>(AvInput(path("fast.wav")).info().frames) / kRate;
    ASSERT_LT(length, 10.0 / 1.5 - 1.0) << "the pauses were shortened";
    struct Row {
        const char* ext;
        double slack;  // s: Opus's end is its last 2.5 ms frame's, at 24 kHz
    };
    for (const Row row : {Row{"m4b", 0.001}, Row{"m4a", 0.001}, Row{"mp3", 0.001}, Row{"flac", 0.001},
                          Row{"ogg", 0.001}, Row{"opus", 0.01}}) {
        SCOPED_TRACE(row.ext);
        const std::string out = path(std::string("fast.") + row.ext);
        const ToolRun r = pelora("-r 1.5 --trim-silence strong - " + out, "cat " + path("book.mp3") + " |");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("chapter 3 (Gone) begins where the converted audio has ended"), std::string::npos)
            << r.err;
        const std::string probe = path("probe.txt");
        ASSERT_EQ(std::system(("ffprobe -v error -show_chapters -of csv=p=0 " + out + " > " + probe).c_str()), 0);
        std::ifstream in(probe);
        std::vector<std::pair<double, double>> chapters;  // start and end, s
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::stringstream cells(line);
            for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
            ASSERT_GE(fields.size(), 6u) << line;
            chapters.emplace_back(std::stod(fields[3]), std::stod(fields[5]));
        }
        ASSERT_EQ(chapters.size(), 2u);
        for (const auto& [start, end] : chapters) EXPECT_LT(start, length);
        EXPECT_NEAR(chapters.back().second, length, row.slack) << "the list ends with the audio";
        // The same book from a file maps its chapters ahead; from a pipe they land alike.
        const MediaTags fromFile = [&] {
            const std::string again = path(std::string("file.") + row.ext);
            EXPECT_EQ(pelora("-q -r 1.5 --trim-silence strong " + path("book.mp3") + " " + again).status, 0);
            return readMediaTags(again);
        }();
        ASSERT_EQ(fromFile.chapters.size(), 2u);
        EXPECT_NEAR(chapters[1].first, fromFile.chapters[1].startUs / 1e6, 0.001);
    }
}

// At ratio 1 every byte of a subtitle file comes back, its CRLF lines, BOM,
// styling, notes and cue settings included; a malformed one is refused with
// its line, and nothing is written.
TEST_F(CliMedia, SubtitlesComeBackWholeAtRatioOneAndMalformedOnesAreRefused) {
    ffmpeg("-f lavfi -i sine=f=180:d=6:r=22050 -c:a pcm_s16le " + path("talk.wav"));
    const std::string srt =
        "\xEF\xBB\xBF" "1\r\n00:00:00,250 --> 00:00:01,999 X1:10 X2:20\r\n<i>Hello</i>, {\\an8}there\r\n\r\n"
        "2\r\n00:00:02,000 --> 00:00:05,500\r\nTwo lines\r\nof text\r\n";
    const std::string vtt =
        "WEBVTT - a talk\n\nNOTE 00:00:09.000 is not a cue\n\nSTYLE\n::cue { color: yellow }\n\n"
        "intro\n00:00.250 --> 00:01.999 align:start line:10%\n<v Ann>Hello <00:01.000>there\n\n"
        "00:00:02.000 --> 00:00:05.500\n<c.loud>Two</c>\n";
    std::ofstream(path("talk.srt"), std::ios::binary) << srt;
    std::ofstream(path("talk.en.vtt"), std::ios::binary) << vtt;
    const ToolRun same = pelora("-q -r 1 --subtitles " + path("talk.srt") + " --subtitles " + path("talk.en.vtt") +
                                " " + path("talk.wav") + " " + path("same.flac"));
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(textOf(path("same.srt")), srt);
    EXPECT_EQ(textOf(path("same.en.vtt")), vtt);

    struct Bad {
        const char* name;
        const char* text;
        const char* said;
    };
    for (const Bad& bad : {
             Bad{"arrow.srt", "1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\n00:00:03,000 -> 00:00:04,000\nno\n", "line 6: "},
             Bad{"order.srt", "1\n00:00:02,000 --> 00:00:01,000\nback\n", "line 2: the cue ends before it starts"},
             Bad{"minutes.srt", "1\n00:61:00,000 --> 00:62:00,000\nx\n", "line 2: "},
             Bad{"header.vtt", "WEBVTX\n\n00:01.000 --> 00:02.000\nx\n", "line 1: "},
             Bad{"cue.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n\nname\nnot a time\n", "line 7: "},
         }) {
        SCOPED_TRACE(bad.name);
        std::ofstream(path(bad.name), std::ios::binary) << bad.text;
        const ToolRun r = pelora("-q -r 1.5 --subtitles " + path(bad.name) + " " + path("talk.wav") + " " +
                                 path("refused.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(path(bad.name) + ": " + bad.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("refused.wav")));
        EXPECT_FALSE(fs::exists(path(std::string("refused") + fs::path(bad.name).extension().string())));
    }
    // A subtitle stream inside a video is named as left out.
    ffmpeg("-i " + path("talk.wav") + " -i " + path("talk.srt") + " -c:a aac -c:s mov_text " + path("talk.mp4"));
    const ToolRun video = pelora("-r 1.5 " + path("talk.mp4") + " " + path("talk.m4a"));
    ASSERT_EQ(video.status, 0) << video.err;
    EXPECT_NE(video.err.find("talk.mp4: its subtitle stream is left out"), std::string::npos) << video.err;
    // A copy that would replace the subtitles themselves, and standard output, have no place.
    EXPECT_EQ(pelora("-q -r 1.5 --subtitles " + path("talk.srt") + " " + path("talk.wav") + " " + path("talk.flac")).status, 2);
    EXPECT_EQ(textOf(path("talk.srt")), srt);
    EXPECT_EQ(pelora("-q -r 1.5 --subtitles " + path("talk.srt") + " " + path("talk.wav") + " - > /dev/null").status, 2);
}
