/* pelora C API: change the speed of recorded speech while keeping its pitch.
 *
 * For callers in other languages. No exception crosses this boundary: every
 * function returns a status, checks its pointers and lengths, and leaves its
 * outputs untouched unless it returns PELORA_OK.
 *
 *   uint8_t *out = NULL; size_t out_len = 0;
 *   if (pelora_convert(pcm, pcm_len, 2.0, &out, &out_len) == PELORA_OK) {
 *       use(out, out_len);
 *       pelora_free(out);
 *   }
 */
#ifndef PELORA_H
#define PELORA_H

#include <stddef.h>
#include <stdint.h>

#include "pelora/export.hpp"
#include "pelora/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum pelora_status {
    PELORA_OK = 0,
    PELORA_INVALID_ARGUMENT = 1, /* a null pointer where one is needed */
    PELORA_OUT_OF_RANGE = 2,     /* working copy beyond 2,147,483,647 bytes */
    PELORA_NO_MEMORY = 3,
    PELORA_REFUSED = 4,          /* a value the library does not take: a format, a ratio, a stage's
                                    setting, a NaN or infinite float */
    PELORA_FINISHED = 5,         /* write to a stream after pelora_stream_finish */
    PELORA_INTERNAL_ERROR = 6,   /* a fault of the library itself */
    PELORA_OUT_OF_ORDER = 7      /* floats read after a byte read stopped inside a frame, or
                                    floats written after a byte write stopped inside a sample,
                                    or a stage chosen after the first write */
} pelora_status;

/* PELORA_VERSION of pelora/version.h, as the library was built. */
PELORA_API const char *pelora_version(void);
/* A short English description of a status. */
PELORA_API const char *pelora_status_text(pelora_status status);
/* Why the last call on this thread that did not return PELORA_OK failed, in
 * the library's words (e.g. which ratio or format was refused and why); ""
 * before any failure. Thread-local; valid until the next call on this thread.
 *   if (pelora_stream_new(100, 2, 2.0, 1, &s) != PELORA_OK) puts(pelora_last_error()); */
PELORA_API const char *pelora_last_error(void);

/* The library's limits, as its stream and the tool apply them: PELORA_OK
 * when a stream of this format can be made, else PELORA_REFUSED with the
 * reason (the first limit missed, in the order rate, width, channels) in
 * pelora_last_error. 64-bit, so that a caller's count reaches the check as
 * given, not cut to 16 or 32 bits:
 *   if (pelora_check_format(rate, width, channels) != PELORA_OK) puts(pelora_last_error()); */
PELORA_API pelora_status pelora_check_format(uint64_t sample_rate, uint64_t bytes_per_sample, uint64_t channels);

/* Block conversion of headerless 16-bit signed little-endian mono PCM at
 * 22,050 Hz; the same bytes as FastConvertor::GetConverted. On PELORA_OK
 * *output holds *output_length bytes allocated by the library (NULL when 0),
 * to be released with pelora_free. input may be NULL only when length is 0.
 * PELORA_OUT_OF_RANGE for a working copy beyond the limit, PELORA_NO_MEMORY
 * when memory runs out, also inside the conversion. */
PELORA_API pelora_status pelora_convert(const uint8_t *input, size_t length, double ratio,
                                        uint8_t **output, size_t *output_length);

/* Frees what the library allocated; NULL is fine. */
PELORA_API void pelora_free(void *memory);

/* Streaming conversion (see SpeedStream in speed_stream.hpp): channels 1 to 8
 * interleaved, sample_rate 250 to 768000, bytes_per_sample 1 to 4 for byte I/O; any
 * finite ratio above 0 (1 and ratios within about 1.7e-7 of it pass the audio
 * through). Floats are carried at 2^23 (+-1.0 <-> +-2^23): peaks up to +-256
 * pass unclipped. Write a chunk, then read until *stored is 0; after
 * pelora_stream_finish, read until pelora_stream_done. One stream, one
 * thread at a time. */
typedef struct pelora_stream pelora_stream;
PELORA_API pelora_status pelora_stream_new(uint32_t sample_rate, uint16_t bytes_per_sample, double ratio,
                                           uint16_t channels, pelora_stream **stream);
PELORA_API pelora_status pelora_stream_set_ratio(pelora_stream *stream, double ratio);
PELORA_API pelora_status pelora_stream_write(pelora_stream *stream, const uint8_t *bytes, size_t length);
/* count floats, interleaved; nothing is taken when one is NaN or infinite (PELORA_REFUSED). */
PELORA_API pelora_status pelora_stream_write_floats(pelora_stream *stream, const float *samples, size_t count);
PELORA_API pelora_status pelora_stream_finish(pelora_stream *stream);
/* Stores up to capacity converted bytes; *stored is 0 when none is ready. */
PELORA_API pelora_status pelora_stream_read(pelora_stream *stream, uint8_t *out, size_t capacity,
                                            size_t *stored);
