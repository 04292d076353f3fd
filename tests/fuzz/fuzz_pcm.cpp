// readwav and writewav with arbitrary descriptors, lengths and cursors, also
// outside the data model. Areas are allocated to their exact size, so that
// AddressSanitizer sees any touch outside the source data, the destination
// room or the sample array; sentinels catch writes past the samples stored.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "pelora/pcm.hpp"

using namespace PeloraDotNet::native;

namespace {
constexpr std::int32_t kSentinel = 0x5EED5EED;
constexpr std::uint64_t kMaxElements = 1 << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    waveFormat fmt{};
    fmt.sampleRate = in.take<std::uint32_t>();
    fmt.channels = in.take<std::uint8_t>() % 9;  // 0 to 8
    fmt.bytesPerSample = in.take<std::uint8_t>() % 7;  // 0 to 6
    const auto alignKind = in.take<std::uint8_t>();
    fmt.blockAlign = alignKind < 200 ? static_cast<std::uint16_t>(fmt.channels * fmt.bytesPerSample)
                                     : static_cast<std::uint16_t>(alignKind - 200);
    const auto length = static_cast<std::int32_t>(in.take<std::int16_t>());
    const auto cursorKind = in.take<std::uint16_t>();
    const std::vector<std::uint8_t> source = in.rest();
    fmt.dataSize = static_cast<std::uint32_t>(source.size());

    // Exactly dataSize bytes of source.
    std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[source.size() + (source.empty() ? 1 : 0)]);
    if (!source.empty()) std::memcpy(src.get(), source.data(), source.size());
    WAVEHDR hdr{};
    hdr.lpData = src.get();
    hdr.dwBufferLength = fmt.dataSize;

    const std::uint64_t elements = length > 0 ? std::uint64_t(length) * fmt.channels : 0;
    if (elements > kMaxElements) return 0;
    std::vector<std::int32_t> samples(elements + 1, kSentinel);
    std::uint32_t cursor = cursorKind % (fmt.dataSize + 8);
    const std::uint32_t cursorBefore = cursor;
    const std::int32_t got = readwav(samples.data(), length, fmt, &hdr, cursor);
    if (got < -1 || static_cast<std::int64_t>(got) > static_cast<std::int64_t>(elements)) __builtin_trap();
    if (got <= 0 && cursor != cursorBefore) __builtin_trap();
    if (got > 0 && cursor - cursorBefore != std::uint32_t(got) * fmt.bytesPerSample) __builtin_trap();
    for (std::uint64_t i = got > 0 ? std::uint64_t(got) : 0; i <= elements; ++i) {
        if (samples[i] != kSentinel) __builtin_trap();
    }

    // Write what was read (or the sentinels) into exactly the room it needs.
    const std::uint64_t room = elements * fmt.bytesPerSample;
    const std::uint32_t offset = cursorKind % 16;
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[offset + room + 1]);
    std::uint32_t wcursor = offset;
    if (writewav(samples.data(), length, fmt, dst.get(), wcursor) != 0) __builtin_trap();
    if (wcursor != offset && wcursor != offset + room) __builtin_trap();
    return 0;
}
