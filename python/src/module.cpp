// pelora._pelora: numpy arrays through SpeedStream. The binding only moves
// samples between numpy's layouts and the stream's interleaved frames; every
// rule about rates, ratios, widths and channel counts is the stream's own.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/buffer.hpp"
#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/pelora.h"
#include "pelora/speed_stream.hpp"
#include "pelora/time_map.hpp"
#include "gil.hpp"
#include "media.hpp"
#include "sndfile/sndfile_open.hpp"

namespace py = pybind11;
using pelora::SpeedStream;
using pelora::python::Unlocked;

namespace {

// Frames of silence written, and of output read at the end, at a time.
constexpr std::size_t kChunkFrames = 16384;
// Most samples reserved for a result before converting.
constexpr std::size_t kMaxReserve = std::size_t{1} << 27;

enum class Kind { Int16, Int32, Float32, Float64 };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Int16: return "int16";
        case Kind::Int32: return "int32";
        case Kind::Float32: return "float32";
        case Kind::Float64: return "float64";
    }
    return "?";
}

std::optional<Kind> kindOf(const py::dtype& dtype) {
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'i' && size == 2) return Kind::Int16;
    if (kind == 'i' && size == 4) return Kind::Int32;
    if (kind == 'f' && size == 4) return Kind::Float32;
    if (kind == 'f' && size == 8) return Kind::Float64;
    return std::nullopt;
}

std::string describe(const py::handle& object) { return py::str(object).cast<std::string>(); }

std::string typeName(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

// Numbers as callers hold them: int, float, numpy scalars, 0-d arrays,
// tensors (whatever has __index__ or __float__), but never text, whose
// digits are no number.
bool numeric(const py::handle& given) {
    return !py::isinstance<py::str>(given) && !py::isinstance<py::bytes>(given) && !given.is_none() &&
           (PyIndex_Check(given.ptr()) || PyFloat_Check(given.ptr()) || py::hasattr(given, "__float__"));
}

double realNumber(const py::handle& given, const char* what) {
    if (numeric(given)) {
        const double value = PyFloat_AsDouble(given.ptr());
        if (!(value == -1.0 && PyErr_Occurred())) return value;
        PyErr_Clear();
    }
    throw py::type_error(std::string(what) + " takes a number, not " + describe(py::repr(given)) + " (" +
                         typeName(given) + ")");
}

// A whole number; an integral float (44100.0) is one. Beyond long long, the
// nearest end, which every range check refuses.
long long wholeNumber(const py::handle& given, const char* what) {
    if (numeric(given) && PyIndex_Check(given.ptr())) {
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        return value;
    }
    if (!numeric(given)) {
        throw py::type_error(std::string(what) + " takes a whole number, not " + describe(py::repr(given)) + " (" +
                             typeName(given) + ")");
    }
    const double value = realNumber(given, what);
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 0x1p62) return static_cast<long long>(value);
    throw py::value_error(std::string(what) + " must be a whole number, not " + describe(py::repr(given)));
}

std::optional<double> optionalReal(const py::handle& given, const char* what) {
    if (given.is_none()) return std::nullopt;
    return realNumber(given, what);
}

Kind requireKind(const py::dtype& dtype, const char* what) {
    if (const auto kind = kindOf(dtype)) return *kind;
    throw py::type_error(std::string(what) + " of dtype " + describe(dtype) +
                         " are not supported: use int16, int32, float32 or float64");
}

// Integers go through the stream at their own width; floats through its float
// form, which carries them as 32-bit samples at kFloatScale.
std::uint16_t bytesPerSampleFor(Kind kind) { return kind == Kind::Int16 ? 2 : 4; }

// The library's own checks and words (its refusals reach Python as
// ValueError), on the value as given, before it is narrowed.
std::uint32_t checkedRate(long long rate) {
    pelora::checkSampleRate(rate);
    return static_cast<std::uint32_t>(rate);
}

std::uint16_t checkedChannels(long long channels, const char* hint = "") {
    try {
        pelora::checkChannels(channels);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what() + std::string(hint));
    }
    return static_cast<std::uint16_t>(channels);
}

