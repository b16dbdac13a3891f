#pragma once
// Turns speech into an answer, the same way for single lines and whole announcements: the
// engine's audio as the cache stores it, then per answer the speed, the loudness and the
// encoding the client asked for, and the copy the memory cache keeps.
#include <memory>
#include <optional>

#include "audio/pcm_dsp.h"
#include "types/tts_types.h"

namespace kavro {

// Levelled answers keep their true peak this far under full scale.
inline constexpr double kTruePeakCeilingDbtp = -1.0;

struct TAnswerShape {
  float Speed = 1.0f;  // 1 keeps the timing as it is
  TTtsSpeedMode SpeedMode = smEngine;
  TAudioFormat Format = afWav;
  double Loudness = 0;  // a target in LUFS when below 0; otherwise the level stays
  // What the audio's loudness is thought to be (pieces already brought to the target): it
  // steers the levelling, which measures before it takes the result.
  std::optional<double> LoudnessGuess;
};

// The engine's audio as it is stored: at `outputRate` (0 keeps the engine's), its peak
// raised or lowered to 0.95 of full scale when `evenPeak`.
void PrepareForStorage(TPcmBuffer& pcm, int outputRate, bool evenPeak);
// Fills the answer's audio, format, rate, duration and measured loudness from `pcm` shaped
// as asked.
void ShapeAnswer(TTtsResult& result, const TPcmBuffer& pcm, const TAnswerShape& shape);
// What the memory cache keeps of an answer: asked again, it is a hit that took no synthesis.
std::shared_ptr<TTtsResult> KeptCopy(const TTtsResult& answer);

}  // namespace kavro
