#pragma once
// Which instruction sets this build holds kernels for, and which of them the
// processor runs. The fast path is x86-64 only: its AVX2 forms are compiled
// into every x86-64 build behind function target attributes (the rest of the
// build keeps the baseline instruction set) and chosen at run time. Every
// other target runs the scalar forms.

#if defined(__x86_64__)
#define PELORA_HAVE_AVX2_KERNELS 1
#endif

namespace PeloraDotNet::native::detail {

// Whether this processor runs AVX2, whatever the build's search.
bool processorHasAvx2();

// The pitch search's kernel sets: Plain, the ascending scan of the plain sums;
// Scalar, portable sums that stop early; Avx2, the vector kernels. Plain and
// Scalar are always there.
enum class KernelSet { Plain, Scalar, Avx2 };

// The set the search runs: Plain in a build with PELORA_PLAIN_ESTIMATOR, else
// the fastest one this processor runs.
KernelSet bestKernelSet();

}  // namespace PeloraDotNet::native::detail
