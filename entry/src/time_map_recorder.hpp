#pragma once
// Builds a stream's time map as it converts: the engine's splices give points
// from the engine's input (after the pause stage) to the output, and the
// pause stage's cuts carry them back to the input as written.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "pause_shortener.hpp"
#include "pelora/time_map.hpp"

namespace pelora::detail {

// Points in order, each step between two merged with the one before when it
// runs at the same slope (1, 0 or vertical), so a long pass-through is one
// segment. The last point is held back until the next shows it is a corner.
class TimeMapPoints {
public:
    TimeMapPoints() { ready_.push_back({0, 0}); }

    void add(TimePoint p) {
        if (pending_ && p == *pending_) return;
        if (!pending_) {
            if (p == last_) return;
            pending_ = p;
            return;
        }
        const Slope before = slopeOf(last_, *pending_);
        if (before != Slope::Other && before == slopeOf(*pending_, p)) {
            pending_ = p;
            return;
        }
        ready_.push_back(*pending_);
        last_ = *pending_;
        pending_ = p;
    }
    // The last point is final.
    void close() {
        if (!pending_) return;
        ready_.push_back(*pending_);
        last_ = *pending_;
        pending_.reset();
    }
    std::vector<TimePoint> take() {
        std::vector<TimePoint> out;
        out.swap(ready_);
        return out;
    }
    std::size_t ready() const { return ready_.size(); }

private:
    enum class Slope { One, Flat, Vertical, Other };
    static Slope slopeOf(const TimePoint& a, const TimePoint& b) {
        const std::int64_t dx = b.input - a.input;
        const std::int64_t dy = b.output - a.output;
        if (dx == 0) return Slope::Vertical;
        if (dy == 0) return Slope::Flat;
        return dx == dy ? Slope::One : Slope::Other;
    }

    std::vector<TimePoint> ready_;
    TimePoint last_{0, 0};  // the last point put in ready_, taken or not
    std::optional<TimePoint> pending_;
};

class TimeMapRecorder {
public:
    // The pause stage appends its cuts here.
    std::deque<PauseCut>& cuts() { return cuts_; }

    // Frames the engine has taken and written.
    std::int64_t engineIn = 0;
    std::int64_t engineOut = 0;

    // At the top of a splicing cycle, with a whole frame of `frameLength`
    // frames of input in the engine. A speed-up removes the frame's first
    // period; a slow-down writes the first period, then again (crossfaded
    // back into itself) the first min(period, passThrough) frames.
    void splice(std::int32_t frameLength, std::int32_t period, std::int32_t passThrough, bool speedUp) {
        const std::int64_t at = engineIn - frameLength;
        if (speedUp) {
            addEngine({at, engineOut});
            addEngine({at + period, engineOut});
        } else {
            const std::int64_t first = std::min(period, passThrough);
            addEngine({at + first, engineOut + first});
            addEngine({at + first, engineOut + period + first});
        }
    }

    // The end of the input: every frame taken and written.
    void finish() {
        addEngine({engineIn, engineOut});
        while (!cuts_.empty()) applyCut(last_.output);  // a cut at the very end
        points_.close();
    }

    std::vector<TimePoint> take() { return points_.take(); }

private:
    // A point of the engine's map, whose input is after the pause stage.
    void addEngine(TimePoint e) {
        while (!cuts_.empty() && cuts_.front().at < e.input) {
            const std::int64_t at = cuts_.front().at;
            const std::int64_t dx = e.input - last_.input;
            const std::int64_t dy = e.output - last_.output;
            std::int64_t output = last_.output;
            if (dy == dx) {
                output += at - last_.input;
            } else if (dy != 0) {
                output += static_cast<std::int64_t>(static_cast<double>(at - last_.input) * static_cast<double>(dy) /
                                                    static_cast<double>(dx));
            }
            applyCut(output);
        }
        points_.add({e.input + removed_, e.output});
        last_ = e;
    }
    // The front cut at output frame `output`: its removed input maps there.
    void applyCut(std::int64_t output) {
        const PauseCut cut = cuts_.front();
        cuts_.pop_front();
        points_.add({cut.at + removed_, output});
        removed_ += cut.length;
        points_.add({cut.at + removed_, output});
    }

    std::deque<PauseCut> cuts_;
    std::int64_t removed_ = 0;  // input frames the pause stage removed before the engine's position
    TimePoint last_{0, 0};      // the engine's last point
    TimeMapPoints points_;
};

}  // namespace pelora::detail
