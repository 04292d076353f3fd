// The WebAssembly SIMD128 forms of the magnitude-difference kernels and of the
// kernels of the bounded search, and that search instantiated over them.
//
// WebAssembly has no byte SAD (psadbw): a byte distance is max - min, and
// sixteen of them are summed pairwise into 16-bit lanes (extadd), which are
// widened to 32 bits every 128 steps, before they could wrap.
#include "simd128/kernels.hpp"

#if defined(PELORA_HAVE_SIMD128_KERNELS)

#include <wasm_simd128.h>

#include <algorithm>

#include "amdf_bounds.hpp"
#include "amdf_search.hpp"

// The whole build targets SIMD128, so the search needs no function attribute.
#define PELORA_SEARCH_TARGET
#include "amdf_bounded_search.hpp"

namespace PeloraDotNet::native::detail {
namespace {

inline v128_t load(const void* at) { return wasm_v128_load(at); }

// The total of four 32-bit lanes, in 32 bits: the caller keeps it from wrapping.
inline std::int32_t total32(v128_t v) {
    v = wasm_i32x4_add(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
    v = wasm_i32x4_add(v, wasm_i32x4_shuffle(v, v, 1, 0, 3, 2));
    return wasm_i32x4_extract_lane(v, 0);
}

inline std::int64_t total64(v128_t v) { return wasm_i64x2_extract_lane(v, 0) + wasm_i64x2_extract_lane(v, 1); }

// Four vectors of four 32-bit lanes to their four totals, in order.
inline v128_t totalsOfFour(v128_t a, v128_t b, v128_t c, v128_t d) {
    const v128_t ab = wasm_i32x4_add(wasm_i32x4_shuffle(a, b, 0, 1, 4, 5), wasm_i32x4_shuffle(a, b, 2, 3, 6, 7));
    const v128_t cd = wasm_i32x4_add(wasm_i32x4_shuffle(c, d, 0, 1, 4, 5), wasm_i32x4_shuffle(c, d, 2, 3, 6, 7));
    return wasm_i32x4_add(wasm_i32x4_shuffle(ab, cd, 0, 2, 4, 6), wasm_i32x4_shuffle(ab, cd, 1, 3, 5, 7));
}

constexpr std::int32_t kLanes = 4;

template <class Lanes>
__attribute__((always_inline)) inline std::int64_t blockedSum32(const std::int32_t* ref, const std::int32_t* lagged,
                                                                std::int32_t length, std::int64_t limit) {
    std::int64_t sum = 0;
    std::int32_t j = 0;
    const std::int32_t vectorEnd = length - length % kLanes;
    while (j < vectorEnd) {
        const std::int32_t blockEnd = std::min(vectorEnd, j + kCheckEvery);
        v128_t acc = wasm_i64x2_const(0, 0);
        for (; j < blockEnd; j += kLanes) acc = Lanes::add(acc, load(ref + j), load(lagged + j));
        sum += Lanes::total(acc);
        if (sum > limit) return sum;
    }
    return sum + magnitudeSumPlain(ref + j, lagged + j, length - j);
}

// 32-bit lanes: b - a cannot overflow for samples that pass narrowEnough.
struct NarrowLanes {
    static v128_t add(v128_t acc, v128_t a, v128_t b) {
        return wasm_i32x4_add(acc, wasm_i32x4_abs(wasm_i32x4_sub(b, a)));
    }
    static std::int64_t total(v128_t acc) { return total32(acc); }
};

// 64-bit lanes: max - min is the exact distance read as unsigned 32 bits.
struct WideLanes {
    static v128_t add(v128_t acc, v128_t a, v128_t b) {
        const v128_t d = wasm_i32x4_sub(wasm_i32x4_max(a, b), wasm_i32x4_min(a, b));
        acc = wasm_i64x2_add(acc, wasm_u64x2_extend_low_u32x4(d));
        return wasm_i64x2_add(acc, wasm_u64x2_extend_high_u32x4(d));
    }
    static std::int64_t total(v128_t acc) { return total64(acc); }
};

// |a - b| of 16-bit values read as unsigned 16 bits, summed pairwise into
// unsigned 32-bit lanes: a block of 128 pairs stays below 2^23. When the
// samples span less than 2^15 the distance is one subtraction and an abs.
// N lags at once, each reference load serving all of them (MagnitudeSumsKernel16).
template <bool kAnySpread, int N>
__attribute__((always_inline)) inline void sumsInt16Blocks(const std::int16_t* ref, const std::int16_t* const* lagged,
                                                          std::int32_t length, const PairBlock* blocks,
                                                          std::int32_t blockCount, const std::int64_t* limits,
                                                          std::int64_t* sums) {
    constexpr std::int32_t kLanes16 = 8;
    std::int64_t total[N] = {};
    std::int32_t vectorPairs = 0;
    for (std::int32_t b = 0; b < blockCount; ++b) {
        const std::int32_t start = blocks[b].start;
        const std::int32_t end = start + blocks[b].count;
        v128_t acc[N];
        for (auto& a : acc) a = wasm_i32x4_const(0, 0, 0, 0);
        for (std::int32_t j = start; j < end; j += kLanes16) {
            const v128_t a = load(ref + j);
            for (int l = 0; l < N; ++l) {
                const v128_t c = load(lagged[l] + j);
                if constexpr (kAnySpread) {
                    const v128_t d = wasm_i16x8_sub(wasm_i16x8_max(a, c), wasm_i16x8_min(a, c));
                    acc[l] = wasm_i32x4_add(acc[l], wasm_u32x4_extadd_pairwise_u16x8(d));
                } else {
                    // Below 2^15 a distance is its signed value: the dot product
                    // with ones adds pairs in one x86 instruction under V8, the
                    // unsigned pairwise add takes three.
                    const v128_t d = wasm_i16x8_abs(wasm_i16x8_sub(c, a));
                    acc[l] = wasm_i32x4_add(acc[l], wasm_i32x4_dot_i16x8(d, wasm_i16x8_splat(1)));
                }
            }
        }
        bool over = true;
        for (int l = 0; l < N; ++l) {
            total[l] += total32(acc[l]);
            over &= total[l] > limits[l];
        }
        vectorPairs += blocks[b].count;
        if (over) {
            for (int l = 0; l < N; ++l) sums[l] = total[l];
            return;
        }
    }
    for (int l = 0; l < N; ++l) {
        sums[l] = total[l] + magnitudeSumPlain(ref + vectorPairs, lagged[l] + vectorPairs, length - vectorPairs);
    }
}

template <bool kAnySpread>
std::int64_t sumInt16Blocks(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                            const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit) {
    std::int64_t sum;
    sumsInt16Blocks<kAnySpread, 1>(ref, &lagged, length, blocks, blockCount, &limit, &sum);
    return sum;
}

constexpr std::int32_t kByteStep = 16;
// Lags the byte sums take at a time: eight sets of accumulators.
constexpr std::int32_t kLagsAtOnce = 8;
// Steps of byte distances a 16-bit lane takes before it is widened: each step
// adds at most 2 * 255, and 128 of them stay within 65535.
constexpr std::int32_t kStepsPerWidening = 128;

// Keeps the first `count` (0..16) bytes of a step: zeroed bytes on both
// sides of a pair add nothing to the sum.
inline v128_t firstBytesMask(std::int32_t count) {
    alignas(16) static constexpr std::uint8_t kOnesThenZeros[2 * kByteStep] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return load(kOnesThenZeros + kByteStep - count);
}

// The total of the bytes bytesAt(j) gives for the steps j < n (16 each, a
// step's bytes n - j when fewer are left), summed pairwise into 16-bit lanes
// and widened every kStepsPerWidening steps (n up to 2^23). bytesAt(j, mask)
// gives the last part step with the bytes past n masked off.
template <class Bytes>
__attribute__((always_inline)) inline std::int32_t widenedTotal(std::int32_t n, Bytes bytesAt) {
    const std::int32_t fullSteps = n - n % kByteStep;
    v128_t acc = wasm_i32x4_const(0, 0, 0, 0);
    for (std::int32_t chunk = 0; chunk < fullSteps; chunk += kByteStep * kStepsPerWidening) {
        const std::int32_t chunkEnd = std::min(fullSteps, chunk + kByteStep * kStepsPerWidening);
        v128_t acc16 = wasm_i16x8_const(0, 0, 0, 0, 0, 0, 0, 0);
        for (std::int32_t j = chunk; j < chunkEnd; j += kByteStep) {
            acc16 = wasm_i16x8_add(acc16, wasm_u16x8_extadd_pairwise_u8x16(bytesAt(j, wasm_i8x16_splat(-1))));
        }
        acc = wasm_i32x4_add(acc, wasm_u32x4_extadd_pairwise_u16x8(acc16));
    }
    if (fullSteps < n) {
        const v128_t tail = bytesAt(fullSteps, firstBytesMask(n % kByteStep));
        acc = wasm_i32x4_add(acc, wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(tail)));
    }
    return total32(acc);
}

// The sum of n bytes; the bytes up to the next whole step must be readable
// (the kernels' read-past room).
inline std::int32_t byteTotal(const std::uint8_t* v, std::int32_t n) {
    return widenedTotal(n, [&](std::int32_t j, v128_t mask) { return wasm_v128_and(load(v + j), mask); });
}

inline v128_t byteDistances(v128_t a, v128_t b) { return wasm_i8x16_sub(wasm_u8x16_max(a, b), wasm_u8x16_min(a, b)); }

}  // namespace

std::int64_t magnitudeSumSimd128Narrow(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                       std::int64_t limit) {
    return blockedSum32<NarrowLanes>(ref, lagged, length, limit);
}

std::int64_t magnitudeSumSimd128Wide(const std::int32_t* ref, const std::int32_t* lagged, std::int32_t length,
                                     std::int64_t limit) {
    return blockedSum32<WideLanes>(ref, lagged, length, limit);
}

std::int64_t magnitudeSumSimd128Int16(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                      const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit) {
    return sumInt16Blocks<true>(ref, lagged, length, blocks, blockCount, limit);
}

std::int64_t magnitudeSumSimd128Int16Close(const std::int16_t* ref, const std::int16_t* lagged, std::int32_t length,
                                           const PairBlock* blocks, std::int32_t blockCount, std::int64_t limit) {
    return sumInt16Blocks<false>(ref, lagged, length, blocks, blockCount, limit);
}

void splitFrameSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                       std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine) {
    const v128_t base = wasm_i16x8_splat(static_cast<std::int16_t>(lo));
    const v128_t fineMask = wasm_i16x8_splat(static_cast<std::int16_t>((1 << shift) - 1));
    std::int32_t i = 0;
    for (; i + kByteStep <= samples; i += kByteStep) {
        // Every sample is within 16 bits, so the saturating narrowing is exact.
        const v128_t p0 = wasm_i16x8_narrow_i32x4(load(is + i), load(is + i + 4));
        const v128_t p1 = wasm_i16x8_narrow_i32x4(load(is + i + 8), load(is + i + 12));
        wasm_v128_store(packed + i, p0);
        wasm_v128_store(packed + i + 8, p1);
        // x - lo wraps to its true value read as unsigned 16 bits; both parts are below 256.
        const v128_t a0 = wasm_i16x8_sub(p0, base);
        const v128_t a1 = wasm_i16x8_sub(p1, base);
        wasm_v128_store(coarse + i,
                        wasm_u8x16_narrow_i16x8(wasm_u16x8_shr(a0, shift), wasm_u16x8_shr(a1, shift)));
        wasm_v128_store(fine + i,
                        wasm_u8x16_narrow_i16x8(wasm_v128_and(a0, fineMask), wasm_v128_and(a1, fineMask)));
    }
    splitFrameScalar(is + i, samples - i, lo, shift, packed + i, coarse + i, fine + i);
}

void splitQuadsSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                       std::uint8_t* quads, std::int32_t stride) {
    // Sums of four samples within 16 bits, less 4 * lo, lie in [0, 2^18): no wrap.
    const v128_t base = wasm_i32x4_splat(kQuad * lo);
    const auto count = static_cast<std::uint32_t>(shift + kQuadShift);
    std::int32_t i = 0;
    for (; i + kByteStep + kQuad - 1 <= samples; i += kByteStep) {
        v128_t q[4];
        for (int h = 0; h < 4; ++h) {
            const std::int32_t* at = is + i + 4 * h;
            const v128_t sum = wasm_i32x4_add(wasm_i32x4_add(load(at), load(at + 1)), wasm_i32x4_add(load(at + 2), load(at + 3)));
            q[h] = wasm_u32x4_shr(wasm_i32x4_sub(sum, base), count);
        }
        // Each quad is below 256, so both narrowings are exact; then the four
        // quads of each phase side by side in a 32-bit lane.
        const v128_t bytes = wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(q[0], q[1]), wasm_i16x8_narrow_i32x4(q[2], q[3]));
        const v128_t phases = wasm_i8x16_shuffle(bytes, bytes, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const std::int32_t m = i / kQuad;
        wasm_v128_store32_lane(quads + m, phases, 0);
        wasm_v128_store32_lane(quads + stride + m, phases, 1);
        wasm_v128_store32_lane(quads + 2 * stride + m, phases, 2);
        wasm_v128_store32_lane(quads + 3 * stride + m, phases, 3);
    }
    splitQuadsScalar(is + i, samples - i, lo, shift, quads + i / kQuad, stride);
}

