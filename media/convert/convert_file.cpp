#include "convert/convert_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "core/background_io.hpp"
#include "core/errors.hpp"
#include "core/descriptors.hpp"
#include "sndfile/sndfile_formats.hpp"
#include "core/format_table.hpp"
#include "convert/open_audio.hpp"
#include "core/output_file.hpp"
#include "pelora/limits.hpp"
#include "pelora/speed_stream.hpp"
#include "core/subtitles.hpp"
#include "core/temp_file.hpp"

namespace pelora::media {
namespace {

constexpr std::size_t kBlockFrames = 32768;
// Read from a live pipe a little at a time, so that the first words go out
// while the producer is still speaking (23 ms at 22,050 Hz).
constexpr std::size_t kLiveBlockFrames = 512;
// A file's blocks between the threads, in samples whatever the channels
// (256 KiB of them), and how many each wake-up moves: the converting thread
// is the one that sets the pace, so it takes any block that is ready rather
// than sleep, and wakes the reader for five blocks at a time and the writer
// for three; the rest of each queue keeps it busy while the woken thread
// starts. About 6 MiB in all.
constexpr std::size_t kFileBlockSamples = 65536;
constexpr Pace kReadPace{10, 1, 5};
constexpr Pace kWritePace{6, 3, 3};
static_assert(sound(kReadPace) && sound(kWritePace));
// Inputs of at most this many frames are read and written in the converting
// thread: a few blocks give background threads nothing to overlap (a
// three-second clip converts in well under a millisecond).
constexpr std::int64_t kInlineFrames = 4 * static_cast<std::int64_t>(kBlockFrames);

bool inBackground(const Source& in) {
    return in.live() || in.info().frames < 0 || in.info().frames > kInlineFrames;
}

// libsndfile's view of audio FFmpeg decoded, for choosing a sample format.
SF_INFO sndfileViewOf(const StreamInfo& in, int rate) {
    SF_INFO view{};
    view.samplerate = rate;
    view.channels = in.channels;
    if (in.sndfileFormat != 0 && !in.lossy) {
        view.format = in.sndfileFormat;
        return view;
    }
    // Lossy audio is decoded to 16 bits, and PCM containers get 16 bits of it.
    switch (in.width) {
        case 1: view.format = SF_FORMAT_PCM_U8; break;
        case 3: view.format = SF_FORMAT_PCM_24; break;
        case 4: view.format = in.isFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_32; break;
        default: view.format = SF_FORMAT_PCM_16; break;
    }
    return view;
}

std::string formatLabel(const OutputFormat& f) { return std::string(f.name); }

// Float audio travels as int32 at the stream's float scale, which is the
// 24-bit scale with room above full scale.
constexpr std::uint16_t kFloatScaleWidth = 3;
static_assert(pelora::kFloatScale == double(1 << (8 * kFloatScaleWidth - 1)));

void put(pelora::SpeedStream& stream, std::span<const std::int32_t> block) { stream.writeSamples(block); }
void put(pelora::SpeedStream& stream, std::span<const float> block) { stream.writeFloats(block); }

std::string channelsName(int channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + " channels";
}

// Feeds the whole input through the stream to `drain`; returns the frames
// read. Sample: std::int32_t for integer input, float for float input.
template <class Sample, class Drain, class Progressed>
std::int64_t convertAll(Source& in, bool background, pelora::SpeedStream& stream, Drain&& drain,
                        Progressed&& progressed) {
    std::int64_t framesIn = 0;
    ReadAhead<Sample> reader(in, in.live() ? kLiveBlockFrames : kFileBlockSamples / in.outputChannels(), background,
                             in.live() ? HandOff<Buffer<Sample>>::kSteady : kReadPace);
    // A block goes in pieces the stream takes without holding any input back,
    // each drained before the next.
    const std::size_t channels = in.outputChannels();
    const std::size_t pieceSamples = channels * stream.framesPerWrite();
    for (std::span<const Sample> block = reader.next(); !block.empty(); block = reader.next()) {
        framesIn += static_cast<std::int64_t>(block.size() / channels);
        for (std::size_t at = 0; at < block.size(); at += pieceSamples) {
            put(stream, block.subspan(at, std::min(pieceSamples, block.size() - at)));
            drain();
        }
        progressed(framesIn);
    }
    stream.finish();
    drain();
    return framesIn;
}

// The time map of converting the whole input as `stream` is set up, with
// nothing written: chapters go into most containers before the audio.
template <class Sample>
std::vector<pelora::TimePoint> timeMapOf(Source& in, pelora::SpeedStream& stream) {
    stream.enableTimeMap();
    std::vector<pelora::TimePoint> map;
    std::vector<std::int32_t> scratch(kBlockFrames * in.outputChannels());
    auto drain = [&] {
        while (stream.readSamples(scratch) > 0) {
        }
        const auto points = stream.takeTimeMap();
        map.insert(map.end(), points.begin(), points.end());
    };
    convertAll<Sample>(in, inBackground(in), stream, drain, [](std::int64_t) {});
    while (!stream.done()) drain();
    drain();
    return map;
}

// An input that can be read again from the start: a file, not a pipe or device.
bool rereadable(const std::string& input, const Source& source) {
    struct stat st {};
    return input != "-" && !source.live() && stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The converted samples of an input read once (a pipe) whose chapters need
// its time map: they wait in an unnamed file until the conversion has ended,
// since most containers hold their chapters before the audio.
class SampleSpool : public FrameSink {
public:
    explicit SampleSpool(const std::string& output) : output_(output), fd_(openAnonymousFile(spoolFolder())) {
        if (fd_ < 0) {
            throw MediaError(aboutOutput(output, std::string("cannot make a spool file in ") + spoolFolder() + ": " +
                                                   std::strerror(errno)));
        }
    }
    SampleSpool(const SampleSpool&) = delete;
    SampleSpool& operator=(const SampleSpool&) = delete;
    ~SampleSpool() override { ::close(fd_); }

    void encode(const std::int32_t*, std::size_t, EncodedBlock&) override {}
    void write(const EncodedBlock& block) override {
        writeAll(fd_, block.engine.data(), block.engineCount * sizeof(std::int32_t), output_);
    }
    void close() override {}

    // Writes every sample spooled to `to` and completes it.
    void replay(FrameSink& to, std::size_t blockSamples) {
        if (lseek(fd_, 0, SEEK_SET) != 0) {
            throw MediaError(aboutOutput(output_, std::string("cannot read the spool file: ") + std::strerror(errno)));
        }
        EncodedBlock block;
        block.engine.resize(blockSamples);
        for (;;) {
            std::size_t bytes = 0;
            const std::size_t want = blockSamples * sizeof(std::int32_t);
            auto* at = reinterpret_cast<char*>(block.engine.data());
            while (bytes < want) {
                const ssize_t r = ::read(fd_, at + bytes, want - bytes);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    throw MediaError(aboutOutput(output_, std::string("cannot read the spool file: ") +
                                                            std::strerror(errno)));
                }
                if (r == 0) break;
                bytes += static_cast<std::size_t>(r);
            }
            if (bytes == 0) break;
            block.engineCount = bytes / sizeof(std::int32_t);
            block.encoded = false;
            to.encode(block.engine.data(), block.engineCount, block);
            to.write(block);
            if (bytes < want) break;
        }
        to.close();
    }

private:
    std::string output_;
    int fd_;
};

std::int64_t microseconds(double frames, int rate) { return std::llround(frames / rate * 1e6); }

std::string nothingToConvert(std::int64_t framesIn, const std::string& ratio) {
    if (framesIn == 0) return "holds no audio (0 frames); nothing to convert";
    return "is too short to convert: its " + std::to_string(framesIn) + (framesIn == 1 ? " frame gives" : " frames give") +
           " no output at ratio " + ratio;
}

}  // namespace

namespace {

// Whether a file named for `named` may hold `asked`: the same format, or
// one that shares its container and so its extensions in practice (WAVEX
// and RF64 files are named .wav, Opus in Ogg .ogg, audiobooks .m4a).
bool sameContainer(const OutputFormat& named, const OutputFormat& asked) {
    if (&named == &asked) return true;
    auto among = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), named.name) != names.end() &&
               std::find(names.begin(), names.end(), asked.name) != names.end();
    };
    return among({"wav", "wavex", "rf64"}) || among({"ogg", "opus"}) || among({"m4a", "m4b"});
}

}  // namespace

