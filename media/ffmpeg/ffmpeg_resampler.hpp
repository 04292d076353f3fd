#pragma once
// Sample-rate conversion of the converted audio, for --rate and for output
// formats that take only some rates (Opus), with libsoxr's resampler
// through libswresample.

#include <cstdint>
#include <memory>
#include <vector>

#include "ffmpeg/ffmpeg_module.hpp"

namespace pelora::media {

class RateConverter : public SampleRateConverter {
public:
    // Interleaved int32 frames of `channels` channels, whose values lie in
    // [lowest, highest] (the range of the samples' width), from one rate to
    // another. Throws MediaError when the resampler cannot be set up.
    RateConverter(int channels, int fromRate, int toRate, std::int64_t lowest, std::int64_t highest);
    ~RateConverter() override;
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // Converts n frames, replacing `out` with the frames ready so far; after
    // the last input, finish() gives the rest. Values are rounded to nearest
    // and clamped to the range (a resampled peak can overshoot); clamped
    // samples are counted.
    void convert(const std::int32_t* in, std::size_t n, std::vector<std::int32_t>& out) override;
    void finish(std::vector<std::int32_t>& out) override;
    std::int64_t clampedSamples() const override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pelora::media
