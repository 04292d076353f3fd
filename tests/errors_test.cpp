// Every failure of the library's own carries a code beside its standard
// exception type, so that front ends map it by the code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "pelora/errors.hpp"
#include "pelora/fast_convertor.hpp"
#include "pelora/limits.hpp"
#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "pelora/speed_stream.hpp"

namespace {

using pelora::ErrorCode;

// One row: `call` must throw, `code` is what the exception must carry, and `what` labels the
// failure messages.
struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode code;
};

// Runs the rows in order through one catch of `std::exception`, then checks the code and the
// standard type of the same exception object.
TEST(Errors, EachFailureCarriesItsCode) {
    const std::vector<std::int16_t> second(22050, 1000);
    // The last row's lambda captures this by reference, so it has to outlive the loop below.
    const std::vector<std::uint8_t> bytes(44100, 1);
    const Case cases[] = {
        {"rate", [] { pelora::SpeedStream(100, 2, 1.5); }, ErrorCode::Refused},
        {"width", [] { pelora::SpeedStream(22050, 5, 1.5); }, ErrorCode::Refused},
        {"channels", [] { pelora::checkFormat(22050, 2, 9); }, ErrorCode::Refused},
        {"ratio", [] { pelora::SpeedStream(22050, 2, 0.0); }, ErrorCode::Refused},
        {"float", [] { const float nan[] = {NAN}; pelora::SpeedStream(22050, 2, 1.5).writeFloats(nan); },
         ErrorCode::Refused},
        {"preset", [] { pelora::pauseTrimPreset("loud"); }, ErrorCode::Refused},
        {"pause", [] { pelora::checkPauseTrim({0.0, 30}); }, ErrorCode::Refused},
        {"target", [] { pelora::checkLoudnessTarget(3.0); }, ErrorCode::Refused},
        {"gain", [] { std::int32_t s[1] = {0}; pelora::applyGain(s, NAN, 32768.0); }, ErrorCode::Refused},
        {"limiter", [] { pelora::PeakLimiter(22050, 1, 32768.0, 0.0, 1.0); }, ErrorCode::Refused},
        {"finished",
         [] {
             pelora::SpeedStream s(22050, 2, 1.5);
             s.finish();
             // Two bytes make one whole sample at width 2, so the finished state is the sole
             // reason to refuse the write.
             const std::uint8_t b[2] = {};
             s.writeBytes(b);
         },
         ErrorCode::Finished},
        {"stage late",
         [] {
             pelora::SpeedStream s(22050, 2, 1.5);
             const std::uint8_t b[2] = {};
             // This write is what makes the setter late; the sample is whole, so no partial sample
             // is involved.
             s.writeBytes(b);
             s.setPauseTrim(pelora::pauseTrimPreset("mild"));
         },
         ErrorCode::OutOfOrder},
        {"partial sample",
         [] {
             pelora::SpeedStream s(22050, 2, 1.5);
             // One byte is half of a sample at width 2, which leaves a sample begun when
             // `writeSamples` is called.
             const std::uint8_t b[1] = {};
             s.writeBytes(b);
             const std::int32_t v[1] = {};
             s.writeSamples(v);
         },
         ErrorCode::OutOfOrder},
        {"working copy", [&] { PeloraDotNet::FastConvertor().GetConverted(bytes, 0.00002); }, ErrorCode::OutOfRange},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Non-fatal, so the remaining rows still run after a call that throws nothing.
            ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const std::exception& e) {
            // The cast goes by the object's dynamic type, so it finds `pelora::Error` even if that
            // class is not itself derived from `std::exception`.
            const auto* error = dynamic_cast<const pelora::Error*>(&e);
            // Fatal on purpose: the next line dereferences the pointer.
            ASSERT_NE(error, nullptr) << c.what << ": " << e.what();
            EXPECT_EQ(error->code(), c.code) << c.what << ": " << e.what();
            // The standard type goes with the code.
            if (c.code == ErrorCode::Refused) {
                EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr) << c.what;
            }
            if (c.code == ErrorCode::OutOfRange) {
                EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr) << c.what;
            }
            // `std::invalid_argument` and `std::out_of_range` both derive from `std::logic_error`,
            // so this holds for them as well as for the finished and out-of-order rows.
            EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr) << c.what;
        }
    }
}

}  // namespace
