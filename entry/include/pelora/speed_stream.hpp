#pragma once
// Streaming speed change: samples in as they arrive, converted samples out as
// soon as they are final. For a constant ratio a one-channel stream gives
// exactly what the block conversion gives for the whole input, however the
// input is cut into chunks and wherever reads fall in between.
//
// Several channels (interleaved) are changed together: the pitch period is
// found once per cycle on the floor of the channels' mean, and every splice
// falls on the same frame in every channel, so the channels stay aligned and
// come out equally long. N equal channels give N copies of the mono output.
//
// Memory stays at a few working frames plus a bounded amount of output: once
// about 16,384 frames of output wait to be read the stream stops converting
// (back pressure) and goes on when they are read. Callers loop:
//
//   pelora::SpeedStream stream(44100, 2, 1.5, 2);  // 16-bit stereo, 1.5x faster
//   std::vector<std::uint8_t> out(8192);
//   while (auto chunk = next_chunk()) {                   // any sizes
//       stream.writeBytes(*chunk);
//       while (std::size_t n = stream.readBytes(out)) sink(out.data(), n);
//   }
//   stream.finish();
//   while (!stream.done()) sink(out.data(), stream.readBytes(out));
//
// Thread safety: one stream is used by one thread at a time; different
// streams may be used on any threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "pelora/errors.hpp"
#include "pelora/export.hpp"
#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/time_map.hpp"

namespace pelora {

// Thrown by a write after finish() (a std::logic_error, code Finished).
class PELORA_API StreamFinished : public std::logic_error, public Error {
public:
    StreamFinished();
    ~StreamFinished() override;  // out of line: the library holds the one type record
};

class PELORA_API SpeedStream {
public:
    // `channels` (1 to kMaxChannels) interleaved at sampleRate (kMinSampleRate
    // to kMaxSampleRate) frames per second, bytesPerSample 1 to kMaxBytesPerSample for
    // byte I/O (1-byte data is unsigned and held at 16-bit scale, as
    // (byte - 128) * 256). Throws std::invalid_argument for a refused format
    // or ratio (see setRatio), std::bad_alloc when memory runs out.
    SpeedStream(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio,
                std::uint16_t channels = 1);
    ~SpeedStream();
    // A moved-from stream throws std::logic_error from every call.
    SpeedStream(SpeedStream&&) noexcept;
    SpeedStream& operator=(SpeedStream&&) noexcept;
    SpeedStream(const SpeedStream&) = delete;
    SpeedStream& operator=(const SpeedStream&) = delete;

    // Changes the ratio from the next cycle on, at any moment: no sample is
    // dropped or repeated outside a crossfaded splice. Any finite ratio above
    // 0 is taken; 1, and ratios so near 1 that a splice would come only after
    // 2^31 samples (within about 1.7e-7 of 1 at 22,050 Hz), pass the audio
    // through unchanged. Throws std::invalid_argument, leaving the ratio as it
    // was, for ratios not above 0, NaN, infinite, or so small that
    // ceil(1 / ratio) + 1 passes 2^32 - 1 (where the block call has no room
    // for any output either).
    void setRatio(double ratio);
    double ratio() const;

    // Input, interleaved: PCM bytes of the stream's width, little-endian (any
    // split, including inside a sample); int32 samples at the stream's scale;
    // or floats, carried as int32 at kFloatScale (x * 2^23 rounded to nearest,
    // halves away from 0; beyond +-256 held at the int32 limits). Writes may
    // stop inside a frame; the next goes on from there. Throws StreamFinished
    // after finish(); std::invalid_argument for a NaN or infinite float (then
    // nothing of that call is taken); std::logic_error for samples or floats
    // while a byte write has left part of a sample.
    void writeBytes(std::span<const std::uint8_t> bytes);
    void writeSamples(std::span<const std::int32_t> samples);
    void writeFloats(std::span<const float> samples);

    // Ends the input. A trailing partial sample or frame is dropped. Idempotent.
    void finish();

    // Converted output; each returns how many values it stored, converting
    // more as room allows. Bytes may stop inside a sample: the next readBytes
    // goes on from there. Samples and floats are whole frames only, and throw
    // std::logic_error when a byte read has stopped inside a frame. Floats are
    // samples / kFloatScale. Bytes hold samples beyond the width (floats or
    // int32 written to a narrower stream) at its limits. 0 with done() false
    // means "write more input".
    std::size_t readBytes(std::span<std::uint8_t> out);
    std::size_t readSamples(std::span<std::int32_t> out);
    std::size_t readFloats(std::span<float> out);
    // Samples (not frames) ready now, at most the back-pressure bound; 0 only
    // when the stream needs input or is done.
    std::size_t availableSamples() const;
    // The most input frames to write between reads at the current ratio: about
    // half the back-pressure bound's output. The stream holds back once that
    // bound waits, and keeps a copy of the input it has not taken then; writes
    // of at most this many, each followed by reading what is ready, never
    // leave input in such a copy. Any other size gives the same output.
    std::size_t framesPerWrite() const;

    // finish() was called and every output sample has been read.
    bool done() const;

    // Drops all buffered input and output, as for a seek: the stream is new
    // again, with the same format, ratio and stages (which start afresh).
    void reset();

    // Input frames the stream holds before any output can appear, a constant
    // of the sample rate: its working frame, 2 * (sampleRate / 60). Output
    // then follows input with a delay of about that many frames.
    std::size_t latency() const;

    // Optional stages (pelora/listening.hpp), off by default; std::nullopt
    // turns one off. Chosen before the first write (or after reset()):
    // shorter pauses before the speed change (to the longest pause heard at
    // the stream's ratio: see pelora/listening.hpp), a slow levelling gain after it
    // (its full scale is kFloatScale when the first write is floats, the
    // width's otherwise). Beyond latency(), the pause stage holds up to 10 ms
    // of input, and in a pause up to the part it keeps; levelling holds up to
    // 20 ms of output. Throw std::invalid_argument for refused settings (the
    // stage stays as it was), std::logic_error once input was written (and
    // for levelling in a build without libebur128).
    void setPauseTrim(const std::optional<PauseTrim>& trim);
    void setLevelling(const std::optional<Levelling>& levelling);
    // The stages as chosen (std::nullopt for one that is off).
    std::optional<PauseTrim> pauseTrim() const;
    std::optional<Levelling> levelling() const;
    // Input frames the pause stage has removed since the start or reset().
    std::int64_t framesTrimmed() const;

    // The time map (pelora/time_map.hpp), off by default and free when off:
    // asked for before the first write (or after reset(), which starts it
    // afresh), it records where each input frame goes, pause trim, ratio
    // changes and the flushed tail included. takeTimeMap() hands over the
    // points final so far and forgets them, so a live caller keeps memory
    // bounded; once done(), the points taken end at
    // (input frames, output frames). enableTimeMap() throws std::logic_error
    // once input was written; takeTimeMap() without it, too.
    void enableTimeMap();
    bool timeMapEnabled() const;
    std::vector<TimePoint> takeTimeMap();

    std::uint32_t sampleRate() const;
    std::uint16_t bytesPerSample() const;
    std::uint16_t channels() const;

private:
    struct State;
    State& state() const;
    std::unique_ptr<State> state_;
};

}  // namespace pelora

// The names of release 0.2.
namespace PeloraDotNet {
using StreamFinished [[deprecated("use pelora::StreamFinished")]] = pelora::StreamFinished;
using SpeedStream [[deprecated("use pelora::SpeedStream")]] = pelora::SpeedStream;
}  // namespace PeloraDotNet
