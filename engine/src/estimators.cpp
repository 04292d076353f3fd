#include <cmath>
#include <cstdint>

#include "pelora/engine.hpp"

namespace PeloraDotNet::native {

namespace {
std::int64_t magnitudeSum(const std::int32_t* reference, const std::int32_t* lagged,
                          std::int32_t length) {
    // 64-bit differences and sums: a 32-bit difference of 32-bit samples can
    // overflow, and so can 24-bit sums over long segments.
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < length; ++j) {
        const std::int64_t d = std::int64_t{lagged[j]} - reference[j];
        sum += d > 0 ? d : -d;
    }
    return sum;
}
}  // namespace

std::int32_t amdfpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                       const std::int32_t* is) {
    if (length <= 0) return pitmin;
    std::int32_t bestLag = pitmin;
    std::int64_t bestSum = magnitudeSum(is, is + pitmin, length);
    for (std::int64_t k = std::int64_t{pitmin} + 1; k <= pitmax; ++k) {
        const std::int64_t sum = magnitudeSum(is, is + k, length);
        if (sum < bestSum) {  // strictly lower: the smallest lag wins a tie
            bestSum = sum;
            bestLag = static_cast<std::int32_t>(k);
        }
    }
    return bestLag;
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
