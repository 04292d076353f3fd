/*
 * Settles the search's kernel set by build macros where they decide it, otherwise by a processor
 * check.
 */
#include "cpu.hpp"

namespace PeloraDotNet::native::detail {

bool processorHasAvx2() {
#if defined(PELORA_HAVE_AVX2_KERNELS)
    // Detection runs once, on the first call, even if threads race to it.
    static const bool has = [] {
        __builtin_cpu_init();  // may run before static constructors have
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

KernelSet bestKernelSet() {
#if defined(PELORA_PLAIN_ESTIMATOR)
    return KernelSet::Plain;
#elif defined(PELORA_HAVE_SIMD128_KERNELS)
    return KernelSet::Simd128;
#else
    // A build without AVX2 kernels gets Scalar here.
    return processorHasAvx2() ? KernelSet::Avx2 : KernelSet::Scalar;
#endif
}

}  // namespace PeloraDotNet::native::detail
