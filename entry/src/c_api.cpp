/*
 * Puts a C interface over the block conversion and the stream, turning C++ exceptions into status
 * codes. A typical call checks its pointers first, then runs the C++ work inside guarded or
 * onStream; a failure leaves its reason in a per-thread string that pelora_last_error hands out.
 * Results go to the caller's pointers after the C++ call has returned, so a throw leaves them as
 * they were. A stream handle also keeps time map points between calls: taking the map refills that
 * store, and a reset empties it.
 */
#include "pelora/pelora.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelora/errors.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "pelora/speed_stream.hpp"
#include "pelora/time_map.hpp"
#include "time_map_lookup.hpp"

// The opaque handle of the C interface. It owns the stream by value, so deleting the handle
// destroys both the stream and the points kept here.
struct pelora_stream {
    pelora::SpeedStream stream;
    // Time map points taken from the stream and not yet handed out.
    std::vector<pelora::TimePoint> mapPoints{};
    // Index of the next point to hand out. It must never pass mapPoints.size(), since the points
    // left are counted by an unsigned subtraction; equal to the size means that the store is used
    // up.
    std::size_t mapNext = 0;
};

namespace {

using pelora::SpeedStream;

// The reason for the last failed call on this thread, for pelora_last_error.
// WebAssembly without threads has one thread and no thread-local storage:
// there a plain variable is that thread's.
#if defined(__wasm__) && !defined(__wasm_atomics__)
std::string lastError;
#else
thread_local std::string lastError;
#endif

// Records the reason and gives the status back, so that callers can write "return failed(...)". It
// must not throw, because it also runs in guarded's catch blocks and outside any try; copying the
// text may need memory, hence the try here.
pelora_status failed(pelora_status status, const char* reason) {
    try {
        lastError = reason;
    } catch (...) {
        lastError.clear();  // no room for the text: the status still tells
    }
    return status;
}

// For failures with no text of their own: the general description of the status becomes the last
// error.
pelora_status failed(pelora_status status) { return failed(status, pelora_status_text(status)); }

// The one rule from exceptions to statuses: the library's own carry their
// status as their code; running out of memory is PELORA_NO_MEMORY, whatever
// asked for it; anything else is a fault of the library, never a refusal.
static_assert(static_cast<int>(pelora::ErrorCode::OutOfRange) == PELORA_OUT_OF_RANGE &&
              static_cast<int>(pelora::ErrorCode::Refused) == PELORA_REFUSED &&
              static_cast<int>(pelora::ErrorCode::Finished) == PELORA_FINISHED &&
              static_cast<int>(pelora::ErrorCode::OutOfOrder) == PELORA_OUT_OF_ORDER);

// Runs `work`, turning every exception into a status and its message into
// the thread's last error.
template <class Work>
pelora_status guarded(Work&& work) {
    try {
        const pelora_status status = work();
        // Work may also fail by returning a status, as pelora_convert does when malloc gives NULL;
        // going through failed gives that path a last error too. Success leaves the earlier error
        // text in place.
        return status == PELORA_OK ? status : failed(status);
    } catch (const std::bad_alloc&) {
        // This handler and the next must stay ahead of the std::exception one: both types derive
        // from it and would otherwise end up as PELORA_INTERNAL_ERROR.
        return failed(PELORA_NO_MEMORY);
    } catch (const std::length_error&) {
        return failed(PELORA_NO_MEMORY);  // a container asked for more than it can hold
    } catch (const std::exception& e) {
        // A cross-cast: the library's exceptions derive from a standard exception and, separately,
        // from pelora::Error, as StreamFinished does. The cast gives null for any other exception,
        // which then counts as an internal error but keeps its what() text.
        const auto* known = dynamic_cast<const pelora::Error*>(&e);
        return failed(known ? static_cast<pelora_status>(known->code()) : PELORA_INTERNAL_ERROR, e.what());
    } catch (...) {
        return failed(PELORA_INTERNAL_ERROR);
    }
}

// Runs `work` on the stream's SpeedStream, guarded; a null stream is an
// invalid argument.
template <class Stream, class Work>
pelora_status onStream(Stream* stream, Work&& work) {
    if (stream == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return guarded([&] {
        work(stream->stream);
        return PELORA_OK;
    });
}

}  // namespace

extern "C" {

const char* pelora_version(void) { return PELORA_VERSION; }

const char* pelora_last_error(void) { return lastError.c_str(); }

const char* pelora_status_text(pelora_status status) {
    switch (status) {
        case PELORA_OK: return "ok";
        case PELORA_INVALID_ARGUMENT: return "invalid argument (null pointer)";
        case PELORA_OUT_OF_RANGE: return "working copy beyond 2147483647 bytes";
        case PELORA_NO_MEMORY: return "out of memory";
        case PELORA_REFUSED: return "format, ratio or float value refused";
        case PELORA_FINISHED: return "stream already finished";
        case PELORA_INTERNAL_ERROR: return "internal error";
        case PELORA_OUT_OF_ORDER:
            return "call out of order (a byte transfer stopped inside a sample or frame, or a stage chosen after "
                   "a write)";
    }
    // Reached for numbers outside the enum, which a C caller can pass. The switch has no default,
    // so compilers that warn about unhandled enum values can point out a status added without a
    // text.
    return "unknown status";
}

pelora_status pelora_check_format(uint64_t sample_rate, uint64_t bytes_per_sample, uint64_t channels) {
    // The check reports a refusal by throwing; guarded turns that into the status and keeps the
    // message as the last error.
    return guarded([&] {
        pelora::checkFormat(sample_rate, bytes_per_sample, channels);
        return PELORA_OK;
    });
}

pelora_status pelora_convert(const uint8_t* input, size_t length, double ratio, uint8_t** output,
                             size_t* output_length) {
    // A null input is accepted with length 0, where it makes an empty span. Both output pointers
    // are needed even then.
    if ((input == nullptr && length != 0) || output == nullptr || output_length == nullptr) {
        return failed(PELORA_INVALID_ARGUMENT);
    }
    return guarded([&] {
        const std::span<const std::uint8_t> in(input, length);
        const auto result = PeloraDotNet::FastConvertor().GetConverted(in, ratio);
        // Stays null for an empty result, so the caller gets NULL and 0 and malloc is not asked
        // for zero bytes, for which it may return either null or a pointer.
        std::uint8_t* copy = nullptr;
        if (!result.empty()) {
            // The result's own memory goes away with it at the end of this block, so the caller
            // gets a copy. It must come from malloc because pelora_free releases it with
            // std::free.
            copy = static_cast<std::uint8_t*>(std::malloc(result.size()));
            if (copy == nullptr) return PELORA_NO_MEMORY;
            std::memcpy(copy, result.data(), result.size());
        }
        *output = copy;
        *output_length = result.size();
        return PELORA_OK;
    });
}

void pelora_free(void* memory) { std::free(memory); }

pelora_status pelora_stream_new(uint32_t sample_rate, uint16_t bytes_per_sample, double ratio, uint16_t channels,
                                pelora_stream** stream) {
    if (stream == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    // The caller's pointer is set only once the whole handle is built. If the SpeedStream
    // constructor throws, the language releases the memory taken by new, so nothing leaks and
    // *stream keeps its old value.
    return guarded([&] {
        *stream = new pelora_stream{pelora::SpeedStream(sample_rate, bytes_per_sample, ratio, channels)};
        return PELORA_OK;
    });
}

pelora_status pelora_stream_set_ratio(pelora_stream* stream, double ratio) {
    return onStream(stream, [&](SpeedStream& s) { s.setRatio(ratio); });
}

pelora_status pelora_stream_write(pelora_stream* stream, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr && length != 0) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](SpeedStream& s) { s.writeBytes(std::span(bytes, length)); });
}

