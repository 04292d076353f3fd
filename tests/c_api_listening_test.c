/* The pause and levelling options of the C API, from C, on a stereo stream. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "pelora/pelora.h"

enum { rate = 22050, frames = 5 * rate, channels = 2 };

/* Writes it all, finishes, reads until done; *total is the frames read. */
static int run(pelora_stream *s, const float *in, float *out, size_t *total) {
    size_t stored = 0;
    *total = 0;
    CHECK(pelora_stream_write_floats(s, in, (size_t)frames * channels) == PELORA_OK);
    CHECK(pelora_stream_finish(s) == PELORA_OK);
    while (!pelora_stream_done(s)) {
        CHECK(pelora_stream_read_floats(s, out + *total * channels, 4096, &stored) == PELORA_OK);
        *total += stored / channels;
    }
    return 0;
}

int main(void) {
    double max_pause = 0;
    int threshold = 0;
    CHECK(pelora_pause_trim_preset("medium", &max_pause, &threshold) == PELORA_OK);
    CHECK(max_pause > 0.0 && threshold > 0);
    CHECK(pelora_pause_trim_preset("loud", &max_pause, &threshold) == PELORA_REFUSED);
    CHECK(pelora_pause_trim_preset(NULL, &max_pause, &threshold) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_set_pause_trim(NULL, 0.5, 35) == PELORA_INVALID_ARGUMENT);
    /* The check says what setting the stage would: 0, which the setter takes as off, is refused. */
    CHECK(pelora_check_pause_trim(max_pause, threshold) == PELORA_OK);
    CHECK(pelora_check_pause_trim(0.0, threshold) == PELORA_REFUSED);
    CHECK(strstr(pelora_last_error(), "longest pause of 0 s is refused") != NULL);
    CHECK(pelora_check_pause_trim(max_pause, 61) == PELORA_REFUSED);
    CHECK(pelora_stream_set_levelling(NULL, 1, -16.0) == PELORA_INVALID_ARGUMENT);

    /* One second of tone, three of silence, one of tone; the right channel softer. */
    float *pcm = calloc((size_t)frames * channels, sizeof *pcm);
    float *out = calloc((size_t)frames * channels * 2, sizeof *out);
    CHECK(pcm != NULL && out != NULL);
    for (int i = 0; i < frames; ++i) {
        if (i < rate || i >= 4 * rate) {
            pcm[2 * i] = (float)(0.25 * sin(i * 0.07));
            pcm[2 * i + 1] = 0.5f * pcm[2 * i];
        }
    }
    size_t lengths[2];
    for (int trimmed = 0; trimmed < 2; ++trimmed) {
        pelora_stream *s = NULL;
        CHECK(pelora_stream_new(rate, 2, 1.5, channels, &s) == PELORA_OK);
        CHECK(pelora_stream_set_pause_trim(s, 0.1, 35) == PELORA_REFUSED);
        CHECK(pelora_stream_set_pause_trim(s, 0.5, 0) == PELORA_REFUSED);
        CHECK(pelora_stream_set_levelling(s, 1, 4.0) == PELORA_REFUSED);
        CHECK(pelora_stream_set_pause_trim(s, trimmed ? max_pause : 0.0, threshold) == PELORA_OK);
        CHECK(pelora_stream_set_levelling(s, trimmed, -16.0) == PELORA_OK);
        double taken_pause = -1.0, target = -1.0;
        int taken_threshold = -1, levelled = -1;
        CHECK(pelora_stream_pause_trim(s, &taken_pause, &taken_threshold) == PELORA_OK);
        CHECK(trimmed ? taken_pause == max_pause && taken_threshold == threshold
                      : taken_pause == 0.0 && taken_threshold == 0);
        CHECK(pelora_stream_levelling(s, &levelled, &target) == PELORA_OK);
        CHECK(levelled == trimmed && target == (trimmed ? -16.0 : 0.0));
        CHECK(pelora_stream_write_floats(s, pcm, 64) == PELORA_OK);
        CHECK(pelora_stream_set_pause_trim(s, 0.5, 35) == PELORA_OUT_OF_ORDER); /* too late */
        CHECK(pelora_stream_set_levelling(s, 0, 0.0) == PELORA_OUT_OF_ORDER);
        CHECK(pelora_stream_reset(s) == PELORA_OK); /* new again, the choices kept */
        CHECK(run(s, pcm, out, &lengths[trimmed]) == 0);
        int64_t cut = -1;
        CHECK(pelora_stream_frames_trimmed(s, &cut) == PELORA_OK);
        CHECK(trimmed ? cut > rate : cut == 0);
        CHECK(pelora_stream_frames_trimmed(s, NULL) == PELORA_INVALID_ARGUMENT);
        if (trimmed) {
            /* One decision for both channels: the right stays half the left. */
            for (size_t i = 0; i < lengths[1]; ++i) CHECK(fabsf(out[2 * i + 1] - 0.5f * out[2 * i]) < 1e-5f);
            /* Levelled towards -16 LUFS: a 0.25 tone (about -15 LUFS) stays near where it was. */
            float peak = 0.0f;
            for (size_t i = 0; i < lengths[1]; ++i) peak = fmaxf(peak, fabsf(out[2 * i]));
            CHECK(peak > 0.15f && peak < 0.45f);
            /* Reset gives a finished stream's choices back to a fresh run. */
            size_t again = 0;
            CHECK(pelora_stream_reset(s) == PELORA_OK);
            CHECK(run(s, pcm, out, &again) == 0);
            CHECK(again == lengths[1]);
        }
        pelora_stream_free(s);
    }
    /* 3 s of silence, 2 s heard at 1.5, become the medium preset's longest pause as heard. */
    const double saved = (double)(lengths[0] - lengths[1]) / rate;
    CHECK(fabs(saved - (3.0 / 1.5 - max_pause)) < 0.05);
    free(pcm);
    free(out);
    printf("c api listening: all passed\n");
    return 0;
}
