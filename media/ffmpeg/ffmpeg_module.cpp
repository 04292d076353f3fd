// The module of FFmpeg-based readers and writers the tool opens on demand.
#include "ffmpeg/ffmpeg_input.hpp"
#include "ffmpeg/ffmpeg_output.hpp"
#include "ffmpeg/ffmpeg_tags.hpp"
#include "ffmpeg/ffmpeg_handles.hpp"
#include "ffmpeg/ffmpeg_module.hpp"
#include "ffmpeg/ffmpeg_resampler.hpp"

namespace pelora::media {
namespace {

// Each call builds the matching object or forwards to a free function, so the class holds no state
// of its own. That lets one const instance serve the whole program through a pointer.
class Backend : public MediaBackend {
public:
    // Runs before a caller can get hold of the backend, so the calls below can count on the
    // libraries being prepared.
    Backend() { av::prepareLibraries(); }
    std::unique_ptr<AudioReader> openFile(const std::string& path, const std::string& name) const override {
        return std::make_unique<AvInput>(path, name);
    }
    std::unique_ptr<AudioReader> openPipe(int fd, const std::string& name,
                                          std::vector<std::uint8_t> head) const override {
        return std::make_unique<AvInput>(fd, name, std::move(head));
    }
    std::unique_ptr<AudioWriter> openWriter(int fd, const std::string& name, const SinkSetup& setup,
                                            const MediaTags& tags) const override {
        return std::make_unique<AvOutput>(fd, name, setup, tags);
    }
    std::unique_ptr<SampleRateConverter> openRateConverter(int channels, int from, int to, std::int64_t lowest,
                                                           std::int64_t highest) const override {
        return std::make_unique<RateConverter>(channels, from, to, lowest, highest);
    }
    MediaTags readTags(const std::string& path) const override { return readMediaTags(path); }
    // The qualified name is needed: a plain probePipe here would find this member and call itself
    // without end.
    PipeStart probePipe(int fd, const std::string& name) const override { return pelora::media::probePipe(fd, name); }
    std::string probeFile(int fd, const std::string& path) const override {
        constexpr int kProbeBytes = 1 << 14;
        // The probing functions may read past buf_size, so the buffer ends in AVPROBE_PADDING_SIZE
        // zero bytes that are not counted as data.
        std::vector<std::uint8_t> head(kProbeBytes + AVPROBE_PADDING_SIZE, 0);
        // Reading at offset 0 leaves the descriptor's own position alone. An empty file, or a
        // descriptor that cannot be read at an offset, gives "".
        const ssize_t got = pread(fd, head.data(), kProbeBytes, 0);
        if (got <= 0) return {};
        AVProbeData probe{};
        probe.filename = path.c_str();
        probe.buf = head.data();
        probe.buf_size = static_cast<int>(got);
        int score = 0;
        // The 1 says the input is already open, which passes over demuxers that do their own
        // opening.
        const AVInputFormat* f = av_probe_input_format3(&probe, 1, &score);
        // An extension alone scores 50: the content decides.
        return f && score > AVPROBE_SCORE_EXTENSION ? f->name : "";
    }
    bool canWrite(const char* muxer, const char* encoder) const override {
        return av_guess_format(muxer, nullptr, nullptr) != nullptr && avcodec_find_encoder_by_name(encoder) != nullptr;
    }
    std::vector<int> encoderRates(const char* encoder) const override {
        std::vector<int> rates;
        const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
        // An unknown encoder and one that lists no rates both give an empty list, so empty does
        // not mean that no rate works.
        if (!codec || !codec->supported_samplerates) return rates;
        // The encoder's list ends with a 0 entry.
        for (const int* r = codec->supported_samplerates; *r != 0; ++r) rates.push_back(*r);
        return rates;
    }
};

}  // namespace
}  // namespace pelora::media

extern "C" __attribute__((visibility("default"))) const pelora::media::MediaBackend* pelora_media_backend() {
    // Built on the first call and kept, so later calls return the same pointer. The caller must
    // not delete it.
    static const pelora::media::Backend backend;
    return &backend;
}
