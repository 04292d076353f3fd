#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "pause_shortener.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/listening.hpp"
#include "pelora/speed_stream.hpp"
#include "reference.hpp"

using PeloraDotNet::FastConvertor;
using PeloraDotNet::Levelling;
using PeloraDotNet::SpeedStream;

namespace {

// Speech-like sound with long stretches of near silence between.
std::vector<std::int32_t> speechWithPauses(std::uint32_t seed) {
    std::vector<std::int32_t> v;
    std::mt19937 gen(seed);
    for (int part = 0; part < 5; ++part) {
        const auto s = reference::speechLike(22050 + gen() % 22050, seed + part);
        v.insert(v.end(), s.begin(), s.end());
        const std::size_t pause = 11025 + gen() % 44100;
        for (std::size_t i = 0; i < pause; ++i) v.push_back(static_cast<std::int32_t>(gen() % 7) - 3);
    }
    return v;
}

std::vector<std::uint8_t> run(SpeedStream& stream, const std::vector<std::uint8_t>& bytes, std::mt19937* gen) {
    std::vector<std::uint8_t> out;
    auto readSome = [&] {
        std::vector<std::uint8_t> room(gen ? 1 + (*gen)() % 5000 : 65536);
        const std::size_t n = stream.readBytes(room);
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    };
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = gen ? std::min(bytes.size() - pos, std::size_t{1} + (*gen)() % 9000) : bytes.size();
        stream.writeBytes(std::span(bytes).subspan(pos, n));
        pos += n;
        while (readSome() > 0) {}
    }
    stream.finish();
    while (!stream.done()) readSome();
    return out;
}

TEST(ListeningStream, OffIsExactlyTheBlockCall) {
    const auto samples = speechWithPauses(1);
    const auto bytes = reference::toBytes16(samples);
    for (double ratio : {0.7, 1.5, 2.5}) {
        SpeedStream stream(22050, 2, ratio);
        stream.setPauseTrim(PeloraDotNet::pauseTrimPreset("strong"));
        stream.setLevelling(Levelling{-16.0});
        stream.setPauseTrim(std::nullopt);  // chosen, then turned off again
        stream.setLevelling(std::nullopt);
        EXPECT_EQ(run(stream, bytes, nullptr), FastConvertor().GetConverted(bytes, ratio)) << ratio;
        EXPECT_EQ(stream.framesTrimmed(), 0);
    }
}

TEST(ListeningStream, ShortensPausesBeforeTheSpeedChange) {
    // The stream's output is the block call on the shortened input.
    const auto samples = speechWithPauses(2);
    const auto trim = PeloraDotNet::pauseTrimPreset("medium");
    PeloraDotNet::native::detail::PauseShortener stage(22050, 1, trim);
    std::vector<std::int32_t> shortened;
    stage.write(samples, shortened);
    stage.finish(shortened);
    ASSERT_LT(shortened.size() + 22050, samples.size());
    SpeedStream stream(22050, 2, 1.5);
    stream.setPauseTrim(trim);
    EXPECT_EQ(run(stream, reference::toBytes16(samples), nullptr),
              FastConvertor().GetConverted(reference::toBytes16(shortened), 1.5));
    EXPECT_EQ(stream.framesTrimmed(), stage.framesCut());
}

TEST(ListeningStream, BothStagesGiveTheSameBytesInAnyChunking) {
    const auto bytes = reference::toBytes16(speechWithPauses(3));
    SpeedStream whole(22050, 2, 1.7);
    whole.setPauseTrim(PeloraDotNet::PauseTrim{0.4, 40});
    whole.setLevelling(Levelling{-18.0});
    const auto expected = run(whole, bytes, nullptr);
    std::mt19937 gen(4);
    for (int round = 0; round < 3; ++round) {
        SpeedStream stream(22050, 2, 1.7);
        stream.setPauseTrim(PeloraDotNet::PauseTrim{0.4, 40});
        stream.setLevelling(Levelling{-18.0});
        EXPECT_EQ(run(stream, bytes, &gen), expected) << round;
    }
}

TEST(ListeningStream, StagesAreChosenBeforeTheFirstWrite) {
    SpeedStream stream(22050, 2, 1.5);
    EXPECT_THROW(stream.setPauseTrim(PeloraDotNet::PauseTrim{0.1, 35}), std::invalid_argument);
    EXPECT_THROW(stream.setLevelling(Levelling{3.0}), std::invalid_argument);
    const std::vector<std::int32_t> some(100, 0);
    stream.writeSamples(some);
    EXPECT_THROW(stream.setPauseTrim(PeloraDotNet::pauseTrimPreset("mild")), std::logic_error);
    EXPECT_THROW(stream.setLevelling(Levelling{}), std::logic_error);
}

}  // namespace