// Ctrl-C during a long conversion: the main thread takes the GIL back
// between chunks to let Python see a pending signal. Other threads never
// receive signals, so they skip it.
class Interruptible {
public:
    Interruptible() : onMain_(PyThread_get_thread_ident() == mainThread()) {}
    static unsigned long& mainThread() {
        static unsigned long ident = 0;
        return ident;
    }
    // Called without the GIL; throws error_already_set for KeyboardInterrupt.
    void check() const {
        if (!onMain_) return;
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    bool onMain_;
};

// The element type numpy holds (T) and the one the stream takes (W).
template <Kind K> struct Types;
template <> struct Types<Kind::Int16> { using T = std::int16_t; using W = std::int16_t; };
template <> struct Types<Kind::Int32> { using T = std::int32_t; using W = std::int32_t; };
template <> struct Types<Kind::Float32> { using T = float; using W = float; };
template <> struct Types<Kind::Float64> { using T = double; using W = float; };

void writeTo(SpeedStream& stream, const std::int16_t* from, std::size_t n) {
    stream.writeBytes({reinterpret_cast<const std::uint8_t*>(from), n * sizeof(std::int16_t)});
}
void writeTo(SpeedStream& stream, const std::int32_t* from, std::size_t n) { stream.writeSamples({from, n}); }
void writeTo(SpeedStream& stream, const float* from, std::size_t n) { stream.writeFloats({from, n}); }

// Whole samples only: the stream was never handed a partial one, and reads
// are sized in whole samples, so byte reads stop on sample boundaries too.
std::size_t readFrom(SpeedStream& stream, std::int16_t* to, std::size_t n) {
    return stream.readBytes({reinterpret_cast<std::uint8_t*>(to), n * sizeof(std::int16_t)}) / sizeof(std::int16_t);
}
std::size_t readFrom(SpeedStream& stream, std::int32_t* to, std::size_t n) { return stream.readSamples({to, n}); }
std::size_t readFrom(SpeedStream& stream, float* to, std::size_t n) { return stream.readFloats({to, n}); }

// Every sample a buffer grows by is written by the stream right after.
template <class T>
using Samples = pelora::media::Buffer<T>;

// Samples as numpy holds them: `frames` frames of `channels` samples, any
// byte strides (negative, unaligned, or not multiples of the item size).
struct View {
    const char* base = nullptr;
    std::size_t frames = 0;
    std::size_t channels = 1;
    py::ssize_t frameStride = 0;
    py::ssize_t channelStride = 0;
};

template <class T>
bool isInterleaved(const View& v) {
    const bool framesPacked = v.frames <= 1 || v.frameStride == static_cast<py::ssize_t>(v.channels * sizeof(T));
    const bool channelsPacked = v.channels == 1 || v.channelStride == static_cast<py::ssize_t>(sizeof(T));
    return framesPacked && channelsPacked && reinterpret_cast<std::uintptr_t>(v.base) % alignof(T) == 0;
}

// Converts `count` frames from frame `first` into interleaved W samples.
template <class T, class W>
void gather(const View& v, std::size_t first, std::size_t count, W* to) {
    for (std::size_t f = 0; f < count; ++f) {
        const char* frame = v.base + static_cast<py::ssize_t>(first + f) * v.frameStride;
        for (std::size_t c = 0; c < v.channels; ++c) {
            T value;
            std::memcpy(&value, frame + static_cast<py::ssize_t>(c) * v.channelStride, sizeof(T));
            if constexpr (sizeof(T) > sizeof(W)) {
                // A finite double beyond float's range would become infinite and be
                // refused as not finite; the stream clamps it like any loud float.
                if (std::isfinite(value)) {
                    value = std::clamp<T>(value, std::numeric_limits<W>::lowest(), std::numeric_limits<W>::max());
                }
            }
            *to++ = static_cast<W>(value);
        }
    }
}

// Appends every sample the stream can give now to `out` (interleaved), at
// most `limit` in all. Sized by availableSamples(), so nothing is filled in
// only to be cut off again.
template <class T, class W>
void drain(SpeedStream& stream, Samples<T>& out, Samples<W>& scratch, std::size_t limit) {
    while (out.size() < limit) {
        const std::size_t ready = std::min(stream.availableSamples(), limit - out.size());
        if (ready == 0) return;
        std::size_t got = 0;
        if constexpr (std::is_same_v<T, W>) {
            const std::size_t old = out.size();
            out.resize(old + ready);
            got = readFrom(stream, out.data() + old, ready);
            out.resize(old + got);
        } else {
            scratch.resize(ready);
            got = readFrom(stream, scratch.data(), ready);
            out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got));
        }
        if (got == 0) return;
    }
}

template <class T, class W>
void feed(SpeedStream& stream, const View& v, Samples<T>& out, const Interruptible& interrupt) {
    Samples<W> chunk;
    Samples<W> scratch;
    const bool direct = std::is_same_v<T, W> && isInterleaved<T>(v);
    // Pieces the stream takes whole, each drained: none of the input is copied aside.
    const std::size_t step = stream.framesPerWrite();
    for (std::size_t first = 0; first < v.frames; first += step) {
        const std::size_t count = std::min(step, v.frames - first);
        const W* samples = nullptr;
        if (direct) {
            samples = reinterpret_cast<const W*>(v.base + static_cast<py::ssize_t>(first) * v.frameStride);
        } else {
            chunk.resize(count * v.channels);
            gather<T, W>(v, first, count, chunk.data());
            samples = chunk.data();
        }
        writeTo(stream, samples, count * v.channels);
        drain(stream, out, scratch, std::numeric_limits<std::size_t>::max());
        interrupt.check();
    }
}

