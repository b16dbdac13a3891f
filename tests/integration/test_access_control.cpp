// Access control over real sockets: what a request costs before it is allowed, browsers of
// other sites, proxies, failed keys, and one log line per request.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/node.h"
#include "cache/wav_cache.h"
#include "http/request_decoding.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "support/raw_client.h"
#include "support/temp_home.h"
#include "types/text.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using test::StatusOf;
using test::TRawClient;

class AccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    config.ChangeSettings([](TSettings& s) {
      s.Port = 0;
      s.BindAddress = "127.0.0.1";
    });
    node = std::make_unique<TNode>(config);
    node->Http().Start();
  }
  void TearDown() override {
    node.reset();
    SetUiLanguage(ulAuto);
  }
  unsigned short Port() { return static_cast<unsigned short>(node->Http().BoundPort()); }
  THttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::string>& headers = {}) {
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(Port()) + target, body, headers, {2000, 30000});
  }
  std::string Key(const std::string& name, unsigned scopes) {
    std::string secret, fault;
    EXPECT_TRUE(config.AddApiKey(name, scopes, secret, fault)) << fault;
    return secret;
  }
  std::vector<TLogEntry> LogSince(std::size_t from) const {
    const auto all = TAppLog::Snapshot();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  test::TTempHome home;
  TAppConfig config;
  std::unique_ptr<TNode> node;
};

// Keyless clients cannot make the server reserve or read a body, whatever they send; a keyed
// speaking client is served all the while.
TEST_F(AccessControlTest, NothingIsReservedOrReadBeforeThePermissionCheck) {
  const std::string desk = Key("desk", ksSpeak);
  const std::string line = json{{"text", "Gate four"}, {"language", "en"}}.dump();
  const struct {
    const char* name;
    int clients;
    std::string head;
    std::size_t sent;  // bytes of body sent before the answer is read
  } workloads[] = {
      {"keyless announcement bodies filling the budget", 5,
       "POST /v1/announce HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n", 4096},
      {"keyless Expect: 100-continue", 5,
       "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\nExpect: 100-continue\r\n\r\n", 0},
      {"keyless 64 MB upload to an operator path", 2,
       "POST /v1/voices/clone HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n",
       1 << 20},
  };
  for (const auto& w : workloads) {
    SCOPED_TRACE(w.name);
    std::vector<std::unique_ptr<TRawClient>> held;
    for (int i = 0; i < w.clients; ++i) {
      held.push_back(std::make_unique<TRawClient>(Port()));
      held.back()->Send(w.head + std::string(w.sent, '{'));
      const std::string answer = held.back()->ReadSome();
      EXPECT_EQ(StatusOf(answer), 401) << answer;
      EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    }
    for (auto& client : held) client->Send(std::string(4096, ' '));  // still trickling
    const auto served = Call("POST", "/v1/tts", line, {"Authorization: Bearer " + desk, "Content-Type: application/json"});
    EXPECT_EQ(served.Status, 200) << served.Body;
    const auto big = Call("POST", "/v1/tts", json{{"text", "Gate four"}, {"language", "en"}, {"note", std::string(8 << 20, 'n')}}.dump(),
                          {"Authorization: Bearer " + desk, "Content-Type: application/json"});
    EXPECT_EQ(big.Status, 200) << big.Body.substr(0, 200);
  }
  EXPECT_LE(node->Voices().Count(), 1);  // the default voice the first keyed line made, nothing else
}

