// The OpenAI-style routes: speech from /v1/audio/speech and the list of models, with errors
// in that API's shape, so that clients written for it get speech unchanged.
#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "types/names.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The speeds that API accepts; the service then holds them to its own range.
constexpr double kMinSpeed = 0.25;
constexpr double kMaxSpeed = 4.0;
const char* const kModelId = "kavro";

// {"error": {"message", "type", "param", "code"}}.
THttpReply OpenAiError(int status, const std::string& code, const std::string& message, const char* param = nullptr) {
  ojson error{{"message", message},
              {"type", status >= 500 ? "server_error" : "invalid_request_error"},
              {"param", param ? ojson(param) : ojson(nullptr)},
              {"code", code}};
  return SendJson(status, ojson{{"error", std::move(error)}});
}

}  // namespace

THttpReply InOpenAiShape(THttpReply reply) {
  if (reply.Status < 400 || reply.Body.empty()) return reply;
  const json doc = json::parse(reply.Body, nullptr, false);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_string()) return reply;
  THttpReply shaped = OpenAiError(reply.Status, doc["error"].get<std::string>(), JsonTextMember(doc, "message"));
  shaped.Headers = std::move(reply.Headers);
  return shaped;
}

namespace {

// `voice` names a voice of the library by id or display name; anything else (that API's
// own voice names among them) leaves the choice to language and gender.
std::string LibraryVoice(TVoiceLibrary& voices, const std::string& name) {
  const std::string wanted = Trim(name);
  if (wanted.empty()) return "";
  for (const auto& v : voices.All())
    if (v.Id == wanted || SameTextIgnoreCase(v.Display, wanted)) return v.Id;
  return "";
}

}  // namespace

void TTtsHttpServer::HandleOpenAiSpeech(const THttpRequest& request, const TRespond& respond) {
  const TRespond reply = [respond](THttpReply answer) { respond(InOpenAiShape(std::move(answer))); };
  if (UpperAscii(request.Method) != "POST")
    return reply(SendError(405, "method_not_allowed", request.Method + " is not allowed on this path"));
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return reply(std::move(error));
  if (doc.contains("display"))
    return reply(OpenAiError(400, "bad_request", Tr("display 只能用在 /v1/announce 和 /v1/announce/template 的最外层:这里不接受"),
                             "display"));
  TTtsRequest tts;
  tts.Text = JsonTextMember(doc, "input");
  tts.VoiceId = LibraryVoice(FParts.Voices, JsonTextMember(doc, "voice"));
  tts.Gender = ParseGender(JsonTextMember(doc, "gender", "default"));
  tts.Airline = NormalizeAirline(JsonTextMember(doc, "airline"));
  tts.Style = JsonTextMember(doc, "instructions");
  double speed = 1.0;
  if (const json* value = JsonMember(doc, "speed"); value && (!JsonToNumber(*value, speed) || !(speed >= kMinSpeed) ||
                                                              speed > kMaxSpeed))
    return reply(OpenAiError(400, "bad_speed", TrFormat("语速必须是 %.2f 到 %.2f 之间的数", kMinSpeed, kMaxSpeed),
                             "speed"));
  tts.Speed = static_cast<float>(speed);
  // Reads one member; a refused one is answered with its name as the error's param.
  const auto member = [&](const char* name, const auto& read) {
    try {
      read();
      return true;
    } catch (const ETtsError& e) {
      reply(OpenAiError(400, ErrorCodeName(e.FCode), e.what(), name));
      return false;
    }
  };
  if (!member("language", [&] { tts.Language = RequestLanguage(JsonTextMember(doc, "language", "auto")); }) ||
      !member("response_format", [&] { tts.Format = ParseFormatMember(JsonTextMember(doc, "response_format", "mp3")); }) ||
      !member("loudness", [&] { tts.Loudness = LoudnessMember(doc); }) ||
      !member("normalize", [&] { tts.AviationReading = SwitchMember(doc, "normalize"); }))
    return;
  bool stream = false;
  if (!member("stream", [&] { stream = StreamAsked(request, &doc, tts.Format); })) return;
  if (stream) return FStreams.StreamLine(tts, StreamShares(request), StreamReply(request, "/v1/audio/speech", tts.Language, tts.Format, reply));
  Speak(request, tts, "/v1/audio/speech", reply);
}

THttpReply TTtsHttpServer::HandleModels(const THttpRequest& request) {
  if (UpperAscii(request.Method) != "GET")
    return InOpenAiShape(SendError(405, "method_not_allowed", request.Method + " is not allowed on this path"));
  const ojson model{{"id", kModelId}, {"object", "model"}, {"created", 0}, {"owned_by", "kavro"}};
  return SendJson(200, ojson{{"object", "list"}, {"data", ojson::array({model})}});
}

}  // namespace kavro