pelora_status pelora_stream_write_floats(pelora_stream* stream, const float* samples, size_t count) {
    if (samples == nullptr && count != 0) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](SpeedStream& s) { s.writeFloats(std::span(samples, count)); });
}

pelora_status pelora_stream_finish(pelora_stream* stream) {
    return onStream(stream, [](SpeedStream& s) { s.finish(); });
}

pelora_status pelora_stream_read(pelora_stream* stream, uint8_t* out, size_t capacity, size_t* stored) {
    if (stored == nullptr || (out == nullptr && capacity != 0)) return failed(PELORA_INVALID_ARGUMENT);
    // The assignment happens after readBytes returns, so *stored is unchanged when the read
    // throws.
    return onStream(stream, [&](SpeedStream& s) { *stored = s.readBytes(std::span(out, capacity)); });
}

pelora_status pelora_stream_read_floats(pelora_stream* stream, float* out, size_t capacity, size_t* stored) {
    if (stored == nullptr || (out == nullptr && capacity != 0)) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](SpeedStream& s) { *stored = s.readFloats(std::span(out, capacity)); });
}

pelora_status pelora_stream_ratio(const pelora_stream* stream, double* ratio) {
    if (ratio == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](const SpeedStream& s) { *ratio = s.ratio(); });
}

