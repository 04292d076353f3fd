#include <cmath>
#include <cstdint>

#include "amdf_search.hpp"
#include "pelora/engine.hpp"

namespace PeloraDotNet::native {

std::int32_t amdfpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                       const std::int32_t* is) {
    // Without a better first guess the search starts from the smallest lag.
    return detail::amdfSearch(pitmin, pitmax, length, is, pitmin);
}

std::int32_t covpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                      const std::int32_t* is) {
    double bestScore = 0.0;
    std::int32_t bestLag = pitmin;
    for (std::int64_t k = pitmin; k <= pitmax; ++k) {
        double cross = 0.0;
        double energy = 0.0;
        for (std::int32_t j = 0; j < length; ++j) {
            const double lagged = is[k + j];
            energy += lagged * lagged;
            cross += static_cast<double>(is[j]) * lagged;
        }
        const double score = cross / std::sqrt(energy);
        if (score >= bestScore) {  // a NaN score never passes; the largest lag wins a tie
            bestScore = score;
            bestLag = static_cast<std::int32_t>(k);
        }
    }
    return bestLag;
}

}  // namespace PeloraDotNet::native
