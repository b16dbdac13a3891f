#pragma once
// What the Preview page asks the service for and what it says about the answer, without
// widgets.
#include <cstdint>
#include <string>

#include "types/tts_types.h"

namespace kavro {

enum TPreviewMode : std::uint8_t { pmDefault, pmAirline, pmVoice };

// What the page's controls hold.
struct TPreviewChoice {
  TPreviewMode Mode = pmDefault;
  std::string Text;
  int SpeedPosition = 100;  // the track bar, 50 to 200
  std::string Airline;      // the selected preview airline (mode airline)
  std::string Language;     // code of the "Lang" selector
  TTtsGender Gender = tgAuto;
  std::string VoiceId;  // the voice selector's id (mode voice)
};

// The request a client would send for the same choice; high priority.
TTtsRequest BuildPreviewRequest(const TPreviewChoice& choice);
// "engine … · voice … · … Hz · … s · … ms · from cache|fresh · … bytes".
std::string PreviewResultText(const TTtsResult& result);

}  // namespace kavro
