#pragma once
// Arguments as people bring them from other tools: a ratio written as a
// percentage, options of other programs' spelling, a sample rate typed where
// the ratio goes.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>
#include "media_terms.hpp"

namespace pelora::cli {

// Speech is rarely intelligible beyond 4 times as fast, nor useful slower
// than a quarter: outside this a ratio gets a note.
inline constexpr double kUsualRatioLow = 0.25;
inline constexpr double kUsualRatioHigh = 4.0;
// Beyond 16 (or below 1/16) a ratio is almost surely a mistake, a sample
// rate or a percentage typed without its sign: refused unless forced.
inline constexpr double kForcedRatioHigh = 16.0;

struct RatioArgument {
    double ratio = 0.0;
    std::string note;  // one line for stderr when the ratio is unusual, else empty
};

// "1.5" or "150%". Throws MediaError (usage) for text that is no ratio above
// 0, and for a ratio beyond kForcedRatioHigh or below its inverse unless
// `force`.
RatioArgument parseRatioArgument(const std::string& text, bool force);

// --rate's check on the text given: a whole number of samples per second;
// a speed (1.5) gets told that the speed is -r.
CLI::Validator sampleRateText();

// A count's check on the text given (--bitrate, -j): digits only, so that
// "abc" or "1.5" is named as no whole number, not as out of range or as
// text the parser could not convert.
CLI::Validator wholeNumberText(const std::string& unit);
// The same for a number that may have a fraction (--loudness, --max-pause).
CLI::Validator numberText(const std::string& unit);

// For a --rate too low to be a sample rate but a plausible speed ratio: the
// hint that the speed is -r; else "".
std::string rateMeantAsRatio(int rate);

// Makes every named option of `app` that takes a value refuse an empty one
// (`--loudness ""`), which would otherwise read as the option not given.
// Call once all options are added.
void refuseEmptyValues(CLI::App& app);

// The usage error for arguments no option took: "unknown option '-t'",
// with the option meant where another tool's spelling is recognised.
std::string describeUnexpected(const std::vector<std::string>& extras);

}  // namespace pelora::cli
