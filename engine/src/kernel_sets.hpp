#pragma once
// Which instruction sets this build holds kernels for, which of them the
// processor runs, and the one place where the search and the crossfade get
// their kernels. On x86-64 the AVX2 and AVX-512 forms (avx2/, avx512/) are
// compiled into every build behind function target attributes (the rest of
// the build keeps the baseline instruction set) and chosen at run time. A WebAssembly build made
// with -msimd128 runs the SIMD128 forms (simd128/; a wasm engine either has
// SIMD or refuses the module, so there is nothing to choose at run time).
// Every other target runs the scalar forms.

#include <cstdint>

#if defined(__x86_64__)
#define PELORA_HAVE_AVX2_KERNELS 1
#define PELORA_HAVE_AVX512_KERNELS 1
#endif
#if defined(__wasm_simd128__)
#define PELORA_HAVE_SIMD128_KERNELS 1
#endif

namespace PeloraDotNet::native::detail {

// Whether this processor runs AVX2, or AVX512F with BW and VL, whatever the
// build's search.
bool processorHasAvx2();
bool processorHasAvx512();

// The pitch search's kernel sets: Plain, the ascending scan of the plain sums;
// Scalar, portable sums that stop early; Avx2, Avx512 and Simd128, the vector
// kernels. Plain and Scalar are always there.
enum class KernelSet { Plain, Scalar, Avx2, Avx512, Simd128 };

// Whether this build holds `set` and the processor runs it.
bool runs(KernelSet set);

// The fastest set this build holds and the processor runs.
KernelSet fastestKernelSet();

// The set `name` (plain, scalar, avx2, avx512 or simd128) when it runs here,
// else fastestKernelSet(); null names none.
KernelSet kernelSetNamed(const char* name);

// The set the search runs: Plain in a build with PELORA_PLAIN_ESTIMATOR;
// else kernelSetNamed(the environment variable PELORA_KERNELS), so that
// each path can be checked end to end.
KernelSet bestKernelSet();

// The search for length > 0, pitmin < pitmax and `first` within [pitmin,
// pitmax]: the lag amdfpitch returns.
using SearchKernel = std::int32_t (*)(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                                      const std::int32_t* is, std::int32_t first);
// The crossfade of ola for tp > 0; the vector forms read ahead of their
// writes, so is2 must not start inside is1 after its first sample.
using CrossfadeKernel = void (*)(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2);

struct Kernels {
    SearchKernel search;
    CrossfadeKernel crossfade;
};

// The kernels of `set`; a set that does not run here gets Scalar's. Plain
// pairs the plain search with the scalar crossfade.
Kernels kernelsOf(KernelSet set);

// What every conversion runs, chosen once: the search of bestKernelSet() and
// the crossfade of the same set, or of fastestKernelSet() in a build with
// only the plain search (both crossfades give the same samples).
const Kernels& activeKernels();

}  // namespace PeloraDotNet::native::detail
