#pragma once
// Name tables, wire names, display labels and the normalizers every entry point applies.
#include <string>
#include <string_view>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

// Language codes: trimmed, lower-cased, region cut off, aliases mapped; "" means automatic.
std::string NormalizeLanguage(std::string_view text);
std::string LanguageNativeName(std::string_view text);
std::string LanguageLabel(std::string_view text);
const std::vector<std::string>& LanguageCodes();

std::string GenderName(TTtsGender gender);
TTtsGender ParseGender(std::string_view text);
std::string GenderLabel(TTtsGender gender);

std::string ComputeBackendName(TComputeBackend backend);
TComputeBackend ParseComputeBackend(std::string_view text);
std::string ComputeBackendLabel(TComputeBackend backend);

std::string FallbackVoiceName(TFallbackVoice voice);
// "espeak-ng" (or "espeak"); anything else is the placeholder.
TFallbackVoice ParseFallbackVoice(std::string_view text);
std::string SpeedModeName(TTtsSpeedMode mode);
TTtsSpeedMode ParseSpeedMode(std::string_view text);
std::string SpeedModeLabel(TTtsSpeedMode mode);

std::string ErrorCodeName(TTtsErrorCode code);
int ErrorHttpStatus(TTtsErrorCode code);

std::string NormalizeAirline(std::string_view text);
// NaN, zero and negative factors give 1.0; the rest is limited to 0.5 .. 2.0.
float ClampSpeed(float factor);

// Output rates a request may ask for, besides 0 (the engine's own rate).
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 192000;
// Raises ETtsError (400) unless `rate` is 0 or one of the rates above.
void CheckSampleRate(int rate);
// Raises ETtsError (400) for an airline code that cannot stand in a binding key: one with a
// ":" (the key's separator), white space or control characters.
void CheckAirlineCode(std::string_view airline);

}  // namespace kavro
