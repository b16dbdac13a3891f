#pragma once
// What the language and voice selectors of the pages hold and give back, without widgets.
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

// A typed or picked language: the text between the first "(" and the first later ")" when
// there is one, else the whole text, normalised ("English (en)", "en" and "EN" give en;
// the Auto entry gives "").
std::string LanguageCodeOf(const std::string& text);

// An entry of a selector and the value it stands for (an enum value, a device number).
struct TValueEntry {
  std::string Text;
  int Value = 0;
};

// One entry of a voice selector: what it shows, and the voice id it stands for (empty for
// automatic routing). The id is never read back out of the text, which a name may imitate.
struct TVoiceEntry {
  std::string Text;
  std::string Id;
  bool operator==(const TVoiceEntry&) const = default;
};
// "(auto by language + gender)" first when asked for, then each voice as its name, two
// blanks and its bracketed id.
std::vector<TVoiceEntry> VoiceEntries(const std::vector<TVoiceInfo>& voices, bool withAuto);

// The entries, and first an entry saying the voice is gone when `selected` (the voice chosen
// before the list changed) is no longer among them: a voice a client deleted stays visibly
// chosen instead of another taking its place.
std::vector<TVoiceEntry> KeepingGoneVoice(std::vector<TVoiceEntry> entries, const std::string& selected);

// The voice with that id (ignoring case), or nullptr.
const TVoiceInfo* FindVoice(const std::vector<TVoiceInfo>& voices, const std::string& id);

// The genders a gender selector offers for a mask from the voice library, in the order
// automatic, female, male.
std::vector<TTtsGender> GenderChoices(const TTtsGenderSet& available);

}  // namespace kavro
