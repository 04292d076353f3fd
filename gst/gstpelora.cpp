// The GStreamer element "pelora": pitch-kept speed change on SpeedStream.
//
// Speed is the product of the `tempo` property and the rate of the incoming
// segment. A segment with a rate other than 1 (a player seeking with rate
// 1.5) is sent on with rate 1 and that rate moved into its applied rate, as
// GStreamer's own tempo element does: the sink then plays at normal speed
// and reports positions in the stream time of the input. The tempo goes into
// the applied rate too, and each change of it sends a segment that takes
// over where the output has got to, so positions, durations and seeks stay
// in the input's stream time whichever way the speed is set.
//
// Output timestamps are counted from the frames sent since the last reset,
// from the running time of the first input buffer, so they are continuous
// whatever the speed does.

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"
#include "pelora/version.h"

namespace pl = pelora;

G_BEGIN_DECLS
#define GST_TYPE_PELORA (gst_pelora_get_type())
G_DECLARE_FINAL_TYPE(GstPelora, gst_pelora, GST, PELORA, GstElement)
G_END_DECLS

GST_DEBUG_CATEGORY_STATIC(pelora_debug);
#define GST_CAT_DEFAULT pelora_debug

namespace {

// The tool's --trim-silence levels; "none" leaves pauses alone.
enum TrimSilence { kTrimNone, kTrimMild, kTrimMedium, kTrimStrong };
constexpr const char* kTrimNames[] = {"none", "mild", "medium", "strong"};

constexpr double kMinTempo = 1.0 / 16;
constexpr double kMaxTempo = 16.0;

enum { PROP_0, PROP_TEMPO, PROP_TRIM_SILENCE, PROP_MAX_PAUSE, PROP_AUTO_GAIN };

struct Settings {
    double tempo = 1.0;
    int trimSilence = kTrimNone;
    double maxPause = 0;  // seconds; 0: the level's own
    double autoGain = 0;  // LUFS; 0: off
    // Not properties: the incoming segment's rate, for latency queries on
    // other threads, and the multiplier of an instant rate change, which
    // arrives out of band on the seeking thread.
    double segmentRate = 1.0;
    double instantRate = 1.0;
    bool reverse = false;  // a reverse segment passes through untouched
    // How much faster than normal the input comes; the speed applied to the
    // sound; the speed the output segment carries (the sinks apply an instant
    // rate themselves).
    double inputRate() const { return segmentRate * instantRate; }
    double speed() const { return tempo * inputRate(); }
    double segmentSpeed() const { return tempo * segmentRate; }
};

// Streaming state, touched only by the streaming thread (and by state
// changes once the pads have stopped).
struct Stream {
    std::optional<pl::SpeedStream> speed;
    GstAudioInfo info{};
    bool passthrough = false;    // a reverse segment: buffers go on untouched
    double segmentRate = 1.0;    // the incoming segment's rate, taken over
    double sentSpeed = 1.0;      // the speed whose applied rate the output segment carries
    guint32 seqnum = GST_SEQNUM_INVALID;  // the incoming segment's
    GstSegment in{}, out{};
    bool inputWritten = false;   // since the stream was made or reset
    bool haveBase = false;       // output timestamps start from `base`
    GstClockTime base = 0;
    std::uint64_t framesSinceBase = 0;
    // Output time per frame, in frame periods: an instant rate's multiplier,
    // which the sinks take out again, so that they play the samples at their
    // rate and pitch.
    double stretch = 1.0;
    GstClockTime inputBase = 0;  // input timestamp of the first frame since `base`
    std::uint64_t inputFrames = 0;
    std::uint64_t offset = 0;    // frames sent since the start or a flush
    bool discont = true;
    std::optional<GstClockTime> lastRunningEnd;  // running time where the last output ended
    gint64 runningLag = 0;  // the input's running time less the output's, where both last ended
    GstClockTime lastStreamStart = GST_CLOCK_TIME_NONE;  // stream time where the last output began
};

}  // namespace

struct _GstPelora {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    Settings* settings;  // under the object lock
    Stream* stream;
    gboolean warnedCaps;
};

G_DEFINE_TYPE(GstPelora, gst_pelora, GST_TYPE_ELEMENT)

namespace {

GType trimSilenceType() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {kTrimNone, "Leave pauses alone", "none"},
            {kTrimMild, "Shorten pauses to 0.8 s", "mild"},
            {kTrimMedium, "Shorten pauses to 0.6 s", "medium"},
            {kTrimStrong, "Shorten pauses to 0.45 s", "strong"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstPeloraTrimSilence", values));
    }
    return type;
}

