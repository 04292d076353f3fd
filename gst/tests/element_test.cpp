// The pelora element in real GStreamer pipelines: against the tool, in
// playbin under a seek rate, with its tempo changed while playing, and with
// formats it refuses. Every measure is of stream time and samples, never of
// the wall clock.

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pelora/speed_stream.hpp"

namespace fs = std::filesystem;

namespace {

fs::path gWork;  // this process's scratch folder

std::string path(const std::string& name) { return (gWork / name).string(); }

// A WAV file of 16-bit samples through libsndfile, and back.
void writeWav(const std::string& file, const std::vector<std::int16_t>& samples, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

struct Wav {
    std::vector<std::int16_t> samples;
    int rate = 0, channels = 0;
};

Wav readWav(const std::string& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    Wav wav;
    if (!f) {
        ADD_FAILURE() << file << ": " << sf_strerror(nullptr);
        return wav;
    }
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_short(f, wav.samples.data(), info.frames);
    sf_close(f);
    return wav;
}

std::string speech() { return std::string(PELORA_SOURCE_DIR) + "/examples/speech.wav"; }

// The tool, as a user runs it.
void runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(PELORA_CLI)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(PELORA_CLI, argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tool failed";
}

struct Outcome {
    bool eos = false;
    std::string error;
    std::vector<std::string> warnings;  // "element: text"
};

// Plays a pipeline to its end (or first error), collecting its warnings.
Outcome play(GstElement* pipeline) {
    Outcome outcome;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) outcome.error = "no PLAYING";
    while (outcome.error.empty() && !outcome.eos) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        GError* err = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            outcome.eos = true;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(m, &err, &debug);
            outcome.error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) + ": " + err->message;
        } else {
            gst_message_parse_warning(m, &err, &debug);
            outcome.warnings.push_back(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) + ": " + err->message);
        }
        if (err) g_error_free(err);
        g_free(debug);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return outcome;
}

struct Pipeline {
    GstElement* p;
    explicit Pipeline(const std::string& description) {
        GError* err = nullptr;
        p = gst_parse_launch(description.c_str(), &err);
        if (err) {
            ADD_FAILURE() << description << ": " << err->message;
            g_error_free(err);
        }
    }
    ~Pipeline() {
        if (!p) return;
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    GstElement* get(const char* name) const {
        GstElement* e = gst_bin_get_by_name(GST_BIN(p), name);
        EXPECT_NE(e, nullptr) << name;
        return e;
    }
};

// What reaches a fakesink: the bytes, each buffer's times and the last
// segment. Filled on the streaming thread.
struct Capture {
    std::mutex lock;
    std::vector<std::uint8_t> bytes;
    std::vector<GstClockTime> pts, durations;
    std::vector<GstClockTime> running, streamTime;  // of each buffer's start, by the segment it came in
    GstSegment segment{};
    bool sawSegment = false;
    std::vector<std::size_t> capsAt;  // bytes before each caps event

    static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
        auto* self = static_cast<Capture*>(data);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        std::lock_guard<std::mutex> hold(self->lock);
        self->bytes.insert(self->bytes.end(), map.data, map.data + map.size);
        self->pts.push_back(GST_BUFFER_PTS(buffer));
        self->durations.push_back(GST_BUFFER_DURATION(buffer));
        self->running.push_back(gst_segment_to_running_time(&self->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
        self->streamTime.push_back(gst_segment_to_stream_time(&self->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
        gst_buffer_unmap(buffer, &map);
    }
    static GstPadProbeReturn onEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Capture*>(data);
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        std::lock_guard<std::mutex> hold(self->lock);
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            const GstSegment* segment;
            gst_event_parse_segment(event, &segment);
            self->segment = *segment;
            self->sawSegment = true;
        } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            self->capsAt.push_back(self->bytes.size());
        } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
            self->bytes.clear();
            self->pts.clear();
            self->durations.clear();
            self->running.clear();
            self->streamTime.clear();
        }
        return GST_PAD_PROBE_OK;
    }
    void attach(GstElement* fakesink) {
        g_object_set(fakesink, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(fakesink, "handoff", G_CALLBACK(onHandoff), this);
        GstPad* pad = gst_element_get_static_pad(fakesink, "sink");
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          onEvent, this, nullptr);
        gst_object_unref(pad);
    }
    std::vector<std::int16_t> samples16() {
        std::vector<std::int16_t> s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }
};

// Input crossing into an element's sink pad: the same capture, by probe.
struct InputCapture {
    std::mutex lock;
    std::vector<std::uint8_t> bytes;
    static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<InputCapture*>(data);
        GstMapInfo map;
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        std::lock_guard<std::mutex> hold(self->lock);
        self->bytes.insert(self->bytes.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        return GST_PAD_PROBE_OK;
    }
};

// A periodic, voice-like tone: a 150 Hz fundamental with two weaker
// harmonics, whose zero crossings come twice a period.
std::vector<std::int16_t> tone(int rate, double seconds) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = 2 * std::numbers::pi * 150.0 * static_cast<double>(i) / rate;
        s[i] = static_cast<std::int16_t>(std::lround(9000 * std::sin(t) + 2500 * std::sin(2 * t + 0.3) + 1200 * std::sin(3 * t + 1.1)));
    }
    return s;
}

// Fundamental frequency by counting upward zero crossings.
double crossingsHz(std::span<const std::int16_t> s, int rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    return count < 2 ? 0 : static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

// The library's stream over all of `input` at once: floats, or PCM bytes
// of the stream's width given as bytes or as 16-bit samples.
template <typename T>
std::vector<std::uint8_t> convertAll(std::span<const T> input, std::uint32_t rate, std::uint16_t width, double ratio) {
    pelora::SpeedStream stream(rate, width, ratio);
    std::vector<std::uint8_t> out;
    if constexpr (std::is_same_v<T, float>) {
        stream.writeFloats(input);
        stream.finish();
        std::vector<float> chunk(4096);
        while (std::size_t n = stream.readFloats(chunk)) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(chunk.data());
            out.insert(out.end(), b, b + n * sizeof(float));
        }
    } else {
        stream.writeBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size_bytes()));
        stream.finish();
        std::vector<std::uint8_t> chunk(8192);
        while (std::size_t n = stream.readBytes(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    }
    return out;
}

