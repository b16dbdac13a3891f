/*
 * Converts between the text that requests and settings carry and the program's own values:
 * language codes, genders, compute backends, fallback voices, speed modes, error codes, airlines,
 * speeds and zones. The parsers trim and lower-case first and give a default for unknown words
 * instead of raising, so a caller that must reject bad input has to check it itself. Each Parse
 * function accepts what its Name counterpart writes, so a value survives being stored and read
 * back. Apart from constant tables there is no state.
 */
#include "types/names.h"

#include <array>
#include <cmath>
#include <utility>

#include "types/text.h"

namespace kavro {
namespace {

// A code and the language's name for itself, which NormalizeLanguage also accepts as input.
struct TLanguageRow {
  const char* Code;
  const char* OwnName;
};

// The size must match the rows. A surplus row fails to compile, but a missing one leaves null
// pointers that the loops below would read as strings. LanguageCodes returns the codes in this
// order.
constexpr std::array<TLanguageRow, 28> kLanguages{{
    {"zh", "中文"},      {"ja", "日本語"},     {"en", "English"},   {"ko", "한국어"},
    {"es", "Español"},   {"pt", "Português"},  {"fr", "Français"},  {"de", "Deutsch"},
    {"ru", "Русский"},   {"ar", "العربية"},    {"it", "Italiano"},  {"nl", "Nederlands"},
    {"pl", "Polski"},    {"tr", "Türkçe"},     {"vi", "Tiếng Việt"}, {"th", "ไทย"},
    {"id", "Indonesia"}, {"hi", "हिन्दी"},      {"sv", "Svenska"},   {"da", "Dansk"},
    {"no", "Norsk"},     {"fi", "Suomi"},      {"cs", "Čeština"},   {"el", "Ελληνικά"},
    {"he", "עברית"},     {"uk", "Українська"}, {"ro", "Română"},    {"hu", "Magyar"},
}};

std::string TrimLower(std::string_view text) { return LowerAscii(Trim(text)); }

// Other names clients send for our languages: ISO 639-2 (both forms) and 639-3 codes, and
// the English names.
constexpr std::pair<const char*, const char*> kLanguageAliases[] = {
    {"chi", "zh"}, {"zho", "zh"}, {"cmn", "zh"}, {"chinese", "zh"}, {"mandarin", "zh"},
    {"jpn", "ja"}, {"japanese", "ja"},
    {"eng", "en"}, {"english", "en"},
    {"kor", "ko"}, {"korean", "ko"},
    {"spa", "es"}, {"spanish", "es"},
    {"por", "pt"}, {"portuguese", "pt"},
    {"fre", "fr"}, {"fra", "fr"}, {"french", "fr"},
    {"ger", "de"}, {"deu", "de"}, {"german", "de"},
    {"rus", "ru"}, {"russian", "ru"},
    {"ara", "ar"}, {"arabic", "ar"},
    {"ita", "it"}, {"italian", "it"},
    {"dut", "nl"}, {"nld", "nl"}, {"dutch", "nl"},
    {"pol", "pl"}, {"polish", "pl"},
    {"tur", "tr"}, {"turkish", "tr"},
    {"vie", "vi"}, {"vietnamese", "vi"},
    {"tha", "th"}, {"thai", "th"},
    {"ind", "id"}, {"indonesian", "id"},
    {"hin", "hi"}, {"hindi", "hi"},
    {"swe", "sv"}, {"swedish", "sv"},
    {"dan", "da"}, {"danish", "da"},
    {"nor", "no"}, {"nob", "no"}, {"nno", "no"}, {"nb", "no"}, {"nn", "no"}, {"norwegian", "no"},
    {"fin", "fi"}, {"finnish", "fi"},
    {"cze", "cs"}, {"ces", "cs"}, {"czech", "cs"},
    {"gre", "el"}, {"ell", "el"}, {"greek", "el"},
    {"heb", "he"}, {"iw", "he"}, {"hebrew", "he"},
    {"ukr", "uk"}, {"ukrainian", "uk"},
    {"rum", "ro"}, {"ron", "ro"}, {"romanian", "ro"},
    {"hun", "hu"}, {"hungarian", "hu"},
    {"in", "id"},
};

}  // namespace

// Tries the cheap cases first: cut the region, map special words, then aliases, then own names.
// "pt-BR" and "pt_BR" give "pt", "ENG" gives "en" through the aliases, and "日本語" gives "ja". Empty
// input falls through to the end and gives "".
std::string NormalizeLanguage(std::string_view text) {
  std::string code = TrimLower(text);
  if (auto dash = code.find('-'); dash != std::string::npos)
    code.resize(dash);
  else if (auto underscore = code.find('_'); underscore != std::string::npos)
    code.resize(underscore);
  // Must come before the letter test at the end, which would let "auto" pass as if it were a
  // language code.
  if (code == "auto") return "";
  // These are country codes sent in place of language codes. Unmapped, they would be returned
  // unchanged, being plain letters.
  if (code == "cn") return "zh";
  if (code == "jp") return "ja";
  if (code == "kr") return "ko";
  for (const auto& [alias, language] : kLanguageAliases)
    if (code == alias) return language;
  for (const auto& row : kLanguages)
    if (TrimLower(text) == LowerAscii(row.OwnName)) return row.Code;
  // Letters alone are enough: an unlisted code such as "xx" is returned as it is, so a non-empty
  // result does not prove that the language is in the table. Digits and non-ASCII bytes give "".
  for (char c : code)
    if (c < 'a' || c > 'z') return "";
  return code;
}

// Matches exactly, so the code should already be normalized: "JA" gives nullptr. The pointer
// refers to a literal and needs no freeing.
const char* LanguageOwnName(std::string_view code) {
  for (const auto& row : kLanguages)
    if (code == row.Code) return row.OwnName;
  return nullptr;
}

// Filled once on the first call, which C++ makes safe across threads; the reference stays valid
// until the program ends.
const std::vector<std::string>& LanguageCodes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& row : kLanguages) out.emplace_back(row.Code);
    return out;
  }();
  return codes;
}

