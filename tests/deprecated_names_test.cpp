// The names of release 0.2 still compile and mean what the pelora:: names
// mean, for one release.
#include <gtest/gtest.h>

#include <type_traits>

#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "pelora/speed_stream.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// These checks run at compile time and demand the same type, not merely a convertible one, so
// objects can pass between code using either name.
static_assert(std::is_same_v<PeloraDotNet::SpeedStream, pelora::SpeedStream>);
// Being one type, an error thrown under the new name is caught by handlers that still use the old
// one.
static_assert(std::is_same_v<PeloraDotNet::StreamFinished, pelora::StreamFinished>);
static_assert(std::is_same_v<PeloraDotNet::PauseTrim, pelora::PauseTrim>);
static_assert(std::is_same_v<PeloraDotNet::Levelling, pelora::Levelling>);
static_assert(std::is_same_v<PeloraDotNet::LoudnessMeter, pelora::LoudnessMeter>);
static_assert(std::is_same_v<PeloraDotNet::PeakLimiter, pelora::PeakLimiter>);
static_assert(PeloraDotNet::kMaxChannels == pelora::kMaxChannels && PeloraDotNet::kFloatScale == pelora::kFloatScale);
// The call has to work in a constant expression under both names.
static_assert(PeloraDotNet::fullScaleOf(3) == pelora::fullScaleOf(3));

// Functions are called at run time, comparing results and the type of exception thrown.
TEST(DeprecatedNames, CallTheLibrary) {
    EXPECT_EQ(PeloraDotNet::pauseTrimPreset("strong").maxPause, pelora::pauseTrimPreset("strong").maxPause);
    EXPECT_THROW(PeloraDotNet::checkPauseTrim({0.0, 30}), std::invalid_argument);
    EXPECT_THROW(PeloraDotNet::checkLoudnessTarget(1.0), std::invalid_argument);
    EXPECT_EQ(PeloraDotNet::normalizingGainDb(-16.0, -20.0, -30.0), pelora::normalizingGainDb(-16.0, -20.0, -30.0));
    // Leaving out the fourth argument must still mean one channel.
    PeloraDotNet::SpeedStream stream(22050, 2, 2.0);
    EXPECT_EQ(stream.channels(), 1);
}

#pragma GCC diagnostic pop
