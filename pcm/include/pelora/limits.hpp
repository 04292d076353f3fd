#pragma once
// The limits of the library and the one check of each, for front ends to
// take instead of repeating them.
//
//   pelora::checkFormat(rate, bytesPerSample, channels);   // throws, saying which limit was missed
//   if (!pelora::isSampleRate(rate)) ...;                  // the same rule, without the message
//   float loud = samples[i] / pelora::kFloatScale;         // int32 at float scale -> float

#include <cstdint>

#include "pelora/export.hpp"

namespace pelora {

// Widest PCM sample read or written: 4 bytes (32-bit).
inline constexpr std::uint16_t kMaxBytesPerSample = 4;

// Lowest sample rate converted: below it the shortest pitch period searched
// (1/250 s) would be less than one sample.
inline constexpr std::uint32_t kMinSampleRate = 250;

// Highest sample rate a stream, its stages or the tool take: the pitch search
// and its buffers grow with the rate, so a wild rate would ask for gigabytes.
// 768,000 is the highest rate recordings are made at.
inline constexpr std::uint32_t kMaxSampleRate = 768000;

// Most channels a stream carries.
inline constexpr std::uint16_t kMaxChannels = 8;

// The sample value of 0 dBFS for PCM of `bytesPerSample` bytes (1 to
// kMaxBytesPerSample) as the library holds it: 2^(8 * bytes - 1), 1-byte data
// at 16-bit scale.
inline constexpr double fullScaleOf(std::uint16_t bytesPerSample) {
    const int bytes = bytesPerSample < 2 ? 2 : bytesPerSample > kMaxBytesPerSample ? kMaxBytesPerSample : bytesPerSample;
    return static_cast<double>(std::uint64_t{1} << (8 * bytes - 1));
}

// Float samples are carried as int32 at this scale (2^23): +-1.0 <-> +-2^23,
// which keeps a float's 24-bit precision and lets peaks up to +-256 pass
// unclipped.
inline constexpr double kFloatScale = 8388608.0;

// The rules, one predicate each. Values wider than the parameter types
// (a rate or channel count from a 64-bit field) are checked by the caller
// before narrowing, or with the 64-bit overloads.
inline constexpr bool isSampleWidth(std::uint64_t bytesPerSample) {
    return bytesPerSample >= 1 && bytesPerSample <= kMaxBytesPerSample;
}
inline constexpr bool isSampleRate(std::uint64_t sampleRate) {
    return sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate;
}
inline constexpr bool isChannelCount(std::uint64_t channels) { return channels >= 1 && channels <= kMaxChannels; }

// Each throws std::invalid_argument saying which limit was missed, in the
// words every part of the library and its front ends use. The 64-bit
// parameters let a front end pass what it was given without narrowing it
// first (so that 2^32 channels are not reported as 0).
PELORA_API void checkSampleRate(std::uint64_t sampleRate);
PELORA_API void checkSampleWidth(std::uint64_t bytesPerSample);
PELORA_API void checkChannels(std::uint64_t channels);
// All three, in that order.
PELORA_API void checkFormat(std::uint64_t sampleRate, std::uint64_t bytesPerSample, std::uint64_t channels);

}  // namespace pelora

// The names of release 0.2.
namespace PeloraDotNet {
[[deprecated("use pelora::kMaxBytesPerSample")]] inline constexpr std::uint16_t kMaxBytesPerSample = pelora::kMaxBytesPerSample;
[[deprecated("use pelora::kMinSampleRate")]] inline constexpr std::uint32_t kMinSampleRate = pelora::kMinSampleRate;
[[deprecated("use pelora::kMaxSampleRate")]] inline constexpr std::uint32_t kMaxSampleRate = pelora::kMaxSampleRate;
[[deprecated("use pelora::kMaxChannels")]] inline constexpr std::uint16_t kMaxChannels = pelora::kMaxChannels;
[[deprecated("use pelora::kFloatScale")]] inline constexpr double kFloatScale = pelora::kFloatScale;
[[deprecated("use pelora::fullScaleOf")]] inline constexpr double fullScaleOf(std::uint16_t bytesPerSample) {
    return pelora::fullScaleOf(bytesPerSample);
}
}  // namespace PeloraDotNet