TEST(Element, PipelineMatchesTheToolExactly) {
    const std::string out = path("element.wav"), tool = path("tool.wav");
    {
        Pipeline p("filesrc location=" + speech() + " ! wavparse ! pelora tempo=1.5 ! wavenc ! filesink location=" + out);
        const Outcome o = play(p.p);
        ASSERT_TRUE(o.eos) << o.error;
    }
    runTool({"-q", "-r", "1.5", speech(), tool});
    const Wav a = readWav(out), b = readWav(tool);
    ASSERT_EQ(a.channels, 1);
    ASSERT_EQ(a.rate, b.rate);
    ASSERT_GT(b.samples.size(), 100000u);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_TRUE(a.samples == b.samples);
}

// The element's 32-bit and float paths give what the library gives for the
// same input.
TEST(Element, WideAndFloatFormatsGiveTheLibrarysOutput) {
    for (const char* format : {"S32LE", "F32LE", "S16LE"}) {
        SCOPED_TRACE(format);
        Pipeline p("filesrc location=" + speech() + " ! wavparse ! audioconvert ! audio/x-raw,format=" + format +
                   " ! pelora name=p tempo=0.8 ! fakesink name=sink sync=false");
        Capture out;
        InputCapture in;
        out.attach(p.get("sink"));
        GstElement* element = p.get("p");
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, InputCapture::onBuffer, &in, nullptr);
        gst_object_unref(pad);
        gst_object_unref(element);
        ASSERT_TRUE(play(p.p).eos);

        std::vector<std::uint8_t> expected;
        if (std::string(format) == "F32LE") {
            std::vector<float> f(in.bytes.size() / 4);
            std::memcpy(f.data(), in.bytes.data(), f.size() * 4);
            expected = convertAll<float>(f, 22050, 4, 0.8);
        } else if (std::string(format) == "S32LE") {
            expected = convertAll<std::uint8_t>(in.bytes, 22050, 4, 0.8);
        } else {
            expected = convertAll<std::uint8_t>(in.bytes, 22050, 2, 0.8);
        }
        ASSERT_GT(expected.size(), in.bytes.size());  // slower: more output than input
        EXPECT_TRUE(out.bytes == expected);
    }
}

TEST(Element, StereoStaysStereo) {
    const Wav mono = readWav(speech());
    ASSERT_EQ(mono.channels, 1);
    const std::string toolOut = path("tool-mono.wav");
    runTool({"-q", "-r", "1.5", speech(), toolOut});
    const Wav toolMono = readWav(toolOut);
    // Equal channels give the mono output in each; speech beside silence
    // keeps the silence in its own channel.
    for (const bool silentRight : {false, true}) {
        SCOPED_TRACE(silentRight ? "speech and silence" : "equal channels");
        std::vector<std::int16_t> stereo;
        for (const std::int16_t s : mono.samples) {
            stereo.push_back(s);
            stereo.push_back(silentRight ? 0 : s);
        }
        const std::string in = path("stereo.wav"), out = path("stereo-out.wav");
        writeWav(in, stereo, mono.rate, 2);
        {
            Pipeline p("filesrc location=" + in + " ! wavparse ! pelora tempo=1.5 ! wavenc ! filesink location=" + out);
            ASSERT_TRUE(play(p.p).eos);
        }
        const Wav result = readWav(out);
        ASSERT_EQ(result.channels, 2);
        const std::size_t frames = result.samples.size() / 2;
        EXPECT_NEAR(static_cast<double>(frames), mono.samples.size() / 1.5, mono.samples.size() * 0.01);
        std::vector<std::int16_t> left, right;
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(result.samples[2 * i]);
            right.push_back(result.samples[2 * i + 1]);
        }
        if (silentRight) {
            EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](std::int16_t s) { return s == 0; }));
            EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](std::int16_t s) { return std::abs(s) > 1000; }));
        } else {
            EXPECT_TRUE(left == toolMono.samples);
            EXPECT_TRUE(right == toolMono.samples);
        }
    }
}

