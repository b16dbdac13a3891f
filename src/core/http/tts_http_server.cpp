#include "http/tts_http_server.h"

#include "http/bind_check.h"


#include <algorithm>
#include <set>

#include "config/api_keys.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "platform/address_list.h"
#include "platform/await.h"
#include "platform/memory.h"
#include "platform/network.h"
#include "types/names.h"

namespace kavro {
namespace {

using json = nlohmann::json;
const char* const kSource = "http";
constexpr int kMaxJsonDepth = 64;

std::string BindIp(const TAppConfig& config) { return BindIpOf(config.Settings().BindAddress); }

int AddressRank(const std::string& address) {
  if (StartsWith(address, "192.168.")) return 0;
  if (StartsWith(address, "10.")) return 1;
  if (StartsWith(address, "172.")) {
    int second = 0;
    const std::string rest = address.substr(4);
    ParseInt(rest.substr(0, rest.find('.')), second);
    return second >= 16 && second <= 31 ? 2 : 4;
  }
  return 3;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------

THttpReply SendJson(int status, const nlohmann::ordered_json& body) {
  // Compact and pure ASCII: every non-ASCII character as \uXXXX.
  return MakeReply(status, "application/json; charset=utf-8",
                   body.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
}

THttpReply SendError(int status, const std::string& error, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = error;
  body["message"] = message;
  return SendJson(status, body);
}

bool ParseJsonBody(const std::string& body, json& doc, THttpReply& error) {
  bool tooDeep = false;
  const json::parser_callback_t depthCheck = [&](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  if (!Trim(body).empty()) doc = json::parse(body, depthCheck, false);
  if (tooDeep) {
    error = SendError(400, "bad_json", "request body is nested too deeply");
    return false;
  }
  if (Trim(body).empty() || doc.is_discarded() || !doc.is_object()) {
    error = SendError(400, "bad_json", "request body is not valid JSON");
    return false;
  }
  return true;
}

std::vector<std::string> RankAddresses(std::vector<std::string> addresses) {
  std::erase_if(addresses, [](const std::string& a) {
    return a.empty() || StartsWith(a, "127.") || StartsWith(a, "169.254.");
  });
  std::sort(addresses.begin(), addresses.end(), [](const std::string& a, const std::string& b) {
    const int ra = AddressRank(a), rb = AddressRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return addresses;
}

bool TlsConfigured(const TSettings& settings) { return !Trim(settings.TlsCert).empty() || !Trim(settings.TlsKey).empty(); }

std::vector<std::string> ReachableUrls(const TAppConfig& config) {
  const TSettings settings = config.Settings();
  const char* scheme = TlsConfigured(settings) ? "https" : "http";
  if (BindIp(config) != "0.0.0.0") return {fmt::sprintf("%s://%s:%d", scheme, settings.BindAddress, settings.Port)};
  std::vector<std::string> addresses;
  try {
    addresses = LocalIPv4Addresses();
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot enumerate local addresses (%s); falling back to loopback", e.what());
  }
  std::vector<std::string> urls;
  for (const auto& a : RankAddresses(std::move(addresses))) urls.push_back(fmt::sprintf("%s://%s:%d", scheme, a, settings.Port));
  if (urls.empty()) urls.push_back(fmt::sprintf("%s://127.0.0.1:%d", scheme, settings.Port));
  return urls;
}

// ---- the server ------------------------------------------------------------------------------

TTtsHttpServer::TTtsHttpServer(const THttpParts& parts)
    : FParts(parts),
      FService(parts.Service),
      FConfig(parts.Config),
      FStreams(parts.Config, parts.Service, parts.Chimes),
      FListener([this](THttpRequest request, TRespond respond) { Dispatch(std::move(request), std::move(respond)); }) {}

TTtsHttpServer::~TTtsHttpServer() {
  Stop();
  // Connection threads call into this object until they end.
  FListener.WaitForConnections();
}

std::string TTtsHttpServer::Endpoint() const { return ReachableUrls(FConfig).front(); }

void TTtsHttpServer::Start() {
  if (Running()) return;
  const std::string ip = BindIp(FConfig);
  const auto port = static_cast<unsigned short>(FConfig.Settings().Port);
  try {
    // A certificate that cannot be used stops the start: never plain HTTP instead.
    LoadCertificate();
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "not started: %s", e.what());
    throw;
  }
  try {
    FListener.Start(ip, port);
    FBoundIp = ip;
    std::vector<std::string> rejected;
    TAddressList::Parse(FConfig.Settings().AdminFrom, &rejected);
    for (const std::string& entry : rejected)
      TAppLog::WarnFmt(kSource, "server.adminFrom: \"%s\" is neither an address nor a network and is left out", entry);
    TAppLog::InfoFmt(kSource, "service started on %s", Endpoint());
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "failed to start on %s:%d - %s", ip, static_cast<int>(port), e.what());
    if (LowerAscii(e.what()).find("bind") != std::string::npos)
      throw std::runtime_error(PortInUseMessage(port));
    throw;
  }
}

void TTtsHttpServer::LoadCertificate() {
  const TSettings settings = FConfig.Settings();
  if (!TlsConfigured(settings)) return;
  if (Trim(settings.TlsCert).empty() || Trim(settings.TlsKey).empty())
    throw std::runtime_error(Tr("HTTPS 要同时设置 server.tlsCert(证书)和 server.tlsKey(私钥)"));
  FListener.UseTls(Trim(settings.TlsCert), Trim(settings.TlsKey));
}

bool TTtsHttpServer::ReloadCertificate() {
  if (!FListener.Tls()) {
    if (TlsConfigured(FConfig.Settings()))
      TAppLog::Warn(kSource, "server.tlsCert and server.tlsKey take effect at the next start");
    return true;
  }
  try {
    LoadCertificate();
    if (!TlsConfigured(FConfig.Settings())) {
      TAppLog::Warn(kSource, "TLS stays on until the next start although server.tlsCert is now empty");
      return true;
    }
    TAppLog::InfoFmt(kSource, "TLS certificate loaded again from %s", FConfig.Settings().TlsCert);
    return true;
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "kept the TLS certificate in use: %s", e.what());
    return false;
  }
}

bool TTtsHttpServer::AnswersHealth(int timeoutMs) {
  if (!Running()) return false;
  std::string host = FBoundIp == "0.0.0.0" ? "127.0.0.1" : FBoundIp;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  try {
    THttpOptions options(timeoutMs, timeoutMs);
    options.SkipCertificateCheck = true;  // this listener itself, on loopback
    const auto answer = HttpRequest("GET", fmt::sprintf("%s://%s:%d/v1/health", FListener.Tls() ? "https" : "http", host,
                                                        BoundPort()),
                                    "", {}, options);
    return answer.Status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void TTtsHttpServer::Stop() {
  const bool wasRunning = Running();
  FListener.Stop();
  if (wasRunning) TAppLog::Info(kSource, "service stopped");
}

void TTtsHttpServer::ShutDown() {
  const bool wasRunning = Running();
  FListener.StopAccepting();
  FService.BeginShutdown();
  FParts.Engines.Stop();
  FListener.Stop();
  FListener.WaitForConnections();
  if (wasRunning) TAppLog::Info(kSource, "service stopped");
}

bool TTtsHttpServer::CheckRateLimit(const std::string& caller) {
  const int limit = FConfig.With([](const TSettings& s) { return s.RateLimitPerMinute; });
  if (limit <= 0) return false;
  const auto now = FNow();
  std::lock_guard lock(FLock);
  // Windows older than a minute mean nothing any more: dropping them keeps the table small.
  std::erase_if(FHits, [&](const auto& item) { return now - item.second.first >= std::chrono::seconds(60); });
  auto it = FHits.find(caller);
  if (it != FHits.end()) {
    if (it->second.second >= limit) return true;
    ++it->second.second;
    return false;
  }
  FHits[caller] = {now, 1};
  return false;
}

namespace {

unsigned KeyScopeOf(TTtsHttpServer::TScope scope) {
  switch (scope) {
    case TTtsHttpServer::rsAdmin: return ksAdmin;
    case TTtsHttpServer::rsMetrics: return ksMetrics;
    default: return ksSpeak;
  }
}

// An origin as browsers send it: no trailing "/".
std::string TrimOrigin(std::string_view origin) {
  std::string out = Trim(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

THttpReply Unauthorized(bool keyGiven) {
  THttpReply reply = SendError(401, "unauthorized",
                               keyGiven ? Tr("这个 API 密钥不对,或者已经吊销了")
                                        : Tr("这个服务需要 API 密钥:请求要带 Authorization: Bearer <密钥>"));
  reply.Headers.emplace_back("WWW-Authenticate",
                             keyGiven ? R"(Bearer realm="kavro", error="invalid_token")" : R"(Bearer realm="kavro")");
  return reply;
}

}  // namespace

std::optional<THttpReply> TTtsHttpServer::Refusal(const TRoute& route, const THttpRequest& request, TCaller& caller) {
  // The window and tools call in-process, without a peer; the listener always names one.
  if (request.Peer.empty()) {
    caller = {"this process", ""};
    return std::nullopt;
  }
  caller = {"address " + request.Peer, request.Peer};
  if (route.Scope == rsOpen) return std::nullopt;
  if (FConfig.KeysRequired()) {
    const std::string presented = BearerToken(request.Header("Authorization"));
    const std::optional<TApiKey> key = FConfig.KeyFor(presented);
    if (!key) return Unauthorized(!presented.empty());
    caller = {"key " + key->Name, "key " + key->Name};
    const unsigned needed = KeyScopeOf(route.Scope);
    if (!(key->Scopes & needed)) {
      TAppLog::WarnFmt(kSource, "refused %s %s to key %s: it lacks the scope %s", UpperAscii(request.Method),
                       ValidUtf8(request.Path), key->Name, ScopeNames(needed));
      return SendError(403, "forbidden", TrFormat("密钥“%s”没有这个接口要的 %s 权限", key->Name, ScopeNames(needed)));
    }
  }
  if (route.Scope == rsSpeak) return std::nullopt;
  return AddressRefusal(request);
}

std::optional<THttpReply> TTtsHttpServer::AddressRefusal(const THttpRequest& request) {
  const TSettings settings = FConfig.Settings();
  if (TAddressList::Parse(settings.AdminFrom).Contains(request.Peer)) return std::nullopt;
  const std::string allowed = TypedSettingText(settings, "server.adminFrom");
  TAppLog::WarnFmt(kSource, "refused %s %s from address %s: not in server.adminFrom", UpperAscii(request.Method),
                   ValidUtf8(request.Path), request.Peer);
  return SendError(
      403, "forbidden",
      TrFormat("这个接口只接受 server.adminFrom 里的地址(现在是:%s)。要从 %s 使用它,把这个地址或它的网段加进 config.json 的 server.adminFrom,再发 SIGHUP 或重启服务。",
               allowed.empty() ? Tr("(空)") : allowed, request.Peer));
}

TRespond TTtsHttpServer::Audited(const THttpRequest& request, const std::string& who, TRespond respond) {
  return [who, what = UpperAscii(request.Method) + " " + ValidUtf8(request.Path),
          respond = std::move(respond)](THttpReply reply) {
    TAppLog::InfoFmt("audit", "%s: %s -> %d", who, what, reply.Status);
    respond(std::move(reply));
  };
}

std::optional<THttpReply> TTtsHttpServer::CorsPreflight(const THttpRequest& request, TRespond& respond) {
  const std::string origin = Trim(request.Header("Origin"));
  if (origin.empty()) return std::nullopt;
  const std::vector<std::string> listed = FConfig.With([](const TSettings& s) { return s.CorsOrigins; });
  const auto same = [&](const std::string& entry) { return SameTextIgnoreCase(TrimOrigin(entry), TrimOrigin(origin)); };
  if (std::none_of(listed.begin(), listed.end(), same)) return std::nullopt;
  respond = [origin, respond = std::move(respond)](THttpReply reply) {
    reply.Headers.emplace_back("Access-Control-Allow-Origin", origin);
    reply.Headers.emplace_back("Vary", "Origin");
    reply.Headers.emplace_back("Access-Control-Expose-Headers", "ETag, Retry-After, X-KAVRO-Result");
    respond(std::move(reply));
  };
  if (UpperAscii(request.Method) != "OPTIONS" || request.Header("Access-Control-Request-Method").empty())
    return std::nullopt;
  THttpReply preflight = MakeReply(204, "", "");
  preflight.Headers = {{"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, DELETE"},
                       {"Access-Control-Allow-Headers", "Authorization, Content-Type, Accept"},
                       {"Access-Control-Max-Age", "600"}};
  return preflight;
}

namespace {

// The methods HTTP defines: a route answers 405 for those it does not take; any other
// method is not implemented here, never served as if it were one of them.
bool KnownMethod(const std::string& method) {
  static const std::set<std::string> kMethods{"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                              "OPTIONS", "TRACE", "CONNECT", "PATCH"};
  return kMethods.count(method) > 0;
}

// Bodies this large are read on a work thread, not a network thread.
constexpr std::size_t kQuickBodyBytes = 64 * 1024;
constexpr std::size_t kLargeBodyBytes = 4 * 1024 * 1024;

}  // namespace

const std::vector<TTtsHttpServer::TRoute>& TTtsHttpServer::Routes() {
  using S = TTtsHttpServer;
  using R = const THttpRequest&;
  using P = const std::string&;
  using A = const TRespond&;
  // Rows are tried in order; a path's first row whose method matches answers. Health answers
  // even a client over its rate limit; speech waits without holding a thread.
  static const std::vector<TRoute> kRoutes = {
      {"*", "/v1/health", "/v1/health", rsOpen, false, true, false, [](S& s, R, P, A respond) { respond(s.HandleHealth()); }},
      {"*", "/health", "/health", rsOpen, false, true, false, [](S& s, R, P, A respond) { respond(s.HandleHealth()); }},
      {"GET", "/v1/tts", "/v1/tts", rsSpeak, false, true, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      {"HEAD", "/v1/tts", "/v1/tts", rsSpeak, false, true, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      {"POST", "/v1/tts", "/v1/tts", rsSpeak, false, true, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      // The OpenAI-style routes refuse other methods in their own error shape.
      {"*", "/v1/audio/speech", "/v1/audio/speech", rsSpeak, true, true, true,
       [](S& s, R request, P, A respond) { s.HandleOpenAiSpeech(request, respond); }},
      {"POST", "/v1/announce", "/v1/announce", rsSpeak, false, false, true,
       [](S& s, R request, P, A respond) { s.HandleAnnounce(request, respond); }},
      {"POST", "/v1/announce/template", "/v1/announce/template", rsSpeak, false, false, true,
       [](S& s, R request, P, A respond) { s.HandleTemplateAnnounce(request, respond); }},
      {"GET", "/v1/templates", "/v1/templates", rsSpeak, false, false, true, [](S& s, R, P, A respond) { respond(s.HandleTemplates()); }},
      {"GET", "/v1/chimes", "/v1/chimes", rsSpeak, false, false, true, [](S& s, R request, P, A respond) { respond(s.HandleChimes(request)); }},
      {"*", "/v1/models", "/v1/models", rsSpeak, true, false, true, [](S& s, R request, P, A respond) { respond(s.HandleModels(request)); }},
      // Its refusal names what each method does.
      {"*", "/v1/models/download", "/v1/models/download", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleModelDownload(request)); }},
      {"*", "/metrics", "/metrics", rsMetrics, false, false, true, [](S& s, R, P, A respond) { respond(s.HandleMetrics()); }},
      // POST takes a JSON list; any other method one line in the query.
      {"*", "/v1/prewarm", "/v1/prewarm", rsAdmin, false, false, true, [](S& s, R request, P, A respond) { respond(s.HandlePrewarm(request)); }},
      {"*", "/v1/selftest", "/v1/selftest", rsAdmin, false, false, true, [](S& s, R request, P, A respond) { respond(s.HandleSelfTest(request)); }},
      {"*", "/selftest", "/selftest", rsAdmin, false, false, true, [](S& s, R request, P, A respond) { respond(s.HandleSelfTest(request)); }},
      {"GET", "/v1/voices", "/v1/voices", rsSpeak, false, false, true, [](S& s, R, P, A respond) { respond(s.HandleVoiceList()); }},
      {"DELETE", "/v1/voices", "/v1/voices", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceDelete(request)); }},
      {"POST", "/v1/voices", "/v1/voices", rsAdmin, false, false, true,
       [](S& s, R request, P path, A respond) { respond(s.HandleVoiceClone(request, path)); }},
      {"GET", "/v1/voices/", "/v1/voices", rsSpeak, false, false, true, [](S& s, R, P, A respond) { respond(s.HandleVoiceList()); }},
      {"DELETE", "/v1/voices/", "/v1/voices", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceDelete(request)); }},
      {"POST", "/v1/voices/", "/v1/voices", rsAdmin, false, false, true,
       [](S& s, R request, P path, A respond) { respond(s.HandleVoiceClone(request, path)); }},
      {"GET", "/v1/airlines", "/v1/airlines", rsAdmin, false, false, true,
       [](S& s, R, P, A respond) { respond(s.HandleAirlineBindings()); }},
      {"PUT", "/v1/airlines", "/v1/airlines", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleAirlines(request)); }},
      {"GET", "/v1/defaults", "/v1/defaults", rsAdmin, false, false, true,
       [](S& s, R, P, A respond) { respond(s.HandleDefaultBindings()); }},
      {"PUT", "/v1/defaults", "/v1/defaults", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleDefaults(request)); }},
      {"*", "/v1/stats", "/v1/stats", rsAdmin, false, false, true, [](S& s, R, P, A respond) { respond(s.HandleStats()); }},
      {"POST", "/v1/engine/restart", "/v1/engine/restart", rsAdmin, false, false, true,
       [](S& s, R request, P, A respond) { respond(s.HandleEngineRestart(request)); }},
      {"*", "/v1/log", "/v1/log", rsAdmin, false, false, true, [](S& s, R request, P, A respond) { respond(s.HandleLog(request)); }},
      {"DELETE", "/v1/cache", "/v1/cache", rsAdmin, false, false, true,
       [](S& s, R, P, A respond) {
         s.FService.ClearCache();
         respond(SendJson(200, nlohmann::ordered_json{{"cleared", true}}));
       }},
      // Only DELETE is served here; every other method finds nothing.
      {"*", "/v1/cache", "/v1/cache", rsAdmin, false, false, true,
       [](S&, R request, P, A respond) { respond(SendError(404, "not_found", "no such path: " + request.Path)); }},
  };
  return kRoutes;
}

const TTtsHttpServer::TRoute* TTtsHttpServer::FindRoute(const std::string& method, const std::string& path,
                                                        bool& methodAllowed) {
  // An exact path wins over a path under a folder row.
  const auto find = [&](bool exact) -> const TRoute* {
    const TRoute* any = nullptr;
    for (const TRoute& route : Routes()) {
      const std::string_view pattern = route.Path;
      const bool matches = exact ? pattern == path : pattern.ends_with('/') && StartsWith(path, std::string(pattern));
      if (!matches) continue;
      if (!any) any = &route;
      if (std::string_view(route.Method) == "*" || route.Method == method) {
        methodAllowed = true;
        return &route;
      }
    }
    return any;
  };
  methodAllowed = false;
  if (const TRoute* route = find(true)) return route;
  return find(false);
}

void TTtsHttpServer::Dispatch(THttpRequest request, TRespond respond) {
  if (std::optional<THttpReply> preflight = CorsPreflight(request, respond)) return respond(std::move(*preflight));
  bool allowed = false;
  const TRoute* route = FindRoute(UpperAscii(request.Method), LowerAscii(request.Path), allowed);
  respond = [this, label = route ? route->Label : "other", respond = std::move(respond)](THttpReply reply) {
    FRequests.Count(label, reply.Status);
    respond(std::move(reply));
  };
  if (route && allowed && route->OnNetworkThread && request.Body.size() <= kQuickBodyBytes) return Route(request, respond);
  FService.RunBlocking([this, held = std::make_shared<THttpRequest>(std::move(request)), respond = std::move(respond)]() mutable {
    const bool large = held->Body.size() > kLargeBodyBytes;
    Route(*held, respond);
    held.reset();
    if (large) ReturnFreeMemory();  // a burst of large bodies leaves nothing resident behind
  });
}

THttpReply TTtsHttpServer::HandleCommand(const THttpRequest& request) {
  THttpReply reply = AwaitCallback<THttpReply>([&](TRespond respond) { Route(request, respond); });
  // A streamed body is gathered whole; one that ends early says why in the X-KAVRO-Error header.
  for (auto source = std::move(reply.Stream); source;) {
    TPiece piece = AwaitCallback<TPiece>([&](std::function<void(TPiece)> give) { source->Next(std::move(give)); });
    reply.Body += piece.Bytes;
    if (!piece.Error.empty()) reply.Headers.emplace_back("X-KAVRO-Error", piece.Error);
    if (piece.Last) break;
  }
  return reply;
}

void TTtsHttpServer::Route(const THttpRequest& request, const TRespond& respond) {
  const std::string path = LowerAscii(request.Path);
  const std::string method = UpperAscii(request.Method);
  try {
    if (!KnownMethod(method))
      return respond(SendError(501, "not_implemented", "the method " + ValidUtf8(request.Method) + " is not served here"));
    bool allowed = false;
    const TRoute* route = FindRoute(method, path, allowed);
    TCaller caller{"", request.Peer};
    const std::optional<THttpReply> refused = route ? Refusal(*route, request, caller) : std::nullopt;
    // Operators' calls are audited, refused ones too.
    const TRespond answer = route && route->Scope == rsAdmin ? Audited(request, caller.Who, respond) : respond;
    if (refused) return answer(route->OpenAiErrors ? InOpenAiShape(*refused) : *refused);
    if (route && allowed && !route->RateLimited) return route->Answer(*this, request, path, answer);
    if (CheckRateLimit(caller.Limit)) {
      THttpReply reply = SendError(429, "rate_limited",
                                   fmt::sprintf("over the limit of %d requests per minute", FConfig.Settings().RateLimitPerMinute));
      reply.Headers.emplace_back("Retry-After", "60");
      return respond(std::move(reply));
    }
    if (!route) return respond(SendError(404, "not_found", "no such path: " + request.Path));
    if (!allowed) return respond(MethodNotAllowed(request.Method));
    route->Answer(*this, request, path, answer);
  } catch (const ETtsError& e) {
    // A request member the service does not accept.
    respond(SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()));
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "unhandled exception while serving %s %s: %s", method, path, e.what());
    respond(SendError(500, "internal", e.what()));
  }
}

}  // namespace kavro
