/*
 * Carries each HTTP request from the listener to the handler of its route, deciding on the way who
 * may ask, how often, and on which thread the work runs. The listener hands the header to
 * CheckHead() before the body is read and the whole request to Dispatch() afterwards; both look
 * routes up in the one table of Routes(). Screen() joins the lookup with the key, address and
 * browser checks and the rate limit, and Answered() wraps the reply so that it is counted, audited
 * and put in the right shape. Counts of calls and failed authentications are shared between
 * threads under FLock.
 */
#include "http/tts_http_server.h"

#include "http/bind_check.h"
#include "http/access_checks.h"


#include <algorithm>
#include <set>

#include "config/api_keys.h"
#include "i18n/catalogue.h"
#include "i18n/thread_language.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "platform/address_list.h"
#include "platform/await.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/network.h"
#include "types/names.h"

namespace kavro {
namespace {

// The listener's bounds as the settings have them.
THttpLimits ListenerLimits(const TSettings& settings) {
  THttpLimits limits;
  // Only the thread count comes from the settings; the other limits keep the defaults of
  // THttpLimits. The constructor reads this once, so a later change of the setting does not reach
  // a listener that already exists.
  limits.Threads = settings.IoThreads;
  return limits;
}

using json = nlohmann::json;
const char* const kSource = "http";
constexpr int kMaxJsonDepth = 64;

std::string BindIp(const TAppConfig& config) { return BindIpOf(config.Settings().BindAddress); }

// Lower ranks come first in RankAddresses(): 192.168 is 0, 10 is 1, the private part of 172 is 2,
// other addresses are 3, and the rest of 172 comes last with 4.
int AddressRank(const std::string& address) {
  if (StartsWith(address, "192.168.")) return 0;
  if (StartsWith(address, "10.")) return 1;
  if (StartsWith(address, "172.")) {
    int second = 0;
    const std::string rest = address.substr(4);
    // Takes the second number of the address, the text up to the next dot. A 20 there lies between
    // 16 and 31 and gives rank 2; a 32 gives rank 4.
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

// Attaches a short description of what was changed. Audited() prints it in brackets after the
// request line; it is kept apart from the body.
THttpReply Noted(std::string change, THttpReply reply) {
  reply.Audit = std::move(change);
  return reply;
}

std::string Shown(const std::string& voiceId) { return voiceId.empty() ? "(none)" : voiceId; }

// ListedRefusal() reads the member "message" back out of this body for the request list, so the
// name must stay the same in both places.
THttpReply SendError(int status, const std::string& error, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = error;
  body["message"] = message;
  return SendJson(status, body);
}

// Accepts a JSON object and nothing else: an empty body, an array or a bare number is refused like
// broken JSON. On false, error holds the finished 400 reply and doc must not be used.
bool ParseJsonBody(const std::string& body, json& doc, THttpReply& error) {
  bool tooDeep = false;
  // The parser calls this at each event, and false tells it to drop the value. Once the limit has
  // been passed every later event is turned down too, so the rest of a deeply nested body is not
  // built up in memory.
  const json::parser_callback_t depthCheck = [&](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  if (!Trim(body).empty()) doc = json::parse(body, depthCheck, false);
  // Has to come before the general test: a body dropped for its depth fails that one as well, and
  // would be reported as invalid JSON.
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

// Puts the address a client on the local network can most likely use first, which Endpoint() then
// shows. Loopback and link-local addresses are dropped, so the result may be empty. Equal ranks
// are ordered as text, where an ending of .10 comes before .9.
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

// One of the two settings is enough to count as configured. A half-finished setup thus reaches
// LoadCertificate() and is refused there, where asking for both would take it for plain HTTP.
bool TlsConfigured(const TSettings& settings) { return !Trim(settings.TlsCert).empty() || !Trim(settings.TlsKey).empty(); }

// Never returns an empty list, which Endpoint() depends on when it takes the first entry.
std::vector<std::string> ReachableUrls(const TAppConfig& config) {
  const TSettings settings = config.Settings();
  const char* scheme = TlsConfigured(settings) ? "https" : "http";
  // Only the IPv4 wildcard stands for several addresses and is expanded below. Any other setting
  // is shown as it was written.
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
      FBoardStreams(parts.Board),
      FListener([this](THttpRequest request, TRespond respond) { Dispatch(std::move(request), std::move(respond)); },
                ListenerLimits(parts.Config.Settings()), [this](THttpRequest& head) { return CheckHead(head); }) {}

TTtsHttpServer::~TTtsHttpServer() {
  Stop();
  // Connection threads call into this object until they end.
  FListener.WaitForConnections();
}

std::string TTtsHttpServer::Endpoint() const { return ReachableUrls(FConfig).front(); }

// Does nothing when the server already runs. The certificate and the bind address are checked
// before the listener starts, so a fault in either is logged and thrown without a port having been
// opened.
void TTtsHttpServer::Start() {
  if (Running()) return;
  FBoardStreams.Reopen();  // after a stop: screens may follow the board again
  const std::string ip = BindIp(FConfig);
  const auto port = static_cast<unsigned short>(FConfig.Settings().Port);
  try {
    // A certificate that cannot be used stops the start: never plain HTTP instead.
    LoadCertificate();
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "not started: %s", e.what());
    throw;
  }
  if (const std::string fault = BindAddressFault(FConfig.Settings().BindAddress); !fault.empty()) {
    TAppLog::ErrorFmt(kSource, "not started: %s", fault);
    throw std::runtime_error(fault);
  }
  try {
    FListener.Start(ip, port);
    // Recorded only after the listener has started, so that AnswersHealth() keeps asking the
    // address really bound even when the setting has changed since.
    FBoundIp = ip;
    CheckAccessSettings();
    TAppLog::InfoFmt(kSource, "service started on %s", Endpoint());
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "failed to start on %s:%d - %s", ip, static_cast<int>(port), e.what());
    // The text of the exception is what tells a bind failure from others here. One that mentions
    // "bind", in any case, is replaced by the message about the port; the rest go on unchanged.
    if (LowerAscii(e.what()).find("bind") != std::string::npos)
      throw std::runtime_error(PortInUseMessage(port));
    throw;
  }
}

// Only warns and never stops the start. The lists are parsed for their rejected entries alone and
// the parsed result is dropped; the checks of each request parse the settings again for
// themselves.
void TTtsHttpServer::CheckAccessSettings() const {
  const TSettings settings = FConfig.Settings();
  for (const auto& [name, entries] : {std::pair{"server.adminFrom", settings.AdminFrom},
                                      std::pair{"server.publishFrom", settings.PublishFrom},
                                      std::pair{"server.trustedProxies", settings.TrustedProxies}}) {
    std::vector<std::string> rejected;
    TAddressList::Parse(entries, &rejected);
    for (const std::string& entry : rejected)
      TAppLog::WarnFmt(kSource,
                       "%s: \"%s\" is left out: it is neither an address nor a network of /8 or longer "
                       "(write 0.0.0.0/0 or ::/0 to mean every address)",
                       name, entry);
  }
}

// Has three outcomes: with neither file set it returns and leaves the listener as it is, with only
// one set it throws, and with both it passes the trimmed paths on. Callers cannot conclude from a
// normal return that a certificate was loaded.
void TTtsHttpServer::LoadCertificate() {
  const TSettings settings = FConfig.Settings();
  if (!TlsConfigured(settings)) return;
  if (Trim(settings.TlsCert).empty() || Trim(settings.TlsKey).empty())
    throw std::runtime_error(Tr("HTTPS 要同时设置 server.tlsCert(证书)和 server.tlsKey(私钥)"));
  FListener.UseTls(Trim(settings.TlsCert), Trim(settings.TlsKey));
}

// Returns false only when a new certificate could not be loaded and the one in use was kept.
// Turning TLS on or off is not possible here: both cases log that they wait for the next start and
// count as success.
bool TTtsHttpServer::ReloadCertificate() {
  if (!FListener.Tls()) {
    if (TlsConfigured(FConfig.Settings()))
      TAppLog::Warn(kSource, "server.tlsCert and server.tlsKey take effect at the next start");
    return true;
  }
  try {
    LoadCertificate();
    // LoadCertificate() returns quietly when both settings are empty, so this test must come
    // before the line that reports a certificate as loaded.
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

// Sends a real request to this server's own health route, which is open and outside the rate
// limit, so the check needs no key and does not fail because of other traffic. Every exception on
// the way counts as no answer.
bool TTtsHttpServer::AnswersHealth(int timeoutMs) {
  if (!Running()) return false;
  // The wildcard is an address to listen on, not one to connect to, so loopback takes its place.
  std::string host = FBoundIp == "0.0.0.0" ? "127.0.0.1" : FBoundIp;
  // An IPv6 address contains colons and needs square brackets in a URL, or its end would be read
  // as the port.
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

// Whether the server was running is read first, because it no longer is by the time of the log
// line. The board's event streams are closed before the listener, and Start() opens them again.
void TTtsHttpServer::Stop() {
  const bool wasRunning = Running();
  FBoardStreams.CloseAll();
  FListener.Stop();
  if (wasRunning) TAppLog::Info(kSource, "service stopped");
}

// The order matters: first no new connections, then the board streams, the service and the
// engines, and the listener only after them, while requests in progress can still be answered. The
// final wait keeps this from returning while a connection thread may still call into the object.
void TTtsHttpServer::ShutDown() {
  const bool wasRunning = Running();
  FListener.StopAccepting();
  FBoardStreams.CloseAll();
  FService.BeginShutdown();
  FParts.Engines.Stop();
  FListener.Stop();
  FListener.WaitForConnections();
  if (wasRunning) TAppLog::Info(kSource, "service stopped");
}

// Operators get ten times the normal limit and at least 600 calls a minute: 30 gives 600, and 100
// gives 1000. Zero or less means no limit and stays 0.
int OperatorRateLimit(int limit) { return limit <= 0 ? 0 : std::max(600, limit * 10); }

// Returns true when the caller is over the limit. Each caller has a window of one minute that
// opens with its first call, kept as start time and count. With a limit of 3, the first three
// calls pass and the fourth is refused, until 60 s after the first. Refused calls are not counted
// and do not lengthen the window.
bool TTtsHttpServer::CheckRateLimit(const std::string& caller, bool operatorCall) {
  int limit = FConfig.With([](const TSettings& s) { return s.RateLimitPerMinute; });
  if (operatorCall) limit = OperatorRateLimit(limit);
  if (limit <= 0) return false;
  const auto now = FNow();
  std::lock_guard lock(FLock);
  // Windows older than a minute mean nothing any more: dropping them keeps the table small.
  std::erase_if(FHits, [&](const auto& item) { return now - item.second.first >= std::chrono::seconds(60); });
  // The sweep above has also removed the caller's own window if it was a minute old, so an entry
  // found here is still current. Looking up first would go on refusing by an old count.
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

// Gives a set of bits of which a key needs just one, as Refusal() tests for any overlap. A key
// made for speaking can therefore follow the board, and either speaking or publishing opens the
// announce routes. An open route does not get this far.
unsigned KeyScopeOf(TTtsHttpServer::TScope scope) {
  switch (scope) {
    case TTtsHttpServer::rsAdmin: return ksAdmin;
    case TTtsHttpServer::rsMetrics: return ksMetrics;
    case TTtsHttpServer::rsDisplay: return ksDisplay | ksSpeak | ksPublish | ksAdmin;
    case TTtsHttpServer::rsAnnounce: return ksSpeak | ksPublish;
    case TTtsHttpServer::rsPublish: return ksPublish | ksAdmin;
    default: return ksSpeak;
  }
}

// Tells a missing key from a wrong one, both in the message and in the challenge: the error
// attribute of a Bearer challenge belongs there only when a token was presented.
THttpReply Unauthorized(bool keyGiven) {
  THttpReply reply = SendError(401, "unauthorized",
                               keyGiven ? Tr("这个 API 密钥不对,或者已经吊销了")
                                        : Tr("这个服务需要 API 密钥:请求要带 Authorization: Bearer <密钥>"));
  reply.Headers.emplace_back("WWW-Authenticate",
                             keyGiven ? R"(Bearer realm="kavro", error="invalid_token")" : R"(Bearer realm="kavro")");
  return reply;
}

}  // namespace

// Returns nothing when the request may go on. The tests run from cheap to specific: in-process
// calls, open routes, the key and its scope, then address and browser. The caller is filled in
// before each return, because the audit and the rate limit need to know who asked even when the
// answer is a refusal.
std::optional<THttpReply> TTtsHttpServer::Refusal(const TRoute& route, const THttpRequest& request, TCaller& caller) {
  // The window and tools call in-process, without a peer; the listener always names one.
  if (request.Peer.empty()) {
    // An empty peer skips every check below, and the empty second field keeps the call out of the
    // rate limit in Screen(). Code that passes on a request from outside must therefore fill in
    // Peer.
    caller = {"this process", "", ""};
    return std::nullopt;
  }
  caller = {"address " + request.Peer, request.Peer, request.Peer};
  if (route.Scope == rsOpen) return std::nullopt;
  if (FConfig.KeysRequired()) {
    const std::string presented = BearerToken(request.Header("Authorization"));
    const std::optional<TApiKey> key = FConfig.KeyFor(presented);
    if (!key) return FailedAuthentication(request, !presented.empty());
    // From here on the rate limit goes by the key's name and not by the address, so all clients
    // that use one key share one count.
    caller = {"key " + key->Name, "key " + key->Name, request.Peer};
    const unsigned needed = KeyScopeOf(route.Scope);
    if (!(key->Scopes & needed)) {
      TAppLog::WarnFmt(kSource, "refused %s %s to key %s: it lacks the scope %s", UpperAscii(request.Method),
                       ValidUtf8(request.Path), key->Name, ScopeNames(needed));
      return SendError(403, "forbidden", TrFormat("密钥“%s”没有这个接口要的 %s 权限", key->Name, ScopeNames(needed)));
    }
  }
  // Speaking, publishing and the board answer any address (publishing decides who may on
  // its own); a browser's request must come from a page of this server's own.
  if (route.Scope != rsAdmin && route.Scope != rsMetrics) return FromBrowser(request) ? BrowserRefusal(request) : std::nullopt;
  // Operator and metrics routes ask for a listed address even when the key was good. Their browser
  // check also runs for requests that do not look like a browser's, so the Host header is compared
  // for every caller.
  if (std::optional<THttpReply> refused = AddressRefusal(request)) return refused;
  return BrowserRefusal(request);
}

// Counts failures for each address in windows of one minute and answers 401 at first, then 429.
// The log is held back as well: an address is logged at its first failure and then at most once a
// minute, with the number since. After a first line, ten failures within 30 s stay silent, and one
// after 60 s reports 11.
std::optional<THttpReply> TTtsHttpServer::FailedAuthentication(const THttpRequest& request, bool keyGiven) {
  constexpr int kFreeFailuresPerMinute = 60;
  ++FAuthFailures;
  const auto now = FNow();
  int unlogged = 0;
  bool over = false;
  {
    std::lock_guard lock(FLock);
    // Goes by the time of the last log line. The span is longer than the 60 s between lines, which
    // leaves the next failure time to report what has not been logged yet.
    std::erase_if(FFailures, [&](const auto& item) { return now - item.second.LoggedAt >= std::chrono::minutes(2); });
    auto [it, fresh] = FFailures.try_emplace(request.Peer, TFailures{now, 0, now, 0});
    TFailures& f = it->second;
    // Starts a new window with a count of zero but carries LoggedAt and Unlogged over, since the
    // log keeps a rhythm of its own.
    if (now - f.WindowStart >= std::chrono::seconds(60)) f = {now, 0, f.LoggedAt, f.Unlogged};
    // The count goes up before the comparison: the 60th failure in a window still gets a 401, the
    // 61st the 429.
    over = ++f.Count > kFreeFailuresPerMinute;
    ++f.Unlogged;
    if (fresh || now - f.LoggedAt >= std::chrono::seconds(60)) {
      unlogged = f.Unlogged;
      f.Unlogged = 0;
      f.LoggedAt = now;
    }
  }
  // The number was copied out under the lock and is written after its release, so that writing the
  // log does not hold up other threads.
  if (unlogged > 0)
    TAppLog::WarnFmt(kSource, "failed authentication from address %s: %d attempt(s) since the last line (last: %s %s)",
                     request.Peer, unlogged, UpperAscii(request.Method), ValidUtf8(request.Path));
  if (!over) return Unauthorized(keyGiven);
  THttpReply reply = SendError(429, "rate_limited", Tr("这个地址认证失败的次数太多了;请一分钟后再试"));
  reply.Headers.emplace_back("Retry-After", "60");
  return reply;
}

// Reads the setting afresh for each request, so a changed list counts from the next one. The
// answer names both the present list and the address that was seen, which behind a trusted proxy
// is the client's own.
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

// Browsers add these headers themselves, and a page's script cannot remove them. The prefix has 10
// characters, and the longer name asked for means that something must follow it, as in
// Sec-Fetch-Site.
bool FromBrowser(const THttpRequest& request) {
  if (!request.Header("Origin").empty()) return true;
  for (const auto& [name, value] : request.Headers)
    if (name.size() > 10 && SameTextIgnoreCase(name.substr(0, 10), "Sec-Fetch-")) return true;
  return false;
}

// Tests the Host first and then the browser's own mark for a request from another site. Methods
// other than GET and HEAD must also come from an accepted origin and send any body as JSON.
std::optional<THttpReply> TTtsHttpServer::BrowserRefusal(const THttpRequest& request) {
  const std::string host = request.Header("Host");
  const auto [names, origins] =
      FConfig.With([](const TSettings& s) { return std::make_pair(s.HostNames, s.CorsOrigins); });
  const auto refuse = [&](const std::string& why, std::string message) {
    TAppLog::WarnFmt(kSource, "refused %s %s from address %s: %s", UpperAscii(request.Method), ValidUtf8(request.Path),
                     request.Peer, why);
    return SendError(403, "forbidden", std::move(message));
  };
  // A name nobody listed is how a page of another site reaches this port through DNS.
  if (!HostAllowed(host, names))
    return refuse("Host " + ValidUtf8(host) + " is not in server.hostNames",
                  TrFormat("这个接口不接受主机名“%s”:用 IP 地址或 localhost,或者把这个名字加进 config.json 的 server.hostNames", ValidUtf8(HostName(host))));
  if (SameTextIgnoreCase(request.Header("Sec-Fetch-Site"), "cross-site"))
    return refuse("sent by a page of another site", Tr("这个接口不接受别的网站的页面发来的请求"));
  const std::string method = UpperAscii(request.Method);
  if (method == "GET" || method == "HEAD") return std::nullopt;
  if (!OriginAllowed(request.Header("Origin"), host, origins))
    return refuse("Origin " + ValidUtf8(request.Header("Origin")) + " is neither this server nor in server.corsOrigins",
                  TrFormat("这个接口不接受来自“%s”的页面的改动;要允许它,把它加进 config.json 的 server.corsOrigins", ValidUtf8(TrimOrigin(request.Header("Origin")))));
  const bool body = !request.Header("Transfer-Encoding").empty() ||
                    (!Trim(request.Header("Content-Length")).empty() && Trim(request.Header("Content-Length")) != "0");
  // A page may send a form or plain text to another site without asking, whereas application/json
  // makes the browser send a preflight first. A Content-Length of 0 counts as no body, so an empty
  // POST needs no type.
  if (body && !JsonMediaType(request.Header("Content-Type")))
    return SendError(415, "unsupported_media_type", Tr("这个接口的请求体要是 JSON:请带 Content-Type: application/json"));
  return std::nullopt;
}

// Wraps respond so that the audit line is written when the reply is ready and can show its status.
// Everything it needs is copied into the closure, because the reply may come after the request
// object is gone.
TRespond TTtsHttpServer::Audited(const THttpRequest& request, const TCaller& caller, TRespond respond) {
  std::string who = caller.Who;
  // A caller known by its address already has it in the name; only one known by a key gets the
  // address added.
  if (!caller.Address.empty() && caller.Who != "address " + caller.Address) who += " from " + caller.Address;
  return [who, what = UpperAscii(request.Method) + " " + ValidUtf8(request.Path),
          respond = std::move(respond)](THttpReply reply) {
    if (reply.Audit.empty())
      TAppLog::InfoFmt("audit", "%s: %s -> %d", who, what, reply.Status);
    else
      TAppLog::InfoFmt("audit", "%s: %s (%s) -> %d", who, what, reply.Audit, reply.Status);
    respond(std::move(reply));
  };
}

// Does two jobs: for a listed origin it replaces respond with one that adds the CORS headers, and
// for OPTIONS it returns the finished answer. Callers must go on with the replaced respond for
// refusals as well, since a browser hides a reply without these headers from the page.
std::optional<THttpReply> TTtsHttpServer::CorsPreflight(const THttpRequest& request, TRespond& respond) {
  const std::string origin = Trim(request.Header("Origin"));
  const bool options = UpperAscii(request.Method) == "OPTIONS";
  const bool allowed = OriginListed(origin, FConfig.With([](const TSettings& s) { return s.CorsOrigins; }));
  if (allowed)
    respond = [origin, respond = std::move(respond)](THttpReply reply) {
      reply.Headers.emplace_back("Access-Control-Allow-Origin", origin);
      reply.Headers.emplace_back("Vary", "Origin");
      reply.Headers.emplace_back("Access-Control-Expose-Headers", "ETag, Retry-After, X-KAVRO-Result, X-KAVRO-Board-Id, X-KAVRO-Board-Error");
      respond(std::move(reply));
    };
  // OPTIONS asks what may be sent; it never runs a route.
  if (!options) return std::nullopt;
  // An OPTIONS that is not an allowed preflight learns only the methods.
  // Access-Control-Allow-Origin is not set here: the wrapped respond adds it when the caller sends
  // this reply through it.
  THttpReply preflight = MakeReply(204, "", "");
  preflight.Headers = {{"Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"}};
  if (allowed && !request.Header("Access-Control-Request-Method").empty())
    preflight.Headers = {{"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE"},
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

// "/" and "/console" lead to the console's own folder, whose relative links then resolve.
THttpReply ConsoleRedirect() {
  THttpReply reply = MakeReply(302, "text/plain; charset=utf-8", "/console/\n");
  reply.Headers.emplace_back("Location", "/console/");
  AddConsoleHeaders(reply);
  return reply;
}

// "/display" leads to its folder, with the screen's zone and languages.
THttpReply DisplayRedirect(const THttpRequest& request) {
  // Passes the query on so that the screen keeps its choices: zone=A leads to /display/?zone=A.
  // Without a query no question mark is added.
  const std::string target = "/display/" + (request.RawQuery.empty() ? "" : "?" + request.RawQuery);
  THttpReply reply = MakeReply(302, "text/plain; charset=utf-8", target + "\n");
  reply.Headers.emplace_back("Location", target);
  AddConsoleHeaders(reply);
  return reply;
}

// Whether a request's header says a body follows.
bool AnnouncesBody(const THttpRequest& head) {
  // A chunked body announces no length, so Transfer-Encoding alone is enough. A length of 0 means
  // that nothing follows.
  const std::string length = Trim(head.Header("Content-Length"));
  return (!length.empty() && length != "0") || !head.Header("Transfer-Encoding").empty();
}

// Only changes to what is behind a route carry a body; the open pages and health never do.
bool TakesBody(const TTtsHttpServer::TRoute& route, const std::string& method) {
  // Judges by the request's own method and not by the route's, because a row with * also answers
  // GET. CheckHead() refuses a body with 413 where this is false.
  return route.Scope != TTtsHttpServer::rsOpen && (method == "POST" || method == "PUT" || method == "PATCH");
}

// Bodies this large are read on a work thread, not a network thread.
constexpr std::size_t kQuickBodyBytes = 64 * 1024;
// Above this size Dispatch() gives freed memory back to the system once the route has returned.
constexpr std::size_t kLargeBodyBytes = 4 * 1024 * 1024;

}  // namespace

// The one table behind dispatching, screening and the printed reference; a new row also needs its
// description there, or RouteReference() throws. A row gives method, path, the label it is counted
// under, scope, whether errors take OpenAI's shape, the kind of thread, whether the rate limit
// applies, and the function that answers. The table is built once, on the first call, so pointers
// to its rows stay valid.
const std::vector<TTtsHttpServer::TRoute>& TTtsHttpServer::Routes() {
  using S = TTtsHttpServer;
  using R = const THttpRequest&;
  using P = const std::string&;
  using A = const TRespond&;
  // Rows are tried in order; a path's first row whose method matches answers. Health answers
  // even a client over its rate limit; speech waits without holding a thread.
  static const std::vector<TRoute> kRoutes = {
      {"*", "/v1/health", "/v1/health", rsOpen, false, rtNetwork, false, [](S& s, R, P, A respond) { respond(s.HandleHealth()); }},
      {"*", "/health", "/health", rsOpen, false, rtNetwork, false, [](S& s, R, P, A respond) { respond(s.HandleHealth()); }},
      // The operator's console: its files are open, the API calls they make are not.
      {"GET", "/console/", "/console", rsOpen, false, rtNetwork, true, [](S& s, R, P path, A respond) { respond(s.HandleConsole(path)); }},
      {"HEAD", "/console/", "/console", rsOpen, false, rtNetwork, true, [](S& s, R, P path, A respond) { respond(s.HandleConsole(path)); }},
      {"GET", "/console", "/console", rsOpen, false, rtNetwork, true, [](S&, R, P, A respond) { respond(ConsoleRedirect()); }},
      {"GET", "/", "/console", rsOpen, false, rtNetwork, true, [](S&, R, P, A respond) { respond(ConsoleRedirect()); }},
      {"GET", "/v1/tts", "/v1/tts", rsSpeak, false, rtNetwork, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      {"HEAD", "/v1/tts", "/v1/tts", rsSpeak, false, rtNetwork, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      {"POST", "/v1/tts", "/v1/tts", rsSpeak, false, rtNetwork, true, [](S& s, R request, P, A respond) { s.HandleTts(request, respond); }},
      // The OpenAI-style routes refuse other methods in their own error shape.
      {"*", "/v1/audio/speech", "/v1/audio/speech", rsSpeak, true, rtNetwork, true,
       [](S& s, R request, P, A respond) { s.HandleOpenAiSpeech(request, respond); }},
      {"POST", "/v1/announce", "/v1/announce", rsAnnounce, false, rtWork, true,
       [](S& s, R request, P, A respond) { s.HandleAnnounce(request, respond); }},
      {"POST", "/v1/announce/template", "/v1/announce/template", rsAnnounce, false, rtWork, true,
       [](S& s, R request, P, A respond) { s.HandleTemplateAnnounce(request, respond); }},
      {"GET", "/favicon.ico", "/favicon.ico", rsOpen, false, rtNetwork, true,
       [](S& s, R, P, A respond) { respond(s.HandleConsole("/console/favicon.svg")); }},
      // The display screens: the page is open, the board needs a key with the display or speak scope.
      {"GET", "/display/", "/display", rsOpen, false, rtNetwork, true, [](S& s, R, P path, A respond) { respond(s.HandleDisplay(path)); }},
      {"GET", "/display", "/display", rsOpen, false, rtNetwork, true, [](S&, R request, P, A respond) { respond(DisplayRedirect(request)); }},
      {"GET", "/v1/board", "/v1/board", rsDisplay, false, rtNetwork, true, [](S& s, R request, P, A respond) { respond(s.HandleBoard(request)); }},
      {"GET", "/v1/board/events", "/v1/board/events", rsDisplay, false, rtNetwork, false,
       [](S& s, R request, P, A respond) { respond(s.HandleBoardEvents(request)); }},
      // Taking an entry off: its publisher or an operator.
      {"DELETE", "/v1/board/", "/v1/board/{id}", rsPublish, false, rtBoard, true,
       [](S& s, R request, P, A respond) { s.HandleBoardWithdraw(request, respond); }},
      {"POST", "/v1/board/", "/v1/board/{id}/playing", rsPublish, false, rtBoard, true,
       [](S& s, R request, P, A respond) { s.HandleBoardPlaying(request, respond); }},
      {"GET", "/v1/templates", "/v1/templates", rsSpeak, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleTemplates()); }},
      {"GET", "/v1/chimes", "/v1/chimes", rsSpeak, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleChimes(request)); }},
      {"*", "/v1/models", "/v1/models", rsSpeak, true, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleModels(request)); }},
      // Its refusal names what each method does.
      {"*", "/v1/models/download", "/v1/models/download", rsAdmin, false, rtWork, true,
       [](S& s, R request, P, A respond) { respond(s.HandleModelDownload(request)); }},
      {"*", "/metrics", "/metrics", rsMetrics, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleMetrics()); }},
      // POST takes a JSON list; any other method one line in the query.
      {"*", "/v1/prewarm", "/v1/prewarm", rsAdmin, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandlePrewarm(request)); }},
      {"*", "/v1/selftest", "/v1/selftest", rsAdmin, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleSelfTest(request)); }},
      {"*", "/selftest", "/selftest", rsAdmin, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleSelfTest(request)); }},
      {"GET", "/v1/voices", "/v1/voices", rsSpeak, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleVoiceList()); }},
      {"DELETE", "/v1/voices", "/v1/voices", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceDelete(request)); }},
      {"POST", "/v1/voices", "/v1/voices", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P path, A respond) { respond(s.HandleVoiceClone(request, path)); }},
      // Before the folder of every voice path: a voice's recording is the operators' to hear.
      {"GET", "/v1/voices/reference/", "/v1/voices/reference", rsAdmin, false, rtWork, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceReference(request)); }},
      {"GET", "/v1/voices/", "/v1/voices", rsSpeak, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleVoiceList()); }},
      {"PATCH", "/v1/voices/", "/v1/voices", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceEdit(request)); }},
      {"DELETE", "/v1/voices/", "/v1/voices", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleVoiceDelete(request)); }},
      {"POST", "/v1/voices/", "/v1/voices", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P path, A respond) { respond(s.HandleVoiceClone(request, path)); }},
      {"GET", "/v1/airlines", "/v1/airlines", rsAdmin, false, rtWork, true,
       [](S& s, R, P, A respond) { respond(s.HandleAirlineBindings()); }},
      {"PUT", "/v1/airlines", "/v1/airlines", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleAirlines(request)); }},
      {"GET", "/v1/defaults", "/v1/defaults", rsAdmin, false, rtWork, true,
       [](S& s, R, P, A respond) { respond(s.HandleDefaultBindings()); }},
      {"PUT", "/v1/defaults", "/v1/defaults", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleDefaults(request)); }},
      {"*", "/v1/stats", "/v1/stats", rsAdmin, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleStats()); }},
      {"POST", "/v1/engine/restart", "/v1/engine/restart", rsAdmin, false, rtWork, true,
       [](S& s, R request, P, A respond) { respond(s.HandleEngineRestart(request)); }},
      {"*", "/v1/log", "/v1/log", rsAdmin, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleLog(request)); }},
      {"GET", "/v1/cache", "/v1/cache", rsAdmin, false, rtWork, true, [](S& s, R request, P, A respond) { respond(s.HandleCacheList(request)); }},
      {"DELETE", "/v1/cache", "/v1/cache", rsAdmin, false, rtWork, true,
       [](S& s, R, P, A respond) {
         s.FService.ClearCache();
         respond(Noted("cache cleared", SendJson(200, nlohmann::ordered_json{{"cleared", true}})));
       }},
      {"DELETE", "/v1/cache/", "/v1/cache/{key}", rsAdmin, false, rtWork, true,
       [](S& s, R request, P, A respond) { respond(s.HandleCacheRemove(request)); }},
      // Only GET and DELETE are served here; every other method finds nothing.
      {"*", "/v1/cache", "/v1/cache", rsAdmin, false, rtWork, true,
       [](S&, R request, P, A respond) { respond(SendError(404, "not_found", "no such path: " + request.Path)); }},
      {"GET", "/v1/settings", "/v1/settings", rsAdmin, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleSettings()); }},
      {"PUT", "/v1/settings", "/v1/settings", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleSettingsChange(request)); }},
      {"GET", "/v1/keys", "/v1/keys", rsAdmin, false, rtWork, true, [](S& s, R, P, A respond) { respond(s.HandleKeyList()); }},
      {"POST", "/v1/keys", "/v1/keys", rsAdmin, false, rtLibrary, true, [](S& s, R request, P, A respond) { respond(s.HandleKeyAdd(request)); }},
      {"DELETE", "/v1/keys/", "/v1/keys", rsAdmin, false, rtLibrary, true,
       [](S& s, R request, P, A respond) { respond(s.HandleKeyRevoke(request)); }},
  };
  return kRoutes;
}

