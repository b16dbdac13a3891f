// Raw bytes as an HTTP request: through the listener's parser and, when it is one whole
// request, through the routes of a service in a throw-away folder. Nothing may crash, and
// every answer must be a status the API uses. A request with an Authorization header meets
// a service that requires keys, with one key (speak and admin) for the time of the request;
// the word "kavro_fuzz" in that header stands for the key.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_home.h"
#include "http/http_listener.h"
#include "app/node.h"
#include "http/tts_http_server.h"
#include "log/app_log.h"

namespace {

struct TApi {
  kavro::TAppConfig Config;
  std::unique_ptr<kavro::TNode> Node;

  TApi() {
    Config.ChangeSettings([](kavro::TSettings& s) { s.CacheEnabled = false; });            // no clip per input on disk
    Config.ChangeSettings([](kavro::TSettings& s) { s.AutoCreateDefaultVoice = false; });  // and no voice
    Config.ChangeSettings([](kavro::TSettings& s) { s.MaxTextLength = 200; });             // short placeholder speech
    Config.ChangeSettings([](kavro::TSettings& s) { s.AutoStartServer = false; });
    Node = std::make_unique<kavro::TNode>(Config);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::Home();
  static TApi* api = new TApi;  // lives for the whole run
  kavro::TAppLog::Clear();
  kavro::THttpLimits limits;
  limits.MaxBodyBytes = 1u << 20;
  kavro::THttpRequest request;
  std::string error;
  if (!kavro::ParseRequestBytes(std::string_view(reinterpret_cast<const char*>(data), size), limits, request, error))
    return 0;
  const bool keyed = !request.Header("Authorization").empty();
  if (keyed) {
    std::string secret, fault;
    api->Config.AddApiKey("fuzz", kavro::ksSpeak | kavro::ksAdmin, secret, fault);
    for (auto& [name, value] : request.Headers)
      for (std::size_t at = value.find("kavro_fuzz"); at != std::string::npos; at = value.find("kavro_fuzz", at + secret.size()))
        value.replace(at, 10, secret);
  }
  const kavro::THttpReply reply = api->Node->Http().HandleCommand(request);
  if (keyed) api->Config.RevokeApiKey("fuzz");
  if (reply.Status < 200 || reply.Status > 599) __builtin_trap();
  return 0;
}
