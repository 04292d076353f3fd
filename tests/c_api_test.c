/* The C API from C: a conversion, the stream in bytes and floats, mono and
 * stereo, reset and latency, refusals, null pointers. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelora/pelora.h"

/* Runs the C API through one long main and counts each failed check instead of stopping, so one
   run reports all that went wrong and the exit code is 1 if the count isn't zero. The sections run
   in order and share the tone, the stream handle and the output pointers, so each section frees
   what it made before the next one uses the same variable. Results are judged against each other:
   the block call's bytes are the reference for the byte stream, and the mono floats are the
   reference for the stereo run. */
static int failures = 0;
/* The calls under test sit inside the condition, so it must be evaluated exactly once and in every
   build, unlike assert, which NDEBUG removes. The do/while makes it one statement, which lets it
   stand as an unbraced loop body. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* An enum constant, because C needs a constant expression for the size of a static array. The
   expected output counts below hold for 5000 samples and have to be worked out again if this
   changes. */
enum { kSamples = 5000 };

int main(void) {
    static uint8_t tone[2 * kSamples];
    for (int i = 0; i < kSamples; ++i) {
        const int16_t v = (int16_t)lround(12000.0 * sin(2.0 * 3.14159265358979323846 * 150.0 * i / 22050.0));
        /* Low byte first whatever the host's byte order: -2 is 0xFFFE and is stored as FE, FF. */
        tone[2 * i] = (uint8_t)(v & 0xFF);
        tone[2 * i + 1] = (uint8_t)((v >> 8) & 0xFF);
    }

    CHECK(strcmp(pelora_version(), "") != 0);

    /* The block call: 5,000 samples of the tone at ratio 2 give 2,795. */
    uint8_t *out = NULL;
    size_t out_len = 0;
    CHECK(pelora_convert(tone, sizeof tone, 2.0, &out, &out_len) == PELORA_OK);
    CHECK(out_len == 2 * 2795);

    /* The stream gives the same bytes, fed in odd-sized chunks. */
    pelora_stream *stream = NULL;
    CHECK(pelora_stream_new(22050, 2, 2.0, 1, &stream) == PELORA_OK);
    uint8_t *streamed = malloc(out_len + 4096);
    size_t streamed_len = 0, got = 0;
    /* 333 is odd, so the first chunk ends between the two bytes of sample 166 and the stream has
       to keep the half until the next write. The 10000 bytes make 30 full chunks and a last one of
       10. */
    for (size_t pos = 0; pos < sizeof tone; pos += 333) {
        const size_t n = sizeof tone - pos < 333 ? sizeof tone - pos : 333;
        CHECK(pelora_stream_write(stream, tone + pos, n) == PELORA_OK);
        /* Drains what is ready after each write. Before finish, a read of 0 bytes only means that
           more input is needed, not that the stream has ended. */
        do {
            CHECK(pelora_stream_read(stream, streamed + streamed_len, 100, &got) == PELORA_OK);
            streamed_len += got;
        } while (got > 0);
    }
    CHECK(pelora_stream_finish(stream) == PELORA_OK);
    /* After finish the end is told by done, not by an empty read. */
    while (!pelora_stream_done(stream)) {
        CHECK(pelora_stream_read(stream, streamed + streamed_len, 100, &got) == PELORA_OK);
        streamed_len += got;
    }
    /* The length is compared first, so memcmp runs only when both buffers hold out_len bytes. */
    CHECK(streamed_len == out_len && memcmp(streamed, out, out_len) == 0);
    CHECK(pelora_stream_write(stream, tone, 2) == PELORA_FINISHED);
    pelora_stream_free(stream);
    free(streamed);
    /* The library allocated this buffer, so it goes back through pelora_free, while the test's own
       malloc is paired with free. */
    pelora_free(out);

    /* Floats, two equal channels: each is the mono float output. */
    static float mono[kSamples], stereo[2 * kSamples];
    for (int i = 0; i < kSamples; ++i) {
        /* The cast to 16 bits brings the sign back: FE, FF joins to 65534 and becomes -2. */
        const int16_t v = (int16_t)(tone[2 * i] | (tone[2 * i + 1] << 8));
        mono[i] = stereo[2 * i] = stereo[2 * i + 1] = (float)v / 32768.0f * 4.0f; /* beyond full scale */
    }
    static float expected[4 * kSamples], floats[4 * kSamples];
    size_t expected_len = 0;
    CHECK(pelora_stream_new(22050, 4, 1.5, 1, &stream) == PELORA_OK);
    CHECK(pelora_stream_write_floats(stream, mono, kSamples) == PELORA_OK);
    CHECK(pelora_stream_finish(stream) == PELORA_OK);
    while (!pelora_stream_done(stream)) {
        CHECK(pelora_stream_read_floats(stream, expected + expected_len, 333, &got) == PELORA_OK);
        expected_len += got;
    }
    pelora_stream_free(stream);
    /* The factor is 1 while kSamples is 5000, so this expects 3530 samples. */
    CHECK(expected_len == 3530 * kSamples / 5000);
    float peak = 0.0f;
    for (size_t i = 0; i < expected_len; ++i) peak = fabsf(expected[i]) > peak ? fabsf(expected[i]) : peak;
    /* The input peaks near 12000 / 32768 * 4 = 1.46, so a peak above 1 shows that floats aren't
       clipped at full scale. */
    CHECK(peak > 1.0f);

    CHECK(pelora_stream_new(22050, 4, 1.5, 2, &stream) == PELORA_OK);
    size_t latency = 0;
    CHECK(pelora_stream_latency(stream, &latency) == PELORA_OK && latency == 734);
    for (int round = 0; round < 2; ++round) { /* the second after a reset */
        size_t floats_len = 0;
        CHECK(pelora_stream_write_floats(stream, stereo, 2 * kSamples) == PELORA_OK);
        CHECK(pelora_stream_finish(stream) == PELORA_OK);
        while (!pelora_stream_done(stream)) {
            /* 501 is odd on purpose: with two channels a read must stop at a whole frame, so at
               most 500 values come back. */
            CHECK(pelora_stream_read_floats(stream, floats + floats_len, 501, &got) == PELORA_OK);
            CHECK(got % 2 == 0);
            floats_len += got;
        }
        CHECK(floats_len == 2 * expected_len);
        /* i / 2 maps left and right of a frame to the same mono sample. The match is exact, with
           no tolerance, and the second bound keeps a wrong length from indexing past the
           reference. */
        for (size_t i = 0; i < floats_len && i < 2 * expected_len; ++i) CHECK(floats[i] == expected[i / 2]);
        CHECK(pelora_stream_write_floats(stream, stereo, 2) == PELORA_FINISHED);
        /* Reset takes the stream out of its finished state, so round two can write again, and
           after round two it leaves a fresh stream for the checks below. */
        CHECK(pelora_stream_reset(stream) == PELORA_OK);
    }
    /* The NaN sits in the second frame, after a valid one. The write that follows on the same
       stream must still succeed. */
    float bad[4] = {0.0f, 0.5f, NAN, 0.0f};
    CHECK(pelora_stream_write_floats(stream, bad, 4) == PELORA_REFUSED);
    /* A byte read that stops inside a frame: floats must wait for its end. */
    CHECK(pelora_stream_write_floats(stream, stereo, 2 * kSamples) == PELORA_OK);
    /* A frame here is 2 channels of 4 bytes, so 3 bytes end inside its first sample. */
    uint8_t part[3];
    CHECK(pelora_stream_read(stream, part, 3, &got) == PELORA_OK && got == 3);
    CHECK(pelora_stream_read_floats(stream, floats, 10, &got) == PELORA_OUT_OF_ORDER);
    pelora_stream_free(stream);

    /* Ratio 1 passes the audio through. */
    CHECK(pelora_stream_new(22050, 2, 1.0, 1, &stream) == PELORA_OK);
    CHECK(pelora_stream_write(stream, tone, sizeof tone) == PELORA_OK);
    CHECK(pelora_stream_finish(stream) == PELORA_OK);
    uint8_t *same = malloc(sizeof tone);
    size_t same_len = 0;
    while (!pelora_stream_done(stream)) {
        /* The room offered shrinks as the buffer fills, so a read can't run past its end. */
        CHECK(pelora_stream_read(stream, same + same_len, sizeof tone - same_len, &got) == PELORA_OK);
        same_len += got;
    }
    CHECK(same_len == sizeof tone && memcmp(same, tone, sizeof tone) == 0);
    free(same);
    pelora_stream_free(stream);

    /* Refusals and the size limit. */
    stream = (pelora_stream *)0x1;
    CHECK(pelora_stream_new(22050, 2, -1.0, 1, &stream) == PELORA_REFUSED);
    CHECK(stream == (pelora_stream *)0x1); /* untouched on failure */
    CHECK(pelora_stream_new(100, 2, 2.0, 1, &stream) == PELORA_REFUSED);
    CHECK(pelora_stream_new(22050, 2, 2.0, 9, &stream) == PELORA_REFUSED);
    /* Being positive isn't enough for a ratio: one this small is refused too. */
    CHECK(pelora_stream_new(22050, 2, 1e-300, 1, &stream) == PELORA_REFUSED);
    /* 5000 samples at this ratio would become about 5,000,000,000, more than the limit of
       2147483647 that the error text names. */
    CHECK(pelora_convert(tone, sizeof tone, 0.000001, &out, &out_len) == PELORA_OUT_OF_RANGE);
    /* Unlike the stream, the block call accepts a ratio of -1 and gives back as many bytes as it
       got. */
    CHECK(pelora_convert(tone, sizeof tone, -1.0, &out, &out_len) == PELORA_OK && out_len == sizeof tone);
    pelora_free(out);
    /* A length whose room saturates is too large, not out of memory; the
     * refusal comes before a byte is read. */
    CHECK(pelora_convert(tone, SIZE_MAX, 2.0, &out, &out_len) == PELORA_OUT_OF_RANGE);
    CHECK(pelora_convert(tone, SIZE_MAX / 2 + 1, 2.0, &out, &out_len) == PELORA_OUT_OF_RANGE);

    /* Each failure leaves the library's own reason, on this thread. */
    CHECK(strcmp(pelora_last_error(), "") != 0); /* from the refusals above */
    CHECK(pelora_stream_new(100, 2, 2.0, 1, &stream) == PELORA_REFUSED);
    CHECK(strstr(pelora_last_error(), "100") != NULL);
    CHECK(pelora_stream_new(22050, 2, 2.0, 9, &stream) == PELORA_REFUSED);
    CHECK(strstr(pelora_last_error(), "9") != NULL && strstr(pelora_last_error(), "channel") != NULL);
    CHECK(pelora_convert(tone, sizeof tone, 0.000001, &out, &out_len) == PELORA_OUT_OF_RANGE);
    CHECK(strstr(pelora_last_error(), "2147483647") != NULL);
    CHECK(pelora_convert(NULL, 10, 2.0, &out, &out_len) == PELORA_INVALID_ARGUMENT);
    CHECK(strcmp(pelora_last_error(), pelora_status_text(PELORA_INVALID_ARGUMENT)) == 0);
    CHECK(pelora_convert(tone, sizeof tone, 2.0, &out, &out_len) == PELORA_OK);
    pelora_free(out);
    /* A success doesn't clear the text, so only the returned status tells whether a call failed. */
    CHECK(strcmp(pelora_last_error(), pelora_status_text(PELORA_INVALID_ARGUMENT)) == 0); /* kept */

    /* The format check: the stream's own words, the value as given (64 bits). */
    struct {
        /* 64 bits wide so that large values arrive whole: 1 << 32 cut to 32 bits would be 0. The
           row with width and channels of 0 also shows that the rate is judged first. */
        uint64_t rate, width, channels;
        const char *words;
    } formats[] = {
        {22050, 2, 9, "9 channels are refused: it must be 1 to 8"},
        {22050, 2, (uint64_t)1 << 32, "4294967296 channels are refused"},
        {249, 2, 1, "a sample rate of 249 is refused: it must be 250 to 768000 per second"},
        {(uint64_t)1 << 40, 0, 0, "a sample rate of 1099511627776 is refused"},
        {22050, 5, 1, "5 bytes a sample is refused: it must be 1 to 4"},
    };
    for (size_t i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
        CHECK(pelora_check_format(formats[i].rate, formats[i].width, formats[i].channels) == PELORA_REFUSED);
        /* Compares only as far as the row's words go, since some rows hold just the start of the
           message. */
        CHECK(strncmp(pelora_last_error(), formats[i].words, strlen(formats[i].words)) == 0);
    }
    CHECK(pelora_stream_new(22050, 2, 2.0, 9, &stream) == PELORA_REFUSED);
    CHECK(strcmp(pelora_last_error(), formats[0].words) == 0);
    /* Both ends of each range are accepted. */
    CHECK(pelora_check_format(250, 1, 1) == PELORA_OK && pelora_check_format(768000, 4, 8) == PELORA_OK);

    /* What a stream was given, read back. */
    CHECK(pelora_stream_new(22050, 2, 1.25, 2, &stream) == PELORA_OK);
    double ratio = 0.0;
    size_t available = 1;
    CHECK(pelora_stream_ratio(stream, &ratio) == PELORA_OK && ratio == 1.25);
    CHECK(pelora_stream_set_ratio(stream, 0.0) == PELORA_REFUSED);
    /* A refused ratio leaves the earlier one in force. */
    CHECK(pelora_stream_ratio(stream, &ratio) == PELORA_OK && ratio == 1.25);
    /* The variable starts at 1, so reading 0 proves that the call wrote it. */
    CHECK(pelora_stream_available(stream, &available) == PELORA_OK && available == 0);
    CHECK(pelora_stream_write(stream, tone, sizeof tone) == PELORA_OK);
    CHECK(pelora_stream_available(stream, &available) == PELORA_OK && available > 0 && available % 2 == 0);
    CHECK(pelora_stream_ratio(NULL, &ratio) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_ratio(stream, NULL) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_available(stream, NULL) == PELORA_INVALID_ARGUMENT);
    pelora_stream_free(stream);

    /* Null pointers. */
    CHECK(pelora_convert(NULL, 10, 2.0, &out, &out_len) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_convert(tone, sizeof tone, 2.0, NULL, &out_len) == PELORA_INVALID_ARGUMENT);
    /* A null input is fine when its length is 0: the result is empty, with a null pointer and no
       error. */
    CHECK(pelora_convert(NULL, 0, 2.0, &out, &out_len) == PELORA_OK && out_len == 0 && out == NULL);
    CHECK(pelora_stream_new(22050, 2, 2.0, 1, NULL) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_write(NULL, tone, 2) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_read(NULL, tone, 2, &got) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_write_floats(NULL, stereo, 2) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_read_floats(NULL, stereo, 2, &got) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_reset(NULL) == PELORA_INVALID_ARGUMENT);
    CHECK(pelora_stream_latency(NULL, &latency) == PELORA_INVALID_ARGUMENT);
    /* A null stream is never done, so a loop that waits for done must be given a real one. */
    CHECK(pelora_stream_done(NULL) == 0);
    pelora_stream_free(NULL);
    pelora_free(NULL);
    CHECK(strcmp(pelora_status_text(PELORA_OUT_OF_RANGE), "ok") != 0);

    if (failures == 0) printf("C API: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