// What the element takes, from the library's own limits.
std::string capsString() {
    return "audio/x-raw, format = (string) { S16LE, S32LE, F32LE }, rate = (int) [ " +
           std::to_string(pl::kMinSampleRate) + ", " + std::to_string(pl::kMaxSampleRate) +
           " ], channels = (int) [ 1, " + std::to_string(pl::kMaxChannels) + " ], layout = (string) interleaved";
}

std::string refusalText(const GstCaps* offered) {
    gchar* text = offered ? gst_caps_to_string(offered) : g_strdup("nothing");
    std::string message = "pelora takes interleaved S16LE, S32LE or F32LE audio of 1 to " +
                          std::to_string(pl::kMaxChannels) + " channels at " + std::to_string(pl::kMinSampleRate) +
                          " to " + std::to_string(pl::kMaxSampleRate) + " Hz; offered: " + text;
    g_free(text);
    return message;
}

Settings settingsOf(GstPelora* self) {
    GST_OBJECT_LOCK(self);
    Settings s = *self->settings;
    GST_OBJECT_UNLOCK(self);
    return s;
}

std::optional<pl::PauseTrim> pauseTrimOf(const Settings& s) {
    if (s.trimSilence == kTrimNone && s.maxPause <= 0) return std::nullopt;
    pl::PauseTrim trim = pl::pauseTrimPreset(kTrimNames[s.trimSilence == kTrimNone ? kTrimMedium : s.trimSilence]);
    if (s.maxPause > 0) trim.maxPause = s.maxPause;
    return trim;
}

// The stages are chosen on a fresh stream: when it is made, after a reset,
// and before its first write (settings made while paused).
void applyStages(GstPelora* self) {
    Stream& st = *self->stream;
    if (!st.speed || st.inputWritten) return;
    const Settings s = settingsOf(self);
    st.speed->setPauseTrim(pauseTrimOf(s));
    st.speed->setLevelling(s.autoGain < 0 ? std::optional<pl::Levelling>(pl::Levelling{s.autoGain}) : std::nullopt);
}

int bytesPerSampleOf(const GstAudioInfo& info) { return GST_AUDIO_INFO_BPS(&info); }
bool isFloat(const GstAudioInfo& info) { return GST_AUDIO_INFO_FORMAT(&info) == GST_AUDIO_FORMAT_F32LE; }

// The output timestamp `frames` frames after the base.
GstClockTime outputTime(const Stream& st, std::uint64_t frames) {
    const gint rate = GST_AUDIO_INFO_RATE(&st.info);
    if (st.stretch == 1.0) return st.base + gst_util_uint64_scale_int(frames, GST_SECOND, rate);
    return st.base + static_cast<GstClockTime>(std::llround(static_cast<double>(frames) * st.stretch * GST_SECOND / rate));
}

// The input timestamp where the input written since the base ends.
GstClockTime inputEndOf(const Stream& st) {
    return st.inputBase + gst_util_uint64_scale_int(st.inputFrames, GST_SECOND, GST_AUDIO_INFO_RATE(&st.info));
}

// Sends a segment that takes over from output timestamp `now`, at its
// running time, with stream time `time` there and the applied rate given.
// Not while an instant rate is in effect: a sink takes a new segment as one
// without the instant rate, and would wait out the stretched timestamps.
bool sendSegmentFrom(GstPelora* self, GstClockTime now, GstClockTime running, GstClockTime time, double appliedRate) {
    Stream& st = *self->stream;
    if (st.stretch != 1.0) return true;
    GstSegment next = st.out;
    next.start = now;
    next.position = now;
    next.offset = 0;
    next.time = time;
    next.base = running;
    next.applied_rate = appliedRate;
    st.out = next;
    GstEvent* event = gst_event_new_segment(&st.out);
    if (st.seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, st.seqnum);
    return gst_pad_push_event(self->srcpad, event);
}

