#pragma once
// The block driver with its failures told apart, for the entry: the public
// ChangeWaveSpeed folds them all into 0, but the entry must not pass a
// conversion that ran out of memory off as a refusal.

#include "pelora/engine.hpp"

namespace PeloraDotNet::native::detail {

enum class DriverOutcome { Completed, Refused, NoMemory };

// ChangeWaveSpeed's work; never throws. Only Completed changes the header and
// the block.
DriverOutcome changeWaveSpeed(const WAVEFORMATEX* pWaveFmt, WAVEHDR* pWaveHdr, double fRate) noexcept;

}  // namespace PeloraDotNet::native::detail
