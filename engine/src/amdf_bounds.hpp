#pragma once
// Cheap lower bounds on the magnitude-difference sums of every lag at once,
// so that the exact search scores only the lags that can still win.
//
// Each sample is split as x = lo + 2^shift * coarse + fine, with coarse in
// 0..255 and fine below 2^shift <= 256 (lo is the frame's minimum). For two
// samples a and b, by the reverse triangle inequality,
//   |a - b| >= 2^shift * |coarse_a - coarse_b| - |fine_a - fine_b|
//           >= 2^shift * |coarse_a - coarse_b| - (2^shift - 1),
// so byte distance sums over the pairs bound the exact sum from below. With
// shift 0 the fine parts are zero and the bound is the exact sum.

#include <cstdint>

#include "kernel_sets.hpp"

namespace PeloraDotNet::native::detail {

// The vector forms handle up to kBoundLanes lags at a time (AVX-512 sixteen,
// the others eight), and may write sums up to lagCount rounded up to
// kBoundLanes (the extra ones are scratch).
inline constexpr std::int32_t kBoundLanes = 16;
inline constexpr std::int32_t kBoundPairStep = 32;
// Bytes the vector forms may read past pairs + pitmin + lagCount.
inline constexpr std::int32_t kBoundReadPast = 64;

// A coarser bound first, at a quarter of the cost: sums of four samples
// quantised to a byte. For lag k, a group of four pairs gives, by the
// triangle inequality, with A and B the sums of the four samples above lo,
//   |a0 - b0| + |a1 - b1| + |a2 - b2| + |a3 - b3| >= |A - B|,
// and with g = shift + 2 (A and B lie below 2^g * 256), as for single samples,
//   |A - B| >= 2^g * |(A >> g) - (B >> g)| - (2^g - 1).
// Summed over the pairs / 4 whole groups of the reference (the pairs left
// over add at least 0), the quad distance sums bound each lag's exact sum.
// The reference's groups start at 0, 4, 8, ...; lag k's at k, k + 4, ...,
// so the quads are kept by phase: quad i goes to phase i mod 4, where the
// quads of any lag are consecutive bytes.
inline constexpr std::int32_t kQuad = 4;
inline constexpr std::int32_t kQuadShift = 2;  // log2 of kQuad

// For a frame within 16 bits split at `shift` (every sample in
// [lo, lo + (256 << shift))): writes quads[r * stride + m] =
// (sum of is[i .. i + 3] - 4 * lo) >> (shift + 2) for i = 4 * m + r, every
// r < 4 and i + 3 < samples.
void splitQuadsScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::uint8_t* quads, std::int32_t stride);

// The smallest shift that brings `spread` (max - min, below 2^32) into a byte.
std::int32_t coarseShiftFor(std::int64_t spread);

// For spreads beyond 16 bits the fine part no longer fits a byte; its top
// byte, fine >> fineShift, bounds it in turn:
//   |fine_a - fine_b| <= 2^fineShift * |top_a - top_b| + (2^fineShift - 1).
// This is the shift for that top byte (0 when the fine part fits).
inline std::int32_t fineShiftFor(std::int32_t shift) { return shift > 8 ? shift - 8 : 0; }

// Any int32 frame split into bytes: for above = is[i] - lo (read as unsigned),
// coarse[i] = above >> shift and fineTop[i] = (above mod 2^shift) >> fineShift.
void splitWideScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                     std::uint8_t* coarse, std::uint8_t* fineTop);

// The frame as 16-bit samples and split into bytes, is[i] - lo being
// coarse[i] << shift | fine[i]. Every sample must lie in [lo, lo + (256 << shift))
// and within 16 bits.
void splitFrameScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine);

// Writes to sums[i], i < lagCount, the distance sum of bytes
//   sum over j < pairs of |ref[j] - lagged[i + j]|.
// The lags of one frame v from pitmin take ref = v and lagged = v + pitmin.
void byteDistanceSumsScalar(const std::uint8_t* ref, const std::uint8_t* lagged, std::int32_t lagCount,
                            std::int32_t pairs, std::int32_t* sums);


}  // namespace PeloraDotNet::native::detail
