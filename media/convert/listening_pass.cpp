#include "convert/listening_pass.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"

namespace pelora::media {

namespace {

std::optional<pelora::PauseTrim> pauseTrimOf(const ListeningOptions& o) {
    if (o.trimSilence.empty() && !o.maxPause) return std::nullopt;
    pelora::PauseTrim trim = pelora::pauseTrimPreset(o.trimSilence.empty() ? "medium" : o.trimSilence);
    if (o.maxPause) trim.maxPause = *o.maxPause;
    pelora::checkPauseTrim(trim);
    return trim;
}

}  // namespace

void checkListeningOptions(const ListeningOptions& o) {
    try {
        pauseTrimOf(o);
        if (o.loudness) pelora::checkLoudnessTarget(*o.loudness);
        if (o.autoGain) pelora::checkLoudnessTarget(*o.autoGain);
    } catch (const std::invalid_argument& e) {
        throw MediaError(e.what(), kExitUsage);
    }
    if (o.loudness && o.autoGain) {
        throw MediaError("--loudness and --auto-gain are two ways to one end: choose one", kExitUsage);
    }
}

void configureStream(pelora::SpeedStream& stream, const ListeningOptions& o) {
    stream.setPauseTrim(pauseTrimOf(o));
    if (o.autoGain) {
        try {
            stream.setLevelling(pelora::Levelling{*o.autoGain});
        } catch (const std::logic_error& e) {
            throw MediaError(e.what());
        }
    }
}

namespace {

using Spool = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
constexpr std::size_t kSpoolBlockFrames = 32768;

Spool newSpool() {
    Spool spool(std::tmpfile(), &std::fclose);
    if (!spool) throw MediaError(std::string("cannot make a temporary file for --loudness: ") + std::strerror(errno));
    return spool;
}

void append(std::FILE* f, const std::int32_t* samples, std::size_t n) {
    if (std::fwrite(samples, sizeof *samples, n, f) != n) {
        throw MediaError(std::string("cannot write the temporary file for --loudness: ") + std::strerror(errno));
    }
}

[[noreturn]] void spoolFailed() {
    throw MediaError(std::string("cannot read back the temporary file for --loudness: ") + std::strerror(errno));
}

// Reads the spool from its start, giving it to `use` in blocks of whole frames.
template <class Use>
void replay(std::FILE* f, std::uint16_t channels, Use&& use) {
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) spoolFailed();
    std::vector<std::int32_t> block(kSpoolBlockFrames * channels);
    while (const std::size_t n = std::fread(block.data(), sizeof block[0], block.size(), f)) use(block.data(), n);
    if (std::ferror(f)) spoolFailed();
}

}  // namespace

LoudnessPass::LoudnessPass(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t width, double target)
    : rate_(sampleRate),
      channels_(channels),
      fullScale_(pelora::fullScaleOf(width)),
      target_(target),
      meter_(sampleRate, channels, fullScale_),
      spool_(newSpool()) {}

void LoudnessPass::write(const std::int32_t* samples, std::size_t n) {
    meter_.add(std::span(samples, n));
    append(spool_.get(), samples, n);
}

void LoudnessPass::finish(const std::function<void(const std::int32_t*, std::size_t)>& sink) {
    before_ = meter_.integrated();
    const double peak = meter_.truePeak();
    if (std::isfinite(before_) && std::isfinite(peak) && peak + (target_ - before_) > pelora::kTruePeakCeilingDb &&
        limitedToTarget(sink)) {
        return;
    }
    // One gain reaches the target under the ceiling (or nothing does). The
    // true peak moves by the gain; measuring it again would cost as much as
    // the first measure.
    gain_ = pelora::normalizingGainDb(target_, before_, peak);
    pelora::LoudnessMeter check(rate_, channels_, fullScale_, false);
    replay(spool_.get(), channels_, [&](std::int32_t* samples, std::size_t n) {
        pelora::applyGain(std::span(samples, n), gain_, fullScale_);
        check.add(std::span(samples, n));
        sink(samples, n);
    });
    after_ = check.integrated();
    peakAfter_ = peak + gain_;
}

// Peaks too high for one gain: the gain that reaches the target, with a
// limiter holding sample peaks under a ceiling a little below the true-peak
// one. Limiting lowers the loudness a little and the peaks between samples can
// still pass, so each trial is measured, and the gain and ceiling mended,
// until the target is met under the ceiling. Trials overwrite a second spool
// (each is as long as the output), and only the one that passes has its true
// peak measured (the costly part) and is given out.
bool LoudnessPass::limitedToTarget(const std::function<void(const std::int32_t*, std::size_t)>& sink) {
    constexpr int kTrials = 6;
    constexpr double kCloseEnoughLu = 0.3;
    constexpr double kMostExtraDb = 6.0;  // beyond the plain gain, to make up what limiting takes
    const double plainGain = target_ - before_;
    double gain = plainGain;
    double ceiling = pelora::kTruePeakCeilingDb - 0.5;
    const Spool trial = newSpool();
    std::vector<std::int32_t> limited;
    for (int attempt = 0; attempt < kTrials; ++attempt) {
        if (std::fseek(trial.get(), 0, SEEK_SET) != 0) spoolFailed();
        pelora::PeakLimiter limiter(rate_, channels_, fullScale_, gain, ceiling);
        pelora::LoudnessMeter check(rate_, channels_, fullScale_, false);
        auto keep = [&] {
            check.add(limited);
            append(trial.get(), limited.data(), limited.size());
            limited.clear();
        };
        replay(spool_.get(), channels_, [&](const std::int32_t* samples, std::size_t n) {
            limiter.process(std::span(samples, n), limited);
            keep();
        });
        limiter.finish(limited);
        keep();
        const double loudness = check.integrated();
        if (std::fabs(loudness - target_) > kCloseEnoughLu) {
            gain = std::min(gain + (target_ - loudness), plainGain + kMostExtraDb);
            continue;
        }
        pelora::LoudnessMeter peaks(rate_, channels_, fullScale_);
        replay(trial.get(), channels_, [&](const std::int32_t* samples, std::size_t n) { peaks.add(std::span(samples, n)); });
        const double truePeak = peaks.truePeak();
        if (truePeak > pelora::kTruePeakCeilingDb) {
            ceiling -= truePeak - pelora::kTruePeakCeilingDb + 0.1;
            continue;
        }
        replay(trial.get(), channels_, sink);
        gain_ = gain;
        after_ = loudness;
        peakAfter_ = truePeak;
        limitedDb_ = limiter.deepestDb();
        return true;
    }
    return false;
}

std::string describeListening(const ListeningOptions& o, const pelora::SpeedStream& stream,
                              std::uint32_t sampleRate, const LoudnessPass* pass) {
    std::string text;
    char part[160];
    if (!o.trimSilence.empty() || o.maxPause) {
        std::snprintf(part, sizeof part, "; pauses %.2f s shorter",
                      static_cast<double>(stream.framesTrimmed()) / sampleRate);
        text += part;
    }
    if (pass) {
        std::snprintf(part, sizeof part, "; loudness %.1f -> %.1f LUFS (gain %+.1f dB, true peak %.1f dBTP",
                      pass->before(), pass->after(), pass->gainDb(), pass->truePeakAfter());
        text += part;
        if (pass->limitedDb() < 0.0) {
            std::snprintf(part, sizeof part, ", peaks limited by up to %.1f dB", -pass->limitedDb());
            text += part;
        }
        text += ")";
    }
    return text;
}

}  // namespace pelora::media
