#pragma once
// pelora: change the speed of recorded speech while keeping its pitch.
//
// A block is headerless PCM: 16-bit signed little-endian samples, one channel,
// 22,050 samples per second. A ratio above 1 plays faster (a shorter block),
// below 1 slower (a longer one).
//
//   #include <pelora/fast_convertor.hpp>
//
//   PeloraDotNet::FastConvertor convertor;
//   std::vector<std::uint8_t> faster = convertor.GetConverted(pcm, 2.0);
//   // faster.size() is about pcm.size() / 2, always even

#include <cstdint>
#include <span>
#include <vector>

#include "pelora/export.hpp"

namespace PeloraDotNet {

class PELORA_API FastConvertor {
public:
    FastConvertor() = default;

    // Returns a new block holding `buffer` converted by `ratio`; `buffer` is only
    // read. Trailing odd bytes are dropped before converting.
    //  - ratio 1.0, and ratios that change nothing or have no meaning (negative,
    //    +-0, NaN, +-infinity), give back a copy of the input's bytes;
    //  - an empty input comes back empty.
    // Throws std::out_of_range when the working copy, input bytes *
    // (ceil(1 / ratio) + 1), would exceed 2,147,483,647 bytes (for example a
    // one-second block at ratio 0.00002), and std::bad_alloc when memory runs out
    // (for the working copy or inside the conversion: never the input back).
    // Safe to call from any number of threads at once.
    std::vector<std::uint8_t> GetConverted(std::span<const std::uint8_t> buffer, double ratio) const;
};

}  // namespace PeloraDotNet