// Sends every output frame the stream has ready.
GstFlowReturn pushReady(GstPelora* self) {
    Stream& st = *self->stream;
    const std::size_t channels = GST_AUDIO_INFO_CHANNELS(&st.info);
    const std::size_t width = bytesPerSampleOf(st.info);
    for (;;) {
        std::size_t want = st.speed->availableSamples();
        want -= want % channels;
        if (want == 0) return GST_FLOW_OK;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, want * width, nullptr);
        if (!buffer) throw std::bad_alloc();
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::size_t samples = 0;
        try {
            if (isFloat(st.info)) {
                samples = st.speed->readFloats(std::span<float>(reinterpret_cast<float*>(map.data), want));
            } else {
                samples = st.speed->readBytes(std::span<std::uint8_t>(map.data, want * width)) / width;
            }
        } catch (...) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            throw;
        }
        gst_buffer_unmap(buffer, &map);
        const std::uint64_t frames = samples / channels;
        if (frames == 0) {
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        gst_buffer_set_size(buffer, frames * channels * width);
        const GstClockTime start = outputTime(st, st.framesSinceBase);
        st.framesSinceBase += frames;
        const GstClockTime end = outputTime(st, st.framesSinceBase);
        GST_BUFFER_PTS(buffer) = start;
        GST_BUFFER_DURATION(buffer) = end - start;
        GST_BUFFER_OFFSET(buffer) = st.offset;
        st.offset += frames;
        GST_BUFFER_OFFSET_END(buffer) = st.offset;
        if (st.discont) {
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
            st.discont = false;
        }
        // A segment in another format (bytes from an application's source)
        // has no running time to keep.
        if (st.out.format == GST_FORMAT_TIME) {
            st.lastRunningEnd = gst_segment_to_running_time(&st.out, GST_FORMAT_TIME, end);
            st.lastStreamStart = gst_segment_to_stream_time(&st.out, GST_FORMAT_TIME, start);
        }
        const GstFlowReturn ret = gst_pad_push(self->srcpad, buffer);
        if (ret != GST_FLOW_OK) return ret;
    }
}

void settleTail(GstPelora* self);

// Ends the input so far, sends what it gives and starts the stream afresh:
// before a new segment, a gap, a new format and the end of the stream.
GstFlowReturn drain(GstPelora* self) {
    Stream& st = *self->stream;
    if (!st.speed || !st.inputWritten) return GST_FLOW_OK;
    st.speed->finish();
    settleTail(self);
    const GstFlowReturn ret = pushReady(self);
    st.speed->reset();
    st.inputWritten = false;
    applyStages(self);
    return ret;
}

// The first buffer after a reset or a new segment: output starts at the
// running time of its input, but never before output already sent.
void setBase(GstPelora* self, GstBuffer* buffer) {
    Stream& st = *self->stream;
    // A segment in another format starts at no time: timestamps count from 0.
    const GstClockTime start = st.in.format == GST_FORMAT_TIME ? st.in.start : 0;
    const GstClockTime pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : start;
    gint64 shifted;
    if (pts >= start) {
        shifted = static_cast<gint64>(start + static_cast<GstClockTime>(static_cast<double>(pts - start) / st.segmentRate));
    } else {
        shifted = static_cast<gint64>(start) - static_cast<gint64>(static_cast<double>(start - pts) / st.segmentRate);
    }
    GstClockTime base = static_cast<GstClockTime>(std::max<gint64>(shifted, 0));
    if (st.lastRunningEnd && GST_CLOCK_TIME_IS_VALID(*st.lastRunningEnd)) {
        const GstClockTime running = gst_segment_to_running_time(&st.out, GST_FORMAT_TIME, base);
        if (!GST_CLOCK_TIME_IS_VALID(running) || running < *st.lastRunningEnd) {
            const GstClockTime later = gst_segment_position_from_running_time(&st.out, GST_FORMAT_TIME, *st.lastRunningEnd);
            if (GST_CLOCK_TIME_IS_VALID(later)) base = later;
        }
    }
    st.base = base;
    st.framesSinceBase = 0;
    st.inputBase = pts;
    st.inputFrames = 0;
    st.haveBase = true;
}

void resetStream(GstPelora* self) {
    Stream& st = *self->stream;
    if (st.speed) st.speed->reset();
    st.inputWritten = false;
    st.haveBase = false;
    st.stretch = 1.0;
    st.offset = 0;
    st.discont = true;
    st.lastRunningEnd.reset();
    st.runningLag = 0;
    st.lastStreamStart = GST_CLOCK_TIME_NONE;
    applyStages(self);
}

bool formatTaken(const GstAudioInfo& info) {
    const GstAudioFormat f = GST_AUDIO_INFO_FORMAT(&info);
    return (f == GST_AUDIO_FORMAT_S16LE || f == GST_AUDIO_FORMAT_S32LE || f == GST_AUDIO_FORMAT_F32LE) &&
           GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_INTERLEAVED &&
           pl::isChannelCount(GST_AUDIO_INFO_CHANNELS(&info)) && pl::isSampleRate(GST_AUDIO_INFO_RATE(&info));
}