template <class T, class W>
void finishInto(SpeedStream& stream, Samples<T>& out, const Interruptible& interrupt) {
    Samples<W> scratch;
    stream.finish();
    const std::size_t piece = kChunkFrames * stream.channels();
    while (!stream.done()) {
        const std::size_t before = out.size();
        drain(stream, out, scratch, before + piece);
        if (out.size() == before) throw std::runtime_error("the stream stopped before its end");
        interrupt.check();
    }
}

// A numpy array that owns `samples` (no copy), shaped frames x channels, or
// just frames when `flat`.
template <class T>
py::array ownedArray(Samples<T>&& samples, std::size_t channels, bool flat) {
    auto* owned = new Samples<T>(std::move(samples));
    py::capsule owner(owned, [](void* p) { delete static_cast<Samples<T>*>(p); });
    const auto frames = static_cast<py::ssize_t>(owned->size() / channels);
    std::vector<py::ssize_t> shape{frames};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(channels * sizeof(T))};
    if (!flat) {
        shape.push_back(static_cast<py::ssize_t>(channels));
        strides.push_back(sizeof(T));
    }
    return py::array(py::dtype::of<T>(), shape, strides, owned->data(), owner);
}

// Interleaved samples as the caller's layout: 1-D when `flat`, else frames x
// channels (time along axis 0) or channels x frames (axis 1).
template <class T>
py::array arrayOf(Samples<T>&& out, std::size_t channels, bool flat, int timeAxis) {
    if (flat || timeAxis == 0) return ownedArray(std::move(out), channels, flat);
    const std::size_t frames = out.size() / channels;
    py::array_t<T> result({static_cast<py::ssize_t>(channels), static_cast<py::ssize_t>(frames)});
    T* to = result.mutable_data();
    {
        const Unlocked unlocked;
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < frames; ++f) to[c * frames + f] = out[f * channels + c];
        }
    }
    return result;
}

// The time axis of a 2-D array, 0 or 1, from any of -2 to 1.
int timeAxisOf(long long axis, int ndim) {
    if (axis < -ndim || axis >= ndim) {
        throw py::value_error("axis " + std::to_string(axis) + " is out of range for a " + std::to_string(ndim) +
                              "-D array");
    }
    return static_cast<int>(axis < 0 ? axis + ndim : axis);
}

// Asked once: each sysconf(_SC_PHYS_PAGES) is a system call that walks the
// kernel's memory zones, with the GIL held, on every conversion.
double physicalMemory() {
    static const double bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long size = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size)
                                     : std::numeric_limits<double>::infinity();
    }();
    return bytes;
}

// A docstring with the library's limits filled in, so that they are stated once.
std::string withLimits(std::string text) {
    const std::pair<const char*, std::string> fields[] = {
        {"{max_channels}", std::to_string(pelora::kMaxChannels)},
        {"{min_rate}", std::to_string(pelora::kMinSampleRate)},
    };
    for (const auto& [key, value] : fields) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, std::strlen(key), value);
    }
    return text;
}

// pause_trim: None, a preset's name, or (max_pause, threshold).
std::optional<pelora::PauseTrim> pauseTrimOf(const py::object& given) {
    if (given.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(given)) return pelora::pauseTrimPreset(given.cast<std::string>());
    try {
        const auto pair = given.cast<std::pair<double, int>>();
        return pelora::PauseTrim{pair.first, pair.second};
    } catch (const py::cast_error&) {
        throw py::type_error("pause_trim takes None, \"mild\", \"medium\", \"strong\" or (max_pause seconds, "
                             "threshold percent), not " + describe(py::repr(given)));
    }
}

// The listening aids a conversion asked for, checked by the stream itself.
struct Stages {
    std::optional<pelora::PauseTrim> pauseTrim;
    std::optional<double> levelling;

    void applyTo(SpeedStream& stream) const {
        stream.setPauseTrim(pauseTrim);
        if (levelling) stream.setLevelling(pelora::Levelling{*levelling});
    }
};

