#pragma once
// The AVX-512 forms (AVX512F, BW and VL) of the kernels whose work grows with
// the frame: the range and splits, the byte distance sums, the 16-bit sums and
// the crossfade. Each
// gives exactly what its scalar form in amdf_kernels.hpp, amdf_bounds.hpp or
// crossfade.hpp gives, under the AVX2 form's preconditions; call them only where
// processorHasAvx512(). The rest of the search takes the AVX2 forms.

#include <cstdint>

#include "amdf_kernels.hpp"
#include "kernel_sets.hpp"

#if defined(PELORA_HAVE_AVX512_KERNELS)

namespace PeloraDotNet::native::detail {

std::int64_t magnitudeSumAvx512Int16(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                     const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// For samples spanning at most kMaxCloseSpread.
std::int64_t magnitudeSumAvx512Int16Close(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                          const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// Up to kMaxLagsAtOnce lags at once (MagnitudeSumsKernel16), any spread and close spreads.
void magnitudeSumsAvx512Int16(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                              std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                              const std::int64_t* limits, std::int64_t* sums);
void magnitudeSumsAvx512Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                   std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                   const std::int64_t* limits, std::int64_t* sums);

// `sums` holds lagCount rounded up to kBoundLanes; ref is readable up to
// pairs + kBoundReadPast, lagged up to lagCount + pairs + kBoundReadPast.
void byteDistanceSumsAvx512(const std::uint8_t* ref, const std::uint8_t* lagged, std::int32_t lagCount,
                            std::int32_t pairs, std::int32_t* sums);
// v is readable up to pairs + k + kBoundReadPast.
std::int32_t byteDistanceSumAvx512(const std::uint8_t* v, std::int32_t k, std::int32_t pairs);

// The least and greatest of is[0 .. samples), samples > 0, into lo and hi,
// while writing each sample cut to 16 bits (its low 16 bits, as
// static_cast<std::int16_t>) to packed.
void rangeAndPackAvx512(const std::int32_t* is, std::int32_t samples, std::int16_t* packed, std::int32_t* lo,
                        std::int32_t* hi);
// splitFrameScalar's coarse and fine bytes from the frame packed to 16 bits.
void splitPackedAvx512(const std::int16_t* packed, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                       std::uint8_t* coarse, std::uint8_t* fine);
// splitFrameScalar through the two above.
void splitFrameAvx512(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine);

// The crossfade, as olaScalar gives it, under the AVX2 form's precondition.
void olaAvx512(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

// The bounded search over these kernels, a SearchKernel.
std::int32_t amdfSearchAvx512(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                              std::int32_t first);

}  // namespace PeloraDotNet::native::detail

#endif