pelora_status pelora_stream_available(const pelora_stream* stream, size_t* samples) {
    if (samples == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](const SpeedStream& s) { *samples = s.availableSamples(); });
}

pelora_status pelora_stream_reset(pelora_stream* stream) {
    if (stream == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return guarded([&] {
        stream->stream.reset();
        // Points of the map before the reset, not yet handed out, belong to no input now.
        stream->mapPoints.clear();
        // Must go together with the clear. With mapNext left at 3 and no points, the two would
        // differ, so the next take would skip its refill and compute 0 - 3, which wraps to a huge
        // count and reads outside the vector.
        stream->mapNext = 0;
        return PELORA_OK;
    });
}

pelora_status pelora_stream_latency(const pelora_stream* stream, size_t* frames) {
    if (frames == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](const SpeedStream& s) { *frames = s.latency(); });
}

// A null stream gives 0 without recording an error, unlike the calls that return a status.
int pelora_stream_done(const pelora_stream* stream) { return stream != nullptr && stream->stream.done() ? 1 : 0; }

void pelora_stream_free(pelora_stream* stream) { delete stream; }

// Shorter pauses and levelling: a choice after the first write is out of order.
pelora_status pelora_pause_trim_preset(const char* name, double* max_pause, int* threshold) {
    if (name == nullptr || max_pause == nullptr || threshold == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return guarded([&] {
        // An unknown name throws here, before either output is written.
        const auto trim = pelora::pauseTrimPreset(name);
        *max_pause = trim.maxPause;
        *threshold = trim.threshold;
        return PELORA_OK;
    });
}

pelora_status pelora_check_pause_trim(double max_pause, int threshold) {
    return guarded([&] {
        // Here 0 is checked like any other pause length; only pelora_stream_set_pause_trim reads
        // it as "off".
        pelora::checkPauseTrim({max_pause, threshold});
        return PELORA_OK;
    });
}

pelora_status pelora_stream_set_pause_trim(pelora_stream* stream, double max_pause, int threshold) {
    if (stream == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return guarded([&] {
        std::optional<pelora::PauseTrim> trim;
        // Exactly 0 leaves trim empty, which turns the stage off, and threshold is then ignored.
        // NaN compares unequal to 0, so it is passed on to setPauseTrim as a setting.
        if (max_pause != 0.0) trim = pelora::PauseTrim{max_pause, threshold};
        stream->stream.setPauseTrim(trim);
        return PELORA_OK;
    });
}

pelora_status pelora_stream_set_levelling(pelora_stream* stream, int enabled, double target_lufs) {
    if (stream == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    // Tested before the stream is touched, so such a build answers PELORA_REFUSED even after the
    // first write. Turning the stage off skips this test.
    if (enabled && !pelora::loudnessAvailable()) {
        return failed(PELORA_REFUSED, "loudness levelling is not available in this build");
    }
    return guarded([&] {
        std::optional<pelora::Levelling> levelling;
        if (enabled) levelling = pelora::Levelling{target_lufs};
        stream->stream.setLevelling(levelling);
        return PELORA_OK;
    });
}

pelora_status pelora_stream_pause_trim(const pelora_stream* stream, double* max_pause, int* threshold) {
    if (max_pause == nullptr || threshold == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](const SpeedStream& s) {
        // A stage that is off reads as 0 and 0; passing these back to pelora_stream_set_pause_trim
        // selects "off" again.
        const auto trim = s.pauseTrim();
        *max_pause = trim ? trim->maxPause : 0.0;
        *threshold = trim ? trim->threshold : 0;
    });
}

pelora_status pelora_stream_levelling(const pelora_stream* stream, int* enabled, double* target_lufs) {
    if (enabled == nullptr || target_lufs == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return onStream(stream, [&](const SpeedStream& s) {
        const auto levelling = s.levelling();
        *enabled = levelling ? 1 : 0;
        *target_lufs = levelling ? levelling->target : 0.0;
    });
}

pelora_status pelora_stream_frames_trimmed(const pelora_stream* stream, int64_t* frames) {
    if (stream == nullptr || frames == nullptr) return failed(PELORA_INVALID_ARGUMENT);
    return guarded([&] {
        *frames = stream->stream.framesTrimmed();
        return PELORA_OK;
    });
}

pelora_status pelora_stream_enable_time_map(pelora_stream* stream) {
    return onStream(stream, [](SpeedStream& s) { s.enableTimeMap(); });
}

pelora_status pelora_stream_take_time_map(pelora_stream* stream, int64_t* pairs, size_t capacity, size_t* stored) {
    if (stream == nullptr || stored == nullptr || (pairs == nullptr && capacity != 0)) {
        return failed(PELORA_INVALID_ARGUMENT);
    }
    return guarded([&] {
        // The stream hands over all its final points at once and forgets them, so those beyond
        // capacity wait here. Refilling only when none are left keeps them in order and loses
        // none. With 5 points and capacity 2, calls store 2, 2 and 1, and the fourth asks the
        // stream again.
        if (stream->mapNext == stream->mapPoints.size()) {
            stream->mapPoints = stream->stream.takeTimeMap();
            stream->mapNext = 0;
        }
        const std::size_t n = std::min(capacity, stream->mapPoints.size() - stream->mapNext);
        for (std::size_t i = 0; i < n; ++i) {
            const pelora::TimePoint& p = stream->mapPoints[stream->mapNext + i];
            pairs[2 * i] = p.input;
            pairs[2 * i + 1] = p.output;
        }
        stream->mapNext += n;
        *stored = n;
        return PELORA_OK;
    });
}

pelora_status pelora_map_frames(const int64_t* pairs, size_t count, const double* frames, double* mapped,
                                size_t n) {
    if ((pairs == nullptr && count != 0) || ((frames == nullptr || mapped == nullptr) && n != 0)) {
        return failed(PELORA_INVALID_ARGUMENT);
    }
    return guarded([&] {
        // A pass of its own, so that a NaN anywhere is found before the first result is written.
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(frames[i])) throw pelora::Refused("frame " + std::to_string(i) + " to map is not a number");
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Each result depends only on its own frame, which is read before mapped[i] is stored,
            // so frames and mapped may be the same array. The two lambdas read the interleaved
            // pairs in place: point k has its input at 2k and its output at 2k + 1.
            mapped[i] = pelora::detail::lookUp(
                count, [&](std::size_t k) { return pairs[2 * k]; }, [&](std::size_t k) { return pairs[2 * k + 1]; },
                frames[i]);
        }
        return PELORA_OK;
    });
}

}  // extern "C"
