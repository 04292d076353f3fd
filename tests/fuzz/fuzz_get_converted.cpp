// GetConverted on arbitrary bytes and ratios: the caller's bytes never change,
// a conversion is even and within its bound, refusals give the input back.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/engine.hpp"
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
    const auto room = PeloraDotNet::native::blockRoom(ratio, input.size());
    const bool converts = ratio > 0.0 && !input.empty();
    const double roomBytes = room ? static_cast<double>(*room) : 0.0;

    if (converts && roomBytes > 2147483647.0) {
        try {
            (void)PeloraDotNet::FastConvertor().GetConverted(input, ratio);
            __builtin_trap();  // must have thrown
        } catch (const std::out_of_range&) {
        }
        if (input != before) __builtin_trap();
        return 0;
    }
    if (converts && roomBytes > kMaxRunBytes) return 0;

    const auto out = PeloraDotNet::FastConvertor().GetConverted(input, ratio);
    if (input != before) __builtin_trap();
    const bool givenBack = out == input;
    if (!converts || !(ratio > 0.0) || ratio == 1.0 || std::isinf(ratio)) {
        if (!givenBack) __builtin_trap();
    } else if (!givenBack) {
        if (out.size() % 2 != 0) __builtin_trap();
        if (static_cast<double>(out.size()) > roomBytes) __builtin_trap();
    }
    return 0;
}