// A player's speed control: playbin with the element as its audio filter and
// a seek at rate 2 plays the 10 s file in 5 s of running time, its stream
// time still reaching 10 s, at the file's pitch.
TEST(Element, PlaybinSeekRateKeepsPitchAndStreamTime) {
    const int rate = 22050;
    const std::string file = path("tone.wav");
    writeWav(file, tone(rate, 10.0), rate, 1);
    const double inputHz = crossingsHz(tone(rate, 10.0), rate);

    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    ASSERT_NE(playbin, nullptr);
    GstElement* filter = gst_element_factory_make("pelora", nullptr);
    ASSERT_NE(filter, nullptr);
    GError* err = nullptr;
    GstElement* sinkBin = gst_parse_bin_from_description(
        "audioconvert ! audio/x-raw,format=S16LE,channels=1 ! fakesink name=sink sync=false", TRUE, &err);
    ASSERT_EQ(err, nullptr);
    Capture out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(sinkBin), "sink");
    out.attach(sink);
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    g_object_set(playbin, "uri", uri, "audio-filter", filter, "audio-sink", sinkBin, "flags", 0x2 /* audio */, nullptr);
    g_free(uri);

    gst_element_set_state(playbin, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(playbin, nullptr, nullptr, GST_CLOCK_TIME_NONE), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(gst_element_seek(playbin, 2.0, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE));
    gst_element_get_state(playbin, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    const Outcome o = play(playbin);
    ASSERT_TRUE(o.eos) << o.error;

    gint64 position = -1, duration = -1;
    EXPECT_TRUE(gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration));
    EXPECT_TRUE(gst_element_query_position(playbin, GST_FORMAT_TIME, &position));
    {
        std::lock_guard<std::mutex> hold(out.lock);
        ASSERT_TRUE(out.sawSegment);
        EXPECT_EQ(out.segment.rate, 1.0);  // the sink plays at normal speed
        // Stream time goes at the seek's rate (the applied rate), and the
        // tail's segment ends it where the file ends.
        const std::size_t mid = out.pts.size() / 2;
        EXPECT_NEAR(static_cast<double>(out.streamTime[mid]) / static_cast<double>(out.running[mid]), 2.0, 0.02);
        ASSERT_FALSE(out.pts.empty());
        const GstClockTime end = out.pts.back() + out.durations.back();
        const double running = static_cast<double>(gst_segment_to_running_time(&out.segment, GST_FORMAT_TIME, end)) / GST_SECOND;
        const double stream = static_cast<double>(gst_segment_to_stream_time(&out.segment, GST_FORMAT_TIME, end)) / GST_SECOND;
        EXPECT_NEAR(running, 5.0, 0.1);
        EXPECT_NEAR(stream, 10.0, 0.001);
        const std::vector<std::int16_t> s = out.samples16();
        EXPECT_NEAR(static_cast<double>(s.size()) / rate, 5.0, 0.1);
        EXPECT_NEAR(crossingsHz(s, rate), inputHz, inputHz * 0.02);
    }
    EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, 10.0, 0.01);  // stream time
    EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 10.0, 0.001);  // at the end, not past it
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(playbin);
}

// Tempo changed every 50 ms of input stream time while playing: the
// output's timestamps and running time go on without a gap or overlap, its
// stream time follows the input's, its length is the sum of the parts, and
// the sine passes every change without a click.
struct TempoDriver {
    GstElement* element;
    GstClockTime next = 50 * GST_MSECOND;
    std::size_t changes = 0;
    double expectedSeconds = 0;  // output the schedule asks for
    static constexpr double kTempi[] = {1.0, 1.7, 0.6, 2.5, 1.2, 0.75, 3.0, 0.9};

    static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<TempoDriver*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        while (pts >= self->next) {
            self->next += 50 * GST_MSECOND;
            ++self->changes;
            g_object_set(self->element, "tempo", kTempi[self->changes % std::size(kTempi)], nullptr);
        }
        double tempo = 0;
        g_object_get(self->element, "tempo", &tempo, nullptr);
        self->expectedSeconds += static_cast<double>(GST_BUFFER_DURATION(buffer)) / GST_SECOND / tempo;
        return GST_PAD_PROBE_OK;
    }
};

TEST(Element, TempoChangesWhilePlayingKeepTimestampsContinuous) {
    const int rate = 44100;
    // A 220.5 Hz sine, 10 ms a buffer: a change lands on every fifth buffer.
    Pipeline p("audiotestsrc wave=sine freq=220.5 volume=0.5 samplesperbuffer=441 num-buffers=600 ! "
               "audio/x-raw,format=S16LE,rate=44100,channels=1 ! pelora name=p ! fakesink name=sink sync=false");
    Capture out;
    out.attach(p.get("sink"));
    TempoDriver driver{p.get("p")};
    GstPad* pad = gst_element_get_static_pad(driver.element, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, TempoDriver::onBuffer, &driver, nullptr);
    gst_object_unref(pad);
    const Outcome o = play(p.p);
    gst_object_unref(driver.element);
    ASSERT_TRUE(o.eos) << o.error;
    EXPECT_TRUE(o.warnings.empty());
    EXPECT_EQ(driver.changes, 119u);

    std::lock_guard<std::mutex> hold(out.lock);
    ASSERT_GT(out.pts.size(), 10u);
    EXPECT_EQ(out.pts.front(), 0u);
    for (std::size_t i = 1; i < out.pts.size(); ++i) {
        ASSERT_EQ(out.pts[i], out.pts[i - 1] + out.durations[i - 1]) << "buffer " << i;
        ASSERT_EQ(out.running[i], out.running[i - 1] + out.durations[i - 1]) << "buffer " << i;
        ASSERT_GT(out.streamTime[i], out.streamTime[i - 1]) << "buffer " << i;
    }
    // The stream time follows the input's: after 119 changes it ends within
    // a cycle of the input's end.
    const GstClockTime streamEnd = gst_segment_to_stream_time(&out.segment, GST_FORMAT_TIME, out.pts.back() + out.durations.back());
    EXPECT_NEAR(static_cast<double>(streamEnd) / GST_SECOND, 6.0, 0.03);
    const std::vector<std::int16_t> s = out.samples16();
    const double seconds = static_cast<double>(s.size()) / rate;
    EXPECT_NEAR(seconds, driver.expectedSeconds, 0.05 * driver.expectedSeconds);
    EXPECT_NEAR(static_cast<double>(out.pts.back() + out.durations.back()) / GST_SECOND, seconds, 1e-6);
    // The steepest step of the sine itself, with room for a crossfade's.
    const double steepest = 2 * std::numbers::pi * 220.5 / rate * 0.5 * 32767;
    int worst = 0;
    for (std::size_t i = 1; i < s.size(); ++i) worst = std::max(worst, std::abs(s[i] - s[i - 1]));
    EXPECT_LE(worst, 1.3 * steepest);
    EXPECT_NEAR(crossingsHz(s, rate), 220.5, 220.5 * 0.02);
}

