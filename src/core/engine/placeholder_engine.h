#pragma once
// Speech-like test signal that needs no model: lets the whole pipeline run before an
// inference engine is installed.
#include <vector>

#include "engine/engine.h"

namespace kavro {

enum TSegmentKind : std::uint8_t { skVoiced, skFricative, skPause };

struct TSegment {
  TSegmentKind Kind = skPause;
  int DurationMs = 0;
  int Vowel = 0;         // row of the vowel formant table
  float Stress = 1.0f;   // loudness factor 0.75 .. 1.0
};

// Sound units of a text: letters and digits sound, pause marks and blanks are silent,
// bracketed text (a style prefix) is skipped; a closing pause is always appended.
std::vector<TSegment> SegmentText(std::string_view text);

class TPlaceholderEngine : public TCustomTtsEngine {
 public:
  using TCustomTtsEngine::TCustomTtsEngine;

  static constexpr int kSampleRate = 44100;

  std::string Name() const override { return "placeholder"; }
  bool Ready() const override { return true; }
  bool SupportsNativeSpeed() const override { return false; }
  TEngineHealth CheckHealth() override;
  TPcmBuffer Synthesize(const TS2Params& params, const TVoiceHint& hint) override;
};

}  // namespace kavro
