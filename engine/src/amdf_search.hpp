#pragma once
// The lag search: the rule that lets every strategy visit lags in its own
// order, the portable strategies, and the entry that runs a kernel set's.
//
// Strategies: Plain scans every lag in ascending order with whole sums.
// Scalar scores the hint first, then every other lag against the best so far,
// abandoning it once it cannot win. The vector sets (avx2/, simd128/) bound
// every lag's sum from below first (amdf_bounds.hpp), score the lag with the
// lowest bound and then only the lags whose bounds do not already lose
// (amdf_bounded_search.hpp); their frames beyond kMaxBoundedSamples take the
// scalar strategy with vector kernels.

#include <cstdint>
#include <limits>

#include "amdf_kernels.hpp"
#include "kernel_sets.hpp"

namespace PeloraDotNet::native::detail {

inline constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// The best lag so far. The smallest lag wins a tie: a lag below the leader
// wins with an equal sum, one above it only with a lower sum; so any order of
// lags gives the result of the ascending scan.
struct Leader {
    std::int32_t lag;
    std::int64_t sum;
    // The largest sum with which lag k takes the lead.
    std::int64_t limitFor(std::int32_t k) const { return k < lag ? sum : sum - 1; }
    // `score` is k's kernel result against `limit` = limitFor(k).
    void offer(std::int32_t k, std::int64_t score, std::int64_t limit) {
        if (score <= limit) {
            sum = score;
            lag = k;
        }
    }
};

// The scalar strategy over `kernel`, scoring `first` (within [pitmin, pitmax]) first.
std::int32_t prunedSearch(MagnitudeSumKernel kernel, std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                          const std::int32_t* is, std::int32_t first);

// The plain and scalar strategies as SearchKernel forms (`first` unused by plain).
std::int32_t plainSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                         std::int32_t first);
std::int32_t scalarSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                          std::int32_t first);

// Returns exactly what amdfpitch returns, whatever the kernels and the hint.
// `hint` (ignored unless within [pitmin, pitmax]; the previous period, as the
// cycle engine passes it) is where the scalar strategy starts; the bounded
// search starts from the lag with the lowest bound instead.
std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint, KernelSet kernels);

// The same with activeKernels().
std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint);

}  // namespace PeloraDotNet::native::detail
