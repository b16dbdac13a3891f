// Model downloads for an installation without a window: start one, read its progress, cancel it.
#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "online/model_catalogue.h"

namespace kavro {
namespace {

// These words are part of the JSON that clients read. The switch has no default, so a compiler
// that warns about unhandled enum values can point out a new stage.
const char* StageName(TDownloadStage stage) {
  switch (stage) {
    case dsIdle: return "idle";
    case dsConnecting: return "connecting";
    case dsDownloading: return "downloading";
    case dsVerifying: return "verifying";
    case dsUnpacking: return "unpacking";
    case dsDone: return "done";
    case dsFailed: return "failed";
    case dsCancelled: return "cancelled";
  }
  return "idle";
}

nlohmann::ordered_json ProgressJson(const TModelDownloader& downloader) {
  // One snapshot feeds the stage, sizes and times, so they agree with each other; busy is asked
  // separately just after it.
  const TDownloadProgress p = downloader.Snapshot();
  return {{"busy", downloader.Busy()},
          {"stage", StageName(p.Stage)},
          {"file", p.FileName},
          {"received", p.Received},
          {"total", p.Total},
          {"percent", p.Percent()},
          {"bytes_per_sec", p.BytesPerSec},
          {"eta_seconds", p.EtaSeconds()},
          {"message", p.Describe()},
          {"error", p.Error}};
}

// How long a cancel waits for the transfer to stop.
constexpr int kCancelWaitMs = 10000;

}  // namespace

// Each successful answer carries the progress, so a client sees the state without a second
// request. A POST checks the body, then the variant, then the source, and calls Start last, so a
// bad request never reaches the downloader.
THttpReply TTtsHttpServer::HandleModelDownload(const THttpRequest& request) {
  const std::string method = UpperAscii(request.Method);
  if (method == "GET") return SendJson(200, ProgressJson(FParts.Downloader));
  if (method == "DELETE") {
    // Answered once the transfer has stopped; one that does not stop in time is still told apart.
    if (!FParts.Downloader.CancelAndWait(kCancelWaitMs))
      return Noted("model download cancel requested", SendJson(202, ProgressJson(FParts.Downloader)));
    return Noted("model download cancelled", SendJson(200, ProgressJson(FParts.Downloader)));
  }
  if (method != "POST")
    return SendError(405, "method_not_allowed",
                     method + " is not allowed on this path: GET reads the progress, POST starts a download, DELETE "
                              "cancels it");
  nlohmann::json doc;
  THttpReply error;
  // On failure the parser has already filled in the reply to send.
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  TModelVariant variant;
  const std::string id = JsonTextMember(doc, "variant");
  if (!FindModelVariant(id, variant))
    return SendError(400, "bad_request", "no model variant \"" + id + "\"; choose one of " + ModelVariantIds());
  // A body without a source means "primary"; an empty host is how an unknown source shows.
  const std::string host = ModelSourceHost(FConfig.Settings().Online, JsonTextMember(doc, "source", "primary"));
  if (host.empty()) return SendError(400, "bad_request", "source is primary or mirror");
  // The result of Start is itself the test for a running download. Asking Busy() first would leave
  // a gap in which a second POST could start one.
  if (!FParts.Downloader.Start(variant, host, true))
    return SendError(409, "busy", "a download is already running; DELETE cancels it");
  // 202, because the transfer goes on after this answer; GET follows it from here.
  return Noted("model download " + id + " from " + host + " started", SendJson(202, ProgressJson(FParts.Downloader)));
}

}  // namespace kavro
