// The surface the npm package calls: the library's SpeedStream behind plain C
// functions. Each call that can fail returns 1 on success, else a kind of
// failure (or a null stream), and leaves the library's own message for
// pelora_web_error(), so JavaScript can throw the same words C++ callers see.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>

#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"

namespace {

constexpr int kDone = 1;
constexpr int kRefused = 0;   // a value the library does not take (std::invalid_argument)
constexpr int kFailed = -1;   // a call out of order, or memory exhausted

std::string lastError;
int lastKind = kDone;

template <class Work>
int attempt(Work&& work) {
    try {
        work();
        return kDone;
    } catch (const std::invalid_argument& e) {
        lastError = e.what();
        return kRefused;
    } catch (const std::bad_alloc&) {
        lastError = "out of memory";
    } catch (const std::exception& e) {
        lastError = e.what();
    } catch (...) {
        lastError = "unknown error";
    }
    return kFailed;
}

template <class Work>
int guarded(Work&& work) {
    lastKind = attempt(work);
    return lastKind;
}

}  // namespace

struct pelora_web_stream {
    pelora::SpeedStream stream;
    std::optional<pelora::PauseTrim> trim;  // as taken, for JavaScript to show
};

extern "C" {

const char* pelora_web_error(void) { return lastError.c_str(); }
int pelora_web_error_kind(void) { return lastKind; }

// bytesPerSample is the width of byte I/O (floats need none). A channel
// count beyond 16 bits goes in as the largest 16-bit one, which the library
// refuses in its own words.
pelora_web_stream* pelora_web_new(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio,
                                  std::uint32_t channels) {
    pelora_web_stream* made = nullptr;
    const auto count = static_cast<std::uint16_t>(channels > UINT16_MAX ? UINT16_MAX : channels);
    guarded([&] {
        made = new pelora_web_stream{pelora::SpeedStream(sampleRate, bytesPerSample, ratio, count), {}};
    });
    return made;
}

void pelora_web_free(pelora_web_stream* s) { delete s; }

int pelora_web_set_ratio(pelora_web_stream* s, double ratio) {
    return guarded([&] { s->stream.setRatio(ratio); });
}

double pelora_web_ratio(const pelora_web_stream* s) { return s->stream.ratio(); }

int pelora_web_write(pelora_web_stream* s, const std::uint8_t* bytes, std::size_t length) {
    return guarded([&] { s->stream.writeBytes(std::span(bytes, length)); });
}

int pelora_web_write_floats(pelora_web_stream* s, const float* samples, std::size_t count) {
    return guarded([&] { s->stream.writeFloats(std::span(samples, count)); });
}

// Reads return what was stored, or SIZE_MAX (-1 as JavaScript sees it) when
// the conversion they resume fails, out of memory for one.
constexpr std::size_t kReadFailed = SIZE_MAX;

std::size_t pelora_web_read(pelora_web_stream* s, std::uint8_t* out, std::size_t capacity) {
    std::size_t stored = kReadFailed;
    guarded([&] { stored = s->stream.readBytes(std::span(out, capacity)); });
    return stored;
}

std::size_t pelora_web_read_floats(pelora_web_stream* s, float* out, std::size_t capacity) {
    std::size_t stored = kReadFailed;
    guarded([&] { stored = s->stream.readFloats(std::span(out, capacity)); });
    return stored;
}

std::size_t pelora_web_available(const pelora_web_stream* s) { return s->stream.availableSamples(); }

std::size_t pelora_web_latency(const pelora_web_stream* s) { return s->stream.latency(); }

int pelora_web_reset(pelora_web_stream* s) {
    return guarded([&] { s->stream.reset(); });
}

int pelora_web_finish(pelora_web_stream* s) {
    return guarded([&] { s->stream.finish(); });
}

int pelora_web_done(const pelora_web_stream* s) { return s->stream.done() ? 1 : 0; }

// Shorter pauses, as the tool takes them: a preset's values (PauseTrim's
// defaults when `preset` is null), then maxPause and threshold where `given`
// has bit 1 and bit 2 set. A threshold beyond int goes in as the nearest int,
// which the library refuses in its own words. `on` 0 turns the stage off.
int pelora_web_set_pause_trim(pelora_web_stream* s, int on, const char* preset, int given, double maxPause,
                              double threshold) {
    return guarded([&] {
        std::optional<pelora::PauseTrim> trim;
        if (on) {
            trim = preset ? pelora::pauseTrimPreset(preset) : pelora::PauseTrim{};
            if (given & 1) trim->maxPause = maxPause;
            if (given & 2) trim->threshold = threshold <= INT_MIN ? INT_MIN
                                           : threshold >= INT_MAX ? INT_MAX : static_cast<int>(threshold);
        }
        s->stream.setPauseTrim(trim);  // a refused choice leaves the earlier one
        s->trim = trim;
    });
}

// The stage's longest pause in seconds and its threshold (0 and 0 when off).
double pelora_web_pause_max(const pelora_web_stream* s) { return s->trim ? s->trim->maxPause : 0.0; }
int pelora_web_pause_threshold(const pelora_web_stream* s) { return s->trim ? s->trim->threshold : 0; }

// A double: JavaScript takes no 64-bit integers from this build, and frame
// counts stay far below 2^53.
double pelora_web_frames_trimmed(const pelora_web_stream* s) {
    return static_cast<double>(s->stream.framesTrimmed());
}

int pelora_web_set_levelling(pelora_web_stream* s, int on, double target) {
    return guarded([&] {
        s->stream.setLevelling(on ? std::optional(pelora::Levelling{target}) : std::nullopt);
    });
}

}  // extern "C"
