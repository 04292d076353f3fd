/*
 * Splits interleaved samples into 10 ms blocks, judges each one quiet or not against levels learnt
 * from the input itself, and takes the middle out of pauses that run too long. Each full block
 * goes from write through endBlock, classifyQuiet and route, then either straight to the output or
 * into the current pause. A pause sends its start out at once and holds back only a short fade
 * part and its latest frames, so memory stays bounded however long it lasts. Sizes set by setRatio
 * wait for the next pause. Call finish after the last write to get the held frames, and reset
 * before unrelated input.
 */
#include "pause_shortener.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "pelora/errors.hpp"
#include "stage_checks.hpp"
#include "pelora/limits.hpp"

namespace pelora {

// Each pair is the longest pause in heard seconds, then the threshold in percent. A stronger
// preset shortens pauses further and also raises the threshold, so more blocks count as quiet.
PauseTrim pauseTrimPreset(std::string_view name) {
    if (name == "mild") return {0.8, 25};
    if (name == "medium") return {0.6, 30};
    if (name == "strong") return {0.45, 35};
    throw Refused("pause trimming '" + std::string(name) +
                                "' is unknown: choose mild, medium or strong");
}

void checkPauseTrim(const PauseTrim& trim) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(trim.maxPause >= kMinMaxPause && trim.maxPause <= kMaxMaxPause)) {
        char text[160];
        std::snprintf(text, sizeof text, "a longest pause of %g s is refused: it must be %g to %g seconds",
                      trim.maxPause, kMinMaxPause, kMaxMaxPause);
        throw Refused(text);
    }
    if (trim.threshold < 1 || trim.threshold > 60) {
        throw Refused("a pause threshold of " + std::to_string(trim.threshold) +
                                    " % is refused: it must be 1 to 60");
    }
}

// Converts heard time to input time: at ratio 2, a pause heard for 0.6 s takes 1.2 s of input,
// unless the limits clamp it.
double inputPauseSeconds(double heardSeconds, double ratio) {
    return std::clamp(heardSeconds * ratio, kMinMaxPause, kMaxMaxPause);
}