// The operators' routes refuse what a web page of another site can make a browser send; the
// plain clients of the API (no Origin, JSON bodies, the query form of prewarm) are served.
TEST_F(AccessControlTest, BrowsersOfOtherSitesCannotReachTheOperatorsRoutes) {
  config.ChangeSettings([](TSettings& s) {
    s.HostNames = {"kavro.airport.example"};
    s.CorsOrigins = {"https://console.airport.example"};
  });
  const std::string line = json{{"text", "Gate five"}, {"language", "en"}}.dump();
  const std::string prewarm = json{{"text", "Gate five"}, {"language", "en"}}.dump();
  const std::string announce = json{{"parts", json::array({{{"text", "Gate five"}, {"language", "en"}}})}}.dump();
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"rebound host name reads the log", "GET", "/v1/log", "", {"Host: attacker.example:17150"}, 403},
      {"rebound host name rebinds", "PUT", "/v1/airlines", R"({"airline":"CCA","voice":""})",
       {"Host: attacker.example", "Content-Type: application/json"}, 403},
      {"cross-site text/plain post", "POST", "/v1/engine/restart", "{}", {"Content-Type: text/plain", "Origin: http://attacker.example"}, 403},
      {"text/plain post without an origin", "POST", "/v1/prewarm", prewarm, {"Content-Type: text/plain"}, 415},
      {"form post", "POST", "/v1/models/download", "variant=q6_k", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"cross-site image load", "GET", "/v1/prewarm?text=Gate+five&language=en", "", {"Sec-Fetch-Site: cross-site"}, 403},
      {"foreign origin deletes", "DELETE", "/v1/cache", "", {"Origin: https://evil.example"}, 403},
      {"null origin", "DELETE", "/v1/cache", "", {"Origin: null"}, 403},
      {"a listed host name", "GET", "/v1/stats", "", {"Host: kavro.airport.example:17150"}, 200},
      {"its own origin", "DELETE", "/v1/cache", "", {"Origin: http://127.0.0.1", "Host: 127.0.0.1"}, 200},
      {"a listed origin", "DELETE", "/v1/cache", "", {"Origin: https://console.airport.example"}, 200},
      {"same-origin fetch", "GET", "/v1/stats", "", {"Sec-Fetch-Site: same-origin"}, 200},
      {"JSON prewarm", "POST", "/v1/prewarm", prewarm, {"Content-Type: application/json; charset=utf-8"}, 202},
      {"query prewarm", "GET", "/v1/prewarm?text=Gate+six&language=en", "", {}, 202},
      // Speaking, publishing and the board: a page of another site is refused, plain clients are not.
      {"cross-site text/plain speech", "POST", "/v1/tts", line, {"Content-Type: text/plain", "Origin: http://attacker.example"}, 403},
      {"cross-site speech by link", "GET", "/v1/tts?text=Gate+five&language=en", "", {"Sec-Fetch-Site: cross-site"}, 403},
      {"cross-site text/plain announcement", "POST", "/v1/announce", announce, {"Content-Type: text/plain", "Origin: http://attacker.example"}, 403},
      {"own page's text/plain announcement", "POST", "/v1/announce", announce, {"Content-Type: text/plain", "Origin: http://127.0.0.1", "Host: 127.0.0.1"}, 415},
      {"rebound host name reads the board", "GET", "/v1/board", "", {"Host: attacker.example", "Sec-Fetch-Mode: cors"}, 403},
      {"rebound host name withdraws", "DELETE", "/v1/board/d-0000000000000000", "", {"Host: attacker.example", "Origin: http://attacker.example"}, 403},
      {"the screen's own page reads the board", "GET", "/v1/board", "", {"Host: 127.0.0.1:17150", "Sec-Fetch-Site: same-origin"}, 200},
      {"plain speech", "POST", "/v1/tts", line, {"Content-Type: text/plain"}, 200},
      {"plain announcement", "POST", "/v1/announce", announce, {}, 200},
      {"plain board", "GET", "/v1/board", "", {"Host: attacker.example"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.Status, c.status) << r.Body;
  }
  // A preflight never runs the route: OPTIONS on prewarm queues nothing.
  const int pending = node->Service().PrewarmPending();
  const auto options = Call("OPTIONS", "/v1/prewarm?text=Never+made&language=en");
  EXPECT_EQ(options.Status, 204);
  EXPECT_LE(node->Service().Stats().PrewarmPending, pending);  // the queued lines may end meanwhile; none is added
  EXPECT_FALSE(node->Service().IsCached(RequestFromQuery("text=Never+made&language=en")));
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
}

