// The tool's file reading path on arbitrary file bytes, through libsndfile's
// virtual I/O: it either refuses with a reason or decodes every frame, as
// integers or floats, every channel or their mix.
#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "sndfile/sndfile_audio.hpp"

namespace {

template <class Sample>
void readAll(pelora::media::InputSound& in) {
    std::vector<Sample> block(4096);
    std::int64_t total = 0;
    const std::size_t channels = in.outputChannels();
    if (channels > block.size()) block.resize(channels);
    while (const std::size_t n = in.read(block.data(), block.size() / channels)) {
        total += static_cast<std::int64_t>(n);
        // Compressed formats can expand, but never without bound.
        if (total > (std::int64_t{1} << 24)) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        pelora::media::InputSound in(data, size, "fuzz");
        in.mixDown(size % 2 == 1);
        if (in.isFloat()) {
            readAll<float>(in);
        } else {
            readAll<std::int32_t>(in);
        }
    } catch (const pelora::media::MediaError&) {
    }
    return 0;
}
