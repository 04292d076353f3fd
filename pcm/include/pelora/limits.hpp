#pragma once
// The limits of the library and the one check of each, for front ends to
// take instead of repeating them.
//
//   pelora::checkFormat(rate, bytesPerSample, channels);   // throws, saying which limit was missed
//   if (!pelora::isSampleRate(rate)) ...;                  // the same rule, without the words
//   float loud = samples[i] / pelora::kFloatScale;         // int32 at float scale -> float

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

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

// The rules, one predicate each, for a value of any integer type: a count
// from a wider or signed field is judged as given, never narrowed first.
template <std::integral T>
constexpr bool isSampleWidth(T bytesPerSample) {
    return std::cmp_greater_equal(bytesPerSample, 1) && std::cmp_less_equal(bytesPerSample, kMaxBytesPerSample);
}
template <std::integral T>
constexpr bool isSampleRate(T sampleRate) {
    return std::cmp_greater_equal(sampleRate, kMinSampleRate) && std::cmp_less_equal(sampleRate, kMaxSampleRate);
}
template <std::integral T>
constexpr bool isChannelCount(T channels) {
    return std::cmp_greater_equal(channels, 1) && std::cmp_less_equal(channels, kMaxChannels);
}

namespace detail {
// Throw pelora::Refused (a std::invalid_argument) in the words every part of
// the library and its front ends use; `given` is the value as written.
[[noreturn]] PELORA_API void refuseSampleRate(const std::string& given);
[[noreturn]] PELORA_API void refuseSampleWidth(const std::string& given);
[[noreturn]] PELORA_API void refuseChannels(const std::string& given);
}  // namespace detail

// Each throws pelora::Refused (a std::invalid_argument) saying which limit
// was missed, as in "3 channels are refused: it must be 1 to 8".
template <std::integral T>
void checkSampleRate(T sampleRate) {
    if (!isSampleRate(sampleRate)) detail::refuseSampleRate(std::to_string(sampleRate));
}
template <std::integral T>
void checkSampleWidth(T bytesPerSample) {
    if (!isSampleWidth(bytesPerSample)) detail::refuseSampleWidth(std::to_string(bytesPerSample));
}
template <std::integral T>
void checkChannels(T channels) {
    if (!isChannelCount(channels)) detail::refuseChannels(std::to_string(channels));
}
// All three, in that order.
template <std::integral R, std::integral W, std::integral C>
void checkFormat(R sampleRate, W bytesPerSample, C channels) {
    checkSampleRate(sampleRate);
    checkSampleWidth(bytesPerSample);
    checkChannels(channels);
}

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