// Expects the method in upper case and the path in lower case. When the path is known but the
// method is not, it returns the path's first row with methodAllowed false, which lets Screen()
// check the caller and then answer 405. PUT /v1/tts, for example, gives the GET row. Null means
// that no row has the path.
const TTtsHttpServer::TRoute* TTtsHttpServer::FindRoute(const std::string& method, const std::string& path,
                                                        bool& methodAllowed) {
  // An exact path wins over a path under a folder row.
  const auto find = [&](bool exact) -> const TRoute* {
    const TRoute* any = nullptr;
    for (const TRoute& route : Routes()) {
      const std::string_view pattern = route.Path;
      // "/" is the root page only, never a folder of every path.
      const bool matches =
          exact ? pattern == path : pattern.size() > 1 && pattern.ends_with('/') && StartsWith(path, std::string(pattern));
      if (!matches) continue;
      // Remembers the first row of the path in case none of its rows takes the method.
      if (!any) any = &route;
      if (std::string_view(route.Method) == "*" || route.Method == method) {
        methodAllowed = true;
        return &route;
      }
    }
    return any;
  };
  methodAllowed = false;
  // An exact path ends the search even if its method does not fit. DELETE /v1/board/events is thus
  // a 405 and does not reach the folder row that takes entries off the board.
  if (const TRoute* route = find(true)) return route;
  return find(false);
}

