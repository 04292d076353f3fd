// pelora: change the speed of speech files while keeping their pitch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "background_io.hpp"
#include "errors.hpp"
#include "fd_io.hpp"
#include "formats.hpp"
#include "listening.hpp"
#include "output_file.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/speed_stream.hpp"
#include "pelora/version.h"
#include "progress.hpp"
#include "sound_file.hpp"
#include "temp_file.hpp"

using namespace pelora_cli;

namespace {

constexpr std::size_t kBlockFrames = 32768;

struct Options {
    std::string ratioText;
    double ratio = 0.0;
    std::string input;
    std::string output;
    bool raw = false;
    bool quiet = false;
    bool mono = false;
    ListeningOptions listening;
};

double parseRatio(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    const bool whole = end != begin && *end == '\0';
    if (!whole || !std::isfinite(value) || !(value > 0.0)) {
        throw CliError("--ratio must be a finite number above 0 (2 plays twice as fast, 0.5 half as fast), got '" +
                           text + "'",
                       kExitUsage);
    }
    return value;
}

void refuseSameFile(const std::string& input, const std::string& output) {
    if (input == "-" || output == "-") return;
    struct stat in {}, out {};
    if (stat(input.c_str(), &in) != 0 || stat(output.c_str(), &out) != 0) return;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        throw CliError(about(output, "is the same file as the input; choose another output"));
    }
}

std::vector<std::uint8_t> readAllBytes(const std::string& path) {
    int fd = STDIN_FILENO;
    if (path == "-" && closedAtStart[STDIN_FILENO]) throw CliError(about(path, "standard input is closed"));
    if (path != "-") {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw CliError(about(path, std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) throw CliError(about(path, "is a directory, not a PCM file"));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw CliError(about(path, std::strerror(errno)));
    }
    // The descriptor is closed on every path, the failing read's included.
    struct Closer {
        int fd;
        ~Closer() { if (fd != STDIN_FILENO) close(fd); }
    } closer{fd};
    std::vector<std::uint8_t> bytes;
    readAll(fd, path, [&bytes](const char* data, std::size_t n) { bytes.insert(bytes.end(), data, data + n); });
    return bytes;
}

// Headerless 16-bit mono 22,050 Hz: exactly the library's block call.
void convertRaw(const Options& o) {
    const auto input = readAllBytes(o.input);
    std::vector<std::uint8_t> output;
    try {
        output = PeloraDotNet::FastConvertor().GetConverted(input, o.ratio);
    } catch (const std::out_of_range& e) {
        throw CliError(about(o.input, std::string("too long for ratio ") + o.ratioText + ": " + e.what()));
    }
    OutputFile file(o.output, o.quiet);
    writeAll(file.fd(), output.data(), output.size(), o.output);
    file.commit();
    if (!o.quiet) {
        std::fprintf(stderr, "pelora: %s -> %s: %zu bytes to %zu bytes (raw, ratio %s)\n", o.input.c_str(),
                     o.output.c_str(), input.size(), output.size(), o.ratioText.c_str());
    }
}

// Float audio travels as int32 at the stream's float scale, which is the
// 24-bit scale with room above full scale.
constexpr std::uint16_t kFloatScaleWidth = 3;
static_assert(PeloraDotNet::kFloatScale == double(1 << (8 * kFloatScaleWidth - 1)));

void put(PeloraDotNet::SpeedStream& stream, std::span<const std::int32_t> block) { stream.writeSamples(block); }
void put(PeloraDotNet::SpeedStream& stream, std::span<const float> block) { stream.writeFloats(block); }

std::string channelsName(int channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + " channels";
}

// Feeds the whole input through the stream to `emit`; returns the frames
// read. Sample: std::int32_t for integer input, float for float input.
template <class Sample, class Drain>
std::int64_t convertAll(InputSound& in, PeloraDotNet::SpeedStream& stream, Progress& progress, Drain&& drain) {
    std::int64_t framesIn = 0;
    ReadAhead<Sample> reader(in, kBlockFrames);
    for (std::span<const Sample> block = reader.next(); !block.empty(); block = reader.next()) {
        framesIn += static_cast<std::int64_t>(block.size() / in.outputChannels());
        put(stream, block);
        drain();
        progress.update(framesIn);
    }
    stream.finish();
    drain();
    return framesIn;
}

void convertSound(const Options& o) {
    InputSound in(o.input);
    in.mixDown(o.mono);
    const SF_INFO& info = in.info();
    const std::uint16_t channels = in.outputChannels();
    if (channels > PeloraDotNet::kMaxChannels) {
        throw CliError(about(o.input, "has " + std::to_string(channels) + " channels; at most " +
                                          std::to_string(PeloraDotNet::kMaxChannels) +
                                          " can be kept apart: add --mono to mix them down"));
    }
    const int format = chooseOutputFormat(o.output, info, channels);
    // A second of slack over the expected length.
    refuseOversizedOutput(o.output, format, static_cast<double>(in.frames()) / o.ratio + info.samplerate, channels);

    const bool floats = in.isFloat();
    // The scale samples travel at between the stream and the output.
    const std::uint16_t width = floats ? kFloatScaleWidth : in.engineWidth();
    const auto rate = static_cast<std::uint32_t>(info.samplerate);
    PeloraDotNet::SpeedStream stream = [&] {
        try {
            PeloraDotNet::SpeedStream made(rate, floats ? PeloraDotNet::kMaxBytesPerSample : width, o.ratio, channels);
            configureStream(made, o.listening);
            return made;
        } catch (const std::invalid_argument& e) {
            throw CliError(e.what(), kExitUsage);
        }
    }();
    std::optional<LoudnessPass> loudness;
    if (o.listening.loudness) loudness.emplace(rate, channels, width, *o.listening.loudness);

    OutputFile file(o.output, o.quiet);
    OutputSound encoder(file.fd(), o.output, format, info.samplerate, channels, width, floats);
    WriteBehind out(encoder);
    Progress progress(in.frames(), !o.quiet && stderrIsTerminal());
    std::vector<std::int32_t> converted(kBlockFrames * channels);
    std::int64_t framesOut = 0;
    auto drain = [&] {
        while (const std::size_t n = stream.readSamples(converted)) {
            if (loudness) {
                loudness->write(converted.data(), n);
            } else {
                out.write(converted.data(), n);
            }
            framesOut += static_cast<std::int64_t>(n / channels);
        }
    };
    const std::int64_t framesIn = floats ? convertAll<float>(in, stream, progress, drain)
                                         : convertAll<std::int32_t>(in, stream, progress, drain);
    if (loudness) loudness->finish([&](const std::int32_t* samples, std::size_t n) { out.write(samples, n); });
    out.finish();
    progress.finish();
    file.commit();
    if (o.quiet) return;
    if (encoder.clipped() > 0) {
        std::fprintf(stderr,
                     "pelora: note: %s: %lld samples beyond full scale were clipped to fit this integer format; "
                     "a float output (.wav, .caf, .w64) keeps them\n",
                     o.output.c_str(), static_cast<long long>(encoder.clipped()));
    }
    const double seconds = info.samplerate;
    const std::string extra = describeListening(o.listening, stream, rate, loudness ? &*loudness : nullptr);
    std::fprintf(stderr, "pelora: %s -> %s: %.2f s to %.2f s at %d Hz, %s (ratio %s%s)\n", o.input.c_str(),
                 o.output.c_str(), framesIn / seconds, framesOut / seconds, info.samplerate,
                 channelsName(channels).c_str(), o.ratioText.c_str(), extra.c_str());
}

}  // namespace

