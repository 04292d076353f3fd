#pragma once
// Shortens long pauses in interleaved int32 frames (see pelora/listening.hpp
// for what is kept). Integer and plain IEEE double arithmetic in a fixed order
// only, no library maths on the data path: the same input gives the same
// output on every platform and for every way of cutting it into writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "pelora/listening.hpp"

namespace pelora::detail {

// A shortened pause, for a time map: `length` input frames were removed at
// output frame `at`, the middle of the crossfade that joins what is kept.
struct PauseCut {
    std::int64_t at;
    std::int64_t length;
};

class PauseShortener {
public:
    // Throws std::invalid_argument for a refused trim (checkPauseTrim), rate
    // (checkSampleRate) or channel count (checkChannels). The trim's
    // maxPause is heard at `ratio` (see inputPauseSeconds).
    PauseShortener(std::uint32_t sampleRate, std::uint16_t channels, const PauseTrim& trim, double ratio = 1.0);

    // The speed the output is heard at, from the next pause on.
    void setRatio(double ratio);

    // Appends to `out` the frames that are final. Throws std::invalid_argument
    // unless `samples` holds whole frames.
    void write(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out);
    // Ends the input: a pause running to the end is shortened like any other.
    void finish(std::vector<std::int32_t>& out);
    // Forgets all input and the learnt levels.
    void reset();

    std::int64_t framesCut() const { return framesCut_; }
    // Each pause cut from now on is appended to `cuts` (nullptr: none), before
    // any of its output is given out.
    void recordCuts(std::deque<PauseCut>* cuts) { cuts_ = cuts; }
    // Frames written but not yet given out: at most a block plus a pause's
    // kept part.
    std::size_t framesHeld() const;

    // The block level unit: 1/64 of an octave of power (about 0.047 dB).
    static std::int32_t levelOf(double meanSquare);
    static std::int32_t dbToSteps(double db);

private:
    void endBlock(std::vector<std::int32_t>& out);
    bool classifyQuiet(std::int32_t level);
    void route(const std::int32_t* frames, std::size_t n, bool quiet, std::vector<std::int32_t>& out);
    void addToPause(const std::int32_t* frames, std::size_t n, std::vector<std::int32_t>& out);
    void closePause(std::vector<std::int32_t>& out);

    // Sizes in frames.
    std::uint16_t channels_;
    std::size_t blockFrames_;
    std::size_t fadeFrames_;
    std::size_t headFrames_;  // kept from a pause's start, the fade-out included
    std::size_t tailFrames_;  // kept before its end, the fade-in included
    std::size_t nextHead_ = 0;  // the two for the next pause
    std::size_t nextTail_ = 0;
    int threshold_;
    std::uint32_t rate_;
    double maxPause_;  // heard seconds

    // The block being gathered.
    std::vector<std::int32_t> block_;
    double blockEnergy_ = 0.0;
    static constexpr std::size_t kSmoothBlocks = 3;
    std::array<double, kSmoothBlocks - 1> recentEnergy_{};  // the blocks before, latest first
    std::array<std::size_t, kSmoothBlocks - 1> recentFrames_{};

    // Levels, in steps.
    bool started_ = false;
    std::int64_t speech256_ = 0;  // speech level x 256
    std::vector<std::int32_t> floorMinima_;  // minima of the last whole sub-windows
    std::size_t floorNext_ = 0;
    std::size_t floorCount_ = 0;
    std::int32_t floorCurrent_ = 0;
    std::size_t floorBlocks_ = 0;  // blocks in the current sub-window

    // The pause being shortened.
    bool inPause_ = false;
    std::size_t runFrames_ = 0;
    std::vector<std::int32_t> fadeOut_;
    std::vector<std::int32_t> held_;  // the latest frames of the pause, from heldStart_
    std::size_t heldStart_ = 0;       // in samples
    bool cutting_ = false;
    static constexpr std::size_t kMinSoundBlocks = 3;
    std::vector<std::int32_t> sound_;  // loud blocks in a pause, until they are enough to end it
    std::size_t soundBlocks_ = 0;
    std::int64_t framesCut_ = 0;
    std::int64_t cutAtPauseStart_ = 0;
    // Frames given out before the current call's `out`, whose size adds the rest.
    std::int64_t framesOutBefore_ = 0;
    std::int64_t framesOut_ = 0;
    std::deque<PauseCut>* cuts_ = nullptr;
};

}  // namespace pelora::detail
