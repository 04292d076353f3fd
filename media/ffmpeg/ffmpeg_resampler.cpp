/*
 * Changes the sample rate of interleaved int32 audio by way of doubles: convert() widens the
 * samples, and run() passes them through libswresample, then rounds and clamps what comes out. The
 * resampler holds back samples its filter still needs, so the frames a call returns need not match
 * the ones it was given, and finish() has to follow the last convert() to draw out the rest. The
 * count of clamped samples adds up across calls.
 */
#include "ffmpeg/ffmpeg_resampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <string>

#include "ffmpeg/ffmpeg_handles.hpp"
#include "core/errors.hpp"

namespace pelora::media {

struct RateConverter::State {
    av::Resampler swr;
    int channels = 1;
    int fromRate = 0;
    int toRate = 0;
    double lowest = 0;
    double highest = 0;
    std::int64_t clamped = 0;
    std::vector<double> in;
    std::vector<double> out;

    void run(const double* input, int frames, std::vector<std::int32_t>& result) {
        // An upper bound that includes what the resampler still holds, so one call can take out
        // everything that is ready.
        const int room = swr_get_out_samples(swr.get(), frames);
        if (room < 0) throw MediaError("cannot resample: " + av::errorText(room));
        // The extra value keeps data() non-null when room is 0.
        out.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels) + 1);
        auto* to = reinterpret_cast<std::uint8_t*>(out.data());
        const auto* from = reinterpret_cast<const std::uint8_t*>(input);
        // A null input with 0 frames tells libswresample that the audio has ended and makes it
        // flush.
        const int got = swr_convert(swr.get(), &to, room, input ? &from : nullptr, frames);
        if (got < 0) throw MediaError("cannot resample: " + av::errorText(got));
        const std::size_t values = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels);
        result.resize(values);
        for (std::size_t i = 0; i < values; ++i) {
            // Rounded before the range check: with 16-bit limits, 32767.4 becomes 32767 and is not
            // counted, while 32767.6 becomes 32768, is counted and is stored as 32767.
            double v = std::nearbyint(out[i]);
            if (v < lowest || v > highest) {
                ++clamped;
                v = v < lowest ? lowest : highest;
            }
            result[i] = static_cast<std::int32_t>(v);
        }
    }
};

RateConverter::RateConverter(int channels, int fromRate, int toRate, std::int64_t lowest, std::int64_t highest)
    : s_(std::make_unique<State>()) {
    av::prepareLibraries();
    s_->channels = channels;
    s_->fromRate = fromRate;
    s_->toRate = toRate;
    s_->lowest = static_cast<double>(lowest);
    s_->highest = static_cast<double>(highest);
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_DBL, toRate, &layout, AV_SAMPLE_FMT_DBL, fromRate, 0,
                                 nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || !raw) throw MediaError("cannot resample: " + av::errorText(rc));
    // Owned from here on, so the throw below frees it.
    s_->swr.reset(raw);
    // libsoxr where libswresample was built with it, its own filter otherwise.
    av_opt_set_int(raw, "resampler", SWR_ENGINE_SOXR, 0);
    av_opt_set(raw, "precision", "28", 0);
    rc = swr_init(raw);
    if (rc < 0) {
        av_opt_set_int(raw, "resampler", SWR_ENGINE_SWR, 0);
        rc = swr_init(raw);
    }
    if (rc < 0) {
        throw MediaError("cannot resample " + std::to_string(fromRate) + " Hz to " + std::to_string(toRate) +
                       " Hz: " + av::errorText(rc));
    }
}

RateConverter::~RateConverter() = default;

void RateConverter::convert(const std::int32_t* in, std::size_t n, std::vector<std::int32_t>& out) {
    const std::size_t values = n * static_cast<std::size_t>(s_->channels);
    s_->in.resize(values);
    for (std::size_t i = 0; i < values; ++i) s_->in[i] = in[i];
    // libswresample counts frames in int, so n has to fit one.
    s_->run(s_->in.data(), static_cast<int>(n), out);
}

void RateConverter::finish(std::vector<std::int32_t>& out) { s_->run(nullptr, 0, out); }

std::int64_t RateConverter::clampedSamples() const { return s_->clamped; }

}  // namespace pelora::media