namespace detail {
namespace {

constexpr std::uint32_t kBlocksPerSecond = 100;
// The floor is the quietest block of the last 20 sub-windows of 0.25 s.
constexpr std::size_t kFloorSubBlocks = 25;
// With the sub-window in progress, the floor looks back between 4.75 and 5 seconds once all of
// these are filled.
constexpr std::size_t kFloorSubWindows = 19;  // whole ones, besides the current
// Until speech stands this far above the floor no block is quiet, so steady noise and the first
// blocks pass uncut.
constexpr double kMinSpeechAboveFloorDb = 15.0;
// A floor far below the speech (digital silence) counts as this far below it.
constexpr double kFloorRangeDb = 60.0;
// The speech level rises an eighth of the way to a louder block each block
// and sinks 1 dB a second while sound goes on; it holds during pauses.
constexpr std::int64_t kSpeechAttackDivisor = 8;
constexpr double kSpeechDecayDbPerSecond = 1.0;
// Stands in for the logarithm of zero; a block holding a nonzero sample comes out far above it.
constexpr std::int32_t kSilentLevel = -100 * 64;

std::size_t framesOf(double seconds, std::uint32_t rate) {
    return static_cast<std::size_t>(std::llround(seconds * rate));
}

// Rounds halves away from zero, alike for both signs: 7 / 2 gives 4 and -7 / 2 gives -4. `den`
// must be positive.
std::int32_t roundedDivide(std::int64_t num, std::int64_t den) {
    const std::int64_t q = ((num < 0 ? -num : num) + den / 2) / den;
    return static_cast<std::int32_t>(num < 0 ? -q : q);
}

}  // namespace

// The whole octaves come from the exponent and the 64ths from six squarings. For 3, m is 1.5 and
// the exponent 1; the squarings yield the bits 100101, which is 37, so the level is 64 + 37 = 101.
// The fraction always counts upwards, so 0.75 gives -64 + 37 = -27.
std::int32_t PauseShortener::levelOf(double meanSquare) {
    if (!(meanSquare > 0.0)) return kSilentLevel;
    int exponent = 0;
    double m = std::frexp(meanSquare, &exponent) * 2.0;  // exact: m in [1, 2)
    --exponent;
    std::int32_t fraction = 0;
    for (int bit = 0; bit < 6; ++bit) {  // log2 by squaring, a bit at a time
        m *= m;
        fraction <<= 1;
        if (m >= 2.0) {
            m *= 0.5;
            fraction |= 1;
        }
    }
    return exponent * 64 + fraction;
}

// A doubling of power is 3.01 dB and 64 steps, so 15 dB becomes 319 steps and 60 dB becomes 1276.
std::int32_t PauseShortener::dbToSteps(double db) {
    return static_cast<std::int32_t>(std::llround(db * 64.0 / 3.0102999566398120));
}

PauseShortener::PauseShortener(std::uint32_t sampleRate, std::uint16_t channels, const PauseTrim& trim,
                               double ratio)
    : channels_(channels), threshold_(trim.threshold), rate_(sampleRate), maxPause_(trim.maxPause) {
    checkPauseTrim(trim);
    checkSampleRate(sampleRate);
    checkChannels(channels);
    blockFrames_ = std::max<std::size_t>(1, sampleRate / kBlocksPerSecond);
    fadeFrames_ = std::max<std::size_t>(1, framesOf(kPauseFade, sampleRate));
    // setRatio reads rate_, maxPause_ and fadeFrames_, so it must come after they are set.
    setRatio(ratio);
    headFrames_ = nextHead_;
    tailFrames_ = nextTail_;
    floorMinima_.resize(kFloorSubWindows);
    block_.reserve(blockFrames_ * channels_);
}

// Changes only the sizes for the next pause. A pause under way has already sent out frames by its
// old head size, so it must end with the sizes it began with.
void PauseShortener::setRatio(double ratio) {
    const std::size_t after = framesOf(kPauseKeepAfterSound, rate_);
    const std::size_t before = framesOf(kPauseKeepBeforeSound, rate_);
    const std::size_t kept =
        std::max(framesOf(inputPauseSeconds(maxPause_, ratio), rate_), after + before + fadeFrames_);
    // The head and the tail overlap by the fade, so head + tail - fade equals `kept`. With kept
    // 1000 and fade 10, a head of 400 gives a tail of 610. Both are at least one fade long, which
    // addToPause and closePause rely on.
    nextHead_ = std::max(after + fadeFrames_, kept * 2 / 5);  // onsets run softer and longer than decays
    nextTail_ = kept - nextHead_ + fadeFrames_;
}

void PauseShortener::reset() {
    block_.clear();
    blockEnergy_ = 0.0;
    recentEnergy_.fill(0.0);
    recentFrames_.fill(0);
    started_ = false;
    speech256_ = 0;
    // A count of zero keeps the old entries of floorMinima_ from being read, so they need no
    // clearing. The cut recorder and the pause sizes survive a reset.
    floorNext_ = floorCount_ = floorBlocks_ = 0;
    floorCurrent_ = 0;
    inPause_ = false;
    runFrames_ = 0;
    fadeOut_.clear();
    held_.clear();
    heldStart_ = 0;
    cutting_ = false;
    sound_.clear();
    soundBlocks_ = 0;
    framesCut_ = 0;
    cutAtPauseStart_ = 0;
    framesOutBefore_ = framesOut_ = 0;
}

std::size_t PauseShortener::framesHeld() const {
    return (block_.size() + fadeOut_.size() + held_.size() - heldStart_ + sound_.size()) / channels_;
}

void PauseShortener::write(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out) {
    checkWholeFrames("pause trimming", samples.size(), channels_);
    // `out` may arrive with frames already in it. Subtracting them makes framesOutBefore_ plus the
    // size of `out` the true output position throughout the call: after 1000 frames given out, an
    // `out` holding 200 sets it to 800.
    framesOutBefore_ = framesOut_ - static_cast<std::int64_t>(out.size() / channels_);
    const std::size_t blockSamples = blockFrames_ * channels_;
    std::size_t pos = 0;
    while (pos < samples.size()) {
        const std::size_t take = std::min(samples.size() - pos, blockSamples - block_.size());
        // Summed one sample at a time in input order, so rounding is the same however the input is
        // split into writes.
        for (std::size_t i = 0; i < take; ++i) {
            const double x = samples[pos + i];
            blockEnergy_ += x * x;
        }
        block_.insert(block_.end(), samples.begin() + static_cast<std::ptrdiff_t>(pos),
                      samples.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        if (block_.size() == blockSamples) endBlock(out);
    }
    framesOut_ = framesOutBefore_ + static_cast<std::int64_t>(out.size() / channels_);
}

void PauseShortener::finish(std::vector<std::int32_t>& out) {
    framesOutBefore_ = framesOut_ - static_cast<std::int64_t>(out.size() / channels_);
    // The last block may be short; its level is still right because endBlock divides by the frames
    // it really has.
    if (block_.size() >= channels_) endBlock(out);
    block_.clear();
    if (inPause_) closePause(out);
    out.insert(out.end(), sound_.begin(), sound_.end());  // a last sound, however short
    sound_.clear();
    soundBlocks_ = 0;
    framesOut_ = framesOutBefore_ + static_cast<std::int64_t>(out.size() / channels_);
}

void PauseShortener::endBlock(std::vector<std::int32_t>& out) {
    const std::size_t frames = block_.size() / channels_;
    // Judged over the last kSmoothBlocks blocks: single 10 ms blocks of real
    // background noise swing by 15 dB.
    double energy = blockEnergy_;
    // Counts the frames actually summed, so the first blocks, which have fewer before them, are
    // not measured too low.
    std::size_t span = frames;
    for (std::size_t i = 0; i < kSmoothBlocks - 1; ++i) {
        energy += recentEnergy_[i];
        span += recentFrames_[i];
    }
    for (std::size_t i = kSmoothBlocks - 2; i > 0; --i) {
        recentEnergy_[i] = recentEnergy_[i - 1];
        recentFrames_[i] = recentFrames_[i - 1];
    }
    recentEnergy_[0] = blockEnergy_;
    recentFrames_[0] = frames;
    const std::int32_t level = levelOf(energy / static_cast<double>(span));
    const bool quiet = classifyQuiet(level);
    route(block_.data(), frames, quiet, out);
    block_.clear();
    blockEnergy_ = 0.0;
}

bool PauseShortener::classifyQuiet(std::int32_t level) {
    if (!started_) {
        started_ = true;
        speech256_ = static_cast<std::int64_t>(level) * 256;
    }
    // The floor: the quietest block of the last few seconds.
    floorCurrent_ = floorBlocks_ == 0 ? level : std::min(floorCurrent_, level);
    std::int32_t floor = floorCurrent_;
    for (std::size_t i = 0; i < floorCount_; ++i) floor = std::min(floor, floorMinima_[i]);
    if (++floorBlocks_ == kFloorSubBlocks) {
        floorMinima_[floorNext_] = floorCurrent_;
        floorNext_ = (floorNext_ + 1) % kFloorSubWindows;
        floorCount_ = std::min(floorCount_ + 1, kFloorSubWindows);
        floorBlocks_ = 0;
    }

    const std::int32_t speech = static_cast<std::int32_t>(speech256_ >> 8);
    bool quiet = false;
    if (speech - floor >= dbToSteps(kMinSpeechAboveFloorDb)) {
        // With speech at 1600, floor 600 and a 30 % threshold, blocks below 600 + 300 = 900 are
        // quiet. After digital silence the floor would be -6400 and the threshold -4000, making
        // faint noise count as sound; the bound lifts the floor to 324 and the threshold to 706.
        const std::int32_t effectiveFloor = std::max(floor, speech - dbToSteps(kFloorRangeDb));
        const std::int32_t threshold =
            effectiveFloor + static_cast<std::int32_t>(static_cast<std::int64_t>(speech - effectiveFloor) *
                                                       threshold_ / 100);
        quiet = level < threshold;
    }

    // The speech level moves only after the verdict, so a block is judged against what came before
    // it.
    const std::int64_t level256 = static_cast<std::int64_t>(level) * 256;
    if (level256 > speech256_) {
        speech256_ += (level256 - speech256_) / kSpeechAttackDivisor;
    } else if (!quiet) {
        // One block's decay is about a fifth of a step and would round to nothing in whole steps;
        // times 256 it is 54.
        static const std::int64_t decay256 =
            std::llround(kSpeechDecayDbPerSecond / kBlocksPerSecond * 256.0 * 64.0 / 3.0102999566398120);
        speech256_ = std::max(speech256_ - decay256, level256);
    }
    return quiet;
}

void PauseShortener::route(const std::int32_t* frames, std::size_t n, bool quiet, std::vector<std::int32_t>& out) {
    const std::size_t ch = channels_;
    if (!quiet && inPause_) {
        // A pause ends only at a sound of kMinSoundBlocks blocks; a shorter
        // click or smack inside it is part of it.
        sound_.insert(sound_.end(), frames, frames + n * ch);
        // The blocks must follow one another: a quiet block in between sends the collected ones
        // into the pause and the count starts again.
        if (++soundBlocks_ < kMinSoundBlocks) return;
        closePause(out);
        out.insert(out.end(), sound_.begin(), sound_.end());
        sound_.clear();
        soundBlocks_ = 0;
        return;
    }
    if (!quiet) {
        out.insert(out.end(), frames, frames + n * ch);
        return;
    }
    if (soundBlocks_ > 0) {  // too short to end the pause: it joins it
        std::vector<std::int32_t> blip;
        blip.swap(sound_);
        soundBlocks_ = 0;
        // The short sound goes in ahead of the present block to keep the input order.
        addToPause(blip.data(), blip.size() / ch, out);
        blip.clear();
        sound_.swap(blip);  // keeps the room
    }
    addToPause(frames, n, out);
}

// Splits a pause into a start that is kept either way, a fade part whose fate is open until the
// pause ends, and a sliding tail. Frames are dropped only once the pause outgrows head plus tail.
void PauseShortener::addToPause(const std::int32_t* frames, std::size_t n, std::vector<std::int32_t>& out) {
    const std::size_t ch = channels_;
    if (!inPause_) {
        inPause_ = true;
        headFrames_ = nextHead_;
        tailFrames_ = nextTail_;
        cutAtPauseStart_ = framesCut_;
        runFrames_ = 0;
        cutting_ = false;
    }
    std::size_t i = 0;
    const std::size_t directEnd = headFrames_ - fadeFrames_;
    if (runFrames_ < directEnd) {  // the pause's start goes out at once
        const std::size_t take = std::min(n, directEnd - runFrames_);
        out.insert(out.end(), frames, frames + take * ch);
        i += take;
        runFrames_ += take;
    }
    if (i < n && runFrames_ < headFrames_) {  // what a cut would fade out
        const std::size_t take = std::min(n - i, headFrames_ - runFrames_);
        fadeOut_.insert(fadeOut_.end(), frames + i * ch, frames + (i + take) * ch);
        i += take;
        runFrames_ += take;
    }
    if (i < n) {  // the latest part, which the pause's end would keep
        // Dropped frames are erased only when they fill at least half the buffer, so the moving
        // cost stays small per frame.
        if (heldStart_ > 0 && heldStart_ >= held_.size() / 2) {
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldStart_));
            heldStart_ = 0;
        }
        held_.insert(held_.end(), frames + i * ch, frames + n * ch);
        runFrames_ += n - i;
        const std::size_t heldFrames = (held_.size() - heldStart_) / ch;
        if (heldFrames > tailFrames_) {
            const std::size_t drop = heldFrames - tailFrames_;
            heldStart_ += drop * ch;
            framesCut_ += static_cast<std::int64_t>(drop);
            cutting_ = true;
        }
    }
}

