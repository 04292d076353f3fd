#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pelora/fast_convertor.hpp"
#include "reference.hpp"

using PeloraDotNet::FastConvertor;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

TEST(GetConverted, RatiosThatChangeNothingGiveTheInputBack) {
    const auto input = reference::toBytes16(reference::speechLike(4000, 1));
    const FastConvertor c;
    for (const double ratio : {1.0, -2.0, -1e300, kInf, -kInf, 0.0, -0.0, std::nan(""), -1.0, -0.5,
                               -1e-300, std::numeric_limits<double>::denorm_min() * -1}) {
        EXPECT_EQ(c.GetConverted(input, ratio), input) << ratio;
    }
    EXPECT_TRUE(c.GetConverted({}, 2.0).empty());
}

TEST(GetConverted, ToneLengthsAndOddBlocks) {
    const FastConvertor c;
    const auto tone = reference::toBytes16(reference::tone(5000));
    const std::vector<std::pair<double, std::size_t>> expected{
        {0.5, 9410}, {0.8, 6176}, {1.25, 4118}, {1.5, 3530}, {2.0, 2795}, {3.0, 2060}, {4.0, 1766}};
    for (const auto& [ratio, samples] : expected) {
        EXPECT_EQ(c.GetConverted(tone, ratio).size(), 2 * samples) << ratio;
    }
    const auto thousand = randomBytes(1000, 5);
    auto odd = thousand;
    odd.push_back(0x77);
    EXPECT_EQ(c.GetConverted(odd, 2.0), thousand);
    EXPECT_EQ(c.GetConverted(odd, 0.5), thousand);
    auto frame = reference::toBytes16(reference::tone(734));
    const auto frameResult = c.GetConverted(frame, 2.0);
    frame.push_back(0x01);
    EXPECT_EQ(c.GetConverted(frame, 2.0), frameResult);
    EXPECT_EQ(frameResult.size(), 1174u);
}

TEST(GetConverted, WorkingCopyBeyondTheLimitThrows) {
    const FastConvertor c;
    const auto second = randomBytes(44100, 2);
    const auto before = second;
    EXPECT_THROW(c.GetConverted(second, 0.00002), std::out_of_range);  // 44,100 x 50,001 bytes
    EXPECT_EQ(second, before);
    const std::vector<std::uint8_t> one{1};
    EXPECT_THROW(c.GetConverted(one, 1.0 / 2147483647.0), std::out_of_range);  // factor 2^31
    EXPECT_THROW(c.GetConverted(one, 1e-300), std::out_of_range);
    EXPECT_THROW(c.GetConverted(one, std::numeric_limits<double>::denorm_min()), std::out_of_range);
    try {
        c.GetConverted(second, 0.00002);
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("2147483647"), std::string::npos) << e.what();
    }
}

TEST(GetConverted, ResultsAreEvenAndBounded) {
    const FastConvertor c;
    std::mt19937 gen(9);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = gen() % 30000;
        const auto input = round % 2 ? randomBytes(n, gen()) : reference::toBytes16(reference::speechLike(n / 2, gen()));
        const double ratio = std::exp(std::uniform_real_distribution<double>(std::log(0.2), std::log(5.0))(gen));
        const auto before = input;
        const auto out = c.GetConverted(input, ratio);
        const double factor = std::ceil(1.0 / ratio) + 1.0;
        EXPECT_EQ(out.size() % 2, 0u);
        EXPECT_LE(static_cast<double>(out.size()), static_cast<double>(n) * factor);
        EXPECT_EQ(input, before);
        if (n >= 4 * 734) {
            // Long blocks come out about n / ratio long (within a frame and a period).
            const double expected = (1.0 / ratio) * (n / 2.0 - 734) + 734;
            EXPECT_NEAR(out.size() / 2.0, expected, 734 + 367) << ratio;
        }
    }
}

TEST(GetConverted, ThreadsGiveTheSameResults) {
    const FastConvertor shared;
    const auto input = reference::toBytes16(reference::speechLike(40000, 4));
    const std::vector<double> ratios{0.5, 0.8, 1.25, 2.0, 3.0, 0.3, 1.5, 0.9};
    std::vector<std::vector<std::uint8_t>> expected;
    for (const double r : ratios) expected.push_back(shared.GetConverted(input, r));
    std::vector<std::vector<std::uint8_t>> got(ratios.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ratios.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int repeat = 0; repeat < 3; ++repeat) got[t] = shared.GetConverted(input, ratios[t]);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(got, expected);
}

}  // namespace