// A flushing seek starts the stream afresh: what follows is the conversion
// of the file from the seek on, to the seek's stop, all of it passing the
// sink though slower output runs past that stop.
TEST(Element, FlushingSeekResetsTheStream) {
    const Wav input = readWav(speech());
    Pipeline p("filesrc location=" + speech() + " ! wavparse ! pelora tempo=0.7 ! fakesink name=sink sync=false");
    Capture out;
    out.attach(p.get("sink"));
    gst_element_set_state(p.p, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(p.p, nullptr, nullptr, GST_CLOCK_TIME_NONE), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(gst_element_seek(p.p, 1.0, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 GST_SEEK_TYPE_SET, 4 * GST_SECOND, GST_SEEK_TYPE_SET, 8 * GST_SECOND));
    gst_element_get_state(p.p, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    ASSERT_TRUE(play(p.p).eos);

    const std::size_t from = 4 * static_cast<std::size_t>(input.rate);
    const std::span<const std::int16_t> part(input.samples.data() + from, 4 * static_cast<std::size_t>(input.rate));
    const std::vector<std::uint8_t> expected = convertAll<std::int16_t>(part, static_cast<std::uint32_t>(input.rate), 2, 0.7);

    // The player's position and duration stay in the file's time.
    gint64 position = -1, duration = -1;
    EXPECT_TRUE(gst_element_query_position(p.p, GST_FORMAT_TIME, &position));
    EXPECT_TRUE(gst_element_query_duration(p.p, GST_FORMAT_TIME, &duration));
    EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 8.0, 0.05);
    EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, static_cast<double>(input.samples.size()) / input.rate, 0.01);
    std::lock_guard<std::mutex> hold(out.lock);
    ASSERT_FALSE(out.pts.empty());
    EXPECT_EQ(out.pts.front(), 4 * GST_SECOND);
    EXPECT_EQ(out.streamTime.front(), 4 * GST_SECOND);
    EXPECT_TRUE(out.bytes == expected);
}

// A player's seeks, one after another on the same pipeline, at every rate
// and tempo, forwards and back: each plays from where it went, with the
// speed asked for, its stream time going up to the file's end and not past.
TEST(Element, SeeksAtEveryRateEndAtTheFilesEnd) {
    Pipeline p("filesrc location=" + speech() + " ! wavparse ! pelora name=f ! fakesink name=sink sync=false");
    Capture out;
    out.attach(p.get("sink"));
    GstElement* filter = p.get("f");
    gst_element_set_state(p.p, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(p.p, nullptr, nullptr, GST_CLOCK_TIME_NONE), GST_STATE_CHANGE_SUCCESS);
    const double seconds = 225430.0 / 22050;
    struct Seek {
        double rate, from, tempo;
        GstSeekFlags flags;
    };
    const Seek seeks[] = {
        {0.5, 9.0, 1.0, GST_SEEK_FLAG_ACCURATE}, {1.5, 2.0, 1.0, GST_SEEK_FLAG_KEY_UNIT},
        {2.0, 6.0, 1.0, GST_SEEK_FLAG_ACCURATE}, {3.0, 1.0, 1.3, GST_SEEK_FLAG_ACCURATE},
        {4.0, 0.0, 1.0, GST_SEEK_FLAG_KEY_UNIT}, {2.0, 8.5, 0.7, GST_SEEK_FLAG_ACCURATE},
        {1.0, 4.0, 2.0, GST_SEEK_FLAG_ACCURATE},
    };
    for (const Seek& seek : seeks) {
        SCOPED_TRACE(seek.rate);
        SCOPED_TRACE(seek.from);
        g_object_set(filter, "tempo", seek.tempo, nullptr);
        ASSERT_TRUE(gst_element_seek(p.p, seek.rate, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | seek.flags),
                                     GST_SEEK_TYPE_SET, static_cast<gint64>(seek.from * GST_SECOND), GST_SEEK_TYPE_NONE,
                                     GST_CLOCK_TIME_NONE));
        const Outcome o = play(p.p);  // after the first, a seek from the end of the last
        ASSERT_TRUE(o.eos) << o.error;
        std::lock_guard<std::mutex> hold(out.lock);
        ASSERT_FALSE(out.pts.empty());
        EXPECT_NEAR(static_cast<double>(out.streamTime.front()) / GST_SECOND, seek.from, 0.05);
        for (std::size_t i = 1; i < out.streamTime.size(); ++i) ASSERT_GE(out.streamTime[i], out.streamTime[i - 1]) << i;
        const GstClockTime end =
            gst_segment_to_stream_time(&out.segment, GST_FORMAT_TIME, out.pts.back() + out.durations.back());
        EXPECT_NEAR(static_cast<double>(end) / GST_SECOND, seconds, 0.001);
        const double expected = (seconds - seek.from) / (seek.rate * seek.tempo) * 22050;
        EXPECT_NEAR(static_cast<double>(out.bytes.size()) / 2, expected, expected * 0.03 + 1000);
    }
    gst_object_unref(filter);
}

void pushBuffer(GstElement* appsrc, const void* data, std::size_t bytes, GstClockTime pts, GstClockTime duration) {
    GstBuffer* buffer = gst_buffer_new_memdup(data, bytes);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &ret);
    gst_buffer_unref(buffer);
    EXPECT_EQ(ret, GST_FLOW_OK);
}