const OutputFormat* outputFormatFor(const std::string& output, const OutputFormat* forced) {
    if (output == "-") return forced;
    bool hasExtension = false;
    const OutputFormat* f = formatForPath(output, &hasExtension);
    if (forced) {
        // An MP3 named .wav would be taken for a WAV by whatever opens it.
        if (f && !sameContainer(*f, *forced)) {
            throw MediaError(aboutOutput(output, "its extension names " + std::string(f->name) + ", but the format "
                                                 "asked for is " + std::string(forced->name) +
                                                 ": give the output a ." + std::string(forced->extensions[0]) +
                                                 " name, or leave the format out"),
                             kExitUsage);
        }
        return forced;
    }
    if (!f && hasExtension) {
        const auto dot = output.find_last_of('.');
        throw MediaError(aboutOutput(output, "'" + output.substr(dot) + "' names no format pelora writes; use one of " +
                                         writableFormatList() + " (or --format NAME)"),
                       kExitUsage);
    }
    return f;
}

void refuseEmptyName(const std::string& path, const char* side) {
    if (path.empty()) {
        throw MediaError(std::string("the ") + side + " is an empty name; name a file, or - for standard " +
                             (std::string(side) == "input" ? "input" : "output"),
                         kExitUsage);
    }
}

void refuseSameFile(const std::string& input, const std::string& output) {
    if (sameFile(input, output)) {
        throw MediaError(aboutOutput(output, "is the same file as the input; choose another output"));
    }
}

