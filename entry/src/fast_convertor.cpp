#include "pelora/fast_convertor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "pelora/engine.hpp"

namespace PeloraDotNet {
namespace {

constexpr std::uint32_t kSampleRate = 22050;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = 2;
constexpr std::uint64_t kMaxWorkingCopy = 2147483647;  // a signed 32-bit byte count

// ceil(1 / ratio) + 1 as an exact count, or nothing for ratios where it has no
// value (+-0, NaN, -1 <= ratio < 0). Infinite positive reciprocals give a
// count that no block can have.
std::optional<double> enlargementFactor(double ratio) {
    const double ceiling = std::ceil(1.0 / ratio);
    if (!(ceiling >= 0.0) || (ratio == 0.0)) return std::nullopt;
    return ceiling + 1.0;
}

std::string workingCopyTooLarge(std::size_t n, double factor) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "pelora: the working copy (%zu bytes x enlargement factor %.17g = %.17g bytes) "
                  "exceeds the limit of %llu bytes; the ratio is too small for this block",
                  n, factor, static_cast<double>(n) * factor,
                  static_cast<unsigned long long>(kMaxWorkingCopy));
    return text;
}

}  // namespace

std::vector<std::uint8_t> FastConvertor::GetConverted(std::span<const std::uint8_t> buffer,
                                                      double ratio) const {
    const std::size_t n = buffer.size();
    if (n < 1) return {};

    const auto factor = enlargementFactor(ratio);
    // A factor of 1 (ratios below -1, infinities) needs no room and the driver
    // refuses it, as it does every ratio without a factor: the input comes back.
    if (!factor || *factor <= 1.0) return {buffer.begin(), buffer.end()};

    // Compared before any narrowing, so a factor too large for 32 bits is refused
    // whatever n is; below the limit the integer product is exact.
    if (*factor > static_cast<double>(kMaxWorkingCopy) ||
        static_cast<std::uint64_t>(*factor) > kMaxWorkingCopy / n) {
        throw std::out_of_range(workingCopyTooLarge(n, *factor));
    }
    const std::size_t copySize = n * static_cast<std::size_t>(*factor);

    // The input's bytes, then room for the result. The room is left
    // uninitialised: the driver reads only the input's bytes and writes the
    // result over the front, so no byte of it is ever read unwritten, and
    // pages the result does not reach are never touched.
    std::unique_ptr<std::uint8_t[]> working(new std::uint8_t[copySize]);
    std::copy(buffer.begin(), buffer.end(), working.get());

    native::WAVEFORMATEX format{};
    format.wFormatTag = native::WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = kSampleRate;
    format.nAvgBytesPerSec = kSampleRate * kBlockAlign;
    format.nBlockAlign = kBlockAlign;
    format.wBitsPerSample = kBitsPerSample;
    format.cbSize = 0;

    native::WAVEHDR header{};
    header.lpData = working.get();
    header.dwBufferLength = static_cast<std::uint32_t>(n);
    header.dwFlags = native::WHDR_BEGINLOOP | native::WHDR_ENDLOOP;
    header.dwLoops = 1;

    // The result is not examined: a refusal leaves dwBufferLength at n, and the
    // cut then gives back the input's bytes.
    native::ChangeWaveSpeed(&format, &header, ratio);
    return {working.get(), working.get() + header.dwBufferLength};
}

}  // namespace PeloraDotNet