// A new format mid-stream: what the first stream holds comes out whole in
// the first format, then a new stream converts the rest in the second.
TEST(Element, CapsChangeDrainsAndRecreatesTheStream) {
    const Wav input = readWav(speech());
    const std::size_t half = input.samples.size() / 2;
    const std::span<const std::int16_t> first(input.samples.data(), half);
    std::vector<float> second;
    for (std::size_t i = half; i < input.samples.size(); ++i) second.push_back(input.samples[i] / 32768.0f);

    Pipeline p("appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=22050,channels=1,layout=interleaved"
               " ! pelora tempo=1.5 ! fakesink name=sink sync=false");
    Capture out;
    out.attach(p.get("sink"));
    GstElement* src = p.get("src");
    gst_element_set_state(p.p, GST_STATE_PLAYING);
    const std::size_t chunk = 2205;  // 100 ms
    for (std::size_t i = 0; i < first.size(); i += chunk) {
        const std::size_t n = std::min(chunk, first.size() - i);
        pushBuffer(src, first.data() + i, n * 2, gst_util_uint64_scale_int(i, GST_SECOND, 22050),
                   gst_util_uint64_scale_int(n, GST_SECOND, 22050));
    }
    GstCaps* floats = gst_caps_from_string("audio/x-raw,format=F32LE,rate=22050,channels=1,layout=interleaved");
    g_object_set(src, "caps", floats, nullptr);
    gst_caps_unref(floats);
    for (std::size_t i = 0; i < second.size(); i += chunk) {
        const std::size_t n = std::min(chunk, second.size() - i);
        pushBuffer(src, second.data() + i, n * 4, gst_util_uint64_scale_int(half + i, GST_SECOND, 22050),
                   gst_util_uint64_scale_int(n, GST_SECOND, 22050));
    }
    GstFlowReturn ret;
    g_signal_emit_by_name(src, "end-of-stream", &ret);
    gst_object_unref(src);
    ASSERT_TRUE(play(p.p).eos);

    const std::vector<std::uint8_t> a = convertAll<std::int16_t>(first, 22050, 2, 1.5);
    const std::vector<std::uint8_t> b = convertAll<float>(second, 22050, 4, 1.5);
    std::lock_guard<std::mutex> hold(out.lock);
    ASSERT_EQ(out.capsAt.size(), 2u);
    EXPECT_EQ(out.capsAt[1], a.size());
    ASSERT_EQ(out.bytes.size(), a.size() + b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.bytes.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.bytes.begin() + static_cast<long>(a.size())));
    for (std::size_t i = 1; i < out.pts.size(); ++i) {
        ASSERT_EQ(out.pts[i], out.pts[i - 1] + out.durations[i - 1]) << "buffer " << i;
    }
}

// Two files one after the other (concat, as in gapless playback): the
// second's segment has its base in the input's running time; the output
// goes on in running time where the first file's ended, without a wait,
// across a change of rate and channels.
TEST(Element, NextFileFollowsOnInRunningTime) {
    writeWav(path("first.wav"), tone(16000, 2.0), 16000, 1);
    const std::vector<std::int16_t> mono = tone(22050, 2.0);
    std::vector<std::int16_t> stereo;
    for (const std::int16_t v : mono) stereo.insert(stereo.end(), {v, v});
    writeWav(path("second.wav"), stereo, 22050, 2);
    for (const double tempo : {1.5, 0.75}) {
        SCOPED_TRACE(tempo);
        Pipeline p("concat name=c ! pelora tempo=" + std::to_string(tempo) + " ! fakesink name=sink sync=false filesrc location=" +
                   path("first.wav") + " ! wavparse ! c. filesrc location=" + path("second.wav") + " ! wavparse ! c.");
        Capture out;
        out.attach(p.get("sink"));
        const Outcome o = play(p.p);
        ASSERT_TRUE(o.eos) << o.error;
        std::lock_guard<std::mutex> hold(out.lock);
        ASSERT_EQ(out.capsAt.size(), 2u);
        ASSERT_GT(out.running.size(), 2u);
        for (std::size_t i = 1; i < out.running.size(); ++i) {
            ASSERT_EQ(out.running[i], out.running[i - 1] + out.durations[i - 1]) << "buffer " << i;
        }
        const double end = static_cast<double>(out.running.back() + out.durations.back()) / GST_SECOND;
        EXPECT_NEAR(end, 4.0 / tempo, 0.05);
    }
}

// Reverse playback passes through untouched, for the sink to play backwards;
// a forward segment after it is converted again.
TEST(Element, ReversePlaybackPassesThrough) {
    GstHarness* h = gst_harness_new("pelora");
    g_object_set(h->element, "tempo", 1.5, nullptr);
    gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=22050,channels=1,layout=interleaved");
    const std::vector<std::int16_t> input = tone(22050, 1.0);
    for (const double rate : {-1.0, 1.0}) {
        SCOPED_TRACE(rate);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.rate = rate;
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(input.data(), input.size() * 2)), GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
        std::size_t bytes = 0;
        while (GstBuffer* out = gst_harness_try_pull(h)) {
            bytes += gst_buffer_get_size(out);
            gst_buffer_unref(out);
        }
        double sentRate = 0;
        for (GstEvent* e; (e = gst_harness_try_pull_event(h)) != nullptr;) {
            if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
                const GstSegment* sent;
                gst_event_parse_segment(e, &sent);
                sentRate = sent->rate;
            }
            gst_event_unref(e);
        }
        EXPECT_EQ(sentRate, rate);
        if (rate < 0) {
            EXPECT_EQ(bytes, input.size() * 2);
        } else {
            EXPECT_NEAR(static_cast<double>(bytes), input.size() * 2 / 1.5, input.size() * 0.02);
        }
        gst_harness_push_event(h, gst_event_new_flush_start());
        gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    }
    gst_harness_teardown(h);
}

// Everything a harness holds on its output: the 16-bit samples with each
// buffer's times, and the events that came with them.
struct Pulled {
    std::vector<std::int16_t> samples;
    std::vector<GstClockTime> pts, durations;
    std::vector<double> appliedRates;  // of each segment sent
    int instantRateChanges = 0;
};

Pulled pullAll(GstHarness* h) {
    Pulled p;
    while (GstBuffer* out = gst_harness_try_pull(h)) {
        GstMapInfo map;
        gst_buffer_map(out, &map, GST_MAP_READ);
        const auto* s = reinterpret_cast<const std::int16_t*>(map.data);
        p.samples.insert(p.samples.end(), s, s + map.size / 2);
        gst_buffer_unmap(out, &map);
        p.pts.push_back(GST_BUFFER_PTS(out));
        p.durations.push_back(GST_BUFFER_DURATION(out));
        gst_buffer_unref(out);
    }
    for (GstEvent* e; (e = gst_harness_try_pull_event(h)) != nullptr;) {
        if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
            const GstSegment* sent;
            gst_event_parse_segment(e, &sent);
            p.appliedRates.push_back(sent->applied_rate);
        }
        if (GST_EVENT_TYPE(e) == GST_EVENT_INSTANT_RATE_CHANGE) ++p.instantRateChanges;
        gst_event_unref(e);
    }
    return p;
}

