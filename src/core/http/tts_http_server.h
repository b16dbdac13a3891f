#pragma once
// The network front end of the speech service: one listener, a per-client rate limit,
// dispatch by method and path through one route table, and JSON, text or audio answers.
// Health and speech are answered on the network threads (speech waits without a thread);
// every other route runs on the service's work threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "announce/announcer.h"
#include "announce/chime_library.h"
#include "announce/speech_streamer.h"
#include "board/board.h"
#include "engine/engine_set.h"
#include "http/board_streams.h"
#include "http/board_rights.h"
#include "http/console_files.h"
#include "http/http_listener.h"
#include "http/request_decoding.h"
#include "metrics/request_counter.h"
#include "online/model_downloader.h"
#include "platform/work_pool.h"
#include "service/tts_service.h"
#include "voices/voice_library.h"

namespace kavro {

// The base URLs under which clients on the network reach the service; never empty.
std::vector<std::string> ReachableUrls(const TAppConfig& config);
// True when server.tlsCert or server.tlsKey is set: the service speaks only HTTPS.
bool TlsConfigured(const TSettings& settings);
std::vector<std::string> RankAddresses(std::vector<std::string> addresses);

// What the routes work with; every part outlives the server.
struct THttpParts {
  TAppConfig& Config;
  TVoiceLibrary& Voices;
  TEngineSet& Engines;
  TChimeLibrary& Chimes;
  TTtsService& Service;
  TAnnouncer& Announcer;
  TModelDownloader& Downloader;
  TWavCache& Cache;
  TBoard& Board;
  // Settings changed through the API, carried into every part as a reload does (from `before`).
  std::function<void(const TSettings& before)> TakeSettings;
};

class TTtsHttpServer {
 public:
  explicit TTtsHttpServer(const THttpParts& parts);
  ~TTtsHttpServer();
  TTtsHttpServer(const TTtsHttpServer&) = delete;
  TTtsHttpServer& operator=(const TTtsHttpServer&) = delete;

  // Raises on failure; a port in use gives the three-line port-in-use message, a TLS
  // certificate or key that cannot be used says which and why.
  void Start();
  // server.tlsCert and server.tlsKey read again for new connections (SIGHUP); false, with
  // the certificate in use kept and the reason logged, when they cannot be used.
  bool ReloadCertificate();
  bool Tls() const { return FListener.Tls(); }
  // Logs every entry of server.adminFrom and server.trustedProxies that is left out, and why
  // (at start and on SIGHUP).
  void CheckAccessSettings() const;
  // Stops listening and closes idle connections; a request being answered still gets its
  // answer, and the call never waits for it.
  void Stop();
  // The end of serving, the same for every host: stop accepting, have the service refuse
  // queued work with 503 and stop its engine, let the last answers go out, close.
  void ShutDown();
  bool Running() const { return FListener.Active(); }
  std::string Endpoint() const;
  // True when a fresh connection to the listener gets its health answer within the time.
  bool AnswersHealth(int timeoutMs);
  // The screens following the board now.
  int BoardScreens() const { return FBoardStreams.Count(); }
  // The port actually bound (differs from the setting only when that is 0).
  int BoundPort() const { return FListener.Port(); }

  using TClock = std::chrono::steady_clock;
  // The rate limit's clock; tests move it forward.
  void SetClock(std::function<TClock::time_point()> now) { FNow = std::move(now); }

  // Answers one request and waits for the answer; for tests and tools without a socket.
  THttpReply HandleCommand(const THttpRequest& request);

