/*
 * Turns voices and their bindings into translated texts for the Voices page: the cells of a list
 * row, a label per binding, and the question put before a delete. The page passes the labels on
 * into that question. No state is kept, so a language change means building the texts again.
 */
#include "pages/voices_logic.h"
#include "i18n/value_texts.h"

#include "i18n/catalogue.h"
#include "types/names.h"
#include "voices/voice_library.h"

namespace kavro {

std::vector<std::string> VoiceRowTexts(const TVoiceInfo& voice) {
  const bool profile = voice.Kind == vkProfile;
  // The order must match the captions in TVoicesPage::SetHeaders. A profile shows its file where
  // other kinds show their clip count.
  return {voice.Display,
          profile ? Tr("档案") : Tr("片段"),
          LanguageNativeName(voice.Language),
          GenderLabel(voice.Gender),
          profile ? voice.ProfileFile : TrFormat("%d 段", static_cast<int>(voice.Clips.size())),
          TVoiceLibrary::ReferenceText(voice)};
}

std::vector<std::string> BindingLabels(const TAppConfig::TVoiceBindings& bindings) {
  std::vector<std::string> labels;
  const auto label = [](const std::string& owner, const std::string& language, const std::string& gender) {
    return owner + " · " + LanguageNativeName(language) + " · " + GenderLabel(ParseGender(gender));
  };
  // A key that does not split into exactly three parts gets no label.
  for (const std::string& key : bindings.Airlines)
    if (const auto parts = TAppConfig::SplitKey(key); parts.size() == 3) labels.push_back(label(parts[0], parts[1], parts[2]));
  // Default keys have no owner part, so two parts are expected here.
  for (const std::string& key : bindings.Defaults)
    if (const auto parts = TAppConfig::SplitKey(key); parts.size() == 2) labels.push_back(label(Tr("默认"), parts[0], parts[1]));
  return labels;
}

std::string DeleteVoiceQuestion(const std::string& name, const std::vector<std::string>& bindings) {
  std::string question = TrFormat("删除音色“%s”?它的参考音频也会一起删掉。", name);
  if (bindings.empty()) return question;
  question += "\n\n" + Tr("这些绑定也会一起删掉:");
  for (const std::string& binding : bindings) question += "\n  • " + binding;
  return question;
}

}  // namespace kavro