// Runs on the header alone, so a refused request is answered without its body being read. It puts
// the real client in place of a trusted proxy in head.Peer, and the checks that follow go by that
// address. A verdict without a refusal lets the request go on.
THeadVerdict TTtsHttpServer::CheckHead(THttpRequest& head) {
  THeadVerdict verdict;
  const TAddressList trusted = FConfig.With([](const TSettings& s) { return TAddressList::Parse(s.TrustedProxies); });
  std::string forwarded;
  // A request may carry this header several times; HTTP reads the lines as one list joined by
  // commas, so their order must be kept.
  for (const auto& [name, value] : head.Headers)
    if (SameTextIgnoreCase(name, "X-Forwarded-For")) forwarded += (forwarded.empty() ? "" : ",") + value;
  const std::optional<std::string> client = ForwardedClient(head.Peer, forwarded, trusted);
  if (!client) {
    TAppLog::WarnFmt(kSource, "refused a request through proxy %s: X-Forwarded-For does not end in an address", head.Peer);
    verdict.Refusal = SendError(400, "bad_request", "X-Forwarded-For does not name the client's address");
    return verdict;
  }
  head.Peer = *client;
  // Stores the reply in the verdict and sends nothing. The closure refers to a local variable, so
  // no copy of it may be kept beyond this call.
  TRespond respond = [&verdict](THttpReply reply) { verdict.Refusal = std::move(reply); };
  if (CorsPreflight(head, respond)) return verdict;  // answered in Dispatch, with no route
  TScreening screening = Screen(head);
  // Falls back to the address for a caller without a limit name.
  verdict.Client = screening.Caller.Limit.empty() ? head.Peer : screening.Caller.Limit;
  // The name starts with "key " only after a key was accepted. While the service needs no keys,
  // nobody counts as anonymous.
  verdict.Anonymous = FConfig.KeysRequired() && !StartsWith(screening.Caller.Who, "key ");
  // Applies only to requests that passed the screening, so an unknown path still gets its 404 and
  // a wrong method its 405 before the body is an issue.
  if (!screening.Refusal && screening.Route && screening.Allowed && AnnouncesBody(head) &&
      !TakesBody(*screening.Route, UpperAscii(head.Method)))
    screening.Refusal = SendError(413, "too_large",
                                  TrFormat("%s %s 不收请求体", UpperAscii(head.Method), ValidUtf8(head.Path)));
  if (screening.Refusal) Answered(head, screening, respond)(std::move(*screening.Refusal));
  return verdict;
}

