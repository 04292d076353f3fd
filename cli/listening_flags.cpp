/*
 * Registers the pause and loudness flags on a CLI11 app, which stores the parsed values in the
 * caller's ListeningOptions. CLI11 keeps references to those fields, so the options object must
 * outlive the parse.
 */
#include "listening_flags.hpp"

#include "arguments.hpp"

#include <cstdio>
#include <string>

namespace pelora::cli {

void addListeningOptions(CLI::App& app, ListeningOptions& o) {
    char presets[160];
    // The limits come from the presets themselves, so the help text follows when a preset changes.
    std::snprintf(presets, sizeof presets, "mild (to %g s heard), medium (%g s) or strong (%g s)",
                  pelora::pauseTrimPreset("mild").maxPause, pelora::pauseTrimPreset("medium").maxPause,
                  pelora::pauseTrimPreset("strong").maxPause);
    app.add_option("--trim-silence", o.trimSilence,
                   std::string("shorten long pauses: ") + presets + "; quiet sounds at word edges are kept")
        ->type_name("LEVEL");
    // CLI11 runs the check on the argument's text before converting it, so a refused value never
    // reaches maxPause.
    app.add_option("--max-pause", o.maxPause,
                   "shorten pauses heard longer than SECONDS, at the output's speed, to SECONDS (with --trim-silence's "
                   "threshold, medium if none)")
        ->type_name("SECONDS")
        ->check(numberText("seconds"));
    // Nothing here keeps --loudness and --auto-gain apart; the parse accepts both together.
    app.add_option("--loudness", o.loudness,
                   "one gain for the whole output to this integrated loudness (EBU R128), peaks limited under -1 dBTP")
        ->type_name("LUFS")
        ->check(numberText("LUFS"));
    app.add_option("--auto-gain", o.autoGain,
                   "a slow automatic gain toward this loudness, as a live stream gets it")
        ->type_name("LUFS")
        ->check(numberText("LUFS"));
}

}  // namespace pelora::cli
