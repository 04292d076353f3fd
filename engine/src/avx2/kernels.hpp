#pragma once
// The AVX2 forms of the search and crossfade kernels. Each gives exactly what
// its scalar form in amdf_kernels.hpp, amdf_bounds.hpp or crossfade.hpp
// gives; call them only where processorHasAvx2().

#include <cstdint>

#include "amdf_kernels.hpp"
#include "kernel_sets.hpp"

#if defined(PELORA_HAVE_AVX2_KERNELS)

namespace PeloraDotNet::native::detail {

// 32-bit lanes: only for samples whose spread passes narrowEnough.
std::int64_t magnitudeSumAvx2Narrow(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                    std::int64_t limit);
// 64-bit lanes: any int32 samples.
std::int64_t magnitudeSumAvx2Wide(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                  std::int64_t limit);
// Over 16-bit samples, 16 lanes.
std::int64_t magnitudeSumAvx2Int16(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                   const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// The same for samples spanning at most kMaxCloseSpread: one step less per 16 pairs.
std::int64_t magnitudeSumAvx2Int16Close(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                        const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// Up to kMaxLagsAtOnce lags at once (MagnitudeSumsKernel16), any spread and close spreads.
void magnitudeSumsAvx2Int16(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                            std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                            const std::int64_t* limits, std::int64_t* sums);
void magnitudeSumsAvx2Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                 std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                 const std::int64_t* limits, std::int64_t* sums);

// The splits of amdf_bounds.hpp: the same bytes.
void splitWideAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                   std::uint8_t* coarse, std::uint8_t* fineTop);
void splitFrameAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                    std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine);
void splitQuadsAvx2(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                    std::uint8_t* quads, std::int32_t stride);

// The byte distance sums with the byte SAD. `sums` must hold lagCount rounded
// up to kBoundLanes entries, ref must be readable up to pairs + kBoundReadPast
// and lagged up to lagCount + pairs + kBoundReadPast.
void byteDistanceSumsAvx2(const std::uint8_t* ref, const std::uint8_t* lagged, std::int32_t lagCount,
                          std::int32_t pairs, std::int32_t* sums);
// One lag's sum; v must be readable up to pairs + k + kBoundReadPast.
std::int32_t byteDistanceSumAvx2(const std::uint8_t* v, std::int32_t k, std::int32_t pairs);

// The bounded search over these kernels, a SearchKernel.
std::int32_t amdfSearchAvx2(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                            std::int32_t first);

// The crossfade, four samples at a time, a CrossfadeKernel.
void olaAvx2(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

}  // namespace PeloraDotNet::native::detail

#endif
