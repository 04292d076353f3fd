/*
 * Picks the search and crossfade functions that conversions run. A set is usable when the build
 * holds it and the processor supports it, which runs decides for the other functions. The choice
 * goes from the environment variable through kernelSetNamed and bestKernelSet to kernelsOf, and
 * activeKernels keeps the resulting pair for the life of the process.
 */
#include "kernel_sets.hpp"

#include <cstdlib>
#include <cstring>

#include "amdf_search.hpp"
#include "avx2/kernels.hpp"
#include "avx512/kernels.hpp"
#include "crossfade.hpp"
#include "simd128/kernels.hpp"

namespace PeloraDotNet::native::detail {

bool processorHasAvx2() {
#if defined(PELORA_HAVE_AVX2_KERNELS)
    // A function-local static: the processor is asked once, on the first call, even when several
    // threads arrive together.
    static const bool has = [] {
        __builtin_cpu_init();  // may run before static constructors have
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

bool runs(KernelSet set) {
    switch (set) {
        case KernelSet::Plain:
        case KernelSet::Scalar:
            return true;
        case KernelSet::Avx2:
            return processorHasAvx2();
        case KernelSet::Avx512:
            return processorHasAvx512();
        case KernelSet::Simd128:
#if defined(PELORA_HAVE_SIMD128_KERNELS)
            return true;
#else
            return false;
#endif
    }
    return false;
}

bool processorHasAvx512() {
#if defined(PELORA_HAVE_AVX512_KERNELS)
    static const bool has = [] {
        __builtin_cpu_init();
        // All four features are required: a processor with avx512f but without avx512vl falls back
        // to a lesser set.
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0 && processorHasAvx2();
    }();
    return has;
#else
    return false;
#endif
}

// Tried in order of preference. Plain is never picked here; it has to be named or built in.
KernelSet fastestKernelSet() {
    if (runs(KernelSet::Simd128)) return KernelSet::Simd128;
    if (runs(KernelSet::Avx512)) return KernelSet::Avx512;
    if (runs(KernelSet::Avx2)) return KernelSet::Avx2;
    return KernelSet::Scalar;
}

KernelSet kernelSetNamed(const char* name) {
    if (name == nullptr) return fastestKernelSet();
    struct Named {
        const char* name;
        KernelSet set;
    };
    static constexpr Named kNames[] = {{"plain", KernelSet::Plain},   {"scalar", KernelSet::Scalar},
                                       {"avx2", KernelSet::Avx2},     {"avx512", KernelSet::Avx512},
                                       {"simd128", KernelSet::Simd128}};
    // The match is exact and case-sensitive. A known name that cannot run here is treated like an
    // unknown one: avx512 on a processor with only AVX2 gives Avx2.
    for (const Named& n : kNames) {
        if (std::strcmp(name, n.name) == 0 && runs(n.set)) return n.set;
    }
    return fastestKernelSet();
}

KernelSet bestKernelSet() {
#if defined(PELORA_PLAIN_ESTIMATOR)
    return KernelSet::Plain;
#else
    // The variable is read once, so changing it after the first call has no effect. Unset, it
    // gives null and so the fastest set.
    static const KernelSet set = kernelSetNamed(std::getenv("PELORA_KERNELS"));
    return set;
#endif
}

Kernels kernelsOf(KernelSet set) {
    // A set that cannot run becomes Scalar before the switch, and Scalar has no case of its own:
    // it lands in default.
    switch (runs(set) ? set : KernelSet::Scalar) {
        case KernelSet::Plain:
            return {plainSearch, olaScalar};
#if defined(PELORA_HAVE_AVX2_KERNELS)
        case KernelSet::Avx2:
            return {amdfSearchAvx2, olaAvx2};
#endif
#if defined(PELORA_HAVE_AVX512_KERNELS)
        case KernelSet::Avx512:
            return {amdfSearchAvx512, olaAvx512};
#endif
#if defined(PELORA_HAVE_SIMD128_KERNELS)
        case KernelSet::Simd128:
            return {amdfSearchSimd128, olaSimd128};
#endif
        default:
            return {scalarSearch, olaScalar};
    }
}

const Kernels& activeKernels() {
    static const Kernels kernels = [] {
        Kernels k = kernelsOf(bestKernelSet());
#if defined(PELORA_PLAIN_ESTIMATOR)
        // Only the search stays plain; the crossfade is replaced by the fastest one, for example
        // plainSearch with olaAvx2 on an AVX2 processor.
        k.crossfade = kernelsOf(fastestKernelSet()).crossfade;
#endif
        return k;
    }();
    return kernels;
}

}  // namespace PeloraDotNet::native::detail
