#include "pelora/fast_convertor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "driver.hpp"
#include "pelora/engine.hpp"
#include "pelora/errors.hpp"

namespace PeloraDotNet {
namespace {

constexpr std::uint32_t kSampleRate = 22050;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = 2;
constexpr std::uint64_t kMaxWorkingCopy = 2147483647;  // a signed 32-bit byte count

std::string workingCopyTooLarge(std::size_t n, double ratio, std::uint64_t room) {
    char size[64] = "too many";
    if (room != UINT64_MAX) std::snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(room));
    char text[320];
    std::snprintf(text, sizeof text,
                  "the working copy for %zu bytes at ratio %.17g (%s bytes) exceeds the limit of %llu bytes; "
                  "the ratio is too small for this block",
                  n, ratio, size, static_cast<unsigned long long>(kMaxWorkingCopy));
    return text;
}

}  // namespace

std::vector<std::uint8_t> FastConvertor::GetConverted(std::span<const std::uint8_t> buffer,
                                                      double ratio) const {
    const std::size_t n = buffer.size();
    if (n < 1) return {};

    // A factor of 1 (ratios below -1, infinities) needs no room and the driver
    // refuses it, as it does every ratio without a factor: the input comes back.
    // Ask for the factor itself: a room saturated at the top of the range can
    // equal n and must not pass for a factor of 1.
    const auto factor = native::blockRoom(ratio, 1);
    if (!factor || *factor == 1) return {buffer.begin(), buffer.end()};
    const auto room = native::blockRoom(ratio, n);
    // A factor too large for 32 bits is refused whatever n is.
    if (*room > kMaxWorkingCopy) throw pelora::TooLarge(workingCopyTooLarge(n, ratio, *room));
    const auto copySize = static_cast<std::size_t>(*room);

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

    // A refusal leaves dwBufferLength at n, and the cut then gives back the
    // input's bytes; running out of memory is the caller's error, not a refusal.
    if (native::detail::changeWaveSpeed(&format, &header, ratio) == native::detail::DriverOutcome::NoMemory) {
        throw std::bad_alloc();
    }
    return {working.get(), working.get() + header.dwBufferLength};
}

}  // namespace PeloraDotNet