  // Who may call a route: everyone, speaking clients, operators, metrics collectors, display
  // screens (the board, read only; speaking keys read it too), announcers (speaking, or
  // publishing on the board; the route checks which it does) and publishers (taking entries
  // off). Operators' and collectors' routes answer only addresses in server.adminFrom; once
  // API keys exist, every route but the open ones needs a key with its scope as well.
  enum TScope { rsOpen, rsSpeak, rsAdmin, rsMetrics, rsDisplay, rsAnnounce, rsPublish };
  // Where a route is answered: on the network thread (health, speech), on the service's work
  // threads, or on threads of their own for changes of the voice library and for the board.
  enum TRouteThread { rtNetwork, rtWork, rtLibrary, rtBoard };
  // One row of the route table: the only place a path is named.
  struct TRoute {
    const char* Method;     // upper case; "*" answers every method
    const char* Path;       // the exact path; ending in "/", every path under it
    const char* Label;      // what /metrics counts it under
    TScope Scope;
    bool OpenAiErrors;      // refusals in the OpenAI error shape
    TRouteThread Thread;    // where it is answered (on the network thread only while its body is small)
    bool RateLimited;
    void (*Answer)(TTtsHttpServer& server, const THttpRequest& request, const std::string& path,
                   const TRespond& respond);
  };
  static const std::vector<TRoute>& Routes();
  // The route for a method (upper case) and path (lower case); nullptr when no row has the
  // path. `methodAllowed` tells whether a row of that path takes the method.
  static const TRoute* FindRoute(const std::string& method, const std::string& path, bool& methodAllowed);

 private:
  void LoadCertificate();
  // Every request from the network comes here.
  void Dispatch(THttpRequest request, TRespond respond);
  // Answers through `respond`, at once or later.
  void Route(const THttpRequest& request, const TRespond& respond);
  // Who sent a request: the key it gave, else its address. `Limit` is what the rate limit and
  // the body budget count by.
  struct TCaller {
    std::string Who;      // "key NAME", "address A" or "this process"
    std::string Limit;
    std::string Address;  // the client's address ("" within the process)
  };
  // What a request's header decides: where it goes, who sent it, and a refusal if any.
  struct TScreening {
    const TRoute* Route = nullptr;
    bool Allowed = false;  // the route takes the method
    TCaller Caller;
    std::optional<THttpReply> Refusal;
  };
  // The listener's check of a header before its body is read.
  THeadVerdict CheckHead(THttpRequest& head);
  // Method, route, key, address, browser checks and the rate limit, in that order.
  TScreening Screen(const THttpRequest& request);
  // `respond` counted in the metrics, audited for an operator's route, in the route's error shape.
  TRespond Answered(const THttpRequest& request, const TScreening& screening, TRespond respond);
  // True when the caller is over its minute's share: server.rateLimitPerMinute, or for an
  // operator's call ten times that (at least 600).
  bool CheckRateLimit(const std::string& caller, bool operatorCall = false);
  // Nothing when the caller may call the route; otherwise the refusal to send. Says who
  // the caller is in `caller`.
  std::optional<THttpReply> Refusal(const TRoute& route, const THttpRequest& request, TCaller& caller);
  std::optional<THttpReply> AddressRefusal(const THttpRequest& request);
  // Operators' routes from a browser: a foreign Host, Origin, site or content type.
  std::optional<THttpReply> BrowserRefusal(const THttpRequest& request);
  // A missing or wrong key: counted, logged once a minute per address, 429 past a minute's share.
  std::optional<THttpReply> FailedAuthentication(const THttpRequest& request, bool keyGiven);
  // Logs who called an operator's route, on what, what it changed and the outcome, with the answer.
  TRespond Audited(const THttpRequest& request, const TCaller& caller, TRespond respond);
  // Browsers: the preflight answer for a listed origin, or nothing; `respond` then adds the
  // origin's headers to the answer. Any OPTIONS is answered here, never by a route.
  std::optional<THttpReply> CorsPreflight(const THttpRequest& request, TRespond& respond);

