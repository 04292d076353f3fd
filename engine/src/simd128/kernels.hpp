#pragma once
// The WebAssembly SIMD128 forms of the search and crossfade kernels (builds
// with -msimd128). Each gives exactly what its scalar form in
// amdf_kernels.hpp, amdf_bounds.hpp or crossfade.hpp gives, under the same
// preconditions as the AVX2 form.

#include <cstdint>

#include "amdf_kernels.hpp"
#include "kernel_sets.hpp"

#if defined(PELORA_HAVE_SIMD128_KERNELS)

namespace PeloraDotNet::native::detail {

std::int64_t magnitudeSumSimd128Narrow(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                       std::int64_t limit);
std::int64_t magnitudeSumSimd128Wide(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                     std::int64_t limit);
std::int64_t magnitudeSumSimd128Int16(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                      const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// For samples spanning at most kMaxCloseSpread.
std::int64_t magnitudeSumSimd128Int16Close(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                           const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// Up to kMaxLagsAtOnce lags at once (MagnitudeSumsKernel16), any spread and close spreads.
void magnitudeSumsSimd128Int16(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                               std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                               const std::int64_t* limits, std::int64_t* sums);
void magnitudeSumsSimd128Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                    std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                    const std::int64_t* limits, std::int64_t* sums);

void splitWideSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::uint8_t* coarse, std::uint8_t* fineTop);
void splitFrameSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                       std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine);
void splitQuadsSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                       std::uint8_t* quads, std::int32_t stride);
// `sums` holds lagCount rounded up to kBoundLanes; ref is readable up to
// pairs + kBoundReadPast, lagged up to lagCount + pairs + kBoundReadPast.
void byteDistanceSumsSimd128(const std::uint8_t* ref, const std::uint8_t* lagged, std::int32_t lagCount,
                             std::int32_t pairs, std::int32_t* sums);
// v is readable up to pairs + k + kBoundReadPast.
std::int32_t byteDistanceSumSimd128(const std::uint8_t* v, std::int32_t k, std::int32_t pairs);

// The bounded search over these kernels, a SearchKernel.
std::int32_t amdfSearchSimd128(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                               std::int32_t first);

// The crossfade, two samples at a time, a CrossfadeKernel.
void olaSimd128(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

}  // namespace PeloraDotNet::native::detail

#endif
