#pragma once
// Time-scale engine: pitch-period estimators, the crossfade and the driver that
// changes the speed of a one-channel PCM block while keeping its pitch.
//
//   WAVEFORMATEX fmt{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
//   WAVEHDR hdr{}; hdr.lpData = block; hdr.dwBufferLength = inputBytes;
//   // block must have room for *blockRoom(2.0, inputBytes) bytes
//   if (ChangeWaveSpeed(&fmt, &hdr, 2.0) == 1) { /* hdr.dwBufferLength = result bytes */ }

#include <cstdint>
#include <optional>

#include "pelora/export.hpp"
#include "pelora/pcm.hpp"

namespace PeloraDotNet::native {

// Lag in [pitmin, max(pitmin, pitmax)] with the lowest sum of
// |is[k + j] - is[j]| over j < length; the smallest lag wins a tie. Sums are
// held in 64 bits, so samples of any width score correctly. Reads is[0] up to
// is[max(pitmin, pitmax) + length - 1]; nothing when length <= 0. The caller
// keeps 1 <= pitmin and enough samples; nothing is checked.
PELORA_API std::int32_t amdfpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                  const std::int32_t* is);

// Lag in [pitmin, pitmax] with the highest cross-correlation divided by the
// square root of the lagged segment's energy (double precision); the largest
// lag wins a tie, a score below 0 or NaN never wins, and pitmin is returned
// when nothing scores 0 or more (or pitmin > pitmax).
PELORA_API std::int32_t covpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                 const std::int32_t* is);

// The room a block of `bytes` input bytes needs for the block call at `ratio`:
// (ceil(1 / ratio) + 1) * bytes, formed exactly. UINT64_MAX, a size no block
// has, when the factor ceil(1 / ratio) + 1 does not fit in 32 bits or the
// product overflows. Nothing for ratios where the factor has no value (+-0,
// NaN, -1 <= ratio < 0); ratios below -1 and infinite ones give a factor of 1.
PELORA_API std::optional<std::uint64_t> blockRoom(double ratio, std::uint64_t bytes);

// Linear crossfade of tp samples: is2[i] = trunc(is1[i] * (1 - w) + is2[i] * w)
// with w = i * (1.0 / tp). is1 fades out, is2 fades in and is overwritten.
// The runs must not overlap; tp <= 0 changes nothing.
PELORA_API void ola(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

// Rewrites the block at pWaveHdr->lpData to play fRate times as fast with its
// pitch unchanged. Input: the first dwBufferLength bytes (whole frames only; a
// trailing partial frame is dropped), mono PCM of 1 to 4 bytes a sample at
// kMinSampleRate (250) samples per second or more. The block must have room for
// blockRoom(fRate, dwBufferLength) bytes.
// Returns 1 when the conversion is complete: the result is at lpData and its
// byte count in dwBufferLength. Returns 0 for a refused rate or format, or a
// failure (no memory, any exception); the header and the block are unchanged.
// Refused rates: 1.0, negative, +-0, NaN, rates whose room has no 32-bit size
// (ceil(1 / fRate) + 1 beyond 32 bits, or the room beyond 4 GiB), and rates
// so close to 1 that a pass-through length would leave the int32 range.
PELORA_API std::int32_t ChangeWaveSpeed(const WAVEFORMATEX* pWaveFmt, WAVEHDR* pWaveHdr,
                                        double fRate);

}  // namespace PeloraDotNet::native
