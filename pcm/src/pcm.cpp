#include "pelora/pcm.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "pelora/limits.hpp"

namespace PeloraDotNet::native {
namespace {

constexpr std::int32_t kUnsignedBias = 128;     // 1-byte data: 128 is silence
constexpr std::int32_t kEightBitScale = 256;    // 1-byte data is held at 16-bit scale

// Two's complement little-endian value of `width` bytes. Assembling as unsigned
// and sign-extending gives exactly the integer sum of signed top byte and
// unsigned lower bytes.
template <int width>
std::int32_t decodeSigned(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int b = 0; b < width; ++b) v |= std::uint32_t{p[b]} << (8 * b);
    if constexpr (width < 4) {
        constexpr std::uint32_t signBit = std::uint32_t{1} << (8 * width - 1);
        v = (v ^ signBit) - signBit;
    }
    return static_cast<std::int32_t>(v);
}

template <int width>
void decodeRun(const std::uint8_t* src, std::size_t samples, std::int32_t* is) {
    for (std::size_t s = 0; s < samples; ++s, src += width) {
        if constexpr (width == 1) {
            is[s] = (std::int32_t{*src} - kUnsignedBias) * kEightBitScale;
        } else {
            is[s] = decodeSigned<width>(src);
        }
    }
}

template <int width>
void encodeRun(const std::int32_t* is, std::size_t samples, std::uint8_t* dst) {
    for (std::size_t s = 0; s < samples; ++s, dst += width) {
        if constexpr (width == 1) {
            // Signed division truncates toward zero, the exact inverse of decoding.
            *dst = static_cast<std::uint8_t>(is[s] / kEightBitScale + kUnsignedBias);
        } else if constexpr (width == 2 && std::endian::native == std::endian::little) {
            // One 16-bit store a sample, which compilers vectorize (the byte
            // stores below stay scalar in WebAssembly); the same bytes.
            const auto v = static_cast<std::uint16_t>(is[s]);
            std::memcpy(dst, &v, sizeof v);
        } else {
            // Only the low 8 * width bits survive: out-of-range values wrap.
            const auto v = static_cast<std::uint32_t>(is[s]);
            for (int b = 0; b < width; ++b) dst[b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    }
}

// Runs run.template operator()<width>() with the width (1 to 4) as a constant,
// so that each width gets its own loop.
template <class Run>
void forWidth(std::uint16_t bytesPerSample, Run&& run) {
    switch (bytesPerSample) {
        case 1: run.template operator()<1>(); break;
        case 2: run.template operator()<2>(); break;
        case 3: run.template operator()<3>(); break;
        default: run.template operator()<4>(); break;
    }
}

}  // namespace

std::int32_t readwav(std::int32_t* is, std::int32_t length, const waveFormat& fmt,
                     const WAVEHDR* pWaveHdr, std::uint32_t& fp) {
    constexpr std::int32_t kError = -1;
    if (length < 0 || pWaveHdr == nullptr || !pelora::isSampleWidth(fmt.bytesPerSample) ||
        fmt.channels == 0 ||
        std::uint32_t{fmt.blockAlign} != std::uint32_t{fmt.channels} * fmt.bytesPerSample) {
        return kError;
    }
    if (fp >= fmt.dataSize) return 0;
    if (length == 0) return 0;
    if (is == nullptr || pWaveHdr->lpData == nullptr) return kError;

    std::uint64_t bytes = std::uint64_t{fmt.blockAlign} * static_cast<std::uint64_t>(length);
    const std::uint64_t remaining = fmt.dataSize - fp;
    if (bytes > remaining) {
        bytes = remaining;
        if (bytes % fmt.blockAlign != 0) return kError;
    }
    const std::size_t samples = static_cast<std::size_t>(bytes / fmt.bytesPerSample);
    const std::uint8_t* src = pWaveHdr->lpData + fp;
    forWidth(fmt.bytesPerSample, [&]<int width>() { decodeRun<width>(src, samples, is); });
    fp += static_cast<std::uint32_t>(bytes);
    return static_cast<std::int32_t>(samples);
}

std::int32_t writewav(const std::int32_t* is, std::int32_t length, const waveFormat& fmt,
                      std::uint8_t* pData, std::uint32_t& fp) {
    if (length <= 0 || is == nullptr || pData == nullptr || !pelora::isSampleWidth(fmt.bytesPerSample) ||
        fmt.channels == 0) {
        return 0;
    }
    const std::uint64_t samples = std::uint64_t{fmt.channels} * static_cast<std::uint64_t>(length);
    const std::uint64_t bytes = samples * fmt.bytesPerSample;
    if (fp + bytes > UINT32_MAX) return 0;
    std::uint8_t* dst = pData + fp;
    forWidth(fmt.bytesPerSample, [&]<int width>() { encodeRun<width>(is, samples, dst); });
    fp += static_cast<std::uint32_t>(bytes);
    return 0;
}

void writeClamped16(const std::int32_t* from, std::size_t count, std::uint8_t* to) {
    std::size_t i = 0;
    // The saturating narrow is the clamp: eight samples in two loads, one
    // instruction and one store, where the compiler's clamp takes a dozen.
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i), _mm_packs_epi32(a, b));
    }
#elif defined(__wasm_simd128__)
    for (; i + 8 <= count; i += 8) {
        wasm_v128_store(to + 2 * i, wasm_i16x8_narrow_i32x4(wasm_v128_load(from + i), wasm_v128_load(from + i + 4)));
    }
#endif
    for (; i < count; ++i) {
        const std::int32_t v = from[i] < INT16_MIN ? INT16_MIN : from[i] > INT16_MAX ? INT16_MAX : from[i];
        to[2 * i] = static_cast<std::uint8_t>(v);
        to[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 8);
    }
}

}  // namespace PeloraDotNet::native
