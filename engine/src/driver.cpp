#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cycle.hpp"
#include "pelora/engine.hpp"

namespace PeloraDotNet::native {
namespace {

constexpr std::int32_t kCompleted = 1;
constexpr std::int32_t kRefused = 0;

// Input side of the block conversion: readwav over the caller's block.
class BlockSource {
public:
    BlockSource(const waveFormat& fmt, const WAVEHDR* hdr) : fmt_(fmt), hdr_(hdr) {}
    std::int64_t available() const { return (fmt_.dataSize - cursor_) / fmt_.blockAlign; }
    std::int32_t read(std::int32_t* to, std::int32_t n) { return readwav(to, n, fmt_, hdr_, cursor_); }

private:
    const waveFormat& fmt_;
    const WAVEHDR* hdr_;
    std::uint32_t cursor_ = 0;
};

// Output side: writewav into the private output area, refusing any write
// that would pass its end rather than trusting the size bound.
class AreaSink {
public:
    AreaSink(const waveFormat& fmt, std::uint8_t* area, std::uint64_t size)
        : fmt_(fmt), area_(area), size_(size) {}
    bool write(const std::int32_t* from, std::int32_t n) {
        if (n <= 0) return true;
        const std::uint64_t bytes = std::uint64_t{fmt_.bytesPerSample} * static_cast<std::uint64_t>(n);
        if (cursor_ + bytes > size_) return false;
        writewav(from, n, fmt_, area_, cursor_);
        return true;
    }
    std::uint32_t bytesWritten() const { return cursor_; }

private:
    const waveFormat& fmt_;
    std::uint8_t* area_;
    std::uint64_t size_;
    std::uint32_t cursor_ = 0;
};

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Room the caller provides and the output area takes: (ceil(stretch) + 1) *
// input bytes, or nothing when that does not fit in 32 bits.
std::optional<std::uint32_t> outputAreaSize(double stretch, std::uint32_t inputBytes) {
    const double ceiling = std::ceil(stretch);
    if (!(ceiling < static_cast<double>(UINT32_MAX))) return std::nullopt;
    const std::uint64_t factor = static_cast<std::uint64_t>(ceiling) + 1;
    const std::uint64_t size = factor * inputBytes;
    if (size > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(size);
}

std::int32_t convert(const WAVEFORMATEX& wfx, WAVEHDR& hdr, double fRate) {
    waveFormat fmt{};
    fmt.sampleRate = wfx.nSamplesPerSec;
    fmt.channels = wfx.nChannels;
    fmt.bytesPerSample = static_cast<std::uint16_t>(wfx.wBitsPerSample / 8);
    fmt.blockAlign = wfx.nBlockAlign;
    if (fmt.bytesPerSample == 0 || fmt.bytesPerSample > 4) return kRefused;
    if (fmt.channels != 1) return kRefused;
    if (fmt.blockAlign != fmt.bytesPerSample) return kRefused;
    // Whole frames only: a trailing partial frame is dropped, not read as an error.
    fmt.dataSize = hdr.dwBufferLength - hdr.dwBufferLength % fmt.blockAlign;

    const auto range = detail::pitchRangeFor(fmt.sampleRate);
    if (!range) return kRefused;
    const auto rate = detail::rateSettingFor(fRate, *range);
    if (!rate) return kRefused;
    const auto areaSize = outputAreaSize(rate->stretch, hdr.dwBufferLength);
    if (!areaSize) return kRefused;
    if (hdr.lpData == nullptr && hdr.dwBufferLength != 0) return kRefused;

    detail::CycleEngine engine(*range, *rate);
    // malloc(0) may give null; ask for one byte so an empty input still converts.
    std::unique_ptr<std::uint8_t, FreeDeleter> area(
        static_cast<std::uint8_t*>(std::malloc(*areaSize == 0 ? 1 : *areaSize)));
    if (!area) return kRefused;

    BlockSource source(fmt, &hdr);
    AreaSink sink(fmt, area.get(), *areaSize);
    if (engine.advance(source, sink, /*inputEnded=*/true) != detail::Progress::Finished) {
        return kRefused;
    }
    const std::uint32_t resultBytes = sink.bytesWritten();
    if (resultBytes != 0) std::memcpy(hdr.lpData, area.get(), resultBytes);
    hdr.dwBufferLength = resultBytes;
    return kCompleted;
}

}  // namespace

std::int32_t ChangeWaveSpeed(const WAVEFORMATEX* pWaveFmt, WAVEHDR* pWaveHdr, double fRate) {
    if (pWaveFmt == nullptr || pWaveHdr == nullptr) return kRefused;
    try {
        return convert(*pWaveFmt, *pWaveHdr, fRate);
    } catch (...) {
        return kRefused;
    }
}

}  // namespace PeloraDotNet::native
