#pragma once
// The speed-change cycle as a resumable state machine. The block driver runs
// it to the end in one go; a stream runs it whenever input arrives. Both get
// the same output because every read takes min(asked, available) frames once
// the input has ended, exactly as a read at the end of a block does.
//
// Several channels are changed together: the period is searched once per
// cycle on one analysis signal, the floor of the channels' mean,
//   analysis[i] = floor((channel 0[i] + ... + channel N-1[i]) / N)
// (the sum in 64 bits), and every splice, crossfade and pass-through is
// applied to all channels at the same positions. One channel is its own
// analysis signal, so mono is exactly the one-channel cycle.

#include <cstdint>
#include <memory>

#include "amdf_search.hpp"
#include "pelora/engine.hpp"
#include "pelora/limits.hpp"

namespace PeloraDotNet::native::detail {

// Pitch search range derived from the sample rate: periods of 1/250 s to 1/60 s.
struct PitchRange {
    std::int32_t pitmin;
    std::int32_t pitmax;
    std::int32_t frameLength;  // 2 * pitmax: the estimator reads exactly this many
};

inline constexpr std::uint32_t kHighestPitchHz = 250;
inline constexpr std::uint32_t kLowestPitchHz = 60;
// The lowest rate is the one whose shortest period is one sample.
static_assert(pelora::kMinSampleRate == kHighestPitchHz);

// A pass-through length is an int32: a rate whose longest pass-through, with
// the carry's correction and a period added, would pass it is too near 1.
inline constexpr double kPassThroughLimit = 2147483647.0;

// Nothing below kMinSampleRate: a shortest period of 0 would never advance
// through the input.
std::optional<PitchRange> pitchRangeFor(std::uint32_t sampleRate);

struct RateSetting {
    double stretch;        // 1 / fRate: the factor by which the length changes
    double segmentFactor;  // pass-through length per period
    bool speedUp;          // stretch < 1
    bool unity = false;    // no splices: every sample passes through

    // Passes audio through unchanged; only a stream runs it.
    static RateSetting passThrough() { return RateSetting{1.0, 0.0, false, true}; }
};

enum class RateRefusal {
    None,
    NoChange,           // stretch exactly 1
    NotPositiveFinite,  // negative, +-0, NaN, +-infinity
    TooSmall,           // ceil(1 / fRate) + 1 beyond 32 bits: no block has room for the output
    TooCloseToOne,      // a pass-through length would pass kPassThroughLimit
};

struct RateCheck {
    RateRefusal refusal;
    RateSetting setting;  // meaningful when refusal is None
};

// The rate rules of the driver.
RateCheck rateSettingFor(double fRate, const PitchRange& range);

// The pass-through length for one cycle: exact truncated toward zero, moved by
// one sample when the running carry reaches half a sample either way.
std::int32_t nextPassThrough(double exact, double& carry);

// NeedInput: waiting for more input. OutputFull: the sink asked to stop; call
// again once it has room. Failed: the sink refused a write.
enum class Progress { NeedInput, OutputFull, Finished, Failed };

struct SampleRun {
    const std::int32_t* samples;  // interleaved
    std::int32_t frames;
};

class CycleEngine {
public:
    // Channels 1 to kMaxChannels (not checked). Throws std::bad_alloc when the
    // frame cannot be had.
    CycleEngine(const PitchRange& range, const RateSetting& rate, std::uint16_t channels = 1);

    // Takes effect from the next cycle.
    void setRate(const RateSetting& rate) { rate_ = rate; }

    // Back to the state before the first input; the rate stays.
    void reset();

    // Runs cycles while the source can serve them. Counts are in frames (one
    // sample of every channel), samples interleaved. A Source has
    //   std::int64_t available() const;              frames it can deliver now
    //   std::int32_t read(std::int32_t* to, std::int32_t n);  delivers min(n, available)
    // and a Sink has
    //   bool write(const std::int32_t* from, std::int32_t n); false aborts the run
    // and may have
    //   bool full() const;   true pauses the run (OutputFull) before its next step.
    //   void splice(std::int32_t period, std::int32_t passThrough, bool speedUp);
    //        told at the top of each splicing cycle, before its first write,
    //        while the frame holds a whole frame of input (for the time map).
    // With several channels a Source may offer its samples in place and a
    // Sink its room, which saves a copy each way:
    //   SampleRun take(std::int32_t n);        delivers min(n, available) frames
    //   std::int32_t* extend(std::int32_t n);  room for n frames, counted as written
    // With inputEnded false a read is only made once the source holds all it asks
    // for, so the result does not depend on how the input was cut into chunks.
    template <class Source, class Sink>
    Progress advance(Source& source, Sink& sink, bool inputEnded);

private:
    enum class Stage { FirstFill, CycleTop, SpeedUpRefill, PassThrough, WholeFrameRead, TailRead,
                       Flush, Done };

    // The frame is a window sliding along a longer buffer: dropping samples
    // from its front moves the window, and only when it reaches the end is
    // the frame moved back to the start (once in many cycles, not every one).
    // The room to slide is capped so that huge frames do not double in size.
    // Each channel has such a buffer, and so has the analysis signal when
    // there are several channels.
    static constexpr std::int64_t kSlideFrames = 7;
    static constexpr std::int64_t kMaxSlideSamples = 1 << 15;
    std::int32_t* plane(std::uint16_t c) { return window_.get() + c * capacity_ + start_; }
    std::int32_t* frame() { return plane(0); }
    std::int32_t* analysis() { return plane(analysisPlane_); }
    void dropFront(std::int32_t n);
    // Several channels: interleaved <-> planes at frame position `at`.
    void spread(const std::int32_t* from, std::int32_t at, std::int32_t n);
    void gather(std::int32_t at, std::int32_t n, std::int32_t* to);
    void fillAnalysis(std::int32_t at, std::int32_t n);
    // ola on every channel, the runs given as frame positions.
    void crossfade(std::int32_t tp, std::int32_t fadeOut, std::int32_t fadeIn);

