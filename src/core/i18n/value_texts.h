#pragma once
// The words for plain values (languages, genders, back ends, speed modes, engine options)
// in the UI language, and the refusals of values no request may carry.
#include <string>
#include <string_view>

#include "types/names.h"
#include "types/tts_types.h"

namespace kavro {

std::string LanguageNativeName(std::string_view text);
std::string LanguageLabel(std::string_view text);
std::string GenderLabel(TTtsGender gender);
// A binding key as people read it: "CCA · English (en) · Female" for "CCA:en:female", the
// language and gender alone for a default's key; other text as it is.
std::string BindingKeyLabel(const std::string& key);
std::string ComputeBackendLabel(TComputeBackend backend);
std::string SpeedModeLabel(TTtsSpeedMode mode);
// One line for the health report.
std::string EngineOptionsLabel(const TEngineOptions& options);

// Raises ETtsError (400) unless `rate` is 0 or between kMinSampleRate and kMaxSampleRate.
void CheckSampleRate(int rate);
// Raises ETtsError (400) for an airline code that cannot stand in a binding key: one with a
// ":" (the key's separator), white space or control characters.
void CheckAirlineCode(std::string_view airline);

}  // namespace kavro