// Behind a proxy on the same machine every client comes from 127.0.0.1: only a listed proxy's
// X-Forwarded-For is believed, and the operator routes then see the real client.
TEST_F(AccessControlTest, ForwardedClientsBehindATrustedProxy) {
  const auto stats = [&](std::vector<std::string> headers) { return Call("GET", "/v1/stats", "", std::move(headers)); };
  EXPECT_EQ(stats({"X-Forwarded-For: 203.0.113.5"}).Status, 200);  // no proxy trusted: the peer counts
  config.ChangeSettings([](TSettings& s) { s.TrustedProxies = {"127.0.0.1"}; });
  const auto refused = stats({"X-Forwarded-For: 203.0.113.5"});
  EXPECT_EQ(refused.Status, 403);
  EXPECT_NE(refused.Body.find("203.0.113.5"), std::string::npos) << refused.Body;
  EXPECT_EQ(stats({"X-Forwarded-For: 127.0.0.1, 203.0.113.5"}).Status, 403);  // what the client claims is ignored
  EXPECT_EQ(stats({}).Status, 200);                                            // the node's own calls
  EXPECT_EQ(stats({"X-Forwarded-For: nonsense"}).Status, 400);
  config.ChangeSettings([](TSettings& s) { s.AdminFrom = {"203.0.113.0/24"}; });
  EXPECT_EQ(stats({"X-Forwarded-For: 203.0.113.5"}).Status, 200);
  bool named = false;
  for (const TLogEntry& e : TAppLog::Snapshot()) named |= e.Source == "audit" && e.Text.rfind("address 203.0.113.5: GET /v1/stats", 0) == 0;
  EXPECT_TRUE(named);
}

// Every audited route and refusal leaves exactly one line, whatever control characters the
// path carries, and none of them reaches the log as itself.
TEST_F(AccessControlTest, OneRequestOneLogLine) {
  const std::string ops = Key("ops", ksAdmin);
  const std::string forged = "audit:%20key%20ops:%20DELETE%20/v1/cache%20-%3E%20200";
  const std::string withKey = "Authorization: Bearer " + ops;
  const struct {
    const char* method;
    const char* path;  // {} stands for the control characters and a forged line
    std::vector<std::string> headers;
    int status;
  } requests[] = {
      {"DELETE", "/v1/voices/v-x{}", {withKey}, 404},
      {"DELETE", "/v1/voices/v-x{}", {}, 401},
      {"DELETE", "/v1/voices/v-x{}", {withKey, "Host: evil.example"}, 403},
      {"DELETE", "/v1/voices/v-x{}", {withKey, "Origin: http://evil.example"}, 403},
      {"PATCH", "/v1/airlines", {withKey}, 405},
  };
  for (const char* control : {"%0A", "%0D", "%00", "%1B", "%0D%0A", "%7F"})
    for (const auto& r : requests) {
      std::string path = r.path;
      if (const auto mark = path.find("{}"); mark != std::string::npos) path.replace(mark, 2, control + forged);
      SCOPED_TRACE(std::string(r.method) + " " + path);
      const std::size_t before = TAppLog::Snapshot().size();
      EXPECT_EQ(Call(r.method, path, "", r.headers).Status, r.status);
      int audit = 0;
      for (const TLogEntry& e : LogSince(before)) {
        for (const char c : e.Text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << e.Text;
        if (e.Source == "audit") ++audit;
      }
      EXPECT_EQ(audit, 1);
    }
  const auto log = Call("GET", "/v1/log?lines=2000", "", {withKey});
  ASSERT_EQ(log.Status, 200);
  for (const std::string& l : SplitText(log.Body, '\n')) {
    const std::string trimmed = Trim(l);
    if (trimmed.empty()) continue;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(trimmed[0]))) << trimmed;  // every line starts with its time
    EXPECT_EQ(trimmed.find("[INFO] audit: key ops: DELETE /v1/cache"), std::string::npos) << trimmed;
  }
}

