#pragma once
// The AVX2 kernels of the bounded search as amdf_bounded_search.hpp asks for
// them, in a header so that wider instruction sets can take the parts they
// do not replace. Include after amdf_bounded_search.hpp, only where
// PELORA_HAVE_AVX2_KERNELS is defined.

#include <algorithm>
#include <cstdint>

#include "amdf_bounds.hpp"
#include "amdf_kernels.hpp"
#include "avx2/kernels.hpp"
#include "avx2/lanes.hpp"

namespace PeloraDotNet::native::detail {

struct Avx2Kernels {
    static constexpr std::int32_t kCandidateLanes = 8;
    static constexpr std::int32_t kBoundGroup = 8;
    // The byte SAD takes one lag at a time: a quarter of the pairs first pays.
    static constexpr std::int32_t kQuadsFrom = bounded::kMinQuadPairs;

    PELORA_AVX2 static bounded::SampleRange sampleRange(const std::int32_t* is, std::int64_t samples) {
        if (samples < 8) {
            bounded::SampleRange r{is[0], is[0]};
            for (std::int64_t i = 1; i < samples; ++i) {
                r.lo = std::min(r.lo, is[i]);
                r.hi = std::max(r.hi, is[i]);
            }
            return r;
        }
        __m256i lo = avx2::load(is + samples - 8);  // the last eight, whatever the tail
        __m256i hi = lo;
        for (std::int64_t i = 0; i + 8 <= samples; i += 8) {
            const __m256i v = avx2::load(is + i);
            lo = _mm256_min_epi32(lo, v);
            hi = _mm256_max_epi32(hi, v);
        }
        return {avx2::min32(lo), avx2::max32(hi)};
    }

    // At most 2^22 over a block, so 32-bit lanes hold it.
    PELORA_AVX2 static std::int64_t blockLoudness(const std::int32_t* is) {
        __m256i acc = _mm256_setzero_si256();
        for (std::int32_t j = 0; j < bounded::kPackedBlock; j += 8) {
            acc = _mm256_add_epi32(acc, _mm256_abs_epi32(avx2::load(is + j)));
        }
        return avx2::total32(acc);
    }

    PELORA_AVX2 static std::int32_t firstMinimum(const std::int32_t* v, std::int32_t n) {
        std::int32_t least = v[0];
        std::int32_t i = 0;
        if (n >= 8) {
            __m256i m = avx2::load(v);
            for (i = 8; i + 8 <= n; i += 8) m = _mm256_min_epi32(m, avx2::load(v + i));
            least = avx2::min32(m);
        }
        for (; i < n; ++i) least = std::min(least, v[i]);
        return static_cast<std::int32_t>(std::find(v, v + n, least) - v);
    }

    PELORA_AVX2 static std::uint32_t lagsWithin(const std::int32_t* sums, std::int32_t cut) {
        const __m256i over = _mm256_cmpgt_epi32(avx2::load(sums), _mm256_set1_epi32(cut));
        return ~static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(over))) & 0xFFu;
    }

    // |a - b| of 16-bit values fits 16 bits unsigned, and madd sums pairs of
    // 16-bit lanes as signed. When some difference may reach 32768 each one is
    // offset by -32768 first (the xor) and the offsets are added back per block;
    // when the samples span less than that, no offset is needed.
    template <bool kOffsetDifferences>
    PELORA_AVX2 static __m256i distances(__m256i a, __m256i c) {
        if constexpr (kOffsetDifferences) {
            const __m256i flip = _mm256_set1_epi16(static_cast<std::int16_t>(0x8000));
            return _mm256_xor_si256(_mm256_sub_epi16(_mm256_max_epi16(a, c), _mm256_min_epi16(a, c)), flip);
        } else {
            return _mm256_abs_epi16(_mm256_sub_epi16(c, a));  // no wrap: the spread is below 2^15
        }
    }

    // N lags at once, each reference load serving all of them (MagnitudeSumsKernel16).
    template <bool kOffsetDifferences, int N>
    PELORA_AVX2 __attribute__((always_inline)) static void sumsInt16(
        const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t length, const PairBlock* blocks,
        std::int32_t blockCount, const std::int64_t* limits, std::int64_t* sums) {
        constexpr std::int32_t kLanes16 = 16;
        constexpr std::int64_t kOffset = kOffsetDifferences ? 32768 : 0;
        const __m256i ones = _mm256_set1_epi16(1);
        std::int64_t total[N] = {};
        std::int32_t vectorPairs = 0;
        for (std::int32_t b = 0; b < blockCount; ++b) {
            const std::int32_t start = blocks[b].start;
            const std::int32_t end = start + blocks[b].count;
            __m256i acc[N];
            for (auto& a : acc) a = _mm256_setzero_si256();
            for (std::int32_t j = start; j < end; j += kLanes16) {
                const __m256i a = avx2::load(ref + j);
                for (int l = 0; l < N; ++l) {
                    const __m256i c = avx2::load(lagged[l] + j);
                    acc[l] = _mm256_add_epi32(acc[l], _mm256_madd_epi16(distances<kOffsetDifferences>(a, c), ones));
                }
            }
            bool over = true;
            for (int l = 0; l < N; ++l) {
                total[l] += avx2::total32(acc[l]) + kOffset * blocks[b].count;
                over &= total[l] > limits[l];
            }
            vectorPairs += blocks[b].count;
            if (over) {
                for (int l = 0; l < N; ++l) sums[l] = total[l];
                return;
            }
        }
        const std::int32_t rest = length - vectorPairs;
        if (rest > 1 && rest < kLanes16) {
            // The last pairs, fewer than 16, two to a 32-bit lane of a masked
            // load (nothing past them is read); an odd last one alone. The
            // lanes past them are zeroed after the distance, which would
            // offset them too.
            const std::int32_t two = rest / 2;
            const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(two), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            const __m256i a = _mm256_maskload_epi32(reinterpret_cast<const int*>(ref + vectorPairs), keep);
            const std::int32_t odd = vectorPairs + 2 * two;
            for (int l = 0; l < N; ++l) {
                const __m256i c = _mm256_maskload_epi32(reinterpret_cast<const int*>(lagged[l] + vectorPairs), keep);
                const __m256i d = _mm256_and_si256(distances<kOffsetDifferences>(a, c), keep);
                sums[l] = total[l] + avx2::total32(_mm256_madd_epi16(d, ones)) + kOffset * (2 * two) +
                          magnitudeSumPlain(ref + odd, lagged[l] + odd, length - odd);
            }
            return;
        }
        for (int l = 0; l < N; ++l) {
            sums[l] = total[l] + magnitudeSumPlain(ref + vectorPairs, lagged[l] + vectorPairs, rest);
        }
    }

    static constexpr auto splitFrame = splitFrameAvx2;
    static constexpr auto splitWide = splitWideAvx2;
    static constexpr auto splitQuads = splitQuadsAvx2;
    static constexpr auto byteDistanceSums = byteDistanceSumsAvx2;
    static constexpr auto byteDistanceSum = byteDistanceSumAvx2;

    static constexpr MagnitudeSumKernel magnitudeSumNarrow = magnitudeSumAvx2Narrow;
    static constexpr MagnitudeSumKernel magnitudeSumWide = magnitudeSumAvx2Wide;
};


}  // namespace PeloraDotNet::native::detail
