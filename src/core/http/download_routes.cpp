// Model downloads for an installation without a window: start one, read its progress, cancel it.
#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "online/model_catalogue.h"

namespace kavro {
namespace {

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

}  // namespace

THttpReply TTtsHttpServer::HandleModelDownload(const THttpRequest& request) {
  const std::string method = UpperAscii(request.Method);
  if (method == "GET") return SendJson(200, ProgressJson(FParts.Downloader));
  if (method == "DELETE") {
    FParts.Downloader.Cancel();
    return Noted("model download cancelled", SendJson(200, ProgressJson(FParts.Downloader)));
  }
  if (method != "POST")
    return SendError(405, "method_not_allowed",
                     method + " is not allowed on this path: GET reads the progress, POST starts a download, DELETE "
                              "cancels it");
  nlohmann::json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  TModelVariant variant;
  const std::string id = JsonTextMember(doc, "variant");
  if (!FindModelVariant(id, variant))
    return SendError(400, "bad_request", "no model variant \"" + id + "\"; choose one of " + ModelVariantIds());
  const std::string host = ModelSourceHost(FConfig.Settings().Online, JsonTextMember(doc, "source", "primary"));
  if (host.empty()) return SendError(400, "bad_request", "source is primary or mirror");
  if (FParts.Downloader.Busy()) return SendError(409, "busy", "a download is already running; DELETE cancels it");
  FParts.Downloader.Start(variant, host, true);
  return Noted("model download " + id + " from " + host + " started", SendJson(202, ProgressJson(FParts.Downloader)));
}

}  // namespace kavro
