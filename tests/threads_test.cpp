// Many threads at once on one shared FastConvertor and on streams of their
// own, mono and stereo: the results must equal the single-threaded ones (and
// ThreadSanitizer must stay quiet in its build).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "pelora/fast_convertor.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace {

// Threads t and t + 8 use the same ratio, but as 8 is no multiple of 3 they take different paths
// through the switch below.
constexpr int kThreads = 16;

std::vector<std::uint8_t> viaStream(const std::vector<std::uint8_t>& bytes, double ratio, std::uint16_t channels,
                                    std::size_t chunk) {
    pelora::SpeedStream stream(22050, 2, ratio, channels);
    return support::runStream<std::uint8_t>(stream, bytes, chunk);
}

TEST(Threads, BlockCallsAndStreamsAtOnce) {
    const PeloraDotNet::FastConvertor shared;
    const auto mono = reference::speechLike(30000, 21);
    const auto input = support::encode(mono);
    const auto stereo = support::encode(support::interleave<std::int32_t>({mono, reference::speechLike(30000, 22)}));
    const double ratios[] = {0.5, 0.8, 1.25, 2.0, 3.0, 0.7, 1.6, 0.95};
    std::vector<std::vector<std::uint8_t>> expected, expectedStereo;
    for (const double r : ratios) {
        expected.push_back(shared.GetConverted(input, r));
        expectedStereo.push_back(viaStream(stereo, r, 2, 4096));
    }

    // Sized before the first thread starts, so the outer vector does not reallocate while they
    // run. Each thread assigns only its own element, which is why no lock is needed; the main
    // thread reads them after the joins.
    std::vector<std::vector<std::uint8_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const double r = ratios[t % 8];
            // From 517 bytes for t = 0 to 1972 for t = 15. An even t gives an odd size, so those
            // writes end in the middle of a 2-byte sample.
            const std::size_t chunk = 517 + 97 * static_cast<std::size_t>(t);
            switch (t % 3) {
                case 0: got[static_cast<std::size_t>(t)] = shared.GetConverted(input, r); break;
                case 1: got[static_cast<std::size_t>(t)] = viaStream(input, r, 1, chunk); break;
                default: got[static_cast<std::size_t>(t)] = viaStream(stereo, r, 2, chunk); break;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Threads with t % 3 == 1 streamed the mono input, yet are held to the block call's bytes,
        // so both ways must agree exactly.
        const auto& want = t % 3 == 2 ? expectedStereo : expected;
        EXPECT_EQ(got[static_cast<std::size_t>(t)], want[static_cast<std::size_t>(t % 8)]) << t;
    }
}

}  // namespace
