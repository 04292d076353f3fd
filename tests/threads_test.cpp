// Many threads at once on one shared FastConvertor and on streams of their
// own: the results must equal the single-threaded ones (and ThreadSanitizer
// must stay quiet in its build).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "pelora/fast_convertor.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"

namespace {

constexpr int kThreads = 16;

std::vector<std::uint8_t> viaStream(const std::vector<std::uint8_t>& bytes, double ratio, std::size_t chunk) {
    PeloraDotNet::SpeedStream stream(22050, 2, ratio);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> room(3000);
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        stream.writeBytes(std::span(bytes).subspan(pos, std::min(chunk, bytes.size() - pos)));
        while (std::size_t n = stream.readBytes(room)) out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    }
    stream.finish();
    while (std::size_t n = stream.readBytes(room)) out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

TEST(Threads, BlockCallsAndStreamsAtOnce) {
    const PeloraDotNet::FastConvertor shared;
    const auto input = reference::toBytes16(reference::speechLike(30000, 21));
    const double ratios[] = {0.5, 0.8, 1.25, 2.0, 3.0, 0.7, 1.6, 0.95};
    std::vector<std::vector<std::uint8_t>> expected;
    for (const double r : ratios) expected.push_back(shared.GetConverted(input, r));

    std::vector<std::vector<std::uint8_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const double r = ratios[t % 8];
            got[static_cast<std::size_t>(t)] = t % 2 ? viaStream(input, r, 517 + 97 * static_cast<std::size_t>(t))
                                                     : shared.GetConverted(input, r);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<std::size_t>(t)], expected[static_cast<std::size_t>(t % 8)]) << t;
}

}  // namespace
