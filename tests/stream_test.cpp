#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "pelora/engine.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"

using PeloraDotNet::FastConvertor;
using PeloraDotNet::SpeedStream;

namespace {

std::vector<std::int32_t> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::int32_t> v(-32768, 32767);
    std::vector<std::int32_t> out(n);
    for (auto& s : out) s = v(gen);
    return out;
}

// Feeds `bytes` in random chunks (from single bytes to large runs) and reads
// in random sizes at random moments.
std::vector<std::uint8_t> streamInChunks(SpeedStream& stream, const std::vector<std::uint8_t>& bytes,
                                         std::mt19937& gen) {
    std::vector<std::uint8_t> out;
    auto readSome = [&] {
        std::vector<std::uint8_t> room(1 + gen() % 5000);
        const std::size_t n = stream.readBytes(room);
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    };
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t maxChunk = std::vector<std::size_t>{1, 7, 300, 5000, 100000}[gen() % 5];
        const std::size_t n = std::min(bytes.size() - pos, 1 + gen() % maxChunk);
        stream.writeBytes(std::span(bytes).subspan(pos, n));
        pos += n;
        if (gen() % 3 == 0) readSome();
    }
    stream.finish();
    while (!stream.done()) readSome();
    return out;
}

TEST(SpeedStream, EqualsTheBlockCallForEveryChunking) {
    const FastConvertor block;
    const std::vector<double> ratios{0.3, 0.5, 0.8, 0.95, 1.05, 1.25, 2.0, 3.5};
    std::mt19937 gen(2026);
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        const std::size_t n = 1 + gen() % 40000;
        std::vector<std::int32_t> samples;
        switch (seed % 3) {
            case 0: samples = reference::speechLike(n, seed); break;
            case 1: samples = reference::tone(n); break;
            default: samples = noise(n, seed); break;
        }
        auto bytes = reference::toBytes16(samples);
        if (seed % 4 == 3) bytes.push_back(0x33);  // a trailing partial sample
        for (const double ratio : ratios) {
            SpeedStream stream(22050, 2, ratio);
            ASSERT_EQ(streamInChunks(stream, bytes, gen), block.GetConverted(bytes, ratio))
                << "seed " << seed << ", ratio " << ratio << ", " << bytes.size() << " bytes";
        }
    }
}

TEST(SpeedStream, EqualsTheDriverForOtherWidthsAndRates) {
    std::mt19937 gen(5);
    for (const std::uint16_t width : {1, 3, 4}) {
        for (const std::uint32_t rate : {8000u, 48000u}) {
            const auto samples = reference::speechLike(30000, width * 7 + rate, rate);
            std::vector<std::uint8_t> bytes(samples.size() * width);
            const PeloraDotNet::native::waveFormat fmt{rate, 1, width, width, 0};
            std::uint32_t cursor = 0;
            PeloraDotNet::native::writewav(samples.data(), static_cast<std::int32_t>(samples.size()), fmt,
                                           bytes.data(), cursor);
            for (const double ratio : {0.5, 0.8, 1.25, 2.0}) {
                std::vector<std::uint8_t> blockBytes(bytes.size() * (static_cast<std::size_t>(std::ceil(1 / ratio)) + 1));
                std::copy(bytes.begin(), bytes.end(), blockBytes.begin());
                const auto bits = static_cast<std::uint16_t>(8 * width);
                const PeloraDotNet::native::WAVEFORMATEX wfx{1, 1, rate, rate * width, width, bits, 0};
                PeloraDotNet::native::WAVEHDR hdr{};
                hdr.lpData = blockBytes.data();
                hdr.dwBufferLength = static_cast<std::uint32_t>(bytes.size());
                ASSERT_EQ(PeloraDotNet::native::ChangeWaveSpeed(&wfx, &hdr, ratio), 1);
                blockBytes.resize(hdr.dwBufferLength);
                SpeedStream stream(rate, width, ratio);
                EXPECT_EQ(streamInChunks(stream, bytes, gen), blockBytes) << width << " " << rate << " " << ratio;
            }
        }
    }
}

TEST(SpeedStream, SamplesInterfaceMatchesBytes) {
    const auto samples = reference::speechLike(20000, 9);
    SpeedStream stream(22050, 2, 1.7);
    std::vector<std::int32_t> out;
    for (std::size_t pos = 0; pos < samples.size(); pos += 999) {
        stream.writeSamples(std::span(samples).subspan(pos, std::min<std::size_t>(999, samples.size() - pos)));
    }
    stream.finish();
    std::vector<std::int32_t> room(1234);
    while (std::size_t n = stream.readSamples(room)) out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(stream.done());
    EXPECT_EQ(reference::toBytes16(out), FastConvertor().GetConverted(reference::toBytes16(samples), 1.7));
}

TEST(SpeedStream, RatioChangeTakesEffectFromTheNextCycle) {
    const auto samples = reference::speechLike(22050 * 6, 3);
    const auto bytes = reference::toBytes16(samples);
    const std::size_t half = bytes.size() / 2;
    const auto oldOnly = FastConvertor().GetConverted(bytes, 2.0);

    SpeedStream stream(22050, 2, 2.0);
    stream.writeBytes(std::span(bytes).first(half));
    std::vector<std::uint8_t> before(bytes.size());
    before.resize(stream.readBytes(before));
    ASSERT_GT(before.size(), 0u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), oldOnly.begin()));

    stream.setRatio(0.5);
    EXPECT_EQ(stream.ratio(), 0.5);
    stream.writeBytes(std::span(bytes).subspan(half));
    stream.finish();
    std::vector<std::uint8_t> after(bytes.size() * 4);
    after.resize(stream.readBytes(after));
    const double total = static_cast<double>(before.size() + after.size()) / 2;
    // The new ratio applies from the cycle after the change: somewhere within
    // the frame and the read still pending at that moment.
    const double inputHalf = static_cast<double>(half) / 2;
    const double n = static_cast<double>(samples.size());
    const double frame = 734, period = 367;
    const double lowest = 0.5 * inputHalf + 2.0 * (n - inputHalf) - period;
    const double highest = 0.5 * (inputHalf - 2 * frame) + 2.0 * (n - inputHalf + 2 * frame) + period;
    EXPECT_GE(total, lowest);
    EXPECT_LE(total, highest);
}

TEST(SpeedStream, RefusesFormatsAndRatiosUpFront) {
    EXPECT_THROW(SpeedStream(249, 2, 2.0), std::invalid_argument);
    EXPECT_THROW(SpeedStream(22050, 0, 2.0), std::invalid_argument);
    EXPECT_THROW(SpeedStream(22050, 5, 2.0), std::invalid_argument);
    for (const double ratio : {1.0, 0.0, -0.0, -2.0, std::nan(""), static_cast<double>(INFINITY), 1e-310, 1.0 + 1e-9}) {
        EXPECT_THROW(SpeedStream(22050, 2, ratio), std::invalid_argument) << ratio;
    }
    SpeedStream stream(22050, 2, 2.0);
    EXPECT_THROW(stream.setRatio(1.0), std::invalid_argument);
    EXPECT_EQ(stream.ratio(), 2.0);
    try {
        stream.setRatio(-1.0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("ratio -1"), std::string::npos) << e.what();
    }
    stream.finish();
    const std::uint8_t b[2] = {1, 2};
    EXPECT_THROW(stream.writeBytes(b), std::logic_error);
}

}  // namespace
