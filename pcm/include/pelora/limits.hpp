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

// Most channels a stream carries.
inline constexpr std::uint16_t kMaxChannels = 8;

// Float samples are carried as int32 at this scale (2^23): +-1.0 <-> +-2^23,
// which keeps a float's 24-bit precision and lets peaks up to +-256 pass
// unclipped.
inline constexpr double kFloatScale = 8388608.0;

}  // namespace PeloraDotNet
