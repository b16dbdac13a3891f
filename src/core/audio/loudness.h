#pragma once
// Loudness to a target: integrated loudness and true peak measured as broadcast practice
// does (ITU-R BS.1770 through libebur128), a gain to the target, and a look-ahead limiter
// that holds the true peak under a ceiling without pumping.
#include <optional>

#include "types/tts_types.h"

namespace kavro {

struct TLoudness {
  double IntegratedLufs = 0;  // -inf for silence or audio too short to gate
  double TruePeakDbtp = 0;
};

TLoudness MeasureLoudness(const TPcmBuffer& pcm);
// The integrated loudness alone, a quarter of a full measurement's cost.
double IntegratedLoudness(const TPcmBuffer& pcm);
// The true peak (4x oversampled) wherever it may reach `floorDbtp`: exact when the true peak
// is above the floor; below it, at least the sample peak. Stretches too quiet to reach the
// floor between their samples are never interpolated, so quiet audio costs one scan.
double TruePeakDbtp(const TPcmBuffer& pcm, double floorDbtp);
// Brings `pcm` to `targetLufs` with its true peak at or under `ceilingDbtp`; silence stays
// as it is. `measuredLufs` spares the first measurement when the caller knows it. Returns
// the loudness afterwards (the true peak as `TruePeakDbtp` gives it, floored 6 dB under the
// ceiling).
// With `onlyGuessed`, `measuredLufs` is a guess that steers the first round, and the result
// is measured before it is taken.
TLoudness LevelLoudness(TPcmBuffer& pcm, double targetLufs, double ceilingDbtp,
                        std::optional<double> measuredLufs = std::nullopt, bool onlyGuessed = false);
// A plain gain to `targetLufs` from the loudness measured (or given), without limiting: for
// pieces that are levelled together afterwards. Silence stays as it is.
void GainToLoudness(TPcmBuffer& pcm, double targetLufs, std::optional<double> measuredLufs = std::nullopt);

}  // namespace kavro
