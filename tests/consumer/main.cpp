// Converts 5,000 samples of a 150 Hz tone at ratio 2 and checks the length,
// in a block and in a stereo stream, and catches the stream's own error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include <pelora/fast_convertor.hpp>
#include <pelora/speed_stream.hpp>

// The mono block goes through GetConverted in one call, the same tone goes through a SpeedStream
// as stereo, and the two lengths are compared at the end.
int main() {
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < 5000; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 150.0 * i / 22050.0)));
        // Samples go in low byte first: 0x1234 becomes 0x34, 0x12.
        pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    const auto out = PeloraDotNet::FastConvertor().GetConverted(pcm, 2.0);
    std::printf("consumer: %zu bytes in, %zu bytes out\n", pcm.size(), out.size());

    std::vector<std::uint8_t> stereo;
    // Repeats each 2-byte sample for a second channel, so 10,000 mono bytes become 20,000.
    for (std::size_t i = 0; i < pcm.size(); i += 2) stereo.insert(stereo.end(), {pcm[i], pcm[i + 1], pcm[i], pcm[i + 1]});
    pelora::SpeedStream stream(22050, 2, 2.0, 2);
    stream.writeBytes(stereo);
    // The input is closed before the loop that reads until done(); the later write is there to
    // provoke StreamFinished.
    stream.finish();
    std::vector<std::uint8_t> room(4096);
    std::size_t streamed = 0;
    while (!stream.done()) streamed += stream.readBytes(room);
    bool caught = false;
    try {
        stream.writeBytes(stereo);
    } catch (const pelora::StreamFinished&) {
        caught = true;
    }
    std::printf("consumer: stereo stream %zu bytes out, write after finish %s\n", streamed,
                caught ? "caught" : "NOT caught");
    // 2,795 samples make 5,590 bytes, and the stream must give 11,180. Exit status 0 needs both
    // lengths and the caught error.
    return out.size() == 2 * 2795 && streamed == 2 * out.size() && caught ? 0 : 1;
}
