/*
 * Builds the entries that voice and gender selectors show and turns their texts and ids back into
 * codes and voices, without touching a widget. Voices pass through VoiceEntries, and
 * KeepingGoneVoice then adds the old choice if the new list lost it. Ids are compared ignoring
 * case throughout, so "Anna" and "anna" are one voice.
 */
#include "pages/selector_logic.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "types/names.h"

namespace kavro {

std::string LanguageCodeOf(const std::string& text) {
  std::string code = Trim(text);
  const std::size_t open = code.find('(');
  if (open != std::string::npos) {
    const std::size_t close = code.find(')', open + 1);
    // For "English (en)" open is 8 and close is 11, so two characters from 9 give "en". An
    // unclosed bracket leaves the trimmed text whole.
    if (close != std::string::npos) code = code.substr(open + 1, close - open - 1);
  }
  return NormalizeLanguage(code);
}

std::vector<TVoiceEntry> VoiceEntries(const std::vector<TVoiceInfo>& voices, bool withAuto) {
  std::vector<TVoiceEntry> entries;
  if (withAuto) entries.push_back({Tr("(按语言 + 性别自动选)"), ""});
  for (const auto& v : voices) entries.push_back({v.Display + "  [" + v.Id + "]", v.Id});
  return entries;
}

const TVoiceInfo* FindVoice(const std::vector<TVoiceInfo>& voices, const std::string& id) {
  const auto it = std::find_if(voices.begin(), voices.end(), [&](const TVoiceInfo& v) { return SameTextIgnoreCase(v.Id, id); });
  // Points into the caller's vector, so it is valid only while that vector lives unchanged.
  return it == voices.end() ? nullptr : &*it;
}

std::vector<TTtsGender> GenderChoices(const TTtsGenderSet& available) {
  std::vector<TTtsGender> genders;
  for (TTtsGender g : {tgAuto, tgFemale, tgMale})
    if (available.count(g)) genders.push_back(g);
  return genders;
}

std::vector<TVoiceEntry> KeepingGoneVoice(std::vector<TVoiceEntry> entries, const std::string& selected) {
  // An empty id stands for automatic routing or no selection, neither of which can be deleted.
  if (selected.empty()) return entries;
  for (const TVoiceEntry& entry : entries)
    if (SameTextIgnoreCase(entry.Id, selected)) return entries;
  entries.insert(entries.begin(), {TrFormat("(已删除的音色 [%s])", selected), selected});
  return entries;
}

}  // namespace kavro
