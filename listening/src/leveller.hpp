#pragma once
// The stream's slow gain toward a loudness target (see pelora/listening.hpp
// for its time constants and limits). Works in 10 ms hops counted from the
// start, so its output does not depend on how the input is cut into writes;
// holds one hop back to lower the gain before a peak arrives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelora/listening.hpp"

namespace pelora::detail {

class Leveller {
public:
    // fullScale: the sample value of 0 dBFS. Throws std::invalid_argument for
    // a refused target (checkLoudnessTarget), rate or channel count;
    // std::logic_error in a build without libebur128.
    Leveller(std::uint32_t sampleRate, std::uint16_t channels, double fullScale, const Levelling& levelling);
    ~Leveller();
    Leveller(Leveller&&) noexcept;
    Leveller& operator=(Leveller&&) noexcept;

    // Appends the frames that are final to `out`; `samples` holds whole frames.
    void write(std::span<const std::int32_t> samples, std::vector<std::int32_t>& out);
    void finish(std::vector<std::int32_t>& out);
    void reset();

    double gainDb() const;           // the gain now, smoothed
    std::size_t framesHeld() const;  // at most two hops

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelora::detail
