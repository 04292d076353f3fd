// pelora: change the speed of speech files while keeping their pitch.
#include <fcntl.h>
#include <malloc.h>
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

#include "arguments.hpp"
#include "core/background_io.hpp"
#include "batch.hpp"
#include "convert/convert_file.hpp"
#include "core/errors.hpp"
#include "core/descriptors.hpp"
#include "sndfile/sndfile_formats.hpp"
#include "core/format_table.hpp"
#include "listening_flags.hpp"
#include "core/output_file.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/limits.hpp"
#include "pelora/speed_stream.hpp"
#include "pelora/version.h"
#include "progress.hpp"
#include "sndfile/sndfile_audio.hpp"
#include "core/temp_file.hpp"

using namespace pelora::media;
using namespace pelora::cli;

namespace {

// The tool's arguments: what a conversion takes, as the media layer takes
// it, and what only the tool does with files.
struct Options {
    ConvertOptions convert;
    std::vector<std::string> files;  // INPUT OUTPUT, or the inputs of a batch
    std::string input;
    std::string output;
    std::string outputDir;
    std::string formatName;
    unsigned jobs = 0;
    bool skipExisting = false;
    bool noTags = false;
    bool force = false;
    bool raw = false;
};

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Slowed down, a shortened pause keeps more of the input than the limit
// asked plays in: said, so that a longer pause is no surprise.
void noteUnreachablePause(const ConvertOptions& o) {
    const ListeningOptions& l = o.listening;
    if (o.quiet || (!l.maxPause && l.trimSilence.empty())) return;
    const double asked = l.maxPause ? *l.maxPause : pelora::pauseTrimPreset(l.trimSilence).maxPause;
    const double heard = pelora::inputPauseSeconds(asked, o.ratio) / o.ratio;
    if (heard <= asked * 1.001) return;
    std::fprintf(stderr, "pelora: note: at ratio %s pauses are shortened to %.3g s, not %g: a shortened pause keeps "
                 "%g s of the input at its edges\n", o.ratioText.c_str(), heard, asked, pelora::kMinMaxPause);
}

// A --bitrate the output's format cannot take, refused before any work
// (an output of the input's format is checked once the input is open).
void refuseBitRate(const ConvertOptions& o, const std::string& output) {
    if (o.bitRate == 0) return;
    if (const OutputFormat* format = outputFormatFor(output, o.format)) checkBitRate(*format, o.bitRate);
}

std::vector<std::uint8_t> readAllBytes(const std::string& path) {
    int fd = STDIN_FILENO;
    if (path == "-" && closedAtStart[STDIN_FILENO]) throw MediaError("standard input is closed");
    if (path != "-") {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw MediaError(about(path, std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) throw MediaError(about(path, "is a directory, not a PCM file"));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw MediaError(about(path, std::strerror(errno)));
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

// A file whose extension names a container (.wav, .flac) is not headerless
// PCM: read raw, its header would come out as a click; written raw, it would
// not be what its name says.
void refuseNamedFormatForRaw(const std::string& file) {
    const OutputFormat* named = file == "-" ? nullptr : formatForPath(file);
    if (!named || named->name == "raw") return;
    throw MediaError(about(file, "names a " + std::string(named->name) + " file, but --raw reads and writes headerless "
                                 "16-bit PCM: leave --raw out, or name the file .raw"),
                     kExitUsage);
}


// A live pipe of raw PCM: through the stream, which gives the block call's
// bytes however the input is cut, written as it is converted.
void convertRawLive(const Options& o) {
    constexpr std::uint32_t kRawRate = 22050;
    pelora::SpeedStream stream(kRawRate, 2, o.convert.ratio);
    std::vector<std::uint8_t> out(1 << 16);
    std::size_t bytesIn = 0, bytesOut = 0;
    auto drain = [&] {
        while (const std::size_t n = stream.readBytes(out)) {
            writeAll(STDOUT_FILENO, out.data(), n, "-");
            bytesOut += n;
        }
    };
    std::vector<std::uint8_t> in(4096);  // 93 ms of audio a read, at most
    for (;;) {
        const ssize_t r = ::read(STDIN_FILENO, in.data(), in.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw MediaError(about("-", std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) break;
        bytesIn += static_cast<std::size_t>(r);
        stream.writeBytes(std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(r)));
        drain();
    }
    stream.finish();
    drain();
    if (!o.convert.quiet) {
        std::fprintf(stderr, "pelora: - -> -: %zu bytes to %zu bytes (raw, ratio %s)\n", bytesIn, bytesOut,
                     o.convert.ratioText.c_str());
    }
}

// Headerless 16-bit mono 22,050 Hz: exactly the library's block call.
void convertRaw(const Options& o) {
    if (o.input == "-" && o.output == "-" && isPipe(STDIN_FILENO) && isPipe(STDOUT_FILENO) &&
        !closedAtStart[STDIN_FILENO] && !closedAtStart[STDOUT_FILENO]) {
        convertRawLive(o);
        return;
    }
    const auto input = readAllBytes(o.input);
    std::vector<std::uint8_t> output;
    try {
        output = PeloraDotNet::FastConvertor().GetConverted(input, o.convert.ratio);
    } catch (const std::out_of_range& e) {
        throw MediaError(about(o.input, std::string("too long for ratio ") + o.convert.ratioText + ": " + e.what()));
    }
    OutputFile file(o.output, o.convert.quiet);
    writeAll(file.fd(), output.data(), output.size(), o.output);
    file.commit();
    if (!o.convert.quiet) {
        std::fprintf(stderr, "pelora: %s -> %s: %zu bytes to %zu bytes (raw, ratio %s)\n", o.input.c_str(),
                     o.output.c_str(), input.size(), output.size(), o.convert.ratioText.c_str());
    }
}

// Freed blocks stay with the process for the next file and the next block:
// by default glibc hands them back to the system each time (brk, madvise,
// munmap) and the next use faults every page in again, which costs a short
// file more than its conversion, and the page faults of several threads
// queue on one lock of the address space. The peak, what a conversion
// holds at once, stays as it is.
void keepFreedMemory() {
    constexpr int kKept = 32 << 20;  // the most M_MMAP_THRESHOLD takes on 64-bit systems
    mallopt(M_TRIM_THRESHOLD, kKept);
    mallopt(M_MMAP_THRESHOLD, kKept);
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
    keepFreedMemory();
    // Before anything is opened, so that nothing takes the place of a closed
    // standard descriptor and is then written to as if it were one.
    openClosedStandardDescriptors();
    guardAgainstSignals();
    Options o;
    CLI::App app{"pelora: change the speed of recorded speech while keeping its pitch.", "pelora"};
    app.allow_extras();  // named in the error, before any missing option is
    app.add_option("-r,--ratio,--tempo", o.convert.ratioText,
                   "speed ratio: 2 plays twice as fast, 0.5 half as fast; 150% is 1.5")
        ->type_name("R");
    app.add_option("FILES", o.files,
                   "INPUT OUTPUT (- for standard input or output; OUTPUT's extension picks the format), "
                   "or with -o, any number of inputs")
        ->type_name("");
    app.add_option("-o,--output-dir", o.outputDir, "convert every INPUT into this folder, keeping its name")
        ->type_name("DIR");
    app.add_option("-j,--jobs", o.jobs, "with -o: files converted at once (default: the cores available)")
        ->type_name("N")
        ->check(wholeNumberText("files"))
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--skip-existing", o.skipExisting, "with -o: leave inputs whose output exists and is whole alone");
    app.add_option("--format", o.formatName,
                   "output format when OUTPUT has no extension, or for every output with -o: " +
                       writableFormatList())
        ->type_name("NAME");
    app.add_option("--rate", o.convert.rate, "resample the output to HZ samples per second")
        ->type_name("HZ")
        ->check(sampleRateText());
    const LossyRates limits = bitRateLimits();
    app.add_option("--bitrate", o.convert.bitRate,
                   "lossy outputs' bit rate in kbit/s; by default, for speech: " + describeBitRates())
        ->type_name("KBPS")
        ->check(wholeNumberText("kbit/s"))
        ->check(CLI::Range(limits.least, limits.most));
    app.add_flag("--no-tags", o.noTags, "do not copy tags, cover art and chapters");
    app.add_option("--subtitles", o.convert.subtitles,
                   "SubRip (.srt) or WebVTT (.vtt) subtitles of INPUT, retimed to follow it into a copy beside "
                   "OUTPUT: lecture.en.vtt for lecture.mp4 becomes out.en.vtt for out.m4a, captions.srt "
                   "out.srt; repeatable")
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_flag("--force", o.force, "accept a ratio above 16 or below 1/16");
    app.add_flag("--raw", o.raw,
                 "INPUT and OUTPUT are headerless 16-bit signed little-endian mono PCM at 22,050 Hz");
    app.add_flag("--mono", o.convert.mono, "mix every channel down to one (by default every channel is kept)");
    app.add_flag("-q,--quiet", o.convert.quiet, "no notes, summary or progress bar");
    addListeningOptions(app, o.convert.listening);
    refuseEmptyValues(app);
    app.set_version_flag("--version", std::string("pelora ") + PELORA_VERSION);
    app.footer(
        "Examples:\n"
        "  pelora --ratio 1.5 chapter01.flac chapter01-fast.flac\n"
        "  pelora -r 0.75 lecture.wav lecture-slow.wav\n"
        "  pelora -r 1.25 book.m4b book-fast.m4b        # chapters, tags and cover kept\n"
        "  pelora -r 1.5 -o fast/ chapters/*.mp3         # a whole folder, all cores\n"
        "  espeak-ng --stdout 'hello there' | pelora -r 1.3 - - | aplay");

    if (argc <= 1) {
        // Nothing asked: what the tool does and how to ask, not the first
        // missing option.
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "pelora: %s\nRun 'pelora --help' for usage.\n", e.what());
        return kExitUsage;
    }

    try {
        if (!app.remaining().empty()) throw MediaError(describeUnexpected(app.remaining()), kExitUsage);
        if (o.convert.ratioText.empty()) {
            throw MediaError("--ratio is required (-r 1.5 plays one and a half times as fast)", kExitUsage);
        }
        const RatioArgument ratio = parseRatioArgument(o.convert.ratioText, o.force);
        o.convert.ratio = ratio.ratio;
        if (!ratio.note.empty() && !o.convert.quiet) std::fprintf(stderr, "pelora: note: %s\n", ratio.note.c_str());
        checkListeningOptions(o.convert.listening);
        noteUnreachablePause(o.convert);
        const OutputFormat* format = nullptr;
        if (!o.formatName.empty()) {
            format = formatForName(o.formatName);
            if (!format) {
                throw MediaError("--format " + o.formatName + " names no format pelora writes; use one of " +
                                   writableFormatList(),
                               kExitUsage);
            }
        }
        if (o.convert.rate != 0) {
            try {
                pelora::checkSampleRate(o.convert.rate);
            } catch (const std::invalid_argument& e) {
                throw MediaError(std::string("--rate: ") + e.what() + rateMeantAsRatio(o.convert.rate), kExitUsage);
            }
        }
        const bool batch = !o.outputDir.empty();
        if ((batch || o.raw) && !o.convert.subtitles.empty()) {
            throw MediaError("--subtitles goes with one INPUT and OUTPUT file, not with -o DIR or --raw", kExitUsage);
        }
        if (!batch && (o.jobs != 0 || o.skipExisting)) {
            throw MediaError("-j and --skip-existing go with -o DIR, the batch form", kExitUsage);
        }
        if (o.raw && (o.convert.listening.any() || batch || format || o.convert.rate != 0 || o.convert.bitRate != 0 ||
                      o.convert.mono)) {
            throw MediaError("--raw is exactly the library's block call: one INPUT and OUTPUT, no other format, "
                           "rate, channels, pauses or loudness",
                           kExitUsage);
        }
        o.convert.format = format;
        o.convert.tags = !o.noTags;
        const ConvertOptions& convert = o.convert;
        for (std::size_t i = 0; i < o.files.size(); ++i) {
            refuseEmptyName(o.files[i], !batch && i == 1 ? "output" : "input");
        }
        if (batch) {
            if (o.files.empty()) throw MediaError("-o DIR needs at least one INPUT", kExitUsage);
            if (!isDirectory(o.outputDir) && mkdir(o.outputDir.c_str(), 0777) != 0) {
                const int error = errno;
                // Made meanwhile by another run into the same folder: as good as made here.
                if (error == EEXIST && !isDirectory(o.outputDir)) {
                    throw MediaError(about(o.outputDir, "is a file, not a folder; -o names the folder the outputs go "
                                                        "into"),
                                     kExitUsage);
                }
                if (error != EEXIST) {
                    throw MediaError(about(o.outputDir, std::string("cannot create the folder: ") + std::strerror(error)));
                }
            }
            const unsigned jobs = o.jobs ? o.jobs : availableCores();
            const auto items = planBatch(o.files, o.outputDir, format, jobs);
            for (const BatchItem& item : items) refuseBitRate(o.convert, item.output);
            const BatchOutcome outcome =
                runBatch(items, jobs, o.skipExisting, o.convert.quiet,
                         [&](const BatchItem& item, Reporter& reporter) {
                             convertFile(convert, item.input, item.output, reporter);
                         },
                         outputIsWhole);
            return outcome.failed > 0 ? kExitFailure : 0;
        }
        if (o.files.size() != 2) {
            const bool folder = o.files.size() > 2 && isDirectory(o.files.back());
            throw MediaError(folder ? "to convert several files into a folder, give it with -o DIR"
                                  : "give INPUT and OUTPUT (or -o DIR and the inputs)",
                           kExitUsage);
        }
        o.input = o.files[0];
        o.output = o.files[1];
        if (isDirectory(o.output)) {
            throw MediaError(aboutOutput(o.output, "is a folder; to convert into it under the input's name, give it "
                                                 "with -o: pelora -r " + o.convert.ratioText + " -o " + o.output +
                                                 " " + o.input),
                           kExitUsage);
        }
        if (o.output == "-" && isatty(STDOUT_FILENO) == 1) {
            throw MediaError("standard output is a terminal: pelora does not write audio to one; redirect it "
                           "(- > out.wav) or pipe it (- | aplay)",
                           kExitUsage);
        }
        refuseSameFile(o.input, o.output);
        if (o.raw) {
            refuseNamedFormatForRaw(o.input);
            refuseNamedFormatForRaw(o.output);
        }
        refuseBitRate(o.convert, o.output);
        const SilencedStderr silence(o.convert.quiet);
        if (o.raw) {
            convertRaw(o);
        } else {
            ConsoleReporter reporter(o.convert.quiet);
            convertFile(convert, o.input, o.output, reporter);
            reporter.finish();
        }
        return 0;
    } catch (const MediaError& e) {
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
