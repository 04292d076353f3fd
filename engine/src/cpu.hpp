#pragma once
// Which instruction sets this build holds kernels for, and which of them the
// processor runs. On x86-64 the AVX2 forms are compiled into every build
// behind function target attributes (the rest of the build keeps the baseline
// instruction set) and chosen at run time. A WebAssembly build made with
// -msimd128 runs the SIMD128 forms (a wasm engine either has SIMD or refuses
// the module, so there is nothing to choose at run time). Every other target
// runs the scalar forms.

#if defined(__x86_64__)
#define PELORA_HAVE_AVX2_KERNELS 1
#endif
#if defined(__wasm_simd128__)
#define PELORA_HAVE_SIMD128_KERNELS 1
#endif

namespace PeloraDotNet::native::detail {

// Whether this processor runs AVX2, whatever the build's search.
bool processorHasAvx2();

// The pitch search's kernel sets: Plain, the ascending scan of the plain sums;
// Scalar, portable sums that stop early; Avx2 and Simd128, the vector kernels.
// Plain and Scalar are always there.
enum class KernelSet { Plain, Scalar, Avx2, Simd128 };

// The set the search runs: Plain in a build with PELORA_PLAIN_ESTIMATOR, else
// the fastest one this processor runs.
KernelSet bestKernelSet();

}  // namespace PeloraDotNet::native::detail
