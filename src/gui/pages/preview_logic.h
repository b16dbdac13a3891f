#pragma once
// What the Preview page asks the service for and what it says about the answer, without
// widgets.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "announce/announcement.h"
#include "types/tts_types.h"

namespace kavro {

enum TPreviewMode : std::uint8_t { pmDefault, pmAirline, pmVoice, pmAnnouncement };

// The announcement mode's rows: a chime and up to this many languages.
constexpr int kPreviewAnnouncementLines = 3;
constexpr int kPreviewChimePauseMs = 400;  // after the chime
constexpr int kPreviewLinePauseMs = 700;   // between two languages

// What the page's controls hold.
struct TPreviewChoice {
  TPreviewMode Mode = pmDefault;
  std::string Text;
  int SpeedPosition = 100;  // the track bar, 50 to 200
  std::string Airline;      // the selected preview airline (mode airline)
  std::string Language;     // code of the "Lang" selector
  TTtsGender Gender = tgAuto;
  std::string VoiceId;  // the voice selector's id (mode voice)
  std::string Chime;    // mode announcement: the chime's name, "" for none
  std::vector<std::pair<std::string, std::string>> Lines;  // mode announcement: language code, text
};

// The request a client would send for the same choice; high priority.
TTtsRequest BuildPreviewRequest(const TPreviewChoice& choice);
// What a client would send to the announcement route for the same choice: the chime, then
// every row that has text, in order, with pauses between; high priority.
TAnnouncement BuildPreviewAnnouncement(const TPreviewChoice& choice);
// "engine … · voice … · … Hz · … s · … ms · from cache|fresh · … bytes".
std::string PreviewResultText(const TTtsResult& result);
// The voices of `after` whose ids are not in `before`, as " · new default voice(s): …"; empty
// when there are none.
std::string CreatedVoicesText(const std::set<std::string>& before, const std::vector<TVoiceInfo>& after);
std::set<std::string> VoiceIds(const std::vector<TVoiceInfo>& voices);
// The file name a saved preview gets: the chosen one, with ".wav" added when it has no such ending.
std::string WavFileName(const std::string& chosen);

}  // namespace kavro
