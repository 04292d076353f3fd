// Converts a generated 150 Hz tone at a few ratios and prints the lengths.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include <pelora/fast_convertor.hpp>

int main() {
    constexpr int kSamples = 22050;  // one second at the library's block rate
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < kSamples; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 150.0 * i / 22050.0)));
        pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    const PeloraDotNet::FastConvertor convertor;
    for (const double ratio : {0.5, 0.8, 1.0, 1.25, 2.0, 3.0}) {
        const auto out = convertor.GetConverted(pcm, ratio);
        std::printf("ratio %-5g %6zu samples in -> %6zu samples out\n", ratio, pcm.size() / 2,
                    out.size() / 2);
    }
}
