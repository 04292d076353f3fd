#pragma once
// Kernels of the magnitude-difference search. Each sums |lagged[j] - ref[j]|
// for j < length exactly, in 64 bits, and may stop early once the partial sum
// exceeds `limit` (a partial sum never decreases): the result is then some
// value above `limit`; otherwise it is the full sum.

#include <cstdint>

namespace PeloraDotNet::native::detail {

using MagnitudeSumKernel = std::int64_t (*)(const std::int32_t* ref, const std::int32_t* lagged,
                                            std::int32_t length, std::int64_t limit);

// Portable: plain 64-bit sums with a stop check per block.
std::int64_t magnitudeSumScalar(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                std::int64_t limit);

#if defined(__x86_64__) || defined(__i386__)
#define PELORA_HAVE_AVX2_KERNELS 1
// AVX2, 32-bit lanes: only for samples whose spread (max - min) passes
// narrowEnough, so that no lane difference or block sum leaves int32.
std::int64_t magnitudeSumAvx2Narrow(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                    std::int64_t limit);
// AVX2 over 16-bit samples, 16 lanes. The vector part of the pairs is cut
// into blocks, summed in the order given (loudest first makes a losing lag
// pass the limit sooner); the last length % 16 pairs come after them.
struct PairBlock {
    std::int32_t start;
    std::int32_t count;  // a multiple of 16
};
using MagnitudeSumKernel16 = std::int64_t (*)(const std::int16_t* ref, const std::int16_t* lagged,
                                              std::int32_t length, const PairBlock* blocks,
                                              std::int32_t blockCount, std::int64_t limit);
std::int64_t magnitudeSumAvx2Int16(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                   const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// The same for samples spanning at most kMaxCloseSpread, whose differences
// stay below 2^15: one step less per 16 pairs.
inline constexpr std::int64_t kMaxCloseSpread = 32767;
std::int64_t magnitudeSumAvx2Int16Close(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                        const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit);
// AVX2, 64-bit lanes: any int32 samples.
std::int64_t magnitudeSumAvx2Wide(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                  std::int64_t limit);
#endif

// True when samples spanning `spread` (max - min) keep the narrow kernel's
// 32-bit sums exact: a block of 64 differences is summed in 32 bits, then
// added to the 64-bit total. True for all 8-, 16- and 24-bit data.
bool narrowEnough(std::int64_t spread);

// The crossfade of ola, one sample at a time, and four at a time (is2 must not
// start inside is1 after its first sample).
void olaScalar(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);
#if defined(PELORA_HAVE_AVX2_KERNELS)
void olaAvx2(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);
#endif

// Whether this processor runs AVX2, whatever the build's search.
bool processorHasAvx2();

// Which search kernels this processor runs; the plain form is always there.
enum class KernelSet { Plain, Scalar, Avx2 };
KernelSet bestKernelSet();

// The lag search with a first guess: `hint` (ignored unless within
// [pitmin, pitmax]) is scored first so that later lags can be abandoned early.
// Returns exactly what amdfpitch returns, whatever the hint.
std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint, KernelSet kernels);

std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint);

}  // namespace PeloraDotNet::native::detail
