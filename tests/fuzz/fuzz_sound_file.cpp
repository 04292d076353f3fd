// The tool's file reading path on arbitrary file bytes, through libsndfile's
// virtual I/O: it either refuses with a reason or decodes every frame.
#include <cstdint>
#include <vector>

#include "errors.hpp"
#include "sound_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        pelora_cli::InputSound in(data, size, "fuzz");
        std::vector<std::int32_t> block(4096);
        std::int64_t total = 0;
        while (const std::size_t n = in.readMono(block.data(), block.size())) {
            total += static_cast<std::int64_t>(n);
            // Compressed formats can expand, but never without bound.
            if (total > (std::int64_t{1} << 24)) break;
        }
    } catch (const pelora_cli::CliError&) {
    }
    return 0;
}