  THttpReply HandleHealth();
  THttpReply HandleConsole(const std::string& path) const { return FConsole.Answer(path); }
  void HandleTts(const THttpRequest& request, const TRespond& respond);
  // The answer to HEAD of a streamed line: its header, with nothing made.
  THttpReply StreamHead(const TTtsRequest& request);
  void HandleOpenAiSpeech(const THttpRequest& request, const TRespond& respond);
  THttpReply HandleModels(const THttpRequest& request);
  THttpReply HandleModelDownload(const THttpRequest& request);
  THttpReply HandleMetrics();
  // Has the service answer one speech request and sends what it answers.
  void Speak(const THttpRequest& request, const TTtsRequest& tts, const char* route, const TRespond& respond);
  void HandleAnnounce(const THttpRequest& request, const TRespond& respond);
  // An announcement from its JSON (parts, format, loudness, sample_rate, stream, display,
  // speak), answered and logged under `route`. `written` holds each language's text as the
  // board shows it, when it is not the lines' own text (a template's).
  void Announce(const THttpRequest& request, const nlohmann::json& doc, const char* route, const TRespond& respond,
                const std::vector<std::pair<std::string, std::string>>* written = nullptr);
  // GET /v1/board: what a zone's screens show.
  THttpReply HandleBoard(const THttpRequest& request);
  // GET /v1/board/events: the board's events as they happen, as Server-Sent Events.
  THttpReply HandleBoardEvents(const THttpRequest& request);
  // POST /v1/board/{id}/playing: the client playing the entry's audio says when it began.
  void HandleBoardPlaying(const THttpRequest& request, const TRespond& respond);
  // DELETE /v1/board/{id}: the entry off every screen.
  void HandleBoardWithdraw(const THttpRequest& request, const TRespond& respond);
  // The caller as a publisher on the board.
  TPublisher PublisherFor(const THttpRequest& request) const;
  // The 403 for an announcement that speaks from a key without the speak scope, or nothing.
  std::optional<THttpReply> SpeakingRefusal(const THttpRequest& request) const;
  // The 429 for a publisher past server.publishPerMinute, or nothing (counting this one).
  std::optional<THttpReply> PublishingOverLimit(const std::string& who);
  // The display page's files ("/display/", "/display/display.js"), kept with the console's.
  THttpReply HandleDisplay(const std::string& path) const;
  THttpReply HandleTemplates();
  void HandleTemplateAnnounce(const THttpRequest& request, const TRespond& respond);
  // Sends what the streamer starts: a kept whole, the stream, or the error before its first byte.
  TStreamReady StreamReply(const THttpRequest& request, const char* route, const std::string& language,
                           TAudioFormat format, const TRespond& respond);
  THttpReply HandleChimes(const THttpRequest& request);
  THttpReply HandlePrewarm(const THttpRequest& request);
  THttpReply HandleSelfTest(const THttpRequest& request);
  THttpReply HandleVoiceList();
  THttpReply HandleVoiceDelete(const THttpRequest& request);
  // PATCH /v1/voices/{id}: display, language, gender, style and note, each only when given.
  THttpReply HandleVoiceEdit(const THttpRequest& request);
  THttpReply HandleVoiceClone(const THttpRequest& request, const std::string& path);
  THttpReply HandleAirlineBindings();
  THttpReply HandleAirlines(const THttpRequest& request);
  THttpReply HandleDefaultBindings();
  THttpReply HandleDefaults(const THttpRequest& request);
  THttpReply HandleEngineRestart(const THttpRequest& request);
  THttpReply HandleStats();
  // False, with the 503 to send in `refused`, when config.json could not be written.
  bool SaveConfig(THttpReply& refused);
  THttpReply HandleLog(const THttpRequest& request);
  // GET /v1/cache: the newest entries first, at most `limit`.
  THttpReply HandleCacheList(const THttpRequest& request);
  THttpReply HandleCacheRemove(const THttpRequest& request);
  // GET /v1/voices/reference/{id}: the recording the engine takes for the voice.
  THttpReply HandleVoiceReference(const THttpRequest& request);
  THttpReply HandleKeyList();
  // POST /v1/keys: a new key, its secret in this one answer only.
  THttpReply HandleKeyAdd(const THttpRequest& request);
  THttpReply HandleKeyRevoke(const THttpRequest& request);
  // The key the request was sent with, when keys are required and it came over the network.
  std::optional<TApiKey> CallerKey(const THttpRequest& request) const;
  // What the caller's open streams count against, so that one client never holds them all:
  // its address's share, its key's; none for calls within the process.
  std::vector<TPlaceShare> ClientShares(const THttpRequest& request, int perAddress, int perKey) const;
  std::vector<TPlaceShare> StreamShares(const THttpRequest& request) const;
  // GET /v1/settings: every row of the settings table with its type, value, default, checks and
  // when it takes effect; a stored password is never shown.
  THttpReply HandleSettings();
  // PUT /v1/settings: {"section.key": value, ...}, every value checked before any is taken.
  THttpReply HandleSettingsChange(const THttpRequest& request);

