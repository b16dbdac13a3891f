#pragma once
// Name tables, wire names and the normalizers every entry point applies. The words shown
// for these values, in the UI language, are in i18n/value_texts.h.
#include <string>
#include <string_view>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

// Language codes: trimmed, lower-cased, region cut off, aliases mapped; "" means automatic.
std::string NormalizeLanguage(std::string_view text);
// The language's name in itself ("日本語" for ja); nullptr for a code without one.
const char* LanguageOwnName(std::string_view code);
const std::vector<std::string>& LanguageCodes();

std::string GenderName(TTtsGender gender);
TTtsGender ParseGender(std::string_view text);

std::string ComputeBackendName(TComputeBackend backend);
TComputeBackend ParseComputeBackend(std::string_view text);

std::string FallbackVoiceName(TFallbackVoice voice);
// "espeak-ng" (or "espeak"); anything else is the placeholder.
TFallbackVoice ParseFallbackVoice(std::string_view text);
std::string SpeedModeName(TTtsSpeedMode mode);
TTtsSpeedMode ParseSpeedMode(std::string_view text);

std::string ErrorCodeName(TTtsErrorCode code);
int ErrorHttpStatus(TTtsErrorCode code);

std::string NormalizeAirline(std::string_view text);
// A zone of the terminal's screens: 1 to 32 letters, digits, "-", "_" and ".", beginning with
// a letter or digit.
bool ValidZone(std::string_view zone);
// NaN, zero and negative factors give 1.0; the rest is limited to 0.5 .. 2.0.
float ClampSpeed(float factor);

// Output rates a request may ask for, besides 0 (the engine's own rate).
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 192000;
}  // namespace kavro
