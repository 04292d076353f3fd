/* The native counterpart of pelora.mjs's tempo() call: the same stream calls
 * through pelora.h (16-bit mono, 65,536-frame writes, each drained), timed
 * alone in the process, on one thread. Built by compare.sh against the
 * release build's libpelora.a; emscripten builds it too, to tell the JS
 * glue's part of the wasm time from the module's.
 * Usage: tempo RATIO RATE IN.raw OUT.raw (16-bit little-endian mono) */
#define _POSIX_C_SOURCE 199309L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "pelora/pelora.h"

enum { kBlockFrames = 65536 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int failed(const char *what) {
    fprintf(stderr, "tempo: %s: %s\n", what, pelora_last_error());
    return 1;
}

static int unreadable(const char *path) {
    perror(path);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: tempo RATIO RATE IN.raw OUT.raw\n");
        return 2;
    }
    const double ratio = atof(argv[1]);
    const uint32_t rate = (uint32_t)strtoul(argv[2], NULL, 10);
    FILE *in = fopen(argv[3], "rb");
    if (in == NULL || fseek(in, 0, SEEK_END) != 0) return unreadable(argv[3]);
    const long bytes = ftell(in);
    rewind(in);
    uint8_t *input = malloc((size_t)bytes + 1);
    if (input == NULL || fread(input, 1, (size_t)bytes, in) != (size_t)bytes) return unreadable(argv[3]);
    fclose(in);
    const size_t frames = (size_t)bytes / 2;
    /* As tempo() sizes its output; it grows if needed. */
    size_t room = 2 * ((size_t)((double)frames / ratio) + 4096);
    uint8_t *output = malloc(room);
    if (output == NULL) return unreadable("tempo");
    size_t length = 0;

    const double started = now();
    pelora_stream *stream = NULL;
    if (pelora_stream_new(rate, 2, ratio, 1, &stream) != PELORA_OK) return failed("stream");
    for (size_t at = 0;; at += kBlockFrames) {
        if (at < frames) {
            const size_t n = frames - at < kBlockFrames ? frames - at : kBlockFrames;
            if (pelora_stream_write(stream, input + 2 * at, 2 * n) != PELORA_OK) return failed("write");
        } else if (pelora_stream_finish(stream) != PELORA_OK) {
            return failed("finish");
        }
        for (;;) {
            if (length == room) {
                output = realloc(output, (room *= 2));
                if (output == NULL) return unreadable("tempo");
            }
            size_t stored = 0;
            const size_t want = room - length < 2 * kBlockFrames ? room - length : 2 * kBlockFrames;
            if (pelora_stream_read(stream, output + length, want, &stored) != PELORA_OK) return failed("read");
            length += stored;
            if (stored == 0) break;
        }
        if (at >= frames) break;
    }
    if (!pelora_stream_done(stream)) return failed("the stream held output back");
    pelora_stream_free(stream);
    fprintf(stderr, "%.3f\n", now() - started);

    FILE *out = fopen(argv[4], "wb");
    if (out == NULL || fwrite(output, 1, length, out) != length || fclose(out) != 0) {
        return unreadable(argv[4]);
    }
    free(input);
    free(output);
    return 0;
}