void splitWideSimd128(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::uint8_t* coarse, std::uint8_t* fineTop) {
    const v128_t base = wasm_i32x4_splat(lo);
    const v128_t fineMask = wasm_i32x4_splat(static_cast<std::int32_t>((std::uint32_t{1} << shift) - 1));
    const std::int32_t fineShift = fineShiftFor(shift);
    std::int32_t i = 0;
    for (; i + kByteStep <= samples; i += kByteStep) {
        v128_t c[4], f[4];
        for (int q = 0; q < 4; ++q) {
            // The difference wraps to its true value read as unsigned 32 bits.
            const v128_t above = wasm_i32x4_sub(load(is + i + 4 * q), base);
            c[q] = wasm_u32x4_shr(above, shift);
            f[q] = wasm_u32x4_shr(wasm_v128_and(above, fineMask), fineShift);
        }
        // Each value is below 256, so both narrowings are exact.
        wasm_v128_store(coarse + i, wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(c[0], c[1]),
                                                            wasm_i16x8_narrow_i32x4(c[2], c[3])));
        wasm_v128_store(fineTop + i, wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(f[0], f[1]),
                                                             wasm_i16x8_narrow_i32x4(f[2], f[3])));
    }
    splitWideScalar(is + i, samples - i, lo, shift, coarse + i, fineTop + i);
}