// An instant rate change (a player's speed control without a flush): the
// element speeds the sound up by the multiplier, keeping its pitch, and
// passes the change on for the sinks, which play the output that much
// faster; its timestamps are stretched by the multiplier, so that the sinks
// play the samples at their own rate. The output segment keeps its applied
// rate, since the sinks apply the multiplier to positions themselves. A
// flushing seek ends it.
TEST(Element, InstantRateChangeKeepsPitchAndHandsTheRateToTheSinks) {
    GstHarness* h = gst_harness_new("pelora");
    g_object_set(h->element, "tempo", 1.5, nullptr);
    gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=22050,channels=1,layout=interleaved");
    const std::vector<std::int16_t> input = tone(22050, 3.0);
    const std::size_t chunk = 2205, before = 22050;  // 100 ms buffers; the change after 1 s
    auto pushFrom = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i += chunk) {
            GstBuffer* b = gst_buffer_new_memdup(input.data() + i, std::min(chunk, to - i) * 2);
            GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(i, GST_SECOND, 22050);
            ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
        }
    };
    pushFrom(0, before);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_instant_rate_change(2.0, GST_SEGMENT_FLAG_NONE)));
    pushFrom(before, input.size());
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    const Pulled out = pullAll(h);

    EXPECT_GE(out.instantRateChanges, 1);  // sticky: GStreamer may send it again with later events
    // No segment follows the first while the instant rate holds: a sink takes
    // a new segment as one without it, and would wait out the stretched time.
    ASSERT_EQ(out.appliedRates.size(), 1u);
    EXPECT_DOUBLE_EQ(out.appliedRates[0], 1.5);
    // 1 s at 1.5, then 2 s at 3, in samples; in the sinks' running time
    // before they apply the multiplier, 3 s at 1.5.
    EXPECT_NEAR(static_cast<double>(out.samples.size()), 22050 * (1 / 1.5 + 2 / 3.0), 22050 * 0.03);
    ASSERT_FALSE(out.pts.empty());
    for (std::size_t i = 1; i < out.pts.size(); ++i) ASSERT_EQ(out.pts[i], out.pts[i - 1] + out.durations[i - 1]) << i;
    const double end = static_cast<double>(out.pts.back() + out.durations.back() - out.pts.front()) / GST_SECOND;
    EXPECT_NEAR(end, 3 / 1.5, 0.05);
    const std::span<const std::int16_t> tail(out.samples.data() + out.samples.size() / 2, out.samples.size() / 2);
    EXPECT_NEAR(crossingsHz(tail, 22050), 150.0, 5.0);

    // After a flushing seek the rate is the segment's again.
    gst_harness_push_event(h, gst_event_new_flush_start());
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
    pushFrom(0, before);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    const Pulled again = pullAll(h);
    EXPECT_NEAR(static_cast<double>(again.samples.size()), 22050 / 1.5, 22050 * 0.03);
    ASSERT_FALSE(again.pts.empty());
    const double length = static_cast<double>(again.pts.back() + again.durations.back() - again.pts.front()) / GST_SECOND;
    EXPECT_NEAR(length, static_cast<double>(again.samples.size()) / 22050, 1e-6);
    gst_harness_teardown(h);
}

// Hostile streams: an application's source in bytes, with no timestamps,
// empty buffers and buffers of part of a frame, or no audio at all. Each is
// converted or ends cleanly, and GStreamer reports no misuse of its calls.
TEST(Element, OddStreamsEndCleanly) {
    static int criticals = 0;
    const guint handler = g_log_set_handler(
        "GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
            ++criticals;
            ADD_FAILURE() << message;
        },
        nullptr);
    const std::vector<std::int16_t> input = tone(22050, 1.0);
    struct Case {
        GstFormat format;
        bool timestamps;
        std::size_t chunk;  // frames a buffer; 0: no audio
    };
    const Case cases[] = {{GST_FORMAT_BYTES, false, 2205}, {GST_FORMAT_TIME, false, 1}, {GST_FORMAT_TIME, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(gst_format_get_name(c.format));
        SCOPED_TRACE(c.chunk);
        GstHarness* h = gst_harness_new("pelora");
        g_object_set(h->element, "tempo", 2.0, nullptr);
        gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=22050,channels=1,layout=interleaved");
        GstSegment segment;
        gst_segment_init(&segment, c.format);
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_OK);
        // The audio's first byte alone, then the rest in buffers that split its samples.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
        const std::size_t size = c.chunk > 0 ? input.size() * 2 : 1;
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(bytes, 1)), GST_FLOW_OK);
        for (std::size_t at = 1; at < size; at += c.chunk * 2) {
            GstBuffer* b = gst_buffer_new_memdup(bytes + at, std::min(c.chunk * 2, size - at));
            if (c.timestamps) GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(at / 2, GST_SECOND, 22050);
            ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
        }
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
        const Pulled out = pullAll(h);
        const double expected = c.chunk > 0 ? input.size() / 2.0 : 0;
        EXPECT_NEAR(static_cast<double>(out.samples.size()), expected, 22050 * 0.02);
        for (std::size_t i = 1; i < out.pts.size(); ++i) ASSERT_EQ(out.pts[i], out.pts[i - 1] + out.durations[i - 1]) << i;
        gst_harness_teardown(h);
    }
    g_log_remove_handler("GStreamer", handler);
    EXPECT_EQ(criticals, 0);
}