// Tests the method, finds the route, asks Refusal(), then counts the call, and only then answers
// 404 or 405. Calls to unknown paths therefore use up the caller's limit as well. When it returns
// without a refusal, Route is set and Allowed is true, which Route() relies on.
TTtsHttpServer::TScreening TTtsHttpServer::Screen(const THttpRequest& request) {
  TScreening out;
  const std::string method = UpperAscii(request.Method);
  if (!KnownMethod(method)) {
    out.Refusal = SendError(501, "not_implemented", "the method " + ValidUtf8(request.Method) + " is not served here");
    return out;
  }
  out.Route = FindRoute(method, LowerAscii(request.Path), out.Allowed);
  // Stands for a caller of whom only the address is known, as happens when there is no route to
  // check against.
  out.Caller = {"", request.Peer, request.Peer};
  if (out.Route) out.Refusal = Refusal(*out.Route, request, out.Caller);
  if (out.Refusal) return out;
  if (out.Route && out.Allowed && !out.Route->RateLimited) return out;
  // The operator's own calls (admitted by an admin key or from server.adminFrom) have a bound of
  // their own, so that a low limit for speaking clients never locks out the call that lifts it.
  const bool operatorCall = out.Route && (out.Route->Scope == rsAdmin || out.Route->Scope == rsMetrics);
  // The prefix gives one caller two separate counts, one for operator and metrics routes and one
  // for the rest.
  if (!out.Caller.Limit.empty() && CheckRateLimit((operatorCall ? "operator " : "") + out.Caller.Limit, operatorCall)) {
    const int limit = FConfig.Settings().RateLimitPerMinute;
    out.Refusal = SendError(429, "rate_limited",
                            fmt::sprintf("over the limit of %d requests per minute", operatorCall ? OperatorRateLimit(limit) : limit));
    out.Refusal->Headers.emplace_back("Retry-After", "60");
  } else if (!out.Route) {
    out.Refusal = SendError(404, "not_found", "no such path: " + ValidUtf8(request.Path));
  } else if (!out.Allowed) {
    out.Refusal = MethodNotAllowed(request.Method);
  }
  return out;
}