// Wrong keys are counted and logged once a minute per address; past a minute's share an
// address without a good key is told to wait, while a keyed client from it is served.
TEST_F(AccessControlTest, FailedKeysAreCountedLimitedAndLoggedSparingly) {
  const std::string desk = Key("desk", ksSpeak);
  auto now = std::chrono::steady_clock::now();
  node->Http().SetClock([&now] { return now; });
  int refused = 0, limited = 0;
  for (int i = 0; i < 80; ++i) {
    const int status = Call("GET", "/v1/voices", "", {"Authorization: Bearer kavro_guess" + std::to_string(i)}).Status;
    refused += status == 401;
    limited += status == 429;
  }
  EXPECT_EQ(refused, 60);
  EXPECT_EQ(limited, 20);
  EXPECT_EQ(Call("GET", "/v1/voices", "", {"Authorization: Bearer " + desk}).Status, 200);
  int lines = 0;
  for (const TLogEntry& e : TAppLog::Snapshot()) lines += e.Text.rfind("failed authentication from address 127.0.0.1", 0) == 0;
  EXPECT_EQ(lines, 1);
  const auto metrics = node->Http().HandleCommand({"GET", "/metrics", "", {}, "", ""});
  EXPECT_NE(metrics.Body.find("kavro_auth_failures_total 80"), std::string::npos);
  now += std::chrono::seconds(61);
  EXPECT_EQ(Call("GET", "/v1/voices").Status, 401);
  lines = 0;
  for (const TLogEntry& e : TAppLog::Snapshot()) {
    if (e.Text.rfind("failed authentication from address 127.0.0.1", 0) != 0) continue;
    ++lines;
    if (lines == 2) { EXPECT_NE(e.Text.find(": 80 attempt(s)"), std::string::npos) << e.Text; }
  }
  EXPECT_EQ(lines, 2);

  // Each refusal is listed with the requests (the Log page's table), with its reason and
  // without the key it came with.
  int listed401 = 0, listed429 = 0;
  for (const TRequestLog& r : TAppLog::RequestSnapshot()) {
    EXPECT_EQ(r.Route, "/v1/voices");
    EXPECT_EQ(r.Peer, "127.0.0.1");
    EXPECT_EQ(r.Note.find("kavro_guess"), std::string::npos) << r.Note;
    listed401 += r.Status == 401;
    listed429 += r.Status == 429;
    if (r.Status == 401) { EXPECT_FALSE(r.Note.empty()); }
  }
  EXPECT_EQ(listed401, 61);
  EXPECT_EQ(listed429, 20);
  // The OpenAI-style route nests its message; the list keeps the reason all the same.
  TAppLog::Clear();
  const auto openAi = Call("POST", "/v1/audio/speech", R"({"input":"hi"})", {"Authorization: Bearer kavro_guess"});
  ASSERT_EQ(openAi.Status, 401) << openAi.Body;
  const auto records = TAppLog::RequestSnapshot();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Route, "/v1/audio/speech");
  EXPECT_EQ(records.back().Note, nlohmann::json::parse(openAi.Body)["error"]["message"]);
  EXPECT_FALSE(records.back().Note.empty());
}

TEST(CacheDiskWarningTest, OnlyWithoutABudgetAndWithLittleRoom) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  EXPECT_EQ(CacheDiskWarning(0, 50 * kGiB, 100 * kGiB), "");
  EXPECT_NE(CacheDiskWarning(0, 5 * kGiB, 100 * kGiB).find("set cache.budgetMB"), std::string::npos);
  EXPECT_NE(CacheDiskWarning(0, kGiB / 2, 4 * kGiB), "");  // under 1 GiB
  EXPECT_EQ(CacheDiskWarning(1 << 30, kGiB / 2, 100 * kGiB), "");
}

}  // namespace
}  // namespace kavro