    PitchRange range_;
    RateSetting rate_;
    std::uint16_t channels_;
    std::uint16_t analysisPlane_;              // 0 for one channel
    std::int64_t capacity_;                    // frame length plus the room to slide
    std::unique_ptr<std::int32_t[]> window_;
    std::unique_ptr<std::int32_t[]> interleaved_;  // several channels: one frame of I/O
    std::int32_t start_ = 0;                   // where the frame begins in each buffer
    Stage stage_ = Stage::FirstFill;
    double carry_ = 0.0;       // sum of (used - exact) pass-through lengths, within +-0.5
    std::int32_t period_ = 0;  // the current cycle's period
    std::int32_t remainder_ = 0;
    std::int32_t shortfall_ = 0;  // delivered - asked at the read that ended the input
};

template <class Source, class Sink>
Progress CycleEngine::advance(Source& source, Sink& sink, bool inputEnded) {
    const std::int32_t frameLength = range_.frameLength;

    // One read step into the frame at `at`: false when the stream must wait
    // for more input. Any delivery short of the request ends the cycles and
    // goes to the flush.
    auto take = [&](std::int32_t at, std::int32_t asked, Stage next) {
        if (!inputEnded && source.available() < asked) return false;
        std::int32_t delivered = 0;
        if (asked != 0) {
            if (channels_ == 1) {
                delivered = source.read(frame() + at, asked);
            } else if constexpr (requires { source.take(asked); }) {
                const SampleRun run = source.take(asked);
                delivered = run.frames;
                if (delivered > 0) spread(run.samples, at, delivered);
            } else {
                delivered = source.read(interleaved_.get(), asked);
                if (delivered > 0) spread(interleaved_.get(), at, delivered);
            }
        }
        if (delivered < 0) delivered = 0;  // an error delivers nothing; never a count
        if (delivered != asked) {
            shortfall_ = delivered - asked;
            stage_ = Stage::Flush;
        } else {
            stage_ = next;
        }
        return true;
    };
    // Writes the frame's first n frames.
    auto put = [&](std::int32_t n) {
        if (channels_ == 1 || n <= 0) return sink.write(frame(), n);
        if constexpr (requires { sink.extend(n); }) {
            gather(0, n, sink.extend(n));
            return true;
        } else {
            gather(0, n, interleaved_.get());
            return sink.write(interleaved_.get(), n);
        }
    };

    for (;;) {
        if constexpr (requires { sink.full(); }) {
            if (stage_ != Stage::Done && sink.full()) return Progress::OutputFull;
        }
        switch (stage_) {
            case Stage::FirstFill:
                if (!take(0, frameLength, Stage::CycleTop)) return Progress::NeedInput;
                break;

            case Stage::CycleTop: {
                if (rate_.unity) {
                    // A frame at a time, untouched; the next cycle may splice again.
                    remainder_ = frameLength;
                    stage_ = Stage::PassThrough;
                    break;
                }
                // Speech changes pitch slowly: the last period is a close first guess.
                const std::int32_t p = amdfSearch(range_.pitmin, range_.pitmax, range_.pitmax, analysis(), period_);
                period_ = p;
                remainder_ = nextPassThrough(p * rate_.segmentFactor, carry_);
                if constexpr (requires { sink.splice(p, remainder_, rate_.speedUp); }) {
                    sink.splice(p, remainder_, rate_.speedUp);
                }
                if (rate_.speedUp) {
                    // Remove the first period: its content lives on in the crossfade.
                    crossfade(p, 0, p);
                    dropFront(p);
                    stage_ = Stage::SpeedUpRefill;
                } else {
                    // Repeat a period: write it, then fade the second period into the first.
                    if (!put(p)) return Progress::Failed;
                    crossfade(p, p, 0);
                    stage_ = Stage::PassThrough;
                }
                break;
            }

            case Stage::SpeedUpRefill:
                if (!take(frameLength - period_, period_, Stage::PassThrough)) return Progress::NeedInput;
                break;

            case Stage::PassThrough:
                if (remainder_ >= frameLength) {
                    if (!put(frameLength)) return Progress::Failed;
                    stage_ = Stage::WholeFrameRead;
                } else {
                    if (!put(remainder_)) return Progress::Failed;
                    dropFront(remainder_);
                    stage_ = Stage::TailRead;
                }
                break;

            case Stage::WholeFrameRead:
                if (!take(0, frameLength, Stage::PassThrough)) return Progress::NeedInput;
                if (stage_ == Stage::PassThrough) remainder_ -= frameLength;
                break;

            case Stage::TailRead:
                if (!take(frameLength - remainder_, remainder_, Stage::CycleTop)) return Progress::NeedInput;
                break;

            case Stage::Flush: {
                const std::int32_t unwritten = frameLength + shortfall_;
                if (unwritten > 0 && !put(unwritten)) return Progress::Failed;
                stage_ = Stage::Done;
                break;
            }

            case Stage::Done:
                return Progress::Finished;
        }
    }
}

}  // namespace PeloraDotNet::native::detail
