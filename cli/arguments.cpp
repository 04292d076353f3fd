/*
 * Turns command-line text into checked values and, where the text looks like a slip, into a
 * message naming what was probably meant. parseRatioArgument stands alone: it returns the ratio
 * with a possible note, or throws a usage error. The validators plug into CLI11, where an empty
 * returned string means accepted; those for numbers let an empty value through, so that the check
 * refuseEmptyValues attaches is the one to report it.
 */
#include "arguments.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/errors.hpp"
#include "pelora/limits.hpp"

namespace pelora::cli {
namespace {

// Six significant digits without trailing zeros, so 1.50 reads 1.5 in a message.
std::string shortest(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

RatioArgument parseRatioArgument(const std::string& text, bool force) {
    std::string number = text;
    const bool percent = !number.empty() && number.back() == '%';
    // The sign goes before parsing, because strtod must consume all that remains; a lone "%"
    // leaves nothing and is refused.
    if (percent) number.pop_back();
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    const bool whole = !number.empty() && end != begin && *end == '\0';
    if (percent) value /= 100.0;
    // strtod also reads "inf" and "nan" and gives infinity on overflow, so the finite test is
    // needed besides the sign test.
    if (!whole || !std::isfinite(value) || !(value > 0.0)) {
        throw MediaError("--ratio must be a finite number above 0 (2 plays twice as fast, 0.5 half as fast, "
                       "150% is 1.5), got '" + text + "'",
                       kExitUsage);
    }
    RatioArgument r{value, {}};
    // A guess at what was meant: a percentage without its sign.
    const std::string meant =
        value > kUsualRatioHigh && value / 100.0 >= kUsualRatioLow && value / 100.0 <= kUsualRatioHigh
            ? " (did you mean " + shortest(value) + "%, that is " + shortest(value / 100.0) + "?)"
            : "";
    // Exactly 16 and 1/16 pass and get a note below. 150 is refused with the hint "150%, that is
    // 1.5"; 30000 gets no hint, since 300 is still above the usual range, nor does 20, since 0.2
    // is under it.
    if (!force && (value > kForcedRatioHigh || value < 1.0 / kForcedRatioHigh)) {
        // Only values above 16 or below 1/16 arrive here, so 1.0 tells them apart; 0.05 is
        // described as 20 times as long.
        const std::string what = value > 1.0 ? "plays " + shortest(value) + " times as fast"
                                             : "makes the audio " + shortest(1.0 / value) + " times as long";
        throw MediaError("ratio " + text + " " + what + meant + "; a sample rate is set with --rate HZ; give --force "
                       "to convert at this ratio anyway",
                       kExitUsage);
    }
    // Forced ratios come through here too, so --force still leaves a note.
    if (value > kUsualRatioHigh) {
        r.note = "ratio " + text + ": speech is rarely intelligible beyond " + shortest(kUsualRatioHigh) + "x" + meant;
    } else if (value < kUsualRatioLow) {
        r.note = "ratio " + text + ": speech slower than " + shortest(kUsualRatioLow) + "x rarely helps a listener";
    }
    return r;
}

namespace {
const std::string kRateIsNotSpeed =
    "--rate is the output's sample rate (HZ, such as 44100); the speed is -r (-r 1.5 plays one and a half times as "
    "fast)";

// True for empty text as well, which the validators rely on.
bool allDigits(const std::string& value) { return value.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

CLI::Validator sampleRateText() {
    return CLI::Validator(
        [](std::string& value) {
            // An empty value is refuseEmptyValues' to name.
            if (!allDigits(value)) return "'" + value + "' is no whole number: " + kRateIsNotSpeed;
            // Digits beyond any sample rate are refused here, in the rate's
            // words, rather than as a number too large to hold.
            errno = 0;
            const unsigned long long hz = std::strtoull(value.c_str(), nullptr, 10);
            // ERANGE marks digits too many for the type; the text itself is passed on, so the
            // message need not depend on the clamped number.
            if (errno == ERANGE || hz > pelora::kMaxSampleRate) {
                try {
                    pelora::detail::refuseSampleRate(value);
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
            }
            return std::string();
        },
        "", "sample rate");
}

CLI::Validator numberText(const std::string& unit) {
    return CLI::Validator(
        [unit](std::string& value) {
            if (value.empty()) return std::string();  // refuseEmptyValues' to name
            char* end = nullptr;
            std::strtod(value.c_str(), &end);
            const bool number = end != value.c_str() && *end == '\0';
            return number ? std::string() : "'" + value + "' is no number of " + unit;
        },
        "", "number");
}

CLI::Validator wholeNumberText(const std::string& unit) {
    return CLI::Validator(
        [unit](std::string& value) {
            return allDigits(value) ? std::string() : "'" + value + "' is no whole number of " + unit;
        },
        "", "whole number");
}

// A rate of 2 gets the hint, while 8000 or 0 gives an empty string that can be appended as it is.
std::string rateMeantAsRatio(int rate) {
    return rate > 0 && rate <= kForcedRatioHigh ? "; " + kRateIsNotSpeed : "";
}

void refuseEmptyValues(CLI::App& app) {
    const CLI::Validator nonEmpty(
        [](std::string& value) {
            return value.empty() ? std::string("is empty; give a value, or leave the option out")
                                 : std::string();
        },
        "", "non-empty");
    for (CLI::Option* option : app.get_options()) {
        // Flags take no value, so their maximum type size is 0 and they are passed over, as are
        // positionals.
        if (!option->get_positional() && option->get_type_size_max() > 0) option->check(nonEmpty);
    }
}

std::string describeUnexpected(const std::vector<std::string>& extras) {
    for (const std::string& arg : extras) {
        // Plain words and a lone "-" are skipped, so an unknown option is named even when a stray
        // word precedes it.
        if (arg.size() < 2 || arg[0] != '-') continue;
        // "--speed=2" is looked up as "--speed"; without "=" the whole argument is the name.
        const std::string name = arg.substr(0, arg.find('='));
        std::string hint;
        if (name == "-t" || name == "-s" || name == "--speed" || name == "--atempo" || name == "-T") {
            hint = "; the speed ratio is -r, --ratio or --tempo";
        } else if (name == "--sample-rate" || name == "--samplerate" || name == "-ar") {
            hint = "; the output's sample rate is --rate HZ";
        } else if (name == "-f") {
            hint = "; the output format is --format NAME";
        }
        return "unknown option '" + name + "'" + hint;
    }
    std::string list;
    for (const std::string& arg : extras) list += (list.empty() ? "'" : ", '") + arg + "'";
    return "unexpected argument" + std::string(extras.size() > 1 ? "s " : " ") + list;
}

}  // namespace pelora::cli
