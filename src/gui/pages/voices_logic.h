#pragma once
// The Voices page's list rows, without widgets.
#include <string>
#include <vector>

#include "config/app_config.h"
#include "types/tts_types.h"

namespace kavro {

// Name, kind, language, gender, clips and transcript, as the list shows them.
std::vector<std::string> VoiceRowTexts(const TVoiceInfo& voice);
// The bindings of a voice, as "CCA · English · Female" and "Default · English · Female".
std::vector<std::string> BindingLabels(const TAppConfig::TVoiceBindings& bindings);
// The question deleting a voice asks: its name, and every binding that goes with it.
std::string DeleteVoiceQuestion(const std::string& name, const std::vector<std::string>& bindings);

}  // namespace kavro
