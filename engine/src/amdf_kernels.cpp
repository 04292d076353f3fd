#include "amdf_kernels.hpp"

#include <algorithm>
#include <limits>

namespace PeloraDotNet::native::detail {

std::int64_t magnitudeSumScalar(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                std::int64_t limit) {
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < length; j += kCheckEvery) {
        const std::int32_t n = std::min(kCheckEvery, length - j);
        sum += magnitudeSumPlain(ref + j, lagged + j, n);
        if (sum > limit) return sum;
    }
    return sum;
}

bool narrowEnough(std::int64_t spread) {
    // A block's whole sum is added up in 32 bits, lanes and all.
    return spread * kCheckEvery <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace PeloraDotNet::native::detail
