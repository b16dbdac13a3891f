#pragma once
// A template filled in with flight data: the parts of an announcement as /v1/announce takes
// them (the chime, each language's line, pauses between), and each language's text as it
// will be spoken.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/place_names.h"
#include "templates/template_library.h"

namespace kavro {

struct TFilledTemplate {
  std::vector<std::string> Languages;  // in the order of speaking
  nlohmann::ordered_json Parts;
  std::vector<std::pair<std::string, std::string>> Texts;   // language, text with the slots filled
  std::vector<std::pair<std::string, std::string>> Spoken;  // language, as the aviation reading speaks it
};

// `request` holds the slot values at its top level ("flight": "CA981"; "destination": an
// airport code or {"zh": ..., "en": ..., "code": ...}; "airline": an airline code or the
// same kind of object), and may hold "languages" (the order of speaking; the template's
// when absent), "gender" and "chime" (a name, or "" for none). A line is routed by the
// airline where `airlineBindings` (key "AIRLINE:language:gender", voice) has one for its
// language or for any language, else by language and gender. Raises ETtsError naming what
// is missing.
TFilledTemplate FillTemplate(const TAnnouncementTemplate& announcement, const nlohmann::json& request,
                             const TPlaceNames& places, bool digitForms,
                             const std::vector<std::pair<std::string, std::string>>& airlineBindings);

}  // namespace kavro