/* Stores whole frames of floats, up to capacity floats. */
PELORA_API pelora_status pelora_stream_read_floats(pelora_stream *stream, float *out, size_t capacity,
                                                   size_t *stored);
/* The ratio in use (the last one taken). */
PELORA_API pelora_status pelora_stream_ratio(const pelora_stream *stream, double *ratio);
/* Output samples (not frames) ready to be read now. */
PELORA_API pelora_status pelora_stream_available(const pelora_stream *stream, size_t *samples);
/* Drops all buffered input and output (for a seek); format and ratio stay. */
PELORA_API pelora_status pelora_stream_reset(pelora_stream *stream);
/* Input frames held before any output can appear: 2 * (sample_rate / 60). */
PELORA_API pelora_status pelora_stream_latency(const pelora_stream *stream, size_t *frames);
/* 1 when finished and fully read, 0 otherwise (and for NULL). */
PELORA_API int pelora_stream_done(const pelora_stream *stream);
PELORA_API void pelora_stream_free(pelora_stream *stream);

/* Optional stages (see pelora/listening.hpp), chosen before the first write
 * or after pelora_stream_reset: PELORA_REFUSED for values out of range,
 * PELORA_OUT_OF_ORDER once input was written.
 * Shorter pauses: pauses heard longer than max_pause seconds (kMinMaxPause
 * to kMaxMaxPause) in the output, at the stream's ratio, are shortened to it; threshold 1 to 60 (percent of the way
 * from the noise floor to the speech level). max_pause 0 turns it off. */
PELORA_API pelora_status pelora_stream_set_pause_trim(pelora_stream *stream, double max_pause, int threshold);
/* PELORA_OK when pelora_stream_set_pause_trim takes max_pause and threshold
 * to turn the stage on (max_pause 0 included, which it refuses), else
 * PELORA_REFUSED with the reason. */
PELORA_API pelora_status pelora_check_pause_trim(double max_pause, int threshold);
/* The values of "mild", "medium" or "strong"; PELORA_REFUSED for other names. */
PELORA_API pelora_status pelora_pause_trim_preset(const char *name, double *max_pause, int *threshold);
/* A slow gain toward target_lufs (-70 to 0) after the speed change; enabled 0
 * turns it off. PELORA_REFUSED also in a build without libebur128. */
PELORA_API pelora_status pelora_stream_set_levelling(pelora_stream *stream, int enabled, double target_lufs);
/* The stages as chosen: 0 and 0, and enabled 0, for one that is off. */
PELORA_API pelora_status pelora_stream_pause_trim(const pelora_stream *stream, double *max_pause, int *threshold);
PELORA_API pelora_status pelora_stream_levelling(const pelora_stream *stream, int *enabled, double *target_lufs);
/* Input frames the pause stage has removed since the start or the last reset. */
PELORA_API pelora_status pelora_stream_frames_trimmed(const pelora_stream *stream, int64_t *frames);

/* The time map (see pelora/time_map.hpp): where each input frame went, as
 * corner points (input frame, output frame) of a monotone piecewise-linear
 * map, exact at each point; a removed period or pause maps to the point where
 * it was cut, a repeated period's frame to where it is first heard. Asked for
 * before the first write or after pelora_stream_reset (PELORA_OUT_OF_ORDER
 * once input was written); about 4 MB per hour of speech at 1.5x unless
 * taken as it comes. */
PELORA_API pelora_status pelora_stream_enable_time_map(pelora_stream *stream);
/* Moves up to capacity points final so far into pairs (2 * capacity values:
 * input, output, input, ...); *stored is how many. Call until *stored is 0;
 * once pelora_stream_done, the points end at (input frames, output frames).
 * PELORA_OUT_OF_ORDER when the map was not asked for. */
PELORA_API pelora_status pelora_stream_take_time_map(pelora_stream *stream, int64_t *pairs, size_t capacity,
                                                     size_t *stored);
/* mapped[i] = the output frame of input frame frames[i] (fractions welcome)
 * through the count points of pairs: linear between points, the lower output
 * at a vertical step, the first or last point's output outside the map, 0
 * for no points. frames and mapped may be the same array. PELORA_REFUSED,
 * nothing written, when a frame is NaN. */
PELORA_API pelora_status pelora_map_frames(const int64_t *pairs, size_t count, const double *frames, double *mapped,
                                           size_t n);

#ifdef __cplusplus
}
#endif

#endif /* PELORA_H */
