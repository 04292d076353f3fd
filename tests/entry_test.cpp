/*
 * Tests the block call GetConverted, and finally the C function pelora_convert, from the caller's
 * side. Ratios that change nothing must return the input, sizes beyond the limit must throw, and
 * running out of memory must be reported as an error. Fixed seeds make the random blocks
 * repeatable, and blockRoom serves as the upper bound for their output. The memory test lowers a
 * process-wide limit, so it does its work in child processes that report through their exit codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "pelora/engine.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/pelora.h"
#include "reference.hpp"
#include "support.hpp"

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
    const auto input = support::encode(reference::speechLike(4000, 1));
    const FastConvertor c;
    // Two kinds of ratio meet here. For 1.0, -2.0 and the infinities blockRoom gives a size but
    // the driver refuses the rate; for 0, NaN, -1.0 and -0.5 blockRoom gives none. Callers see the
    // same result for both.
    for (const double ratio : {1.0, -2.0, -1e300, kInf, -kInf, 0.0, -0.0, std::nan(""), -1.0, -0.5,
                               -1e-300, std::numeric_limits<double>::denorm_min() * -1}) {
        EXPECT_EQ(c.GetConverted(input, ratio), input) << ratio;
    }
    EXPECT_TRUE(c.GetConverted({}, 2.0).empty());
}

TEST(GetConverted, OddBlocks) {
    const FastConvertor c;
    // 500 samples are too few for one frame, so only the odd last byte disappears.
    const auto thousand = randomBytes(1000, 5);
    auto odd = thousand;
    odd.push_back(0x77);
    EXPECT_EQ(c.GetConverted(odd, 2.0), thousand);
    EXPECT_EQ(c.GetConverted(odd, 0.5), thousand);
    auto frame = support::encode(reference::tone(734));
    const auto frameResult = c.GetConverted(frame, 2.0);
    frame.push_back(0x01);
    EXPECT_EQ(c.GetConverted(frame, 2.0), frameResult);
    // 587 samples of 2 bytes: one 147-sample period fewer than the 734 that went in.
    EXPECT_EQ(frameResult.size(), 1174u);
}

TEST(GetConverted, WorkingCopyBeyondTheLimitThrows) {
    const FastConvertor c;
    const auto second = randomBytes(44100, 2);
    const auto before = second;
    EXPECT_THROW(c.GetConverted(second, 0.00002), std::out_of_range);  // 44,100 x 50,001 bytes
    EXPECT_EQ(second, before);
    const std::vector<std::uint8_t> one{1};
    // The factor is 2,147,483,647 + 1, so even one byte needs a copy one byte over the limit.
    EXPECT_THROW(c.GetConverted(one, 1.0 / 2147483647.0), std::out_of_range);  // factor 2^31
    EXPECT_THROW(c.GetConverted(one, 1e-300), std::out_of_range);
    // The reciprocal of the smallest positive double is infinite, yet this counts as too large,
    // not as a ratio that changes nothing.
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
        const auto input = round % 2 ? randomBytes(n, gen()) : support::encode(reference::speechLike(n / 2, gen()));
        // Drawing the logarithm evenly makes slowing down and speeding up equally likely; an even
        // draw from 0.2 to 5 would mostly speed up.
        const double ratio = std::exp(std::uniform_real_distribution<double>(std::log(0.2), std::log(5.0))(gen));
        const auto before = input;
        const auto out = c.GetConverted(input, ratio);
        EXPECT_EQ(out.size() % 2, 0u);
        // With ratios from 0.2 to 5 blockRoom has a value, so it can be dereferenced directly.
        EXPECT_LE(out.size(), *PeloraDotNet::native::blockRoom(ratio, n));
        EXPECT_EQ(input, before);
        if (n >= 4 * 734) {
            // Long blocks come out about n / ratio long (within a frame and a period).
            const double expected = (1.0 / ratio) * (n / 2.0 - 734) + 734;
            // For 10,000 bytes at ratio 2 this expects 0.5 x 4,266 + 734 = 2,867 samples, give or
            // take 1,101.
            EXPECT_NEAR(out.size() / 2.0, expected, 734 + 367) << ratio;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The check is nested because a compiler without
// it could not parse the call.
#define PELORA_SANITIZED 1
#endif
#endif

TEST(GetConverted, RunningOutOfMemoryIsAnErrorNotTheInputBack) {
#ifdef PELORA_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
    // Virtual memory this process maps now, in bytes.
    const auto mappedBytes = [] {
        // The first number in statm is the size of the address space in pages.
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        unsigned long long pages = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    };
    // 50 MB at ratio 0.5: the working copy (150 MB) fits under the cap, the
    // driver's output area of the same size does not.
    std::vector<std::uint8_t> input(50u << 20);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    enum : int { kThrew = 0, kReturned = 1, kOther = 2 };
    const auto capped = [&](const auto& call) {
        rlimit cap{};
        // The cap leaves about 250 MB to grow: the first 150 MB fit, and the 100 MB left cannot
        // hold a second 150.
        cap.rlim_cur = cap.rlim_max = mappedBytes() + 3 * input.size() + (100u << 20);
        // The limit applies only to the child that EXPECT_EXIT starts, so later tests keep their
        // memory.
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(kOther);
        std::_Exit(call());
    };
    EXPECT_EXIT(capped([&] {
                    try {
                        const auto out = FastConvertor().GetConverted(input, 0.5);
                        // Getting the input back would hide the failure, so it has its own exit
                        // code.
                        return out == input ? kReturned : kOther;
                    } catch (const std::bad_alloc&) {
                        return kThrew;
                    }
                }),
                ::testing::ExitedWithCode(kThrew), "");
    EXPECT_EXIT(capped([&] {
                    std::uint8_t* out = nullptr;
                    std::size_t length = 0;
                    // The C function must report the same shortage as a status.
                    const pelora_status status = pelora_convert(input.data(), input.size(), 0.5, &out, &length);
                    return status == PELORA_NO_MEMORY ? kThrew : status == PELORA_OK ? kReturned : kOther;
                }),
                ::testing::ExitedWithCode(kThrew), "");
#endif
}

}  // namespace
