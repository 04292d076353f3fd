// Arbitrary bytes as standard input from a pipe, opened as the tool opens
// it: recognised from its first bytes and read as it comes (libsndfile or
// FFmpeg), spooled when its format needs seeking, or refused. Each either
// refuses with a reason naming the input or reads to its end; nothing that
// no reader takes from its first bytes is spooled whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "convert/open_audio.hpp"
#include "core/errors.hpp"
#include "ffmpeg/ffmpeg_module.hpp"

namespace {

void readAll(pelora::media::Source& in) {
    const std::size_t channels = in.outputChannels();
    std::vector<std::int32_t> block(1024 * channels);
    std::int64_t total = 0;
    while (const std::size_t n = in.read(block.data(), 1024)) {
        total += static_cast<std::int64_t>(n);
        // Compressed streams can expand, but never without bound.
        if (total > (std::int64_t{1} << 22)) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool module = [] {
        pelora::media::useFfmpegModuleAt(PELORA_FUZZ_FFMPEG_MODULE);
        signal(SIGPIPE, SIG_IGN);  // the writer meets a reader that has refused
        return true;
    }();
    (void)module;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    // The writer stops when the reader is done with the pipe, whatever it took.
    std::thread writer([&] {
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(fds[1], data + done, size - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        ::close(fds[1]);
    });
    const std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
    try {
        auto source = pelora::media::openSource(name, true);
        readAll(*source);
    } catch (const pelora::media::MediaError& e) {
        if (std::string(e.what()).rfind(name, 0) != 0 && std::string(e.what()).find("spool") == std::string::npos) {
            __builtin_trap();  // the reason names the input (or the spool it could not write)
        }
    }
    ::close(fds[0]);
    writer.join();
    return 0;
}
