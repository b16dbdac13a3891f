#pragma once
// Loudness to a target: integrated loudness and true peak measured as broadcast practice
// does (ITU-R BS.1770 through libebur128), a gain to the target, and a look-ahead limiter
// that holds the true peak under a ceiling without pumping.
#include "types/tts_types.h"

namespace kavro {

struct TLoudness {
  double IntegratedLufs = 0;  // -inf for silence or audio too short to gate
  double TruePeakDbtp = 0;
};

TLoudness MeasureLoudness(const TPcmBuffer& pcm);
// Brings `pcm` to `targetLufs` with its true peak at or under `ceilingDbtp`; silence stays
// as it is. Returns the loudness measured afterwards.
TLoudness LevelLoudness(TPcmBuffer& pcm, double targetLufs, double ceilingDbtp);

}  // namespace kavro
