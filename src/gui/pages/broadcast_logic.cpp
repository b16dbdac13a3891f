/*
 * Turns binding lists into rows for display and answers what the Broadcast page asks before it
 * sets a default, copies or exports. Nothing here changes the configuration: results are returned,
 * or written to the caller's slot. Each row keeps its raw key beside the translated texts, so a
 * handler can get from a row back to its binding.
 */
#include "pages/broadcast_logic.h"
#include "i18n/value_texts.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "pages/selector_logic.h"
#include "types/names.h"

namespace kavro {

namespace {

// The row with its voice's name, or the bound id and why the row needs attention.
TBindingRow WithVoice(TBindingRow row, const std::vector<TVoiceInfo>& voices) {
  // On a miss the row is kept with the bound id in Voice, so a dangling binding stays visible and
  // can be deleted.
  if (const TVoiceInfo* known = FindVoice(voices, row.Voice)) row.Voice = known->Display;
  else row.Status = Tr("这个音色已经不存在");
  return row;
}

}  // namespace

std::vector<TBindingRow> BindingRows(const TBindingList& bindings, const std::vector<TVoiceInfo>& voices) {
  std::vector<TBindingRow> rows;
  for (const auto& [key, id] : bindings)
    if (const auto parts = TAppConfig::SplitKey(key); parts.size() >= 3)
      rows.push_back(WithVoice({key, parts[0], LanguageLabel(parts[1]), GenderLabel(ParseGender(parts[2])), id, ""}, voices));
  return rows;
}

std::vector<TBindingRow> DefaultRows(const TBindingList& defaults, const std::vector<TVoiceInfo>& voices) {
  std::vector<TBindingRow> rows;
  // A default key has exactly two parts: "en:female" gives "en" and "female". Keys of another
  // shape get no row.
  for (const auto& [key, id] : defaults)
    if (const auto parts = TAppConfig::SplitKey(key); parts.size() == 2)
      rows.push_back(WithVoice({key, "", LanguageLabel(parts[0]), GenderLabel(ParseGender(parts[1])), id, ""}, voices));
  return rows;
}

std::string DefaultBindingFault(const std::vector<TVoiceInfo>& voices, const std::string& voiceId) {
  if (voiceId.empty()) return Tr("先选一个音色。如果还没有,到“音色”页克隆一个。");
  if (!FindVoice(voices, voiceId)) return Tr("没有这个音色：") + voiceId;
  return "";
}

bool FreeCopySlot(const TAppConfig& config, const std::string& airline, const std::string& language, TTtsGender gender,
                  TBindingSlot& slot) {
  // Copying a female binding tries automatic, then male; female itself is skipped because it is
  // the source.
  for (TTtsGender other : {tgAuto, tgFemale, tgMale})
    if (other != gender && config.AirlineVoice(airline, language, other).empty()) {
      slot = {language, other};
      return true;
    }
  for (const std::string& code : LanguageCodes())
    if (code != language && config.AirlineVoice(airline, code, gender).empty()) {
      slot = {code, gender};
      return true;
    }
  return false;
}

std::vector<std::string> ExportKeys(const TBindingList& bindings, const std::string& selectedAirline) {
  std::vector<std::string> keys;
  // Without a selection the first test already succeeds, so each key is taken without being split.
  for (const auto& [key, id] : bindings)
    if (selectedAirline.empty() || SameTextIgnoreCase(TAppConfig::SplitKey(key)[0], selectedAirline)) keys.push_back(key);
  return keys;
}

std::string ExportFileName(const std::string& selectedAirline) {
  return (selectedAirline.empty() ? std::string("broadcast") : LowerAscii(selectedAirline)) + ".cln";
}

}  // namespace kavro