void warnRefused(GstPelora* self, const GstCaps* offered) {
    if (self->warnedCaps) return;
    self->warnedCaps = TRUE;
    const std::string text = refusalText(offered);
    GST_ELEMENT_WARNING(self, CORE, NEGOTIATION, ("%s", text.c_str()), (nullptr));
}

// A new format: what the old stream holds goes out in the old one first.
bool setCaps(GstPelora* self, GstCaps* caps) {
    Stream& st = *self->stream;
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps) || !formatTaken(info)) {
        const std::string text = refusalText(caps);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", text.c_str()), (nullptr));
        return false;
    }
    if (st.speed && gst_audio_info_is_equal(&info, &st.info)) return true;
    if (drain(self) != GST_FLOW_OK) GST_DEBUG_OBJECT(self, "downstream stopped while draining for new caps");
    const double ratio = settingsOf(self).speed();
    st.speed.reset();
    st.speed.emplace(static_cast<std::uint32_t>(GST_AUDIO_INFO_RATE(&info)),
                     static_cast<std::uint16_t>(GST_AUDIO_INFO_BPS(&info)), ratio,
                     static_cast<std::uint16_t>(GST_AUDIO_INFO_CHANNELS(&info)));
    // The timeline goes on where the old format's output ended, counted in
    // frames of the new rate.
    if (st.haveBase && GST_AUDIO_INFO_RATE(&st.info) > 0) {
        st.base = outputTime(st, st.framesSinceBase);
        st.framesSinceBase = 0;
        st.inputBase += gst_util_uint64_scale_int(st.inputFrames, GST_SECOND, GST_AUDIO_INFO_RATE(&st.info));
        st.inputFrames = 0;
    }
    st.info = info;
    st.inputWritten = false;
    applyStages(self);
    return true;
}

// A segment at rate r: the speed takes r over and the segment goes on at
// rate 1, its applied rate carrying r. The output has no stop: where it
// ends depends on a tempo that may change on the way, and a sink would cut
// what passes a stop.
bool setSegment(GstPelora* self, GstEvent* event) {
    Stream& st = *self->stream;
    const GstSegment* segment;
    gst_event_parse_segment(event, &segment);
    if (drain(self) != GST_FLOW_OK) GST_DEBUG_OBJECT(self, "downstream stopped while draining for a new segment");
    // The output's running time runs ahead of the input's or behind it by what
    // the tempo has made of it. A segment that follows on (the next file of a
    // concat or of gapless playback, a looping segment seek) has its base in
    // the input's running time: the output's moves by that difference, so the
    // output goes on where it ended, without a wait.
    if (st.haveBase && !st.passthrough && st.in.format == GST_FORMAT_TIME && st.lastRunningEnd &&
        GST_CLOCK_TIME_IS_VALID(*st.lastRunningEnd)) {
        const GstClockTime inputRunningEnd = gst_segment_to_running_time(&st.in, GST_FORMAT_TIME, inputEndOf(st));
        if (GST_CLOCK_TIME_IS_VALID(inputRunningEnd)) {
            st.runningLag = static_cast<gint64>(inputRunningEnd) - static_cast<gint64>(*st.lastRunningEnd);
        }
    }
    st.in = *segment;
    st.out = *segment;
    if (segment->format == GST_FORMAT_TIME && segment->rate > 0) {
        st.out.base = static_cast<guint64>(std::max<gint64>(static_cast<gint64>(segment->base) - st.runningLag, 0));
    }
    st.haveBase = false;
    st.lastStreamStart = GST_CLOCK_TIME_NONE;  // the new segment's stream time may start anywhere
    st.passthrough = segment->rate < 0;
    const bool time = segment->format == GST_FORMAT_TIME;
    st.segmentRate = time && segment->rate > 0 ? segment->rate : 1.0;
    GST_OBJECT_LOCK(self);
    self->settings->segmentRate = st.segmentRate;
    self->settings->reverse = st.passthrough;
    GST_OBJECT_UNLOCK(self);
    st.seqnum = gst_event_get_seqnum(event);
    if (!time || st.passthrough) return gst_pad_push_event(self->srcpad, event);
    st.sentSpeed = settingsOf(self).segmentSpeed();
    st.out.applied_rate = segment->applied_rate * st.sentSpeed;
    st.out.rate = 1.0;
    st.out.stop = GST_CLOCK_TIME_NONE;
    st.out.duration = GST_CLOCK_TIME_NONE;
    GstEvent* scaledEvent = gst_event_new_segment(&st.out);
    gst_event_set_seqnum(scaledEvent, gst_event_get_seqnum(event));
    gst_event_unref(event);
    return gst_pad_push_event(self->srcpad, scaledEvent);
}