  THttpParts FParts;
  TTtsService& FService;
  TAppConfig& FConfig;
  TSpeechStreamer FStreams;
  TWorkPool FLibraryWork{2};  // before the listener: its threads outlive every request
  // The board's work, which may wait for a fleet's database: never on the threads that
  // synthesise or answer from the cache.
  TWorkPool FBoardWork{2};
  TBoardStreams FBoardStreams;  // before the listener: the screens' streams outlive their connections
  THttpListener FListener;
  TRequestCounter FRequests;
  const TConsoleFiles FConsole;  // read once at start
  std::string FBoundIp;  // set by Start, before the listener serves

  std::function<TClock::time_point()> FNow = [] { return TClock::now(); };
  std::mutex FLock;  // guards FHits, FPublished and FFailures
  std::map<std::string, std::pair<TClock::time_point, int>> FHits;  // guarded by FLock; window start, count
  std::map<std::string, std::pair<TClock::time_point, int>> FPublished;  // guarded by FLock; per publisher
  // Failed authentication per address: the minute's count, and what was logged when.
  struct TFailures {
    TClock::time_point WindowStart;
    int Count = 0;
    TClock::time_point LoggedAt;
    int Unlogged = 0;
  };
  std::map<std::string, TFailures> FFailures;  // guarded by FLock
  std::atomic<std::uint64_t> FAuthFailures{0};  // requests refused for a missing or wrong key
};

// Helpers shared by the routes.
THttpReply SendJson(int status, const nlohmann::ordered_json& body);
// The per-minute bound of an operator's calls for a speaking clients' bound of `limit`.
int OperatorRateLimit(int limit);
// The answer with what the call changed, for the audit line.
THttpReply Noted(std::string change, THttpReply reply);
// A voice id as the audit shows it: "(none)" for an empty one.
std::string Shown(const std::string& voiceId);
THttpReply SendError(int status, const std::string& error, const std::string& message);
THttpReply MethodNotAllowed(const std::string& method);
// The service's own error answer in the OpenAI error shape; every other answer unchanged.
THttpReply InOpenAiShape(THttpReply reply);
// Whether the request asks for its answer streamed ("stream" in the JSON body, else in the
// query string); raises a 400 for a format that cannot be streamed.
bool StreamAsked(const THttpRequest& request, const nlohmann::json* doc, TAudioFormat format);
// What the board shows of an announcement: each language's text as written (`written` when
// given, else the lines' own texts), in the order first spoken.
TBoardEntry BoardDraft(const TDisplayRequest& display, const TAnnouncement& announcement,
                       const std::vector<std::pair<std::string, std::string>>* written, bool spoken);
// The entry as large as it can be once its languages are placed in the audio.
TBoardEntry Placed(TBoardEntry entry);
// Raises a 413 for a text the board would show that is longer than synthesis.maxTextLength.
void CheckBoardTexts(const TAnnouncement& announcement, const std::vector<std::pair<std::string, std::string>>* written,
                     int maxLength);
// "T1-A, T1-B": zones for a log line.
std::string ZoneList(const std::vector<std::string>& zones);
// The audit line of a change of the board.
void AuditBoard(const char* what, const TBoardEntry& entry, int status, const std::string& why = "");
// True for a request a browser sent (it names its origin or how it was fetched).
bool FromBrowser(const THttpRequest& request);
// Where each language is heard, from where each part of the announcement lies in its audio.
void PlaceLanguages(TBoardEntry& entry, const TAnnouncement& announcement, const std::vector<std::pair<int, int>>& partMs);
// False (and a 400 "bad_json" in `error`) unless the body is one JSON object.
bool ParseJsonBody(const std::string& body, nlohmann::json& doc, THttpReply& error);

}  // namespace kavro
