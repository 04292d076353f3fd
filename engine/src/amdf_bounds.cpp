/*
 * Splits a frame's samples into bytes measured from its minimum, and adds up byte distances that
 * serve as cheap lower bounds on lag sums. The split functions take the shift that coarseShiftFor
 * derives from the spread, and write into the caller's buffers. byteDistanceSumsScalar then
 * compares such bytes, one sum per lag. No state is kept between calls.
 */
#include "amdf_bounds.hpp"

namespace PeloraDotNet::native::detail {

namespace {
constexpr std::int64_t kByteMax = 255;
}  // namespace

// A spread of 1000 is still 500 at shift 1 but 250 at shift 2, so the result is 2.
std::int32_t coarseShiftFor(std::int64_t spread) {
    std::int32_t shift = 0;
    while ((spread >> shift) > kByteMax) ++shift;
    return shift;
}

void splitFrameScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::int16_t* packed, std::uint8_t* coarse, std::uint8_t* fine) {
    const std::int32_t fineMask = (1 << shift) - 1;
    for (std::int32_t i = 0; i < samples; ++i) {
        packed[i] = static_cast<std::int16_t>(is[i]);
        coarse[i] = static_cast<std::uint8_t>((is[i] - lo) >> shift);
        // Fits a byte only while shift is at most 8.
        fine[i] = static_cast<std::uint8_t>((is[i] - lo) & fineMask);
    }
}

void splitWideScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                     std::uint8_t* coarse, std::uint8_t* fineTop) {
    const std::uint32_t fineMask = (std::uint32_t{1} << shift) - 1;
    const std::int32_t fineShift = fineShiftFor(shift);
    for (std::int32_t i = 0; i < samples; ++i) {
        // Unsigned, because a spread of 2^31 or more would overflow a signed subtraction.
        const std::uint32_t above = static_cast<std::uint32_t>(is[i]) - static_cast<std::uint32_t>(lo);
        coarse[i] = static_cast<std::uint8_t>(above >> shift);
        fineTop[i] = static_cast<std::uint8_t>((above & fineMask) >> fineShift);
    }
}

void splitQuadsScalar(const std::int32_t* is, std::int32_t samples, std::int32_t lo, std::int32_t shift,
                      std::uint8_t* quads, std::int32_t stride) {
    for (std::int32_t i = 0; i + kQuad <= samples; ++i) {
        const std::int32_t above = is[i] + is[i + 1] + is[i + 2] + is[i + 3] - kQuad * lo;
        // Start 9 lands in row 1, column 2, right after start 5, so lag 5's groups are adjacent.
        quads[(i % kQuad) * stride + i / kQuad] = static_cast<std::uint8_t>(above >> (shift + kQuadShift));
    }
}

void byteDistanceSumsScalar(const std::uint8_t* ref, const std::uint8_t* lagged, std::int32_t lagCount,
                            std::int32_t pairs, std::int32_t* sums) {
    for (std::int32_t i = 0; i < lagCount; ++i) {
        std::int32_t sum = 0;
        for (std::int32_t j = 0; j < pairs; ++j) {
            const std::int32_t d = std::int32_t{ref[j]} - lagged[i + j];
            sum += d > 0 ? d : -d;
        }
        sums[i] = sum;
    }
}

}  // namespace PeloraDotNet::native::detail