// A new speed: a segment that starts where the output has got to, at the
// running time it has there and the stream time of the input it has got to,
// with the new applied rate. That stream time is the input written less what
// the stream holds, not the old segment's reckoning, which would drift from
// the input a little at every change (the output of each cycle is not exactly
// its input over the speed); it never goes back past output already sent.
bool sendSpeed(GstPelora* self, double speed) {
    Stream& st = *self->stream;
    st.sentSpeed = speed;
    const gint rate = GST_AUDIO_INFO_RATE(&st.info);
    const GstClockTime now = outputTime(st, st.framesSinceBase);
    GstClockTime time = gst_segment_to_stream_time(&st.out, GST_FORMAT_TIME, now);
    const GstClockTime inputEnd = inputEndOf(st);
    const GstClockTime held = gst_util_uint64_scale_int(st.speed->latency(), GST_SECOND, rate);
    const GstClockTime reached =
        inputEnd > held ? gst_segment_to_stream_time(&st.in, GST_FORMAT_TIME, inputEnd - held) : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(reached)) {
        time = GST_CLOCK_TIME_IS_VALID(st.lastStreamStart) ? std::max(reached, st.lastStreamStart + 1) : reached;
    }
    const GstClockTime running = gst_segment_to_running_time(&st.out, GST_FORMAT_TIME, now);
    if (!GST_CLOCK_TIME_IS_VALID(time) || !GST_CLOCK_TIME_IS_VALID(running)) return true;
    return sendSegmentFrom(self, now, running, time, st.in.applied_rate * speed);
}

// The end of the input: what the stream gives on finishing is not exactly
// the input it held over the speed (its last cycle), so the output's stream
// time, counted at the applied rate, would end a little past the input's end
// or short of it, and a player's position past the duration or short of it.
// The tail gets a segment whose applied rate ends it where the input ends.
void settleTail(GstPelora* self) {
    Stream& st = *self->stream;
    if (st.passthrough || st.in.format != GST_FORMAT_TIME || !st.haveBase) return;
    const std::uint64_t frames = st.speed->availableSamples() / GST_AUDIO_INFO_CHANNELS(&st.info);
    if (frames == 0) return;
    const GstClockTime now = outputTime(st, st.framesSinceBase);
    const GstClockTime from = gst_segment_to_stream_time(&st.out, GST_FORMAT_TIME, now);
    const GstClockTime to = gst_segment_to_stream_time(&st.out, GST_FORMAT_TIME, outputTime(st, st.framesSinceBase + frames));
    const GstClockTime inputEnd = gst_segment_to_stream_time(&st.in, GST_FORMAT_TIME, inputEndOf(st));
    const GstClockTime running = gst_segment_to_running_time(&st.out, GST_FORMAT_TIME, now);
    if (!GST_CLOCK_TIME_IS_VALID(from) || !GST_CLOCK_TIME_IS_VALID(to) || !GST_CLOCK_TIME_IS_VALID(inputEnd) ||
        !GST_CLOCK_TIME_IS_VALID(running) || to == inputEnd || inputEnd <= from) {
        return;
    }
    sendSegmentFrom(self, now, running, from,
                    st.out.applied_rate * static_cast<double>(inputEnd - from) / static_cast<double>(to - from));
}

// A gap: the stream ends what it holds, then the gap follows in the output's
// timeline, as long as the speed makes it.
bool sendGap(GstPelora* self, GstEvent* event) {
    Stream& st = *self->stream;
    if (st.passthrough || !st.speed || st.out.format != GST_FORMAT_TIME) return gst_pad_push_event(self->srcpad, event);
    GstClockTime timestamp, duration;
    gst_event_parse_gap(event, &timestamp, &duration);
    drain(self);
    if (!st.haveBase) {
        GstBuffer* marker = gst_buffer_new();
        GST_BUFFER_PTS(marker) = timestamp;
        setBase(self, marker);
        gst_buffer_unref(marker);
    }
    const GstClockTime start = outputTime(st, st.framesSinceBase);
    const double ratio = settingsOf(self).segmentSpeed();
    const GstClockTime length = GST_CLOCK_TIME_IS_VALID(duration)
                                    ? static_cast<GstClockTime>(static_cast<double>(duration) / ratio)
                                    : GST_CLOCK_TIME_NONE;
    gst_event_unref(event);
    if (GST_CLOCK_TIME_IS_VALID(length)) {
        st.base = start + length;
        st.framesSinceBase = 0;
        st.inputBase = timestamp + duration;
        st.inputFrames = 0;
        st.lastRunningEnd = gst_segment_to_running_time(&st.out, GST_FORMAT_TIME, st.base);
    }
    return gst_pad_push_event(self->srcpad, gst_event_new_gap(start, length));
}

