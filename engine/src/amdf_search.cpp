/*
 * Finds the lag whose magnitude-difference sum against the frame's start is smallest, the smallest
 * lag winning ties. Both amdfSearch entries go through searchWith, which settles degenerate ranges
 * and the starting lag before calling the kernel set's search. The pruned strategies run
 * searchFrom, where the leader's sum becomes the limit that lets a kernel abandon the next lag
 * early.
 */
#include "amdf_search.hpp"

namespace PeloraDotNet::native::detail {

namespace {

template <class Score>
__attribute__((always_inline)) inline std::int32_t searchFrom(std::int32_t pitmin, std::int32_t pitmax,
                                                              std::int32_t first, Score score) {
    // Scored without a limit so that the sum is complete; the later limits are derived from it.
    Leader best{first, score(first, kNoLimit)};
    for (std::int32_t k = pitmin; k <= pitmax; ++k) {
        if (k == first) continue;
        // With lag 50 leading at 900, lag 40 may reach 900 but lag 60 only 899.
        const std::int64_t limit = best.limitFor(k);
        best.offer(k, score(k, limit), limit);
    }
    return best.lag;
}

}  // namespace

std::int32_t plainSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                         std::int32_t) {
    std::int32_t bestLag = pitmin;
    std::int64_t bestSum = magnitudeSumPlain(is, is + pitmin, length);
    // Counts in 64 bits so that the increment cannot overflow when pitmax is the largest int32.
    for (std::int64_t k = std::int64_t{pitmin} + 1; k <= pitmax; ++k) {
        const std::int64_t sum = magnitudeSumPlain(is, is + k, length);
        // Strict, so an equal sum at a higher lag leaves the smaller one in place.
        if (sum < bestSum) {
            bestSum = sum;
            bestLag = static_cast<std::int32_t>(k);
        }
    }
    return bestLag;
}

std::int32_t prunedSearch(MagnitudeSumKernel kernel, std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                          const std::int32_t* is, std::int32_t first) {
    return searchFrom(pitmin, pitmax, first,
                      [&](std::int32_t k, std::int64_t limit) { return kernel(is, is + k, length, limit); });
}

std::int32_t scalarSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                          std::int32_t first) {
    return prunedSearch(magnitudeSumScalar, pitmin, pitmax, length, is, first);
}

namespace {
std::int32_t searchWith(SearchKernel search, std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                        const std::int32_t* is, std::int32_t hint) {
    // With no pairs every sum is zero, and the tie goes to pitmin.
    if (length <= 0 || pitmin >= pitmax) return pitmin;
    // The starting lag is scored without a range check, so a hint outside the range is replaced by
    // pitmin here.
    return search(pitmin, pitmax, length, is, hint >= pitmin && hint <= pitmax ? hint : pitmin);
}
}  // namespace

std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint, KernelSet kernels) {
    return searchWith(kernelsOf(kernels).search, pitmin, pitmax, length, is, hint);
}

std::int32_t amdfSearch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                        std::int32_t hint) {
    return searchWith(activeKernels().search, pitmin, pitmax, length, is, hint);
}

}  // namespace PeloraDotNet::native::detail
