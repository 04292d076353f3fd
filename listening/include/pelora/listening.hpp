#pragma once
// Listening aids that SpeedStream can apply around the speed change: shorter
// pauses (before it) and even loudness (after it). Both are off unless asked
// for; with both off a stream's output is exactly what it is without them.
//
//   auto pauses = pelora::pauseTrimPreset("medium");   // or {0.4, 35}
//   stream.setPauseTrim(pauses);
//   stream.setLevelling(pelora::Levelling{-16.0});
//
// Shorter pauses: maxPause is the longest pause a listener hears, in the
// output's seconds, whatever the ratio: the stream shortens the input's pauses
// to inputPauseSeconds(maxPause, ratio) before the speed change, which plays
// that in maxPause (a change of ratio applies from the next pause on). A
// pause longer than that is shortened by removing its middle: it keeps 2/5 of maxPause from its start
// (at least kPauseKeepAfterSound: word endings, the decay of the last sound)
// and the rest before its end (at least kPauseKeepBeforeSound: a breath or
// the soft onset of the next word, which runs longer), and the join is a
// kPauseFade crossfade. Whether a 10 ms
// block is pause is judged against the recording's own levels: it must lie in
// the lowest `threshold` percent of the range between its noise floor (the
// quietest block of the last 5 s) and its speech level (a follower of the
// loud blocks). Recordings whose speech stands less than 15 dB above the
// floor are left alone. All channels get one decision, and the result does
// not depend on how the input is cut into writes.
//
// Even loudness in a stream: a slow gain toward `target` LUFS, steered by the
// short-term (3 s) loudness of the output as measured by libebur128. It moves
// toward the needed gain with a time constant of kLevellingAttack seconds
// when lowering and kLevellingRelease seconds when raising, never by more than
// kMaxLevellingGainDb either way, holds still in pauses, and is held back
// 10 ms ahead of every peak so that no sample passes kLevellingCeilingDb
// below full scale. (For a whole file, one gain: see pelora/loudness.hpp.)

#include <string_view>

#include "pelora/export.hpp"

namespace pelora {

struct PauseTrim {
    double maxPause = 0.6;  // seconds; at least kMinMaxPause
    int threshold = 30;     // percent, 1 to 60
};

// What a shortened pause keeps: its start and its end, joined by a fade.
inline constexpr double kPauseKeepAfterSound = 0.15;
inline constexpr double kPauseKeepBeforeSound = 0.08;
inline constexpr double kPauseFade = 0.02;
inline constexpr double kMinMaxPause = kPauseKeepAfterSound + kPauseKeepBeforeSound + kPauseFade;
// Longer limits would only hold more audio back; no pause is that long.
inline constexpr double kMaxMaxPause = 600.0;

// The input seconds a pause is shortened to so that it is heard for
// `heardSeconds` at `ratio`: heardSeconds * ratio, held to kMinMaxPause (what
// a shortened pause keeps of its edges, so that slowed down below 1 a pause
// may be heard for up to kMinMaxPause / ratio) and kMaxMaxPause.
PELORA_API double inputPauseSeconds(double heardSeconds, double ratio);

// "mild" (0.8 s, 25 %), "medium" (0.6 s, 30 %), "strong" (0.45 s, 35 %),
// the longest pauses as heard.
// Throws std::invalid_argument naming the choices for any other name.
PELORA_API PauseTrim pauseTrimPreset(std::string_view name);

// Throws std::invalid_argument (saying why) unless maxPause and threshold are
// within the limits above.
PELORA_API void checkPauseTrim(const PauseTrim& trim);

struct Levelling {
    double target = -16.0;  // LUFS, -70 to 0
};

inline constexpr double kLevellingAttack = 1.0;
inline constexpr double kLevellingRelease = 5.0;
inline constexpr double kMaxLevellingGainDb = 20.0;
inline constexpr double kLevellingCeilingDb = -1.0;

// Throws std::invalid_argument unless the target is a number from -70 to 0.
PELORA_API void checkLoudnessTarget(double lufs);

}  // namespace pelora

// The names of release 0.2.
namespace PeloraDotNet {
using PauseTrim [[deprecated("use pelora::PauseTrim")]] = pelora::PauseTrim;
using Levelling [[deprecated("use pelora::Levelling")]] = pelora::Levelling;
[[deprecated("use pelora::kPauseKeepAfterSound")]] inline constexpr double kPauseKeepAfterSound = pelora::kPauseKeepAfterSound;
[[deprecated("use pelora::kPauseKeepBeforeSound")]] inline constexpr double kPauseKeepBeforeSound = pelora::kPauseKeepBeforeSound;
[[deprecated("use pelora::kPauseFade")]] inline constexpr double kPauseFade = pelora::kPauseFade;
[[deprecated("use pelora::kMinMaxPause")]] inline constexpr double kMinMaxPause = pelora::kMinMaxPause;
[[deprecated("use pelora::kMaxMaxPause")]] inline constexpr double kMaxMaxPause = pelora::kMaxMaxPause;
[[deprecated("use pelora::kLevellingAttack")]] inline constexpr double kLevellingAttack = pelora::kLevellingAttack;
[[deprecated("use pelora::kLevellingRelease")]] inline constexpr double kLevellingRelease = pelora::kLevellingRelease;
[[deprecated("use pelora::kMaxLevellingGainDb")]] inline constexpr double kMaxLevellingGainDb = pelora::kMaxLevellingGainDb;
[[deprecated("use pelora::kLevellingCeilingDb")]] inline constexpr double kLevellingCeilingDb = pelora::kLevellingCeilingDb;
[[deprecated("use pelora::pauseTrimPreset")]] inline pelora::PauseTrim pauseTrimPreset(std::string_view name) {
    return pelora::pauseTrimPreset(name);
}
[[deprecated("use pelora::checkPauseTrim")]] inline void checkPauseTrim(const pelora::PauseTrim& trim) {
    pelora::checkPauseTrim(trim);
}
[[deprecated("use pelora::checkLoudnessTarget")]] inline void checkLoudnessTarget(double lufs) {
    pelora::checkLoudnessTarget(lufs);
}
}  // namespace PeloraDotNet