// Output frames of a mono stream given `frames` frames of silence: the time
// axis of a result without channels, as long as any channel's would be had
// it been silent. Costs a conversion of that length, and no memory.
template <class W>
std::size_t silentLength(SpeedStream& stream, std::size_t frames, const Interruptible& interrupt) {
    const std::vector<W> zeros(std::min(kChunkFrames, frames));
    std::vector<W> scratch(kChunkFrames);
    std::size_t out = 0;
    const auto drainAll = [&] {
        while (const std::size_t got = readFrom(stream, scratch.data(), scratch.size())) out += got;
    };
    for (std::size_t first = 0; first < frames; first += kChunkFrames) {
        writeTo(stream, zeros.data(), std::min(kChunkFrames, frames - first));
        drainAll();
        interrupt.check();
    }
    stream.finish();
    while (!stream.done()) {
        const std::size_t before = out;
        drainAll();
        if (out == before) throw std::runtime_error("the stream stopped before its end");
        interrupt.check();
    }
    return out;
}

// Time map points as an (N, 2) int64 array.
py::array mapArray(const std::vector<pelora::TimePoint>& points) {
    py::array_t<std::int64_t> map({static_cast<py::ssize_t>(points.size()), py::ssize_t{2}});
    auto at = map.mutable_unchecked<2>();
    for (std::size_t i = 0; i < points.size(); ++i) {
        at(static_cast<py::ssize_t>(i), 0) = points[i].input;
        at(static_cast<py::ssize_t>(i), 1) = points[i].output;
    }
    return map;
}

// The whole time map of a finished stream.
py::array takeMap(SpeedStream& stream) { return mapArray(stream.takeTimeMap()); }

// tempo() for one dtype; `map` receives the time map when given.
template <Kind K>
py::array tempoAs(const py::array& samples, std::uint32_t rate, double ratio, int timeAxis, const Stages& stages,
                  py::object* map) {
    using T = typename Types<K>::T;
    using W = typename Types<K>::W;
    View v;
    v.base = static_cast<const char*>(samples.data());
    v.frames = static_cast<std::size_t>(samples.shape(timeAxis));
    v.frameStride = samples.strides(timeAxis);
    const bool mono = samples.ndim() == 1;
    if (!mono) {
        v.channels = static_cast<std::size_t>(samples.shape(1 - timeAxis));
        v.channelStride = samples.strides(1 - timeAxis);
    }
    if (v.channels == 0) {
        // No samples, but a time axis: it changes length as a silent channel
        // would, so that the result keeps the layout (no stream takes 0 channels).
        SpeedStream silent(rate, bytesPerSampleFor(K), ratio);
        stages.applyTo(silent);
        if (map != nullptr) silent.enableTimeMap();
        std::size_t frames = 0;
        {
            const Interruptible interrupt;
            const Unlocked unlocked;
            frames = silentLength<W>(silent, v.frames, interrupt);
        }
        std::vector<py::ssize_t> shape(2, 0);
        shape[static_cast<std::size_t>(timeAxis)] = static_cast<py::ssize_t>(frames);
        if (map != nullptr) *map = takeMap(silent);
        return py::array(py::dtype::of<T>(), shape);
    }
    const char* hint = timeAxis == 1 ? " (time runs along axis -1; pass axis=0 for frames x channels arrays, "
                                       "as soundfile gives)"
                                     : "";
    const std::uint16_t channels = checkedChannels(static_cast<long long>(v.channels), hint);

    // A ratio near 0 asks for an output the machine cannot hold: say so before
    // filling memory (an array is the whole output; Stream has no such limit).
    const double estimate = (static_cast<double>(v.frames) / ratio * 1.02 + 1024) * channels;
    Samples<T> out;
    std::vector<pelora::TimePoint> points;
    bool fits = true;
    {
        // The stream is made, run and dropped without the GIL, which a call
        // then holds only to read its arguments and to make the result: on
        // short clips from many threads, every moment held is one that all
        // the other threads' returns wait for.
        const Interruptible interrupt;
        const Unlocked unlocked;
        SpeedStream stream(rate, bytesPerSampleFor(K), ratio, channels);
        stages.applyTo(stream);
        if (map != nullptr) stream.enableTimeMap();
        fits = !(estimate * sizeof(T) > physicalMemory());
        if (fits) {
            // Room for about the whole output at once, within reason: beyond the
            // cap the vector grows.
            out.reserve(static_cast<std::size_t>(std::min(estimate, static_cast<double>(kMaxReserve))));
            feed<T, W>(stream, v, out, interrupt);
            finishInto<T, W>(stream, out, interrupt);
            if (map != nullptr) points = stream.takeTimeMap();
        }
    }
    if (!fits) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the result would be about %.3g frames (%.3g bytes), more than this machine's memory: "
                      "convert with pelora.Stream, piece by piece",
                      estimate / channels, estimate * sizeof(T));
        PyErr_SetString(PyExc_MemoryError, text);
        throw py::error_already_set();
    }
    if (map != nullptr) *map = mapArray(points);
    return arrayOf(std::move(out), channels, mono, timeAxis);
}

