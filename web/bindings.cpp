// The surface the npm package calls: the library's SpeedStream behind plain C
// functions. Each call that can fail returns 0 (or a null stream) and leaves
// the library's own message for pelora_web_error(), so JavaScript can throw
// the same words the C++ callers see.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "pelora/speed_stream.hpp"

namespace {

std::string lastError;

template <class Work>
int guarded(Work&& work) {
    try {
        work();
        return 1;
    } catch (const std::bad_alloc&) {
        lastError = "out of memory";
    } catch (const std::exception& e) {
        lastError = e.what();
    } catch (...) {
        lastError = "unknown error";
    }
    return 0;
}

}  // namespace

struct pelora_web_stream {
    PeloraDotNet::SpeedStream stream;
};

extern "C" {

const char* pelora_web_error(void) { return lastError.c_str(); }

pelora_web_stream* pelora_web_new(std::uint32_t sampleRate, std::uint16_t bytesPerSample, double ratio) {
    pelora_web_stream* made = nullptr;
    guarded([&] { made = new pelora_web_stream{PeloraDotNet::SpeedStream(sampleRate, bytesPerSample, ratio)}; });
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

std::size_t pelora_web_read(pelora_web_stream* s, std::uint8_t* out, std::size_t capacity) {
    return s->stream.readBytes(std::span(out, capacity));
}

int pelora_web_finish(pelora_web_stream* s) {
    return guarded([&] { s->stream.finish(); });
}

int pelora_web_done(const pelora_web_stream* s) { return s->stream.done() ? 1 : 0; }

}  // extern "C"