namespace {

// A refusal's request line: the route, the caller's address and the error's message.
TRespond ListedRefusal(const THttpRequest& request, std::string route, TRespond respond) {
  TRequestLog record;
  record.Time = NowLocal();
  record.Peer = request.Peer;
  record.Route = std::move(route);
  return [record = std::move(record), respond = std::move(respond)](THttpReply reply) mutable {
    record.Status = reply.Status;
    // Parses without exceptions: a body that is not a JSON object leaves the note empty, and the
    // reply is sent all the same.
    const nlohmann::json error = nlohmann::json::parse(reply.Body, nullptr, false);
    record.Note = error.is_object() ? error.value("message", "") : "";
    TAppLog::Request(record);
    respond(std::move(reply));
  };
}

}  // namespace

// Each wrapper goes round the one before, so the last one added sees the reply first. On an
// operator route the audit line is written first, then any change of shape, then the count, and
// the original respond comes last.
TRespond TTtsHttpServer::Answered(const THttpRequest& request, const TScreening& screening, TRespond respond) {
  // Paths without a route share the label "other", so made-up paths cannot add labels to the
  // count.
  respond = [this, label = screening.Route ? screening.Route->Label : "other", respond = std::move(respond)](THttpReply reply) {
    FRequests.Count(label, reply.Status);
    respond(std::move(reply));
  };
  // Put in OpenAI's shape last, so that the audit and the request list read our own.
  if (screening.Route && screening.Route->OpenAiErrors)
    respond = [respond = std::move(respond)](THttpReply reply) { respond(InOpenAiShape(std::move(reply))); };
  // Operators' calls are audited, refused ones too; other refusals are listed with the
  // requests (who asked, where, why; never the key they gave).
  if (screening.Route && screening.Route->Scope == rsAdmin) respond = Audited(request, screening.Caller, std::move(respond));
  else if (screening.Refusal)
    respond = ListedRefusal(request, screening.Route ? screening.Route->Label : ValidUtf8(request.Path), std::move(respond));
  return respond;
}

