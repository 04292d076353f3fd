#include "convert/listening_pass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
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

// The true peak of everything in the spool. The measure is the costly part
// of --loudness (four interpolated values a sample), so the spool is cut into
// stretches measured on threads of their own, each reading its stretch with
// pread (the stream's position stays) from a little before, so that it sees
// the peaks one meter reading it all would.
double spoolTruePeak(std::FILE* f, std::uint32_t rate, std::uint16_t channels, double fullScale) {
    if (std::fflush(f) != 0) spoolFailed();
    const int fd = fileno(f);
    struct stat st{};
    if (fstat(fd, &st) != 0) spoolFailed();
    const std::uint64_t frameBytes = sizeof(std::int32_t) * channels;
    const std::uint64_t frames = static_cast<std::uint64_t>(st.st_size) / frameBytes;
    constexpr unsigned kMostThreads = 4;
    const std::uint64_t leastStretch = std::uint64_t{rate} * 10;  // a thread is not worth less
    const unsigned threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(frames / leastStretch, std::max(1u, std::thread::hardware_concurrency())), 1,
        kMostThreads));
    std::vector<double> peaks(threads, -std::numeric_limits<double>::infinity());
    std::vector<std::exception_ptr> failures(threads);
    auto measure = [&](unsigned k) {
        try {
            const std::uint64_t first = frames * k / threads, end = frames * (k + 1) / threads;
            pelora::TruePeakMeter meter(rate, channels, fullScale);
            constexpr std::size_t kReadFrames = 8192;  // small: one block per thread
            std::vector<std::int32_t> block(kReadFrames * channels);
            auto readAt = [&](std::uint64_t at, std::uint64_t n) {
                const std::size_t bytes = static_cast<std::size_t>(n * frameBytes);
                std::size_t got = 0;
                while (got < bytes) {
                    const ssize_t r = pread(fd, reinterpret_cast<char*>(block.data()) + got, bytes - got,
                                            static_cast<off_t>(at * frameBytes + got));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) spoolFailed();
                    got += static_cast<std::size_t>(r);
                }
                return std::span<const std::int32_t>(block.data(), static_cast<std::size_t>(n * channels));
            };
            const std::uint64_t lead = std::min<std::uint64_t>(first, pelora::TruePeakMeter::kLeadFrames);
            if (lead > 0) meter.lead(readAt(first - lead, lead));
            for (std::uint64_t at = first; at < end;) {
                const std::uint64_t n = std::min<std::uint64_t>(end - at, kReadFrames);
                meter.add(readAt(at, n));
                at += n;
            }
            peaks[k] = meter.truePeak();
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(measure, k);
    measure(0);
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& e : failures) {
        if (e) std::rethrow_exception(e);
    }
    return *std::max_element(peaks.begin(), peaks.end());
}

}  // namespace

LoudnessPass::LoudnessPass(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t width, double target)
    : rate_(sampleRate),
      channels_(channels),
      fullScale_(pelora::fullScaleOf(width)),
      target_(target),
      meter_(sampleRate, channels, fullScale_, false),
      spool_(newSpool()) {}

void LoudnessPass::write(const std::int32_t* samples, std::size_t n) {
    meter_.add(std::span(samples, n));
    append(spool_.get(), samples, n);
}

void LoudnessPass::finish(const std::function<void(const std::int32_t*, std::size_t)>& sink) {
    before_ = meter_.integrated();
    const double peak = spoolTruePeak(spool_.get(), rate_, channels_, fullScale_);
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
        const double truePeak = spoolTruePeak(trial.get(), rate_, channels_, fullScale_);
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