// Steps of byte minima a 16-bit lane of byteDistanceSums takes before it is
// widened: each step adds at most 2 * 255, and 64 of them stay below 2^15,
// so a signed dot product with ones (one x86 instruction under V8) widens them.
constexpr std::int32_t kStepsPerSignedWidening = 64;

// The exclusive prefix sums of the eight 16-bit lanes of d, as 32-bit lanes
// (low four, high four); every partial sum lies within 16 bits signed.
inline void prefixSums8(v128_t d, v128_t& low, v128_t& high) {
    const v128_t zero = wasm_i16x8_const(0, 0, 0, 0, 0, 0, 0, 0);
    // d moved up a lane, then its running sums by lanes moved up by one,
    // two and four, zeros shifted in.
    v128_t p = wasm_i16x8_shuffle(zero, d, 0, 8, 9, 10, 11, 12, 13, 14);
    p = wasm_i16x8_add(p, wasm_i16x8_shuffle(zero, p, 0, 8, 9, 10, 11, 12, 13, 14));
    p = wasm_i16x8_add(p, wasm_i16x8_shuffle(zero, p, 0, 1, 8, 9, 10, 11, 12, 13));
    p = wasm_i16x8_add(p, wasm_i16x8_shuffle(zero, p, 0, 1, 2, 3, 8, 9, 10, 11));
    low = wasm_i32x4_extend_low_i16x8(p);
    high = wasm_i32x4_extend_high_i16x8(p);
}

