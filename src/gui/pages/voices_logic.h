#pragma once
// The Voices page's list rows, without widgets.
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

// Name, kind, language, gender, clips and transcript, as the list shows them.
std::vector<std::string> VoiceRowTexts(const TVoiceInfo& voice);

}  // namespace kavro
