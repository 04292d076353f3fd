#pragma once
// The limits of the library, for front ends to take instead of repeating them.
//
//   if (rate < PeloraDotNet::kMinSampleRate) refuse("rate too low");
//   float loud = samples[i] / PeloraDotNet::kFloatScale;   // int32 at float scale -> float

#include <cstdint>

namespace PeloraDotNet {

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

}  // namespace PeloraDotNet