// |a - b| = a + b - 2 min(a, b): the sums of the reference bytes and of each
// lag's window are plain sums (a sliding one across the lags), so each lag
// needs only min, a pairwise widening and an add per step, not max, min and
// a subtraction besides.
void byteDistanceSumsSimd128(const std::uint8_t* v, const std::uint8_t* lags, std::int32_t lagCount,
                             std::int32_t pairs, std::int32_t* sums) {
    const std::int32_t fullSteps = pairs - pairs % kByteStep;
    const v128_t tailMask = firstBytesMask(pairs % kByteStep);
    const v128_t ones = wasm_i16x8_splat(1);
    const std::int32_t refSum = byteTotal(v, pairs);
    std::int32_t windowSum = byteTotal(lags, pairs);  // of lags[i .. i + pairs)
    for (std::int32_t i = 0; i < lagCount; i += kLagsAtOnce) {
        // Eight lags share each load of the reference bytes.
        v128_t acc[kLagsAtOnce];
        for (auto& a : acc) a = wasm_i32x4_const(0, 0, 0, 0);
        const std::uint8_t* lagged = lags + i;
        for (std::int32_t chunk = 0; chunk < pairs; chunk += kByteStep * kStepsPerSignedWidening) {
            const std::int32_t chunkEnd = std::min(fullSteps, chunk + kByteStep * kStepsPerSignedWidening);
            v128_t acc16[kLagsAtOnce];
            for (auto& a : acc16) a = wasm_i16x8_const(0, 0, 0, 0, 0, 0, 0, 0);
            std::int32_t j = chunk;
            for (; j < chunkEnd; j += kByteStep) {
                const v128_t ref = load(v + j);
                for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                    acc16[l] = wasm_i16x8_add(acc16[l],
                                              wasm_u16x8_extadd_pairwise_u8x16(wasm_u8x16_min(ref, load(lagged + j + l))));
                }
            }
            if (j == fullSteps && fullSteps < pairs && j < chunk + kByteStep * kStepsPerSignedWidening) {
                // The last, partial step: zeroed reference bytes make the
                // lagged side's extra bytes' minima 0.
                const v128_t ref = wasm_v128_and(load(v + j), tailMask);
                for (std::int32_t l = 0; l < kLagsAtOnce; ++l) {
                    acc16[l] = wasm_i16x8_add(acc16[l],
                                              wasm_u16x8_extadd_pairwise_u8x16(wasm_u8x16_min(ref, load(lagged + j + l))));
                }
            }
            for (std::int32_t l = 0; l < kLagsAtOnce; ++l) acc[l] = wasm_i32x4_add(acc[l], wasm_i32x4_dot_i16x8(acc16[l], ones));
        }
        const v128_t minimaLow = totalsOfFour(acc[0], acc[1], acc[2], acc[3]);
        const v128_t minimaHigh = totalsOfFour(acc[4], acc[5], acc[6], acc[7]);
        // The eight windows from the first by the bytes each slide takes in
        // and leaves behind; past the last lag the sums are scratch, the
        // bytes still readable.
        const v128_t slides = wasm_i16x8_sub(wasm_u16x8_load8x8(lags + i + pairs), wasm_u16x8_load8x8(lags + i));
        v128_t windowsLow, windowsHigh;
        prefixSums8(slides, windowsLow, windowsHigh);
        const v128_t base = wasm_i32x4_splat(refSum + windowSum);
        wasm_v128_store(sums + i, wasm_i32x4_sub(wasm_i32x4_add(base, windowsLow), wasm_i32x4_shl(minimaLow, 1)));
        wasm_v128_store(sums + i + 4, wasm_i32x4_sub(wasm_i32x4_add(base, windowsHigh), wasm_i32x4_shl(minimaHigh, 1)));
        windowSum += wasm_i32x4_extract_lane(windowsHigh, 3) + lags[i + kLagsAtOnce - 1 + pairs] - lags[i + kLagsAtOnce - 1];
    }
}

std::int32_t byteDistanceSumSimd128(const std::uint8_t* v, std::int32_t k, std::int32_t pairs) {
    return widenedTotal(pairs, [&](std::int32_t j, v128_t mask) {
        return byteDistances(wasm_v128_and(load(v + j), mask), wasm_v128_and(load(v + k + j), mask));
    });
}

namespace {

// The kernels of the bounded search, as amdf_bounded_search.hpp asks for them.
struct Simd128Kernels {
    static constexpr std::int32_t kCandidateLanes = 8;
    static constexpr std::int32_t kBoundGroup = kLagsAtOnce;
    // Without a byte SAD the byte sums cost most: a quarter of the pairs first
    // pays from 44.1 kHz (735 pairs); at 22,050 Hz (367) the quads cost more
    // than they save.
    static constexpr std::int32_t kQuadsFrom = 512;