bool outputIsWhole(const std::string& path, std::string& why) {
    char head[4096];
    ssize_t n = -1;
    if (const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); fd >= 0) {
        n = pread(fd, head, sizeof head, 0);
        close(fd);
    }
    if (n < 0) {
        why = std::strerror(errno);
        return false;
    }
    if (std::all_of(head, head + n, [](char c) { return c == 0; })) {
        why = n == 0 ? "it is empty" : "it begins with zeros, as a rewrite cut short leaves it";
        return false;
    }
    bool hasExtension = false;
    const OutputFormat* format = formatForPath(path, &hasExtension);
    if (format && format->sndfileMajor == SF_FORMAT_RAW) {
        return true;  // headerless: nothing more to check it against
    }
    try {
        const auto source = openSource(path, false);
        constexpr std::size_t kFrames = 32768;
        const std::size_t samples = kFrames * source->outputChannels();
        if (source->info().isFloat) {
            std::vector<float> block(samples);
            while (source->read(block.data(), kFrames) > 0) {
            }
        } else {
            std::vector<std::int32_t> block(samples);
            while (source->read(block.data(), kFrames) > 0) {
            }
        }
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

ConvertResult convertFile(const ConvertOptions& o, const std::string& input, const std::string& output,
                          Reporter& reporter) {
    refuseEmptyName(input, "input");
    refuseEmptyName(output, "output");
    refuseSameFile(input, output);
    const OutputFormat* format = outputFormatFor(output, o.format);
    if (format && o.bitRate != 0) checkBitRate(*format, o.bitRate);
    // Subtitles are read and checked before anything is written.
    std::vector<Subtitles> subtitles;
    std::vector<std::string> subtitleOutputs;
    for (const std::string& path : o.subtitles) {
        if (output == "-") {
            throw MediaError("--subtitles: the retimed subtitles are written beside the output file, and standard "
                           "output has no folder",
                           kExitUsage);
        }
        subtitles.push_back(readSubtitles(path));
        const std::string to = subtitleOutputPath(path, input, output);
        const bool taken = to == output || to == path ||
                           std::find(subtitleOutputs.begin(), subtitleOutputs.end(), to) != subtitleOutputs.end();
        if (taken) {
            throw MediaError(about(path, "its retimed copy would be named " + to + ", which " +
                                           (to == path ? "is this file itself" : "another output takes") +
                                           ": give the output another name"),
                           kExitUsage);
        }
        subtitleOutputs.push_back(to);
    }
    const auto source = openSource(input, o.tags);
    const StreamInfo& in = source->info();
    if (!format) {
        format = formatForInput(input, in.demuxer, in.codec, in.sndfileFormat & SF_FORMAT_TYPEMASK);
        if (!format) {
            throw MediaError(aboutOutput(output, "the input's format (" + (in.demuxer.empty() ? in.codec : in.demuxer) +
                                             ") is not one pelora writes; give the output an extension or --format "
                                             "NAME (one of " + writableFormatList() + ")"),
                           kExitUsage);
        }
        if (o.bitRate != 0) checkBitRate(*format, o.bitRate);
    }
    if (in.subtitleStreams > 0) {
        reporter.note(input + ": its " + (in.subtitleStreams == 1 ? std::string("subtitle stream is")
                                                                   : std::to_string(in.subtitleStreams) +
                                                                         " subtitle streams are") +
                      " left out (no output format here carries one); --subtitles FILE retimes a subtitle file");
    }
    if (in.audioTracks > 1) {
        reporter.note(input + ": holds " + std::to_string(in.audioTracks) + " audio tracks; track " +
                      std::to_string(in.audioTrack) + " is converted and the others are left out");
    }
    source->mixDown(o.mono);
    const std::uint16_t channels = source->outputChannels();
    try {
        pelora::checkChannels(channels);
    } catch (const std::invalid_argument& e) {
        throw MediaError(about(input, std::string(e.what()) + "; add --mono to mix them down"));
    }
    if (o.bitRate != 0) checkChannelBitRate(*format, o.bitRate, channels);
    if (format->name == "mp3" && channels > 2) {
        throw MediaError(aboutOutput(output, "MP3 holds mono or stereo, not " + channelsName(channels) +
                                               ": add --mono to mix them down, or write .m4a, .opus or .flac"));
    }
    const bool floats = in.isFloat;
    // The scale samples travel at between the stream and the output.
    const std::uint16_t width = floats ? kFloatScaleWidth : in.width;

    // The rate written: asked for, else the input's, moved to the nearest the format takes.
    const int wanted = o.rate > 0 ? o.rate : in.sampleRate;
    const int outputRate = nearestRateTaken(*format, wanted);
    if (outputRate != wanted) {
        reporter.note(output + ": " + formatLabel(*format) + " takes " + describeRates(ratesTaken(*format)) +
                      "; resampling " + std::to_string(wanted) + " Hz to " + std::to_string(outputRate) + " Hz");
    }

    const auto rate = static_cast<std::uint32_t>(in.sampleRate);
    auto makeStream = [&] {
        try {
            pelora::SpeedStream made(rate, floats ? pelora::kMaxBytesPerSample : width, o.ratio, channels);
            configureStream(made, o.listening);
            return made;
        } catch (const std::invalid_argument& e) {
            throw MediaError(e.what(), kExitUsage);
        }
    };

    // Chapters start where their first moment went. A format whose writer
    // takes them last gets them from this conversion's own time map; others
    // from a conversion run ahead, without writing, when the input can be
    // read twice.
    MediaTags tags = o.tags ? source->tags() : MediaTags{};
    std::vector<pelora::TimePoint> map;
    const bool mapChapters = !tags.chapters.empty() && format->chapters();
    const bool chaptersLast = mapChapters && format->chaptersLast &&
                              writerFor(*format, false, tags.cover.has_value(), true) == Writer::Ffmpeg;
    if (mapChapters && !chaptersLast && rereadable(input, *source)) {
        const auto again = openSource(input, false);
        again->mixDown(o.mono);
        pelora::SpeedStream ahead = makeStream();
        map = floats ? timeMapOf<float>(*again, ahead) : timeMapOf<std::int32_t>(*again, ahead);
    }
    auto toOutputUs = [&](std::int64_t us) {
        return microseconds(pelora::mapFrame(map, static_cast<double>(us) * in.sampleRate / 1e6), in.sampleRate);
    };
    std::int64_t durationUs =
        in.frames < 0 ? -1 : std::llround(static_cast<double>(in.frames) / o.ratio / in.sampleRate * 1e6);
    // Live: a pipe in and a pipe out, written as it is converted where the format streams.
    const bool streamed = source->live() && output == "-" && isPipe(STDOUT_FILENO) && format->streams;
    // Otherwise an input read once gets its chapters mapped as it converts, its audio spooled meanwhile.
    const bool spooled = mapChapters && map.empty() && !streamed && !chaptersLast;
    if (!map.empty()) {
        durationUs = microseconds(static_cast<double>(map.back().output), in.sampleRate);
        if (const std::string left = retimeChapters(tags, toOutputUs, durationUs); !left.empty()) {
            reporter.note(output + ": " + left);
        }
    } else if (!spooled && !chaptersLast) {
        if (mapChapters && o.listening.any()) {
            reporter.note(output + ": chapter times are divided by the ratio, which misplaces them where pauses "
                                   "are shortened and may put the last past the audio's end: written as it is "
                                   "converted, the file holds its chapters before the audio is known");
        }
        tags = scaledForRatio(std::move(tags), o.ratio);
    }
    if (const std::string mended = mendText(tags); !mended.empty()) reporter.note(output + ": " + mended);
    if (spooled || chaptersLast) {
        // Fitted to the audio once it is converted.
    } else if (const std::string fitted = fitChapters(tags, durationUs, *format); !fitted.empty()) {
        reporter.note(output + ": " + fitted);
    }
    if (const std::string fitted = fitCover(tags, *format); !fitted.empty()) reporter.note(output + ": " + fitted);
    const std::string lost = notHeld(tags, *format);
    if (!lost.empty()) reporter.note(output + ": " + formatLabel(*format) + " holds no " + lost + "; left out");

    SinkSetup setup;
    setup.format = format;
    setup.writer = writerFor(*format, streamed, tags.cover.has_value(), !tags.chapters.empty());
    setup.engineRate = in.sampleRate;
    setup.outputRate = outputRate;
    setup.channels = channels;
    setup.width = width;
    setup.isFloat = floats;
    setup.floatScale = pelora::kFloatScale;
    if (format->lossy) setup.kbps = lossyKbps(*format, channels, o.bitRate);
    // A second of slack over the expected length.
    const double expected = in.frames < 0 ? -1.0
                                          : static_cast<double>(in.frames) / o.ratio * outputRate / in.sampleRate +
                                                outputRate;
    if (setup.writer == Writer::Sndfile) {
        setup.sndfileFormat = chooseOutputFormat(format->sndfileMajor, output, sndfileViewOf(in, outputRate), channels);
        if (expected > 0) refuseOversizedOutput(output, setup.sndfileFormat, expected, channels);
    } else if (format->name == "flac" && expected > 0) {
        refuseOversizedOutput(output, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, expected, channels);
    }

    pelora::SpeedStream stream = makeStream();
    const bool mapping = (!subtitles.empty() || o.timeMap || spooled || chaptersLast) && map.empty();
    if (mapping) stream.enableTimeMap();
    std::optional<LoudnessPass> loudness;
    if (o.listening.loudness) loudness.emplace(rate, channels, width, *o.listening.loudness);

    std::optional<OutputFile> file;
    int fd = STDOUT_FILENO;
    if (streamed) {
        if (closedAtStart[STDOUT_FILENO]) {
            throw MediaError((output == "-" ? "" : output + ": ") + "standard output is closed; nothing could be written");
        }
    } else {
        file.emplace(output, o.quiet);
        fd = file->fd();
        file->dropReplacedFromCache(input);
    }
    std::unique_ptr<Sink> sink;
    if (chaptersLast) {
        MediaTags withoutChapters = tags;
        withoutChapters.chapters.clear();
        sink = openSink(fd, output, setup, withoutChapters);
    } else if (!spooled) {
        sink = openSink(fd, output, setup, tags);
    }
    std::optional<SampleSpool> spool;
    if (spooled) spool.emplace(output);
    const bool background = inBackground(*source);
    // A live input's output goes out as it comes; a file's in whole blocks,
    // half as long for float audio, which the writer holds as doubles.
    const bool live = source->live();
    const std::size_t fileBlockFrames = kFileBlockSamples / (floats ? 2 : 1) / channels;
    WriteBehind out(spooled ? static_cast<FrameSink&>(*spool) : *sink,
                    (live ? kBlockFrames : fileBlockFrames) * channels, background,
                    live ? HandOff<EncodedBlock>::kSteady : kWritePace, [&file] {
                        if (file) file->writeBackSoFar();
                    });
    std::vector<std::int32_t> measured(loudness ? kBlockFrames * channels : 0);
    std::int64_t framesOut = 0;
    // The output goes straight into the writer's blocks, to be encoded on its thread.
    auto drain = [&] {
        for (;;) {
            const std::span<std::int32_t> room = loudness ? std::span(measured) : out.room();
            const std::size_t n = stream.readSamples(room);
            if (n == 0) break;
            if (loudness) {
                loudness->write(room.data(), n);
            } else {
                out.commit(n);
            }
            framesOut += static_cast<std::int64_t>(n / channels);
        }
        if (live) out.flush();
        if (mapping) {
            const auto points = stream.takeTimeMap();
            map.insert(map.end(), points.begin(), points.end());
        }
    };
    auto progressed = [&](std::int64_t framesIn) {
        if (in.frames > 0) reporter.progress(static_cast<double>(framesIn) / static_cast<double>(in.frames));
    };
    const std::int64_t framesIn = floats ? convertAll<float>(*source, background, stream, drain, progressed)
                                         : convertAll<std::int32_t>(*source, background, stream, drain, progressed);
    if (loudness) loudness->finish([&](const std::int32_t* samples, std::size_t n) { out.write(samples, n); });
    auto placeChapters = [&] {
        durationUs = microseconds(static_cast<double>(framesOut), in.sampleRate);
        if (const std::string left = retimeChapters(tags, toOutputUs, durationUs); !left.empty()) {
            reporter.note(output + ": " + left);
        }
        if (const std::string fitted = fitChapters(tags, durationUs, *format); !fitted.empty()) {
            reporter.note(output + ": " + fitted);
        }
    };
    if (chaptersLast) {
        placeChapters();
        sink->closeWithChapters(tags.chapters);
    }
    out.finish();
    if (spooled) {
        placeChapters();
        sink = openSink(fd, output, setup, tags);
        spool->replay(*sink, kBlockFrames * channels);
    }
    // No format holds an output without audio as a file that reads again
    // (FLAC and ADTS come out empty): it is refused, not written.
    if (framesOut == 0) throw MediaError(about(input, nothingToConvert(framesIn, o.ratioText)));
    // The subtitles are written whole before the audio appears, and appear after it.
    std::vector<std::unique_ptr<OutputFile>> subtitleFiles;
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
        const std::string text = retimed(subtitles[i], [&](double seconds) {
            return pelora::mapFrame(map, seconds * in.sampleRate) / in.sampleRate;
        });
        subtitleFiles.push_back(std::make_unique<OutputFile>(subtitleOutputs[i], o.quiet));
        writeAll(subtitleFiles.back()->fd(), text.data(), text.size(), subtitleOutputs[i]);
    }
    if (file) file->commit();
    for (auto& f : subtitleFiles) f->commit();
    reporter.progress(1.0);

    if (const std::int64_t clamped = sink->clampedSamples() + source->clampedSamples(); clamped > 0) {
        reporter.note(output + ": " + std::to_string(clamped) +
                      " samples beyond full scale were clipped to fit this integer format; a float output (.wav, "
                      ".caf, .w64) keeps them");
    }
    const double seconds = in.sampleRate;
    const std::string extra = describeListening(o.listening, stream, rate, loudness ? &*loudness : nullptr);
    const std::string resampled = outputRate != in.sampleRate ? " (written at " + std::to_string(outputRate) + " Hz)" : "";
    char text[1024];
    std::snprintf(text, sizeof text, "%s -> %s: %.2f s to %.2f s at %d Hz%s, %s (ratio %s%s)", input.c_str(),
                  output.c_str(), framesIn / seconds, framesOut / seconds, in.sampleRate, resampled.c_str(),
                  channelsName(channels).c_str(), o.ratioText.c_str(), extra.c_str());
    std::string summary = text;
    for (const std::string& to : subtitleOutputs) summary += "; subtitles in " + to;
    reporter.summary(summary);
    ConvertResult result{framesIn, framesOut, in.sampleRate, outputRate, channels, {}};
    if (o.timeMap) result.timeMap = std::move(map);
    return result;
}

