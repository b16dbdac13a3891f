// Announcements made from flight data: the templates and the route that fills one in.
#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "templates/template_filling.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ordered_json keeps the order of insertion, so the members come out in the order of the pairs. A
// repeated key keeps its first place and takes the last value.
ojson Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ojson object = ojson::object();
  for (const auto& [key, value] : pairs) object[key] = value;
  return object;
}

}  // namespace

THttpReply TTtsHttpServer::HandleTemplates() {
  ojson list = ojson::array();
  for (const auto& [name, announcement] : LoadTemplates(TemplatesFolder())) {
    ojson item{{"name", name}, {"slots", announcement.Slots}, {"languages", announcement.Languages},
               {"chime", announcement.Chime}, {"pause_ms", announcement.PauseMs}};
    // A template with a fault stays in the list along with its error, while
    // HandleTemplateAnnounce() answers 503 for it.
    if (!announcement.Error.empty()) item["error"] = announcement.Error;
    list.push_back(std::move(item));
  }
  return SendJson(200, ojson{{"templates", std::move(list)}});
}

// Turns the filled template into the body of an ordinary announcement and leaves the rest to
// Announce(). Each refusal returns at once, so respond is not called a second time.
void TTtsHttpServer::HandleTemplateAnnounce(const THttpRequest& request, const TRespond& respond) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return respond(std::move(error));
  const std::string name = JsonTextMember(doc, "template");
  const auto templates = LoadTemplates(TemplatesFolder());
  const auto found = templates.find(name);
  if (found == templates.end()) return respond(SendError(404, "not_found", TrFormat("没有名为“%s”的模板", name)));
  if (!found->second.Error.empty()) return respond(SendError(503, "storage_failed", found->second.Error));
  const bool digitForms = FConfig.With([](const TSettings& s) { return s.AviationDigitForms; });
  const TFilledTemplate filled =
      FillTemplate(found->second, doc, LoadPlaceNames(PlacesFile()), digitForms, FConfig.AirlinesSnapshot());
  // A preview answers here, ahead of Announce(), so it only shows the texts.
  if (SwitchMember(doc, "preview").value_or(false))
    return respond(SendJson(200, ojson{{"template", name},
                                       {"languages", filled.Languages},
                                       {"parts", filled.Parts},
                                       {"texts", Pairs(filled.Texts)},
                                       {"spoken", Pairs(filled.Spoken)}}));
  json announcement{{"parts", filled.Parts}};
  // Only these members pass through. The parts come from the template alone, so a "parts" member
  // in the request is ignored, and an absent member stays absent and is not sent on as null.
  for (const char* member : {"format", "loudness", "sample_rate", "stream", "display", "speak"})
    if (doc.contains(member)) announcement[member] = doc[member];
  Announce(request, announcement, "/v1/announce/template", respond, &filled.Texts);
}

}  // namespace kavro
