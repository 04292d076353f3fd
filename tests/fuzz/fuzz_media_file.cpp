// The tool's FFmpeg reading path on arbitrary file bytes, through the
// module's interface as the tool calls it: the file probed by content, then
// opened by path and decoded; and the same bytes as a pipe, probed from its
// first bytes and decoded front to back (or found to need a spool). Each
// either refuses with a reason or decodes every frame.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg/ffmpeg_input.hpp"
#include "core/errors.hpp"
#include "ffmpeg/ffmpeg_module.hpp"

namespace {

void decodeAll(pelora::media::AudioReader& in) {
    const auto channels = static_cast<std::size_t>(in.info().channels);
    std::vector<std::int32_t> block(1024 * channels);
    std::int64_t total = 0;
    while (const std::size_t n = in.read(block.data(), 1024, 8388608.0)) {
        total += static_cast<std::int64_t>(n);
        // Compressed streams can expand, but never without bound.
        if (total > (std::int64_t{1} << 22)) break;
    }
}

// One file for every input, rewritten each time: the path FFmpeg opens.
int scratchFile() {
    static const int fd = memfd_create("fuzz_media_file", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelora::media::MediaBackend& backend = *pelora_media_backend();
    const int fd = scratchFile();
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (w <= 0) return 0;
        done += static_cast<std::size_t>(w);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        (void)backend.probeFile(fd, path);
        auto in = backend.openFile(path, "fuzz");
        decodeAll(*in);
    } catch (const pelora::media::MediaError&) {
    }
    try {
        lseek(fd, 0, SEEK_SET);
        pelora::media::PipeStart start = backend.probePipe(fd, "fuzz");
        if (start.reader == pelora::media::PipeReader::Ffmpeg || start.reader == pelora::media::PipeReader::Spool) {
            auto in = backend.openPipe(fd, "fuzz", std::move(start.head));
            decodeAll(*in);
        }
    } catch (const pelora::media::NeedsSeeking&) {
    } catch (const pelora::media::MediaError&) {
    }
    return 0;
}