AudioSamples loadAudio(const std::string& path) {
    refuseEmptyName(path, "input");
    const auto source = openSource(path, false);
    const StreamInfo& in = source->info();
    AudioSamples audio;
    audio.sampleRate = in.sampleRate;
    audio.channels = source->outputChannels();
    audio.isFloat = in.isFloat;
    audio.width = in.isFloat ? 4 : std::max<std::uint16_t>(in.width, 2);
    const std::size_t block = kBlockFrames * static_cast<std::size_t>(audio.channels);
    auto readAll = [&](auto& into) {
        for (;;) {
            const std::size_t have = into.size();
            into.resize(have + block);
            const std::size_t n = source->read(into.data() + have, kBlockFrames);
            into.resize(have + n * static_cast<std::size_t>(audio.channels));
            if (n == 0) break;
        }
    };
    if (audio.isFloat) {
        readAll(audio.floats);
    } else {
        readAll(audio.ints);
    }
    if (audio.floats.empty() && audio.ints.empty()) throw MediaError(about(path, "holds no audio (0 frames)"));
    return audio;
}

namespace {

void saveScaled(const std::string& path, const OutputFormat* forced, int sampleRate, int channels,
                std::uint16_t width, bool isFloat, std::span<const std::int32_t> samples) {
    refuseEmptyName(path, "output");
    const OutputFormat* format = outputFormatFor(path, forced);
    if (!format) {
        throw MediaError(aboutOutput(path, "names no format; give it an extension or a format (one of " +
                                             writableFormatList() + ")"),
                       kExitUsage);
    }
    try {
        pelora::checkSampleRate(sampleRate);
        pelora::checkChannels(channels);
    } catch (const std::invalid_argument& e) {
        throw MediaError(aboutOutput(path, e.what()), kExitUsage);
    }
    if (samples.empty()) throw MediaError(aboutOutput(path, "there are no samples to write"), kExitUsage);
    if (samples.size() % static_cast<std::size_t>(channels) != 0) {
        throw MediaError(aboutOutput(path, "the samples are not whole frames of " + std::to_string(channels) +
                                             " channels"),
                       kExitUsage);
    }
    if (format->name == "mp3" && channels > 2) {
        throw MediaError(aboutOutput(path, "MP3 holds mono or stereo, not " + channelsName(channels)), kExitUsage);
    }
    SinkSetup setup;
    setup.format = format;
    setup.writer = writerFor(*format, false, false, false);
    setup.engineRate = sampleRate;
    setup.outputRate = nearestRateTaken(*format, sampleRate);
    setup.channels = static_cast<std::uint16_t>(channels);
    setup.width = width;
    setup.isFloat = isFloat;
    setup.floatScale = pelora::kFloatScale;
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    if (setup.writer == Writer::Sndfile) {
        StreamInfo view;
        view.channels = channels;
        view.width = isFloat ? 4 : width;
        view.isFloat = isFloat;
        setup.sndfileFormat = chooseOutputFormat(format->sndfileMajor, path, sndfileViewOf(view, setup.outputRate),
                                                 channels);
        refuseOversizedOutput(path, setup.sndfileFormat, static_cast<double>(frames), channels);
    }
    OutputFile file(path, true);
    const auto sink = openSink(file.fd(), path, setup, {});
    EncodedBlock block;
    const std::size_t step = kBlockFrames * static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < samples.size(); at += step) {
        const std::size_t n = std::min(step, samples.size() - at);
        block.encoded = false;
        sink->encode(samples.data() + at, n, block);
        block.encoded = true;
        sink->write(block);
    }
    sink->close();
    file.commit();
}

}  // namespace

void saveAudio(const std::string& path, const OutputFormat* format, int sampleRate, int channels,
               std::uint16_t width, std::span<const std::int32_t> samples) {
    if (width < 2 || width > 4) throw MediaError(aboutOutput(path, "samples are 2 to 4 bytes wide"), kExitUsage);
    saveScaled(path, format, sampleRate, channels, width, false, samples);
}

void saveAudio(const std::string& path, const OutputFormat* format, int sampleRate, int channels,
               std::span<const float> samples) {
    // Floats travel at the stream's float scale, as a conversion's do.
    std::vector<std::int32_t> scaled(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = static_cast<double>(samples[i]);
        if (!std::isfinite(v)) throw MediaError(aboutOutput(path, "a sample is NaN or infinite"), kExitUsage);
        scaled[i] = static_cast<std::int32_t>(std::lround(std::clamp(v, -256.0, 255.99999) * pelora::kFloatScale));
    }
    saveScaled(path, format, sampleRate, channels, kFloatScaleWidth, true, scaled);
}

}  // namespace pelora::media
