/*
 * Registers the listening flags, checks the parsed values, sets up a SpeedStream with them and
 * builds the text that reports their effect. LoudnessPass takes two passes, because one gain for
 * the whole output can't be known before the last sample is measured: write() meters the samples
 * and spools them to a temporary file, then finish() works out the gain and replays the spool
 * through it into a sink. Parsing comes first, then checkListeningOptions, then configureStream;
 * describeListening reads its figures from the stream and the pass, so it belongs after both are
 * done.
 */
#include "listening.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "errors.hpp"

namespace pelora_cli {

void addListeningOptions(CLI::App& app, ListeningOptions& o) {
    char presets[160];
    std::snprintf(presets, sizeof presets, "mild (to %g s), medium (%g s) or strong (%g s)",
                  PeloraDotNet::pauseTrimPreset("mild").maxPause, PeloraDotNet::pauseTrimPreset("medium").maxPause,
                  PeloraDotNet::pauseTrimPreset("strong").maxPause);
    app.add_option("--trim-silence", o.trimSilence,
                   std::string("shorten long pauses: ") + presets + "; quiet sounds at word edges are kept")
        ->type_name("LEVEL");
    app.add_option("--max-pause", o.maxPause,
                   "shorten pauses longer than SECONDS to SECONDS (with --trim-silence's threshold, medium if none)")
        ->type_name("SECONDS");
    app.add_option("--loudness", o.loudness,
                   "one gain for the whole output to this integrated loudness (EBU R128), held under -1 dBTP")
        ->type_name("LUFS");
    app.add_option("--auto-gain", o.autoGain,
                   "a slow automatic gain toward this loudness, as a live stream gets it")
        ->type_name("LUFS");
}

namespace {

// Gives nullopt when neither pause flag was used. --max-pause alone starts from the medium preset
// and replaces only its maxPause, so the other settings still come from that preset. The check
// runs after the replacement, so it sees the user's number and not just the preset's.
std::optional<PeloraDotNet::PauseTrim> pauseTrimOf(const ListeningOptions& o) {
    if (o.trimSilence.empty() && !o.maxPause) return std::nullopt;
    PeloraDotNet::PauseTrim trim = PeloraDotNet::pauseTrimPreset(o.trimSilence.empty() ? "medium" : o.trimSilence);
    if (o.maxPause) trim.maxPause = *o.maxPause;
    PeloraDotNet::checkPauseTrim(trim);
    return trim;
}

}  // namespace

void checkListeningOptions(const ListeningOptions& o) {
    try {
        // The result is dropped on purpose: building the trim runs its checks, and an
        // invalid_argument from them becomes a usage error here.
        pauseTrimOf(o);
        if (o.loudness) PeloraDotNet::checkLoudnessTarget(*o.loudness);
        if (o.autoGain) PeloraDotNet::checkLoudnessTarget(*o.autoGain);
    } catch (const std::invalid_argument& e) {
        throw CliError(e.what(), kExitUsage);
    }
    if (o.loudness && o.autoGain) {
        throw CliError("--loudness and --auto-gain are two ways to one end: choose one", kExitUsage);
    }
}

void configureStream(PeloraDotNet::SpeedStream& stream, const ListeningOptions& o) {
    // This call sits outside the try, so a bad pause value would leave as std::invalid_argument,
    // not CliError. Running checkListeningOptions on the same options beforehand catches it
    // earlier.
    stream.setPauseTrim(pauseTrimOf(o));
    if (o.autoGain) {
        try {
            stream.setLevelling(PeloraDotNet::Levelling{*o.autoGain});
        } catch (const std::logic_error& e) {
            throw CliError(e.what());
        }
    }
}

// Full scale is 2^(bits-1): width 2 gives 32768 and width 3 gives 8388608. Width 1 uses the 16-bit
// scale instead of 128. meter_ is built from fullScale_, so the class must declare fullScale_
// first.
LoudnessPass::LoudnessPass(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t width, double target)
    : rate_(sampleRate),
      channels_(channels),
      fullScale_(width == 1 ? 32768.0 : std::ldexp(1.0, 8 * width - 1)),
      target_(target),
      meter_(sampleRate, channels, fullScale_),
      spool_(std::tmpfile(), &std::fclose) {
    if (!spool_) throw CliError(std::string("cannot make a temporary file for --loudness: ") + std::strerror(errno));
}

// Here n counts single sample values, not frames. The spool receives them before any gain, as raw
// 32-bit integers.
void LoudnessPass::write(const std::int32_t* samples, std::size_t n) {
    meter_.add(std::span(samples, n));
    if (std::fwrite(samples, sizeof *samples, n, spool_.get()) != n) {
        throw CliError(std::string("cannot write the temporary file for --loudness: ") + std::strerror(errno));
    }
}

// Call once, after the last write(); the before, after, gain and peak figures are set here. The
// sink gets blocks as they are read, so it may already hold part of the output when a later read
// throws.
void LoudnessPass::finish(const std::function<void(const std::int32_t*, std::size_t)>& sink) {
    before_ = meter_.integrated();
    gain_ = PeloraDotNet::normalizingGainDb(target_, before_, meter_.truePeak());
    // C streams need a flush or a seek between writing and reading; the rewind also starts the
    // replay at the first sample.
    if (std::fflush(spool_.get()) != 0 || std::fseek(spool_.get(), 0, SEEK_SET) != 0) {
        throw CliError(std::string("cannot read back the temporary file for --loudness: ") + std::strerror(errno));
    }
    // A second meter measures the samples after the gain, so the reported loudness and peak are
    // those of what the sink received, not a prediction.
    PeloraDotNet::LoudnessMeter check(rate_, channels_, fullScale_);
    std::vector<std::int32_t> block(32768 * static_cast<std::size_t>(channels_));
    while (const std::size_t n = std::fread(block.data(), sizeof block[0], block.size(), spool_.get())) {
        PeloraDotNet::applyGain(std::span(block.data(), n), gain_, fullScale_);
        check.add(std::span(block.data(), n));
        sink(block.data(), n);
    }
    // fread returns 0 at the end and on an error alike; only ferror tells a finished replay from a
    // broken one.
    if (std::ferror(spool_.get())) {
        throw CliError(std::string("cannot read back the temporary file for --loudness: ") + std::strerror(errno));
    }
    after_ = check.integrated();
    peakAfter_ = check.truePeak();
}

// Returns fragments that each start with "; ", to be appended to a summary line, or an empty
// string when there is nothing to tell. With 33075 frames trimmed at 22050 Hz the first reads ";
// pauses 1.50 s shorter". A null pass leaves the loudness part out.
std::string describeListening(const ListeningOptions& o, const PeloraDotNet::SpeedStream& stream,
                              std::uint32_t sampleRate, const LoudnessPass* pass) {
    std::string text;
    char part[160];
    if (!o.trimSilence.empty() || o.maxPause) {
        std::snprintf(part, sizeof part, "; pauses %.2f s shorter",
                      static_cast<double>(stream.framesTrimmed()) / sampleRate);
        text += part;
    }
    if (pass) {
        std::snprintf(part, sizeof part, "; loudness %.1f -> %.1f LUFS (gain %+.1f dB, true peak %.1f dBTP)",
                      pass->before(), pass->after(), pass->gainDb(), pass->truePeakAfter());
        text += part;
    }
    return text;
}

}  // namespace pelora_cli
