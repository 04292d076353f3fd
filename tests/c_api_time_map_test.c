/* The time map of the C API, from C: taken a few points at a time while a
 * stereo stream with shortened pauses runs, then read with pelora_map_frames. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "c_check.h"
#include "pelora/pelora.h"

enum { rate = 22050, frames = 5 * rate, channels = 2, most = 100000 };

static int64_t map[2 * most];
static size_t points = 0;

/* Takes what is final, three points at a time. */
static int take(pelora_stream *s) {
    size_t stored = 0;
    do {
        CHECK(points + 3 <= most);
        CHECK(pelora_stream_take_time_map(s, map + 2 * points, 3, &stored) == PELORA_OK);
        points += stored;
    } while (stored > 0);
    return 0;
}

int main(void) {
    /* One second of tone, three of silence, one of tone. */
    float *pcm = calloc((size_t)frames * channels, sizeof *pcm);
    float *out = calloc((size_t)frames * channels, sizeof *out);
    CHECK(pcm != NULL && out != NULL);
    for (int i = 0; i < frames; ++i) {
        if (i < rate || i >= 4 * rate) pcm[2 * i] = pcm[2 * i + 1] = (float)(0.25 * sin(i * 0.07));
    }
    pelora_stream *s = NULL;
    size_t stored = 0;
    CHECK(pelora_stream_new(rate, 2, 1.5, channels, &s) == PELORA_OK);
    CHECK(pelora_stream_take_time_map(s, map, 3, &stored) == PELORA_OUT_OF_ORDER); /* not asked for */
    CHECK(pelora_stream_enable_time_map(NULL) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_set_pause_trim(s, 0.5, 35) == PELORA_OK);
    CHECK(pelora_stream_enable_time_map(s) == PELORA_OK);
    CHECK(pelora_stream_take_time_map(s, NULL, 3, &stored) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_take_time_map(s, map, 3, NULL) == PELORA_INVALID_ARGUMENT);

    size_t total = 0;
    for (int at = 0; at < frames; at += 3000) {
        const int n = at + 3000 <= frames ? 3000 : frames - at;
        CHECK(pelora_stream_write_floats(s, pcm + (size_t)at * channels, (size_t)n * channels) == PELORA_OK);
        do {
            CHECK(pelora_stream_read_floats(s, out + total * channels, 4096, &stored) == PELORA_OK);
            total += stored / channels;
        } while (stored > 0);
        CHECK(take(s) == 0);
    }
    CHECK(pelora_stream_enable_time_map(s) == PELORA_OUT_OF_ORDER); /* after the first write */
    CHECK(pelora_stream_finish(s) == PELORA_OK);
    while (!pelora_stream_done(s)) {
        CHECK(pelora_stream_read_floats(s, out + total * channels, 4096, &stored) == PELORA_OK);
        total += stored / channels;
    }
    CHECK(take(s) == 0);

    CHECK(points >= 2);
    CHECK(map[0] == 0 && map[1] == 0);
    CHECK(map[2 * points - 2] == frames && map[2 * points - 1] == (int64_t)total);
    for (size_t i = 1; i < points; ++i) CHECK(map[2 * i] >= map[2 * i - 2] && map[2 * i + 1] >= map[2 * i - 1]);

    /* The second tone starts where the map puts its first frame (within a period of 90 frames). */
    double onset = 4.0 * rate, end = frames, nan = NAN;
    CHECK(pelora_map_frames(map, points, &onset, &onset, 1) == PELORA_OK);
    CHECK(pelora_map_frames(map, points, &end, &end, 1) == PELORA_OK);
    CHECK(end == (double)total);
    size_t heard = (size_t)(onset - 300);
    while (heard < total && fabsf(out[2 * heard]) < 0.1f) ++heard;
    CHECK(fabs((double)heard - onset) < 90.0);
    double kept = 0.0;
    CHECK(pelora_map_frames(map, points, &nan, &kept, 1) == PELORA_REFUSED && kept == 0.0);
    CHECK(pelora_map_frames(NULL, 1, &end, &end, 1) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_map_frames(NULL, 0, &end, &kept, 1) == PELORA_OK && kept == 0.0);

    /* A reset forgets the points not yet taken: the map after it starts at
     * (0, 0) and ends at what was written and read since. */
    CHECK(pelora_stream_reset(s) == PELORA_OK);
    CHECK(pelora_stream_write_floats(s, pcm, (size_t)rate * channels) == PELORA_OK);
    CHECK(pelora_stream_take_time_map(s, map, 1, &stored) == PELORA_OK && stored == 1);
    CHECK(pelora_stream_reset(s) == PELORA_OK);
    CHECK(pelora_stream_write_floats(s, pcm, 3000 * channels) == PELORA_OK);
    CHECK(pelora_stream_finish(s) == PELORA_OK);
    total = 0;
    while (!pelora_stream_done(s)) {
        CHECK(pelora_stream_read_floats(s, out + total * channels, 4096, &stored) == PELORA_OK);
        total += stored / channels;
    }
    points = 0;
    CHECK(take(s) == 0);
    CHECK(points >= 2 && map[0] == 0 && map[1] == 0);
    CHECK(map[2 * points - 2] == 3000 && map[2 * points - 1] == (int64_t)total);

    pelora_stream_free(s);
    free(pcm);
    free(out);
    printf("c api time map: all passed\n");
    return 0;
}