    static bounded::SampleRange sampleRange(const std::int32_t* is, std::int64_t samples) {
        v128_t lo = wasm_i32x4_splat(is[0]);
        v128_t hi = lo;
        std::int64_t i = 0;
        for (; i + kLanes <= samples; i += kLanes) {
            const v128_t v = load(is + i);
            lo = wasm_i32x4_min(lo, v);
            hi = wasm_i32x4_max(hi, v);
        }
        lo = wasm_i32x4_min(lo, wasm_i32x4_shuffle(lo, lo, 2, 3, 0, 1));
        lo = wasm_i32x4_min(lo, wasm_i32x4_shuffle(lo, lo, 1, 0, 3, 2));
        hi = wasm_i32x4_max(hi, wasm_i32x4_shuffle(hi, hi, 2, 3, 0, 1));
        hi = wasm_i32x4_max(hi, wasm_i32x4_shuffle(hi, hi, 1, 0, 3, 2));
        bounded::SampleRange r{wasm_i32x4_extract_lane(lo, 0), wasm_i32x4_extract_lane(hi, 0)};
        for (; i < samples; ++i) {
            r.lo = std::min(r.lo, is[i]);
            r.hi = std::max(r.hi, is[i]);
        }
        return r;
    }

    // Only called on frames within 16 bits: at most 2^22 over a block.
    static std::int64_t blockLoudness(const std::int32_t* is) {
        v128_t acc = wasm_i32x4_const(0, 0, 0, 0);
        for (std::int32_t j = 0; j < bounded::kPackedBlock; j += kLanes) {
            acc = wasm_i32x4_add(acc, wasm_i32x4_abs(load(is + j)));
        }
        return total32(acc);
    }

    static std::int32_t firstMinimum(const std::int32_t* v, std::int32_t n) {
        std::int32_t least = v[0];
        std::int32_t i = 0;
        if (n >= kLanes) {
            v128_t m = load(v);
            for (i = kLanes; i + kLanes <= n; i += kLanes) m = wasm_i32x4_min(m, load(v + i));
            m = wasm_i32x4_min(m, wasm_i32x4_shuffle(m, m, 2, 3, 0, 1));
            m = wasm_i32x4_min(m, wasm_i32x4_shuffle(m, m, 1, 0, 3, 2));
            least = wasm_i32x4_extract_lane(m, 0);
        }
        for (; i < n; ++i) least = std::min(least, v[i]);
        return static_cast<std::int32_t>(std::find(v, v + n, least) - v);
    }

    static std::uint32_t lagsWithin(const std::int32_t* sums, std::int32_t cut) {
        const v128_t limit = wasm_i32x4_splat(cut);
        return wasm_i32x4_bitmask(wasm_i32x4_le(load(sums), limit)) |
               (wasm_i32x4_bitmask(wasm_i32x4_le(load(sums + 4), limit)) << 4);
    }

    static constexpr auto splitFrame = splitFrameSimd128;
    static constexpr auto splitWide = splitWideSimd128;
    static constexpr auto splitQuads = splitQuadsSimd128;
    static constexpr auto byteDistanceSums = byteDistanceSumsSimd128;
    static constexpr auto byteDistanceSum = byteDistanceSumSimd128;

    template <bool kAnySpread, int N>
    __attribute__((always_inline)) static void sumsInt16(const std::int16_t* ref, const std::int16_t* const* lagged,
                                                         std::int32_t length, const PairBlock* blocks,
                                                         std::int32_t blockCount, const std::int64_t* limits,
                                                         std::int64_t* sums) {
        sumsInt16Blocks<kAnySpread, N>(ref, lagged, length, blocks, blockCount, limits, sums);
    }

    static constexpr MagnitudeSumKernel magnitudeSumNarrow = magnitudeSumSimd128Narrow;
    static constexpr MagnitudeSumKernel magnitudeSumWide = magnitudeSumSimd128Wide;
};

}  // namespace

void magnitudeSumsSimd128Int16(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                               std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                               const std::int64_t* limits, std::int64_t* sums) {
    bounded::sumsUpTo<Simd128Kernels, true>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

void magnitudeSumsSimd128Int16Close(const std::int16_t* ref, const std::int16_t* const* lagged, std::int32_t count,
                                    std::int32_t length, const PairBlock* blocks, std::int32_t blockCount,
                                    const std::int64_t* limits, std::int64_t* sums) {
    bounded::sumsUpTo<Simd128Kernels, false>(ref, lagged, count, length, blocks, blockCount, limits, sums);
}

std::int32_t amdfSearchSimd128(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length, const std::int32_t* is,
                               std::int32_t first) {
    return bounded::search<Simd128Kernels>(pitmin, pitmax, length, is, first);
}

}  // namespace PeloraDotNet::native::detail

#endif
