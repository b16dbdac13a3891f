#pragma once
// What the Preview page asks the service for and what it says about the answer, without
// widgets.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "announce/announcement.h"
#include "templates/place_names.h"
#include "templates/template_filling.h"
#include "templates/template_library.h"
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
  // Mode announcement from a template instead of the rows: its name ("" for the rows), the
  // slot values and the languages in speaking order ("zh, en, ja").
  std::string Template;
  std::map<std::string, std::string> Slots;
  std::string TemplateLanguages;
  bool operator==(const TPreviewChoice&) const = default;
};

// The request a client would send for the same choice; high priority.
TTtsRequest BuildPreviewRequest(const TPreviewChoice& choice);
// What a client would send to the announcement route for the same choice: the chime, then
// every row that has text, in order, with pauses between; high priority.
TAnnouncement BuildPreviewAnnouncement(const TPreviewChoice& choice);
// "zh, en ja" as {"zh", "en", "ja"}: codes between commas or blanks, in lower case.
std::vector<std::string> LanguageList(const std::string& text);
// What the template route would be asked for the same choice: the slot values (blank ones
// left out), the languages, the chime (none when "") and the gender.
nlohmann::json PreviewTemplateRequest(const TPreviewChoice& choice);
// The announcement the template route would make of it; high priority.
TAnnouncement PreviewTemplateAnnouncement(const TFilledTemplate& filled);
// Each language's text as it will be spoken, one line each ("en: …").
std::string TemplatePreviewText(const TFilledTemplate& filled);

// What the template form says when a slot names a place places.json lacks.
std::string MissingPlaceText(const TPlaceEntry& place, const std::string& language);
// "engine … · voice … · … Hz · … s · … ms · from cache|fresh · … bytes".
// The names of the voices of an answer ("v-a,v-b" for an announcement's several), in order;
// an id no voice has any more stays as it is.
std::string VoiceNamesOf(const std::string& ids, const std::vector<TVoiceInfo>& voices);
// `voiceName`: the name of the voice that spoke; empty shows its id.
std::string PreviewResultText(const TTtsResult& result, const std::string& voiceName = "");
// The voices of `after` whose ids are not in `before`, as " · new default voice(s): …"; empty
// when there are none.
std::string CreatedVoicesText(const std::set<std::string>& before, const std::vector<TVoiceInfo>& after);
std::set<std::string> VoiceIds(const std::vector<TVoiceInfo>& voices);
// The file name a saved preview gets: the chosen one, with ".wav" added when it has no such ending.
std::string WavFileName(const std::string& chosen);

}  // namespace kavro