void PauseShortener::closePause(std::vector<std::int32_t>& out) {
    const std::size_t ch = channels_;
    const std::int32_t* held = held_.data() + heldStart_;
    const std::size_t heldSamples = held_.size() - heldStart_;
    if (!cutting_) {
        out.insert(out.end(), fadeOut_.begin(), fadeOut_.end());
        out.insert(out.end(), held, held + heldSamples);
    } else {
        // The pause's start fades into its end: no step in the waveform.
        const std::size_t fade = fadeFrames_;
        // The crossfade lays two stretches of this length over each other, so one more fade is
        // lost. A pause of 1000 frames with head 400, tail 250 and fade 10 drops 350, then 10,
        // leaving 640.
        framesCut_ += static_cast<std::int64_t>(fade);
        if (cuts_ != nullptr) {
            const std::int64_t fadeStart = framesOutBefore_ + static_cast<std::int64_t>(out.size() / ch);
            cuts_->push_back({fadeStart + static_cast<std::int64_t>(fade / 2), framesCut_ - cutAtPauseStart_});
        }
        // The two weights add up to `den` at each frame, so the result stays within int32. For a
        // fade of 3 the old part weighs 3/4, 2/4, 1/4 and the new part 1/4, 2/4, 3/4.
        const std::int64_t den = static_cast<std::int64_t>(fade) + 1;
        for (std::size_t i = 0; i < fade; ++i) {
            const std::int64_t wOut = static_cast<std::int64_t>(fade - i);
            const std::int64_t wIn = static_cast<std::int64_t>(i) + 1;
            for (std::size_t c = 0; c < ch; ++c) {
                out.push_back(roundedDivide(fadeOut_[i * ch + c] * wOut + held[i * ch + c] * wIn, den));
            }
        }
        out.insert(out.end(), held + fade * ch, held + heldSamples);
    }
    // sound_ is left alone here: route and finish write it out after this call, since it follows
    // the pause.
    fadeOut_.clear();
    held_.clear();
    heldStart_ = 0;
    inPause_ = false;
    cutting_ = false;
    runFrames_ = 0;
}

}  // namespace detail
}  // namespace pelora