// Answers a preflight at once and otherwise only picks the thread; the checks and the handler run
// in Route(). The lookup here serves that choice alone, and a request without a fitting route goes
// to a work thread.
void TTtsHttpServer::Dispatch(THttpRequest request, TRespond respond) {
  if (std::optional<THttpReply> preflight = CorsPreflight(request, respond)) return respond(std::move(*preflight));
  bool allowed = false;
  const TRoute* route = FindRoute(UpperAscii(request.Method), LowerAscii(request.Path), allowed);
  // A body of up to 64 KiB is handled on the spot; a larger one leaves the network thread free for
  // other connections.
  if (route && allowed && route->Thread == rtNetwork && request.Body.size() <= kQuickBodyBytes) return Route(request, respond);
  // Changes to the voice library may wait for a shared library's database: never on the
  // threads that start every synthesis.
  auto run = [this, route, allowed](std::function<void()> work) {
    if (route && allowed && route->Thread == rtLibrary)
      FLibraryWork.Post(std::move(work));
    else if (route && allowed && route->Thread == rtBoard)
      FBoardWork.Post(std::move(work));
    else
      FService.RunBlocking(std::move(work));
  };
  // The request moves into shared ownership so that the closure can be copied and still hold one
  // body. A handler that answers later must copy what it needs, as the request is released as soon
  // as Route() returns.
  run([this, held = std::make_shared<THttpRequest>(std::move(request)), respond = std::move(respond)]() mutable {
    // Noted now because the request is gone when the answer is needed below.
    const bool large = held->Body.size() > kLargeBodyBytes;
    Route(*held, respond);
    // The body has to be freed before the call below, or its memory could not be given back.
    held.reset();
    if (large) ReturnFreeMemory();  // a burst of large bodies leaves nothing resident behind
  });
}

