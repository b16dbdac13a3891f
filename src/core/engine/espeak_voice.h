#pragma once
// Speech from libespeak-ng inside the process: robotic but intelligible, in many languages.
// The library keeps global state, so every call runs on one thread of its own.
#include <string>

#include "engine/engine.h"

namespace kavro {

// The espeak-ng voice for the script of the text (Han, kana, Hangul, Cyrillic), else for the
// language ("auto" or a CJK language with Latin text: English), with a female or male variant.
std::string EspeakVoiceName(const std::string& text, const std::string& language, TTtsGender gender);
// Raises ETtsError when espeak-ng cannot start or speak.
TPcmBuffer EspeakSpeak(const std::string& text, const std::string& language, TTtsGender gender);

// The fallback voice as an engine: what speaks while no model is installed or the engine has
// failed, when the settings choose it over the placeholder tone.
class TEspeakEngine : public TCustomTtsEngine {
 public:
  static constexpr const char* kName = "espeak-ng";
  std::string Name() const override { return kName; }
  bool Ready() const override { return true; }
  bool SupportsNativeSpeed() const override { return false; }
  bool SupportsInstantClone() const override { return false; }
  TEngineHealth CheckHealth() override;
  TPcmBuffer Synthesize(const TS2Params& params, const TVoiceHint& hint) override;
};

}  // namespace kavro