std::string GenderName(TTtsGender gender) {
  switch (gender) {
    case tgFemale: return "female";
    case tgMale: return "male";
    // tgAuto is written as "default", a word ParseGender does not list but turns back into tgAuto
    // through its fallback.
    default: return "default";
  }
}

// A misspelt gender is not reported; it simply becomes automatic.
TTtsGender ParseGender(std::string_view text) {
  const std::string t = TrimLower(text);
  if (t == "female" || t == "f" || t == "女") return tgFemale;
  if (t == "male" || t == "m" || t == "男") return tgMale;
  return tgAuto;
}

std::string ComputeBackendName(TComputeBackend backend) {
  switch (backend) {
    case cbCpu: return "cpu";
    case cbCuda: return "cuda";
    case cbVulkan: return "vulkan";
    default: return "auto";
  }
}

// Unknown words, "auto" among them, leave the choice of backend automatic.
TComputeBackend ParseComputeBackend(std::string_view text) {
  const std::string t = TrimLower(text);
  if (t == "cpu") return cbCpu;
  if (t == "cuda") return cbCuda;
  if (t == "vulkan") return cbVulkan;
  return cbAuto;
}

// Two values only, so whatever is not fvEspeak is written as the placeholder.
std::string FallbackVoiceName(TFallbackVoice voice) { return voice == fvEspeak ? "espeak-ng" : "placeholder"; }

TFallbackVoice ParseFallbackVoice(std::string_view text) {
  const std::string t = TrimLower(text);
  return t == "espeak-ng" || t == "espeak" ? fvEspeak : fvPlaceholder;
}

std::string SpeedModeName(TTtsSpeedMode mode) {
  switch (mode) {
    case smLocalStretch: return "stretch";
    case smLocalResample: return "resample";
    default: return "engine";
  }
}

// "engine" needs no test of its own, since it is what remains.
TTtsSpeedMode ParseSpeedMode(std::string_view text) {
  const std::string t = TrimLower(text);
  if (t == "stretch") return smLocalStretch;
  if (t == "resample") return smLocalResample;
  return smEngine;
}

// There is no default case, so a compiler can warn when a new error code lacks a name. The return
// after the switch catches values outside the enumeration.
std::string ErrorCodeName(TTtsErrorCode code) {
  switch (code) {
    case ecNone: return "ok";
    case ecEmptyText: return "empty_text";
    case ecTextTooLong: return "text_too_long";
    case ecBadVoice: return "bad_voice";
    case ecBadSpeed: return "bad_speed";
    case ecBadAudio: return "bad_audio";
    case ecEngineNotConnected: return "engine_not_connected";
    case ecEngineFailed: return "engine_failed";
    case ecQueueFull: return "queue_full";
    case ecTimeout: return "timeout";
    case ecCloneFailed: return "clone_failed";
    case ecNotFound: return "not_found";
    case ecBadRequest: return "bad_request";
    case ecStorageFailed: return "storage_failed";
    case ecLibraryUnavailable: return "library_unavailable";
  }
  return "unknown";
}

// Groups the codes by who has to act: 4xx for a request that must change, 503 for a condition that
// may pass, 504 for a timeout. A failed engine or clone reaches the default 500, as would ecNone,
// so ask only for real errors.
int ErrorHttpStatus(TTtsErrorCode code) {
  switch (code) {
    case ecEmptyText:
    case ecBadSpeed:
    case ecBadAudio:
    case ecBadRequest: return 400;
    case ecTextTooLong: return 413;
    case ecBadVoice:
    case ecNotFound: return 404;
    case ecEngineNotConnected:
    case ecQueueFull:
    case ecStorageFailed:
    case ecLibraryUnavailable: return 503;
    case ecTimeout: return 504;
    default: return 500;
  }
}

// AirlineServes relies on this, so " cca " in a request finds bindings stored under "CCA".
std::string NormalizeAirline(std::string_view text) { return UpperAscii(Trim(text)); }

float ClampSpeed(float factor) {
  // NaN needs its own test, because every comparison with it is false and it would otherwise be
  // returned unchanged. Examples: -1 gives 1.0, 0.1 gives 0.5, and infinity gives 2.0.
  if (std::isnan(factor) || factor <= 0.0f) return 1.0f;
  if (factor < 0.5f) return 0.5f;
  if (factor > 2.0f) return 2.0f;
  return factor;
}

bool ValidZone(std::string_view zone) {
  // Ranges are spelled out because std::isalnum depends on the locale and is undefined for
  // negative char values, which UTF-8 bytes can be.
  const auto zoneChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  };
  // The empty test must come first, as the later ones read zone[0]. Refusing a leading dot also
  // rules out "." and "..", while "T2-gates.A" passes.
  if (zone.empty() || zone.size() > 32 || zone[0] == '-' || zone[0] == '_' || zone[0] == '.') return false;
  for (char c : zone)
    if (!zoneChar(c)) return false;
  return true;
}

}  // namespace kavro
