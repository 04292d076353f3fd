#pragma once
// The function attribute of the AVX-512 kernels and their loads. Include only
// where PELORA_HAVE_AVX512_KERNELS is defined.

#include <immintrin.h>

#include <cstdint>

#define PELORA_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

namespace PeloraDotNet::native::detail::avx512 {

PELORA_AVX512 inline __m512i load(const void* at) { return _mm512_loadu_si512(at); }

// The first `count` (0..64) bytes at `at`, zeros after them; nothing past them is read.
PELORA_AVX512 inline __m512i loadFirst(const void* at, std::int32_t count) {
    const __mmask64 keep = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    return _mm512_maskz_loadu_epi8(keep, at);
}

// The lower and upper 256 bits, by the masked extract: GCC 12's plain
// extract and cast trip its uninitialised-value warning.
PELORA_AVX512 inline __m256i lowerHalf(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xF, v, 0); }
PELORA_AVX512 inline __m256i upperHalf(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xF, v, 1); }

// Eight 64-bit lanes folded into four of a 256-bit register.
PELORA_AVX512 inline __m256i halves64(__m512i v) { return _mm256_add_epi64(lowerHalf(v), upperHalf(v)); }

}  // namespace PeloraDotNet::native::detail::avx512
