#pragma once
// Kernels of the magnitude-difference search. Each sums |lagged[j] - ref[j]|
// for j < length exactly, in 64 bits, and may stop early once the partial sum
// exceeds `limit` (a partial sum never decreases): the result is then some
// value above `limit`; otherwise it is the full sum. The scalar forms are the
// reference that every instruction set's forms (avx2/, simd128/) are held
// equal to.

#include <cstdint>

#include "kernel_sets.hpp"

namespace PeloraDotNet::native::detail {

// Pairs summed between two looks at the limit: long enough to keep the check
// cheap, short enough to stop soon after a lag is out of the running.
inline constexpr std::int32_t kCheckEvery = 64;

using MagnitudeSumKernel = std::int64_t (*)(const std::int32_t* ref, const std::int32_t* lagged,
                                            std::int32_t length, std::int64_t limit);

// The whole sum, never stopping: the plain search's score, and the tail of
// the vector kernels (over 32- or 16-bit samples).
template <class Sample>
inline std::int64_t magnitudeSumPlain(const Sample* ref, const Sample* lagged, std::int32_t length) {
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < length; ++j) {
        const std::int64_t d = std::int64_t{lagged[j]} - ref[j];
        sum += d > 0 ? d : -d;
    }
    return sum;
}

// Portable: plain 64-bit sums with a stop check per block.
std::int64_t magnitudeSumScalar(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                std::int64_t limit);

// True when samples spanning `spread` (max - min) keep 32-bit lane sums
// exact: a block of kCheckEvery differences is summed in 32 bits, then added
// to the 64-bit total. True for all 8-, 16- and 24-bit data.
bool narrowEnough(std::int64_t spread);

// Kernels over 16-bit samples take the vector part of the pairs cut into
// blocks, summed in the order given (loudest first makes a losing lag pass
// the limit sooner); the last length % 16 pairs come after them.
struct PairBlock {
    std::int32_t start;
    std::int32_t count;  // a multiple of 16
};
using MagnitudeSumKernel16 = std::int64_t (*)(const std::int16_t* ref, const std::int16_t* lagged,
                                              std::int32_t length, const PairBlock* blocks,
                                              std::int32_t blockCount, std::int64_t limit);
// Samples spanning at most this have differences below 2^15.
inline constexpr std::int64_t kMaxCloseSpread = 32767;

// Several lags of one reference at once, each loaded once for all of them:
// sums[l] is the sum against lagged[l], or some value above limits[l]. The
// blocks are summed in order until every lag's partial sum is above its limit.
inline constexpr std::int32_t kMaxLagsAtOnce = 4;
using MagnitudeSumsKernel16 = void (*)(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                       std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                       const std::int64_t* limits, std::int64_t* sums);


}  // namespace PeloraDotNet::native::detail