// Native byte order: a byte-swapped array is converted, not refused. Read
// from the dtype's byte-order character, without an attribute lookup.
bool isNative(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    constexpr char kNativeMark = std::endian::native == std::endian::little ? '<' : '>';
    return order == '=' || order == '|' || order == kNativeMark;
}

py::array nativeOrder(const py::array& samples) {
    if (isNative(samples.dtype())) return samples;
    return samples.attr("astype")(samples.dtype().attr("newbyteorder")("="));
}

// numpy.asarray(input); a plain ndarray (most calls) is taken as it is,
// without looking numpy up again.
py::array asArray(const py::object& input) {
    if (Py_TYPE(input.ptr()) == py::detail::npy_api::get().PyArray_Type_) return py::reinterpret_borrow<py::array>(input);
    return py::module_::import("numpy").attr("asarray")(input);
}

py::object tempo(const py::object& input, const py::object& sampleRate, const py::object& ratioGiven,
                 const py::object& axis, const py::object& pauseTrim, const py::object& levelling,
                 bool returnMap) {
    const long long rateGiven = wholeNumber(sampleRate, "sample_rate");
    const double ratio = realNumber(ratioGiven, "ratio");
    const long long axisGiven = wholeNumber(axis, "axis");
    const py::array given = asArray(input);
    const Kind kind = requireKind(given.dtype(), "samples");
    if (given.ndim() < 1 || given.ndim() > 2) {
        throw py::value_error("samples must be 1-D (mono) or 2-D (channels and time), not " +
                              std::to_string(given.ndim()) + "-D");
    }
    const int timeAxis = timeAxisOf(axisGiven, static_cast<int>(given.ndim()));
    const std::uint32_t rate = checkedRate(rateGiven);
    const Stages stages{pauseTrimOf(pauseTrim), optionalReal(levelling, "levelling")};
    const py::array samples = nativeOrder(given);
    py::array result;
    py::object map;
    py::object* mapTo = returnMap ? &map : nullptr;
    switch (kind) {
        case Kind::Int16: result = tempoAs<Kind::Int16>(samples, rate, ratio, timeAxis, stages, mapTo); break;
        case Kind::Int32: result = tempoAs<Kind::Int32>(samples, rate, ratio, timeAxis, stages, mapTo); break;
        case Kind::Float32: result = tempoAs<Kind::Float32>(samples, rate, ratio, timeAxis, stages, mapTo); break;
        case Kind::Float64: result = tempoAs<Kind::Float64>(samples, rate, ratio, timeAxis, stages, mapTo); break;
    }
    if (!given.dtype().is(samples.dtype())) result = result.attr("astype")(given.dtype());
    if (returnMap) return py::make_tuple(result, map);
    return result;
}

// Output frames of input frames through a time map: pelora::mapFrame on
// each, the map an (N, 2) int64 array, the frames float64 of any shape.
py::array mapFrames(const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& map,
                    const py::array_t<double, py::array::c_style | py::array::forcecast>& frames) {
    if (map.ndim() != 2 || map.shape(1) != 2) {
        throw py::value_error("a time map is an (N, 2) array of (input frame, output frame) rows");
    }
    const std::size_t count = static_cast<std::size_t>(map.shape(0));
    const std::int64_t* pairs = map.data();
    for (std::size_t i = 1; i < count; ++i) {
        if (pairs[2 * i] < pairs[2 * i - 2] || pairs[2 * i + 1] < pairs[2 * i - 1]) {
            throw py::value_error("a time map never goes back: row " + std::to_string(i) + " is before row " +
                                  std::to_string(i - 1));
        }
    }
    py::array_t<double> mapped(std::vector<py::ssize_t>(frames.shape(), frames.shape() + frames.ndim()));
    const double* from = frames.data();
    double* to = mapped.mutable_data();
    const auto n = static_cast<std::size_t>(frames.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(from[i])) throw py::value_error("a time to map is NaN");
    }
    std::vector<pelora::TimePoint> points(count);
    for (std::size_t i = 0; i < count; ++i) points[i] = {pairs[2 * i], pairs[2 * i + 1]};
    {
        const Unlocked unlocked;
        for (std::size_t i = 0; i < n; ++i) to[i] = pelora::mapFrame(points, from[i]);
    }
    return mapped;
}

