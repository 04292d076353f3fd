// Converts 5,000 samples of a 150 Hz tone at ratio 2 and checks the length.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include <pelora/fast_convertor.hpp>

int main() {
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < 5000; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 150.0 * i / 22050.0)));
        pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    const auto out = PeloraDotNet::FastConvertor().GetConverted(pcm, 2.0);
    std::printf("consumer: %zu bytes in, %zu bytes out\n", pcm.size(), out.size());
    return out.size() == 2 * 2795 ? 0 : 1;
}
