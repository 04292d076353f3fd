// Files in and out of Python through the media layer: the tool's own
// conversion, reading and writing, so that Python and the tool give the same
// bytes for the same file.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/convert_file.hpp"
#include "core/errors.hpp"
#include "core/format_table.hpp"
#include "ffmpeg/ffmpeg_module.hpp"
#include "gil.hpp"
#include "media.hpp"

namespace py = pybind11;
using namespace pelora::media;
using pelora::python::Unlocked;

namespace {

// Notes and the summary line, kept for the caller instead of printed.
class KeptReporter : public Reporter {
public:
    // These are called from convertFile while the GIL is let go, so they may touch only plain C++
    // strings and vectors, no Python object.
    void note(const std::string& text) override { notes.push_back(text); }
    void summary(const std::string& text) override { last = text; }
    void progress(double) override {}
    std::vector<std::string> notes;
    std::string last;
};

// A refused argument is a ValueError; a file that cannot be read or written
// a RuntimeError, with the tool's words.
[[noreturn]] void raise(const MediaError& e) {
    // Both throws are C++ exceptions that pybind11 turns into Python ones at the binding's edge.
    // The callers reach this from a catch block, when unwinding has already ended their Unlocked
    // and taken the GIL back.
    if (e.status == kExitUsage) throw py::value_error(e.what());
    throw std::runtime_error(e.what());
}

// None gives a null pointer, which callers pass on as "no format named"; an unknown name throws
// here, before any file is touched.
const OutputFormat* formatNamed(const std::optional<std::string>& name) {
    if (!name) return nullptr;
    const OutputFormat* format = formatForName(*name);
    if (!format) throw py::value_error("format " + *name + " names no format pelora writes; use one of " +
                                       writableFormatList());
    return format;
}

py::dict convertFilePy(const std::string& input, const std::string& output, double ratio,
                       const std::optional<std::string>& trimSilence, std::optional<double> maxPause,
                       std::optional<double> loudness, std::optional<double> autoGain, int rate, int bitRate, bool tags,
                       bool mono, const std::optional<std::string>& format, bool returnMap) {
    ConvertOptions o;
    o.ratio = ratio;
    char text[64];
    // %g keeps six significant digits: 1.25 gives "1.25", 1.23456789 gives "1.23457". Only the
    // text is rounded; o.ratio keeps the full value.
    std::snprintf(text, sizeof text, "%g", ratio);
    o.ratioText = text;
    o.listening.trimSilence = trimSilence.value_or("");
    o.listening.maxPause = maxPause;
    o.listening.loudness = loudness;
    o.listening.autoGain = autoGain;
    o.format = formatNamed(format);
    o.rate = rate;
    o.bitRate = bitRate;
    o.tags = tags;
    o.mono = mono;
    o.quiet = true;
    o.timeMap = returnMap;
    // Declared outside the try, as is the result, so that both outlive the unlocked section and
    // can be read once the GIL is back.
    KeptReporter reporter;
    ConvertResult result;
    try {
        checkListeningOptions(o.listening);
        // The finite test also refuses NaN, which would slip through `ratio <= 0` alone.
        // kExitUsage makes raise() turn this into a ValueError.
        if (!std::isfinite(ratio) || ratio <= 0) throw MediaError("ratio must be a finite number above 0", kExitUsage);
        // Lives only to the end of the try block: the GIL must be held again before the handler
        // runs or the dict below is built.
        const Unlocked unlocked;
        result = convertFile(o, input, output, reporter);
    } catch (const MediaError& e) {
        raise(e);
    }
    py::dict out;
    out["frames_in"] = result.framesIn;
    out["frames"] = result.framesOut;
    out["sample_rate"] = result.sampleRate;
    out["output_rate"] = result.outputRate;
    out["channels"] = result.channels;
    out["notes"] = reporter.notes;
    out["summary"] = reporter.last;
    if (returnMap) {
        // One row per point, input frame then output frame: a point {48000, 38400} becomes the row
        // [48000, 38400]. An empty map still has the shape (0, 2).
        py::array_t<std::int64_t> map({static_cast<py::ssize_t>(result.timeMap.size()), py::ssize_t{2}});
        auto at = map.mutable_unchecked<2>();
        for (std::size_t i = 0; i < result.timeMap.size(); ++i) {
            at(static_cast<py::ssize_t>(i), 0) = result.timeMap[i].input;
            at(static_cast<py::ssize_t>(i), 1) = result.timeMap[i].output;
        }
        out["time_map"] = map;
    }
    return out;
}

py::tuple loadPy(const std::string& path) {
    AudioSamples audio;
    try {
        const Unlocked unlocked;
        audio = loadAudio(path);
    } catch (const MediaError& e) {
        raise(e);
    }
    const auto channels = static_cast<py::ssize_t>(audio.channels);
    // The arrays are made with the GIL, filled without it: a long file's
    // samples take a while to move.
    if (audio.isFloat) {
        // The samples are interleaved, so 96000 floats in 2 channels make 48000 frames, and a flat
        // copy fills the C-order array row by row.
        const auto frames = static_cast<py::ssize_t>(audio.floats.size()) / channels;
        py::array_t<float> array({frames, channels});
        // The pointer is taken while the GIL is held, since mutable_data() looks into the Python
        // object; the copy then needs only raw memory.
        float* to = array.mutable_data();
        {
            const Unlocked unlocked;
            std::copy(audio.floats.begin(), audio.floats.end(), to);
        }
        return py::make_tuple(array, audio.sampleRate);
    }
    const auto frames = static_cast<py::ssize_t>(audio.ints.size()) / channels;
    if (audio.width == 2) {
        py::array_t<std::int16_t> array({frames, channels});
        std::int16_t* to = array.mutable_data();
        {
            const Unlocked unlocked;
            // The loader hands over integer samples of every width as 32-bit values; 2-byte ones
            // are narrowed here to the dtype Python sees.
            for (std::size_t i = 0; i < audio.ints.size(); ++i) to[i] = static_cast<std::int16_t>(audio.ints[i]);
        }
        return py::make_tuple(array, audio.sampleRate);
    }
    // 24-bit samples at full int32 scale, as soundfile gives them.
    const int shift = audio.width == 3 ? 8 : 0;
    py::array_t<std::int32_t> array({frames, channels});
    std::int32_t* to = array.mutable_data();
    {
        const Unlocked unlocked;
        for (std::size_t i = 0; i < audio.ints.size(); ++i) {
            // Shifted as unsigned, so that the bits of a negative sample move without signed
            // overflow. At width 3, 8388607 becomes 2147483392 and -1 becomes -256; other widths
            // shift by 0 and stay as they are.
            to[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(audio.ints[i]) << shift);
        }
    }
    return py::make_tuple(array, audio.sampleRate);
}

void savePy(const std::string& path, const py::array& samples, int rate, const std::optional<std::string>& format) {
    if (samples.ndim() != 1 && samples.ndim() != 2) throw py::value_error("samples must be 1-D (mono) or frames x channels");
    // A 2-D array always has its channels on axis 1: shape (48000, 2) means 2 channels. There is
    // no axis option here as there is in tempo().
    const int channels = samples.ndim() == 1 ? 1 : static_cast<int>(samples.shape(1));
    const OutputFormat* named = formatNamed(format);
    try {
        // The dtypes are compared by identity with numpy's built-in descriptors, so an int16 array
        // in the other byte order matches no branch and ends in the TypeError.
        if (samples.dtype().is(py::dtype::of<std::int16_t>())) {
            // ensure() gives a contiguous C-order array, copying if the caller's is strided or
            // transposed, so that the pointer range below reads frames in order. `a` must be
            // declared before `unlocked`: locals die in reverse order, and its reference may be
            // dropped only with the GIL held.
            const auto a = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>::ensure(samples);
            const Unlocked unlocked;  // `a` keeps the samples alive until the GIL is back
            const std::vector<std::int32_t> ints(a.data(), a.data() + a.size());
            // The samples are widened to 32 bits for the call but keep their 16-bit values; the 2
            // tells saveAudio their width in bytes.
            saveAudio(path, named, rate, channels, 2, ints);
        } else if (samples.dtype().is(py::dtype::of<std::int32_t>())) {
            const auto a = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(samples);
            const Unlocked unlocked;  // `a` keeps the samples alive until the GIL is back
            const std::vector<std::int32_t> ints(a.data(), a.data() + a.size());
            saveAudio(path, named, rate, channels, 4, ints);
        } else if (samples.dtype().is(py::dtype::of<float>()) || samples.dtype().is(py::dtype::of<double>())) {
            // float64 is cast to float32 here, so both float dtypes share one path.
            const auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(samples);
            const Unlocked unlocked;  // `a` keeps the samples alive until the GIL is back
            const std::vector<float> floats(a.data(), a.data() + a.size());
            saveAudio(path, named, rate, channels, floats);
        } else {
            // Not a MediaError, so it passes the handler below and reaches Python as a TypeError.
            throw py::type_error("samples must be int16, int32, float32 or float64");
        }
    } catch (const MediaError& e) {
        raise(e);
    }
}

}  // namespace