// pelora.Stream: one SpeedStream and the dtype it speaks. Calls from several
// Python threads take turns on the mutex, since the GIL is let go meanwhile.
class Stream {
    // Runs `work` on the stream with the GIL let go, so that a thread waiting
    // for another's conversion never holds up the interpreter.
    template <class Work>
    auto locked(Work&& work) {
        const Unlocked unlocked;
        const std::lock_guard lock(mutex_);
        return work();
    }

public:
    Stream(const py::object& sampleRate, const py::object& channels, const py::object& ratio, const py::object& dtype,
           const py::object& axis, const py::object& pauseTrim, const py::object& levelling, bool timeMap)
        : kind_(requireKind(py::dtype::from_args(dtype), "streams")),
          timeAxis_(timeAxisOf(wholeNumber(axis, "axis"), 2)),
          stream_(checkedRate(wholeNumber(sampleRate, "sample_rate")), bytesPerSampleFor(kind_),
                  realNumber(ratio, "ratio"), checkedChannels(wholeNumber(channels, "channels"))) {
        Stages{pauseTrimOf(pauseTrim), optionalReal(levelling, "levelling")}.applyTo(stream_);
        if (timeMap) stream_.enableTimeMap();
    }

    // The time map's points final so far, handed over: (N, 2) int64.
    py::array takeTimeMap() {
        std::vector<pelora::TimePoint> points;
        {
            const Unlocked unlocked;
            const std::lock_guard lock(mutex_);
            points = stream_.takeTimeMap();
        }
        return mapArray(points);
    }

    void write(const py::object& input) {
        const py::array given = asArray(input);
        const auto kind = kindOf(given.dtype());
        if (kind != kind_) {
            throw py::type_error("this stream takes " + std::string(nameOf(kind_)) + " samples, not " +
                                 describe(given.dtype()));
        }
        const py::array samples = nativeOrder(given);
        const std::size_t channels = stream_.channels();
        View v;
        v.base = static_cast<const char*>(samples.data());
        v.channels = channels;
        if (samples.ndim() == 1) {
            const auto n = static_cast<std::size_t>(samples.shape(0));
            if (n % channels != 0) {
                throw py::value_error(std::to_string(n) + " samples are not whole frames of " +
                                      std::to_string(channels) + " channels");
            }
            v.frames = n / channels;
            v.channelStride = samples.strides(0);
            v.frameStride = samples.strides(0) * static_cast<py::ssize_t>(channels);
        } else if (samples.ndim() == 2 && static_cast<std::size_t>(samples.shape(1 - timeAxis_)) == channels) {
            v.frames = static_cast<std::size_t>(samples.shape(timeAxis_));
            v.frameStride = samples.strides(timeAxis_);
            v.channelStride = samples.strides(1 - timeAxis_);
        } else {
            const std::string n = std::to_string(channels);
            throw py::value_error("a stream of " + n + " channels takes a 1-D array of interleaved samples or a 2-D array of " +
                                  (timeAxis_ == 0 ? "frames x " + n + " (axis=0)" : n + " x frames (axis=-1)") +
                                  ", not shape " + describe(samples.attr("shape")));
        }
        locked([&] {
            switch (kind_) {
                case Kind::Int16: feedOnly<std::int16_t, std::int16_t>(v); break;
                case Kind::Int32: feedOnly<std::int32_t, std::int32_t>(v); break;
                case Kind::Float32: feedOnly<float, float>(v); break;
                case Kind::Float64: feedOnly<double, float>(v); break;
            }
        });
    }

    py::array read(const py::object& most) {
        // -1: everything ready.
        const long long maxFrames = most.is_none() ? -1 : wholeNumber(most, "max_frames");
        if (!most.is_none() && maxFrames < 0) throw py::value_error("max_frames must not be negative");
        switch (kind_) {
            case Kind::Int16: return readAs<std::int16_t, std::int16_t>(maxFrames);
            case Kind::Int32: return readAs<std::int32_t, std::int32_t>(maxFrames);
            case Kind::Float32: return readAs<float, float>(maxFrames);
            case Kind::Float64: return readAs<double, float>(maxFrames);
        }
        throw std::logic_error("unknown dtype");
    }

    void finish() {
        locked([&] { stream_.finish(); });
    }
    void reset() {
        locked([&] { stream_.reset(); });
    }
    double ratio() {
        return locked([&] { return stream_.ratio(); });
    }
    void setRatio(const py::object& given) {
        const double ratio = realNumber(given, "ratio");
        locked([&] { stream_.setRatio(ratio); });
    }
    std::size_t latency() {
        return locked([&] { return stream_.latency(); });
    }
    std::int64_t framesTrimmed() {
        return locked([&] { return stream_.framesTrimmed(); });
    }
    bool done() {
        return locked([&] { return stream_.done(); });
    }
    std::uint32_t sampleRate() const { return stream_.sampleRate(); }
    std::uint16_t channels() const { return stream_.channels(); }
    py::dtype dtype() const { return py::dtype(nameOf(kind_)); }
    int axis() const { return timeAxis_ == 0 ? 0 : -1; }

