#include "pages/voices_logic.h"

#include "i18n/catalogue.h"
#include "types/names.h"
#include "voices/voice_library.h"

namespace kavro {

std::vector<std::string> VoiceRowTexts(const TVoiceInfo& voice) {
  const bool profile = voice.Kind == vkProfile;
  return {voice.Display,
          profile ? Tr("档案") : Tr("片段"),
          LanguageNativeName(voice.Language),
          GenderLabel(voice.Gender),
          profile ? voice.ProfileFile : TrFormat("%d 段", static_cast<int>(voice.Clips.size())),
          TVoiceLibrary::ReferenceText(voice)};
}

}  // namespace kavro