// While it lives, what libraries print on their own (the MP3 decoder's
// "Note:" lines) goes nowhere; the tool's own messages come after it.
class SilencedStderr {
public:
    explicit SilencedStderr(bool enabled) {
        if (!enabled) return;
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~SilencedStderr() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
    int saved_ = -1;
};

int main(int argc, char** argv) {
    // Before anything is opened, so that nothing takes the place of a closed
    // standard descriptor and is then written to as if it were one.
    openClosedStandardDescriptors();
    guardAgainstSignals();
    Options o;
    CLI::App app{"pelora: change the speed of recorded speech while keeping its pitch.", "pelora"};
    app.add_option("-r,--ratio", o.ratioText, "speed ratio: 2 plays twice as fast, 0.5 half as fast")
        ->required()
        ->type_name("R");
    app.add_option("INPUT", o.input, "input audio file, or - for standard input")->required();
    app.add_option("OUTPUT", o.output,
                   "output audio file, or - for standard output; its extension picks the format")
        ->required();
    app.add_flag("--raw", o.raw,
                 "INPUT and OUTPUT are headerless 16-bit signed little-endian mono PCM at 22,050 Hz");
    app.add_flag("--mono", o.mono, "mix every channel down to one (by default every channel is kept)");
    app.add_flag("-q,--quiet", o.quiet, "no notes, summary or progress bar");
    addListeningOptions(app, o.listening);
    app.set_version_flag("--version", std::string("pelora ") + PELORA_VERSION);
    app.footer(
        "Examples:\n"
        "  pelora --ratio 1.5 chapter01.flac chapter01-fast.flac\n"
        "  pelora -r 0.75 lecture.wav lecture-slow.wav\n"
        "  espeak-ng --stdout 'hello' | sox -t wav - -t raw -r 22050 -b 16 -c 1 -e signed - | pelora --raw -r 2 - - > out.raw");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "pelora: %s\nRun 'pelora --help' for usage.\n", e.what());
        return kExitUsage;
    }

    try {
        o.ratio = parseRatio(o.ratioText);
        checkListeningOptions(o.listening);
        if (o.raw && o.listening.any()) {
            throw CliError("--raw is exactly the library's block call; pauses and loudness need a sound file",
                           kExitUsage);
        }
        refuseSameFile(o.input, o.output);
        const SilencedStderr silence(o.quiet);
        if (o.raw) {
            convertRaw(o);
        } else {
            convertSound(o);
        }
        return 0;
    } catch (const CliError& e) {
        std::fprintf(stderr, "pelora: %s\n", e.what());
        if (e.status == kExitUsage) std::fprintf(stderr, "Run 'pelora --help' for usage.\n");
        return e.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pelora: out of memory\n");
    } catch (const std::system_error& e) {
        // A thread that cannot start for want of memory or address space.
        const bool memory = e.code() == std::errc::resource_unavailable_try_again ||
                            e.code() == std::errc::not_enough_memory;
        std::fprintf(stderr, "pelora: %s\n", memory ? "out of memory" : e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelora: %s\n", e.what());
    }
    return kExitFailure;
}