    std::string repr() {
        return "pelora.Stream(sample_rate=" + std::to_string(sampleRate()) + ", channels=" +
               std::to_string(channels()) + ", ratio=" + describe(py::float_(ratio())) + ", dtype=" +
               nameOf(kind_) + (timeAxis_ == 0 ? "" : ", axis=-1") + ")";
    }

private:
    // Writes without reading: the output waits in the stream (which stops
    // converting once enough waits) until read() collects it. One write for
    // the whole array, so that the stream takes all of it or, refusing a value
    // (a NaN), none, and names that value by its place in the array.
    template <class T, class W>
    void feedOnly(const View& v) {
        if (std::is_same_v<T, W> && isInterleaved<T>(v)) {
            writeTo(stream_, reinterpret_cast<const W*>(v.base), v.frames * v.channels);
            return;
        }
        std::vector<W> samples(v.frames * v.channels);
        gather<T, W>(v, 0, v.frames, samples.data());
        writeTo(stream_, samples.data(), samples.size());
    }

    template <class T, class W>
    py::array readAs(long long maxFrames) {
        Samples<T> out;
        locked([&] {
            Samples<W> scratch;
            const std::size_t channels = stream_.channels();
            // Frames beyond what size_t counts in samples mean "all": the product must not wrap.
            const std::size_t most = std::numeric_limits<std::size_t>::max();
            const std::size_t limit = maxFrames >= 0 && static_cast<std::size_t>(maxFrames) < most / channels
                                          ? static_cast<std::size_t>(maxFrames) * channels
                                          : most;
            drain(stream_, out, scratch, limit);
        });
        return arrayOf(std::move(out), stream_.channels(), stream_.channels() == 1, timeAxis_);
    }

    Kind kind_;
    int timeAxis_;
    SpeedStream stream_;
    std::mutex mutex_;
};

// The methods' docstrings start with the signature that inspect and help()
// read (CPython's "name(...)\n--\n\n" form); pelora/_pelora.pyi types them.
// tempo's description is pelora.tempo's, the Python function that calls this
// one: a function of a compiled module does not pickle, and Dask pickles it.
constexpr const char* kTempoDoc =
    "tempo(samples, sample_rate, ratio, axis=-1, pause_trim=None, levelling=None, return_map=False)\n--\n\n"
    "The compiled half of pelora.tempo: see help(pelora.tempo).";

constexpr const char* kStreamDoc = R"(Stream(sample_rate, channels, ratio, dtype="int16", *, axis=0, pause_trim=None, levelling=None, time_map=False)

Speed change of live audio: write samples as they come, read the converted
samples as soon as they are final. For a constant ratio the output is
exactly what tempo() gives for the whole input, however it is cut.

dtype is int16, int32, float32 or float64, as for tempo(). write() takes a
1-D array of interleaved samples or a 2-D array with time along axis: 0 (the
default) for frames x channels, the layout of sound cards and soundfile; -1
for channels x time, as tempo() takes by default (torchaudio, librosa). read()
returns 1-D for mono, else 2-D in that same layout. Any strides are read.

    s = pelora.Stream(48000, 2, 1.25, dtype=numpy.float32)
    for block in blocks:                 # any sizes
        s.write(block)
        play(s.read())
    s.finish()
    play(s.read())

Listening aids, off by default (with them off the output is as above):
pause_trim   shortens pauses before the speed change: "mild", "medium" or
             "strong", or (max_pause seconds, threshold percent); pauses
             heard longer than max_pause, at any ratio, keep their start
             and end. frames_trimmed
             counts the input frames removed.
levelling    a slow gain toward this loudness in LUFS (e.g. -16) after it,
             held under -1 dBFS.

time_map=True records where every input moment goes; take_time_map() hands
over the points final so far, which concatenated are tempo(...,
return_map=True)'s map.

Raises ValueError for a refused rate, channel count, ratio, axis, pause_trim
or levelling, TypeError for an unsupported dtype (or a write of another dtype
than the stream's) and for a rate, ratio or channel count that is no number.
)";

}  // namespace