// A gap: the audio before it comes out whole, the gap follows as long as the
// speed makes it, and the audio after it goes on from its end.
TEST(Element, GapsKeepTheTimeline) {
    GstHarness* h = gst_harness_new("pelora");
    g_object_set(h->element, "tempo", 2.0, nullptr);
    gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=22050,channels=1,layout=interleaved");
    const std::vector<std::int16_t> second = tone(22050, 1.0);
    GstBuffer* first = gst_buffer_new_memdup(second.data(), second.size() * 2);
    GST_BUFFER_PTS(first) = 0;
    ASSERT_EQ(gst_harness_push(h, first), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_gap(GST_SECOND, GST_SECOND)));
    GstBuffer* after = gst_buffer_new_memdup(second.data(), second.size() * 2);
    GST_BUFFER_PTS(after) = 2 * GST_SECOND;
    ASSERT_EQ(gst_harness_push(h, after), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));

    GstClockTime end = 0;  // where the output before the gap ends
    std::size_t frames = 0;
    bool pastGap = false;
    GstClockTime gapStart = GST_CLOCK_TIME_NONE, gapLength = GST_CLOCK_TIME_NONE;
    GstClockTime beforeGap = 0, resumed = 0;
    // Buffers and events come out in the order sent: the gap between the two
    // parts' buffers. The harness queues them apart, so the gap is found by
    // where the timestamps jump.
    while (GstBuffer* out = gst_harness_try_pull(h)) {
        if (GST_BUFFER_PTS(out) != end) {
            EXPECT_FALSE(pastGap);
            pastGap = true;
            beforeGap = end;
            resumed = GST_BUFFER_PTS(out);
        }
        frames += gst_buffer_get_size(out) / 2;
        end = GST_BUFFER_PTS(out) + GST_BUFFER_DURATION(out);
        gst_buffer_unref(out);
    }
    for (GstEvent* e; (e = gst_harness_try_pull_event(h)) != nullptr;) {
        if (GST_EVENT_TYPE(e) == GST_EVENT_GAP) gst_event_parse_gap(e, &gapStart, &gapLength);
        gst_event_unref(e);
    }
    EXPECT_TRUE(pastGap);
    EXPECT_EQ(gapLength, GST_SECOND / 2);
    EXPECT_EQ(gapStart, beforeGap);
    EXPECT_EQ(resumed, gapStart + gapLength);
    EXPECT_NEAR(static_cast<double>(gapStart) / GST_SECOND, 0.5, 0.03);  // a drained stream's tail is a little longer
    EXPECT_NEAR(static_cast<double>(frames), 22050.0, 22050 * 0.06);  // two seconds of audio at twice the speed
    gst_harness_teardown(h);
}

