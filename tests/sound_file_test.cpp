// The tool's libsndfile reading, from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sndfile/sndfile_audio.hpp"

using namespace pelora::media;

namespace {

// A 44-byte WAV header and `dataBytes` of silence; `formatTag` may lie.
std::vector<std::uint8_t> wav(std::uint16_t formatTag, std::uint32_t dataBytes) {
    std::vector<std::uint8_t> h;
    auto put32 = [&h](std::uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto put16 = [&h](std::uint16_t v) { h.push_back(static_cast<std::uint8_t>(v)); h.push_back(static_cast<std::uint8_t>(v >> 8)); };
    auto tag = [&h](const char* t) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(t[i])); };
    tag("RIFF"); put32(36 + dataBytes); tag("WAVE");
    tag("fmt "); put32(16); put16(formatTag); put16(1); put32(8000); put32(16000); put16(2); put16(16);
    tag("data"); put32(dataBytes);
    h.resize(h.size() + dataBytes, 0);
    return h;
}

// Whether a file is passed on to FFmpeg depends on libsndfile not knowing
// its format at all. libsndfile records why an open failed in one global:
// with opens on other threads in between (a batch run with -j), a file must
// still get its own reason, and so the right reader.
TEST(SoundFileThreads, EachFailedOpenKeepsItsOwnReason) {
    const std::vector<std::uint8_t> unknown(4096, 'x');         // no format at all
    const std::vector<std::uint8_t> badCodec = wav(0x7777, 4000);  // a WAV of a codec libsndfile lacks
    const std::vector<std::uint8_t> good = wav(1, 4000);           // opens: libsndfile clears its error
    constexpr int kThreads = 6, kOpens = 1500;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kOpens; ++i) {
                const int kind = (t + i) % 3;
                try {
                    if (kind == 0) InputSound(unknown.data(), unknown.size(), "unknown");
                    if (kind == 1) InputSound(badCodec.data(), badCodec.size(), "bad-codec");
                    if (kind == 2) InputSound(good.data(), good.size(), "good");
                    if (kind != 2) ++wrong;
                } catch (const UnrecognisedFormat& e) {
                    if (kind != 0 || std::string(e.what()).find("Format not recognised") == std::string::npos) ++wrong;
                } catch (const MediaError& e) {
                    if (kind != 1 || std::string(e.what()).find("Format not recognised") != std::string::npos) ++wrong;
                }
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