PYBIND11_MODULE(_pelora, m) {
    // The docstrings' first lines give the signatures, in the form inspect reads.
    py::options options;
    options.disable_function_signatures();
    static const std::string streamDoc = withLimits(kStreamDoc);
    m.doc() = "pelora: change the speed of recorded speech while keeping its pitch.";
    m.attr("__version__") = pelora_version();
    Interruptible::mainThread() = PyThread_get_thread_ident();
    Unlocked::forgetTurnsAtFork();
    m.attr("MIN_SAMPLE_RATE") = pelora::kMinSampleRate;
    m.attr("MAX_SAMPLE_RATE") = pelora::kMaxSampleRate;
    m.attr("MAX_CHANNELS") = pelora::kMaxChannels;
    m.attr("FLOAT_SCALE") = pelora::kFloatScale;

    m.def(
        "declared_frames",
        [](const py::bytes& data) {
            char* bytes = nullptr;
            Py_ssize_t size = 0;
            PyBytes_AsStringAndSize(data.ptr(), &bytes, &size);
            const Unlocked unlocked;
            return pelora::media::declaredFrames(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size));
        },
        "declared_frames(data)\n--\n\nThe frames of audio the header of the file in data (bytes) declares (WAV, "
        "WAVEX, RF64, AIFF, AU, CAF, W64), the rule the pelora tool applies; -1 where it declares none. A file that "
        "holds fewer frames was cut.",
        py::arg("data"));
    m.def(
        "check_format",
        [](const py::object& sampleRate, const py::object& bytesPerSample, const py::object& channels) {
            pelora::checkFormat(wholeNumber(sampleRate, "sample_rate"), wholeNumber(bytesPerSample, "bytes_per_sample"),
                                wholeNumber(channels, "channels"));
        },
        "check_format(sample_rate, bytes_per_sample, channels)\n--\n\nRaises ValueError, in the words of the library "
        "and the pelora tool, unless a stream of this sample rate, width (bytes a sample, for byte I/O) and channel "
        "count can be made; the first limit missed is named, in that order.",
        py::arg("sample_rate"), py::arg("bytes_per_sample"), py::arg("channels"));
    // Positional, as pelora.tempo calls it: pybind11 spends microseconds on keywords.
    m.def("tempo", &tempo, kTempoDoc, py::arg("samples"), py::arg("sample_rate"), py::arg("ratio"),
          py::arg("axis") = -1, py::arg("pause_trim") = py::none(), py::arg("levelling") = py::none(),
          py::arg("return_map") = false);
    addMediaFunctions(m);
    m.def("map_frames", &mapFrames, py::arg("map"), py::arg("frames"),
          "map_frames(map, frames)\n--\n\nThe compiled half of pelora.map_times, in frames.");

    py::class_<Stream>(m, "Stream", streamDoc.c_str())
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
                      const py::object&, const py::object&, bool>(),
             py::arg("sample_rate"), py::arg("channels"), py::arg("ratio"),
             py::arg("dtype") = "int16", py::kw_only(), py::arg("axis") = 0,
             py::arg("pause_trim") = py::none(), py::arg("levelling") = py::none(), py::arg("time_map") = false,
             "__init__(self, sample_rate, channels, ratio, dtype='int16', *, axis=0, pause_trim=None, levelling=None, "
             "time_map=False)\n--\n\nSee the class's description.")
        .def("take_time_map", &Stream::takeTimeMap,
             "take_time_map(self)\n--\n\nThe time map's points final so far (made with time_map=True), an (N, 2) "
             "int64 array of (input frame, output frame), handed over and forgotten: concatenated, the takes "
             "are tempo(..., return_map=True)'s map. RuntimeError without time_map=True.")
        .def("write", &Stream::write, py::arg("samples"),
             "write(self, samples)\n--\n\nQueue samples (the stream's dtype; interleaved 1-D or frames x channels). "
             "Raises RuntimeError after finish(), ValueError for NaN or infinite floats.")
        .def("read", &Stream::read, py::arg("max_frames") = py::none(),
             "read(self, max_frames=None)\n--\n\nReturn the converted frames ready now (at most max_frames); an empty array means "
             "'write more', or after finish() that everything has been read.")
        .def("finish", &Stream::finish, "finish(self)\n--\n\nEnd the input; the last frames then become readable. Idempotent.")
        .def("reset", &Stream::reset,
             "reset(self)\n--\n\nDrop all buffered input and output and start over (the ratio stays), as after a seek.")
        .def_property("ratio", &Stream::ratio, &Stream::setRatio,
                      "The speed factor; setting it changes the speed from the next cycle on. Any ratio above 0, "
                      "1 included (which passes audio through). A refused ratio raises ValueError and leaves the "
                      "old one.")
        .def_property_readonly("latency", &Stream::latency, "Input frames held before the first output frame.")
        .def_property_readonly("frames_trimmed", &Stream::framesTrimmed,
                               "Input frames the pause trimming has removed since the start or reset().")
        .def_property_readonly("done", &Stream::done, "True once finish() was called and everything read.")
        .def_property_readonly("sample_rate", &Stream::sampleRate)
        .def_property_readonly("channels", &Stream::channels)
        .def_property_readonly("dtype", &Stream::dtype)
        .def_property_readonly("axis", &Stream::axis, "The time axis of 2-D samples: 0 (frames x channels) or -1.")
        .def("__repr__", &Stream::repr);
}