TEST(Element, LatencyQueryReportsTheStreamsHold) {
    Pipeline p("audiotestsrc name=src is-live=true ! audio/x-raw,format=S16LE,rate=22050,channels=1 ! pelora name=p ! fakesink");
    gst_element_set_state(p.p, GST_STATE_PLAYING);
    gst_element_get_state(p.p, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    GstElement* element = p.get("p");
    GstPad* src = gst_element_get_static_pad(element, "src");
    GstQuery* query = gst_query_new_latency();
    ASSERT_TRUE(gst_pad_query(src, query));
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    gst_query_unref(query);
    gst_object_unref(src);
    gst_object_unref(element);
    // The source's own latency is one buffer; the element adds its frame.
    GstQuery* upstream = gst_query_new_latency();
    GstElement* source = p.get("src");
    GstPad* sourcePad = gst_element_get_static_pad(source, "src");
    ASSERT_TRUE(gst_pad_query(sourcePad, upstream));
    GstClockTime sourceMin, sourceMax;
    gst_query_parse_latency(upstream, &live, &sourceMin, &sourceMax);
    gst_query_unref(upstream);
    gst_object_unref(sourcePad);
    gst_object_unref(source);
    const pelora::SpeedStream stream(22050, 2, 1.0);
    const GstClockTime frame = gst_util_uint64_scale_int(stream.latency(), GST_SECOND, 22050);
    EXPECT_TRUE(live);
    EXPECT_NEAR(static_cast<double>(min - sourceMin), static_cast<double>(frame), 1e3);
}

// The edges of what the element takes: the most channels, the lowest and
// highest rates, unpositioned channels. Every frame of every channel goes
// through, at the speed asked.
TEST(Element, EdgesOfTheRangeAreTaken) {
    struct Edge {
        const char* caps;
        int rate;
    };
    const Edge cases[] = {
        {"format=S32LE,channels=8", 44100},
        {"format=F32LE,channels=6,channel-mask=(bitmask)0x0", 48000},
        {"format=S16LE,channels=1", 250},
        {"format=S16LE,channels=2", 768000},
    };
    for (const auto& [caps, rate] : cases) {
        SCOPED_TRACE(caps);
        SCOPED_TRACE(rate);
        // Two seconds in 100 ms buffers.
        Pipeline p("audiotestsrc num-buffers=20 samplesperbuffer=" + std::to_string(rate / 10) + " ! audio/x-raw,rate=" +
                   std::to_string(rate) + "," + caps + " ! pelora tempo=2 ! fakesink name=sink sync=false");
        Capture out;
        out.attach(p.get("sink"));
        const Outcome o = play(p.p);
        ASSERT_TRUE(o.eos) << o.error;
        GstStructure* s = gst_structure_from_string((std::string("audio/x-raw,") + caps).c_str(), nullptr);
        int channels = 0;
        gst_structure_get_int(s, "channels", &channels);
        const int width = std::string(gst_structure_get_string(s, "format")) == "S16LE" ? 2 : 4;
        gst_structure_free(s);
        std::lock_guard<std::mutex> hold(out.lock);
        ASSERT_EQ(out.bytes.size() % static_cast<std::size_t>(channels * width), 0u);
        const double frames = static_cast<double>(out.bytes.size()) / (channels * width);
        EXPECT_NEAR(frames, rate * 2 / 2.0, rate * 2 * 0.05);
    }
}

struct BadCaps {
    const char* caps;
    const char* offered;  // part of the offer the message names
};

TEST(Element, RefusedFormatsAreNamedAtNegotiation) {
    const BadCaps cases[] = {
        {"audio/x-raw,format=S8", "S8"},
        {"audio/x-raw,format=S24LE", "S24LE"},
        {"audio/x-raw,format=S16BE", "S16BE"},
        {"audio/x-raw,format=S16LE,channels=9", "channels=(int)9"},
        {"audio/x-raw,format=S16LE,rate=200", "rate=(int)200"},
        {"audio/x-raw,format=F32LE,layout=non-interleaved", "non-interleaved"},
    };
    for (const BadCaps& c : cases) {
        SCOPED_TRACE(c.caps);
        // Linked first, so that the refusal comes at negotiation, not at linking.
        Pipeline p("audiotestsrc num-buffers=3 ! capsfilter name=f ! pelora ! fakesink");
        GstElement* f = p.get("f");
        GstCaps* caps = gst_caps_from_string(c.caps);
        g_object_set(f, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(f);
        const Outcome o = play(p.p);
        EXPECT_FALSE(o.eos);
        EXPECT_FALSE(o.error.empty());
        bool named = false;
        for (const std::string& w : o.warnings) {
            named = named || (w.find("pelora takes interleaved S16LE, S32LE or F32LE audio of 1 to 8 channels at 250 to 768000 Hz") !=
                                  std::string::npos &&
                              w.find(c.offered) != std::string::npos);
        }
        EXPECT_TRUE(named) << (o.warnings.empty() ? "no warning" : o.warnings.front());
    }
}

TEST(Element, RefusedSettingsAreNamed) {
    GstElement* element = gst_element_factory_make("pelora", nullptr);
    ASSERT_NE(element, nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(element, bus);
    g_object_set(element, "max-pause", 0.1, nullptr);
    double maxPause = -1;
    g_object_get(element, "max-pause", &maxPause, nullptr);
    EXPECT_EQ(maxPause, 0.0);  // kept as it was
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    ASSERT_NE(m, nullptr);
    GError* err = nullptr;
    gst_message_parse_warning(m, &err, nullptr);
    EXPECT_NE(std::string(err->message).find("max-pause"), std::string::npos) << err->message;
    g_error_free(err);
    gst_message_unref(m);
    g_object_set(element, "max-pause", 2.0, "trim-silence", 3, "auto-gain", -20.0, nullptr);
    g_object_get(element, "max-pause", &maxPause, nullptr);
    EXPECT_EQ(maxPause, 2.0);
    gst_element_set_bus(element, nullptr);
    gst_object_unref(bus);
    gst_object_unref(element);
}

struct Listening {
    const char* properties;          // the element's
    std::vector<std::string> flags;  // the tool's, to the same end
    double ratio;
    bool shorter;                    // the 3 s pause comes out shorter
};

// The listening options reach the stream as the tool's flags do: the same
// samples from both, with a long pause in speech shortened.
TEST(Element, ListeningOptionsGiveTheToolsOutput) {
    const Wav input = readWav(speech());
    std::vector<std::int16_t> padded(input.samples);
    padded.insert(padded.begin() + static_cast<long>(padded.size() / 2), static_cast<std::size_t>(input.rate * 3), 0);
    const std::string in = path("pause.wav"), out = path("pause-out.wav"), tool = path("pause-tool.wav");
    writeWav(in, padded, input.rate, 1);
    const Listening cases[] = {
        {"trim-silence=strong", {"--trim-silence", "strong"}, 1.0, true},
        {"max-pause=1.0", {"--max-pause", "1.0"}, 1.0, true},
        {"trim-silence=mild max-pause=0.5 tempo=1.3", {"--trim-silence", "mild", "--max-pause", "0.5"}, 1.3, true},
        {"auto-gain=-20 tempo=1.2", {"--auto-gain", "-20"}, 1.2, false},
    };
    for (const Listening& c : cases) {
        SCOPED_TRACE(c.properties);
        {
            Pipeline p("filesrc location=" + in + " ! wavparse ! pelora " + c.properties + " ! wavenc ! filesink location=" + out);
            ASSERT_TRUE(play(p.p).eos);
        }
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"-r", std::to_string(c.ratio), in, tool});
        runTool(args);
        const Wav a = readWav(out), b = readWav(tool);
        if (c.shorter) {
            EXPECT_LT(static_cast<double>(a.samples.size()) * c.ratio + input.rate * 1.5, static_cast<double>(padded.size()));
        }
        ASSERT_GT(a.samples.size(), 0u);
        EXPECT_TRUE(a.samples == b.samples);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Only the plugins the tests use, scanned in this process (a sanitizer
    // build's plugin loads only into a sanitizer build's process), with a
    // registry of its own.
    char work[] = "/tmp/pelora-gst-XXXXXX";
    if (!mkdtemp(work)) return 1;
    gWork = work;
    const fs::path plugins = gWork / "plugins";
    fs::create_directories(plugins);
    for (const char* name : {"coreelements", "wavparse", "wavenc", "audiotestsrc", "audioconvert", "audioresample",
                             "playback", "typefindfunctions", "volume", "app"}) {
        const fs::path from = fs::path(PELORA_GST_SYSTEM_PLUGINS) / (std::string("libgst") + name + ".so");
        std::error_code ec;
        fs::create_symlink(from, plugins / from.filename(), ec);
    }
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", PELORA_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", (gWork / "registry.bin").c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(&argc, &argv);
    const int result = RUN_ALL_TESTS();
    gst_deinit();
    std::error_code ec;
    fs::remove_all(gWork, ec);
    return result;
}
