/* The pause and levelling options of the C API, from C. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "pelora/pelora.h"

#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                    \
        }                                                                \
    } while (0)

int main(void) {
    double max_pause = 0;
    int threshold = 0;
    CHECK(pelora_pause_trim_preset("medium", &max_pause, &threshold) == PELORA_OK);
    CHECK(max_pause == 0.5 && threshold == 35);
    CHECK(pelora_pause_trim_preset("loud", &max_pause, &threshold) == PELORA_REFUSED);
    CHECK(pelora_pause_trim_preset(NULL, &max_pause, &threshold) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_set_pause_trim(NULL, 0.5, 35) == PELORA_INVALID_ARGUMENT);

    /* One second of tone, three of silence, one of tone: trimming shortens the middle. */
    enum { rate = 22050, frames = 5 * rate };
    unsigned char *pcm = calloc(frames, 2);
    CHECK(pcm != NULL);
    for (int i = 0; i < frames; ++i) {
        if (i < rate || i >= 4 * rate) {
            short v = (short)(8000 * sin(i * 0.07));
            pcm[2 * i] = (unsigned char)(v & 0xff);
            pcm[2 * i + 1] = (unsigned char)((v >> 8) & 0xff);
        }
    }
    size_t lengths[2];
    for (int trimmed = 0; trimmed < 2; ++trimmed) {
        pelora_stream *s = NULL;
        CHECK(pelora_stream_new(rate, 2, 1.5, 1, &s) == PELORA_OK);
        CHECK(pelora_stream_set_pause_trim(s, 0.1, 35) == PELORA_REFUSED);
        CHECK(pelora_stream_set_levelling(s, 1, 4.0) == PELORA_REFUSED);
        CHECK(pelora_stream_set_pause_trim(s, trimmed ? max_pause : 0.0, threshold) == PELORA_OK);
        CHECK(pelora_stream_set_levelling(s, trimmed, -16.0) == PELORA_OK);
        CHECK(pelora_stream_write(s, pcm, 2 * (size_t)frames) == PELORA_OK);
        CHECK(pelora_stream_set_pause_trim(s, 0.5, 35) == PELORA_REFUSED); /* too late */
        CHECK(pelora_stream_finish(s) == PELORA_OK);
        unsigned char out[4096];
        size_t stored = 0, total = 0;
        do {
            CHECK(pelora_stream_read(s, out, sizeof out, &stored) == PELORA_OK);
            total += stored;
        } while (stored > 0);
        CHECK(pelora_stream_done(s));
        lengths[trimmed] = total;
        pelora_stream_free(s);
    }
    /* 3 s of silence become 0.5 s: 2.5 s less input, 1.67 s less output. */
    double saved = (double)(lengths[0] - lengths[1]) / 2.0 / rate;
    CHECK(saved > 1.5 && saved < 1.8);
    free(pcm);
    printf("c api listening: all passed\n");
    return 0;
}