// An instant rate change (a player changing speed without a flush): the
// sinks play what they get that much faster from a running time the pipeline
// picks, as they do video. The element speeds its sound up by the multiplier
// from the next input on and stretches its timestamps by it, so the sinks'
// speeding up gives back the samples' own rate and pitch, and audio and video
// stay together. Output already on its way to the sink when the change comes
// plays faster with its pitch raised. A reverse segment passes the event on
// untouched. It comes out of band, so it only leaves the multiplier for the
// streaming thread.
gboolean takeInstantRate(GstPelora* self, GstEvent* event) {
    gdouble multiplier;
    GstSegmentFlags flags;
    gst_event_parse_instant_rate_change(event, &multiplier, &flags);
    GST_OBJECT_LOCK(self);
    const bool reverse = self->settings->reverse;
    const bool taken = !reverse && multiplier > 0 && std::isfinite(multiplier);
    if (taken) self->settings->instantRate = multiplier;
    GST_OBJECT_UNLOCK(self);
    if (!reverse && !taken) {
        gst_event_unref(event);
        GST_ELEMENT_WARNING(self, STREAM, FAILED, ("pelora cannot play at %g times the rate", multiplier), (nullptr));
        return FALSE;
    }
    GST_DEBUG_OBJECT(self, "instant rate change: %g times the segment's rate", multiplier);
    return gst_pad_push_event(self->srcpad, event);
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstPelora* self = GST_PELORA(parent);
    Stream& st = *self->stream;
    try {
        switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_CAPS: {
            GstCaps* caps;
            gst_event_parse_caps(event, &caps);
            if (!setCaps(self, caps)) {
                gst_event_unref(event);
                return FALSE;
            }
            return gst_pad_push_event(self->srcpad, event);
        }
        case GST_EVENT_SEGMENT:
            return setSegment(self, event);
        case GST_EVENT_GAP:
            return sendGap(self, event);
        case GST_EVENT_EOS:
            if (!st.passthrough) drain(self);
            return gst_pad_push_event(self->srcpad, event);
        case GST_EVENT_INSTANT_RATE_CHANGE:
            return takeInstantRate(self, event);
        case GST_EVENT_FLUSH_STOP:
            GST_OBJECT_LOCK(self);
            self->settings->instantRate = 1.0;  // the seek that flushed sets the rate afresh
            GST_OBJECT_UNLOCK(self);
            resetStream(self);
            gst_segment_init(&st.in, GST_FORMAT_TIME);
            gst_segment_init(&st.out, GST_FORMAT_TIME);
            return gst_pad_push_event(self->srcpad, event);
        default:
            return gst_pad_event_default(pad, parent, event);
        }
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", e.what()), (nullptr));
        gst_event_unref(event);
        return FALSE;
    }
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    GstPelora* self = GST_PELORA(parent);
    Stream& st = *self->stream;
    if (!st.speed) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("pelora got audio before its format"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    if (st.passthrough) return gst_pad_push(self->srcpad, buffer);
    try {
        const Settings s = settingsOf(self);
        const double ratio = s.speed();
        if (ratio != st.speed->ratio()) st.speed->setRatio(ratio);
        if (!st.haveBase) setBase(self, buffer);
        if (s.instantRate != st.stretch) {
            st.base = outputTime(st, st.framesSinceBase);
            st.framesSinceBase = 0;
            st.stretch = s.instantRate;
        }
        if (s.segmentSpeed() != st.sentSpeed && st.in.format == GST_FORMAT_TIME) sendSpeed(self, s.segmentSpeed());
        applyStages(self);
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            gst_buffer_unref(buffer);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("pelora cannot read an input buffer"), (nullptr));
            return GST_FLOW_ERROR;
        }
        try {
            if (isFloat(st.info)) {
                st.speed->writeFloats(std::span<const float>(reinterpret_cast<const float*>(map.data), map.size / sizeof(float)));
            } else {
                st.speed->writeBytes(std::span<const std::uint8_t>(map.data, map.size));
            }
        } catch (...) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            throw;
        }
        st.inputWritten = st.inputWritten || map.size > 0;
        st.inputFrames += map.size / GST_AUDIO_INFO_BPF(&st.info);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        return pushReady(self);
    } catch (const std::invalid_argument& e) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", e.what()), (nullptr));
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("pelora ran out of memory"), (nullptr));
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", e.what()), (nullptr));
    }
    return GST_FLOW_ERROR;
}

