#pragma once
// The speed-change cycle as a resumable state machine. The block driver runs
// it to the end in one go; a stream runs it whenever input arrives. Both get
// the same output because every read takes min(asked, available) samples once
// the input has ended, exactly as a read at the end of a block does.

#include <cstdint>
#include <memory>
#include <optional>

#include "amdf_search.hpp"
#include "pelora/engine.hpp"

namespace PeloraDotNet::native::detail {

// Pitch search range derived from the sample rate: periods of 1/250 s to 1/60 s.
struct PitchRange {
    std::int32_t pitmin;
    std::int32_t pitmax;
    std::int32_t frameLength;  // 2 * pitmax: the estimator reads exactly this many
};

inline constexpr std::uint32_t kHighestPitchHz = 250;
inline constexpr std::uint32_t kLowestPitchHz = 60;

// No range below 250 samples per second: a shortest period of 0 would never
// advance through the input.
std::optional<PitchRange> pitchRangeFor(std::uint32_t sampleRate);

struct RateSetting {
    double stretch;        // 1 / fRate: the factor by which the length changes
    double segmentFactor;  // pass-through length per period
    bool speedUp;          // stretch < 1
};

// The rate rules of the driver: refuses 1.0, negative, +-0, NaN and infinite
// stretches, and rates so near 1 that pitmax * segmentFactor, plus the carry
// and a period, would leave int32.
std::optional<RateSetting> rateSettingFor(double fRate, const PitchRange& range);

// The pass-through length for one cycle: exact truncated toward zero, moved by
// one sample when the running carry reaches half a sample either way.
std::int32_t nextPassThrough(double exact, double& carry);

enum class Progress { NeedInput, Finished, Failed };

class CycleEngine {
public:
    // Throws std::bad_alloc when the frame cannot be had.
    CycleEngine(const PitchRange& range, const RateSetting& rate);

    // Takes effect from the next cycle.
    void setRate(const RateSetting& rate) { rate_ = rate; }

    // Runs cycles while the source can serve them. A Source has
    //   std::int64_t available() const;              samples it can deliver now
    //   std::int32_t read(std::int32_t* to, std::int32_t n);  delivers min(n, available)
    // and a Sink has
    //   bool write(const std::int32_t* from, std::int32_t n); false aborts the run.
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
    static constexpr std::int64_t kSlideFrames = 7;
    static constexpr std::int64_t kMaxSlideSamples = 1 << 15;
    std::int32_t* frame() { return window_.get() + start_; }
    void dropFront(std::int32_t n);

    PitchRange range_;
    RateSetting rate_;
    std::int64_t capacity_;                    // frame length plus the room to slide
    std::unique_ptr<std::int32_t[]> window_;
    std::int32_t start_ = 0;                   // where the frame begins in it
    Stage stage_ = Stage::FirstFill;
    double carry_ = 0.0;       // sum of (used - exact) pass-through lengths, within +-0.5
    std::int32_t period_ = 0;  // the current cycle's period
    std::int32_t remainder_ = 0;
    std::int32_t shortfall_ = 0;  // delivered - asked at the read that ended the input
};

template <class Source, class Sink>
Progress CycleEngine::advance(Source& source, Sink& sink, bool inputEnded) {
    const std::int32_t frameLength = range_.frameLength;

    // One read step: false when the stream must wait for more input. Any
    // delivery short of the request ends the cycles and goes to the flush.
    auto take = [&](std::int32_t* to, std::int32_t asked, Stage next) {
        if (!inputEnded && source.available() < asked) return false;
        std::int32_t delivered = asked == 0 ? 0 : source.read(to, asked);
        if (delivered < 0) delivered = 0;  // an error delivers nothing; never a count
        if (delivered != asked) {
            shortfall_ = delivered - asked;
            stage_ = Stage::Flush;
        } else {
            stage_ = next;
        }
        return true;
    };

    for (;;) {
        switch (stage_) {
            case Stage::FirstFill:
                if (!take(frame(), frameLength, Stage::CycleTop)) return Progress::NeedInput;
                break;

            case Stage::CycleTop: {
                std::int32_t* const frame = this->frame();
                // Speech changes pitch slowly: the last period is a close first guess.
                const std::int32_t p = amdfSearch(range_.pitmin, range_.pitmax, range_.pitmax, frame, period_);
                period_ = p;
                remainder_ = nextPassThrough(p * rate_.segmentFactor, carry_);
                if (rate_.speedUp) {
                    // Remove the first period: its content lives on in the crossfade.
                    ola(p, frame, frame + p);
                    dropFront(p);
                    stage_ = Stage::SpeedUpRefill;
                } else {
                    // Repeat a period: write it, then fade the second period into the first.
                    if (!sink.write(frame, p)) return Progress::Failed;
                    ola(p, frame + p, frame);
                    stage_ = Stage::PassThrough;
                }
                break;
            }

            case Stage::SpeedUpRefill:
                if (!take(frame() + frameLength - period_, period_, Stage::PassThrough)) {
                    return Progress::NeedInput;
                }
                break;

            case Stage::PassThrough:
                if (remainder_ >= frameLength) {
                    if (!sink.write(frame(), frameLength)) return Progress::Failed;
                    stage_ = Stage::WholeFrameRead;
                } else {
                    if (!sink.write(frame(), remainder_)) return Progress::Failed;
                    dropFront(remainder_);
                    stage_ = Stage::TailRead;
                }
                break;

            case Stage::WholeFrameRead:
                if (!take(frame(), frameLength, Stage::PassThrough)) return Progress::NeedInput;
                if (stage_ == Stage::PassThrough) remainder_ -= frameLength;
                break;

            case Stage::TailRead:
                if (!take(frame() + frameLength - remainder_, remainder_, Stage::CycleTop)) {
                    return Progress::NeedInput;
                }
                break;

            case Stage::Flush: {
                const std::int32_t unwritten = frameLength + shortfall_;
                if (unwritten > 0 && !sink.write(frame(), unwritten)) return Progress::Failed;
                stage_ = Stage::Done;
                break;
            }

            case Stage::Done:
                return Progress::Finished;
        }
    }
}

}  // namespace PeloraDotNet::native::detail