void addMediaFunctions(py::module_& m) {
    // The FFmpeg module travels in the package's folder, beside this extension.
    Dl_info self{};
    // dladdr finds the shared object that holds this function's own address. It returns 0 on
    // failure, and then no path is set.
    if (dladdr(reinterpret_cast<void*>(&addMediaFunctions), &self) != 0 && self.dli_fname) {
        const std::string file(self.dli_fname);
        const auto slash = file.find_last_of('/');
        // "/a/b/_pelora.so" leads to "/a/b/pelora-ffmpeg.so"; a bare file name without a slash
        // leads to the current folder.
        useFfmpegModuleAt((slash == std::string::npos ? std::string(".") : file.substr(0, slash)) +
                          "/pelora-ffmpeg.so");
    }
    // pybind11 matches py::arg entries to parameters by position, so their order must follow
    // convertFilePy's. The signature is written into the docstring because the module's init turns
    // off the generated ones before it calls this function.
    m.def("convert_file", &convertFilePy, py::arg("src"), py::arg("dst"), py::arg("ratio"), py::kw_only(),
          py::arg("trim_silence") = py::none(), py::arg("max_pause") = py::none(), py::arg("loudness") = py::none(),
          py::arg("auto_gain") = py::none(), py::arg("rate") = 0, py::arg("bitrate") = 0, py::arg("tags") = true, py::arg("mono") = false,
          py::arg("format") = py::none(), py::arg("return_map") = false,
          "convert_file(src, dst, ratio, *, trim_silence=None, max_pause=None, loudness=None, auto_gain=None, "
          "rate=0, bitrate=0, tags=True, mono=False, format=None, return_map=False)\n--\n\nThe pelora tool's conversion of "
          "one file.");
    m.def("load", &loadPy, py::arg("path"), "load(path)\n--\n\nA file's samples and rate.");
    m.def("save", &savePy, py::arg("path"), py::arg("samples"), py::arg("sample_rate"), py::kw_only(),
          py::arg("format") = py::none(), "save(path, samples, sample_rate, *, format=None)\n--\n\nWrites a file.");
}