gboolean sinkQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstPelora* self = GST_PELORA(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
        const gboolean ok = gst_pad_query_default(pad, parent, query);
        GstCaps* filter;
        GstCaps* result;
        gst_query_parse_caps(query, &filter);
        gst_query_parse_caps_result(query, &result);
        if (ok && filter && result && gst_caps_is_empty(result)) {
            GstCaps* templ = gst_pad_get_pad_template_caps(pad);
            if (!gst_caps_can_intersect(filter, templ)) warnRefused(self, filter);
            gst_caps_unref(templ);
        }
        return ok;
    }
    case GST_QUERY_ACCEPT_CAPS: {
        const gboolean ok = gst_pad_query_default(pad, parent, query);
        GstCaps* caps;
        gboolean accepted;
        gst_query_parse_accept_caps(query, &caps);
        gst_query_parse_accept_caps_result(query, &accepted);
        if (!accepted) {
            GstCaps* templ = gst_pad_get_pad_template_caps(pad);
            if (!gst_caps_can_intersect(caps, templ)) warnRefused(self, caps);
            gst_caps_unref(templ);
        }
        return ok;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

gboolean srcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstPelora* self = GST_PELORA(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_LATENCY: {
        if (!gst_pad_peer_query(self->sinkpad, query)) return FALSE;
        // The stream's frames may only be read by the streaming thread; the
        // latency is a function of the rate, read from the negotiated caps.
        GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
        GstAudioInfo info;
        const bool known = caps && gst_audio_info_from_caps(&info, caps) && formatTaken(info);
        if (caps) gst_caps_unref(caps);
        if (!known) return TRUE;
        const Settings s = settingsOf(self);
        const double rate = GST_AUDIO_INFO_RATE(&info);
        // Input held: the stream's working frame and the pause stage's look
        // ahead, which input coming at the segment's rate fills that much
        // sooner; output held: the levelling's look ahead.
        double inputHeld = 2.0 * std::floor(rate / 60.0) / rate;
        double extra = 0;
        if (pauseTrimOf(s)) {
            inputHeld += 0.010;
            // The limit is heard at the element's speed: held in the input's time.
            const double limit = pl::inputPauseSeconds(pauseTrimOf(s)->maxPause, s.speed());
            extra = std::max(pl::kPauseKeepAfterSound, 0.4 * limit) / s.inputRate();
        }
        const double outputHeld = s.autoGain < 0 ? 0.020 : 0.0;
        gboolean live;
        GstClockTime min, max;
        gst_query_parse_latency(query, &live, &min, &max);
        const GstClockTime ours = static_cast<GstClockTime>((inputHeld / s.inputRate() + outputHeld) * GST_SECOND);
        min += ours;
        if (GST_CLOCK_TIME_IS_VALID(max)) max += ours + static_cast<GstClockTime>(extra * GST_SECOND);
        gst_query_set_latency(query, live, min, max);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstPelora* self = GST_PELORA(object);
    GST_OBJECT_LOCK(self);
    Settings& s = *self->settings;
    Settings next = s;
    switch (id) {
    case PROP_TEMPO: next.tempo = g_value_get_double(value); break;
    case PROP_TRIM_SILENCE: next.trimSilence = g_value_get_enum(value); break;
    case PROP_MAX_PAUSE: next.maxPause = g_value_get_double(value); break;
    case PROP_AUTO_GAIN: next.autoGain = g_value_get_double(value); break;
    default:
        GST_OBJECT_UNLOCK(self);
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    std::string refusal;
    try {
        if (auto trim = pauseTrimOf(next)) pl::checkPauseTrim(*trim);
        if (next.autoGain < 0) pl::checkLoudnessTarget(next.autoGain);
        s = next;
    } catch (const std::invalid_argument& e) {
        refusal = e.what();
    }
    GST_OBJECT_UNLOCK(self);
    if (!refusal.empty()) {
        GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s: %s", pspec->name, refusal.c_str()), (nullptr));
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstPelora* self = GST_PELORA(object);
    const Settings s = settingsOf(self);
    switch (id) {
    case PROP_TEMPO: g_value_set_double(value, s.tempo); break;
    case PROP_TRIM_SILENCE: g_value_set_enum(value, s.trimSilence); break;
    case PROP_MAX_PAUSE: g_value_set_double(value, s.maxPause); break;
    case PROP_AUTO_GAIN: g_value_set_double(value, s.autoGain); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    GstPelora* self = GST_PELORA(element);
    Stream& st = *self->stream;
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        gst_segment_init(&st.in, GST_FORMAT_TIME);
        gst_segment_init(&st.out, GST_FORMAT_TIME);
        st.segmentRate = 1.0;
        st.sentSpeed = 1.0;
        GST_OBJECT_LOCK(self);
        self->settings->segmentRate = 1.0;
        self->settings->instantRate = 1.0;
        self->settings->reverse = false;
        GST_OBJECT_UNLOCK(self);
        st.passthrough = false;
        self->warnedCaps = FALSE;
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_pelora_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        st.speed.reset();
        resetStream(self);
    }
    return ret;
}

void finalize(GObject* object) {
    GstPelora* self = GST_PELORA(object);
    delete self->stream;
    delete self->settings;
    G_OBJECT_CLASS(gst_pelora_parent_class)->finalize(object);
}

}  // namespace

static void gst_pelora_class_init(GstPeloraClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    element->change_state = changeState;

    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object, PROP_TEMPO,
        g_param_spec_double("tempo", "Tempo",
                            "Speed ratio: 2 plays twice as fast, 0.5 half as fast (times the segment's rate); "
                            "changes take effect within a pitch period, without a gap",
                            kMinTempo, kMaxTempo, 1.0, flags));
    g_object_class_install_property(
        object, PROP_TRIM_SILENCE,
        g_param_spec_enum("trim-silence", "Trim silence",
                          "Shorten long pauses, to lengths as heard; quiet sounds at word edges are kept (takes effect at the start, "
                          "after a flushing seek, at a new segment or a new format)",
                          trimSilenceType(), kTrimNone, flags));
    g_object_class_install_property(
        object, PROP_MAX_PAUSE,
        g_param_spec_double("max-pause", "Longest pause",
                            "The longest pause heard, in seconds at the element's speed (0.25 or more): longer pauses are "
                            "shortened to it, found with trim-silence's threshold (medium's if none); 0: trim-silence's own "
                            "length (takes effect as trim-silence does)",
                            0.0, pl::kMaxMaxPause, 0.0, flags));
    g_object_class_install_property(
        object, PROP_AUTO_GAIN,
        g_param_spec_double("auto-gain", "Automatic gain",
                            "A slow automatic gain toward this loudness in LUFS (-70 to below 0); 0: off "
                            "(takes effect as trim-silence does)",
                            -70.0, 0.0, 0.0, flags));

    const std::string caps = capsString();
    GstCaps* templ = gst_caps_from_string(caps.c_str());
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, templ));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, templ));
    gst_caps_unref(templ);
    gst_element_class_set_static_metadata(element, "Pelora speech speed", "Filter/Effect/Rate/Audio",
                                          "Changes the speed of speech while keeping its pitch, by the tempo "
                                          "property and the playback rate",
                                          "pelora developers <dev@pelora.invalid>");
    gst_type_mark_as_plugin_api(trimSilenceType(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_pelora_init(GstPelora* self) {
    self->settings = new Settings();
    self->stream = new Stream();
    GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
    self->sinkpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "sink"), "sink");
    gst_pad_set_chain_function(self->sinkpad, chain);
    gst_pad_set_event_function(self->sinkpad, sinkEvent);
    gst_pad_set_query_function(self->sinkpad, sinkQuery);
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "src"), "src");
    gst_pad_set_query_function(self->srcpad, srcQuery);
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean pluginInit(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(pelora_debug, "pelora", 0, "pelora speech speed");
    return gst_element_register(plugin, "pelora", GST_RANK_NONE, GST_TYPE_PELORA);
}

#define PACKAGE "pelora"  // GST_PLUGIN_DEFINE names the package by this macro
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, pelora,
                  "Speech speed change keeping pitch", pluginInit, PELORA_VERSION, "MIT/X11", "pelora",
                  "https://pelora.invalid/")