// Runs a route for a caller inside the process and blocks until the whole answer is there. It
// skips Dispatch() and its choice of threads, so the work starts on the calling thread.
THttpReply TTtsHttpServer::HandleCommand(const THttpRequest& request) {
  THttpReply reply = AwaitCallback<THttpReply>([&](TRespond respond) { Route(request, respond); });
  // A streamed body is gathered whole; one that ends early says why in the X-KAVRO-Error header.
  for (auto source = std::move(reply.Stream); source;) {
    // Asks for one piece at a time and waits for it before the next, so the pieces are joined in
    // order.
    TPiece piece = AwaitCallback<TPiece>([&](std::function<void(TPiece)> give) { source->Next(std::move(give)); });
    reply.Body += piece.Bytes;
    if (!piece.Error.empty()) reply.Headers.emplace_back("X-KAVRO-Error", piece.Error);
    if (piece.Last) break;
  }
  return reply;
}

// Screens the request where that is still needed, then runs the route's function with a respond
// wrapped by Answered(). Errors of the service become replies with their own status, and anything
// else becomes a 500.
void TTtsHttpServer::Route(const THttpRequest& request, const TRespond& respond) {
  // Lower case is for finding the route; request.Path keeps the spelling the client sent.
  const std::string path = LowerAscii(request.Path);
  // Messages made while the route runs speak the caller's language when the catalogue has it.
  const TThreadLanguage language(LanguageOfTag(request.Header("Accept-Language")));
  try {
    TScreening screening;
    if (request.HeadChecked) {
      // Screened on its header already (and counted against the rate limit then): only who
      // it is and where it goes are needed again.
      screening.Route = FindRoute(UpperAscii(request.Method), path, screening.Allowed);
      screening.Caller = {"", request.Peer, request.Peer};
      if (screening.Route) screening.Refusal = Refusal(*screening.Route, request, screening.Caller);
    }
    // Takes in requests that were not checked on their header, such as in-process ones. After this
    // line there is either a refusal or a route that takes the method, so the call below needs no
    // test for null.
    if (!screening.Route || !screening.Allowed) screening = Screen(request);
    const TRespond answer = Answered(request, screening, respond);
    if (screening.Refusal) return answer(std::move(*screening.Refusal));
    try {
      screening.Route->Answer(*this, request, path, answer);
    } catch (const ETtsError& e) {
      // A request member the service does not accept.
      answer(SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()));
    }
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "unhandled exception while serving %s %s: %s", UpperAscii(request.Method), path, e.what());
    // Uses the original respond, because the exception may have come from the screening, before
    // the wrapped one existed.
    respond(SendError(500, "internal", e.what()));
  }
}

}  // namespace kavro
