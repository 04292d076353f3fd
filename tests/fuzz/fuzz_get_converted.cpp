// GetConverted on arbitrary bytes and ratios: the caller's bytes never change,
// a conversion is even and within its bound, refusals give the input back.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/fast_convertor.hpp"

namespace {
// Jobs beyond this working copy are only checked for the refusal, not run.
constexpr double kMaxRunBytes = 16.0 * 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const double ratio = in.ratio();
    const std::vector<std::uint8_t> input = in.rest();
    const std::vector<std::uint8_t> before = input;
    const double n = static_cast<double>(input.size());
    const double factor = std::ceil(1.0 / ratio) + 1.0;  // meaningful for ratios above 0
    const bool converts = ratio > 0.0 && !input.empty();

    if (converts && n * factor > 2147483647.0) {
        try {
            (void)PeloraDotNet::FastConvertor().GetConverted(input, ratio);
            __builtin_trap();  // must have thrown
        } catch (const std::out_of_range&) {
        }
        if (input != before) __builtin_trap();
        return 0;
    }
    if (converts && n * factor > kMaxRunBytes) return 0;

    const auto out = PeloraDotNet::FastConvertor().GetConverted(input, ratio);
    if (input != before) __builtin_trap();
    const bool givenBack = out == input;
    if (!converts || !(ratio > 0.0) || ratio == 1.0 || std::isinf(ratio)) {
        if (!givenBack) __builtin_trap();
    } else if (!givenBack) {
        if (out.size() % 2 != 0) __builtin_trap();
        if (static_cast<double>(out.size()) > n * factor) __builtin_trap();
    }
    return 0;
}
