/*
 * Changes the speed of one block of wave data in place. The work first checks the format, rate and
 * sizes, then converts into a private area sized by blockRoom, then copies the result back. The
 * cycle engine pulls samples through BlockSource and pushes them out through AreaSink, each
 * keeping its own byte cursor. The caller's block and its length change only after the engine has
 * finished, so a refusal or a failed allocation leaves both as they were. Exceptions stop at
 * changeWaveSpeed, and ChangeWaveSpeed reduces the outcome to 1 or 0.
 */
#include "driver.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cycle.hpp"
#include "pelora/engine.hpp"
#include "pelora/limits.hpp"

namespace PeloraDotNet::native {
namespace {

using detail::DriverOutcome;

constexpr std::int32_t kCompleted = 1;
constexpr std::int32_t kRefused = 0;
constexpr std::uint64_t kMaxArea = UINT32_MAX;  // the byte cursors are 32-bit

// Input side of the block conversion: readwav over the caller's block.
class BlockSource {
public:
    BlockSource(const waveFormat& fmt, const WAVEHDR* hdr) : fmt_(fmt), hdr_(hdr) {}
    std::int64_t available() const { return (fmt_.dataSize - cursor_) / fmt_.blockAlign; }
    std::int32_t read(std::int32_t* to, std::int32_t n) { return readwav(to, n, fmt_, hdr_, cursor_); }

private:
    // Borrowed, not copied: the format and the header must outlive the source.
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
        // The sum is taken in 64 bits, so it cannot wrap. A write ending exactly at size_ passes;
        // a refused one stores nothing and makes the engine's run end in Failed.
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

DriverOutcome convert(const WAVEFORMATEX& wfx, WAVEHDR& hdr, double fRate) {
    waveFormat fmt{};
    fmt.sampleRate = wfx.nSamplesPerSec;
    fmt.channels = wfx.nChannels;
    fmt.bytesPerSample = static_cast<std::uint16_t>(wfx.wBitsPerSample / 8);
    fmt.blockAlign = wfx.nBlockAlign;
    // The width and alignment checks must come before the remainder below, which divides by
    // blockAlign.
    if (!pelora::isSampleWidth(fmt.bytesPerSample)) return DriverOutcome::Refused;
    if (fmt.channels != 1) return DriverOutcome::Refused;
    if (fmt.blockAlign != fmt.bytesPerSample) return DriverOutcome::Refused;
    // Whole frames only: a trailing partial frame is dropped, not read as an error.
    fmt.dataSize = hdr.dwBufferLength - hdr.dwBufferLength % fmt.blockAlign;

    const auto range = detail::pitchRangeFor(fmt.sampleRate);
    if (!range) return DriverOutcome::Refused;
    const detail::RateCheck rate = detail::rateSettingFor(fRate, *range);
    if (rate.refusal != detail::RateRefusal::None) return DriverOutcome::Refused;
    // Sized from the full length, a partial last frame included. The limit also catches the
    // UINT64_MAX that blockRoom returns for sizes it cannot express.
    const auto areaSize = blockRoom(fRate, hdr.dwBufferLength);
    if (!areaSize || *areaSize > kMaxArea) return DriverOutcome::Refused;
    if (hdr.lpData == nullptr && hdr.dwBufferLength != 0) return DriverOutcome::Refused;

    detail::CycleEngine engine(*range, rate.setting);
    // malloc(0) may give null; ask for one byte so an empty input still converts.
    std::unique_ptr<std::uint8_t, FreeDeleter> area(
        static_cast<std::uint8_t*>(std::malloc(*areaSize == 0 ? 1 : *areaSize)));
    if (!area) return DriverOutcome::NoMemory;

    BlockSource source(fmt, &hdr);
    AreaSink sink(fmt, area.get(), *areaSize);
    // The input has ended and the sink has no full(), so the run can only end in Finished or
    // Failed.
    if (engine.advance(source, sink, /*inputEnded=*/true) != detail::Progress::Finished) {
        return DriverOutcome::Refused;
    }
    const std::uint32_t resultBytes = sink.bytesWritten();
    // lpData must have room for the result, which can be longer than the input when slowing down.
    // An empty input produces no bytes, so a null lpData is never copied to.
    if (resultBytes != 0) std::memcpy(hdr.lpData, area.get(), resultBytes);
    hdr.dwBufferLength = resultBytes;
    return DriverOutcome::Completed;
}

}  // namespace

// Room for ceil(1 / ratio) + 1 times the input: a ratio of 0.4 gives 2.5, rounded up to 3, plus 1,
// so 1000 bytes get 4000.
std::optional<std::uint64_t> blockRoom(double ratio, std::uint64_t bytes) {
    const double ceiling = std::ceil(1.0 / ratio);
    // The negated comparison also catches NaN. A ratio of +0 gives infinity, which would pass it,
    // so zero is tested separately.
    if (!(ceiling >= 0.0) || ratio == 0.0) return std::nullopt;
    // The factor is an unsigned 32-bit count; beyond that no block has the room.
    const double factor = ceiling + 1.0;
    if (!(factor <= static_cast<double>(UINT32_MAX))) return UINT64_MAX;
    const auto exact = static_cast<std::uint64_t>(factor);
    // Dividing tests for overflow without causing it; exact is at least 1 here, so the division is
    // defined.
    if (bytes > UINT64_MAX / exact) return UINT64_MAX;
    return exact * bytes;
}

namespace detail {

DriverOutcome changeWaveSpeed(const WAVEFORMATEX* pWaveFmt, WAVEHDR* pWaveHdr, double fRate) noexcept {
    if (pWaveFmt == nullptr || pWaveHdr == nullptr) return DriverOutcome::Refused;
    try {
        return convert(*pWaveFmt, *pWaveHdr, fRate);
    } catch (const std::bad_alloc&) {
        return DriverOutcome::NoMemory;
    } catch (...) {
        return DriverOutcome::Refused;
    }
}

}  // namespace detail

std::int32_t ChangeWaveSpeed(const WAVEFORMATEX* pWaveFmt, WAVEHDR* pWaveHdr, double fRate) {
    return detail::changeWaveSpeed(pWaveFmt, pWaveHdr, fRate) == DriverOutcome::Completed ? kCompleted : kRefused;
}

}  // namespace PeloraDotNet::native
